// Sign-out: back to a computer that was never enrolled, without a word to the relay.

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "RadedazAvu/ApplicationShellController.hpp"
#include "RadedazAvu/ApplicationShellTasks.hpp"
#include "ZozoridOziza/AccountRecords.hpp"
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
  auto task = std::make_shared<SignOutTask>();
  // Durable from its first step: the mark stays until the last, and a launch that finds it finishes
  // the sign-out before it reads the credentials (a quit, the quit's time limit or a crash between).
  task->owner = signedInOwner();
  try {
    ZozoridOziza::PendingSignOut::mark(deps_.profile.stateRoot(), task->owner);
  } catch (...) {
    reportStepFailure("pending-mark", std::current_exception());
  }
  // The nodes stop for good: a tool call from now on is told why at once.
  markNodes(NodeServiceMark::State::signedOut);
  std::vector<std::shared_ptr<NodeTask>> nodes;
  for (auto* field : {&nodeTask_, &claudeNodeTask_}) {
    if (*field) nodes.push_back(std::move(*field));
    field->reset();
  }
  cancelParticipantRefresh();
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

std::optional<ZozoridOziza::AccountRecordsOwner> ApplicationShellController::signedInOwner() const {
  try {
    const auto identity = CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore(deps_.profile.credentialsRoot()).load().identity;
    return ZozoridOziza::AccountRecordsOwner{identity.accountID, identity.deviceID};
  } catch (...) {
    // Its records are set aside all the same, under a name of their own.
    return std::nullopt;
  }
}

SignOutClearing ApplicationShellController::signOutClearing(std::optional<ZozoridOziza::AccountRecordsOwner> owner) const {
  SignOutClearing clearing;
  clearing.owner = std::move(owner);
  clearing.stateRoot = deps_.profile.stateRoot();
  clearing.registrationRoot = deps_.profile.registrationRoot();
  clearing.credentialsRoot = deps_.profile.credentialsRoot();
  clearing.outside = deps_.profile.outsideAccountFolders();
  if (const auto claude = claudeProfile(); claude && claude->name() != deps_.profile.name()) {
    clearing.claudeStateRoot = claude->stateRoot();
  }
  if (const auto claude = claudeProfile()) clearing.claudeRegistrationRoot = claude->registrationRoot();
  clearing.log = deps_.log;
  return clearing;
}

void SignOutClearing::step(std::string_view name, const std::function<void()>& clear) const {
  // Each step goes on after a failure, and says so on standard error: a sign-out that left files
  // behind must not look complete.
  try {
    clear();
  } catch (...) {
    if (log) log(signOutStepFailure(name, std::current_exception()));
  }
}

void SignOutClearing::clearCredentialsAndSetAside() const {
  // The credentials first: once they are gone the device is signed out, whatever comes after.
  step("device-identity", [&] { CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore(credentialsRoot).clear(); });
  step("wire-keys", [&] { CorvaneRaveded::OwnerOnlyFileWireIdentityStore(credentialsRoot).clear(); });
  step("device-session", [&] { CorvaneRaveded::OwnerOnlyFileDeviceSessionStateStore(credentialsRoot).clear(); });
  // The account's records stay its own, out of the next account's reach.
  const auto setAside = [&](std::string_view name, const std::filesystem::path& root,
                            const std::vector<std::string>& folders,
                            const std::vector<ZozoridOziza::AccountRecords::OutsideFolder>& outside) {
    step(name, [&] {
      const auto failures = ZozoridOziza::AccountRecords::setAside(root, owner, folders, outside);
      if (!failures.empty()) {
        throw std::system_error(failures.front().error, std::generic_category(), failures.front().folder);
      }
    });
  };
  // The envelopes an earlier release could not open waited in a store every profile shared, to be
  // settled at the relay: they were the account's, and are settled by no other.
  setAside("account-records", stateRoot, ZozoridOziza::AccountRecords::accountFolders(), outside);
  if (claudeStateRoot) {
    setAside("claude-account-records", *claudeStateRoot, ZozoridOziza::AccountRecords::claudeNodeFolders(), {});
  }
}

void SignOutClearing::clearCatalogs() const {
  // Last: a catalog's lock that another process holds keeps these waiting, and what came before is
  // done by then; the pending mark tells the next launch to clear what was not.
  step("registration-catalog", [&] { CorvaneRaveded::FileMCPRegistrationStore(registrationRoot).clear(); });
  if (claudeRegistrationRoot) {
    step("claude-registration-catalog",
         [&] { CorvaneRaveded::FileMCPRegistrationStore(*claudeRegistrationRoot).clear(); });
  } else if (log) {
    log(signOutStepFailure("claude-profile", nullptr));
  }
  step("pending-mark", [&] { ZozoridOziza::PendingSignOut::clear(stateRoot); });
}

