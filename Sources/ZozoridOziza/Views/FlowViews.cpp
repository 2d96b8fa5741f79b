/*
 * Builds the onboarding and uninstall views from a screen value and wraps either one in a
 * fixed-size window. Each view resolves its appearance, then fills a vertical frame with a header,
 * the parts its screen calls for and a stretch. A palette or font event makes the view resolve
 * again, and it is torn down and rebuilt when the result differs from the one drawn. Callbacks are
 * kept in the view, so they outlast the buttons that a rebuild replaces. FlowButtonPair places its
 * two buttons itself, without a layout, and applies one width test to both measuring and placing.
 */
#include "ZozoridOziza/Views/FlowViews.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "CorvaneDesignTokens/Tokens.hpp"
#include "ZozoridOziza/Views/AccessibleElements.hpp"
#include "ZozoridOziza/Views/FlowKit.hpp"
#include "ZozoridOziza/Views/WindowLook.hpp"

namespace ZozoridOziza::Views {

namespace {

namespace Tokens = CorvaneDesignTokens::DesignTokens;

constexpr int kStackSpacing = 20;
constexpr int kPairRowSpacing = 20;
constexpr int kPairMinimumGap = 32;
constexpr int kPairColumnSpacing = 12;

// Removes the layout and every child, so that a view can be built again from its inputs.
void clear(QWidget& widget) {
  // Deleting the layout leaves the widgets it arranged alive as children of the view, so the loop
  // deals with them one by one.
  delete widget.layout();
  for (QObject* child : widget.children()) {
    if (auto* childWidget = qobject_cast<QWidget*>(child)) {
      // The old children stay until control returns to the event loop, so they are hidden at once
      // to keep them from showing beside the new ones. Deferring the deletion also leaves the
      // child list unchanged while the loop walks it.
      childWidget->hide();
      childWidget->deleteLater();
    }
  }
}

// A widget holds one layout at a time, so clear() must have removed the old one before this
// installs another. In a view 480 wide the side margins leave 480 - 24 - 24 = 432 for the content.
QVBoxLayout* frameLayout(QWidget& widget) {
  auto* layout = new QVBoxLayout(&widget);
  // Top 26, leading 24, bottom 20, trailing 24.
  layout->setContentsMargins(24, 26, 24, 20);
  layout->setSpacing(kStackSpacing);
  return layout;
}

// A match means that the appearance may have changed, not that it has; the callers resolve again
// and compare before they rebuild.
bool appearanceChanged(const QEvent* event) {
  return event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
         event->type() == QEvent::ApplicationFontChange;
}

// A titled list with bullets; one accessible element whose label is the header and the lines.
QWidget* inventory(const UninstallViewContent::Inventory& content, const Palette& palette, double scale) {
  auto* box = new AccessibleLeaf;
  box->setAccessibleName(qs(content.accessibilityLabel()));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(makeWindowLabel(content.header, scaledFont(12, scale, QFont::DemiBold),
                                    toQColor(palette.tertiaryReadable()), true));
  for (const std::string& line : content.lines) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* bullet =
        makeWindowLabel("\u00B7", scaledFont(13, scale), toQColor(palette.tertiaryReadable()), false);
    bullet->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    row->addWidget(bullet, 0, Qt::AlignTop);
    auto* text = makeWindowLabel(line, scaledFont(13, scale),
                                 toQColor(palette.color(Tokens::WarmSlate::textSecondary)), true);
    // The stretch of 1 gives the text the width that the bullet leaves, so wrapped lines stay
    // clear of the bullet, which keeps to the first line.
    row->addWidget(text, 1, Qt::AlignTop);
    layout->addLayout(row);
  }
  return box;
}

// The freeze warning on a wash-coloured rounded card.
class Callout final : public QWidget {
 public:
  Callout(const std::string& text, const Palette& palette, double scale) : palette_(palette) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(makeWindowLabel(text, scaledFont(13, scale),
                                      toQColor(palette.color(Tokens::WarmSlate::textPrimary)), true));
  }

 protected:
  // Qt paints a parent before its children, so the card lies beneath the label.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), Tokens::Radius::control, Tokens::Radius::control);
    painter.fillPath(path, toQColor(palette_.color(Tokens::WarmSlate::wash)));
  }

 private:
  // Held by value because painting comes after construction, and a rebuild replaces the view's
  // palette while the old card may still await deletion.
  Palette palette_;
};

}  // namespace

