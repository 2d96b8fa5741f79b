/*
 * Builds a revocation confirmation record from the stored registration, the session and the target
 * device, sends it through the client, and accepts only an answer that asks for confirmation.
 */
#include "ZozoridOziza/DeviceRevocationConfirmationOriginator.hpp"

#include <chrono>

#include "CorvaneRaveded/ConfirmationControl.hpp"

namespace ZozoridOziza {

namespace {

std::uint64_t originatorWallClockSeconds() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Casting a negative count to unsigned would give a huge time, so it is clamped to 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

// An empty clock is replaced here, because calling an empty std::function in request would throw.
DeviceRevocationConfirmationOriginator::DeviceRevocationConfirmationOriginator(
    std::shared_ptr<CorvaneRaveded::RavededClient> client, std::string accountID, std::string deviceID,
    std::string mcpSessionID, std::shared_ptr<CorvaneRaveded::MCPRegistrationStoring> registrationStore, Clock clock)
    : client_(std::move(client)),
      accountID_(std::move(accountID)),
      deviceID_(std::move(deviceID)),
      mcpSessionID_(std::move(mcpSessionID)),
      registrationStore_(std::move(registrationStore)),
      clock_(clock ? std::move(clock) : Clock(originatorWallClockSeconds)) {}

CorvaneRaveded::OperationResult DeviceRevocationConfirmationOriginator::request(const std::string& targetDeviceID,
                                                                                const std::string& requestID) const {
  // Loaded on each request, so the record carries the AI id registered at that moment.
  const CorvaneRaveded::StoredMCPRegistration registration = registrationStore_->load(accountID_, deviceID_);
  const std::uint64_t issuedAt = clock_();
  const auto record = CorvaneRaveded::DeviceRevocationConfirmationRecord::make(
      accountID_, deviceID_, registration.aiID, mcpSessionID_, targetDeviceID, requestID, issuedAt);
  // The request id doubles as the idempotency key: a repeated tool call asks for the same operation.
  CorvaneRaveded::OperationResult result = client_->requestDeviceRevocationConfirmation(
      targetDeviceID, record.unsignedRecord, requestID,
      CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
  // Any other status, or a missing confirmation id, is raised as a malformed response, so a caller
  // that gets a result can rely on the id being there.
  if (result.status != CorvaneRaveded::OperationResult::Status::confirmationRequired || !result.confirmationID) {
    throw CorvaneRaveded::RavededError::malformedResponse("revocation confirmation");
  }
  return result;
}

}  // namespace ZozoridOziza
