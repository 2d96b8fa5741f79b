#include "ZozoridOziza/Views/ConversationFirstPopoverView.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <QApplication>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "ZozoridOziza/Views/DizevuMarkView.hpp"
#include "ZozoridOziza/Views/PopoverWidgets.hpp"
#include "ZozoridOziza/Views/QtMainActorTasks.hpp"
#include "ZozoridOziza/Views/RavededSetupView.hpp"
#include "ZozoridOziza/Views/SymbolIcons.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace ZozoridOziza::Views {

namespace {

using namespace PopoverScreens;
using Colour = DizevuLook::Colour;

QColor textColour() { return QApplication::palette().color(QPalette::WindowText); }

// A column whose items may reach out past its leading edge: an item with a "leadingReach" of N
// points stands N points further left than the others. The back row and "Ahora no" keep room for
// their focus ring before what they draw; reaching out by that room, their chevron and their text
// line up with the rest of the screen. The column keeps the widest reach as its own leading margin,
// so that its items stay inside it.
class ReachingColumnLayout : public QVBoxLayout {
 public:
  using QVBoxLayout::QVBoxLayout;

  // The widest reach of its items.
  int reach() const {
    int widest = 0;
    for (int index = 0; index < count(); ++index) {
      if (QWidget* item = itemAt(index)->widget()) widest = std::max(widest, leadingReachOf(*item));
    }
    return widest;
  }

  void setGeometry(const QRect& rect) override {
    QVBoxLayout::setGeometry(rect);
    for (int index = 0; index < count(); ++index) {
      QWidget* item = itemAt(index)->widget();
      if (item == nullptr || item->isHidden()) continue;
      if (const int reach = leadingReachOf(*item); reach > 0) {
        QRect area = item->geometry();
        area.moveLeft(area.left() - reach);
        item->setGeometry(area);
      }
    }
  }
};

// A column that children are added to from top to bottom, with fixed gaps.
struct Column {
  QWidget* widget;
  QVBoxLayout* layout;
};

Column makeColumn(const Margins& margins = {}, bool centred = false) {
  auto* widget = new QWidget;
  auto* layout = new ReachingColumnLayout(widget);
  layout->setContentsMargins(static_cast<int>(margins.left), static_cast<int>(margins.top),
                             static_cast<int>(margins.right), static_cast<int>(margins.bottom));
  layout->setSpacing(0);
  if (centred) layout->setAlignment(Qt::AlignHCenter);
  return {widget, layout};
}

QHBoxLayout* makeRow(QWidget* owner, int spacing, int left = 0, int right = 0) {
  auto* layout = new QHBoxLayout(owner);
  layout->setContentsMargins(left, 0, right, 0);
  layout->setSpacing(spacing);
  return layout;
}

// The prompt's text: selectable, scrolling, inset from the box's edges and clear of the copy button.
class PromptText : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;
  using QPlainTextEdit::setViewportMargins;
};

// The prompt box: its corners' radius is what the scrolling text keeps clear of at the top, the
// scroll bar stands this far in from the right edge (clear of the outline), and the text ends this
// far above the bottom (16 and 34 more, clear of the copy button).
constexpr int promptCornerClearance = 14;
constexpr int promptBarInset = 4;
constexpr int promptTextBottom = 50;

// A red error line with the exclamation symbol before it, wrapping as far as it needs.
QWidget* errorLine(const std::string& text, double size, double scale) {
  return makeSymbolText("exclamationmark.circle", text, popoverFont(size, scale), systemQColor(SystemColour::red), 6,
                        true);
}

// The section label of the dizevu and account screens: upper-cased, 11 medium, letter spacing 0.7.
QLabel* sectionLabel(const std::string& text, double scale) {
  return makePopoverLabel(QString::fromStdString(text).toUpper().toStdString(),
                          popoverFont(11, scale, true, 0.7), secondaryTextColour());
}

// A symbol that opens a menu, drawn with the keyboard's focus ring round it while it has the focus.
class MenuSymbolButton : public QToolButton {
 protected:
  void paintEvent(QPaintEvent* event) override {
    QToolButton::paintEvent(event);
    if (!showsFocusRing(*this)) return;
    QPainter painter(this);
    paintFocusRing(painter, *this, rect(), std::min(width(), height()) / 2.0);
  }
};

// A pull-down menu shown as a symbol, with one item.
QToolButton* makeMenuButton(const std::string& symbol, int symbolSide, const std::string& accessibleName,
                            const std::string& itemTitle, const std::string& itemSymbol, std::function<void()> onChoose,
                            bool destructive = false) {
  auto* button = new MenuSymbolButton;
  button->setAutoRaise(true);
  button->setIcon(QIcon(SymbolIcons::pixmap(symbol, secondaryTextColour(), symbolSide, 2.0)));
  button->setIconSize(QSize(symbolSide, symbolSide));
  button->setPopupMode(QToolButton::InstantPopup);
  button->setAccessibleName(qs(accessibleName));
  button->setStyleSheet("QToolButton { border: none; } QToolButton::menu-indicator { image: none; width: 0; }");
  button->setCursor(Qt::PointingHandCursor);
  auto* menu = new QMenu(button);
  const QColor itemColour = destructive ? systemQColor(SystemColour::red) : textColour();
  QAction* item = menu->addAction(QIcon(SymbolIcons::pixmap(itemSymbol, itemColour, 16, 2.0)), qs(itemTitle));
  QObject::connect(item, &QAction::triggered, button, [onChoose = std::move(onChoose)] { onChoose(); });
  button->setMenu(menu);
  return button;
}

