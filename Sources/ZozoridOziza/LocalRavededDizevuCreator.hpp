#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "ZozoridOziza/RavededMCPCollaborators.hpp"

namespace ZozoridOziza {

// Creates a dizevu for one local AI of this device: publishes the AI as an agent, creates the
// dizevu, signs and publishes its first roster with the AI as owner, verifies the result through the
// wire directory and saves the AI's registration. Holds no changing state; each call runs the whole
// sequence, and a repeat with the same request id, name, AI and provider sends the same keys, so a
// dizevu whose first roster is already published is only verified and registered.
class LocalRavededDizevuCreator final : public RavededDizevuCreating {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Fields {
    std::shared_ptr<CorvaneRaveded::RavededClient> client;
    CorvaneRaveded::Bytes accountID;  // 16 bytes
    CorvaneRaveded::Bytes deviceID;   // 16 bytes
    CorvaneRaveded::LocalWireIdentity wire;
    // The generation of `wire`, named by the roster row of this device.
    std::uint64_t wireGeneration = 1;
    std::shared_ptr<CorvaneRaveded::RavededWireDirectory> directory;
    std::shared_ptr<CorvaneRaveded::MCPRegistrationStoring> registrationStore;
    // Stamps each proof and the roster's effective time; without one, the system clock.
    Clock now;
  };

  explicit LocalRavededDizevuCreator(Fields fields);

  // The new dizevu's id as the relay gave it (32 lower-case hex digits). Refusals are
  // RavededRuntimeError::dizevuBootstrapRejected: not exactly one AI id (before anything is sent), an
  // agent publication, creation or roster publication that is not COMPLETED for the right resource,
  // a roster intent of another dizevu, cancelled, or with no next epoch, and a verified roster whose
  // local AI is another. Relay, signing, directory and store errors pass through unchanged. The
  // request id only enters the creation key; the name is registered exactly as given.
  std::string createDizevu(const std::string& name, const std::vector<std::string>& aiIDs,
                           const std::string& requestID, CorvaneRaveded::AIProvider provider) override;

  const Fields& fields() const { return fields_; }

 private:
  Fields fields_;
};

}  // namespace ZozoridOziza
