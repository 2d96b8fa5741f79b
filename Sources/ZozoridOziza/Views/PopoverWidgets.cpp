#include "ZozoridOziza/Views/PopoverWidgets.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QApplication>
#include <QBoxLayout>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QFocusEvent>
#include <QResizeEvent>
#include <QTextLayout>
#include <QTimerEvent>

#include "ZozoridOziza/Views/SymbolIcons.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace ZozoridOziza::Views {

namespace {

// The portal's answer, once per process unless refreshed: nothing when there is no session bus, no
// portal, or no such setting.
std::optional<std::uint32_t>& cachedPortalScheme() {
  static std::optional<std::uint32_t> scheme;
  return scheme;
}

bool& portalRead() {
  static bool read = false;
  return read;
}

std::optional<std::uint32_t> readPortalColorScheme() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                     "org.freedesktop.portal.Settings", "Read");
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  const QDBusMessage reply = bus.call(call, QDBus::Block, 500);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  QVariant value = reply.arguments().constFirst();
  // The value comes wrapped in one or two variants.
  for (int i = 0; i < 2 && value.canConvert<QDBusVariant>(); ++i) value = value.value<QDBusVariant>().variant();
  bool ok = false;
  const uint scheme = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  return scheme;
}

constexpr double kDefaultFontPixelSize = 40.0 / 3.0;

constexpr double kFocusRingWidth = 2.0;
constexpr double kFocusRingReach = kFocusRingWidth + 1.0;
constexpr int kBackRowRingRoom = 2;

}  // namespace

void paintFocusRing(QPainter& painter, const QWidget& control, QRectF area, double radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(control.palette().color(QPalette::Highlight), kFocusRingWidth));
  const double half = kFocusRingWidth / 2;
  area.adjust(half, half, -half, -half);
  const double corner = std::max(0.0, radius - half);
  painter.drawRoundedRect(area, corner, corner);
  painter.restore();
}

bool showsFocusRing(const QWidget& control) {
  // As the platform's own controls: only while the focus is there and came by keyboard, so a click
  // never leaves a ring behind.
  return control.hasFocus() && control.window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void showKeyboardMark(QWidget& control, bool shown) {
  control.window()->setAttribute(Qt::WA_KeyboardFocusChange, shown);
  // A plain button's ring is a child of its own, made and shown as the focus comes and goes.
  if (auto* plain = dynamic_cast<PlainButton*>(&control)) plain->showRing();
  control.update();
  keyboardFrameOf(control).update();
}

void markMainAction(QWidget& control) { control.setProperty("mainAction", true); }

bool isMainAction(const QWidget& control) { return control.property("mainAction").toBool(); }

void markScreenTitle(QWidget& title) { title.setProperty("screenTitle", true); }

void markReadFirst(QWidget& line) { line.setProperty("readFirst", true); }

bool isReadFirst(const QWidget& widget) { return widget.property("readFirst").toBool(); }

bool isScreenTitle(const QWidget& widget) { return widget.property("screenTitle").toBool(); }

void setKeyboardFrame(QWidget& frame) { frame.setProperty("keyboardFrame", true); }

QWidget& keyboardFrameOf(QWidget& control) {
  for (QWidget* up = control.parentWidget(); up != nullptr; up = up->parentWidget()) {
    if (up->property("keyboardFrame").toBool()) return *up;
  }
  return control;
}

void markRowOfItsControls(QWidget& row) { row.setProperty("rowOfItsControls", true); }

QWidget* rowOfControl(QWidget& control) {
  for (QWidget* up = control.parentWidget(); up != nullptr; up = up->parentWidget()) {
    if (up->property("rowOfItsControls").toBool()) return up;
  }
  return nullptr;
}

Appearance currentAppearance() {
  if (!portalRead()) {
    cachedPortalScheme() = readPortalColorScheme();
    portalRead() = true;
  }
  const QColor window = QApplication::palette().color(QPalette::Window);
  return appearanceFrom(cachedPortalScheme(), window.lightnessF());
}

void refreshAppearance() { portalRead() = false; }

DynamicTypeSize currentDynamicTypeSize() {
  const QFont font = QApplication::font();
  double pixels = font.pixelSize();
  if (pixels <= 0) pixels = font.pointSizeF() * 96.0 / 72.0;
  // The test and gallery font (13 px) and the usual desktop font (10 pt) both read as the default.
  if (std::abs(pixels - 13.0) < 0.01) pixels = kDefaultFontPixelSize;
  return dynamicTypeSizeForFontPixelSize(pixels);
}

QColor toQColor(const RGBA& colour) {
  return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                          static_cast<float>(colour.blue), static_cast<float>(colour.alpha));
}

