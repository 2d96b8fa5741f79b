#include "ZozoridOziza/Views/PopoverPlaceKeeping.hpp"

#include "ZozoridOziza/Views/PopoverWidgets.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace ZozoridOziza::Views {

ScreenHeightKeeper::ScreenHeightKeeper(QWidget* content, QWidget* screen, QWidget* strut, int width,
                                       int areaHeight)
    : QObject(content), screen_(screen), strut_(strut), width_(width), areaHeight_(areaHeight) {
  content->installEventFilter(this);
  keep();
}

bool ScreenHeightKeeper::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) keep();
  return QObject::eventFilter(watched, event);
}

void ScreenHeightKeeper::keep() {
  const int needed = std::max(areaHeight_, screen_->heightForWidth(width_));
  if (strut_->height() != needed) strut_->setFixedHeight(needed);
}

OverflowFade::OverflowFade(QScrollArea* area) : QWidget(area), area_(area) {
  setObjectName("scroll-cue");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  QScrollBar* bar = area->verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this] { follow(); });
  connect(bar, &QScrollBar::rangeChanged, this, [this] { follow(); });
  area->installEventFilter(this);
  follow();
}

bool OverflowFade::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) follow();
  return QWidget::eventFilter(watched, event);
}

void OverflowFade::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QColor window = palette().color(QPalette::Window);
  QLinearGradient fade(0, 0, 0, QWidget::height());
  window.setAlphaF(0);
  fade.setColorAt(0, window);
  window.setAlphaF(1);
  fade.setColorAt(1, window);
  painter.fillRect(rect(), fade);
}

void OverflowFade::follow() {
  const QScrollBar* bar = area_->verticalScrollBar();
  const QRect shown = area_->viewport()->geometry();
  setGeometry(shown.left(), shown.bottom() + 1 - height, shown.width(), height);
  setVisible(bar->value() < bar->maximum());
  raise();
}

KeptScroll::KeptScroll(QScrollBar* bar, int position) : QObject(bar), bar_(bar), position_(position) {
  connect(bar, &QScrollBar::rangeChanged, this, [this] { apply(); });
  connect(bar, &QScrollBar::valueChanged, this, [this] { moved(); });
  connect(bar, &QScrollBar::actionTriggered, this, [this] { pending_ = false; });
  apply();
}

void KeptScroll::settle() {
  apply();
  pending_ = false;
}

void KeptScroll::stop() { pending_ = false; }

void KeptScroll::apply() {
  if (!pending_) return;
  moving_ = true;
  bar_->setValue(position_);
  moving_ = false;
  if (bar_->value() == position_) pending_ = false;
}

void KeptScroll::moved() {
  if (!moving_) pending_ = false;
}

void bringIntoView(QScrollArea& area, const QWidget& control, int topClearance, int bottomClearance) {
  const QWidget* content = area.widget();
  if (content == nullptr || !content->isAncestorOf(&control)) return;
  QScrollBar* bar = area.verticalScrollBar();
  const int top = control.mapTo(content, QPoint(0, 0)).y();
  const int bottom = top + control.height();
  const int shown = area.viewport()->height();
  int value = bar->value();
  if (bottom + bottomClearance > value + shown) value = bottom + bottomClearance - shown;
  if (top < value) value = std::max(0, top - topClearance);
  bar->setValue(value);
}

