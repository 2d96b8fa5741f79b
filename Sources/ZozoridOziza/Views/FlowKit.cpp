#include "ZozoridOziza/Views/FlowKit.hpp"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <climits>

#include "CorvaneDesignTokens/Tokens.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace ZozoridOziza::Views {

namespace {

namespace Tokens = CorvaneDesignTokens::DesignTokens;

constexpr int kHorizontalPadding = static_cast<int>(Tokens::Space::lg);  // 20
constexpr int kVerticalPadding = static_cast<int>(Tokens::Space::sm);    // 8
constexpr int kMinimumHeight = static_cast<int>(Tokens::Size::hitTargetMinPt);

constexpr int kTextFlags = Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap;
constexpr int kLineSlack = 1;

}  // namespace

FlowButton::FlowButton(const std::string& title, Role role, const Palette& palette, double scale,
                       std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), role_(role), palette_(palette), scale_(scale) {
  setText(qs(title));
  setAccessibleName(qs(title));
  setFont(scaledFont(Tokens::TypeSize::body, scale, QFont::Medium));
  setCursor(Qt::PointingHandCursor);
  QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

QSize FlowButton::labelSize(int availableWidth) const {
  const QFontMetrics metrics(font());
  const int textWidth = std::max(1, availableWidth - 2 * kHorizontalPadding);
  const QRect bounds = metrics.boundingRect(QRect(0, 0, textWidth, INT_MAX / 4), kTextFlags, text());
  // One pixel more than the whole pixels of the widest line: a line's advance has a fraction, and
  // laid out again at exactly this width (the capsule's own) the label must wrap into the same
  // lines, not into more and narrower ones that would leave the capsule narrower than its button.
  return {bounds.width() + kLineSlack + 2 * kHorizontalPadding, bounds.height() + 2 * kVerticalPadding};
}

QSize FlowButton::sizeHint() const {
  const QFontMetrics metrics(font());
  // Unwrapped: as wide as the label on one line (explicit line breaks still count).
  const QSize label = labelSize(metrics.boundingRect(QRect(0, 0, INT_MAX / 4, INT_MAX / 4), kTextFlags, text()).width() +
                                kLineSlack + 2 * kHorizontalPadding);
  return {label.width(), std::max(kMinimumHeight, label.height())};
}

QSize FlowButton::minimumSizeHint() const {
  // Narrower only by wrapping: the longest word still fits.
  const QFontMetrics metrics(font());
  int widest = 0;
  for (const QString& word : text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
    widest = std::max(widest, metrics.horizontalAdvance(word));
  }
  return {widest + 2 * kHorizontalPadding, kMinimumHeight};
}

int FlowButton::naturalWidth(int available) const {
  return std::min(available, std::min(sizeHint().width(), labelSize(available).width()));
}

int FlowButton::heightForWidth(int width) const { return std::max(kMinimumHeight, labelSize(width).height()); }

QRectF FlowButton::capsuleRect() const {
  const QSize label = labelSize(width());
  // A button laid out at its label's natural width (stacked answers) is all capsule, whatever pixel
  // the wrapped lines' rounding leaves over.
  double capsuleWidth = std::min(label.width(), width());
  if (width() - capsuleWidth <= kLineSlack) capsuleWidth = width();
  const double capsuleHeight = std::min(label.height(), height());
  return {(width() - capsuleWidth) / 2.0, (height() - capsuleHeight) / 2.0, capsuleWidth, capsuleHeight};
}

std::optional<QColor> FlowButton::fillColor() const {
  if (role_ == Role::primary) return toQColor(palette_.accent());
  return std::nullopt;
}

std::optional<QColor> FlowButton::borderColor() const {
  if (role_ == Role::destructive) return toQColor(palette_.danger());
  return std::nullopt;
}

QColor FlowButton::textColor() const {
  switch (role_) {
    case Role::primary: return toQColor(palette_.surface());
    case Role::quiet: return toQColor(palette_.textSecondary());
    case Role::destructive: return toQColor(palette_.danger());
  }
  return toQColor(palette_.textPrimary());
}

void FlowButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF capsule = capsuleRect();
  const double radius = capsule.height() / 2.0;
  if (const auto fill = fillColor()) {
    QPainterPath path;
    path.addRoundedRect(capsule, radius, radius);
    painter.fillPath(path, *fill);
  }
  if (const auto border = borderColor()) {
    // A line of width 1 drawn inside the capsule's edge.
    const QRectF inner = capsule.adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(*border, 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(inner, inner.height() / 2.0, inner.height() / 2.0);
  }
  painter.setPen(textColor());
  painter.setFont(font());
  const QRectF textRect = capsule.adjusted(kHorizontalPadding, kVerticalPadding, -kHorizontalPadding, -kVerticalPadding);
  painter.drawText(textRect, kTextFlags, text());
}

FlowScreenHeader::FlowScreenHeader(const std::string& title, const std::string& statusLine,
                                   const std::optional<std::string>& detail, const Palette& palette, double scale,
                                   QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(static_cast<int>(Tokens::Space::md));
  layout->addWidget(makeWindowLabel(title, scaledFont(Tokens::TypeSize::title, scale, QFont::DemiBold),
                                    toQColor(palette.textPrimary()), true));
  layout->addWidget(makeWindowLabel(statusLine, scaledFont(Tokens::TypeSize::body, scale),
                                    toQColor(palette.textSecondary()), true));
  if (detail) {
    layout->addWidget(makeWindowLabel(*detail, scaledFont(Tokens::TypeSize::body, scale),
                                      toQColor(palette.tertiaryReadable()), true));
  }
}

void paintSurface(QWidget& widget, const Palette& palette) {
  QPainter painter(&widget);
  painter.fillRect(widget.rect(), toQColor(palette.surfaceRaised()));
  if (palette.increasedContrast) {
    // Square corners, the whole 1-point line inside the edge.
    painter.setPen(QPen(toQColor(palette.outline()), 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(widget.rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }
}

}  // namespace ZozoridOziza::Views