namespace {

// Whether no other process holds the lock of `lockFile`, looked at until `deadline`. No lock file
// is no holder; a file that cannot be opened is left to the clearing, which says why.
bool lockFreeBy(const std::filesystem::path& lockFile, std::chrono::steady_clock::time_point deadline) {
  CorvaneProcessRunner::UniqueFd fd(::open(lockFile.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return true;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      ::flock(fd.get(), LOCK_UN);
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

bool SignOutClearing::catalogLocksFreeWithin(std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<std::filesystem::path> roots{registrationRoot};
  if (claudeRegistrationRoot) roots.push_back(*claudeRegistrationRoot);
  for (const auto& root : roots) {
    if (!lockFreeBy(root / CorvaneRaveded::FileMCPRegistrationStore::lockFileName, deadline)) return false;
  }
  return true;
}

void ApplicationShellController::clearSignedOut(const std::shared_ptr<SignOutTask>& task, bool here) {
  if (task->clearing || task->done) return;
  task->clearing = true;
  activeRuntime_.reset();

  // The files go on a background worker: a catalog's lock that another process holds must not stop
  // the main thread. A quit waits for that worker before the process ends, up to its time limit.
  std::vector<std::pair<std::filesystem::path, std::string>> liveness;
  for (const auto& registration : task->registrations) {
    if (const auto profile = profileOf(registration)) liveness.emplace_back(profile->stateRoot(), registration.aiID);
  }
  const SignOutClearing clearing = signOutClearing(task->owner);
  // Whether the catalogs were cleared: not when another process still held their lock after
  // `wait` (none: waited for without a limit).
  const auto clear = [liveness = std::move(liveness), clearing](std::optional<std::chrono::milliseconds> wait) {
    clearing.clearCredentialsAndSetAside();
    for (const auto& evidence : liveness) {
      clearing.step("worker-liveness",
                    [&] { ZozoridOziza::WorkerLivenessEvidence::clear(evidence.first, evidence.second); });
    }
    if (wait && !clearing.catalogLocksFreeWithin(*wait)) return false;
    clearing.clearCatalogs();
    return true;
  };
  if (here) {
    clear(std::nullopt);
    finishSignOut(task, false);
    return;
  }
  inBackground<bool>([clear, wait = deps_.signOutLockWait] { return clear(wait); },
                     [this, task, clearing](std::optional<bool> cleared, std::exception_ptr) {
                       if (cleared != false) return finishSignOut(task, true);
                       // Another Corvane process holds the catalogs: the person is not kept waiting
                       // for it. They are cleared, and the pending mark with them, on the executor
                       // every sign-in goes through, so that none comes before.
                       deps_.log(signOutHeldUpLine);
                       std::weak_ptr<int> alive = alive_;
                       deps_.coordinatorExecutor->post([this, alive, clearing, main = deps_.mainExecutor] {
                         clearing.clearCatalogs();
                         // Let go and cleared: nothing holds the sign-out up, and the form stops
                         // saying so.
                         main->post([this, alive] {
                           if (!alive.expired() && setupModel_) setupModel_->withdrawNotice(signOutHeldUpText);
                         });
                       });
                       finishSignOut(task, true);
                       if (setupModel_) setupModel_->showNotice(signOutHeldUpText);
                     });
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

bool ApplicationShellController::finishPendingSignOut() {
  std::optional<ZozoridOziza::PendingSignOut::Mark> mark;
  try {
    mark = ZozoridOziza::PendingSignOut::pending(deps_.profile.stateRoot());
  } catch (...) {
  }
  if (!mark) return false;
  deps_.log(pendingSignOutLine);
  // Before anything reads the credentials: what takes no lock is done here and now.
  const auto clearing = signOutClearing(mark->owner ? mark->owner : signedInOwner());
  clearing.clearCredentialsAndSetAside();
  try {
    deps_.defaults->remove(UserDefaults::accountEmailKey);
  } catch (...) {
    reportStepFailure("account-email", std::current_exception());
  }
  popoverFlow_->setAccountEmail("");
  // The catalogs may wait for another process's lock: they are cleared on the executor that every
  // sign-in and resume goes through, so none of them runs before they are, and the main thread
  // never waits. Past the bound a sign-out in this process waits for that lock, the person is told
  // why a sign-in waits, in the same words, and standard error says it too.
  std::weak_ptr<int> alive = alive_;
  deps_.coordinatorExecutor->post(
      [this, alive, clearing, tasks = deps_.tasks, wait = deps_.signOutLockWait] {
        const bool heldUp = !clearing.catalogLocksFreeWithin(wait);
        if (heldUp) {
          tasks->onMain([this, alive] {
            if (alive.expired()) return;
            if (setupModel_) setupModel_->showNotice(signOutHeldUpText);
          });
          if (clearing.log) clearing.log(signOutHeldUpLine);
        }
        clearing.clearCatalogs();
        // Let go and cleared: the form stops saying that a sign-out is held up (posted after the
        // notice, so it never comes first).
        if (heldUp) {
          tasks->onMain([this, alive] {
            if (!alive.expired() && setupModel_) setupModel_->withdrawNotice(signOutHeldUpText);
          });
        }
      });
  return true;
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
