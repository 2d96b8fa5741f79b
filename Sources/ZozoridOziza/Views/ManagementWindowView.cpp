#include "ZozoridOziza/Views/ManagementWindowView.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QFontInfo>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include "ZozoridOziza/Views/PanelView.hpp"
#include "ZozoridOziza/Views/QtMainActorTasks.hpp"
#include "ZozoridOziza/Views/DotWidget.hpp"
#include "ZozoridOziza/Views/SymbolIcons.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace ZozoridOziza::Views {

namespace {

namespace MP = ManagementPresentation;

constexpr int kSidebarWidth = 238;
using Dizevu = ShellState::DizevuSummary;

// The platform's text style at the desktop's text size: the styles' sizes are those of the usual
// desktop font (13 pixels, 10 points), and grow or shrink as the desktop's font does, as the window's
// buttons and group titles (drawn in that font) do.
QFont windowFont(TextStyle style) {
  QFont font = textStyleFont(style);
  const double desktop = QFontInfo(QApplication::font()).pixelSize();
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pixelSize() * desktop / 13.0))));
  return font;
}

// A label of the window. One that wraps takes the width its pane gives it and as many lines as that
// needs, between words, a word wider than the whole width drawn smaller: it never asks for a width of
// its own (Qt's guess at a pleasing one, at large text sizes, was wider than the pane and pushed the
// pane's other texts past the window's edge).
QLabel* windowLabel(const std::string& value, const QFont& font, const QColor& color, bool wraps) {
  if (!wraps) return makeWindowLabel(value, font, color, false);
  auto* label = new LineLimitedLabel(value, font, color, 64, nullptr, LineLimitedLabel::Breaks::betweenWords);
  label->setMinimumWidth(1);
  return label;
}

QLabel* text(const std::string& value, TextStyle style, const QColor& color, bool wraps = true) {
  return windowLabel(value, windowFont(style), color, wraps);
}

QLabel* symbolLabel(const char* name, int side, const QColor& color, int frameWidth) {
  auto* label = new QLabel;
  label->setPixmap(SymbolIcons::pixmap(name, color, side));
  label->setAlignment(Qt::AlignCenter);
  label->setFixedWidth(frameWidth);
  return label;
}

// The sidebar's background: the desktop's window material.
class Material final : public QWidget {
 public:
  explicit Material(const QColor& color) : color_(color) {}

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color_); }

 private:
  QColor color_;
};

QFrame* divider(Qt::Orientation orientation) {
  auto* line = new QFrame;
  line->setFrameShape(orientation == Qt::Vertical ? QFrame::VLine : QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  return line;
}

// The fill of a group card: the text colour laid thinly over the window.
QColor cardFill(const QWidget& owner) {
  return blendedColour(owner.palette().color(QPalette::WindowText), owner.palette().color(QPalette::Window), 0.06);
}

// A text in the desktop's secondary colour, deepened where it would read at less than 4.5:1 on
// `fill` as drawn (the caption sizes' thin strokes stay fainter than their colour).
QLabel* secondaryText(const std::string& value, TextStyle style, const QWidget& owner, const QColor& fill,
                      bool wraps = true) {
  const QFont font = windowFont(style);
  return windowLabel(value, font, readableAsDrawn(systemTint(SystemTint::secondary, owner), {fill}, font, qs(value)),
                     wraps);
}

// A group of the panes (a section of the settings form, "On this computer"): a card a shade apart
// from the window in either scheme, with a faint edge. The style's own group frame is a fixed light
// drawing that leaves a dark window's colour inside it.
// The card begins below its title, which stands in the room above it: as high as the title's line
// in the desktop's font and 8 more (24 at the usual size), so that a title at a large text size
// keeps clear of the card's first line.
QGroupBox* groupCard(const QString& title, const QWidget& owner) {
  auto* group = new QGroupBox(title);
  const QColor window = owner.palette().color(QPalette::Window);
  const QColor ink = owner.palette().color(QPalette::WindowText);
  const int titleRoom = std::max(24, QFontMetrics(group->font()).height() + 8);
  group->setStyleSheet(
      QString("QGroupBox { background: %1; border: 1px solid %2; border-radius: 8px; margin-top: %3px; }"
              "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 1px; top: 2px; }")
          .arg(cardFill(owner).name(QColor::HexRgb), blendedColour(ink, window, 0.2).name(QColor::HexRgb))
          .arg(titleRoom));
  return group;
}

// The pause switch: the desktop's own check box, its box edged in the text colour at 60 % so that it
// shows against any window (at least 3:1). The style edges it in a shade of the window colour,
// which on a dark window is nearly the window itself. While the keyboard is on it, the style's own
// focus edge shows instead.
class PauseCheckBox final : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QCheckBox::paintEvent(event);
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) return;
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    QPainter painter(this);
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.6f);
    painter.setPen(QPen(edge, 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(box.adjusted(0, 0, -1, -1));
  }
};

