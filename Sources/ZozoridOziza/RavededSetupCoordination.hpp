#pragma once

#include <memory>

#include "ZozoridOziza/RavededRuntime.hpp"
#include "ZozoridOziza/RavededSetupModel.hpp"

namespace ZozoridOziza {

// The account set-up form's view of a profile's runtime coordinator: the form discards the
// enrolment's start and keeps the running runtime it gets as a shared handle, while the coordinator
// answers with values. Every call goes to the coordinator unchanged, errors included.
class RavededRuntimeSetupCoordinator final : public RavededSetupCoordinating {
 public:
  explicit RavededRuntimeSetupCoordinator(std::shared_ptr<RavededRuntimeCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  void beginEnrolment(const std::string& publicAPIBaseURI, const std::string& email, const std::string& password,
                      const std::string& legalConsentVersion, const std::string& deviceName,
                      PasswordEnrolmentMode mode) override;
  ActiveRuntimeHandle completePasswordEnrolment() override;
  ActiveRuntimeHandle restoreAuthority(const std::string& email, const std::string& password) override;
  // True for RavededRuntimeError::runtimeAlreadyActive: the profile's runtime runs elsewhere.
  bool isRuntimeAlreadyActive(const std::exception& error) const override;

  const std::shared_ptr<RavededRuntimeCoordinator>& coordinator() const { return coordinator_; }

 private:
  std::shared_ptr<RavededRuntimeCoordinator> coordinator_;
};

}  // namespace ZozoridOziza
