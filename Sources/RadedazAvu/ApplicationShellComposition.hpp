#pragma once

// The real collaborators of the application shell's controller and the one function that puts the
// tray application's controller together from them.

#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "RadedazAvu/ApplicationShellController.hpp"
#include "RadedazAvu/DizevuNode.hpp"
#include "ZozoridOziza/RavededRuntime.hpp"
#include "ZozoridOziza/RavededSetupCoordination.hpp"

namespace RadedazAvu {

// The running device runtime behind the shell's view of it.
class ActiveRuntimeShell final : public ShellRuntime {
 public:
  explicit ActiveRuntimeShell(ZozoridOziza::ActiveRuntimeHandle runtime) : runtime_(std::move(runtime)) {}

  std::vector<CorvaneRaveded::StoredMCPRegistration> localRegistrations() const override;
  CorvaneRaveded::WireRoster::Snapshot latestRoster(const std::string& dizevuID) const override;
  std::string invitationToken(const std::string& dizevuName, std::int64_t expiresAfter) const override;
  std::vector<PendingAdmission> pendingAdmissions() const override;
  void publishPendingAdmissions(const std::string& dizevuName) const override;
  CorvaneRaveded::OperationResult removeAI(const std::string& dizevuID, const std::string& aiID) const override;
  CorvaneRaveded::OperationResult removeAIForRequest(const std::string& dizevuID, const std::string& aiID,
                                                     const std::string& requestID) const override {
    bool replaced = false;
    auto result = runtime_->removeAI(dizevuID, aiID, requestID, &replaced);
    if (replaced) {
      std::lock_guard lock(replacedMutex_);
      replaced_.push_back(dizevuID);
    }
    return result;
  }
  std::vector<std::string> takeRemovalsThatReplacedAChange() const override {
    std::lock_guard lock(replacedMutex_);
    return std::exchange(replaced_, {});
  }
  void giveBackRemovalsThatReplacedAChange(std::vector<std::string> dizevuIDs) const override {
    std::lock_guard lock(replacedMutex_);
    replaced_.insert(replaced_.begin(), dizevuIDs.begin(), dizevuIDs.end());
  }
  std::optional<ZozoridOziza::PendingRosterChange> pendingRosterChange(
      const std::string& dizevuID) const override {
    return runtime_->pendingRosterChange(dizevuID);
  }
  std::vector<CorvaneRaveded::StoredMCPRegistration> registerAdmittedJoins() const override {
    return runtime_->registerAdmittedJoins();
  }
  std::vector<CorvaneRaveded::StoredMCPRegistration> lookAtKeptJoins(
      std::vector<CorvaneRaveded::StoredMCPRegistration>& overtaken) const override {
    return runtime_->registerAdmittedJoins(&overtaken);
  }
  std::vector<CorvaneRaveded::StoredMCPRegistration> forgetAIsRemovedElsewhere(
      const std::map<std::string, std::vector<CorvaneRaveded::WireRoster::Member>>& rosters) const override {
    return runtime_->forgetAIsRemovedElsewhere(rosters);
  }
  void forgetRemovalsNamed(const std::string& dizevuName) const override { runtime_->forgetRemovalsNamed(dizevuName); }
  bool nameHeldByKeptJoin(const std::string& dizevuName) const override {
    return runtime_->nameHeldByKeptJoin(dizevuName);
  }
  std::string invitationTokenForDizevu(const std::string& dizevuID, std::int64_t expiresAfter) const override;
  ParkedMessagesLook lookAfterParkedMessages() const override;
  std::vector<std::filesystem::path> takeSetAsideJoinRecords() const override {
    return runtime_->fields().joins ? runtime_->fields().joins->takeSetAside() : std::vector<std::filesystem::path>{};
  }
  ZozoridOziza::ActiveRuntimeHandle handle() const override { return runtime_; }
  std::string accountID() const override;
  std::string deviceID() const override;

 private:
  ZozoridOziza::ActiveRuntimeHandle runtime_;
  // Removals run off the main thread; the refresh takes what they met on another.
  mutable std::mutex replacedMutex_;
  mutable std::vector<std::string> replaced_;
};

// The profile's runtime coordinator behind the shell's view of it; the set-up form drives the same
// coordinator.
class RuntimeCoordinatorShell final : public ShellCoordinating {
 public:
  explicit RuntimeCoordinatorShell(std::shared_ptr<ZozoridOziza::RavededRuntimeCoordinator> coordinator);

  std::shared_ptr<ShellRuntime> resumePersistedAuthority() override;
  std::vector<CorvaneRaveded::StoredMCPRegistration> persistedRegistrations() override;
  bool isRuntimeAlreadyActive(const std::exception& error) const override;
  std::shared_ptr<ZozoridOziza::RavededSetupCoordinating> setup() override { return setup_; }
  std::shared_ptr<ShellRuntime> adopt(ZozoridOziza::ActiveRuntimeHandle runtime) override;

 private:
  std::shared_ptr<ZozoridOziza::RavededRuntimeCoordinator> coordinator_;
  std::shared_ptr<ZozoridOziza::RavededRuntimeSetupCoordinator> setup_;
};

// Each node run on a thread of its own: `DizevuNode::run` over the active runtime until it fails or
// its stop is requested; its end is posted to the main thread. Dropping a run stops it and waits for
// its thread.
class DizevuNodeLauncher final : public ProviderNodeLaunching {
 public:
  // A run's end is posted to `tasks` while it lives: a run whose thread ends after the application let
  // `tasks` go (a run still owned by work dropped at the application's end) has no main thread left
  // to tell, and tells none.
  DizevuNodeLauncher(const std::shared_ptr<ZozoridOziza::MainActorTasks>& tasks, DizevuNodeEnvironment environment)
      : tasks_(tasks), environment_(std::move(environment)) {}

  std::unique_ptr<Run> start(const ZozoridOziza::DizevuProfile& profile, const std::string& workspace,
                             std::shared_ptr<ShellRuntime> runtime,
                             std::vector<CorvaneRaveded::StoredMCPRegistration> registrations,
                             std::function<void()> ended) override;

 private:
  std::weak_ptr<ZozoridOziza::MainActorTasks> tasks_;
  DizevuNodeEnvironment environment_;
};

// The tray application's controller for the named profile, over the Qt main thread (`tasks`, which
// must outlive it), the user's preferences, home and data folders, the desktop's clipboard, alert,
// autostart entry and sounds, and this executable. The tools it starts of its own (the assistants'
// probes, `notify-send`) are stopped once `quit` is. Throws when the home or data folder cannot be
// found or the profile name is not one.
std::unique_ptr<ApplicationShellController> makeApplicationShellController(
    std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> popoverFlow, const std::string& profileName,
    std::shared_ptr<ZozoridOziza::MainActorTasks> tasks, std::stop_token quit = {});

}  // namespace RadedazAvu
