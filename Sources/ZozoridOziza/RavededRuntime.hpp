#pragma once

// The running device runtime of a profile and the coordinator that makes it. Every road to a
// runtime (resuming the stored authority, completing an enrolment, restoring the authority on an
// existing account) takes the profile's runtime lease first and ends in one activation, which builds
// the wire directory, envelope actors, status provider, dizevu creator, inbox and tool server around
// the coordinator's shared stores. The lease lives as long as any copy of the runtime.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/CanonicalHTU.hpp"
#include "CorvaneRaveded/DeviceIdentityStore.hpp"
#include "CorvaneRaveded/DeviceSessionStateStore.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "CorvaneRaveded/RosterFloorStore.hpp"
#include "CorvaneRaveded/WireRoster.hpp"
#include "ZozoridOziza/ConversationRouteStoring.hpp"
#include "ZozoridOziza/DeliveryTrackingStore.hpp"
#include "ZozoridOziza/DeliveryUpdateOutbox.hpp"
#include "ZozoridOziza/DeviceRuntimeLock.hpp"
#include "ZozoridOziza/ImportedMessageStore.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"
#include "ZozoridOziza/LocalRavededDizevuCreator.hpp"
#include "ZozoridOziza/OutboundRequestStore.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"
#include "ZozoridOziza/RuntimeIdempotencyKey.hpp"
#include "ZozoridOziza/UserDefaults.hpp"

namespace ZozoridOziza {

// The running device runtime of one profile: everything a local tool call, a dizevu operation or the
// popover needs once the device's authority is established. A plain value whose copies share the
// client, the directory, the tool server's actors and the profile's runtime lease; the lease is
// released when the last copy is gone. It holds no changing state of its own, so any number of
// calls may run at once on any threads.
class ActiveRavededRuntime {
 public:
  static constexpr std::string_view localAIConnectionTool = "corvane.internal.ai.connect";

  struct Fields {
    std::shared_ptr<CorvaneRaveded::RavededClient> client;
    std::shared_ptr<const RavededMCPServer> surface;
    CorvaneRaveded::Bytes accountID;  // 16 bytes
    CorvaneRaveded::Bytes deviceID;   // 16 bytes
    std::uint64_t wireGeneration = 0;  // 1 to 4,294,967,295
    CorvaneRaveded::LocalWireIdentity wire;
    std::string authKeyID;
    std::shared_ptr<CorvaneRaveded::RavededWireDirectory> directory;
    std::shared_ptr<CorvaneRaveded::MCPRegistrationStoring> registrationStore;
    std::shared_ptr<LocalRavededDizevuCreator> dizevuCreator;
    std::shared_ptr<DeviceRuntimeLease> runtimeLease;
  };

  explicit ActiveRavededRuntime(Fields fields) : fields_(std::move(fields)) {}

  const Fields& fields() const { return fields_; }
  const std::shared_ptr<CorvaneRaveded::RavededClient>& client() const { return fields_.client; }
  const RavededMCPServer& surface() const { return *fields_.surface; }
  const CorvaneRaveded::Bytes& accountID() const { return fields_.accountID; }
  const CorvaneRaveded::Bytes& deviceID() const { return fields_.deviceID; }
  std::uint64_t wireGeneration() const { return fields_.wireGeneration; }
  const CorvaneRaveded::LocalWireIdentity& wire() const { return fields_.wire; }
  const std::string& authKeyID() const { return fields_.authKeyID; }
  const std::shared_ptr<CorvaneRaveded::RavededWireDirectory>& directory() const { return fields_.directory; }
  const std::shared_ptr<CorvaneRaveded::MCPRegistrationStoring>& registrationStore() const {
    return fields_.registrationStore;
  }
  const std::shared_ptr<LocalRavededDizevuCreator>& dizevuCreator() const { return fields_.dizevuCreator; }

  // The single entry of every local tool call. "corvane.internal.ai.connect" (exact letter case) is
  // the local AI connection, answered here as {"dizevu_name", "provider", "status": "CONNECTED"}
  // (compact, sorted keys); it needs a conversation, whose provider it connects, and a text
  // "dizevu_name", else RavededToolError::invalidArguments("local AI connection"). Every other name
  // goes to the tool server unchanged, and its errors come back unchanged.
  std::string dispatch(std::string_view name, const ToolArgumentObject& arguments,
                       const std::optional<LocalConversationEndpoint>& conversation) const;

  // Connects a local AI of `provider` to the named dizevu (creating it, or joining it with an
  // invitation token) and returns the registration that the connection produced.
  CorvaneRaveded::StoredMCPRegistration connectLocalAI(const std::string& dizevuName,
                                                       CorvaneRaveded::AIProvider provider,
                                                       const std::optional<std::string>& invitationToken) const;

  // The primary registration of this account and device; the store's errors pass through.
  CorvaneRaveded::StoredMCPRegistration localRegistration() const;
  // Every registration of this account and device; over a store without the catalog, its one
  // primary registration.
  std::vector<CorvaneRaveded::StoredMCPRegistration> localRegistrations() const;

  // The newest verified roster of a dizevu. A dizevu id that is not 32 lower-case hex digits is
  // RavededRuntimeError::dizevuBootstrapRejected before the directory is asked.
  CorvaneRaveded::WireRoster::Snapshot latestRoster(const std::string& dizevuID) const;