QColor lookColour(DizevuLook::Colour colour) { return toQColor(DizevuLook::colour(colour, currentAppearance())); }

QColor systemQColor(SystemColour colour) { return toQColor(systemColour(colour, currentAppearance())); }

QFont popoverFont(double size, double scale, bool medium, double letterSpacing) {
  QFont font = QApplication::font();
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size * scale))));
  font.setWeight(medium ? QFont::Medium : QFont::Normal);
  if (letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return font;
}

QColor secondaryTextColour() {
  QColor colour = QApplication::palette().color(QPalette::WindowText);
  colour.setAlphaF(currentAppearance() == Appearance::dark ? 0.55f : 0.5f);
  return colour;
}

QLabel* makePopoverLabel(const std::string& text, const QFont& font, const QColor& colour, bool wraps) {
  auto* label = new QLabel(qs(text));
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  // A label paints with the text role that contrasts with its background role, which it takes from
  // its parent: inside a button that is the button-text role, not the window-text one. A label of
  // the palette's own colour reads the window text wherever it sits; a label of a colour of its own
  // has that colour in every text role.
  label->setForegroundRole(QPalette::WindowText);
  if (colour.isValid()) setTextColor(*label, colour);
  if (wraps) {
    // The label is exactly as tall as its lines at the width it is given. (A vertical policy that
    // takes the size hint as its minimum would make it as tall as the text at the hint's own,
    // narrower guess of a width, with the text centred in the spare height.)
    label->setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  return label;
}

QLabel* makeSymbol(const std::string& name, const QColor& colour, int side) {
  auto* label = new QLabel;
  label->setPixmap(SymbolIcons::pixmap(name, colour, side, label->devicePixelRatioF()));
  label->setFixedSize(side, side);
  return label;
}

QWidget* makeSymbolText(const std::string& symbol, const std::string& text, const QFont& font, const QColor& colour,
                        int spacing, bool wraps) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  const int side = std::max(10, QFontMetrics(font).height() - 2);
  auto* icon = makeSymbol(symbol, colour.isValid() ? colour : QApplication::palette().color(QPalette::WindowText), side);
  layout->addWidget(icon, 0, wraps ? Qt::AlignTop : Qt::AlignVCenter);
  layout->addWidget(makePopoverLabel(text, font, colour, wraps), wraps ? 1 : 0);
  if (!wraps) layout->addStretch(1);
  return row;
}

RoundedSurface::RoundedSurface(QColor fill, double radius, QColor outline, QWidget* parent)
    : QFrame(parent), fill_(fill), outline_(outline), radius_(radius) {
  setFrameShape(QFrame::NoFrame);
}

void RoundedSurface::setFill(QColor fill) {
  fill_ = fill;
  update();
}

void RoundedSurface::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill_);
  painter.drawRoundedRect(area, radius_, radius_);
  if (outline_.isValid()) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(outline_, 1.0));
    painter.drawRoundedRect(area, radius_, radius_);
  }
}

TileLabel::TileLabel(const std::string& text, const QFont& font, QColor fill, double radius, int side)
    : QLabel(qs(text)), fill_(fill), radius_(radius), textFont_(font) {
  // The window text, also inside a button (see makePopoverLabel).
  setForegroundRole(QPalette::WindowText);
  setAlignment(Qt::AlignCenter);
  setFixedSize(side, side);
  setTextFormat(Qt::PlainText);
  fitText();
}

void TileLabel::setCircle(bool circle) {
  circle_ = circle;
  fitText();
}

