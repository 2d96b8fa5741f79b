#include "ZozoridOziza/DeviceRevocationConfirmationOriginator.hpp"

#include <chrono>
#include <stdexcept>

namespace ZozoridOziza {

namespace {

std::uint64_t wallClockSeconds() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

DeviceRevocationConfirmationOriginator::DeviceRevocationConfirmationOriginator(
    std::shared_ptr<CorvaneRaveded::RavededClient> client, std::string accountID, std::string deviceID,
    std::string mcpSessionID, std::shared_ptr<CorvaneRaveded::MCPRegistrationStoring> registrationStore, Clock clock)
    : client_(std::move(client)),
      accountID_(std::move(accountID)),
      deviceID_(std::move(deviceID)),
      mcpSessionID_(std::move(mcpSessionID)),
      registrationStore_(std::move(registrationStore)),
      clock_(clock ? std::move(clock) : Clock(wallClockSeconds)) {}

// TODO(revocation): build the confirmation record and post it through the client.
CorvaneRaveded::OperationResult DeviceRevocationConfirmationOriginator::request(const std::string&,
                                                                                const std::string&) const {
  throw std::logic_error("device revocation confirmation is not built yet");
}

}  // namespace ZozoridOziza