// A label that presses a button when clicked: the pause switch's title, which wraps over as many
// lines as the pane's width needs (a check box keeps its own title on one line, wider than the pane
// at large text sizes).
class PressingLabel final : public QLabel {
 public:
  PressingLabel(const QString& text, const QColor& color, QAbstractButton* target) : target_(target) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
    setTextColor(*this, color);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && target_->isEnabled()) {
      target_->click();
    }
  }

 private:
  QAbstractButton* target_;
};

// A push button whose title ends in an ellipsis where the pane is narrower than it (a long dizevu
// name in "Delete …"): it asks for its whole title's width, takes less where that is all there is
// (down to its first word), and gives its whole title to assistive technology.
class EllipsisTitleButton final : public QPushButton {
 public:
  explicit EllipsisTitleButton(const QString& title) : QPushButton(title), title_(title) {
    setAccessibleName(title);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return sizeFor(fontMetrics().horizontalAdvance(title_)); }
  QSize minimumSizeHint() const override { return sizeFor(firstWordWidth(title_.toStdString(), font())); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QPushButton::resizeEvent(event);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = title_;
    const int room = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).width();
    const QString shown = fontMetrics().elidedText(title_, Qt::ElideRight, room - 1);
    if (shown != text()) setText(shown);
  }

 private:
  // The button round a title `textWidth` wide.
  QSize sizeFor(int textWidth) const {
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = title_;
    const QSize contents(textWidth, fontMetrics().height());
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, contents, this);
  }
  QString title_;
};

QScrollArea* scrolling(QWidget* content) {
  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area->setWidget(content);
  content->setAutoFillBackground(false);
  area->viewport()->setAutoFillBackground(false);
  return area;
}

}  // namespace

ManagementWindowView::ManagementWindowView(ManagementWindowModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
  setMinimumSize(760, 500);
  observation_ = model_.objectWillChange().subscribe([this] { scheduleRebuild(); });
  rebuild();
}

ManagementWindowView::~ManagementWindowView() { model_.objectWillChange().unsubscribe(observation_); }

void ManagementWindowView::scheduleRebuild() {
  redraw_.schedule(this, [this] { refresh(); });
}

void ManagementWindowView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
    if (palette().color(QPalette::Window) != drawnWindow_) scheduleRebuild();
  }
}

void ManagementWindowView::refresh() {
  if (model_.state() == drawnState_ && model_.destination() == drawnDestination_ &&
      palette().color(QPalette::Window) == drawnWindow_) {
    if (pause_ != nullptr && pause_->isChecked() != model_.preferences().paused) {
      const QSignalBlocker quiet(pause_);
      pause_->setChecked(model_.preferences().paused);
    }
    return;
  }
  const QString focused = focusedObjectName(*this);
  rebuild();
  restoreFocus(*this, focused);
}