void TileLabel::fitText() {
  if (text().isEmpty()) return;
  // The tile keeps its size at every text size; initials that would not fit inside it (two wide
  // letters at the largest sizes) are drawn smaller until they do, with 2 points of air each side.
  // In a circle the corners of the letters must stay inside the round edge, clear of the focus ring
  // a button drawn as the circle puts along it, with a point of air.
  const int side = width();
  QFont fitted = textFont_;
  const auto fits = [&] {
    const QRect needed = QFontMetrics(fitted).boundingRect(QRect(0, 0, side, side), Qt::AlignCenter, text());
    if (needed.width() > side - 4 || needed.height() > side) return false;
    if (!circle_) return true;
    const QRect ink = QFontMetrics(fitted).tightBoundingRect(text());
    return std::hypot(ink.width() / 2.0, ink.height() / 2.0) <= side / 2.0 - kFocusRingReach - 1;
  };
  for (int pixels = QFontInfo(textFont_).pixelSize(); pixels > 6 && !fits();) fitted.setPixelSize(--pixels);
  setFont(fitted);
}

TileLabel::TileLabel(const std::string& symbol, QColor symbolColour, int symbolSide, QColor fill, double radius,
                     int side)
    : fill_(fill), radius_(radius) {
  setPixmap(SymbolIcons::pixmap(symbol, symbolColour, symbolSide, devicePixelRatioF()));
  setAlignment(Qt::AlignCenter);
  setFixedSize(side, side);
}

void TileLabel::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    if (circle_) {
      painter.drawEllipse(QRectF(rect()));
    } else {
      painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }
  }
  QLabel::paintEvent(event);
}

