#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <QIcon>
#include <QPoint>

#include "RadedazAvu/ApplicationShellControlling.hpp"
#include "RadedazAvu/StatusItemLogic.hpp"
#include "ZozoridOziza/Views/ConversationFirstPopoverView.hpp"

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace RadedazAvu {

class PopoverWindow;

// The tray application: the tray icon (a StatusNotifierItem through QSystemTrayIcon) with its menu,
// the popover it opens (a frameless popup placed by `placePopover` that closes when the person clicks
// elsewhere), the popover's model, and the quit protocol. Everything the popover shows and does comes
// from the application shell's controller, made with the popover model. Without a tray (a desktop
// with no tray host) the popover is a small ordinary window opened at launch, and closing it quits.
// Main thread only.
class AppDelegate final : public ApplicationShellControlling::Presenting {
 public:
  struct Options {
    // Whether the desktop has a tray; by default what Qt finds.
    std::optional<bool> trayAvailable;
    // The data folder with "MenuBarIcon.svg"; by default the one beside the executable.
    std::optional<std::filesystem::path> resources;
    // Told once, when a quit begins (before the nodes are stopped).
    std::function<void()> quitting;
  };

  AppDelegate(ShellControllerFactory makeController, Options options);
  explicit AppDelegate(ShellControllerFactory makeController);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // The launch sequence: no quitting when the last window closes, preferences, the tray icon and its
  // menu, the popover, the Claude conversation observer, the composition of the runtime.
  void applicationDidFinishLaunching();

  void togglePanel(StatusClick click);
  void openPanelFromStatusMenu();
  void quitFromStatusMenu();
  // Another launch of the application handed over to this one: the popover opens (below the icon as
  // when it opens by itself) or, already open or without a tray, comes to the front.
  void openForAnotherLaunch();

  // Presenting
  void showContent(ZozoridOziza::ShellState state, std::shared_ptr<ZozoridOziza::RavededSetupModel> setupModel,
                   ZozoridOziza::PopoverCallbacks callbacks) override;
  void openPopoverSoon() override;
  void requestQuit() override;
  void alertOpening() override;
  void alertAnswered() override;

  // What tests and the composition root look at.
  const std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel>& popoverFlow() const { return popoverFlow_; }
  QWidget* popover() const;
  bool popoverShown() const;
  QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
  QMenu* statusMenu() const { return statusMenu_.get(); }
  const QIcon& statusIcon() const { return statusIcon_; }
  bool usesWindow() const { return !trayAvailable_; }
  bool terminationPending() const { return termination_.pending(); }
  // The quit has finished: the nodes ended (or their limit passed) and the application let go.
  bool terminated() const { return terminated_; }
  // The quit ended at its limit while a node still ran (stuck in a call that does not end).
  bool quitLeftNodesRunning() const { return termination_.leftNodesRunning(); }
  ApplicationShellControlling& controller() { return *controller_; }

 private:
  // Sizes and places the popover: below (or above) the icon when the tray says where it is; else at
  // the pointer after a click, or, for a popover that opens by itself, in the tray's corner.
  void fitPopover(bool withoutClick = false);
  // The popover that opens by itself waits until the tray says where the icon is, up to `deadline`.
  void openWhenTrayPlaced(std::chrono::steady_clock::time_point deadline);
  // A right press outside the open popover, which it closes; `global` is where, on the screen. On the
  // icon it shows the menu, and says so.
  bool rightPressOutsidePopover(QPoint global);
  std::optional<DownRect> iconFrame() const;
  void showPopover();
  void closePopover();
  // While the application's alert is open: brings it forward (true), as the person's way to the
  // popover leads to the alert that holds it.
  bool bringAlertForward();
  void finishTermination();
  QIcon loadStatusIcon() const;

  std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> popoverFlow_;
  std::unique_ptr<ApplicationShellControlling> controller_;
  bool trayAvailable_;
  std::filesystem::path resources_;
  std::unique_ptr<PopoverWindow> popover_;
  std::unique_ptr<QMenu> statusMenu_;
  std::unique_ptr<QSystemTrayIcon> statusItem_;
  QIcon statusIcon_;
  ApplicationTermination termination_;
  std::function<void()> quitting_;
  bool terminated_ = false;
  std::chrono::steady_clock::time_point popoverClosedAt_{};
  bool alertOpen_ = false;
  // Where the person was in the popover when the alert opened.
  std::optional<ZozoridOziza::Views::ConversationFirstPopoverView::Place> placeBeforeAlert_;
};

}  // namespace RadedazAvu