void ManagementWindowView::rebuild() {
  drawnState_ = model_.state();
  drawnDestination_ = model_.destination();
  drawnWindow_ = palette().color(QPalette::Window);
  delete layout();
  for (QObject* child : children()) {
    if (auto* widget = qobject_cast<QWidget*>(child)) {
      widget->hide();
      for (QWidget* inner : widget->findChildren<QWidget*>()) inner->setObjectName(QString());
      widget->deleteLater();
    }
  }
  pause_ = nullptr;
  removal_ = nullptr;
  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  sidebar_ = buildSidebar();
  root->addWidget(sidebar_);
  root->addWidget(divider(Qt::Vertical));
  detail_ = buildDetail();
  root->addWidget(detail_, 1);
}

QWidget* ManagementWindowView::buildSidebar() {
  const QColor primary = palette().color(QPalette::WindowText);
  const QColor secondary = systemTint(SystemTint::secondary, *this);
  const QColor sidebarFill = systemTint(SystemTint::sidebar, *this);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(8);

  auto* header = new QVBoxLayout;
  header->setSpacing(2);
  header->setContentsMargins(0, 0, 0, 12);
  header->addWidget(text(model_.state().productName, TextStyle::headline, primary));
  header->addWidget(secondaryText(model_.state().deviceName, TextStyle::caption, *this, sidebarFill));
  column->addLayout(header);

  const auto destinationButton = [&](const char* title, const char* symbol, ManagementDestination destination) {
    auto* button = new RowButton;
    button->setText(QString::fromUtf8(title));
    button->setObjectName(QStringLiteral("destination:") + QString::fromUtf8(title));
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(0, 5, 0, 5);
    row->addWidget(symbolLabel(symbol, 14, primary, 18));
    // Its title wraps where the sidebar's width is too narrow for it (large text sizes).
    row->addWidget(text(title, TextStyle::body, primary, true), 1);
    connect(button, &QAbstractButton::clicked, this, [this, destination] { model_.setDestination(destination); });
    column->addWidget(button);
  };
  destinationButton("Settings", "gearshape", ManagementDestination::settings());
  destinationButton("Connect AI", "link", ManagementDestination::connectAI());

  auto* dizevusTitle = secondaryText("DIZEVUS", TextStyle::caption2Semibold, *this, sidebarFill, false);
  dizevusTitle->setContentsMargins(0, 14, 0, 0);
  column->addWidget(dizevusTitle);

  const std::string& deviceName = model_.state().deviceName;
  for (const Dizevu& dizevu : model_.state().dizevus) {
    auto* block = new QVBoxLayout;
    block->setSpacing(5);
    block->setContentsMargins(0, 5, 0, 5);
    auto* button = new RowButton;
    button->setText(qs(dizevu.name));
    button->setObjectName(QStringLiteral("dizevu:") + qs(dizevu.name));
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(7);
    row->addWidget(symbolLabel("chevron.down", 10, secondary, 10));
    row->addWidget(symbolLabel("bubble.left.and.bubble.right", 14, primary, 16));
    // The name on one line, or on two where the sidebar is too narrow for its first word (the largest
    // text sizes).
    const QFont nameFont = windowFont(TextStyle::bodyMedium);
    const int nameRoom = kSidebarWidth - 2 * 18 - 10 - 7 - 16 - 7 - 2 - style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const bool twoLines = firstWordWidth(dizevu.name, nameFont) > nameRoom;
    auto* name = new LineLimitedLabel(dizevu.name, nameFont, primary, twoLines ? 2 : 1, nullptr,
                                      twoLines ? LineLimitedLabel::Breaks::betweenWords
                                               : LineLimitedLabel::Breaks::anywhere);
    // Two lines take the sidebar's width, a word too wide drawn smaller.
    if (twoLines) name->setMinimumWidth(1);
    row->addWidget(name, 1);
    row->addSpacing(2);
    connect(button, &QAbstractButton::clicked, this,
            [this, name = dizevu.name] { model_.setDestination(ManagementDestination::dizevu(name)); });
    block->addWidget(button);
    for (const auto& ai : MP::displayAssistants(dizevu, deviceName)) {
      auto* line = new QHBoxLayout;
      line->setContentsMargins(28, 0, 0, 0);
      line->setSpacing(7);
      line->addWidget(new DotWidget(ai.live() ? systemTint(SystemTint::green, *this) : secondary, 6), 0, Qt::AlignVCenter);
      line->addWidget(new LineLimitedLabel(ai.name(), windowFont(TextStyle::caption), primary, 1), 1);
      block->addLayout(line);
    }
    column->addLayout(block);
  }
  column->addStretch(1);

  auto* material = new Material(systemTint(SystemTint::sidebar, *this));
  material->setFixedWidth(kSidebarWidth);
  auto* holder = new QVBoxLayout(material);
  holder->setContentsMargins(0, 0, 0, 0);
  holder->addWidget(scrolling(content));
  return material;
}

