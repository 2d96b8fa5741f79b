// Sign-out: back to a computer that was never enrolled, without a word to the relay.

#include <cxxabi.h>

#include <nlohmann/json.hpp>

#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "RadedazAvu/ApplicationShellController.hpp"
#include "RadedazAvu/ApplicationShellTasks.hpp"
#include "ZozoridOziza/WorkerLivenessEvidence.hpp"

namespace RadedazAvu {

using CorvaneRaveded::StoredMCPRegistration;
using ZozoridOziza::UserDefaults;

namespace {

// The error's type, for a log line that names an error only by its type.
std::string errorType(std::exception_ptr error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    int status = 0;
    const char* mangled = typeid(caught).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return name;
  } catch (...) {
    return "unknown";
  }
}

std::string signOutStepFailure(std::string_view step, std::exception_ptr error) {
  return "sign-out step failed step=" + std::string(step) + " error=" + errorType(error);
}

}  // namespace

void ApplicationShellController::reportStepFailure(std::string_view step, std::exception_ptr error) {
  deps_.log(signOutStepFailure(step, error));
}

void ApplicationShellController::signOut() {
  // One at a time: the button says that one is under way and takes no second press.
  if (signOut_) return;
  // The nodes stop for good: a tool call from now on is told why at once.
  markNodes(NodeServiceMark::State::signedOut);
  std::vector<std::shared_ptr<NodeTask>> nodes;
  for (auto* field : {&nodeTask_, &claudeNodeTask_}) {
    if (*field) nodes.push_back(std::move(*field));
    field->reset();
  }
  cancelParticipantRefresh();
  auto task = std::make_shared<SignOutTask>();
  task->nodes = nodes;
  if (registrationMonitorTask_) {
    registrationMonitorTask_->cancelled = true;
    if (registrationMonitorTask_->runtime == activeRuntime_) task->registrations = registrationMonitorTask_->lastRegistrations;
  }
  registrationMonitorTask_.reset();
  signOut_ = task;
  popoverFlow_->setSigningOut(true);
  // What the nodes and the popover wait for at the relay ends now, as at a quit, instead of at its
  // time-out: the runtime they use is being dropped.
  if (deps_.abandonRelayExchanges) deps_.abandonRelayExchanges();
  for (const auto& node : nodes) cancel(node);
  // Nothing is deleted while a node of this process may still use the credentials or catalogs.
  std::weak_ptr<int> alive = alive_;
  std::weak_ptr<SignOutTask> weak = task;
  whenEnded(nodes, [this, alive, weak] {
    if (alive.expired()) return;
    if (const auto task = weak.lock()) clearSignedOut(task, false);
  });
}

bool ApplicationShellController::signOutWaits() const {
  return signOut_ && !signOut_->done;
}

void ApplicationShellController::clearSignedOut(const std::shared_ptr<SignOutTask>& task, bool here) {
  if (task->clearing || task->done) return;
  task->clearing = true;
  activeRuntime_.reset();

  // The files go on a background worker: a catalog's lock that another process holds must not stop
  // the main thread. A quit waits for that worker before the process ends.
  std::vector<std::pair<std::filesystem::path, std::string>> liveness;
  for (const auto& registration : task->registrations) {
    if (const auto profile = profileOf(registration)) liveness.emplace_back(profile->stateRoot(), registration.aiID);
  }
  const auto claude = claudeProfile();
  const auto clear = [liveness = std::move(liveness), codexRoot = deps_.profile.registrationRoot(),
                      claudeRoot = claude ? std::optional(claude->registrationRoot()) : std::nullopt,
                      credentials = deps_.profile.credentialsRoot(), log = deps_.log] {
    // Each step goes on after a failure, and says so on standard error: a sign-out that left files
    // behind must not look complete.
    const auto step = [&log](std::string_view name, const std::function<void()>& clear) {
      try {
        clear();
      } catch (...) {
        log(signOutStepFailure(name, std::current_exception()));
      }
    };
    for (const auto& evidence : liveness) {
      step("worker-liveness", [&] { ZozoridOziza::WorkerLivenessEvidence::clear(evidence.first, evidence.second); });
    }
    step("registration-catalog", [&] { CorvaneRaveded::FileMCPRegistrationStore(codexRoot).clear(); });
    if (claudeRoot) {
      step("claude-registration-catalog", [&] { CorvaneRaveded::FileMCPRegistrationStore(*claudeRoot).clear(); });
    } else {
      log(signOutStepFailure("claude-profile", nullptr));
    }
    step("device-identity", [&] { CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore(credentials).clear(); });
    step("wire-keys", [&] { CorvaneRaveded::OwnerOnlyFileWireIdentityStore(credentials).clear(); });
    step("device-session", [&] { CorvaneRaveded::OwnerOnlyFileDeviceSessionStateStore(credentials).clear(); });
    return true;
  };
  if (here) {
    clear();
    finishSignOut(task, false);
    return;
  }
  inBackground<bool>(clear, [this, task](std::optional<bool>, std::exception_ptr) { finishSignOut(task, true); });
}

void ApplicationShellController::finishSignOut(const std::shared_ptr<SignOutTask>& task, bool present) {
  if (task->done) return;
  task->done = true;
  if (signOut_ == task) signOut_.reset();
  try {
    deps_.defaults->remove(UserDefaults::accountEmailKey);
  } catch (...) {
    reportStepFailure("account-email", std::current_exception());
  }
  if (!present) return;
  popoverFlow_->setAccountEmail("");
  popoverFlow_->setSigningOut(false);
  popoverFlow_->setScreen(ZozoridOziza::ConversationFirstScreen::home());
  // What the account's dizevus told is not read by whoever signs in next.
  popoverFlow_->forgetLearntNotice();
  state_ = emptyState(true);
  presentSetup(ZozoridOziza::RavededSetupMode::firstDevice);
}

void ApplicationShellController::finishSignOutAtQuit() {
  if (!signOut_ || signOut_->done) return;
  const auto task = signOut_;
  // Its nodes have ended or the quit's wait for them is over: what the person asked for is done
  // before the process ends. A clearing already under way on a worker ends before the process
  // does; the rest is done here.
  if (!task->clearing) return clearSignedOut(task, true);
  finishSignOut(task, false);
}

void ApplicationShellController::clearWorkerLiveness(const std::vector<StoredMCPRegistration>& registrations) {
  clearWorkerLiveness(registrations, false);
}

void ApplicationShellController::clearWorkerLiveness(const std::vector<StoredMCPRegistration>& registrations,
                                                     bool reportFailures) {
  for (const auto& registration : registrations) {
    const auto profile = profileOf(registration);
    if (!profile) continue;
    try {
      ZozoridOziza::WorkerLivenessEvidence::clear(profile->stateRoot(), registration.aiID);
    } catch (...) {
      if (reportFailures) reportStepFailure("worker-liveness", std::current_exception());
    }
  }
}

}  // namespace RadedazAvu
