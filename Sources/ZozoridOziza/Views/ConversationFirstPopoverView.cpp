#include "ZozoridOziza/Views/ConversationFirstPopoverView.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "ZozoridOziza/Views/PopoverScreenParts.hpp"
#include "ZozoridOziza/Views/PopoverWidgets.hpp"
#include "ZozoridOziza/Views/QtMainActorTasks.hpp"
#include "ZozoridOziza/Views/RavededSetupView.hpp"

namespace ZozoridOziza::Views {

namespace {

using namespace PopoverScreens;

// Keeps the scrolling area's content as high as its screen needs at the area's width. The area
// sizes its content by the content's minimum height, which a layout works out without wrapping its
// texts; a screen whose texts wrap (the set-up form with its failure line, large text sizes) would be
// squeezed into that height and cut at the bottom. On every new layout of the content the strut
// beside the screen takes the screen's height at its real width, never less than the area's.
class ScreenHeightKeeper : public QObject {
 public:
  ScreenHeightKeeper(QWidget* content, QWidget* screen, QWidget* strut, int width, int areaHeight)
      : QObject(content), screen_(screen), strut_(strut), width_(width), areaHeight_(areaHeight) {
    content->installEventFilter(this);
    keep();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) keep();
    return QObject::eventFilter(watched, event);
  }

 private:
  void keep() {
    const int needed = std::max(areaHeight_, screen_->heightForWidth(width_));
    if (strut_->height() != needed) strut_->setFixedHeight(needed);
  }

  QWidget* screen_;
  QWidget* strut_;
  int width_;
  int areaHeight_;
};

// The cue that a screen goes on below what the area shows: the area's bottom edge fades into the
// window's colour while there is more to scroll to, and is sharp at the screen's end. The area keeps
// its scroll indicators hidden; without a cue a control cut at the edge looks like the end.
class OverflowFade : public QWidget {
 public:
  static constexpr int height = 18;

  explicit OverflowFade(QScrollArea* area) : QWidget(area), area_(area) {
    setObjectName("scroll-cue");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    QScrollBar* bar = area->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this] { follow(); });
    connect(bar, &QScrollBar::rangeChanged, this, [this] { follow(); });
    area->installEventFilter(this);
    follow();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) follow();
    return QWidget::eventFilter(watched, event);
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QColor window = palette().color(QPalette::Window);
    QLinearGradient fade(0, 0, 0, QWidget::height());
    window.setAlphaF(0);
    fade.setColorAt(0, window);
    window.setAlphaF(1);
    fade.setColorAt(1, window);
    painter.fillRect(rect(), fade);
  }

 private:
  void follow() {
    const QScrollBar* bar = area_->verticalScrollBar();
    const QRect shown = area_->viewport()->geometry();
    setGeometry(shown.left(), shown.bottom() + 1 - height, shown.width(), height);
    setVisible(bar->value() < bar->maximum());
    raise();
  }

  QScrollArea* area_;
};

}  // namespace

