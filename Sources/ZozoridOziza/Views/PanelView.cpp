#include "ZozoridOziza/Views/PanelView.hpp"

#include <QApplication>
#include <QEvent>
#include <QResizeEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <cmath>

#include "CorvaneDesignTokens/Tokens.hpp"
#include "ZozoridOziza/DizevuMark.hpp"
#include "ZozoridOziza/Views/AccessibleElements.hpp"
#include "ZozoridOziza/Views/DesktopMotion.hpp"
#include "ZozoridOziza/Views/DizevuMarkView.hpp"
#include "ZozoridOziza/Views/FlowKit.hpp"
#include "ZozoridOziza/Views/DotWidget.hpp"
#include "ZozoridOziza/Views/PopoverScreenParts.hpp"
#include "ZozoridOziza/Views/SymbolIcons.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace ZozoridOziza::Views {

namespace {

namespace Tokens = CorvaneDesignTokens::DesignTokens;

constexpr double kTrackWidth = 44;
constexpr double kTrackHeight = 26;
constexpr double kKnobSide = 20;
constexpr double kKnobInset = 3;
constexpr int kSwitchSpacing = 12;

std::optional<bool>& reduceMotionOverride() {
  static std::optional<bool> value;
  return value;
}

std::shared_ptr<const DesktopMotionSettings>& motionSettings() {
  static std::shared_ptr<const DesktopMotionSettings> settings = std::make_shared<SystemDesktopMotionSettings>();
  return settings;
}

int scaled(double value, double scale) { return static_cast<int>(std::lround(value * scale)); }

QLabel* symbol(const char* name, double size, const QColor& color, int frameWidth = 0) {
  auto* label = new QLabel;
  const int side = std::max(1, static_cast<int>(std::lround(size)));
  label->setPixmap(SymbolIcons::pixmap(name, color, side));
  label->setAlignment(Qt::AlignCenter);
  if (frameWidth > 0) label->setFixedWidth(frameWidth);
  return label;
}

// A button drawn like a hyperlink. Its colour is the panel's accent (the stronger one under increased
// contrast), not the environment's link colour: that one belongs to the desktop's own scheme and
// can be unreadable on the panel's surface (pure blue on the dark panel).
QPushButton* linkButton(const QString& title, const QString& hint, const QColor& color, std::function<void()> action) {
  auto* button = new QPushButton(title);
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setAccessibleDescription(hint);
  QFont font = button->font();
  font.setUnderline(true);
  button->setFont(font);
  QPalette palette = button->palette();
  palette.setColor(QPalette::ButtonText, color);
  palette.setColor(QPalette::Link, color);
  button->setPalette(palette);
  button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; text-align: left; }"));
  QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
    if (action) action();
  });
  return button;
}

