#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "ZozoridOziza/OnboardingFlow.hpp"
#include "ZozoridOziza/Palette.hpp"
#include "ZozoridOziza/UninstallFlow.hpp"

namespace ZozoridOziza::Views {

class FlowButton;

// The content of the onboarding window: one screen's header and, on the screens that wait for the
// person, the primary button, which fires `onPrimary`. Exactly `width` wide, as tall as its content
// needs; extra height gathers at the bottom. Rebuilt from its inputs when the system's appearance
// changes; a new screen means a new view.
class OnboardingView final : public QWidget {
 public:
  OnboardingView(OnboardingScreen screen, std::optional<ColorScheme> scheme, std::optional<bool> increasedContrast,
                 std::optional<DynamicTypeSize> typeSize, double width, std::function<void()> onPrimary = {},
                 QWidget* parent = nullptr);

  const ResolvedAppearance& appearance() const { return appearance_; }
  // The primary button, or nothing on a screen that waits for a service.
  FlowButton* primaryButton() const { return primary_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();

  OnboardingScreen screen_;
  AppearanceOverrides overrides_;
  std::function<void()> onPrimary_;
  ResolvedAppearance appearance_;
  FlowButton* primary_ = nullptr;
};

// A safe and a destructive button side by side while they fit the width, the safe one leading and
// the destructive one at the trailing edge; stacked, safe above destructive, when they do not.
class FlowButtonPair final : public QWidget {
 public:
  FlowButtonPair(FlowButton* safe, FlowButton* destructive, QWidget* parent = nullptr);

  bool isStacked() const { return stacked_; }
  FlowButton* safe() const { return safe_; }
  FlowButton* destructive() const { return destructive_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int rowWidth() const;
  void place();

  FlowButton* safe_;
  FlowButton* destructive_;
  bool stacked_ = false;
};

// The content of the uninstall window: one screen's heading, and on the confirmation and waiting
// screens the inventories and the two answers. The safe answer also answers Return; the destructive
// one has no key.
class UninstallView final : public QWidget {
 public:
  UninstallView(UninstallScreen screen, std::optional<ColorScheme> scheme, std::optional<bool> increasedContrast,
                std::optional<DynamicTypeSize> typeSize, double width, std::function<void()> onDestructive = {},
                std::function<void()> onSafe = {}, QWidget* parent = nullptr);

  const ResolvedAppearance& appearance() const { return appearance_; }
  FlowButtonPair* buttons() const { return buttons_; }
  QWidget* callout() const { return callout_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void rebuild();

  UninstallScreen screen_;
  AppearanceOverrides overrides_;
  std::function<void()> onDestructive_;
  std::function<void()> onSafe_;
  ResolvedAppearance appearance_;
  FlowButtonPair* buttons_ = nullptr;
  QWidget* callout_ = nullptr;
};

// Small, fixed, titled windows around a flow view of 480 points, following the system's appearance,
// with callbacks that do nothing. The caller shows, keeps and closes them; closing hides the window
// and leaves it to its holder.
namespace FlowWindowFactory {
inline constexpr double contentWidth = 480;
std::unique_ptr<QWidget> makeOnboardingWindow(const OnboardingScreen& screen);
std::unique_ptr<QWidget> makeUninstallWindow(const UninstallScreen& screen);
}  // namespace FlowWindowFactory

}  // namespace ZozoridOziza::Views
