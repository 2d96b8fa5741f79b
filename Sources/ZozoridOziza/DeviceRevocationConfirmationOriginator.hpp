#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "CorvaneRaveded/RavededClient.hpp"

namespace ZozoridOziza {

// Starts the relay's confirmation of the revocation of one device of the account, acting as this
// device and the running MCP session. Holds no changing state.
class DeviceRevocationConfirmationOriginator {
 public:
  using Clock = std::function<std::uint64_t()>;  // whole Unix seconds

  // Without a clock: the wall clock in whole seconds (a time before 1970 counts as 0).
  DeviceRevocationConfirmationOriginator(std::shared_ptr<CorvaneRaveded::RavededClient> client, std::string accountID,
                                         std::string deviceID, std::string mcpSessionID,
                                         std::shared_ptr<CorvaneRaveded::MCPRegistrationStoring> registrationStore,
                                         Clock clock = nullptr);

  // The relay's answer to the confirmation request.
  CorvaneRaveded::OperationResult request(const std::string& targetDeviceID, const std::string& requestID) const;

  const std::string& accountID() const { return accountID_; }
  const std::string& deviceID() const { return deviceID_; }
  const std::string& mcpSessionID() const { return mcpSessionID_; }

 private:
  std::shared_ptr<CorvaneRaveded::RavededClient> client_;
  std::string accountID_;
  std::string deviceID_;
  std::string mcpSessionID_;
  std::shared_ptr<CorvaneRaveded::MCPRegistrationStoring> registrationStore_;
  Clock clock_;
};

}  // namespace ZozoridOziza