ConversationFirstPopoverView::ConversationFirstPopoverView(ShellState state,
                                                           std::shared_ptr<RavededSetupModel> setupModel,
                                                           std::shared_ptr<ConversationFirstPopoverModel> flow,
                                                           PopoverCallbacks callbacks, DynamicTypeSize typeSize,
                                                           QWidget* parent)
    : QWidget(parent),
      state_(std::move(state)),
      setupModel_(std::move(setupModel)),
      flow_(std::move(flow)),
      callbacks_(std::move(callbacks)),
      actions_(*flow_, callbacks_),
      typeSize_(typeSize) {
  setAutoFillBackground(true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  rebuild();
  observation_ = flow_->observe([this] { scheduleRefresh(); });
}

ConversationFirstPopoverView::ConversationFirstPopoverView(ShellState state,
                                                           std::shared_ptr<RavededSetupModel> setupModel,
                                                           std::shared_ptr<ConversationFirstPopoverModel> flow,
                                                           PopoverCallbacks callbacks, QWidget* parent)
    : ConversationFirstPopoverView(std::move(state), std::move(setupModel), std::move(flow), std::move(callbacks),
                                   currentDynamicTypeSize(), parent) {}

std::string ConversationFirstPopoverView::shownKey() const {
  // Every model field a screen shows, except the draft that the create-dizevu field edits itself.
  const auto& model = *flow_;
  std::ostringstream key;
  key << caseName(model.screen().kind) << '\x1f' << model.screen().dizevuName << '\x1f' << model.screen().prompt
      << '\x1f' << model.isPreparing() << model.copied() << model.notificationsEnabled()
      << model.launchAtLoginEnabled() << model.soundsEnabled() << model.diagnosticsCopied() << '\x1f'
      << model.inlineError().value_or("\x1e") << '\x1f' << model.preferenceError().value_or("\x1e") << '\x1f'
      << model.accountEmail() << '\x1f' << model.pendingApprovalDizevu().value_or("\x1e") << '\x1f'
      << model.approvalInFlight().value_or("\x1e") << '\x1f' << model.viewport().width << 'x'
      << model.viewport().height;
  return key.str();
}

void ConversationFirstPopoverView::scheduleRefresh() {
  // Redrawing waits for the event loop: a click handler may still be running inside the screen.
  if (refreshPending_) return;
  refreshPending_ = true;
  QTimer::singleShot(0, this, [this] {
    runPostedTask([this] {
      refreshPending_ = false;
      if (shownKey() != builtKey_) rebuild();
    });
  });
}

void ConversationFirstPopoverView::rebuild() {
  const double scale = typeScale(typeSize_);
  const auto viewport = flow_->viewport();
  const int width = std::max(1, static_cast<int>(std::lround(viewport.width)));
  const int height = std::max(1, static_cast<int>(std::lround(viewport.height)));
  const int areaHeight = static_cast<int>(std::lround(scrollAreaHeight(viewport)));

  // Keep what the person was doing: the scroll position on the same screen and the focused control.
  const bool firstBuild = frame_ == nullptr;
  std::optional<Place> before;
  if (!firstBuild) before = place();
  previousMustReadKeys_ = std::move(mustReadKeys_);
  mustReadKeys_.clear();
  toReveal_.clear();

  if (frame_) {
    frame_->hide();
    frame_->deleteLater();
  }
  frame_ = new QWidget(this);
  auto* frameLayout = new QVBoxLayout(frame_);
  frameLayout->setContentsMargins(0, 0, 0, 0);
  frameLayout->setSpacing(0);
  const PopoverScreenBuild build = screenBuild(scale);
  frameLayout->addWidget(buildPopoverHeader(build));

  scroll_ = new QScrollArea;
  // The area only scrolls; it is never a stop of the keyboard's Tab chain.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(true);
  scroll_->setFixedSize(width, areaHeight);
  scroll_->viewport()->setAutoFillBackground(false);
  QWidget* screen = buildContent(build);
  // The screen is at least as high as the area, aligned to the top, and taller screens scroll. A
  // strut keeps that minimum without overriding the screen's own, so nothing is ever squeezed.
  auto* content = new QWidget;
  auto* contentLayout = new QHBoxLayout(content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(0);
  auto* strut = new QWidget;
  strut->setFixedSize(0, areaHeight);
  contentLayout->addWidget(strut, 0, Qt::AlignTop);
  contentLayout->addWidget(screen, 1);
  // The home screen's own list scrolls: the screen itself is as high as the area, unless its other
  // parts and the list's first row need more (the largest text sizes).
  new ScreenHeightKeeper(content, screen, strut, width, areaHeight);
  content->setFixedWidth(width);
  scroll_->setWidget(content);
  new OverflowFade(scroll_);
  // The scroll position being restored is reached once the screen has grown that tall; the person
  // scrolling meanwhile decides instead.
  QScrollBar* bar = scroll_->verticalScrollBar();
  connect(bar, &QScrollBar::rangeChanged, this, [this] {
    if (restoring_ && restoring_->scroll >= 0) applyRestoredPlace();
  });
  connect(bar, &QScrollBar::actionTriggered, this, [this] {
    if (restoring_) restoring_->scroll = -1;
  });
  frameLayout->addWidget(scroll_);
  layout()->addWidget(frame_);
  setFixedSize(width, height);
  builtKey_ = shownKey();

  builtScreen_ = flow_->screen();
  if (before) {
    restorePlace(*before);
  } else {
    // A new view gives its first text field the keyboard once shown, as a newly shown panel does.
    focusPending_ = true;
  }
  scheduleSettling();
}

ConversationFirstPopoverView::Place ConversationFirstPopoverView::place() const {
  Place place;
  place.content = content_;
  place.screen = builtScreen_;
  place.readLines = mustReadKeys_;
  place.shown = isVisible();
  // A place still being restored (the screen not laid out yet, the control not shown yet) is the
  // place: the keyboard may meanwhile sit wherever the old view's going left it.
  const bool scrollPending = restoring_ && restoring_->scroll >= 0;
  if (scroll_) place.scroll = scrollPending ? restoring_->scroll : scroll_->verticalScrollBar()->value();
  if (restoring_ && !restoring_->focused.isEmpty()) {
    place.focused = restoring_->focused;
    place.keyboardFocus = restoring_->keyboardFocus;
  } else if (QWidget* focus = QApplication::focusWidget(); focus && frame_ && frame_->isAncestorOf(focus)) {
    place.focused = focus->objectName();
    place.keyboardFocus = focus->window()->testAttribute(Qt::WA_KeyboardFocusChange);
  }
  return place;
}

void ConversationFirstPopoverView::takePlaceOf(const Place& place) {
  // Lines the person has read on the view replaced are not brought into view again.
  std::erase_if(toReveal_, [&](const auto& line) { return place.readLines.contains(line.first); });
  if (place.content != content_ || !(place.screen == builtScreen_)) return;
  restorePlace(place);
  placeTaken_ = place.shown;
  if (!place.shown) focusPending_ = true;
}

void ConversationFirstPopoverView::resumePlace() {
  if (restoring_ && isVisible()) settleShownScreen();
}

void ConversationFirstPopoverView::restorePlace(const Place& place) {
  const bool sameScreen = place.content == content_ && place.screen == builtScreen_;
  Place kept = place;
  if (!sameScreen) kept.scroll = 0;
  // The control that had the keyboard, when the new screen has it; otherwise a screen newly shown
  // gives its first text field the keyboard, as a newly shown panel does.
  const bool hasControl = !kept.focused.isEmpty() && frame_->findChild<QWidget*>(kept.focused) != nullptr;
  if (!hasControl) kept.focused.clear();
  focusPending_ = !hasControl && !sameScreen;
  restoring_ = std::move(kept);
  applyRestoredPlace();
}

void ConversationFirstPopoverView::applyRestoredPlace() {
  if (!restoring_ || !scroll_) return;
  QScrollBar* bar = scroll_->verticalScrollBar();
  if (restoring_->scroll >= 0) {
    bar->setValue(restoring_->scroll);
    // Done once the area reaches that far; until then each new range of the area (the screen's
    // layout goes on in steps) tries again.
    if (bar->value() == restoring_->scroll) restoring_->scroll = -1;
  }
  if (!restoring_->focused.isEmpty() && isVisible()) {
    if (auto* target = frame_->findChild<QWidget*>(restoring_->focused); target && target->isVisible()) {
      target->setFocus(Qt::OtherFocusReason);
      // The ring shows again where the keyboard had brought it, and a click leaves none.
      target->window()->setAttribute(Qt::WA_KeyboardFocusChange, restoring_->keyboardFocus);
      target->update();
      restoring_->focused.clear();
    }
  }
  if (restoring_->scroll < 0 && restoring_->focused.isEmpty()) restoring_.reset();
}


void ConversationFirstPopoverView::mustRead(QWidget* line, const std::string& key) {
  mustReadKeys_.insert(key);
  if (!previousMustReadKeys_.contains(key)) toReveal_.emplace_back(key, line);
}


void ConversationFirstPopoverView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The popover opened (again); a view that took the place of the one before it only went on.
  if (!std::exchange(placeTaken_, false)) focusPending_ = true;
  scheduleSettling();
}

void ConversationFirstPopoverView::scheduleSettling() {
  // Sizes and the keyboard's place are known only once the screen is shown and laid out.
  if (settlingPending_ || !isVisible()) return;
  settlingPending_ = true;
  QTimer::singleShot(0, this, [this] {
    runPostedTask([this] {
      settlingPending_ = false;
      settleShownScreen();
    });
  });
}

void ConversationFirstPopoverView::settleShownScreen() {
  if (!isVisible() || !scroll_) return;
  if (restoring_) {
    // The form, its content and the area each lay out in turn.
    for (int pass = 0; pass < 3; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    applyRestoredPlace();
    // A control the screen does not show is not waited for; the scroll position is, while the
    // screen's layout goes on.
    if (restoring_) restoring_->focused.clear();
  }
  if (focusPending_) {
    // Unless the keyboard is already in one of the screen's text fields, where the person left it.
    // (The window itself may have put it on the first control of its chain when it opened.)
    QWidget* focus = window()->focusWidget();
    if (focus == nullptr || !frame_->isAncestorOf(focus) || !qobject_cast<QLineEdit*>(focus)) focusFirstTextField();
    focusPending_ = false;
  }
  if (toReveal_.empty()) return;
  // A line to read decides where the area stands now.
  if (restoring_) restoring_->scroll = -1;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // The last first, so that when they do not all fit the topmost one is what shows.
  for (auto line = toReveal_.rbegin(); line != toReveal_.rend(); ++line) {
    // Clear of the bottom edge's fade, so that the line is read whole.
    if (line->second && line->second->isVisibleTo(scroll_)) {
      scroll_->ensureWidgetVisible(line->second, 0, OverflowFade::height + 4);
    }
  }
  toReveal_.clear();
}

bool ConversationFirstPopoverView::focusFirstTextField() {
  for (auto* field : frame_->findChildren<QLineEdit*>()) {
    if (field->isVisibleTo(frame_) && field->isEnabled() && !field->isReadOnly()) {
      field->setFocus(Qt::OtherFocusReason);
      return true;
    }
  }
  return false;
}

PopoverScreenBuild ConversationFirstPopoverView::screenBuild(double scale) {
  return {state_, *flow_, actions_, setupModel_ != nullptr, scale, this,
          [this](QWidget* line, const std::string& key) { mustRead(line, key); }};
}

QWidget* ConversationFirstPopoverView::buildContent(const PopoverScreenBuild& build) {
  const Route shown = route(flow_->screen(), state_, setupModel_ != nullptr);
  content_ = shown.content;
  QWidget* screen = nullptr;
  switch (shown.content) {
    case Content::setupForm: screen = new RavededSetupView(setupModel_, typeSize_); break;
    case Content::empty: screen = buildEmptyScreen(build); break;
    case Content::home: screen = buildHomeScreen(build); break;
    case Content::createDizevu: screen = buildCreateDizevuScreen(build); break;
    case Content::invitation: screen = buildInvitationScreen(build); break;
    case Content::dizevu: screen = buildDizevuScreen(build); break;
    case Content::attention: screen = buildAttentionScreen(build); break;
    case Content::approval: screen = buildApprovalScreen(build); break;
    case Content::account: screen = buildAccountScreen(build); break;
  }
  if (shown.content == Content::setupForm || shown.content == Content::empty) return screen;
  // Every other screen sits in a column with its margins, aligned to the top. The items that reach
  // past the screen's leading edge (the back row, "Ahora no") reach into the margin.
  int leadingReach = 0;
  if (auto* column = dynamic_cast<ReachingColumnLayout*>(screen->layout())) {
    leadingReach = std::min(column->reach(), static_cast<int>(shown.margins.left));
    QMargins inner = column->contentsMargins();
    inner.setLeft(inner.left() + leadingReach);
    column->setContentsMargins(inner);
  }
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(static_cast<int>(shown.margins.left) - leadingReach, static_cast<int>(shown.margins.top),
                             static_cast<int>(shown.margins.right), static_cast<int>(shown.margins.bottom));
  layout->setSpacing(0);
  layout->addWidget(screen, 1);
  return holder;
}

}  // namespace ZozoridOziza::Views