namespace {

// The headings and texts of `content` that a scrolling area's top edge can leave cut, with their
// places in it (top, bottom).
std::vector<std::pair<int, int>> textBands(const QWidget& content) {
  const auto isText = [](const QWidget& widget) {
    const auto* label = qobject_cast<const QLabel*>(&widget);
    return label != nullptr && !label->text().isEmpty();
  };
  std::vector<std::pair<int, int>> bands;
  for (auto* widget : content.findChildren<QWidget*>()) {
    if (!(isScreenTitle(*widget) || widget->objectName() == "back-row" || isText(*widget)) ||
        !widget->isVisibleTo(&content)) {
      continue;
    }
    const int top = widget->mapTo(&content, QPoint(0, 0)).y();
    bands.emplace_back(top, top + widget->height());
  }
  return bands;
}

// One step of `keepTextsWhole`: whether it moved the area. With `preferGoing`, the cut text goes
// out of view where it can rather than showing whole.
bool keepOneTextWhole(QScrollArea& area, const std::optional<QRect>& kept, const std::optional<QRect>& least,
                      int topAir, bool preferGoing) {
  QWidget* content = area.widget();
  if (content == nullptr) return false;
  QScrollBar* bar = area.verticalScrollBar();
  const int value = bar->value();
  // The headings and texts that the area's top edge cuts, if any: their tops under the header and
  // their bottoms not, half a name, half a back row or half a field's label ("Contraseña" at the
  // largest text sizes). Texts side by side (a row's tile and its name) are cut together.
  const auto bands = textBands(*content);
  const auto cutAt = [&](int edge) { return [edge](const auto& band) { return edge > band.first && edge < band.second; }; };
  int top = std::numeric_limits<int>::max();
  int bottom = std::numeric_limits<int>::min();
  for (const auto& band : bands) {
    if (cutAt(value)(band)) {
      top = std::min(top, band.first);
      bottom = std::max(bottom, band.second);
    }
  }
  if (top > bottom) return false;
  // Going whole out of view: up to the end of the texts cut there too (a tile beside the name taller
  // than it), as far as they reach.
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& band : bands) {
      if (cutAt(bottom)(band)) {
        bottom = band.second;
        moved = true;
      }
    }
  }
  // Showing whole with the air above it; a text above whose foot that air would show goes instead.
  int showing = std::max(0, top - topAir);
  for (const auto& band : bands) {
    if (cutAt(showing)(band) && band.second <= top) showing = std::max(showing, band.second);
  }
  // It shows whole, or goes whole, as long as what was brought into view stays whole in view.
  const int height = area.viewport()->height();
  const auto keepsWhole = [&](const std::optional<QRect>& rect, int candidate) {
    if (!rect) return true;
    const int clearance = candidate < bar->maximum() ? OverflowFade::clearance : 0;
    return rect->top() >= candidate && rect->bottom() + 1 + clearance <= candidate + height;
  };
  const bool goes = keepsWhole(kept, bottom);
  if (keepsWhole(kept, showing) && !(preferGoing && goes && bottom <= bar->maximum())) {
    bar->setValue(showing);
  } else if (goes || (least && keepsWhole(least, bottom))) {
    // Where what was brought into view cannot all stay whole either way, the least of it that must
    // (the keyboard's control and its row) stays, and the text goes.
    if (bottom > bar->maximum()) {
      // The screen ends too soon below it for the area to scroll it whole out of view (a field's
      // label above the form's error and its last button): room below the screen's end lets it go,
      // for as long as this screen is shown.
      content->setMinimumHeight(content->height() + (bottom - bar->maximum()));
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    bar->setValue(std::min(bottom, bar->maximum()));
  }
  return bar->value() != value;
}

}  // namespace

void keepTextsWhole(QScrollArea& area, const std::optional<QRect>& kept, int topAir,
                    const std::optional<QRect>& least, bool preferGoing) {
  // The text shown whole may uncover the foot of the one above it (the last line of the row above a
  // name): that one goes, where it can, so that what was shown stays where it is.
  for (int step = 0; step < 3 && keepOneTextWhole(area, kept, least, topAir, preferGoing || step > 0); ++step) {
  }
}

QStringList keyboardStops(const QWidget& within, bool withDisabled) {
  QStringList names;
  for (QWidget* stop = within.nextInFocusChain(); stop != nullptr && stop != &within;
       stop = stop->nextInFocusChain()) {
    if (!within.isAncestorOf(stop) || (stop->focusPolicy() & Qt::TabFocus) != Qt::TabFocus) continue;
    if (!stop->isVisibleTo(&within) || (!stop->isEnabled() && !withDisabled) || stop->objectName().isEmpty()) {
      continue;
    }
    names << stop->objectName();
  }
  return names;
}

}  // namespace ZozoridOziza::Views