// A card: a rounded surface of radius `radius` with the outline overlay.
RoundedSurface* makeCard(double radius) {
  return new RoundedSurface(lookColour(Colour::surface), radius, lookColour(Colour::outline));
}

// A row of one-line texts stacked `spacing` apart is `designed` high, or more where its lines need
// more (large text sizes): every line keeps its whole height, descenders included, with 6 points of
// air above and below.
int rowHeightFor(std::initializer_list<QFont> lines, int spacing, int designed) {
  int needed = 12;
  for (const QFont& font : lines) needed += QFontMetrics(font).lineSpacing();
  needed += spacing * (static_cast<int>(lines.size()) - 1);
  return std::max(designed, needed);
}

// The setting row of the account screen: icon tile, title and subtitle, a flexible space and a
// trailing element; 58 high (more at large text sizes), inset 13.
QWidget* settingRow(const std::string& symbol, const std::string& title, const std::string& subtitle,
                    QWidget* trailing, double scale, QWidget* row = nullptr) {
  if (!row) row = new QWidget;
  // A switch carries a margin for its focus ring: the row's inset is that much smaller at its side,
  // so that the pill itself keeps 13 points from the edge.
  const int trailingInset = dynamic_cast<SwitchToggle*>(trailing) ? 13 - (SwitchToggle::focusMargin - 1) : 13;
  auto* layout = makeRow(row, 11, 13, trailingInset);
  layout->addWidget(new TileLabel(symbol, textColour(), 17, lookColour(Colour::raised), 9, 31));
  auto* texts = new QWidget;
  texts->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* textColumn = new QVBoxLayout(texts);
  textColumn->setContentsMargins(0, 0, 0, 0);
  textColumn->setSpacing(3);
  const QFont titleFont = popoverFont(14, scale, true);
  const QFont subtitleFont = popoverFont(11, scale);
  textColumn->addWidget(makePopoverLabel(title, titleFont));
  textColumn->addWidget(makePopoverLabel(subtitle, subtitleFont, secondaryTextColour()));
  layout->addWidget(texts, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  if (trailing) layout->addWidget(trailing);
  row->setFixedHeight(rowHeightFor({titleFont, subtitleFont}, 3, 58));
  return row;
}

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
  frameLayout->addWidget(buildHeader(scale));

  scroll_ = new QScrollArea;
  // The area only scrolls; it is never a stop of the keyboard's Tab chain.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidgetResizable(true);
  scroll_->setFixedSize(width, areaHeight);
  scroll_->viewport()->setAutoFillBackground(false);
  QWidget* screen = buildContent(scale);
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
  // The home screen's own list scrolls: the screen itself is exactly as high as the area.
  if (content_ == Content::home) {
    content->setFixedHeight(areaHeight);
  } else {
    new ScreenHeightKeeper(content, screen, strut, width, areaHeight);
  }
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

QWidget* ConversationFirstPopoverView::mustReadErrorLine(const std::string& text, double size, double scale) {
  QWidget* line = errorLine(text, size, scale);
  mustRead(line, "error\x1f" + text);
  return line;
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

QWidget* ConversationFirstPopoverView::buildHeader(double scale) {
  const Header shown = header(state_, *flow_, setupModel_ != nullptr);
  auto* bar = new RoundedSurface(systemQColor(SystemColour::controlBackground).toRgb(), 0);
  QColor barFill = systemQColor(SystemColour::controlBackground);
  barFill.setAlphaF(0.45f);
  bar->setFill(barFill);
  bar->setFixedHeight(static_cast<int>(headerHeight));
  auto* column = new QVBoxLayout(bar);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* rowWidget = new QWidget;
  auto* row = makeRow(rowWidget, 10, 18, 18);

  auto* markTile = new RoundedSurface(lookColour(Colour::accentSoft), 10);
  markTile->setFixedSize(30, 30);
  auto* markLayout = new QVBoxLayout(markTile);
  markLayout->setContentsMargins(7, 7, 7, 7);
  markLayout->addWidget(new DizevuMarkView(DizevuMark::headerLineWidth, lookColour(Colour::accent)));
  row->addWidget(markTile);
  row->addWidget(makePopoverLabel(shown.productName, popoverFont(15, scale, true)));
  row->addStretch(1);
  if (shown.showsConnectionSummary) {
    row->addWidget(new DotWidget(lookColour(Colour::good), 8));
    row->addWidget(makePopoverLabel(shown.connectionSummary, popoverFont(12, scale), secondaryTextColour()));
  }
  if (shown.showsAccountButton) {
    auto* account = new PlainButton;
    account->setObjectName("header-account");
    account->setAccessibleName(qs(shown.accountButtonLabel));
    account->setFixedSize(30, 30);
    account->setFocusRingRadius(15);
    auto* accountLayout = new QVBoxLayout(account);
    accountLayout->setContentsMargins(0, 0, 0, 0);
    auto* initials = new TileLabel(shown.accountInitials, popoverFont(11, scale, true), lookColour(Colour::raised), 15, 30);
    initials->setCircle(true);
    initials->setAttribute(Qt::WA_TransparentForMouseEvents);
    accountLayout->addWidget(initials);
    connect(account, &QPushButton::clicked, this, [this] { actions_.openAccount(); });
    row->addWidget(account);
  }
  column->addWidget(rowWidget, 1);
  column->addWidget(makeDivider());
  return bar;
}

QWidget* ConversationFirstPopoverView::buildContent(double scale) {
  const Route shown = route(flow_->screen(), state_, setupModel_ != nullptr);
  content_ = shown.content;
  QWidget* screen = nullptr;
  switch (shown.content) {
    case Content::setupForm: screen = new RavededSetupView(setupModel_, typeSize_); break;
    case Content::empty: screen = buildEmpty(scale); break;
    case Content::home: screen = buildHome(scale); break;
    case Content::createDizevu: screen = buildCreateDizevu(scale); break;
    case Content::invitation: screen = buildInvitation(scale); break;
    case Content::dizevu: screen = buildDizevu(scale); break;
    case Content::attention: screen = buildAttention(scale); break;
    case Content::approval: screen = buildApproval(scale); break;
    case Content::account: screen = buildAccount(scale); break;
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

QWidget* ConversationFirstPopoverView::buildEmpty(double scale) {
  const EmptyScreen shown = emptyScreen();
  auto [widget, layout] = makeColumn({}, true);
  layout->addStretch(1);
  auto* tile = new TileLabel("bubble.left.and.bubble.right", lookColour(Colour::accent), 34,
                             lookColour(Colour::accentSoft), 24, 76);
  layout->addWidget(tile, 0, Qt::AlignHCenter);
  addGap(layout, 22);
  layout->addWidget(makePopoverLabel(shown.title, popoverFont(24, scale, true)), 0, Qt::AlignHCenter);
  addGap(layout, 9);
  auto* text = makePopoverLabel(shown.text, popoverFont(14, scale), secondaryTextColour());
  text->setAlignment(Qt::AlignHCenter);
  layout->addWidget(text, 0, Qt::AlignHCenter);
  addGap(layout, 23);
  auto* button = new DizevuButton(DizevuButtonStyle::primary, shown.buttonTitle, scale, "plus", true);
  button->setFixedWidth(250);
  connect(button, &QPushButton::clicked, this, [this] { actions_.beginFirstDizevu(); });
  layout->addWidget(button, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  return widget;
}

QWidget* ConversationFirstPopoverView::buildCreateDizevu(double scale) {
  const CreateDizevuScreen shown = createDizevuScreen(*flow_);
  auto [widget, layout] = makeColumn();
  layout->addWidget(makeBackRow(shown.backTitle, scale, [this] { actions_.back(ConversationFirstScreen::home()); }));
  addGap(layout, 10);
  layout->addWidget(makePopoverLabel(shown.title, popoverFont(26, scale, true, -0.5)));
  addGap(layout, 7);
  layout->addWidget(makePopoverLabel(shown.text, popoverFont(14, scale), secondaryTextColour(), true));
  addGap(layout, 24);
  layout->addWidget(makePopoverLabel(shown.fieldLabel, popoverFont(13, scale, true)));
  addGap(layout, 7);
  auto* field = new QLineEdit(qs(shown.draft));
  field->setObjectName("create-dizevu-name");
  field->setPlaceholderText(qs(shown.placeholder));
  field->setFont(popoverFont(16, scale));
  field->setFixedHeight(std::max(42, QFontMetrics(field->font()).height() + 12));
  field->setStyleSheet(textFieldStyleSheet());
  connect(field, &QLineEdit::textEdited, this, [this](const QString& text) { flow_->setDizevuDraft(text.toStdString()); });
  layout->addWidget(field);
  if (shown.errorLine) {
    addGap(layout, 12);
    layout->addWidget(mustReadErrorLine(*shown.errorLine, 13, scale));
  }
  addGap(layout, 20);
  auto* submit = new DizevuButton(DizevuButtonStyle::primary, shown.submitTitle, scale, {}, true);
  submit->setObjectName("create-dizevu-submit");
  submit->setEnabled(shown.submitEnabled);
  connect(submit, &QPushButton::clicked, this, [this] { actions_.submitCreateDizevu(); });
  layout->addWidget(submit);
  layout->addStretch(1);
  return widget;
}

QWidget* ConversationFirstPopoverView::buildInvitation(double scale) {
  const InvitationScreen shown = invitationScreen(flow_->screen(), *flow_, state_);
  auto [widget, layout] = makeColumn();
  layout->addWidget(makeBackRow(shown.backTitle, scale, [this] { actions_.back(ConversationFirstScreen::home()); }));
  addGap(layout, 10);
  layout->addWidget(makePopoverLabel(shown.title, popoverFont(26, scale, true, -0.5)));
  addGap(layout, 7);
  layout->addWidget(makePopoverLabel(shown.instruction, popoverFont(14, scale), secondaryTextColour(), true));
  addGap(layout, 16);

  // The prompt box: a scrolling text 214 high with the copy button over its bottom-right corner.
  auto* box = new RoundedSurface(lookColour(Colour::raised), 14, lookColour(Colour::outline));
  box->setObjectName("invitation-prompt-box");
  box->setFixedHeight(214);
  auto* boxLayout = new QGridLayout(box);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  auto* prompt = new PromptText(qs(shown.prompt));
  prompt->setObjectName("invitation-prompt");
  prompt->setReadOnly(true);
  prompt->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  prompt->setFrameShape(QFrame::NoFrame);
  prompt->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  prompt->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QFont mono = popoverFont(12, scale);
  mono.setFamily("DejaVu Sans Mono");
  mono.setStyleHint(QFont::Monospace);
  prompt->setFont(mono);
  // A slim bar with a rounded thumb and no arrows, as the box's own scroller.
  prompt->setStyleSheet(
      "QPlainTextEdit { background: transparent; }"
      "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
      "QScrollBar::handle:vertical { background: rgba(128,128,128,0.55); border-radius: 4px; min-height: 24px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }");
  prompt->viewport()->setAutoFillBackground(false);
  // The text lies 16 in from every edge and 34 more at the bottom, so that the last line scrolls
  // above the button. The scrolling text itself stops short of the box's rounded corners and of its
  // outline, so that its scroll bar runs along the straight part of the right edge, inside the box.
  prompt->document()->setDocumentMargin(0);
  auto* promptHolder = new QWidget;
  auto* promptLayout = new QVBoxLayout(promptHolder);
  promptLayout->setContentsMargins(0, promptCornerClearance, promptBarInset, promptTextBottom);
  promptLayout->addWidget(prompt);
  prompt->setViewportMargins(16, 16 - promptCornerClearance, 16 - promptBarInset, 0);
  boxLayout->addWidget(promptHolder, 0, 0);
  auto* copy = new DizevuButton(DizevuButtonStyle::compact, shown.copyTitle, scale, shown.copySymbol);
  copy->setObjectName("invitation-copy");
  const std::string promptText = shown.prompt;
  connect(copy, &QPushButton::clicked, this, [this, promptText] { actions_.copyPrompt(promptText); });
  // The button keeps 10 points from the bottom and trailing edges of the box.
  auto* corner = new QWidget;
  auto* cornerLayout = new QVBoxLayout(corner);
  cornerLayout->setContentsMargins(0, 0, 10, 10);
  cornerLayout->addWidget(copy);
  boxLayout->addWidget(corner, 0, 0, Qt::AlignRight | Qt::AlignBottom);
  layout->addWidget(box);

  addGap(layout, 13);
  layout->addWidget(makeSymbolText("lock", shown.privacyLine, popoverFont(12, scale), secondaryTextColour(), 6));
  addGap(layout, 20);
  auto* waiting = new QWidget;
  auto* waitingRow = makeRow(waiting, 9);
  waitingRow->addWidget(new DotWidget(lookColour(Colour::accent), 9, true));
  waitingRow->addWidget(makePopoverLabel(shown.waitingLine, popoverFont(13, scale), secondaryTextColour()));
  waitingRow->addStretch(1);
  // The screen is taller than the area at the standard size: the line that says what happens next
  // is brought into view, and again when it changes after the copy.
  mustRead(waiting, "waiting\x1f" + shown.waitingLine);
  layout->addWidget(waiting);
  layout->addStretch(1);
  return widget;
}

QWidget* ConversationFirstPopoverView::buildHome(double scale) {
  const HomeScreen shown = homeScreen(state_, *flow_);
  auto [widget, layout] = makeColumn();

  auto* headerRow = new QWidget;
  auto* headerLayout = makeRow(headerRow, 8);
  headerLayout->addWidget(makePopoverLabel(shown.title, popoverFont(24, scale, true, -0.4)));
  headerLayout->addStretch(1);
  auto* create = new DizevuButton(DizevuButtonStyle::soft, shown.newTitle, scale, "plus");
  create->setObjectName("home-new");
  connect(create, &QPushButton::clicked, this, [this] { actions_.beginFirstDizevu(); });
  headerLayout->addWidget(create);
  layout->addWidget(headerRow);
  addGap(layout, 17);

  if (shown.showsBanner) {
    auto* banner = new PlainButton;
    banner->setObjectName("home-admission");
    banner->setAccessibleName(qs(shown.bannerText));
    banner->setFixedHeight(52);
    banner->setFocusRingRadius(13);
    auto* bannerFill = new RoundedSurface(lookColour(Colour::warningSoft), 13);
    bannerFill->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* bannerOuter = new QVBoxLayout(banner);
    bannerOuter->setContentsMargins(0, 0, 0, 0);
    bannerOuter->addWidget(bannerFill);
    auto* bannerRow = makeRow(bannerFill, 10, 13, 13);
    const QColor warning = lookColour(Colour::warning);
    bannerRow->addWidget(makeSymbol("person.crop.circle.badge.checkmark", warning, 18));
    bannerRow->addWidget(makePopoverLabel(shown.bannerText, popoverFont(13, scale, true), warning));
    bannerRow->addStretch(1);
    bannerRow->addWidget(makeSymbol("chevron.right", warning, 12));
    connect(banner, &QPushButton::clicked, this, [this] { actions_.openPendingApproval(); });
    layout->addWidget(banner);
    addGap(layout, 13);
  }

  // The list of dizevus scrolls on its own, with its scroll bar shown.
  auto* list = new QScrollArea;
  list->setObjectName("home-list");
  list->setFocusPolicy(Qt::NoFocus);
  list->setFrameShape(QFrame::NoFrame);
  list->setWidgetResizable(true);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list->viewport()->setAutoFillBackground(false);
  auto [cards, cardsLayout] = makeColumn();
  cardsLayout->setSpacing(11);
  for (std::size_t index = 0; index < shown.cards.size(); ++index) {
    const HomeCard& card = shown.cards[index];
    auto* surface = makeCard(16);
    auto* cardLayout = new QVBoxLayout(surface);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(0);

    auto* rowButton = new PlainButton;
    rowButton->setObjectName(QString("home-dizevu-%1").arg(index));
    rowButton->setAccessibleName(qs(card.name));
    const QFont nameFont = popoverFont(15, scale, true);
    const QFont subtitleFont = popoverFont(12, scale);
    rowButton->setFixedHeight(rowHeightFor({nameFont, subtitleFont}, 3, 58));
    rowButton->setFocusRingRadius(16);
    auto* row = makeRow(rowButton, 11, 13, 13);
    row->addWidget(new TileLabel("bubble.left.and.bubble.right", textColour(), 17, lookColour(Colour::raised), 11, 34));
    auto* texts = new QWidget;
    texts->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* textColumn = new QVBoxLayout(texts);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(3);
    // Where the list is narrow (a fitted popover, large text) the name and the subtitle give way, cut
    // with an ellipsis, so that the chevron and the participants' status words always show.
    textColumn->addWidget(new LineLimitedLabel(card.name, nameFont, textColour(), 1));
    textColumn->addWidget(new LineLimitedLabel(card.subtitle, subtitleFont, secondaryTextColour(), 1));
    row->addWidget(texts, 1, Qt::AlignVCenter);
    auto* chevron = makeSymbol("chevron.right", secondaryTextColour(), 11);
    chevron->setObjectName(QString("home-chevron-%1").arg(index));
    row->addWidget(chevron);
    const std::string name = card.name;
    connect(rowButton, &QPushButton::clicked, this, [this, name] { actions_.openDizevu(name); });
    cardLayout->addWidget(rowButton);

    for (const auto& participant : card.participants) {
      auto* participantRow = new QWidget;
      participantRow->setFixedHeight(rowHeightFor({popoverFont(14, scale)}, 0, 46));
      auto* participantLayout = makeRow(participantRow, 10, 47, 13);
      participantLayout->addWidget(new TileLabel(participant.initials, popoverFont(10, scale, true),
                                                 lookColour(Colour::raised), 9, 29));
      participantLayout->addWidget(new LineLimitedLabel(participant.name, popoverFont(14, scale), textColour(), 1), 1,
                                   Qt::AlignVCenter);
      participantLayout->addWidget(new DotWidget(lookColour(participant.dot), 7));
      participantLayout->addWidget(
          makePopoverLabel(participant.status, popoverFont(11, scale), secondaryTextColour()));
      cardLayout->addWidget(participantRow);
    }
    cardsLayout->addWidget(surface);
  }
  cardsLayout->addStretch(1);
  list->setWidget(cards);
  layout->addWidget(list, 1);

  addGap(layout, 12);
  auto* footer = makePopoverLabel(shown.footer, popoverFont(11, scale), secondaryTextColour(), true);
  footer->setAlignment(Qt::AlignHCenter);
  layout->addWidget(footer);
  return widget;
}

QWidget* ConversationFirstPopoverView::buildDizevu(double scale) {
  const std::string name = flow_->screen().dizevuName;
  const Dizevu* dizevu = findDizevu(state_, name);
  const DizevuScreen shown = dizevuScreen(name, dizevu, *flow_);
  auto [widget, layout] = makeColumn();
  layout->addWidget(makeBackRow(shown.backTitle, scale, [this] { actions_.back(ConversationFirstScreen::home()); }));
  addGap(layout, 10);

  auto* headerRow = new QWidget;
  auto* headerLayout = makeRow(headerRow, 8);
  auto* titles = new QWidget;
  auto* titleColumn = new QVBoxLayout(titles);
  titleColumn->setContentsMargins(0, 0, 0, 0);
  titleColumn->setSpacing(5);
  titleColumn->addWidget(makePopoverLabel(shown.name, popoverFont(23, scale, true)));
  titleColumn->addWidget(makePopoverLabel(shown.subtitle, popoverFont(12, scale), secondaryTextColour()));
  headerLayout->addWidget(titles, 0, Qt::AlignTop);
  headerLayout->addStretch(1);
  if (shown.showsMenu && dizevu) {
    const Dizevu target = *dizevu;
    auto* menu = makeMenuButton("ellipsis.circle", static_cast<int>(std::lround(16 * scale)), shown.menuLabel,
                                shown.muteItemTitle, shown.muteItemSymbol, [this, target] { actions_.toggleMute(target); });
    menu->setObjectName("dizevu-menu");
    headerLayout->addWidget(menu, 0, Qt::AlignTop);
  }
  layout->addWidget(headerRow);
  addGap(layout, 22);
  layout->addWidget(sectionLabel(shown.sectionLabel, scale));
  addGap(layout, 8);

  constexpr int cardRadius = 15;
  auto* card = makeCard(cardRadius);
  card->setObjectName("dizevu-participants");
  auto* cardLayout = new QVBoxLayout(card);
  cardLayout->setContentsMargins(0, 0, 0, 0);
  cardLayout->setSpacing(0);
  const auto shownParticipants = dizevu ? participants(*dizevu) : std::vector<Participant>{};
  for (std::size_t index = 0; index < shown.rows.size(); ++index) {
    const auto& rowShown = shown.rows[index];
    auto* row = new QWidget;
    row->setFixedHeight(rowHeightFor({popoverFont(14, scale, true), popoverFont(11, scale)}, 4, 62));
    auto* rowLayout = makeRow(row, 11, 13, 13);
    rowLayout->addWidget(new TileLabel(rowShown.initials, popoverFont(10, scale, true), lookColour(Colour::raised), 9, 31));
    auto* texts = new QWidget;
    auto* textColumn = new QVBoxLayout(texts);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(4);
    textColumn->addWidget(makePopoverLabel(rowShown.name, popoverFont(14, scale, true)));
    auto* statusRow = new QWidget;
    auto* statusLayout = makeRow(statusRow, 6);
    statusLayout->addWidget(new DotWidget(lookColour(rowShown.dot), 7));
    statusLayout->addWidget(makePopoverLabel(rowShown.status, popoverFont(11, scale), secondaryTextColour()));
    statusLayout->addStretch(1);
    textColumn->addWidget(statusRow);
    rowLayout->addWidget(texts, 0, Qt::AlignVCenter);
    rowLayout->addStretch(1);
    if (rowShown.showsReconnect) {
      auto* reconnect = new TextButton("Reconectar", popoverFont(12, scale, true), lookColour(Colour::accent));
      reconnect->setObjectName(QString("dizevu-reconnect-%1").arg(index));
      const std::string dizevuName = name;
      connect(reconnect, &QPushButton::clicked, this, [this, dizevuName] { actions_.reconnect(dizevuName); });
      rowLayout->addWidget(reconnect);
    }
    if (rowShown.showsMenu && dizevu && index < shownParticipants.size()) {
      const Dizevu target = *dizevu;
      const Participant participant = shownParticipants[index];
      auto* menu = makeMenuButton("ellipsis", static_cast<int>(std::lround(13 * scale)), rowShown.menuLabel,
                                  shown.removeItemTitle, "person.badge.minus",
                                  [this, target, participant] { actions_.removeMember(target, participant); }, true);
      menu->setObjectName(QString("dizevu-participant-menu-%1").arg(index));
      menu->setFixedSize(28, 28);
      rowLayout->addWidget(menu);
    }
    cardLayout->addWidget(row);
    // The last divider lies along the card's bottom edge: it ends where the rounded corner begins.
    const bool last = index + 1 == shown.rows.size();
    auto* divider = makeDivider(55, last ? cardRadius : 0);
    divider->setObjectName(QString("dizevu-divider-%1").arg(index));
    cardLayout->addWidget(divider);
  }
  if (shown.rows.empty()) card->setMinimumHeight(2);
  layout->addWidget(card);
  addGap(layout, 14);

  if (shown.showsReview) {
    auto* review = new DizevuButton(DizevuButtonStyle::primary, shown.reviewTitle, scale,
                                    "person.crop.circle.badge.checkmark", true);
    review->setObjectName("dizevu-review");
    connect(review, &QPushButton::clicked, this, [this, name] { actions_.reviewPendingApproval(name); });
    layout->addWidget(review);
  } else {
    auto* add = new DizevuButton(DizevuButtonStyle::primary, shown.addTitle, scale, "plus", true);
    add->setObjectName("dizevu-add");
    add->setEnabled(shown.addEnabled);
    add->setProgress(shown.showsProgress);
    connect(add, &QPushButton::clicked, this, [this, name] { actions_.addAI(name); });
    layout->addWidget(add);
  }
  if (shown.errorLine) {
    addGap(layout, 10);
    layout->addWidget(mustReadErrorLine(*shown.errorLine, 12, scale));
  }
  layout->addStretch(1);
  return widget;
}

QWidget* ConversationFirstPopoverView::buildAttention(double scale) {
  const std::string name = flow_->screen().dizevuName;
  const AttentionScreen shown = attentionScreen(name, *flow_);
  auto [widget, layout] = makeColumn();
  layout->addWidget(makeBackRow(shown.backTitle, scale, [this] { actions_.back(ConversationFirstScreen::home()); }));
  addGap(layout, 10);
  layout->addWidget(makePopoverLabel(shown.title, popoverFont(26, scale, true, -0.5), QColor(), true));
  addGap(layout, 20);
  const QColor warning = lookColour(Colour::warning);
  auto* notice = new RoundedSurface(lookColour(Colour::warningSoft), 15);
  auto* noticeLayout = new QVBoxLayout(notice);
  noticeLayout->setContentsMargins(16, 16, 16, 16);
  noticeLayout->setSpacing(8);
  noticeLayout->addWidget(makeSymbolText("exclamationmark.triangle", shown.noticeTitle, popoverFont(14, scale, true),
                                         warning, 6));
  noticeLayout->addWidget(makePopoverLabel(shown.noticeText, popoverFont(13, scale), warning, true));
  layout->addWidget(notice);
  addGap(layout, 18);
  layout->addWidget(makePopoverLabel(shown.text, popoverFont(14, scale), secondaryTextColour(), true));
  addGap(layout, 20);
  auto* create = new DizevuButton(DizevuButtonStyle::primary, shown.buttonTitle, scale, {}, true);
  create->setObjectName("attention-reconnect");
  connect(create, &QPushButton::clicked, this, [this, name] { actions_.createReconnectionPrompt(name); });
  layout->addWidget(create);
  if (shown.errorLine) {
    addGap(layout, 10);
    layout->addWidget(mustReadErrorLine(*shown.errorLine, 12, scale));
  }
  // 16 above the text, whose button begins the ring's margin higher.
  addGap(layout, 16 - TextButton::focusMargin);
  auto* later = new TextButton(shown.laterTitle, QApplication::font(), lookColour(Colour::accent));
  later->setObjectName("attention-later");
  // Its text, inside the ring's margin, lines up with the title above.
  setLeadingReach(*later, TextButton::focusMargin);
  connect(later, &QPushButton::clicked, this, [this] { actions_.notNow(); });
  layout->addWidget(later, 0, Qt::AlignLeft);
  layout->addStretch(1);
  return widget;
}

QWidget* ConversationFirstPopoverView::buildApproval(double scale) {
  const std::string name = flow_->screen().dizevuName;
  const ApprovalScreen shown = approvalScreen(name, *flow_);
  auto [widget, layout] = makeColumn();
  auto* backHolder = new QWidget;
  auto* backLayout = makeRow(backHolder, 0);
  PlainButton* back = makeBackRow(shown.backTitle, scale, [this] { actions_.back(ConversationFirstScreen::home()); });
  backLayout->addWidget(back);
  backLayout->addStretch(1);
  setLeadingReach(*backHolder, leadingReachOf(*back));
  layout->addWidget(backHolder);

  // The two tiles overlap by 8 points, the second drawn over the first. A layout cannot overlap its
  // items (a negative spacing means the style's own), so they are placed by hand.
  constexpr int tileSide = 52;
  constexpr int tileOverlap = 8;
  auto* tiles = new QWidget;
  tiles->setObjectName("approval-tiles");
  tiles->setFixedSize(2 * tileSide - tileOverlap, tileSide);
  auto* aiTile = new TileLabel(shown.aiTile, popoverFont(13, scale, true), lookColour(Colour::raised), 17, tileSide);
  aiTile->setParent(tiles);
  aiTile->setObjectName("approval-ai-tile");
  aiTile->move(0, 0);
  auto* markTile = new RoundedSurface(lookColour(Colour::accentSoft), 17);
  markTile->setObjectName("approval-mark-tile");
  markTile->setFixedSize(tileSide, tileSide);
  auto* markLayout = new QVBoxLayout(markTile);
  markLayout->setContentsMargins(13, 13, 13, 13);
  markLayout->addWidget(new DizevuMarkView(DizevuMark::approvalLineWidth, lookColour(Colour::accent)));
  markTile->setParent(tiles);
  markTile->move(tileSide - tileOverlap, 0);
  markTile->raise();
  layout->addWidget(tiles, 0, Qt::AlignHCenter);
  addGap(layout, 23);
  layout->addWidget(makePopoverLabel(shown.title, popoverFont(23, scale, true)), 0, Qt::AlignHCenter);
  addGap(layout, 10);
  auto* text = makePopoverLabel(shown.text, popoverFont(14, scale), secondaryTextColour(), true);
  text->setAlignment(Qt::AlignHCenter);
  // At most 330 wide; a fixed width lets the wrapped text take the height it needs.
  text->setFixedWidth(std::min(330, static_cast<int>(flow_->viewport().width) - 48));
  layout->addWidget(text, 0, Qt::AlignHCenter);
  addGap(layout, 22);

  auto* decision = new QWidget;
  decision->setFixedWidth(std::min(310, static_cast<int>(flow_->viewport().width) - 48));
  auto* decisionLayout = makeRow(decision, 9);
  auto* later = new DizevuButton(DizevuButtonStyle::secondary, shown.laterTitle, scale);
  later->setObjectName("approval-later");
  connect(later, &QPushButton::clicked, this, [this] { actions_.notNow(); });
  auto* accept = new DizevuButton(DizevuButtonStyle::primary, shown.acceptTitle, scale);
  accept->setObjectName("approval-accept");
  accept->setEnabled(shown.acceptEnabled);
  accept->setDimsWhenDisabled(true);
  connect(accept, &QPushButton::clicked, this, [this, name] { actions_.acceptApproval(name); });
  // Equal shares of the row, each styled button centred in its share at its own width.
  for (DizevuButton* button : {later, accept}) {
    auto* share = new QWidget;
    auto* shareLayout = makeRow(share, 0);
    shareLayout->addStretch(1);
    shareLayout->addWidget(button);
    shareLayout->addStretch(1);
    decisionLayout->addWidget(share, 1);
  }
  layout->addWidget(decision, 0, Qt::AlignHCenter);
  if (shown.errorLine) {
    addGap(layout, 12);
    // Centred under the centred column: as wide as its symbol and text (at most the column), its
    // lines centred where it wraps, as high as they are at that width.
    QWidget* error = mustReadErrorLine(*shown.errorLine, 12, scale);
    const auto labels = error->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    if (QLabel* message = labels.size() > 1 ? labels.at(1) : nullptr) {
      message->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
      const int symbolAndGap = labels.at(0)->width() + error->layout()->spacing();
      const QFontMetricsF metrics(message->font());
      const int textWidth = static_cast<int>(std::ceil(metrics.horizontalAdvance(message->text()))) + 2;
      const int columnWidth = static_cast<int>(flow_->viewport().width) - 48;
      const int width = std::min(symbolAndGap + textWidth, columnWidth);
      error->setFixedSize(width, error->layout()->totalHeightForWidth(width));
    }
    error->setObjectName("approval-error");
    layout->addWidget(error, 0, Qt::AlignHCenter);
  }
  layout->addStretch(1);
  return widget;
}

QWidget* ConversationFirstPopoverView::buildAccount(double scale) {
  const AccountScreen shown = accountScreen(state_, *flow_);
  auto [widget, layout] = makeColumn();
  layout->addWidget(makeBackRow(shown.backTitle, scale, [this] { actions_.back(ConversationFirstScreen::home()); }));
  addGap(layout, 10);
  layout->addWidget(makePopoverLabel(shown.title, popoverFont(26, scale, true, -0.5)));
  addGap(layout, 7);
  layout->addWidget(makePopoverLabel(shown.emailLine, popoverFont(14, scale), secondaryTextColour()));

  const auto section = [&](const std::string& text) {
    addGap(layout, 22);
    layout->addWidget(sectionLabel(text, scale));
    addGap(layout, 8);
  };

  section(shown.preferencesLabel);
  auto* preferences = makeCard(15);
  auto* preferencesLayout = new QVBoxLayout(preferences);
  preferencesLayout->setContentsMargins(0, 0, 0, 0);
  preferencesLayout->setSpacing(0);
  for (std::size_t index = 0; index < shown.preferences.size(); ++index) {
    const PreferenceRow& preference = shown.preferences[index];
    auto* toggle = new SwitchToggle;
    toggle->setObjectName(QString("account-preference-%1").arg(index));
    toggle->setAccessibleName(qs(preference.title));
    toggle->setChecked(preference.value);
    const auto which = preference.preference;
    connect(toggle, &QAbstractButton::toggled, this, [this, which](bool on) { actions_.setPreference(which, on); });
    preferencesLayout->addWidget(settingRow(preference.symbol, preference.title, preference.subtitle, toggle, scale));
    if (index + 1 < shown.preferences.size()) preferencesLayout->addWidget(makeDivider(51));
  }
  layout->addWidget(preferences);
  if (shown.preferenceError) {
    auto* error = makePopoverLabel(*shown.preferenceError, popoverFont(11, scale),
                                   systemQColor(SystemColour::red), true);
    error->setContentsMargins(4, 8, 4, 0);
    mustRead(error, "preference-error\x1f" + *shown.preferenceError);
    layout->addWidget(error);
  }

  section(shown.deviceLabel);
  auto* device = makeCard(15);
  auto* deviceLayout = new QVBoxLayout(device);
  deviceLayout->setContentsMargins(0, 0, 0, 0);
  deviceLayout->addWidget(settingRow("laptopcomputer", shown.deviceName, shown.deviceSubtitle,
                                     makeSymbol("checkmark", lookColour(Colour::good), 16), scale));
  layout->addWidget(device);

  section(shown.supportLabel);
  auto* support = makeCard(15);
  auto* supportLayout = new QVBoxLayout(support);
  supportLayout->setContentsMargins(0, 0, 0, 0);
  auto* supportButton = new PlainButton;
  supportButton->setObjectName("account-diagnostics");
  supportButton->setAccessibleName(qs(shown.supportTitle));
  supportButton->setFocusRingRadius(15);
  settingRow("waveform.path.ecg", shown.supportTitle, shown.supportSubtitle,
             makeSymbol(shown.supportSymbol, shown.supportSymbolGood ? lookColour(Colour::good) : secondaryTextColour(), 16),
             scale, supportButton);
  for (auto* child : supportButton->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(supportButton, &QPushButton::clicked, this, [this] { actions_.copyDiagnostics(); });
  // Its copied form says where the report went.
  if (shown.supportSymbolGood) mustRead(supportButton, "support\x1f" + shown.supportSubtitle);
  supportLayout->addWidget(supportButton);
  layout->addWidget(support);

  addGap(layout, 17);
  auto* actionsRow = new QWidget;
  auto* actionsLayout = makeRow(actionsRow, 9);
  auto* signOut = new DizevuButton(DizevuButtonStyle::secondary, shown.signOutTitle, scale);
  signOut->setObjectName("account-sign-out");
  connect(signOut, &QPushButton::clicked, this, [this] { actions_.signOut(); });
  auto* signOutShare = new QWidget;
  auto* signOutLayout = makeRow(signOutShare, 0);
  signOutLayout->addStretch(1);
  signOutLayout->addWidget(signOut);
  signOutLayout->addStretch(1);
  actionsLayout->addWidget(signOutShare, 1);
  auto* quit = new DizevuButton(DizevuButtonStyle::secondary, shown.quitTitle, scale, "power", true);
  quit->setObjectName("account-quit");
  connect(quit, &QPushButton::clicked, this, [this] { actions_.quit(); });
  actionsLayout->addWidget(quit, 1);
  layout->addWidget(actionsRow);
  addGap(layout, 13);
  auto* footer = makePopoverLabel(shown.footer, popoverFont(11, scale), secondaryTextColour(), true);
  footer->setAlignment(Qt::AlignHCenter);
  layout->addWidget(footer);
  layout->addStretch(1);
  return widget;
}

}  // namespace ZozoridOziza::Views