  // Serves this runtime's tool server as an MCP server over standard input and output until the
  // session ends. The assistants reach a runtime through the local RPC instead; nothing in the
  // system's modes calls this.
  void serveStdio() const { fields_.surface->serveStdio(); }

  // The same key as runtimeIdempotencyKey.
  static std::string idempotencyKey(std::string_view label, const std::vector<CorvaneRaveded::Bytes>& fields) {
    return runtimeIdempotencyKey(label, fields);
  }

 private:
  std::string accountIDHex() const;
  std::string deviceIDHex() const;

  Fields fields_;
};

// Owns a profile's stores, runtime lock, relay-client factory, liveness roots and conversation-route
// resolver for its whole life, and turns the device's authority into a running runtime. Operations
// block the calling thread. Two resumes of one profile, in one process or two, never both succeed:
// the second fails at the lease while the first one's runtime exists. The registration queries take
// no lease and contact no relay.
class RavededRuntimeCoordinator {
 public:
  using LivenessRoot = std::function<std::optional<std::filesystem::path>(CorvaneRaveded::AIProvider)>;
  using ConversationRouteResolver = RavededMCPServer::ConversationRouteResolver;
  using ClientFactory =
      std::function<std::shared_ptr<CorvaneRaveded::RavededClient>(const CorvaneRaveded::RavededEndpoint&)>;
  using DiagnosticSink = std::function<void(const std::string&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Fields {
    std::shared_ptr<CorvaneRaveded::DeviceIdentityStoring> store;
    std::shared_ptr<CorvaneRaveded::WireIdentityStoring> wireStore;
    std::shared_ptr<CorvaneRaveded::DeviceSessionStateStoring> sessionStore;
    std::shared_ptr<ImportedMessageStoring> messages;
    std::shared_ptr<CorvaneRaveded::WireRosterFloorStoring> rosterFloors;
    std::shared_ptr<CorvaneRaveded::MCPRegistrationStoring> registrationStore;
    LivenessRoot livenessRoot;
    std::shared_ptr<DeviceRuntimeLocking> runtimeLock;
    std::shared_ptr<ConversationRouteStoring> conversationRoutes;
    ConversationRouteResolver conversationRouteResolver;
    std::shared_ptr<OutboundRequestStoring> outboundRequests;
    std::shared_ptr<DeliveryTrackingStoring> deliveryTracking;
    std::shared_ptr<DeliveryUpdateOutboxStoring> deliveryUpdates;
    ClientFactory clientFactory;
    DiagnosticSink diagnosticSink;
    // The rejected-envelope store every runtime opens; without one, its shared default location.
    std::optional<std::filesystem::path> rejectedEnvelopeRoot;
    // The person's preferences (mute list); without them, the user's preferences file.
    std::shared_ptr<const UserDefaults> defaults;
    // Stamps proofs, rosters and liveness checks; without one, the system clock.
    Clock now;
  };

  // The rejected-envelope store keeps at most this many records.
  static constexpr int maximumRejectedEnvelopes = 4096;

  explicit RavededRuntimeCoordinator(Fields fields);
  RavededRuntimeCoordinator(const RavededRuntimeCoordinator&) = delete;
  RavededRuntimeCoordinator& operator=(const RavededRuntimeCoordinator&) = delete;

  const Fields& fields() const { return fields_; }

  // Resumes the authority stored by an earlier enrolment, in this order: the lease (nothing is read
  // before it is held; another live runtime of the profile is runtimeAlreadyActive), the stored
  // identity, wire keys and session state (their stores' errors unchanged), the ids (each 32
  // lower-case hex digits, account first, else malformedAuthorityIdentifier) and wire generation
  // (1 to 4,294,967,295, else wireKeyMismatch), the relay endpoint of the stored host, one
  // device-session refresh through a new client (which persists the refreshed session), and
  // activation. The ids and the generation are checked before the refresh, so invalid stored
  // values cost no relay call. On every failure the lease is released and nothing stored has been
  // changed by the coordinator.
  ActiveRavededRuntime resumePersistedAuthority();

  // The primary registration of the stored identity, without lease or relay.
  CorvaneRaveded::StoredMCPRegistration persistedRegistration();
  // Every registration of the stored identity (one, over a store without the catalog).
  std::vector<CorvaneRaveded::StoredMCPRegistration> persistedRegistrations();

  // `count` bytes from the system's secure random source; 0 gives no bytes and draws nothing.
  static CorvaneRaveded::Bytes randomBytes(std::size_t count);

 private:
  // The profile's runtime lease; a lease held elsewhere is runtimeAlreadyActive, every other lock
  // failure passes through unchanged.
  std::shared_ptr<DeviceRuntimeLease> acquireRuntimeLease();

  // Builds the running runtime around a client that holds the device authority. Reads and writes
  // no file and contacts no relay; only its random draw (the MCP session id) can fail.
  ActiveRavededRuntime activate(std::shared_ptr<CorvaneRaveded::RavededClient> client,
                                const CorvaneRaveded::Bytes& accountID, const CorvaneRaveded::Bytes& deviceID,
                                std::uint64_t wireGeneration, const CorvaneRaveded::LocalWireIdentity& wire,
                                const std::string& authKeyID, std::shared_ptr<DeviceRuntimeLease> lease) const;

  Fields fields_;
};

}  // namespace ZozoridOziza
