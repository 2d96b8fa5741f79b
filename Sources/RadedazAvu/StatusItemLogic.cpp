#include "RadedazAvu/StatusItemLogic.hpp"

#include <algorithm>
#include <memory>

namespace RadedazAvu {

using ZozoridOziza::ConversationFirstPopoverViewport;
using ZozoridOziza::ScreenRect;

ClickOutcome togglePanel(StatusClick click, bool popoverShown) {
  if (click == StatusClick::right) return {popoverShown, true, false};
  return popoverShown ? ClickOutcome{true, false, false} : ClickOutcome{false, false, true};
}

const std::vector<StatusMenuItem>& statusMenuItems() {
  static const std::vector<StatusMenuItem> items{
      {StatusMenuItem::Action::openPanel, "Abrir Corvane", ""},
      {StatusMenuItem::Action::separator, "", ""},
      {StatusMenuItem::Action::quit, "Cerrar Corvane", "q"},
  };
  return items;
}

PopoverPlacement placePopover(const std::optional<DownRect>& availableGeometry, const std::optional<DownRect>& anchor,
                              double typeScale) {
  if (!availableGeometry) return {ConversationFirstPopoverViewport::standard(), std::nullopt, false};
  const DownRect& visible = *availableGeometry;
  // Without the icon's frame, a point in the middle of the top edge stands for it.
  const DownRect icon = anchor.value_or(DownRect{visible.x + visible.width / 2, visible.y, 1, 1});
  const double iconMiddle = icon.y + icon.height / 2;
  const bool upwards = iconMiddle > visible.y + visible.height / 2;

  ConversationFirstPopoverViewport viewport;
  if (upwards) {
    // Measured from the top: the "minimum y" values are the top edges, so `fitted` sees the room
    // between the top of the screen and the top of the icon.
    viewport = ConversationFirstPopoverViewport::fitted(ScreenRect{visible.x, visible.y, visible.width, visible.height},
                                                        ScreenRect{icon.x, icon.y, icon.width, icon.height}, typeScale);
  } else {
    // Turned over: a y that grows upwards is the negated bottom edge.
    viewport = ConversationFirstPopoverViewport::fitted(
        ScreenRect{visible.x, -visible.bottom(), visible.width, visible.height},
        ScreenRect{icon.x, -icon.bottom(), icon.width, icon.height}, typeScale);
  }

  // Centred under (or over) the icon, 9 points from it, kept 12 points inside the screen's sides
  // and inside its top and bottom.
  constexpr double gap = 9;
  constexpr double side = 12;
  double x = icon.x + icon.width / 2 - viewport.width / 2;
  x = std::max(visible.x + side, std::min(x, visible.right() - side - viewport.width));
  double y = upwards ? icon.y - gap - viewport.height : icon.bottom() + gap;
  y = std::max(visible.y, std::min(y, visible.bottom() - viewport.height));
  return {viewport, DownRect{x, y, viewport.width, viewport.height}, upwards};
}

bool trayReportsIcon(const std::optional<DownRect>& icon) {
  if (!icon || icon->width <= 0 || icon->height <= 0) return false;
  return !(icon->x == 0 && icon->y == 0);
}

bool pointOnIcon(const std::optional<DownRect>& icon, double x, double y) {
  if (!trayReportsIcon(icon)) return false;
  return x >= icon->x && x < icon->right() && y >= icon->y && y < icon->bottom();
}

DownRect trayCornerAnchor(const DownRect& screen, const DownRect& available) {
  if (available.y > screen.y) return {available.right() - 1, screen.y, 1, available.y - screen.y};
  if (available.bottom() < screen.bottom()) {
    return {available.right() - 1, available.bottom(), 1, screen.bottom() - available.bottom()};
  }
  if (available.x > screen.x) return {screen.x, available.y, available.x - screen.x, 1};
  if (available.right() < screen.right()) return {available.right(), available.y, screen.right() - available.right(), 1};
  return {available.right() - 1, available.y, 1, 1};
}

ApplicationTermination::Reply ApplicationTermination::shouldTerminate(ApplicationShellControlling& controller) {
  if (*pending_) return Reply::later;
  if (!controller.hasNodeTasks()) return Reply::now;
  *pending_ = true;
  // Whichever comes first, the nodes' end or the limit, finishes the quit; the other does nothing.
  auto finished = std::make_shared<bool>(false);
  auto finish = [finished, &controller, terminate = terminate_, leftRunning = leftNodesRunning_](bool limit) {
    if (*finished) return;
    *finished = true;
    *leftRunning = limit;
    controller.dropActiveRuntime();
    terminate();
  };
  controller.cancelNodeTasks([finish] { finish(false); });
  schedule_(std::chrono::duration_cast<std::chrono::milliseconds>(nodeWaitLimit), [finish] { finish(true); });
  return Reply::later;
}

}  // namespace RadedazAvu