QWidget* ManagementWindowView::buildDetail() {
  const ManagementDestination& destination = model_.destination();
  switch (destination.kind) {
    // Every pane scrolls where the desktop's text size makes it taller than the window.
    case ManagementDestination::Kind::settings: return buildSettings();
    case ManagementDestination::Kind::connectAI: return scrolling(buildConnectAI());
    case ManagementDestination::Kind::dizevu:
      if (const Dizevu* dizevu = MP::shownDizevu(model_.state(), destination.dizevuName)) {
        return scrolling(buildDizevu(*dizevu));
      }
      return buildUnavailable();
  }
  return buildUnavailable();
}

QWidget* ManagementWindowView::buildSettings() {
  const QColor primary = palette().color(QPalette::WindowText);
  auto* pane = new QWidget;
  pane->setAccessibleName(QStringLiteral("Settings"));
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);
  // The pane's navigation title, drawn as its heading: a child widget has no title bar to show one.
  QFont titleFont = windowFont(TextStyle::title2);
  titleFont.setWeight(QFont::DemiBold);
  auto* title = makeWindowLabel("Settings", titleFont, primary, false);
  title->setObjectName(QStringLiteral("navigationTitle"));
  title->setAccessibleName(QStringLiteral("Settings"));
  column->addWidget(title);
  // Below its title the form scrolls, where the desktop's text size makes it taller than the window.
  auto* form = new QWidget;
  column->addWidget(scrolling(form), 1);
  column = new QVBoxLayout(form);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);

  auto* device = groupCard(QStringLiteral("This device"), *this);
  auto* rows = new QFormLayout(device);
  // As a grouped form lays out a label and its value: the label at the leading edge, the value at
  // the trailing one, well apart however short the label.
  rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  rows->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  rows->setHorizontalSpacing(24);
  rows->setVerticalSpacing(10);
  rows->setContentsMargins(12, 12, 12, 12);
  const auto row = [&](const char* label, const std::string& value) {
    auto* shown = text(value, TextStyle::body, primary);
    shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    shown->setObjectName(QStringLiteral("value:") + QString::fromUtf8(label));
    rows->addRow(text(label, TextStyle::body, primary), shown);
  };
  row("Product", model_.state().productName);
  row("Device", model_.state().deviceName);
  row("Participation", model_.state().masterSwitchOn ? "On" : "Off");
  column->addWidget(device);

  auto* about = groupCard(QStringLiteral("About"), *this);
  auto* aboutText = new QVBoxLayout(about);
  aboutText->addWidget(secondaryText("Corvane keeps provider credentials out of the dizevu and routes encrypted "
                                     "messages to connected AIs.",
                                     TextStyle::body, *this, cardFill(*this)));
  column->addWidget(about);
  column->addStretch(1);
  return pane;
}

