#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "RadedazAvu/ApplicationShellControlling.hpp"
#include "ZozoridOziza/ConversationFirstPopover.hpp"

namespace RadedazAvu {

// The tray icon's rules, free of Qt.

// A click on the tray icon: a right click closes a shown popover and shows the menu; any other
// click opens a closed popover below (or above) the icon and closes a shown one.
enum class StatusClick { left, right, none };
struct ClickOutcome {
  bool closePopover = false;
  bool showMenu = false;
  bool openPopover = false;
  bool operator==(const ClickOutcome&) const = default;
};
ClickOutcome togglePanel(StatusClick click, bool popoverShown);

// The tray menu: "Abrir Corvane", a separator, "Cerrar Corvane" with the quit shortcut.
struct StatusMenuItem {
  enum class Action { openPanel, separator, quit } action;
  std::string title;
  std::string keyEquivalent;  // "q" with the platform's command modifier (Ctrl on Linux), or ""
};
const std::vector<StatusMenuItem>& statusMenuItems();

// A rectangle in Qt's screen coordinates: origin at the top left, y growing downwards.
struct DownRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double bottom() const { return y + height; }
  double right() const { return x + width; }
  bool operator==(const DownRect&) const = default;
};

// Where the popover goes: its size, from ConversationFirstPopoverViewport::fitted, and its top-left
// corner. Qt's coordinates grow downwards, so the rectangles are turned over before `fitted` sees
// them. A tray at the top of the screen gets the room below the icon; a panel at the bottom of the
// screen gets the room above it (the rectangles are measured from the top instead) and the popover
// opens upwards. Without a screen the popover has the standard size and no position of its own.
// `typeScale` is the popover's type scale: larger text makes it taller where the screen has room.
struct PopoverPlacement {
  ZozoridOziza::ConversationFirstPopoverViewport viewport;
  std::optional<DownRect> frame;  // the popover's frame, when placed
  bool opensUpwards = false;
  bool operator==(const PopoverPlacement&) const = default;
};
PopoverPlacement placePopover(const std::optional<DownRect>& availableGeometry, const std::optional<DownRect>& anchor,
                              double typeScale = 1.0);

// Whether the tray has said where its icon is. Until a tray embeds the icon, Qt reports the icon
// window's own frame at the screen's origin, or no frame at all; a non-empty frame anywhere else is
// the icon's place.
bool trayReportsIcon(const std::optional<DownRect>& icon);

// Whether a point (Qt's screen coordinates) lies on the icon, as far as the tray has said where it is.
// While the popover is open, a press on the icon is the popup's own (it closes the popup and never
// reaches the icon), so the popover decides from this whether it was the icon's right click.
bool pointOnIcon(const std::optional<DownRect>& icon, double x, double y);

// How long the popover that opens by itself waits for the tray to say where the icon is, and how
// often it asks.
inline constexpr std::chrono::milliseconds trayPlacementWait{2000};
inline constexpr std::chrono::milliseconds trayPlacementPoll{50};

// Where the tray lies when it does not say: at the right end of the screen edge that a panel
// reserves (the strip between the screen's frame and its available area: top, then bottom, left,
// right), or at the top right corner of the available area when no edge is reserved. The result is
// an anchor for `placePopover`, so that the popover opens in that corner, inside the available area.
DownRect trayCornerAnchor(const DownRect& screen, const DownRect& available);

// The quit protocol. The first quit with no node task terminates at once; a quit while nodes run
// cancels them (and the participant refresh), answers "later", and lets the application terminate
// once both node tasks have ended and the runtime was dropped — or, when a node does not end within
// the limit, drops the runtime and terminates anyway, so that a node stuck in a blocking call
// cannot keep the application from quitting. Every later quit is answered "later" and starts nothing.
class ApplicationTermination {
 public:
  enum class Reply { now, later };
  // The whole quit's limit, which a watchdog of its own keeps (QuitWatchdog), and the part of it the
  // nodes are waited for on the main thread, so that what follows their end still fits in it.
  static constexpr std::chrono::seconds quitLimit{10};
  static constexpr std::chrono::seconds nodeWaitLimit{8};

  // `schedule(delay, work)` runs work later on the main thread; `terminate` ends the application.
  ApplicationTermination(std::function<void(std::chrono::milliseconds, std::function<void()>)> schedule,
                         std::function<void()> terminate)
      : schedule_(std::move(schedule)), terminate_(std::move(terminate)) {}

  Reply shouldTerminate(ApplicationShellControlling& controller);
  bool pending() const { return *pending_; }
  // Whether the limit, not the nodes' end, finished the quit: a node still runs, and the process
  // ends without waiting for it.
  bool leftNodesRunning() const { return *leftNodesRunning_; }

 private:
  std::function<void(std::chrono::milliseconds, std::function<void()>)> schedule_;
  std::function<void()> terminate_;
  std::shared_ptr<bool> pending_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> leftNodesRunning_ = std::make_shared<bool>(false);
};

}  // namespace RadedazAvu