// A short text that keeps its one line while there is room and otherwise wraps rather than being cut
// off at large text sizes: inside words if it must (a device's name may be one long word), or only
// between words (status texts and names made of words stay readable).
LineLimitedLabel* wrapping(const std::string& text, const QFont& font, const QColor& color,
                                   QSizePolicy::Policy horizontal = QSizePolicy::Preferred,
                                   LineLimitedLabel::Breaks breaks = LineLimitedLabel::Breaks::anywhere) {
  auto* label = new LineLimitedLabel(text, font, color, 64, nullptr, breaks);
  QSizePolicy policy(horizontal, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  label->setSizePolicy(policy);
  return label;
}

int heightAt(const QWidget& widget, int width) {
  return widget.hasHeightForWidth() ? widget.heightForWidth(width) : widget.sizeHint().height();
}

// A name and its status text on one line: the status keeps its natural width at the trailing end
// and the name takes the rest (cut by its own rules), both centred vertically. When even the name's
// first characters and the whole status do not fit side by side (the largest text sizes), the
// status goes under the name, at the leading edge, so that neither is clipped nor broken inside a
// word.
class NameAndStatus final : public QWidget {
 public:
  // `nameLeast` is the least width the name may have beside the status: its first word and an
  // ellipsis (a name cut inside its first word says nothing); where the row has less, the status
  // goes under the name.
  NameAndStatus(QWidget* name, QWidget* status, int spacing, int stackedGap, int nameLeast = 0)
      : name_(name), status_(status), spacing_(spacing), stackedGap_(stackedGap),
        nameLeast_(std::max(nameLeast, name->minimumSizeHint().width())) {
    name_->setParent(this);
    status_->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

  bool stacked(int width) const {
    return width < nameLeast_ + spacing_ + status_->sizeHint().width();
  }

  QSize sizeHint() const override {
    const int width = name_->sizeHint().width() + spacing_ + status_->sizeHint().width();
    return {width, heightForWidth(width)};
  }
  QSize minimumSizeHint() const override {
    return {std::max(name_->minimumSizeHint().width(), status_->minimumSizeHint().width()),
            name_->minimumSizeHint().height()};
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    if (stacked(width)) return heightAt(*name_, width) + stackedGap_ + heightAt(*status_, width);
    const int statusWidth = status_->sizeHint().width();
    return std::max(heightAt(*name_, width - spacing_ - statusWidth), heightAt(*status_, statusWidth));
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const int width = this->width();
    if (stacked(width)) {
      const int nameHeight = heightAt(*name_, width);
      name_->setGeometry(0, 0, width, nameHeight);
      status_->setGeometry(0, nameHeight + stackedGap_, width, heightAt(*status_, width));
      return;
    }
    const int statusWidth = status_->sizeHint().width();
    const int nameWidth = width - spacing_ - statusWidth;
    const int nameHeight = heightAt(*name_, nameWidth);
    const int statusHeight = heightAt(*status_, statusWidth);
    name_->setGeometry(0, (height() - nameHeight) / 2, nameWidth, nameHeight);
    status_->setGeometry(width - statusWidth, (height() - statusHeight) / 2, statusWidth, statusHeight);
  }

 private:
  QWidget* name_;
  QWidget* status_;
  int spacing_;
  int stackedGap_;
  int nameLeast_;
};

void removeChildren(QWidget& widget) {
  delete widget.layout();
  for (QObject* child : widget.children()) {
    if (auto* childWidget = qobject_cast<QWidget*>(child)) {
      childWidget->hide();
      childWidget->deleteLater();
    }
  }
}

}  // namespace

PanelSwitch::PanelSwitch(const std::string& label, BoolBinding isOn, const Palette& palette, double scale,
                         double animationMs, QWidget* parent)
    : QAbstractButton(parent), isOn_(std::move(isOn)), palette_(palette), animationMs_(animationMs) {
  // Before any setter: a setter may already ask for the switch's accessible element, and the one
  // made then (a plain check box, without the "on"/"off" value) is kept for the widget's life.
  installAccessibleElements();
  setText(qs(label));
  setAccessibleName(qs(label));
  setCheckable(true);
  setChecked(this->isOn());
  setFont(scaledFont(Tokens::TypeSize::body, scale));
  setCursor(Qt::PointingHandCursor);
  knobPosition_ = this->isOn() ? 1.0 : 0.0;
  connect(this, &QAbstractButton::clicked, this, [this] { toggle(); });
}

void PanelSwitch::toggle() {
  if (!isOn_.get || !isOn_.set) return;
  isOn_.set(!isOn_.get());
  const bool on = isOn();
  setChecked(on);
  const double target = on ? 1.0 : 0.0;
  if (animationMs_ <= 0) {
    knobPosition_ = target;
    update();
    return;
  }
  if (!animation_) {
    animation_ = new QVariantAnimation(this);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
      knobPosition_ = value.toDouble();
      update();
    });
  }
  animation_->stop();
  animation_->setDuration(static_cast<int>(std::lround(animationMs_)));
  animation_->setStartValue(knobPosition_);
  animation_->setEndValue(target);
  animation_->start();
}

bool PanelSwitch::isAnimating() const { return animation_ && animation_->state() == QAbstractAnimation::Running; }

QSize PanelSwitch::sizeHint() const {
  const QFontMetrics metrics(font());
  const int width = static_cast<int>(kTrackWidth) + kSwitchSpacing + metrics.horizontalAdvance(text()) + 1;
  const int height = std::max({static_cast<int>(Tokens::Size::hitTargetMinPt), static_cast<int>(kTrackHeight),
                               metrics.height()});
  return {width, height};
}

QRectF PanelSwitch::trackRect() const { return {0, (height() - kTrackHeight) / 2.0, kTrackWidth, kTrackHeight}; }

QRectF PanelSwitch::knobRect() const {
  const QRectF track = trackRect();
  const double travel = kTrackWidth - 2 * kKnobInset - kKnobSide;
  return {track.left() + kKnobInset + travel * knobPosition_, track.top() + kKnobInset, kKnobSide, kKnobSide};
}

QColor PanelSwitch::trackColor() const { return toQColor(isOn() ? palette_.accent() : palette_.outline()); }

void PanelSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = trackRect();
  QPainterPath capsule;
  capsule.addRoundedRect(track, track.height() / 2, track.height() / 2);
  painter.fillPath(capsule, trackColor());
  const QRectF knob = knobRect();
  // A soft shadow a point below the knob.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 0, 0, 51));
  painter.drawEllipse(knob.translated(0, 1).adjusted(-0.5, -0.5, 0.5, 0.5));
  painter.setBrush(toQColor(palette_.surfaceRaised()));
  painter.drawEllipse(knob);
  painter.setPen(toQColor(palette_.textSecondary()));
  painter.setFont(font());
  painter.drawText(QRectF(kTrackWidth + kSwitchSpacing, 0, width() - kTrackWidth - kSwitchSpacing, height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text());
}

RowButton::RowButton(QWidget* parent) : QAbstractButton(parent) {
  // Read as one element, before anything can ask for its accessible element.
  installAccessibleElements();
  setCursor(Qt::PointingHandCursor);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QSize RowButton::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(); }
QSize RowButton::minimumSizeHint() const { return layout() ? layout()->minimumSize() : QSize(); }
bool RowButton::hasHeightForWidth() const { return layout() && layout()->hasHeightForWidth(); }
int RowButton::heightForWidth(int width) const {
  return layout() ? layout()->totalHeightForWidth(width) : QAbstractButton::heightForWidth(width);
}

DizevuChannelRow::DizevuChannelRow(const ShellState::DizevuSummary& dizevu, const Palette& palette, double scale,
                                   std::function<void()> onSelectDizevu,
                                   std::function<void(const std::string&)> onSelectParticipant, QWidget* parent)
    : QWidget(parent) {
  const QColor tertiary = toQColor(palette.tertiaryReadable());
  auto* stack = new QVBoxLayout(this);
  stack->setSpacing(scaled(3, scale));
  stack->setContentsMargins(0, scaled(7, scale), 0, scaled(7, scale));

  header_ = new RowButton;
  header_->setEnabled(static_cast<bool>(onSelectDizevu));
  header_->setText(qs(dizevu.name));
  header_->setAccessibleName(qs(PanelRowPresentation::headerAccessibilityLabel(dizevu)));
  header_->setAccessibleDescription(QStringLiteral("Opens dizevu details"));
  auto* line = new QHBoxLayout(header_);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(9);
  line->addWidget(symbol("bubble.left.and.bubble.right", 12 * scale, tertiary, scaled(16, scale)), 0, Qt::AlignVCenter);
  auto* namesBox = new QWidget;
  auto* names = new QVBoxLayout(namesBox);
  names->setContentsMargins(0, 0, 0, 0);
  names->setSpacing(scaled(2, scale));
  names->addWidget(new LineLimitedLabel(dizevu.name, scaledFont(13, scale, QFont::Medium),
                                        toQColor(palette.textPrimary()), 2));
  names->addWidget(wrapping(PanelRowPresentation::assistantsLabel(dizevu), scaledFont(11, scale), tertiary,
                            QSizePolicy::Preferred, LineLimitedLabel::Breaks::betweenWords));
  auto* live = wrapping(PanelRowPresentation::liveText(dizevu), scaledFont(11, scale), tertiary,
                        QSizePolicy::Preferred, LineLimitedLabel::Breaks::betweenWords);
  // The flexible space of at least 8 between the names and the live text, with the row's spacing.
  line->addWidget(new NameAndStatus(namesBox, live, 8 + 9, scaled(2, scale)), 1);
  line->addWidget(symbol("chevron.right", 9 * scale, tertiary), 0, Qt::AlignVCenter);
  connect(header_, &QAbstractButton::clicked, header_, [onSelectDizevu] {
    if (onSelectDizevu) onSelectDizevu();
  });
  stack->addWidget(header_);

  for (const auto& participant : PanelRowPresentation::displayAssistants(dizevu)) {
    auto* holder = new QHBoxLayout;
    holder->setContentsMargins(scaled(24, scale), 0, 0, 0);
    auto* button = new RowButton;
    button->setEnabled(static_cast<bool>(onSelectParticipant));
    button->setText(qs(participant.name()));
    button->setAccessibleName(
        qs(participant.name() + ", " + PanelRowPresentation::participantStatus(participant)));
    button->setAccessibleDescription(QStringLiteral("Opens AI details"));
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(0, scaled(3, scale), 0, scaled(3, scale));
    row->setSpacing(9);
    row->addWidget(new DotWidget(toQColor(participant.live() ? palette.good() : palette.outline()), 6), 0, Qt::AlignVCenter);
    const QFont nameFont = scaledFont(11, scale, QFont::Medium);
    auto* name = new LineLimitedLabel(participant.name(), nameFont, toQColor(palette.textPrimary()), 1);
    auto* status = wrapping(PanelRowPresentation::participantStatus(participant), scaledFont(11, scale, QFont::Medium),
                            tertiary, QSizePolicy::Preferred, LineLimitedLabel::Breaks::betweenWords);
    // The flexible space of at least 4 between the name and the status, with the row's spacing.
    row->addWidget(new NameAndStatus(name, status, 4 + 9, scaled(1, scale), firstWordWidth(participant.name(), nameFont)),
                   1);
    connect(button, &QAbstractButton::clicked, button, [onSelectParticipant, name = participant.name()] {
      if (onSelectParticipant) onSelectParticipant(name);
    });
    holder->addWidget(button);
    stack->addLayout(holder);
    participants_.push_back(button);
  }
}

