#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "RadedazAvu/ApplicationShellControlling.hpp"
#include "ZozoridOziza/Executing.hpp"

namespace RadedazAvu {

// SEAM — stands in for the application shell's controller until the runtime it composes is part of
// this executable. It does the launch path only: it decides from the stored device identity file of
// the application's profile whether the set-up form opens for a first device (no file) or to restore
// this computer (a file exists; resuming the stored authority needs the runtime), shows the form and
// opens the popover, and quits when asked. The form's coordinator refuses every attempt
// (RavededSetupCoordinating, below), so a submitted form shows its connection failure. Nodes, the
// participant refresh, the popover's actions, preferences and sign-out are the real controller's.
class LaunchShellController final : public ApplicationShellControlling {
 public:
  // `applicationSupport` is the per-user data root (PlatformPaths::applicationSupportDirectory()).
  LaunchShellController(std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> popoverFlow,
                        std::string profileName, std::filesystem::path applicationSupport,
                        std::string publicAPIBaseURI);

  void attach(Presenting& presenter) override { presenter_ = &presenter; }
  void restorePreferences() override {}
  void installClaudeConversationObserver() override {}
  void composeRaveded() override;
  bool hasNodeTasks() const override { return false; }
  void cancelNodeTasks(std::function<void()> ended) override { ended(); }
  void dropActiveRuntime() override {}
  void applicationWillTerminate() override {}

  // <data root>/Corvane/profiles/<profile>/v1/credentials/device-identity.json
  std::filesystem::path deviceIdentityFile() const;

 private:
  void presentSetup(ZozoridOziza::RavededSetupMode mode);
  void installPanel();

  std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> popoverFlow_;
  std::string profileName_;
  std::filesystem::path applicationSupport_;
  std::string publicAPIBaseURI_;
  Presenting* presenter_ = nullptr;
  ZozoridOziza::ShellState state_;
  std::shared_ptr<ZozoridOziza::RavededSetupModel> setupModel_;
  std::shared_ptr<ZozoridOziza::Executing> mainExecutor_;
  std::shared_ptr<ZozoridOziza::Executing> coordinatorExecutor_;
};

}  // namespace RadedazAvu