DizevuButton::DizevuButton(DizevuButtonStyle style, const std::string& text, double scale, const std::string& symbol,
                           bool fillsWidth, QWidget* parent)
    : QPushButton(qs(text), parent), style_(style), symbol_(symbol), fillsWidth_(fillsWidth) {
  const auto look = buttonLook(style);
  setFont(popoverFont(look.textSize, scale, true));
  setCursor(Qt::PointingHandCursor);
  setFlat(true);
  // Never wider than its label on one line unless it fills the width; narrower where the room is.
  QSizePolicy policy(fillsWidth ? QSizePolicy::Expanding : QSizePolicy::Maximum, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

double DizevuButton::leadWidth() const {
  const double symbolSide = QFontMetricsF(font()).height() - 2;
  double lead = 0;
  if (!symbol_.empty()) lead += symbolSide + 6;
  if (progress_) lead += symbolSide + 8;
  return lead;
}

double DizevuButton::textRoom(int width) const {
  return width - 2 * buttonLook(style_).sideInset - leadWidth();
}

QFont DizevuButton::drawnFont(int width) const {
  // A word wider than the whole line is drawn smaller until it fits (down to half its size).
  return fontFittingWords(text(), font(), textRoom(width));
}

QStringList DizevuButton::lines(int width, bool* cut) const {
  const QFont drawn = drawnFont(width);
  const QFontMetricsF metrics(drawn);
  const double room = textRoom(width);
  // Whole pixels, rounded up, as the one-line size is: a label given exactly that width keeps one line.
  if (std::ceil(metrics.horizontalAdvance(text())) <= room || room <= 0) return {text()};
  QStringList result;
  QTextLayout layout(text(), drawn);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(room);
    const QString shown = text().mid(line.textStart(), line.textLength()).trimmed();
    const QString elided = QFontMetrics(drawn).elidedText(shown, Qt::ElideRight, static_cast<int>(std::floor(room)));
    if (cut && elided != shown) *cut = true;
    result.push_back(elided);
  }
  layout.endLayout();
  return result;
}

bool DizevuButton::showsWholeText() const {
  bool cut = false;
  lines(width(), &cut);
  return !cut && heightForWidth(width()) <= height();
}

QSize DizevuButton::sizeHint() const {
  const auto look = buttonLook(style_);
  const QFontMetricsF metrics(font());
  const double width = std::ceil(metrics.horizontalAdvance(text())) + 2 * look.sideInset + leadWidth();
  // The minimum height, or more when the text line (and a little air) needs it.
  const double height = std::max(look.minimumHeight, metrics.height() + 12);
  return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

QSize DizevuButton::minimumSizeHint() const {
  const QSize hint = sizeHint();
  if (fillsWidth_) return QSize(std::min(hint.width(), 60), hint.height());
  // As narrow as its widest word, which then stands on a line of its own.
  const QFontMetricsF metrics(font());
  double widest = 0;
  for (const QString& word : text().split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    widest = std::max(widest, metrics.horizontalAdvance(word));
  }
  const double width = std::ceil(widest) + 2 * buttonLook(style_).sideInset + leadWidth();
  return QSize(std::min(hint.width(), static_cast<int>(std::ceil(width))), hint.height());
}

int DizevuButton::heightForWidth(int width) const {
  const auto look = buttonLook(style_);
  const QFontMetricsF metrics(drawnFont(width));
  const auto count = static_cast<double>(std::max<qsizetype>(1, lines(width).size()));
  const double text = metrics.height() + (count - 1) * metrics.lineSpacing();
  return static_cast<int>(std::ceil(std::max(look.minimumHeight, text + 12)));
}

QRectF DizevuButton::fillArea() const {
  // The fill follows the styled label: the whole width when the label is stretched, else the
  // label's own width centred in the button.
  const QSize hint = sizeHint();
  if (!fillsWidth_ && hint.width() < width()) return QRectF((width() - hint.width()) / 2.0, 0, hint.width(), height());
  return QRectF(rect());
}

void DizevuButton::setProgress(bool shown) {
  if (progress_ == shown) return;
  progress_ = shown;
  if (shown && timer_ == 0) timer_ = startTimer(80);
  if (!shown && timer_ != 0) {
    killTimer(timer_);
    timer_ = 0;
  }
  updateGeometry();
  update();
}

void DizevuButton::timerEvent(QTimerEvent* event) {
  if (event->timerId() == timer_) {
    progressAngle_ = (progressAngle_ + 30) % 360;
    update();
  }
}

void DizevuButton::paintEvent(QPaintEvent*) {
  const auto look = buttonLook(style_);
  const Appearance appearance = currentAppearance();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (dimsWhenDisabled_ && !isEnabled()) painter.setOpacity(0.45);

  QRectF area = fillArea();
  // With the keyboard on it, the ring takes the button's outer edge and the fill sits inside it.
  const bool ring = showsFocusRing(*this);
  if (ring) {
    paintFocusRing(painter, *this, area, look.cornerRadius);
    area.adjust(kFocusRingReach, kFocusRingReach, -kFocusRingReach, -kFocusRingReach);
  }
  area.adjust(0.5, 0.5, -0.5, -0.5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(toQColor(buttonFill(style_, isDown(), appearance)));
  const double corner = ring ? std::max(0.0, look.cornerRadius - kFocusRingReach) : look.cornerRadius;
  painter.drawRoundedRect(area, corner, corner);
  if (look.outlined) {
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(toQColor(DizevuLook::colour(DizevuLook::Colour::outline, appearance)), 1.0));
    painter.drawRoundedRect(area, corner, corner);
  }

  QColor textColour;
  switch (look.text) {
    case DizevuButtonLook::Text::textBackground:
      textColour = toQColor(systemColour(SystemColour::textBackground, appearance));
      break;
    case DizevuButtonLook::Text::accent:
      textColour = toQColor(DizevuLook::colour(DizevuLook::Colour::accent, appearance));
      break;
    case DizevuButtonLook::Text::inherited: textColour = palette().color(QPalette::ButtonText); break;
  }
  // The spinner and the symbol stand before the text, centred on its lines; the lines are centred
  // on one another, and the whole is centred in the fill.
  const QFont drawn = drawnFont(width());
  const QFontMetricsF metrics(drawn);
  const double symbolSide = QFontMetricsF(font()).height() - 2;
  const QStringList shown = lines(width());
  double textWidth = 0;
  for (const QString& line : shown) textWidth = std::max(textWidth, metrics.horizontalAdvance(line));
  const double textHeight = metrics.height() + (shown.size() - 1) * metrics.lineSpacing();
  double x = area.center().x() - (leadWidth() + textWidth) / 2;
  const double middle = area.center().y();
  if (progress_) {
    QPen pen(textColour, 2);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QRectF spinner(x + 2, middle - symbolSide / 2 + 2, symbolSide - 4, symbolSide - 4);
    painter.drawArc(spinner, -progressAngle_ * 16, 270 * 16);
    x += symbolSide + 8;
  }
  if (!symbol_.empty()) {
    const QPixmap icon = SymbolIcons::pixmap(symbol_, textColour, static_cast<int>(symbolSide), devicePixelRatioF());
    painter.drawPixmap(QPointF(x, middle - symbolSide / 2), icon);
    x += symbolSide + 6;
  }
  painter.setPen(textColour);
  painter.setFont(drawn);
  double y = middle - textHeight / 2;
  for (const QString& line : shown) {
    painter.drawText(QRectF(x, y, textWidth, metrics.height()), Qt::AlignHCenter | Qt::AlignVCenter, line);
    y += metrics.lineSpacing();
  }
}

namespace {

// Draws a plain button's focus ring over the child widgets that make up its content: a child of the
// button, covering it, above its siblings, invisible to the mouse.
class FocusRingOverlay : public QWidget {
 public:
  explicit FocusRingOverlay(PlainButton* button) : QWidget(button), button_(button) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintFocusRing(painter, *button_, rect(), button_->focusRingRadius());
  }

 private:
  PlainButton* button_;
};

}  // namespace

PlainButton::PlainButton(QWidget* parent) : QPushButton(parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
}

void PlainButton::setFocusRingRadius(double radius) {
  ringRadius_ = radius;
  if (ring_) ring_->update();
}

void PlainButton::paintEvent(QPaintEvent*) {
  // The content is drawn by the child widgets; a pressed plain button dims them slightly.
  if (isDown()) {
    QPainter painter(this);
    QColor shade = palette().color(QPalette::WindowText);
    shade.setAlphaF(0.06f);
    painter.fillRect(rect(), shade);
  }
}

void PlainButton::focusInEvent(QFocusEvent* event) {
  QPushButton::focusInEvent(event);
  showRing();
}

void PlainButton::focusOutEvent(QFocusEvent* event) {
  QPushButton::focusOutEvent(event);
  showRing();
}

void PlainButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  if (ring_) ring_->setGeometry(rect());
}