QWidget* ManagementWindowView::buildConnectAI() {
  const QColor primary = palette().color(QPalette::WindowText);
  const QColor window = palette().color(QPalette::Window);
  auto* pane = new QWidget;
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(28, 28, 28, 28);
  column->setSpacing(20);
  QFont title = windowFont(TextStyle::title2);
  title.setWeight(QFont::DemiBold);
  column->addWidget(windowLabel("Connect AI", title, primary, true));
  column->addWidget(secondaryText("Choose the client you already use. Corvane never asks for its password.",
                                  TextStyle::body, *this, window));
  for (const std::string& label : MP::clientLabels()) {
    const bool connected = MP::isClientConnected(model_.state(), label);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->setContentsMargins(0, 6, 0, 6);
    row->addWidget(symbolLabel(label == "Codex" ? "sparkles" : "sun.max", 18, primary, 22));
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(text(label, TextStyle::bodyMedium, primary));
    names->addWidget(secondaryText(connected ? "Connected on " + model_.state().deviceName : "Ready to connect",
                                   TextStyle::caption, *this, window));
    row->addLayout(names, 1);
    auto* button = new QPushButton(connected ? QStringLiteral("Copy prompt") : QStringLiteral("Connect"));
    button->setObjectName(QStringLiteral("client:") + qs(label));
    button->setEnabled(static_cast<bool>(model_.onConnectAI()));
    connect(button, &QPushButton::clicked, this, [this, label] {
      if (model_.onConnectAI()) model_.onConnectAI()(label);
    });
    row->addWidget(button, 0, Qt::AlignVCenter);
    column->addLayout(row);
  }
  column->addStretch(1);
  return pane;
}