PanelView::PanelView(const ShellState& state, BoolBinding masterSwitchOn, std::optional<ColorScheme> scheme,
                     std::optional<bool> increasedContrast, std::optional<DynamicTypeSize> typeSize, bool scrollable,
                     Callbacks callbacks, QWidget* parent)
    : QWidget(parent),
      content_(PanelContent::from(state)),
      productName_(state.productName),
      deviceName_(state.deviceName),
      masterSwitchOn_(std::move(masterSwitchOn)),
      overrides_{scheme, increasedContrast, typeSize},
      scrollable_(scrollable),
      callbacks_(std::move(callbacks)) {
  setFixedWidth(static_cast<int>(PanelCeiling::width));
  setAccessibleName(qs(content_.accessibilityLabel()));
  rebuild();
}

bool PanelView::systemReducesMotion() {
  if (const auto forced = reduceMotionOverride()) return *forced;
  // Qt's own effect flags do not follow the desktop here: ask the desktop.
  return desktopReducesMotion(*motionSettings());
}

void PanelView::useMotionSettings(std::shared_ptr<const DesktopMotionSettings> settings) {
  motionSettings() = settings ? std::move(settings) : std::make_shared<SystemDesktopMotionSettings>();
}

void PanelView::overrideReduceMotion(std::optional<bool> reduce) { reduceMotionOverride() = reduce; }

double PanelView::animationMs() const { return Tokens::Motion::resolved(Tokens::Motion::quickMs, systemReducesMotion()); }

QSize PanelView::sizeHint() const {
  const int width = static_cast<int>(PanelCeiling::width);
  const int content = body_ ? body_->heightForWidth(width) : 0;
  if (scrollable_) return {width, std::min(content, static_cast<int>(PanelCeiling::height))};
  return {width, content};
}

QRect PanelView::markGeometry() const { return mark_ ? QRect(mark_->mapTo(this, QPoint(0, 0)), mark_->size()) : QRect(); }

void PanelView::rebuild() {
  removeChildren(*this);
  rows_.clear();
  appearance_ = ResolvedAppearance::resolve(overrides_, environmentOf(*this));
  body_ = buildContent();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  scrollArea_ = nullptr;
  if (scrollable_) {
    scrollArea_ = new QScrollArea;
    scrollArea_->setFrameShape(QFrame::NoFrame);
    scrollArea_->setWidgetResizable(true);
    scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scrollArea_->setMaximumHeight(static_cast<int>(PanelCeiling::height));
    scrollArea_->viewport()->setAutoFillBackground(false);
    scrollArea_->setWidget(body_);
    // The panel's own surface shows through the scroll area.
    body_->setAutoFillBackground(false);
    outer->addWidget(scrollArea_);
  } else {
    outer->addWidget(body_);
  }
  update();
}

