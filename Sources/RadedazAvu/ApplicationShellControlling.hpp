#pragma once

#include <functional>
#include <memory>

#include "ZozoridOziza/ConversationFirstPopover.hpp"
#include "ZozoridOziza/ConversationFirstPopoverScreens.hpp"
#include "ZozoridOziza/RavededSetupModel.hpp"
#include "ZozoridOziza/ShellState.hpp"

namespace RadedazAvu {

// What the tray application (AppDelegate) needs of the application shell's controller: the logic of
// composition and activation, the provider nodes, the participant refresh, the popover's actions,
// sign-out and preferences, all free of Qt. The controller is made with the application's one popover
// model, which it writes from its actions; it draws nothing itself but hands the delegate what the
// popover shows through `Presenting`. Everything runs on the main thread.
class ApplicationShellControlling {
 public:
  // The delegate's side.
  class Presenting {
   public:
    virtual ~Presenting() = default;
    // Rebuilds the popover's content over this state, set-up model (none: the screens) and the eleven
    // callbacks; a shown popover shows the new content at once ("installPanel").
    virtual void showContent(ZozoridOziza::ShellState state, std::shared_ptr<ZozoridOziza::RavededSetupModel> setupModel,
                             ZozoridOziza::PopoverCallbacks callbacks) = 0;
    // On the next turn of the main loop, when the tray icon exists and the popover is not shown: fits
    // and shows it, as a click would (the set-up form opens by itself).
    virtual void openPopoverSoon() = 0;
    // Asks the application to quit, which enters the termination protocol ("onQuit").
    virtual void requestQuit() = 0;
    // The application's alert is about to open: the popover gives way to it, keeping where the person
    // was, and while it is open the tray icon (or another launch) brings the alert forward.
    virtual void alertOpening() {}
    // The alert was answered: the popover opens again where the person was, the keyboard (with its
    // ring) on the control that asked for the alert.
    virtual void alertAnswered() {}
  };

  virtual ~ApplicationShellControlling() = default;

  virtual void attach(Presenting& presenter) = 0;

  // Launch, in this order after the tray icon exists: the preferences into the popover model and
  // launch at login restored; the Claude conversation observer; the composition of the runtime.
  virtual void restorePreferences() = 0;
  virtual void installClaudeConversationObserver() = 0;
  virtual void composeRaveded() = 0;

  // Termination. Whether a node task of either profile exists (one that already ended counts).
  virtual bool hasNodeTasks() const = 0;
  // Cancels both node tasks and the participant refresh and clears their fields; calls `ended` on the
  // main thread once both node tasks have ended (at once when they already have).
  virtual void cancelNodeTasks(std::function<void()> ended) = 0;
  virtual void dropActiveRuntime() = 0;
  // The last clean-up: cancels the refresh, removes the liveness evidence of the active runtime's
  // registrations (when they can be read) and drops the runtime.
  virtual void applicationWillTerminate() = 0;
};

using ShellControllerFactory = std::function<std::unique_ptr<ApplicationShellControlling>(
    std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> popoverFlow)>;

}  // namespace RadedazAvu