// rebuild() reads the screen and the overrides, so it runs last, once the members are set. The
// body uses screen_ because the argument has been moved from. A fractional width is cut to whole
// pixels.
OnboardingView::OnboardingView(OnboardingScreen screen, std::optional<ColorScheme> scheme,
                               std::optional<bool> increasedContrast, std::optional<DynamicTypeSize> typeSize,
                               double width, std::function<void()> onPrimary, QWidget* parent)
    : QWidget(parent),
      screen_(std::move(screen)),
      overrides_{scheme, increasedContrast, typeSize},
      onPrimary_(std::move(onPrimary)) {
  setFixedWidth(static_cast<int>(width));
  setAccessibleName(qs(screen_.accessibilityLabel()));
  rebuild();
}

void OnboardingView::rebuild() {
  clear(*this);
  // Kept in a member because paintEvent() fills from its palette and changeEvent() compares
  // against it.
  appearance_ = ResolvedAppearance::resolve(overrides_, environmentOf(*this));
  const Palette& palette = appearance_.palette;
  auto* layout = frameLayout(*this);
  layout->addWidget(new FlowScreenHeader(screen_.title(), screen_.statusLine(), onboardingDetail(screen_), palette,
                                         appearance_.scale));
  // The old button is already waiting for deletion, so the pointer is cleared first; on a screen
  // without a primary action it stays null.
  primary_ = nullptr;
  if (const auto action = screen_.primaryAction()) {
    primary_ = new FlowButton(*action, FlowButton::Role::primary, palette, appearance_.scale, [this] {
      // The callback defaults to an empty function, and calling an empty std::function throws.
      if (onPrimary_) onPrimary_();
    });
    layout->addWidget(primary_, 0, Qt::AlignLeft);
  }
  layout->addStretch(1);
  update();
}

void OnboardingView::paintEvent(QPaintEvent*) { paintSurface(*this, appearance_.palette); }

void OnboardingView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (appearanceChanged(event)) {
    const auto next = ResolvedAppearance::resolve(overrides_, environmentOf(*this));
    // One change of appearance can arrive as several events. Comparing the resolved results avoids
    // rebuilding, and so losing the focus, when nothing drawn would differ.
    if (!(next == appearance_)) rebuild();
  }
}