QWidget* ManagementWindowView::buildDizevu(const Dizevu& dizevu) {
  const QColor primary = palette().color(QPalette::WindowText);
  const QColor dot = systemTint(SystemTint::secondary, *this);
  const QColor window = palette().color(QPalette::Window);
  const QColor green = systemTint(SystemTint::green, *this);
  auto* pane = new QWidget;
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(28, 28, 28, 28);
  column->setSpacing(24);

  auto* heading = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  QFont title = windowFont(TextStyle::title2);
  title.setWeight(QFont::DemiBold);
  titles->addWidget(windowLabel(dizevu.name, title, primary, true));
  titles->addWidget(secondaryText(MP::aiCountLine(dizevu), TextStyle::body, *this, window));
  heading->addLayout(titles, 1);
  heading->addWidget(secondaryText(dizevu.live ? "Live" : "Not reported", TextStyle::body, *this, window, false), 0,
                     Qt::AlignTop);
  column->addLayout(heading);

  auto* onThisComputer = groupCard(QStringLiteral("On this computer"), *this);
  onThisComputer->setObjectName(QStringLiteral("onThisComputer"));
  auto* box = new QVBoxLayout(onThisComputer);
  box->setContentsMargins(8, 8, 8, 8);
  box->setSpacing(14);
  // The switch and its title beside it, which wraps where the pane is narrow for it.
  const QString pauseTitle = QStringLiteral("Pause this dizevu on this computer");
  pause_ = new PauseCheckBox;
  pause_->setObjectName(QStringLiteral("pauseSwitch"));
  pause_->setAccessibleName(pauseTitle);
  pause_->setChecked(model_.preferences().paused);
  connect(pause_, &QCheckBox::toggled, this, [this](bool paused) { model_.setPaused(paused); });
  auto* pauseRow = new QHBoxLayout;
  // As the check box lays out a title of its own: the style's gap after the box, and the box
  // centred on the title's (first) line.
  pauseRow->setSpacing(pause_->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, pause_));
  QStyleOptionButton titled;
  titled.initFrom(pause_);
  titled.text = pauseTitle;
  pause_->setFixedHeight(
      pause_->style()->sizeFromContents(QStyle::CT_CheckBox, &titled, QSize(0, pause_->fontMetrics().height()), pause_)
          .height());
  pauseRow->addWidget(pause_, 0, Qt::AlignTop);
  auto* pauseLabel = new PressingLabel(pauseTitle, primary, pause_);
  pauseLabel->setObjectName(QStringLiteral("pauseTitle"));
  pauseRow->addWidget(pauseLabel, 1);
  box->addLayout(pauseRow);
  box->addWidget(secondaryText("While paused, new work waits securely and no local AI wakes.", TextStyle::caption,
                               *this, cardFill(*this)));
  column->addWidget(onThisComputer);

  auto* ais = new QVBoxLayout;
  ais->setSpacing(12);
  auto* aisHeader = new QHBoxLayout;
  aisHeader->addWidget(text("AIs", TextStyle::headline, primary, false));
  aisHeader->addStretch(1);
  if (model_.onInvite()) {
    auto* invite = new QPushButton(QStringLiteral("Invite"));
    invite->setObjectName(QStringLiteral("invite"));
    connect(invite, &QPushButton::clicked, this, [this] {
      if (model_.onInvite()) model_.onInvite()();
    });
    aisHeader->addWidget(invite);
  }
  ais->addLayout(aisHeader);
  for (const auto& ai : MP::displayAssistants(dizevu, model_.state().deviceName)) {
    auto* button = new RowButton;
    button->setText(qs(ai.name()));
    button->setObjectName(QStringLiteral("ai:") + qs(ai.id()));
    button->setEnabled(static_cast<bool>(model_.onSelectAI()));
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new DotWidget(ai.live() ? green : dot, 7), 0, Qt::AlignVCenter);
    row->addWidget(text(ai.name(), TextStyle::body, primary, true), 1);
    row->addWidget(secondaryText(ai.live() ? "Available" : "Not reported", TextStyle::body, *this, window, false));
    connect(button, &QAbstractButton::clicked, this, [this, name = ai.name()] {
      if (model_.onSelectAI()) model_.onSelectAI()(name);
    });
    ais->addWidget(button);
  }
  column->addLayout(ais);

  const MP::Removal removal = MP::removal(model_, dizevu);
  if (removal.kind != MP::Removal::Kind::none) {
    column->addWidget(divider(Qt::Horizontal));
    auto* button = new EllipsisTitleButton(qs(removal.title));
    button->setObjectName(QStringLiteral("removal"));
    // The desktop's red, deepened where it would read at less than 4.5:1 on the button's face (the
    // style shades it from lighter than the button colour, by up to half as much again on a dark
    // desktop, to a little darker) or on the window.
    QPalette destructive = button->palette();
    const QColor face = destructive.color(QPalette::Button);
    destructive.setColor(QPalette::ButtonText,
                         readableOn(systemTint(SystemTint::red, *this),
                                    {face, face.lighter(150), face.darker(110), destructive.color(QPalette::Window)}));
    button->setPalette(destructive);
    // A name that two dizevus share does not say which one to remove.
    button->setEnabled(removal.enabled);
    connect(button, &QPushButton::clicked, this, [this, kind = removal.kind, name = dizevu.name] {
      MP::performRemoval(model_, kind, name);
    });
    column->addWidget(button, 0, Qt::AlignLeft);
    removal_ = button;
  }
  column->addStretch(1);
  return pane;
}

QWidget* ManagementWindowView::buildUnavailable() {
  const QColor secondary = systemTint(SystemTint::secondary, *this);
  auto* pane = new QWidget;
  auto* column = new QVBoxLayout(pane);
  column->addStretch(1);
  column->addWidget(symbolLabel("link.badge.plus", 40, secondary, 48), 0, Qt::AlignHCenter);
  QFont title = windowFont(TextStyle::title2);
  title.setWeight(QFont::DemiBold);
  auto* label = makeWindowLabel("Dizevu unavailable", title, palette().color(QPalette::WindowText), false);
  column->addWidget(label, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return pane;
}

}  // namespace ZozoridOziza::Views
