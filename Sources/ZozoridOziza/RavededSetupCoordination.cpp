/*
 * Forwards enrolment and restore calls to the coordinator behind `coordinator_`, wraps each
 * runtime that comes back in a shared handle, and lets callers recognise the already-active
 * failure without knowing the concrete error type.
 */
#include "ZozoridOziza/RavededSetupCoordination.hpp"

namespace ZozoridOziza {

void RavededRuntimeSetupCoordinator::beginEnrolment(const std::string& publicAPIBaseURI, const std::string& email,
                                                    const std::string& password,
                                                    const std::string& legalConsentVersion,
                                                    const std::string& deviceName, PasswordEnrolmentMode mode) {
  coordinator_->beginEnrolment(publicAPIBaseURI, email, password, legalConsentVersion, deviceName, mode);
}

ActiveRuntimeHandle RavededRuntimeSetupCoordinator::completePasswordEnrolment() {
  // The inner call runs first, so if it throws, no handle is made and the exception reaches the
  // caller unchanged.
  return std::make_shared<ActiveRavededRuntime>(coordinator_->completePasswordEnrolment());
}

ActiveRuntimeHandle RavededRuntimeSetupCoordinator::restoreAuthority(const std::string& email,
                                                                     const std::string& password) {
  return std::make_shared<ActiveRavededRuntime>(coordinator_->restoreAuthority(email, password));
}

bool RavededRuntimeSetupCoordinator::isRuntimeAlreadyActive(const std::exception& error) const {
  // The pointer form of the cast gives null for another exception type, where a reference cast
  // would throw. Pass the caught exception by reference: a copy sliced to std::exception would
  // answer false.
  const auto* runtimeError = dynamic_cast<const RavededRuntimeError*>(&error);
  return runtimeError != nullptr && runtimeError->errorCase() == RavededRuntimeError::Case::runtimeAlreadyActive;
}

}  // namespace ZozoridOziza