// Takes both buttons over as children, so neither pointer may be null. The size policy tells
// layouts that the height depends on the width, in line with hasHeightForWidth().
FlowButtonPair::FlowButtonPair(FlowButton* safe, FlowButton* destructive, QWidget* parent)
    : QWidget(parent), safe_(safe), destructive_(destructive) {
  safe_->setParent(this);
  destructive_->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The narrowest width for a side-by-side row: both buttons plus 20 + 32 + 20 = 72 between them.
// Buttons 120 and 150 wide need 342. In the 432 that a 480 wide view offers, a pair stacks once
// the two widths add up to more than 360.
int FlowButtonPair::rowWidth() const {
  return safe_->sizeHint().width() + kPairRowSpacing + kPairMinimumGap + kPairRowSpacing +
         destructive_->sizeHint().width();
}

QSize FlowButtonPair::sizeHint() const {
  return {rowWidth(), std::max(safe_->sizeHint().height(), destructive_->sizeHint().height())};
}

// Measured for the stacked form, so that a layout may squeeze the pair below its row width: the
// wider of the two minimum widths, and both heights with 12 between.
QSize FlowButtonPair::minimumSizeHint() const {
  return {std::max(safe_->minimumSizeHint().width(), destructive_->minimumSizeHint().width()),
          safe_->minimumSizeHint().height() + kPairColumnSpacing + destructive_->minimumSizeHint().height()};
}

// Must choose between row and stack exactly as place() does, or the height reserved would not fit
// the arrangement. Stacked buttons 28 and 46 high need 28 + 12 + 46 = 86.
int FlowButtonPair::heightForWidth(int width) const {
  if (width >= rowWidth()) return sizeHint().height();
  const int safeWidth = safe_->naturalWidth(width);
  const int destructiveWidth = destructive_->naturalWidth(width);
  return safe_->heightForWidth(safeWidth) + kPairColumnSpacing + destructive_->heightForWidth(destructiveWidth);
}

// Placement happens on resize, so isStacked() reports false until the pair has first been given a
// size.
void FlowButtonPair::resizeEvent(QResizeEvent*) { place(); }

void FlowButtonPair::place() {
  const int w = width();
  stacked_ = w < rowWidth();
  if (!stacked_) {
    const QSize safe = safe_->sizeHint();
    const QSize destructive = destructive_->sizeHint();
    // The lower button is centred on the taller one: with heights 28 and 36 the first sits at y =
    // 4. The destructive button ends at the right edge, so in a width of 432 one 150 wide starts
    // at x = 282.
    const int rowHeight = std::max(safe.height(), destructive.height());
    safe_->setGeometry(0, (rowHeight - safe.height()) / 2, safe.width(), safe.height());
    destructive_->setGeometry(w - destructive.width(), (rowHeight - destructive.height()) / 2, destructive.width(),
                              destructive.height());
    return;
  }
  const int safeWidth = safe_->naturalWidth(w);
  const int safeHeight = safe_->heightForWidth(safeWidth);
  safe_->setGeometry(0, 0, safeWidth, safeHeight);
  const int destructiveWidth = destructive_->naturalWidth(w);
  destructive_->setGeometry(0, safeHeight + kPairColumnSpacing, destructiveWidth,
                            destructive_->heightForWidth(destructiveWidth));
}

UninstallView::UninstallView(UninstallScreen screen, std::optional<ColorScheme> scheme,
                             std::optional<bool> increasedContrast, std::optional<DynamicTypeSize> typeSize,
                             double width, std::function<void()> onDestructive, std::function<void()> onSafe,
                             QWidget* parent)
    : QWidget(parent),
      screen_(std::move(screen)),
      overrides_{scheme, increasedContrast, typeSize},
      onDestructive_(std::move(onDestructive)),
      onSafe_(std::move(onSafe)) {
  setFixedWidth(static_cast<int>(width));
  setAccessibleName(qs(screen_.accessibilityLabel()));
  // Return reaches the view from any child that does not take it.
  setFocusPolicy(Qt::StrongFocus);
  rebuild();
}

void UninstallView::rebuild() {
  clear(*this);
  appearance_ = ResolvedAppearance::resolve(overrides_, environmentOf(*this));
  const Palette& palette = appearance_.palette;
  const double scale = appearance_.scale;
  auto* layout = frameLayout(*this);
  layout->addWidget(new FlowScreenHeader(screen_.title(), screen_.statusLine(), std::nullopt, palette, scale));
  const auto body = UninstallViewContent::body(screen_);
  // Both pointers are reset before the body is examined, since keyPressEvent() takes a non-null
  // buttons_ to mean that there is a button to press.
  callout_ = nullptr;
  if (body.callout) {
    callout_ = new Callout(*body.callout, palette, scale);
    layout->addWidget(callout_);
  }
  for (const auto& list : body.inventories) layout->addWidget(inventory(list, palette, scale));
  buttons_ = nullptr;
  if (body.buttons) {
    auto* safe = new FlowButton(body.buttons->safeTitle,
                                body.buttons->safeIsPrimary ? FlowButton::Role::primary : FlowButton::Role::quiet,
                                palette, scale, [this] {
                                  if (onSafe_) onSafe_();
                                });
    auto* destructive = new FlowButton(body.buttons->destructiveTitle, FlowButton::Role::destructive, palette, scale,
                                       [this] {
                                         if (onDestructive_) onDestructive_();
                                       });
    // The buttons are created without a parent; the pair adopts them, and the layout then makes
    // the pair a child of this view.
    buttons_ = new FlowButtonPair(safe, destructive);
    layout->addWidget(buttons_);
  }
  layout->addStretch(1);
  update();
}

void UninstallView::paintEvent(QPaintEvent*) { paintSurface(*this, appearance_.palette); }

void UninstallView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (appearanceChanged(event)) {
    const auto next = ResolvedAppearance::resolve(overrides_, environmentOf(*this));
    if (!(next == appearance_)) rebuild();
  }
}

void UninstallView::keyPressEvent(QKeyEvent* event) {
  // The safe answer is the default action; screens without buttons have none.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier &&
      buttons_) {
    // Clicking the button takes the same path as a mouse press, so a disabled button would ignore
    // it too.
    buttons_->safe()->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

namespace FlowWindowFactory {

namespace {
std::unique_ptr<QWidget> window(QWidget* content, const char* title) {
  // CustomizeWindowHint drops the default decorations, leaving the title and close button named
  // here and no minimise or maximise button.
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                       Qt::WindowCloseButtonHint);
  window->setWindowTitle(QString::fromUtf8(title));
  // The returned unique_ptr owns the window; if closing also deleted it, it would be destroyed
  // twice.
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  // The window takes the size its content needs and cannot be resized.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // Adding the content makes it a child of the window, which then deletes it.
  layout->addWidget(content);
  return window;
}
}  // namespace

// The view takes its screen by value, so the caller's need not outlive this call.
std::unique_ptr<QWidget> makeOnboardingWindow(const OnboardingScreen& screen) {
  return window(new OnboardingView(screen, std::nullopt, std::nullopt, std::nullopt, contentWidth, [] {}), "Corvane");
}

std::unique_ptr<QWidget> makeUninstallWindow(const UninstallScreen& screen) {
  return window(new UninstallView(screen, std::nullopt, std::nullopt, std::nullopt, contentWidth, [] {}, [] {}),
                "Remove Corvane");
}

}  // namespace FlowWindowFactory

}  // namespace ZozoridOziza::Views
