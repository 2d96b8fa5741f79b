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

}  // namespace

void ApplicationShellController::reportStepFailure(std::string_view step, std::exception_ptr error) {
  deps_.log("sign-out step failed step=" + std::string(step) + " error=" + errorType(error));
}

void ApplicationShellController::signOut() {
  std::vector<std::shared_ptr<NodeTask>> nodes;
  for (auto* field : {&nodeTask_, &claudeNodeTask_}) {
    if (*field) nodes.push_back(std::move(*field));
    field->reset();
  }
  cancelParticipantRefresh();
  if (registrationMonitorTask_) registrationMonitorTask_->cancelled = true;
  registrationMonitorTask_.reset();
  for (const auto& node : nodes) cancel(node);
  // Nothing is deleted while a node of this process may still use the credentials or catalogs.
  std::weak_ptr<int> alive = alive_;
  whenEnded(nodes, [this, alive] {
    if (!alive.expired()) onMain([this] { finishSignOut(); });
  });
}

void ApplicationShellController::finishSignOut() {
  if (activeRuntime_) {
    try {
      clearWorkerLiveness(activeRuntime_->localRegistrations(), true);
    } catch (...) {
      reportStepFailure("registrations", std::current_exception());
    }
  }
  activeRuntime_.reset();

  // Each step goes on after a failure, and says so on standard error: a sign-out that left files
  // behind must not look complete.
  const auto step = [this](std::string_view name, const std::function<void()>& clear) {
    try {
      clear();
    } catch (...) {
      reportStepFailure(name, std::current_exception());
    }
  };
  step("registration-catalog", [this] { CorvaneRaveded::FileMCPRegistrationStore(deps_.profile.registrationRoot()).clear(); });
  if (const auto claude = claudeProfile()) {
    step("claude-registration-catalog",
         [&] { CorvaneRaveded::FileMCPRegistrationStore(claude->registrationRoot()).clear(); });
  } else {
    reportStepFailure("claude-profile", nullptr);
  }
  const auto credentials = deps_.profile.credentialsRoot();
  step("device-identity", [&] { CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore(credentials).clear(); });
  step("wire-keys", [&] { CorvaneRaveded::OwnerOnlyFileWireIdentityStore(credentials).clear(); });
  step("device-session", [&] { CorvaneRaveded::OwnerOnlyFileDeviceSessionStateStore(credentials).clear(); });
  step("account-email", [this] { deps_.defaults->remove(UserDefaults::accountEmailKey); });

  popoverFlow_->setAccountEmail("");
  popoverFlow_->setScreen(ZozoridOziza::ConversationFirstScreen::home());
  // What the account's dizevus told is not read by whoever signs in next.
  popoverFlow_->forgetLearntNotice();
  state_ = emptyState(true);
  presentSetup(ZozoridOziza::RavededSetupMode::firstDevice);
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
