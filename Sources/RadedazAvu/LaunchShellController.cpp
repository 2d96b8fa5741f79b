/*
 * Builds the account setup form and hands it to the presenter with the shell state. composeRaveded
 * is the entry to that path: it replaces the loading state, picks the setup mode from whether an
 * identity file exists, and calls presentSetup, which makes the model and has installPanel show
 * it. State and model must both be set before installPanel runs, because it passes on whatever the
 * members hold.
 */
#include "RadedazAvu/LaunchShellController.hpp"

#include <stdexcept>
#include <system_error>

#include "ZozoridOziza/LocalHostName.hpp"
#include "ZozoridOziza/Views/QtPlatform.hpp"

namespace RadedazAvu {

namespace {

// SEAM — the runtime's coordinator is not part of this executable yet: every attempt fails, and the
// form says that it could not connect.
class UnavailableCoordinator final : public ZozoridOziza::RavededSetupCoordinating {
 public:
  void beginEnrolment(const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, ZozoridOziza::PasswordEnrolmentMode) override {
    throw std::runtime_error("the device runtime is not available in this build");
  }
  ZozoridOziza::ActiveRuntimeHandle completePasswordEnrolment() override {
    throw std::runtime_error("the device runtime is not available in this build");
  }
  ZozoridOziza::ActiveRuntimeHandle restoreAuthority(const std::string&, const std::string&) override {
    throw std::runtime_error("the device runtime is not available in this build");
  }
  // Answers false for every exception, so the failures thrown above are not mistaken for a runtime
  // that is already running.
  bool isRuntimeAlreadyActive(const std::exception&) const override { return false; }
};

ZozoridOziza::ShellState composedState() {
  const auto host = ZozoridOziza::LocalHostName::localizedName();
  // An absent host name and an empty one both fall back to the fixed label.
  return ZozoridOziza::ShellState(false, ZozoridOziza::ShellState::Phase::empty, {}, "Corvane Zedi",
                                  host && !host->empty() ? *host : "This Mac");
}

}  // namespace

// The state starts as loading and stays so until composeRaveded. The two executors are made once
// here and shared by each setup model built later.
LaunchShellController::LaunchShellController(std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> popoverFlow,
                                             std::string profileName, std::filesystem::path applicationSupport,
                                             std::string publicAPIBaseURI)
    : popoverFlow_(std::move(popoverFlow)),
      profileName_(std::move(profileName)),
      applicationSupport_(std::move(applicationSupport)),
      publicAPIBaseURI_(std::move(publicAPIBaseURI)),
      state_(false, ZozoridOziza::ShellState::Phase::loading, {}, "Corvane Zedi", "This Mac"),
      mainExecutor_(std::make_shared<ZozoridOziza::Views::QtMainExecutor>()),
      coordinatorExecutor_(std::make_shared<ZozoridOziza::SerialThreadExecutor>()) {}

// Only builds the path; nothing is created or read. The profile name is one folder in it, so each
// profile has its own identity file.
std::filesystem::path LaunchShellController::deviceIdentityFile() const {
  return applicationSupport_ / "Corvane" / "profiles" / profileName_ / "v1" / "credentials" / "device-identity.json";
}

void LaunchShellController::composeRaveded() {
  state_ = composedState();
  std::error_code error;
  // With the error code, a path that can't be examined gives false instead of throwing, and setup
  // then starts in firstDevice mode.
  const bool stored = std::filesystem::exists(deviceIdentityFile(), error);
  presentSetup(stored ? ZozoridOziza::RavededSetupMode::restoreAuthority : ZozoridOziza::RavededSetupMode::firstDevice);
}

// Each call replaces the previous model and coordinator. The panel is installed before the popover
// is asked to open, so the new form is already in place.
void LaunchShellController::presentSetup(ZozoridOziza::RavededSetupMode mode) {
  setupModel_ = ZozoridOziza::RavededSetupModel::make(mode, std::make_shared<UnavailableCoordinator>(),
                                                      publicAPIBaseURI_, nullptr,
                                                      {mainExecutor_, coordinatorExecutor_});
  installPanel();
  if (presenter_) presenter_->openPopoverSoon();
}

void LaunchShellController::installPanel() {
  // Without a presenter this does nothing, and the state and model stay in the members for a later
  // call.
  if (!presenter_) return;
  ZozoridOziza::PopoverCallbacks callbacks;
  // Captures a copy of the presenter pointer instead of this, so the callback doesn't read the
  // controller's members when it runs.
  callbacks.onQuit = [presenter = presenter_] { presenter->requestQuit(); };
  presenter_->showContent(state_, setupModel_, std::move(callbacks));
}

}  // namespace RadedazAvu