QWidget* PanelView::buildContent() {
  const Palette& palette = appearance_.palette;
  const double scale = appearance_.scale;
  auto* body = new QWidget;
  body->setAutoFillBackground(false);
  auto* root = new QVBoxLayout(body);
  root->setSpacing(scaled(20, scale));
  root->setContentsMargins(24, scaled(26, scale), 24, scaled(20, scale));

  // Header: mark, names, settings.
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  // The mark at line width 1.8 in the accent, in a square of 13 × 1.2 × scale points.
  mark_ = new DizevuMarkView(DizevuMark::headerLineWidth, toQColor(palette.accent()));
  const int markSide = static_cast<int>(std::ceil(13 * 1.2 * scale));
  mark_->setFixedSize(markSide, markSide);
  header->addWidget(mark_, 0, Qt::AlignVCenter);
  auto* names = new QVBoxLayout;
  names->setSpacing(1);
  // The product name asks for no more than the width it is given: a word wider than that is drawn
  // smaller. Asking for the width of its widest word at the largest text sizes would make the header
  // wider than the panel, and a column lays out such a line at the wider width, so that the lines
  // under it lose the height it takes and the rows' wrapped texts are cut at their foot.
  names->addWidget(makeWrappingText(productName_, scaledFont(13, scale, QFont::DemiBold),
                                    toQColor(palette.textPrimary())));
  names->addWidget(wrapping(deviceName_, scaledFont(11, scale), toQColor(palette.tertiaryReadable()),
                                    QSizePolicy::Preferred));
  header->addLayout(names, 1);
  header->addSpacing(4);
  if (callbacks_.onOpenSettings) {
    auto* settings = new RowButton;
    auto* icon = new QHBoxLayout(settings);
    icon->setContentsMargins(0, 0, 0, 0);
    icon->addWidget(symbol("gearshape", 13 * scale, toQColor(palette.textSecondary())));
    settings->setAccessibleName(QStringLiteral("Settings"));
    settings->setAccessibleDescription(QStringLiteral("Opens Corvane settings"));
    connect(settings, &QAbstractButton::clicked, settings, [action = callbacks_.onOpenSettings] { action(); });
    header->addWidget(settings, 0, Qt::AlignVCenter);
  }
  root->addLayout(header);

  // The large lines wrap between words; at the largest text sizes a word wider than the panel
  // ("computer") is drawn smaller rather than cut at the panel's edge.
  const bool collapsed = content_.kind == PanelContent::Kind::collapsed;
  switch_ = new PanelSwitch(collapsed ? "Turn on" : "On", masterSwitchOn_, palette, scale, animationMs());
  root->addWidget(switch_, 0, Qt::AlignLeft);
  if (collapsed) {
    root->addWidget(makeWrappingText("This computer is off", scaledFont(20, scale, QFont::DemiBold),
                                     toQColor(palette.tertiaryReadable())));
    root->addWidget(makeWindowLabel(content_.statusLine, scaledFont(13, scale),
                                    toQColor(palette.tertiaryReadable()), true));
    return body;
  }
  auto* status = makeWrappingText(content_.statusLine, scaledFont(20, scale, QFont::DemiBold),
                                  toQColor(palette.textPrimary()));
  status->setObjectName(QStringLiteral("statusLine"));
  root->addWidget(status);
  // Assistive tools read a container's children in the order of its child list: the status line
  // goes first, so that it is read before the header and the switch.
  status->lower();
  if (content_.dizevus.empty()) {
    root->addWidget(makeWindowLabel("Create your first dizevu from the window.", scaledFont(13, scale),
                                    toQColor(palette.tertiaryReadable()), true));
  } else {
    auto* list = new QVBoxLayout;
    list->setSpacing(scaled(2, scale));
    for (const auto& dizevu : content_.dizevus) {
      std::function<void()> select;
      if (callbacks_.onSelectDizevu) {
        select = [action = callbacks_.onSelectDizevu, name = dizevu.name] { action(name); };
      }
      auto* row = new DizevuChannelRow(dizevu, palette, scale, std::move(select), callbacks_.onSelectParticipant);
      list->addWidget(row);
      rows_.push_back(row);
    }
    root->addLayout(list);
  }
  if (callbacks_.onInvite || callbacks_.onConnectAI) {
    auto* actions = new QWidget;
    actions->setObjectName(QStringLiteral("actionRow"));
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(18);
    if (callbacks_.onInvite && !content_.dizevus.empty()) {
      row->addWidget(linkButton(QStringLiteral("Invite"), QStringLiteral("Opens invitation management"),
                                toQColor(palette.accent()), callbacks_.onInvite));
    }
    if (callbacks_.onConnectAI) {
      row->addWidget(linkButton(QStringLiteral("Connect AI"), QStringLiteral("Opens AI connection setup"),
                                toQColor(palette.accent()), callbacks_.onConnectAI));
    }
    row->addStretch(1);
    root->addWidget(actions);
  }
  return body;
}

void PanelView::paintEvent(QPaintEvent*) { paintSurface(*this, appearance_.palette); }

void PanelView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
      event->type() == QEvent::ApplicationFontChange) {
    const auto next = ResolvedAppearance::resolve(overrides_, environmentOf(*this));
    if (!(next == appearance_)) rebuild();
  }
}

}  // namespace ZozoridOziza::Views