void PlainButton::showRing() {
  // Made on first focus, so that a button never focused has no extra child.
  const bool shown = showsFocusRing(*this);
  if (shown && !ring_) ring_ = new FocusRingOverlay(this);
  if (!ring_) return;
  ring_->setGeometry(rect());
  ring_->raise();
  ring_->setVisible(shown);
}

SwitchToggle::SwitchToggle(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
  setFocusPolicy(Qt::StrongFocus);
}

void SwitchToggle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The track lies inside a margin that the focus ring takes while the keyboard is on the switch.
  const QRectF track = QRectF(rect()).adjusted(focusMargin, focusMargin, -focusMargin, -focusMargin);
  if (showsFocusRing(*this)) {
    const QRectF around = track.adjusted(-kFocusRingReach, -kFocusRingReach, kFocusRingReach, kFocusRingReach);
    paintFocusRing(painter, *this, around, around.height() / 2);
  }
  painter.setPen(Qt::NoPen);
  QColor off = palette().color(QPalette::WindowText);
  off.setAlphaF(0.18f);
  painter.setBrush(isChecked() ? lookColour(DizevuLook::Colour::accent) : off);
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const double knob = track.height() - 4;
  const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setBrush(Qt::white);
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

TextButton::TextButton(const std::string& text, const QFont& font, QColor colour, QWidget* parent)
    : QPushButton(qs(text), parent), colour_(std::move(colour)) {
  setFont(font);
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TextButton::sizeHint() const {
  const QFontMetricsF metrics(font());
  return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) + 2 * focusMargin,
               static_cast<int>(std::ceil(metrics.height())) + 2 * focusMargin);
}

void TextButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (showsFocusRing(*this)) paintFocusRing(painter, *this, rect(), 5);
  QColor ink = colour_;
  // Pressed, the text dims as the platform's plain buttons do.
  if (isDown()) ink.setAlphaF(ink.alphaF() * 0.6f);
  painter.setPen(ink);
  painter.setFont(font());
  painter.drawText(QRectF(rect()).adjusted(focusMargin, focusMargin, -focusMargin, -focusMargin),
                   Qt::AlignLeft | Qt::AlignVCenter, text());
}

QString textFieldStyleSheet() {
  // The 2-point border takes one point of the padding, so the text does not move when the keyboard
  // comes or goes.
  return QStringLiteral(
      "QLineEdit { border: 1px solid rgba(128,128,128,0.45); border-radius: 6px; padding: 0 8px; }"
      "QLineEdit:focus { border: 2px solid palette(highlight); padding: 0 7px; }");
}

int leadingReachOf(const QWidget& control) { return control.property("leadingReach").toInt(); }

void setLeadingReach(QWidget& control, int points) { control.setProperty("leadingReach", points); }

namespace {

// The first column of a symbol's picture, in points, where its drawing shows (at least a quarter
// opaque): the blank a symbol's drawing keeps before its ink.
int inkStart(const QLabel& symbol) {
  const QImage image = symbol.pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
  const double ratio = std::max(1.0, symbol.pixmap().devicePixelRatio());
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) {
      if (qAlpha(image.pixel(x, y)) >= 64) return static_cast<int>(std::floor(x / ratio));
    }
  }
  return 0;
}

}  // namespace

namespace {

// The back row asks for the room its chevron and title take: a push button's own size hint knows
// nothing of the content its layout holds, and a row that gave the back row that hint (a row with a
// flexible space after it) left it too narrow for any letter of its title.
class BackRowButton final : public PlainButton {
 public:
  QSize sizeHint() const override { return layout()->sizeHint(); }
  QSize minimumSizeHint() const override { return layout()->minimumSize(); }
};

}  // namespace

PlainButton* makeBackRow(const std::string& title, double scale, std::function<void()> onPress) {
  auto* button = new BackRowButton;
  button->setObjectName("back-row");
  // Described by its name; the title itself is the label inside.
  button->setAccessibleName(qs(title));
  auto* layout = new QHBoxLayout(button);
  // The focus ring runs along the row's outer edge: the chevron (whose drawing keeps some empty room
  // before its point) and the title's last letter stay clear of it.
  layout->setContentsMargins(kBackRowRingRoom, 0, kBackRowRingRoom + 4, 0);
  layout->setSpacing(5);
  const QFont font = popoverFont(14, scale, true);
  const QColor colour = QApplication::palette().color(QPalette::WindowText);
  QLabel* chevron = makeSymbol("chevron.left", colour, std::max(12, QFontMetrics(font).height() - 4));
  layout->addWidget(chevron);
  setLeadingReach(*button, kBackRowRingRoom + inkStart(*chevron));
  // A title longer than the screen is wide (a dizevu's long name) ends in an ellipsis at the screen's
  // trailing margin: the row is as wide as its title, at most the width its column gives it.
  auto* label = new LineLimitedLabel(title, font, colour, 1);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(label, 1, Qt::AlignVCenter);
  // 36 high, or the title's line where the largest text sizes need more.
  button->setFixedHeight(std::max(36, QFontMetrics(font).lineSpacing()));
  button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  button->setMaximumWidth(layout->sizeHint().width());
  QObject::connect(button, &QPushButton::clicked, button, [onPress = std::move(onPress)] {
    if (onPress) onPress();
  });
  return button;
}

QWidget* makeDivider(int leftInset, int rightInset) {
  auto* holder = new QWidget;
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(leftInset, 0, rightInset, 0);
  auto* line = new QFrame;
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  palette.setColor(QPalette::Window, systemQColor(SystemColour::separator));
  line->setPalette(palette);
  layout->addWidget(line);
  holder->setFixedHeight(1);
  return holder;
}

void addGap(QBoxLayout* layout, int points) {
  if (points > 0) layout->addSpacing(points);
}

}  // namespace ZozoridOziza::Views
