#include "ZozoridOziza/Views/ConversationFirstPopoverView.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QLabel>
#include <QScrollArea>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "ZozoridOziza/Views/PopoverPlaceKeeping.hpp"
#include "ZozoridOziza/Views/PopoverScreenParts.hpp"
#include "ZozoridOziza/Views/PopoverWidgets.hpp"
#include "ZozoridOziza/Views/QtMainActorTasks.hpp"
#include "ZozoridOziza/Views/RavededSetupView.hpp"

namespace ZozoridOziza::Views {

namespace {

using namespace PopoverScreens;

// The air every screen keeps above its first control: a control the keyboard reaches upwards shows
// with as much above it.
constexpr int screenTopAir = 18;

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
  // Whoever moves the keyboard (Tab from the header, a screen giving its field the keyboard), the
  // control it lands on is brought into view.
  focusWatch_ =
      connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { revealFocus(now); });
  // What Space and Enter do on the view's buttons (see eventFilter): a button receives them first.
  qApp->installEventFilter(this);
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

ConversationFirstPopoverView::~ConversationFirstPopoverView() { disconnect(focusWatch_); }

std::string ConversationFirstPopoverView::shownKey() const {
  // Every model field a screen shows, except the draft that the create-dizevu field edits itself.
  const auto& model = *flow_;
  std::ostringstream key;
  key << caseName(model.screen().kind) << '\x1f' << model.screen().dizevuName << '\x1f' << model.screen().prompt
      << '\x1f' << model.isPreparing() << model.copied() << model.notificationsEnabled()
      << model.launchAtLoginEnabled() << model.soundsEnabled() << model.diagnosticsCopied() << '\x1f';
  // In order: whether a removal goes to the relay or waits follows from it.
  for (const auto& removal : model.removalsInFlight()) key << removal.dizevuID << ':' << removal.aiID << ',';
  key << '\x1f';
  for (const auto& failure : model.removalFailures()) {
    key << failure.removal.dizevuID << ':' << failure.removal.aiID << ':' << failure.message << '\x1e';
  }
  key << '\x1f' << model.learntNotice().value_or("\x1e") << '\x1f'
      << model.inlineError().value_or("\x1e") << '\x1f' << model.preferenceError().value_or("\x1e") << '\x1f'
      << model.accountEmail() << '\x1f' << model.pendingApprovalDizevu().value_or("\x1e") << '\x1f'
      << model.approvalInFlight().value_or("\x1e") << '\x1f' << model.viewport().width << 'x'
      << model.viewport().height << '\x1f' << model.restartNeeded() << model.signingOut();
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
  int areaHeight = static_cast<int>(std::lround(scrollAreaHeight(viewport)));

  // Keep what the person was doing: the scroll position on the same screen and the focused control.
  const bool firstBuild = frame_ == nullptr;
  std::optional<Place> before;
  if (!firstBuild) before = place();
  mustReadKeys_.clear();
  toReveal_.clear();

  if (frame_) {
    // The keyboard waits in the view itself meanwhile: hiding the old screen would hand it on along
    // Tab's order, to the header's account button.
    if (QWidget* focus = window()->focusWidget(); focus && frame_->isAncestorOf(focus)) {
      const QScopedValueRollback quiet(quietFocus_, true);
      setFocus(Qt::OtherFocusReason);
    }
    frame_->hide();
    frame_->deleteLater();
  }
  frame_ = new QWidget(this);
  auto* frameLayout = new QVBoxLayout(frame_);
  frameLayout->setContentsMargins(0, 0, 0, 0);
  frameLayout->setSpacing(0);
  const PopoverScreenBuild build = screenBuild(scale);
  QWidget* header = buildPopoverHeader(build);
  frameLayout->addWidget(header);
  // A header that gave its summary a line of its own (the largest text sizes) leaves the area less.
  areaHeight = std::max(1, areaHeight - (header->minimumHeight() - static_cast<int>(headerHeight)));

  scroll_ = new KeyboardScrollArea;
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
  frameLayout->addWidget(scroll_);
  layout()->addWidget(frame_);
  setFixedSize(width, height);
  builtKey_ = shownKey();
  // A line that went and comes back later is news again.
  std::erase_if(readKeys_, [this](const std::string& key) { return !mustReadKeys_.contains(key); });

  const bool sameScreen = flow_->screen() == builtScreen_;
  // Ended since the last build; or ended at all, on the screen whose button had the keyboard when the
  // popover closed (a view built again while closed may have missed the moment).
  const bool preparationEnded =
      !flow_->isPreparing() && sameScreen && (builtPreparing_ || !closedWhileBusy_.isEmpty());
  builtScreen_ = flow_->screen();
  builtPreparing_ = flow_->isPreparing();
  // A removal that failed just now: the keyboard goes to that AI's "⋯", ringed, where the person
  // tries again or chooses otherwise (once the popover shows, should it be closed now). A prompt
  // whose preparation failed while the popover was closed: its button, as it would have taken the
  // keyboard back had the person waited with the popover open.
  std::vector<AIRemoval> failed;
  std::optional<AIRemoval> newlyFailed;
  if (content_ == Content::dizevu) {
    if (const Dizevu* shown = findDizevu(state_, flow_->screen().dizevuName)) {
      for (const auto& row : dizevuScreen(shown->name, shown, *flow_).rows) {
        if (!row.removalFailed) continue;
        failed.push_back({shown->id, row.id});
        const bool before =
            std::find(shownFailedRemovals_.begin(), shownFailedRemovals_.end(), failed.back()) !=
            shownFailedRemovals_.end();
        if (!before && !newlyFailed) newlyFailed = failed.back();
      }
    }
  }
  if (newlyFailed && !firstBuild) {
    ringAfterFailure_ = QString("dizevu-participant-menu-%1").arg(QString::fromStdString(newlyFailed->aiID));
  } else if (preparationEnded && flow_->inlineError() && !closedWhileBusy_.isEmpty()) {
    ringAfterFailure_ = closedWhileBusy_;
  } else if (!flow_->inlineError() && failed.empty()) {
    // The failure's line is gone: nothing is left to answer.
    ringAfterFailure_.clear();
  }
  if (!flow_->isPreparing()) closedWhileBusy_.clear();
  shownFailedRemovals_ = std::move(failed);
  if (before) {
    restorePlace(*before);
  } else {
    // A new view gives its first text field the keyboard once shown, as a newly shown panel does.
    landing_ = Landing::opening;
  }
  scheduleSettling();
}

ConversationFirstPopoverView::Place ConversationFirstPopoverView::place() const {
  // The window's own keyboard, active or not: a popover just opened again (after the removal's
  // alert) is made active by the desktop a moment later, and the place taken meanwhile keeps its
  // control.
  Place place;
  place.content = content_;
  place.screen = builtScreen_;
  place.readLines = readKeys_;
  place.shown = isVisible();
  // A place still being restored (the screen not laid out yet, the control not shown yet) is the
  // place: the keyboard may meanwhile sit wherever the old view's going left it.
  const auto scrolled = [](const QAbstractScrollArea* area, const QPointer<KeptScroll>& kept) {
    if (kept && kept->pending()) return kept->position();
    return area ? area->verticalScrollBar()->value() : 0;
  };
  place.closedWhileBusy = closedWhileBusy_;
  place.ringOnShow = ringAfterFailure_;
  place.scroll = scrolled(scroll_, keptScroll_);
  for (const auto& [name, area] : innerAreas()) {
    const auto kept = keptInnerScrolls_.find(name);
    place.innerScrolls[name] = scrolled(area, kept != keptInnerScrolls_.end() ? kept->second : nullptr);
  }
  // With the busy controls the keyboard may wait for: the control in a busy one's place, once it
  // went, is found from it.
  if (scroll_ && scroll_->widget()) place.keyboardStops = keyboardStops(*scroll_->widget(), true);
  if (keptFocus_) {
    place.focused = keptFocus_->waits ? QString() : keptFocus_->control;
    place.keyboardFocus = keptFocus_->keyboard;
    if (keptFocus_->waits) place.busy = keptFocus_->control;
  } else if (QWidget* focus = window()->focusWidget(); focus && frame_ && frame_->isAncestorOf(focus)) {
    place.focused = focus->objectName();
    place.keyboardFocus = focus->window()->testAttribute(Qt::WA_KeyboardFocusChange);
    // The keyboard still waits in the screen for the busy button: Tab or a click did not move it.
    if (scroll_ && focus == scroll_->widget()) place.busy = busy_;
  }
  if (landing_ == Landing::screenChange) {
    // The keyboard waits for the new screen's control, wherever the old screen's going left it.
    place.landsOnScreen = true;
    place.focused.clear();
    place.busy.clear();
    place.keyboardFocus = landingMarked_;
  }
  return place;
}

void ConversationFirstPopoverView::takePlaceOf(const Place& place) {
  // Lines the person has read on the view replaced are not brought into view again.
  std::erase_if(toReveal_, [&](const auto& line) { return place.readLines.contains(line.first); });
  for (const auto& key : place.readLines) {
    if (mustReadKeys_.contains(key)) readKeys_.insert(key);
  }
  // What waits for the next opening waits in this view.
  if (closedWhileBusy_.isEmpty() && flow_->isPreparing()) closedWhileBusy_ = place.closedWhileBusy;
  if (ringAfterFailure_.isEmpty() && (flow_->inlineError() || !shownFailedRemovals_.empty())) {
    ringAfterFailure_ = place.ringOnShow;
  }
  // The view replaced was closed while its button worked, and the work failed before it was built
  // again: this one rings that button.
  if (ringAfterFailure_.isEmpty() && flow_->inlineError() && !flow_->isPreparing() && place.screen == builtScreen_) {
    ringAfterFailure_ = place.closedWhileBusy;
  }
  placeTaken_ = place.shown;
  if (!place.shown) {
    landing_ = Landing::opening;
    // The popover closed with the keyboard in a field: it opens with the keyboard there.
    if (place.content == content_ && place.screen == builtScreen_) leftInField_ = place.focused;
  } else if (place.content != content_ || !(place.screen == builtScreen_)) {
    // The new content shows another screen (the account created, a screen the application went to):
    // the keyboard lands on it as on any screen the person went to.
    landing_ = Landing::screenChange;
    landingMarked_ = place.keyboardFocus;
    return;
  }
  restorePlace(place);
}

void ConversationFirstPopoverView::resumePlace() {
  if ((restoring() || landing_ != Landing::none) && isVisible()) settleShownScreen();
}

void ConversationFirstPopoverView::returnTo(Place place) {
  const auto& screen = place.screen;
  const bool named = screen.kind == ConversationFirstScreen::Case::dizevu ||
                     screen.kind == ConversationFirstScreen::Case::attention ||
                     screen.kind == ConversationFirstScreen::Case::approval;
  // A dizevu gone meanwhile is not shown by its name alone; the set-up form (signed out) stands.
  const bool stillThere = !named || findDizevu(state_, screen.dizevuName) != nullptr;
  if (place.content != Content::setupForm && !setupModel_ && stillThere && !(flow_->screen() == screen)) {
    flow_->setScreen(screen);
    // At once, so that the place is taken in the screen it belongs to.
    rebuild();
  }
  place.keyboardFocus = true;
  place.shown = true;
  takePlaceOf(place);
}

bool ConversationFirstPopoverView::restoring() const {
  if (keptFocus_ || (keptScroll_ && keptScroll_->pending())) return true;
  return std::any_of(keptInnerScrolls_.begin(), keptInnerScrolls_.end(),
                     [](const auto& kept) { return kept.second && kept.second->pending(); });
}

std::map<QString, QAbstractScrollArea*> ConversationFirstPopoverView::innerAreas() const {
  std::map<QString, QAbstractScrollArea*> areas;
  if (frame_ == nullptr) return areas;
  for (auto* area : frame_->findChildren<QAbstractScrollArea*>()) {
    if (area->property("keepsPlace").toBool() && !area->objectName().isEmpty()) areas[area->objectName()] = area;
  }
  return areas;
}

namespace {

// The control that stands where one that went stood: the one after the nearest control before it
// that is still there, in the order Tab reaches them; else the screen's first control.
QString successorOf(const QString& gone, const QStringList& before, const QStringList& now) {
  for (auto index = before.indexOf(gone) - 1; index >= 0; --index) {
    if (const auto kept = now.indexOf(before.at(index)); kept >= 0) {
      return kept + 1 < now.size() ? now.at(kept + 1) : now.value(0);
    }
  }
  return now.value(0);
}

}  // namespace

void ConversationFirstPopoverView::restorePlace(const Place& place) {
  const bool sameScreen = place.content == content_ && place.screen == builtScreen_;
  keptScroll_ = new KeptScroll(scroll_->verticalScrollBar(), sameScreen ? place.scroll : 0);
  keptInnerScrolls_.clear();
  if (sameScreen) {
    for (const auto& [name, area] : innerAreas()) {
      if (const auto kept = place.innerScrolls.find(name); kept != place.innerScrolls.end()) {
        keptInnerScrolls_[name] = new KeptScroll(area->verticalScrollBar(), kept->second);
      }
    }
  }
  busy_.clear();
  if (!sameScreen) {
    // Another screen: the keyboard lands on it as the person expects next, with its ring where the
    // keyboard made the change.
    keptFocus_.reset();
    landing_ = Landing::screenChange;
    landingMarked_ = place.keyboardFocus;
    return;
  }
  // The control that had the keyboard, or the busy button it waits for. Where it went (a
  // "Reconectar" once the AI is back) the keyboard goes to the control that took its place, in
  // sight, never to the header.
  const QString wanted = place.focused.isEmpty() && !place.busy.isEmpty() ? place.busy : place.focused;
  std::optional<KeptFocus> focus;
  if (!wanted.isEmpty() && scroll_->widget()) {
    const QWidget* kept = frame_->findChild<QWidget*>(wanted);
    if (kept != nullptr && kept->isEnabled()) {
      focus = KeptFocus{wanted, place.keyboardFocus, wanted != place.focused};
    } else if (kept != nullptr && scroll_->widget()->isAncestorOf(kept)) {
      // A button that disabled itself while it works ("Preparando…", "Aceptar" while the approval
      // goes out). Qt gives no keyboard to a disabled control, and a neighbour given it instead would
      // be pressed by the next Enter of a person who presses again because the work is slow. The
      // keyboard waits in the screen, where Space and Enter press nothing, and the button takes it
      // back once enabled, while it still waits there.
      focus = KeptFocus{wanted, place.keyboardFocus, false, true};
      busy_ = wanted;
    } else if (kept == nullptr) {
      const QString successor = successorOf(wanted, place.keyboardStops, keyboardStops(*scroll_->widget()));
      if (!successor.isEmpty()) focus = KeptFocus{successor, place.keyboardFocus, true};
    }
  }
  // A place with a control to go back to is where the keyboard goes; without one, a landing still
  // to come (the screen had just changed, in this view or in the one replaced) stands.
  if (focus) {
    landing_ = Landing::none;
  } else if (place.landsOnScreen) {
    landing_ = Landing::screenChange;
    landingMarked_ = place.keyboardFocus;
  }
  keptFocus_ = std::move(focus);
  applyRestoredPlace();
}

void ConversationFirstPopoverView::applyRestoredPlace() {
  if (!keptFocus_ || !isVisible()) return;
  if (keptFocus_->waits) {
    if (scroll_->widget() == nullptr || !scroll_->widget()->isVisible()) return;
    keptFocus_.reset();
    keyboardNowhere();
    return;
  }
  auto* target = frame_->findChild<QWidget*>(keptFocus_->control);
  if (target == nullptr || !target->isVisible()) return;
  const KeptFocus kept = *std::exchange(keptFocus_, std::nullopt);
  {
    // The control the keyboard was on is where the kept scroll position shows it; one that took the
    // place of a control gone is brought into view.
    const QScopedValueRollback quiet(quietFocus_, !kept.reveal);
    target->setFocus(Qt::OtherFocusReason);
  }
  // The ring shows again where the keyboard had brought it, and a click leaves none.
  showKeyboardMark(*target, kept.keyboard);
}

void ConversationFirstPopoverView::revealFocus(QWidget* control) {
  if (control == nullptr || quietFocus_ || frame_ == nullptr || !frame_->isAncestorOf(control)) return;
  // The screen itself holding the keyboard for no control is not brought anywhere.
  if ((control->focusPolicy() & Qt::TabFocus) != Qt::TabFocus) return;
  // A click puts the keyboard where the person points: scrolling then would move the control from
  // under the pointer before the button is released.
  if (QApplication::mouseButtons() != Qt::NoButton) return;
  // What shows the control's mark is brought into view whole (the prompt box round its text). The
  // innermost area first (the home list inside the screen's area); in the screen's area the control
  // stands clear of the bottom fade, with the air the screens keep at their top above it.
  QWidget& shown = keptInViewWith(*control);
  for (QWidget* up = shown.parentWidget(); up != nullptr && up != frame_; up = up->parentWidget()) {
    if (auto* area = qobject_cast<QScrollArea*>(up)) {
      const bool screenArea = area == scroll_;
      bringIntoView(*area, shown, screenArea ? screenTopAir : 0, screenArea ? OverflowFade::clearance : 0);
    }
  }
  if (revealScreenEnds(*control, shown)) {
    // Toward the screen's end: a text the top edge cuts goes rather than bringing the start back.
    keepTextsWhole(*scroll_, QRect(shown.mapTo(scroll_->widget(), QPoint(0, 0)), shown.size()), screenTopAir,
                   std::nullopt, true);
    return;
  }
  keepHeadingsWhole(&shown);
}

bool ConversationFirstPopoverView::scrollsByPage(QObject* watched, const QKeyEvent& key) {
  const bool down = key.key() == Qt::Key_PageDown;
  if ((!down && key.key() != Qt::Key_PageUp) || (key.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
    return false;
  }
  // Page Down and Page Up scroll the screen a page, from wherever the keyboard is in it: with the
  // keyboard alone the texts that no control stands beside (the one that closes home, at the largest
  // text sizes) read whole too. A text box keeps them for its own text.
  auto* widget = qobject_cast<QWidget*>(watched);
  QWidget* content = scroll_ ? scroll_->widget() : nullptr;
  if (widget == nullptr || widget != QApplication::focusWidget() || content == nullptr || !isAncestorOf(widget) ||
      qobject_cast<QPlainTextEdit*>(widget) != nullptr || qobject_cast<QTextEdit*>(widget) != nullptr) {
    return false;
  }
  QScrollBar* bar = scroll_->verticalScrollBar();
  const int page = std::max(1, scroll_->viewport()->height() - screenTopAir - OverflowFade::clearance);
  if (keptScroll_) keptScroll_->stop();
  bar->setValue(std::clamp(bar->value() + (down ? page : -page), 0, bar->maximum()));
  // A text the page ends in shows whole at the top, unless the screen's end is what shows (as the
  // wheel would show it): the end stays, and the text above it is one Page Up away.
  if (bar->value() < bar->maximum()) keepTextsWhole(*scroll_, std::nullopt, screenTopAir);
  return true;
}

bool ConversationFirstPopoverView::revealScreenEnds(const QWidget& control, const QWidget& shown) {
  QWidget* content = scroll_ ? scroll_->widget() : nullptr;
  if (content == nullptr || !content->isAncestorOf(&shown) || control.objectName().isEmpty()) return false;
  // The keyboard alone reaches everything a screen says: on its first stop (Shift+Tab) the screen's
  // start comes into view (the title above it), on its last stop (Tab) its end (the text that closes
  // it), as far as the control stays whole in view. Nothing else would bring those texts, which
  // take no keyboard, into view at the largest text sizes.
  const QStringList stops = keyboardStops(*content);
  if (stops.isEmpty()) return false;
  const bool first = stops.first() == control.objectName();
  const bool last = stops.last() == control.objectName();
  if (!first && !last) return false;
  QScrollBar* bar = scroll_->verticalScrollBar();
  const int top = shown.mapTo(content, QPoint(0, 0)).y();
  const int bottom = top + shown.height();
  const int height = scroll_->viewport()->height();
  if (last) {
    // As far down as the control keeps the air above it.
    const int before = bar->value();
    bar->setValue(std::max(before, std::min(bar->maximum(), top - screenTopAir)));
    return bar->value() != before;
  }
  // As far up as the control stays clear of the bottom fade.
  bar->setValue(std::min(bar->value(), std::max(0, bottom + OverflowFade::clearance - height)));
  return false;
}

QWidget& ConversationFirstPopoverView::keptInViewWith(QWidget& control) {
  QWidget& frame = keyboardFrameOf(control);
  // The row of what the control acts on (the AI's name beside its "⋯"), where the screen's area can
  // show it whole, clear of the bottom fade.
  QWidget* row = rowOfControl(control);
  if (row == nullptr || scroll_ == nullptr || !row->isAncestorOf(&frame)) return frame;
  const bool fits = row->height() + screenTopAir + OverflowFade::clearance <= scroll_->viewport()->height();
  return fits ? *row : frame;
}

void ConversationFirstPopoverView::keepHeadingsWhole(const QWidget* kept) {
  QWidget* content = scroll_ ? scroll_->widget() : nullptr;
  if (content == nullptr) return;
  std::optional<QRect> keptRect;
  if (kept != nullptr && content->isAncestorOf(kept)) {
    keptRect = QRect(kept->mapTo(content, QPoint(0, 0)), kept->size());
  }
  keepHeadingsWhole(keptRect);
}

void ConversationFirstPopoverView::keepHeadingsWhole(const std::optional<QRect>& kept) {
  if (scroll_ != nullptr) keepTextsWhole(*scroll_, kept, screenTopAir);
}

bool ConversationFirstPopoverView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  if (scrollsByPage(watched, *key)) return true;
  const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
  const bool presses = enter || key->key() == Qt::Key_Space || key->key() == Qt::Key_Select;
  // Return in a field of the view (the create form's name) is the keyboard acting: what it opens
  // lands with its ring, as after a button pressed from the keyboard.
  if (enter && qobject_cast<QLineEdit*>(watched) != nullptr && watched == QApplication::focusWidget() &&
      isAncestorOf(static_cast<QWidget*>(watched))) {
    window()->setAttribute(Qt::WA_KeyboardFocusChange, true);
  }
  auto* button = qobject_cast<QAbstractButton*>(watched);
  if (!presses || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || button == nullptr ||
      button != QApplication::focusWidget() || !isAncestorOf(button) || !button->isEnabled()) {
    return QWidget::eventFilter(watched, event);
  }
  // A key that would press a button that has the keyboard without its ring (the keyboard put back
  // when the popover opened, left there by a click) shows the ring instead, and the next one presses
  // it: nothing is pressed unseen.
  if (!showsFocusRing(*button)) {
    showKeyboardMark(*button, true);
    return true;
  }
  // Enter on a focused button presses it, as Space does, the rule of the Linux desktops. A text
  // field's Return stays its own: the field is no button.
  if (enter && (qobject_cast<QPushButton*>(button) || qobject_cast<QToolButton*>(button))) {
    if (!key->isAutoRepeat()) button->click();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void ConversationFirstPopoverView::mustRead(QWidget* line, const std::string& key) {
  mustReadKeys_.insert(key);
  if (!readKeys_.contains(key)) toReveal_.emplace_back(key, line);
}


void ConversationFirstPopoverView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The popover opened (again); a view that took the place of the one before it only went on.
  if (!std::exchange(placeTaken_, false)) landing_ = Landing::opening;
  scheduleSettling();
}

void ConversationFirstPopoverView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The popover closed. The keyboard is not left on a button for the next opening: Qt would give it
  // back there without its ring, and one Space would press it unseen. A text field keeps it.
  if (window()->isVisible() || frame_ == nullptr) return;
  // The create form's line answered a press, and has been read: the form opened again starts
  // without it.
  flow_->withdrawFormLine();
  // Nor is a button that ends its work after the next opening given the keyboard back; should the
  // work fail meanwhile, though, the opening rings it, where the person tries again.
  if (!busy_.isEmpty()) closedWhileBusy_ = busy_;
  if (keptFocus_ && keptFocus_->waits) closedWhileBusy_ = keptFocus_->control;
  busy_.clear();
  if (keptFocus_ && keptFocus_->waits) keptFocus_.reset();
  QWidget* focus = window()->focusWidget();
  if (focus && frame_->isAncestorOf(focus) && !qobject_cast<QLineEdit*>(focus)) keyboardNowhere();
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
  // A screen rebuilt just after the popover opened (the opening fitted it to a screen whose size had
  // changed) is shown by the event loop only after this settling was asked for: the keyboard's place
  // is on it, and is not given up as if its control were not shown.
  if (frame_ && frame_->isHidden()) frame_->show();
  if (restoring() || landing_ != Landing::none) {
    // The form, its content and the area each lay out in turn.
    for (int pass = 0; pass < 3; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
  if (restoring()) {
    applyRestoredPlace();
    // A control the screen does not show is not waited for. The content has settled: a kept scroll
    // position it can no longer reach is as far as it goes, and is not gone back to later.
    keptFocus_.reset();
    if (keptScroll_) keptScroll_->settle();
    for (const auto& [name, kept] : keptInnerScrolls_) {
      if (kept) kept->settle();
    }
  }
  if (landing_ != Landing::none) {
    land();
    landing_ = Landing::none;
  }
  ringAfterFailure();
  // The keyboard waited in the view while the screen was rebuilt, and no control took it back.
  if (window()->focusWidget() == this) keyboardNowhere();
  // Shown now: a rebuild brings none of them into view again, but one that came while the popover was
  // closed still comes into view once it opens.
  readKeys_.insert(mustReadKeys_.begin(), mustReadKeys_.end());
  if (toReveal_.empty()) return;
  // A line to read decides where the area stands now.
  if (keptScroll_) keptScroll_->stop();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // The last first, so that when they do not all fit the topmost one is what shows.
  QWidget* content = scroll_->widget();
  std::optional<QRect> shown;
  for (auto line = toReveal_.rbegin(); line != toReveal_.rend(); ++line) {
    // Clear of the bottom edge's fade, so that the line is read whole.
    if (line->second && line->second->isVisibleTo(scroll_)) {
      bringIntoView(*scroll_, *line->second, OverflowFade::clearance, OverflowFade::clearance);
      const QRect rect(line->second->mapTo(content, QPoint(0, 0)), line->second->size());
      shown = shown ? shown->united(rect) : rect;
    }
  }
  toReveal_.clear();
  keepKeyboardInView();
  // No heading is left cut at the top, where the lines and the keyboard's control stay as they are.
  // Where they cannot all show at once (a long line at the largest text sizes), the keyboard's
  // control keeps its place and the text beside it reads whole (the name of the AI whose "⋯" has
  // the ring); the line goes on below, its start in view.
  if (QWidget* focus = window()->focusWidget(); focus && content->isAncestorOf(focus)) {
    const QWidget& frame = keptInViewWith(*focus);
    const QRect rect(frame.mapTo(content, QPoint(0, 0)), frame.size());
    const QRect both = shown ? shown->united(rect) : rect;
    const bool bothFit = both.height() + screenTopAir + OverflowFade::clearance <= scroll_->viewport()->height();
    shown = bothFit ? both : rect;
    keepTextsWhole(*scroll_, shown, screenTopAir, rect);
    return;
  }
  keepHeadingsWhole(shown);
}

void ConversationFirstPopoverView::ringAfterFailure() {
  if (ringAfterFailure_.isEmpty() || scroll_->widget() == nullptr) return;
  auto* menu = scroll_->widget()->findChild<QWidget*>(ringAfterFailure_);
  // Its row gone meanwhile (the AI left after all): nothing to ring; the line says what happened.
  ringAfterFailure_.clear();
  if (menu == nullptr || !menu->isVisible() || !menu->isEnabled()) return;
  menu->setFocus(Qt::OtherFocusReason);
  showKeyboardMark(*menu, true);
}

void ConversationFirstPopoverView::keepKeyboardInView() {
  QWidget* content = scroll_->widget();
  QWidget* focus = window()->focusWidget();
  if (content == nullptr || focus == nullptr || !content->isAncestorOf(focus) ||
      (focus->focusPolicy() & Qt::TabFocus) != Qt::TabFocus) {
    return;
  }
  // The control with the keyboard, with what draws its mark (the prompt box round "Copiar"), stays
  // whole where the area can show it: a line that appears in answer to its press ("Prompt
  // copiado…", an error line) comes into view only as far as that leaves the person where they are.
  const QWidget& frame = keptInViewWith(*focus);
  const int top = frame.mapTo(content, QPoint(0, 0)).y();
  const int highest = top - screenTopAir;
  const int lowest = top + frame.height() + OverflowFade::clearance - scroll_->viewport()->height();
  if (lowest > highest) return;
  QScrollBar* bar = scroll_->verticalScrollBar();
  bar->setValue(std::clamp(bar->value(), std::max(0, lowest), std::max(0, highest)));
}

void ConversationFirstPopoverView::land() {
  QWidget* content = scroll_->widget();
  if (content == nullptr) return keyboardNowhere();
  QWidget* screenTitle = nullptr;
  for (auto* text : content->findChildren<QWidget*>()) {
    if (isScreenTitle(*text) && text->isVisibleTo(content)) {
      screenTitle = text;
      break;
    }
  }
  // Whether a text field shows whole in the area together with the screen's title above it.
  const auto fieldWithTitle = [&](QWidget& field) {
    if (screenTitle == nullptr || !content->isAncestorOf(&field)) return true;
    const int titleTop = screenTitle->mapTo(content, QPoint(0, 0)).y() - screenTopAir;
    const QWidget& kept = keptInViewWith(field);
    const int bottom = kept.mapTo(content, QPoint(0, kept.height())).y() + OverflowFade::height;
    return bottom - titleTop <= scroll_->viewport()->height();
  };
  // The keyboard already in one of the screen's text fields, where the person left it when the
  // popover closed, stays there.
  QWidget* focus = window()->focusWidget();
  const bool landedBefore = std::exchange(landedOnce_, true);
  const QString leftInField = std::exchange(leftInField_, QString());
  if (landing_ == Landing::opening && !leftInField.isEmpty()) {
    if (auto* left = frame_->findChild<QLineEdit*>(leftInField); left && left->isVisibleTo(frame_)) {
      {
        const QScopedValueRollback quiet(quietFocus_, true);
        left->setFocus(Qt::OtherFocusReason);
      }
      focus = left;
    }
  }
  if (focus && frame_->isAncestorOf(focus) && qobject_cast<QLineEdit*>(focus) &&
      ((landedBefore || !leftInField.isEmpty()) && landing_ == Landing::opening)) {
    showStartWith(*focus);
    return;
  }
  // A screen that opens gives its first text field the keyboard, where the field shows with the
  // screen's title; where it cannot (the largest text sizes on a low screen), the person reads
  // the title first, and the keyboard lands as on a screen without a field. On the set-up form,
  // whose first control is a segment of its choice, it rests in the screen until Tab moves it:
  // there what the person types for the field would go nowhere, and Space would change the choice.
  if (QWidget* field = firstTextField()) {
    if (fieldWithTitle(*field)) {
      {
        // Where the area stands is for showStartWith to say.
        const QScopedValueRollback quiet(quietFocus_, true);
        field->setFocus(Qt::OtherFocusReason);
      }
      showStartWith(*field);
      return;
    }
    if (focus && frame_->isAncestorOf(focus) && qobject_cast<QLineEdit*>(focus)) keyboardNowhere();
    // The start, unless the screen has shown what it keeps in view as it opens (a failure line).
    const auto children = content->findChildren<QWidget*>();
    if (std::none_of(children.begin(), children.end(), [&](const QWidget* kept) {
          return kept->property("keptOnOpening").toBool() && kept->isVisibleTo(content);
        })) {
      if (keptScroll_) keptScroll_->stop();
      scroll_->verticalScrollBar()->setValue(0);
    }
    if (content_ == Content::setupForm) {
      keyboardNowhere();
      return;
    }
  }
  // Opening the popover arms no button: the keyboard rests in the screen until Tab moves it.
  // A screen whose first step is the person's own (a line to read and act on outside the popover)
  // arms nothing, and shows that line, however large the text.
  for (auto* line : content->findChildren<QWidget*>()) {
    if (isReadFirst(*line) && line->isVisibleTo(content)) {
      keyboardNowhere();
      bringIntoView(*scroll_, *line, OverflowFade::clearance, OverflowFade::clearance);
      return;
    }
  }
  if (landing_ == Landing::opening) {
    keyboardNowhere();
    return;
  }
  QWidget* target = nullptr;
  QWidget* title = nullptr;
  for (auto* control : content->findChildren<QWidget*>()) {
    if (target == nullptr && isMainAction(*control) && control->isVisibleTo(content) && control->isEnabled()) {
      target = control;
    }
    if (title == nullptr && isScreenTitle(*control) && control->isVisibleTo(content)) title = control;
  }
  // The person sees which screen (which dizevu) they came to: the title stays in view above the main
  // action. Where the area cannot show both (the largest text sizes on a low screen) the keyboard
  // lands on the screen's first control, above the title, rather than on an action under a screen
  // the person cannot name.
  const auto shownWithTitle = [&](QWidget& control) {
    const int titleTop = title->mapTo(content, QPoint(0, 0)).y() - screenTopAir;
    const QWidget& frame = keyboardFrameOf(control);
    const int bottom = frame.mapTo(content, QPoint(0, frame.height())).y() + OverflowFade::clearance;
    return bottom - titleTop <= scroll_->viewport()->height();
  };
  if (target != nullptr && title != nullptr && !shownWithTitle(*target)) target = nullptr;
  if (target == nullptr) {
    const QStringList stops = keyboardStops(*content);
    if (!stops.isEmpty()) target = content->findChild<QWidget*>(stops.first());
  }
  if (target == nullptr) {
    keyboardNowhere();
    return;
  }
  target->setFocus(Qt::OtherFocusReason);
  showKeyboardMark(*target, landingMarked_);
  showStartWith(*target);
}

void ConversationFirstPopoverView::showStartWith(QWidget& control) {
  QWidget* content = scroll_ ? scroll_->widget() : nullptr;
  if (content == nullptr || !content->isAncestorOf(&control)) return;
  // The screen opens at its start: scrolled no further down than the control (with what is kept in
  // view with it: a field's label, its row) needs to show whole, above the bottom fade.
  if (keptScroll_) keptScroll_->stop();
  const QWidget& shown = keptInViewWith(control);
  const int top = shown.mapTo(content, QPoint(0, 0)).y();
  const int bottom = top + shown.height();
  // What the screen asks to keep in view as it opens (the set-up form's failure line with its
  // button) has been shown by the screen: the area stays there, the control itself whole, as little
  // moved from there as it takes.
  for (auto* kept : content->findChildren<QWidget*>()) {
    if (kept->property("keptOnOpening").toBool() && kept->isVisibleTo(content)) {
      bringIntoView(*scroll_, keyboardFrameOf(control), screenTopAir, OverflowFade::clearance);
      return;
    }
  }
  QScrollBar* bar = scroll_->verticalScrollBar();
  // (Whole means clear of the fade itself: the few points more kept elsewhere would cost the title.)
  const int needed = std::max(0, bottom + OverflowFade::height - scroll_->viewport()->height());
  // A control taller than the area shows its top, with the air above it.
  bar->setValue(std::min({needed, std::max(0, top - screenTopAir), bar->maximum()}));
  keepHeadingsWhole(std::optional<QRect>(QRect(0, top, content->width(), bottom - top)));
}

void ConversationFirstPopoverView::keyboardNowhere() {
  QWidget* content = scroll_ ? scroll_->widget() : nullptr;
  if (content == nullptr) return;
  const QScopedValueRollback quiet(quietFocus_, true);
  content->setFocus(Qt::OtherFocusReason);
}

QWidget* ConversationFirstPopoverView::firstTextField() const {
  for (auto* field : frame_->findChildren<QLineEdit*>()) {
    if (field->isVisibleTo(frame_) && field->isEnabled() && !field->isReadOnly()) return field;
  }
  return nullptr;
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
