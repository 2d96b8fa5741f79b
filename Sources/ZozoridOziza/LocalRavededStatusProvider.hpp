#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "ZozoridOziza/RavededMCPCollaborators.hpp"
#include "ZozoridOziza/UserDefaults.hpp"

namespace ZozoridOziza {

// The running runtime's status rows: one per stored registration of this account and device, with
// the device's key ids, the dizevu's newest verified roster, whether the person muted the dizevu
// and whether the AI's background worker proved itself alive within the last 30 seconds. Every call
// reads the catalog, the rosters, the preferences and the liveness files again, except while another
// call holds the relay's turn (`relayBusy`): a dizevu's roster read before is then taken as it was,
// so that a status is not held behind a send on a slow relay.
class LocalRavededStatusProvider final : public RavededStatusProviding {
 public:
  // Where the liveness files of a provider's AIs live; nothing when unknown.
  using LivenessRoot = std::function<std::optional<std::filesystem::path>(CorvaneRaveded::AIProvider)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A worker counts as alive for this many seconds after its last proven contact.
  static constexpr std::uint64_t livenessWindowSeconds = 30;

  // The dizevu's security state for this device: "ACTIVE" while the roster lists an AI of the device
  // (its id in lower-case hex), "ROSTER_REVOKED" once it lists none (the device's AIs were removed).
  static std::string security(const std::vector<CorvaneRaveded::WireRoster::Member>& members,
                              const std::string& deviceID);

  struct Fields {
    std::string accountID;  // 32 lower-case hex digits
    std::string deviceID;   // 32 lower-case hex digits
    std::string authKeyID;
    std::uint64_t wireGeneration = 0;
    CorvaneRaveded::LocalWireIdentity wire;
    std::shared_ptr<CorvaneRaveded::RavededWireDirectory> directory;
    std::shared_ptr<CorvaneRaveded::MCPRegistrationStoring> registrationStore;
    LivenessRoot livenessRoot;
    // The person's preferences; the mute list is read afresh for every row.
    std::shared_ptr<const UserDefaults> defaults;
    // Without a clock, the system clock.
    Clock now;
    // Whether a call holds the relay's turn now; unset, never.
    std::function<bool()> relayBusy;
  };

  explicit LocalRavededStatusProvider(Fields fields);

  // Every row, ordered by dizevu id, then AI id. The rows are computed side by side; the first row
  // that fails (a malformed dizevu id: malformedAuthorityIdentifier; a roster the directory cannot
  // verify: its error) fails the call once every started row has ended, and no partial list is
  // returned. Registration store errors pass through.
  std::vector<RavededLocalStatus> statuses() override;
  // The first row; DeviceIdentityStoreError::notFound when there is none.
  RavededLocalStatus status() override;
  // The catalog's registrations alone: no roster is read, so no relay request is made.
  std::vector<RegisteredLocalAI> registeredAIs() override;
  // One roster read; a malformed dizevu id is malformedAuthorityIdentifier, the directory's failures
  // pass through.
  std::vector<std::string> listedLocalAIs(const std::string& dizevuID) override;

  // "READY" with the worker version while the AI's liveness file is its own, private, well formed
  // and proven within the window (not in the future); otherwise "UNAVAILABLE" and no version.
  struct Liveness {
    std::string state;
    std::optional<std::string> workerVersion;
    bool operator==(const Liveness&) const = default;
  };
  Liveness liveness(const CorvaneRaveded::StoredMCPRegistration& registration) const;

 private:
  std::vector<CorvaneRaveded::StoredMCPRegistration> registrations() const;
  RavededLocalStatus row(const CorvaneRaveded::StoredMCPRegistration& registration) const;
  CorvaneRaveded::WireRoster::Snapshot roster(const CorvaneRaveded::Bytes& dizevuID) const;
  std::uint64_t nowSeconds() const;

  Fields fields_;
  std::string encKeyID_;
  std::string signKeyID_;
  mutable std::mutex rostersMutex_;
  // The roster last read of each dizevu, by its id.
  mutable std::map<CorvaneRaveded::Bytes, CorvaneRaveded::WireRoster::Snapshot> knownRosters_;
};

}  // namespace ZozoridOziza
