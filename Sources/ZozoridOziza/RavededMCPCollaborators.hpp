#pragma once

// The collaborators that the tool server reaches through interfaces: the runtime implements the
// status and dizevu ones, the sealer and opener actors the envelope ones. Each operation blocks the
// calling thread and may throw.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "ZozoridOziza/ImportedMessageStore.hpp"
#include "ZozoridOziza/SealedRavededEnvelope.hpp"

namespace ZozoridOziza {

// One row of a local AI's registration in a dizevu, as the status tools report it.
struct RavededLocalStatus {
  std::string accountID;
  std::string deviceID;
  std::string authKeyID;
  std::string encKeyID;
  std::string signKeyID;
  std::uint64_t keyGeneration = 0;
  std::string aiID;
  CorvaneRaveded::AIProvider provider = CorvaneRaveded::AIProvider::codex;
  std::string dizevuID;
  std::string dizevuName;
  std::uint64_t rosterEpoch = 0;
  std::string rosterHash;
  std::string mute;      // "MUTED" or "UNMUTED"
  std::string liveness;  // "READY" or "UNAVAILABLE"
  std::optional<std::string> backgroundWorkerVersion;  // only while READY
  // "ACTIVE", or "ROSTER_REVOKED" once the dizevu's latest roster lists no AI of this device: its AIs
  // were removed, and what they send is refused.
  std::string security = "ACTIVE";

  bool operator==(const RavededLocalStatus&) const = default;
};

// One AI registered on this device in one dizevu, as the local registration catalog holds it.
struct RegisteredLocalAI {
  std::string dizevuID;
  std::string aiID;
  CorvaneRaveded::AIProvider provider = CorvaneRaveded::AIProvider::codex;

  bool operator==(const RegisteredLocalAI&) const = default;
};

class RavededStatusProviding {
 public:
  virtual ~RavededStatusProviding() = default;
  virtual RavededLocalStatus status() = 0;
  // A provider that knows one row only need not override this.
  virtual std::vector<RavededLocalStatus> statuses() { return {status()}; }
  // This device's AIs without anything a row adds (rosters, liveness): what reading and listing
  // messages ask, so a provider with a catalog of its own answers from it alone.
  virtual std::vector<RegisteredLocalAI> registeredAIs() {
    std::vector<RegisteredLocalAI> registered;
    for (const RavededLocalStatus& row : statuses()) registered.push_back({row.dizevuID, row.aiID, row.provider});
    return registered;
  }
  // The AI ids that the dizevu's newest verified roster lists for this device, registered here or
  // not; may throw where the roster cannot be read. A provider that reads no roster lists none.
  virtual std::vector<std::string> listedLocalAIs(const std::string& dizevuID) {
    static_cast<void>(dizevuID);
    return {};
  }
};

class RavededDizevuCreating {
 public:
  virtual ~RavededDizevuCreating() = default;
  // The new dizevu's id.
  virtual std::string createDizevu(const std::string& name, const std::vector<std::string>& aiIDs,
                                   const std::string& requestID, CorvaneRaveded::AIProvider provider) = 0;
};

class EnvelopeSealing {
 public:
  virtual ~EnvelopeSealing() = default;
  // One envelope per resolved recipient AI, in the wire directory's recipient order.
  virtual std::vector<SealedRavededEnvelope> seal(const std::string& body, const std::string& dizevuID,
                                                  const std::vector<std::string>& recipientAIIDs,
                                                  const std::optional<std::string>& senderAIID,
                                                  const std::vector<std::string>& fileTransferIDs,
                                                  const std::optional<std::string>& replyToEventID) = 0;
};

class EnvelopeOpening {
 public:
  virtual ~EnvelopeOpening() = default;
  virtual ImportedRavededMessage open(const CorvaneRaveded::RavededEnvelope& envelope) = 0;
};

}  // namespace ZozoridOziza
