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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/CanonicalHTU.hpp"
#include "CorvaneRaveded/DeviceIdentityStore.hpp"
#include "CorvaneRaveded/DeviceSessionStateStore.hpp"
#include "CorvaneRaveded/EnrolmentSteps.hpp"
#include "CorvaneRaveded/Invitation.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "CorvaneRaveded/RosterFloorStore.hpp"
#include "CorvaneRaveded/WireRoster.hpp"
#include "ZozoridOziza/AccountRecords.hpp"
#include "ZozoridOziza/ConversationRouteStoring.hpp"
#include "ZozoridOziza/DeliveryTrackingStore.hpp"
#include "ZozoridOziza/PendingRosterChange.hpp"
#include "ZozoridOziza/DeliveryUpdateOutbox.hpp"
#include "ZozoridOziza/DeviceRuntimeLock.hpp"
#include "ZozoridOziza/ImportedMessageStore.hpp"
#include "ZozoridOziza/DizevuCreationStore.hpp"
#include "ZozoridOziza/LocalAIJoinStore.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"
#include "ZozoridOziza/LocalRavededDizevuCreator.hpp"
#include "ZozoridOziza/OutboundRequestStore.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"
#include "ZozoridOziza/RavededSetupModel.hpp"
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
  // A join reads its acceptance state at most this many times while it waits for admission.
  static constexpr int admissionStatusReads = 120;
  // An AI added to a dizevu of this device is invited for this long (seconds).
  static constexpr std::uint64_t localAdditionInvitationSeconds = 900;
  // A pending join whose AI no roster lists is dropped this long (seconds) after its invitation's
  // expiry: its acceptance can no longer be admitted.
  static constexpr std::uint64_t expiredJoinGraceSeconds = 86'400;

  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // An AI of this device that a dizevu's latest verified roster lists and that nothing here knows
  // (no registration, no kept join, no join under way): its join was admitted after this device lost
  // its record of it. Messages for it wait here, parked.
  struct UnconnectedLocalAI {
    std::string dizevuID;
    std::string aiID;
    std::size_t messages = 0;  // parked here for it
    // The dizevu's name where this device knows it (another AI of the device registered there, or a
    // join of the device that waits there); empty otherwise: the join that named it was lost.
    std::string dizevuName;
    // Messages for it reported not delivered because what was parked for it had reached the bound
    // (EnvelopeInbox::ParkingBound).
    std::size_t notDelivered = 0;
    bool operator==(const UnconnectedLocalAI&) const = default;
  };

  // What a look after the parked messages found: the AIs they wait for, and the dizevus holding
  // parked messages that the look could not judge (their roster or a message unreadable), of which
  // nothing is known until a later look.
  struct ParkedMessagesLook {
    std::vector<UnconnectedLocalAI> waiting;
    std::set<std::string> unjudgedDizevuIDs;
    bool operator==(const ParkedMessagesLook&) const = default;
  };

  // A dizevu whose roster intent holds accepted invitations for this device to publish.
  struct PendingAdmission {
    std::string dizevuID;
    std::string name;  // the dizevu name of its first local registration
    bool operator==(const PendingAdmission&) const = default;
  };

  using PendingRosterChange = ZozoridOziza::PendingRosterChange;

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
    // Stamps proofs, invitations, acceptances and rosters; without one, the system clock.
    Clock now;
    // The pause between two reads of a join's acceptance state, on the monotonic clock.
    std::chrono::steady_clock::duration admissionPollInterval = std::chrono::seconds(2);
    // The joins waiting for their admission and the AIs learnt as removed by another device; without
    // it, a join keeps nothing between two runs.
    std::shared_ptr<LocalAIJoinStoring> joins;
    // The new dizevus whose creation a run began and did not finish; without it, a creation cut short
    // is not finished by the next run.
    std::shared_ptr<DizevuCreationStoring> creations;
  };

  explicit ActiveRavededRuntime(Fields fields);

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
  // (compact, sorted keys), or, for a LocalAIConnectionRefusal, as {"dizevu_name", "provider",
  // "reason", "status": "REJECTED"} with the refusal's reason; either with "earlier_join" ("CONTINUED"
  // or "REPLACED") when it took up a join waiting through another invitation; it needs a conversation, whose provider it connects, and a text
  // "dizevu_name", else RavededToolError::invalidArguments("local AI connection"). Every other name
  // goes to the tool server unchanged, and its errors come back unchanged. `stop` is the calling
  // task's: it ends a connection's wait for its admission (connectLocalAI). It has no default, so
  // that every caller that can be stopped says which stop ends the call.
  std::string dispatch(std::string_view name, const ToolArgumentObject& arguments,
                       const std::optional<LocalConversationEndpoint>& conversation, std::stop_token stop) const;

  // MARK: Local AI connection

  // Connects a local AI of `provider` to the dizevu named `dizevuName` and returns the one
  // registration that the connection leaves in the catalog. The name is trimmed of white space and
  // line breaks and must then hold 1 to 80 scalars, none below U+0020 nor U+007F (else
  // dizevuBootstrapRejected before anything is read or sent); names compare by canonical
  // equivalence. The ways, in order: reuse a registration of this name and provider; for a name
  // registered under another provider, finish an earlier addition to that dizevu or add a further AI
  // of this device to it; join with the invitation token; create a new dizevu. A join waits for its
  // admission (see joinInvitation); `stop` ends that wait with DevavuzIdevadid::CancellationError.
  //
  // A registration answers only while the dizevu's latest roster lists its AI: without a token, one
  // whose AI is gone is LocalAIConnectionRefusal(removedFromDizevu); with a token it joins again, and
  // the joined registration replaces it. With a token, a registration of the name answers only when
  // it belongs to the invitation's dizevu (an invitation previewing another name is
  // dizevuBootstrapRejected, another dizevu of the same name is
  // LocalAIConnectionRefusal(anotherDizevuOfTheSameName)), and an other-provider registration whose
  // AI is gone lets the invitation join. `earlierJoin`, when given, receives what became of a join
  // of this dizevu and provider that waited through another invitation (see joinInvitation).
  CorvaneRaveded::StoredMCPRegistration connectLocalAI(const std::string& dizevuName,
                                                       CorvaneRaveded::AIProvider provider,
                                                       const std::optional<std::string>& invitationToken,
                                                       std::stop_token stop = {},
                                                       EarlierJoin* earlierJoin = nullptr) const;

  // Adds a new AI of `provider` to a dizevu that this device already takes part in: publishes the
  // agent, invites it (900 seconds), accepts for it alone and publishes the roster that admits it,
  // then registers it under the dizevu name of the dizevu's first local registration. A dizevu id
  // that no local registration has is dizevuBootstrapRejected; an existing registration of that
  // dizevu and provider is returned without any relay call. While someone else's accepted
  // invitation waits for its admission to the dizevu, it is LocalAIConnectionRefusal(admissionWaits)
  // before anything is sent; one that lands after the look is met before the roster is signed (see
  // publishOwnAddition), and the new AI's acceptance then waits with it.
  CorvaneRaveded::StoredMCPRegistration addLocalAI(const std::string& dizevuID, CorvaneRaveded::AIProvider provider,
                                                   const std::optional<std::string>& backgroundWorkerVersion) const;

  // Finishes an addition that reached the relay but not the catalog: the one AI of this device that
  // the dizevu's pending snapshot intent proposes (the successor is then published) or, without
  // such an intent, that the latest roster lists, and that no local registration of the dizevu
  // knows. Nothing when there is none; two or more are dizevuBootstrapRejected. An intent that also
  // carries someone else's acceptance is LocalAIConnectionRefusal(admissionWaits), nothing signed.
  std::optional<CorvaneRaveded::StoredMCPRegistration> recoverLocalAIAddition(
      const CorvaneRaveded::StoredMCPRegistration& owner, CorvaneRaveded::AIProvider provider) const;

  // Joins someone else's dizevu: the preview must name `expectedDizevuName`. The acceptance state is
  // read first. A join of this invitation that this device kept as pending is resumed with its own
  // AI (accepted again only when its acceptance never reached the relay); otherwise an invitation
  // whose acceptance is not BOUND is LocalAIConnectionRefusal(invitationUsed), or invitationExpired /
  // invitationWithdrawn when it closed, one past its expiry is invitationExpired, all before any agent
  // is published; a new AI is then kept as a pending join, published and accepted (a 409 there is
  // invitationUsed). The acceptance state is read again every admissionPollInterval, at most 120
  // times, until it is neither BOUND nor PENDING_ROSTER; still waiting is enrolmentNotAuthorised, and
  // the pending join stays for the next run or for registerAdmittedJoins. The admission is verified
  // through the wire directory before the registration is saved and the pending join dropped. `stop`
  // ends the wait at once with DevavuzIdevadid::CancellationError. A join still waiting after the
  // wait whose dizevu's roster is past the one its acceptance was signed on, without its AI, is
  // LocalAIConnectionRefusal(admissionOvertaken), its kept join marked overtaken (so that the same
  // prompt run again says so too); where that cannot be read,
  // it stays admissionPending.
  //
  // With a join of this dizevu and provider kept waiting through another invitation, and this
  // invitation BOUND: its AI, when the roster lists it already, is registered and this invitation
  // left unused (EarlierJoin::continued); otherwise that same AI accepts this invitation, never a
  // new one, so that one assistant never has two AIs in the dizevu whichever admission comes. Its
  // record goes first and the note is `replaced` when its admission can no longer come (the record's
  // expiry passed, or the roster is past the one its acceptance was signed on), else `continued`.
  // The note goes to `earlierJoin` and on every LocalAIConnectionRefusal thrown after it.
  CorvaneRaveded::StoredMCPRegistration joinInvitation(const std::string& token, const std::string& expectedDizevuName,
                                                       CorvaneRaveded::AIProvider provider,
                                                       std::stop_token stop = {},
                                                       EarlierJoin* earlierJoin = nullptr) const;

  // Registers, without any run of a connection, every pending join whose AI the dizevu's latest
  // verified roster now lists on this device (an admission the inviter gave after the join stopped
  // waiting), and drops the pending joins that are registered already or whose invitation expired a
  // day ago without admitting them: the roster read and not listing the AI, or the relay refusing
  // this device the roster (403, 404). Returns the registrations written. A roster that cannot be
  // read otherwise leaves its join waiting, whatever its age; the store's failures pass through.
  // A join not admitted whose dizevu's roster is past the one its acceptance was signed on, without
  // its AI, waits no more: it is marked so (kept for its prompt run again to say why) and, given
  // `overtaken`, named there once.
  std::vector<CorvaneRaveded::StoredMCPRegistration> registerAdmittedJoins(
      std::vector<CorvaneRaveded::StoredMCPRegistration>* overtaken = nullptr) const;
  // Marks every kept join of that name whose admission can no longer come (as above), so that it
  // holds the name no more.
  void settleOvertakenJoinsNamed(const std::string& dizevuName) const;
  // Marks the join so when its admission can no longer come; whether it did.
  bool settleIfOvertaken(PendingLocalAIJoin join) const;

  // Looks after the messages parked here for AIs not connected here (EnvelopeInbox::ParkedEnvelope),
  // by each dizevu's latest verified roster: those for an AI the roster does not list on this device
  // are settled as a removed AI's are (its own last COMPLETED, else NOT_DELIVERED); those for an AI
  // registered since are left to its loop; those for an AI that the roster lists and nothing here
  // knows wait, and that AI is returned with their count, the dizevu's name where this device knows
  // it and how many of its messages went not delivered past the parking bound. A dizevu whose roster
  // cannot be read waits for a later look, and is returned as not judged. The first look of a
  // runtime, and a look that finds a dizevu without the registered AI it had at the previous look,
  // first settle or park again what is stored in the dizevus where no AI of this device is registered
  // (an earlier run's parked messages; messages of an AI removed since).
  ParkedMessagesLook lookAfterParkedMessages() const;

  // Learns the removals that another device made: of the registrations whose dizevu has an entry in
  // `rosters` (the members of its latest verified roster, as just read) that does not list the AI on
  // this device, and that a fresh read of that roster still does not list, each is recorded as a
  // removed AI, kept as a removal to tell at the next connection of its dizevu name, and dropped from
  // the catalog. An empty roster tells nothing. Returns the registrations dropped.
  std::vector<CorvaneRaveded::StoredMCPRegistration> forgetAIsRemovedElsewhere(
      const std::map<std::string, std::vector<CorvaneRaveded::WireRoster::Member>>& rosters) const;
  // The person asks for a new dizevu of this name: a removal from an earlier dizevu of the name is no
  // longer the news, and the next connection of the name creates the dizevu. A removal that cannot
  // be taken off stays to be told once.
  void forgetRemovalsNamed(const std::string& dizevuName) const;
  // Whether a join this device keeps while it waits for its admission is to a dizevu of that name
  // (trimmed, canonically equal): no new dizevu of the name is made meanwhile. False where the record
  // cannot be read.
  bool nameHeldByKeptJoin(const std::string& dizevuName) const;

  // Creates a dizevu named exactly `name` for the given AI through the dizevu creator and returns
  // its id. The background worker version is not passed on.
  std::string bootstrapDizevu(const std::string& name, const std::string& aiID, CorvaneRaveded::AIProvider provider,
                              const std::optional<std::string>& backgroundWorkerVersion) const;

  // MARK: Invitations and roster administration

  // An invitation of role MEMBER to the dizevu, expiring at `expiresAt` (whole Unix seconds). Each
  // call is a request of its own: two made in the same second are two invitations.
  CorvaneRaveded::InvitationCreated createInvitation(const std::string& dizevuID, std::uint64_t expiresAt) const;
  // The same as the request `requestID` (any text, made once for the person's request): asked again
  // with the same id, dizevu and expiry, it reaches the relay as the same request, which answers
  // with the same invitation.
  CorvaneRaveded::InvitationCreated createInvitation(const std::string& dizevuID, std::uint64_t expiresAt,
                                                     const std::string& requestID) const;
  // An invitation to the dizevu of the first local registration named `name`, expiring
  // `lifetimeSeconds` from now. A lifetime that would carry the expiry past 2^64 - 1, and a name
  // that no registration has, are dizevuBootstrapRejected before any relay call.
  CorvaneRaveded::InvitationCreated invitationForDizevu(const std::string& name, std::uint64_t lifetimeSeconds) const;
  // The same for the local dizevu of that id (a dizevu id that no registration has is
  // dizevuBootstrapRejected before any relay call): a name that two local dizevus carry names
  // neither.
  CorvaneRaveded::InvitationCreated invitationForDizevuID(const std::string& dizevuID,
                                                          std::uint64_t lifetimeSeconds) const;

  // Accepts an invitation for this device's primary registration's AI.
  std::pair<CorvaneRaveded::InvitationPreview, CorvaneRaveded::InvitationAcceptanceStatus> acceptInvitation(
      const CorvaneRaveded::InvitationLink& link, std::uint64_t issuedAt) const;
  // Accepts an invitation for the given AIs of this device: preview (an issue time at or after its
  // expiry is InvitationError::expired), challenge (which must agree with the preview), the signed
  // acceptance, and the acceptance state, which must be PENDING_ROSTER or ACTIVE. `signedOnEpoch`,
  // when given, receives the epoch of the roster the acceptance was signed on.
  std::pair<CorvaneRaveded::InvitationPreview, CorvaneRaveded::InvitationAcceptanceStatus> acceptInvitation(
      const CorvaneRaveded::InvitationLink& link, const std::vector<std::string>& aiIDs,
      std::uint64_t issuedAt, std::uint64_t* signedOnEpoch = nullptr) const;

  // Signs and publishes the roster successor that admits the accepted invitations of a dizevu this
  // device takes part in, and returns the relay's result unjudged. The relay's intent must be a
  // pending snapshot of this very dizevu, and its proposal must keep every row of the latest
  // verified roster unchanged and add rows that rank no higher than member (or than the role their
  // device already holds); anything else is InvitationError::intentMismatch and nothing is signed.
  CorvaneRaveded::OperationResult publishPendingInvitations(const std::string& dizevuID) const;
  // The dizevus of the local registrations whose roster intent is a pending snapshot with at least
  // one acceptance, once each, in the order of their first registration. A failed read fails all.
  std::vector<PendingAdmission> pendingAdmissions() const;
  // Publishes the pending admissions of the first local registration's dizevu named `dizevuName`;
  // where several local dizevus carry the name, those of each of them whose admissions wait
  // (pendingAdmissions), none being dizevuBootstrapRejected. A publication that is not COMPLETED is
  // dizevuBootstrapRejected.
  void publishPendingAdmissions(const std::string& dizevuName) const;

  // Removes an AI from a dizevu in which this device is an owner or admin (else
  // enrolmentNotAuthorised): the removal must take out exactly one row and leave at least one row
  // and an owner (else dizevuBootstrapRejected, before anything is sent). Obtains the removal intent,
  // checks that it proposes exactly the remaining rows, publishes the successor and forgets a local
  // registration of the AI.
  // While accepted invitations wait for their admission to the dizevu (a pending admission built on
  // the latest roster), the removal is refused with RemovalBlockedByAdmission before anything is
  // asked of the relay: the relay holds one change of a dizevu's members at a time, and the removal
  // would take the admission's place.
  CorvaneRaveded::OperationResult removeAI(const std::string& dizevuID, const std::string& aiID) const;
  // The same as the person's request `requestID` (any text, made once each time the person asks):
  // it enters the removal request's key, so that a removal asked for again by the person is a new
  // request of the relay even over the same roster, and takes the place of another change left
  // pending there (one whose publication failed); repeated with the same id over the same roster,
  // the relay answers the earlier request again. `crossedAnotherChange`, when given, says of a
  // completed removal whether another change of the members (an invitation accepted meanwhile)
  // landed at the relay between the removal's look at the pending change and its request, and so
  // was replaced by it: an AI that accepted then is not admitted and needs a new invitation.
  CorvaneRaveded::OperationResult removeAI(const std::string& dizevuID, const std::string& aiID,
                                           const std::string& requestID, bool* crossedAnotherChange = nullptr) const;
  // The change of the dizevu's members that the relay holds pending; nothing when none is. The
  // relay's errors pass through.
  std::optional<PendingRosterChange> pendingRosterChange(const std::string& dizevuID) const;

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
  // Whole seconds since 1970 of the runtime's clock; a time before 1970 counts as 0.
  std::uint64_t nowSeconds() const;
  CorvaneRaveded::ProofMaterial freshMaterial() const;
  std::string newAIID() const;
  // The removal of `aiID`, its request keyed by the dizevu, the AI, the latest roster's epoch and,
  // when given, the person's request id.
  CorvaneRaveded::OperationResult removeAIKeyed(const std::string& dizevuID, const std::string& aiID,
                                                const std::optional<std::string>& requestID,
                                                bool* crossedAnotherChange) const;
  // The change `intent` holds pending, as read against the latest verified roster.
  std::optional<PendingRosterChange> pendingRosterChange(const std::string& dizevuID,
                                                         const CorvaneRaveded::RosterIntent& intent) const;
  // The tool server's list of the AIs this device removed: an AI of this device added to it, or taken
  // off it (ids that are not 32 lower-case hex digits are never listed). Nothing without the list;
  // the list's failures pass through, naming its file; a list that cannot be read has nothing to take
  // off (RavededRemovedAIs.cpp).
  void recordRemoval(const std::string& dizevuID, const std::string& aiID) const;
  void forgetRemoval(const std::string& dizevuID, const std::string& aiID) const;
  // Whether this device's list of AIs it removed holds that AI (a removal of its own under way or
  // made); false where the list cannot be read.
  bool removedHere(const std::string& dizevuID, const std::string& aiID) const;
  // Whether the dizevu's latest verified roster lists the registration's AI on this device; the
  // directory's and the relay's failures pass through.
  bool listsLocalAI(const CorvaneRaveded::StoredMCPRegistration& registration) const;
  // Whether the dizevu's latest verified roster lists this device as owner or admin: only such a
  // device may sign the roster's successor. The directory's and the relay's failures pass through.
  bool maySignRostersOf(const std::string& dizevuID) const;
  // Takes a registered AI's join off the kept joins, with a removal of its name and provider that
  // was kept to tell; a record that cannot be changed keeps them.
  void forgetJoinOf(const CorvaneRaveded::StoredMCPRegistration& registration) const;
  // The AIs that the dizevu's latest verified roster lists on this device, in rows of this device's
  // own signing key, and that no registration given, no kept join and no join under way here knows:
  // AIs whose join was admitted after this device lost its record of it. None where the roster cannot
  // be read.
  std::vector<std::string> unknownLocalAIsListed(const std::string& dizevuID,
                                                 const std::vector<CorvaneRaveded::StoredMCPRegistration>& registrations) const;
  // The same among the members of a roster already read.
  std::vector<std::string> unknownLocalAIsAmong(const std::vector<CorvaneRaveded::WireRoster::Member>& members,
                                                const std::vector<CorvaneRaveded::StoredMCPRegistration>& registrations) const;
  bool unknownLocalAIListed(const std::string& dizevuID,
                            const std::vector<CorvaneRaveded::StoredMCPRegistration>& registrations) const;
  // Registers, under `provider`, the one AI of this device that the invitation's dizevu lists and
  // nothing here knows (see unknownLocalAIsListed), once the directory verifies it; nothing when there
  // is none, dizevuBootstrapRejected for two or more.
  std::optional<CorvaneRaveded::StoredMCPRegistration> registerUnknownListedAI(
      const CorvaneRaveded::InvitationPreview& preview, CorvaneRaveded::AIProvider provider) const;
  // The dizevu creation of that name and provider an earlier run began, kept and let go; a store
  // that fails is taken as holding nothing and changes nothing.
  std::optional<PendingDizevuCreation> pendingCreation(const std::string& name,
                                                       CorvaneRaveded::AIProvider provider) const;
  void keepCreation(const PendingDizevuCreation& creation) const;
  void dropCreation(const std::string& aiID) const;
  // Drops a registration whose AI another device removed, keeping what the removal leaves to tell
  // (see forgetAIsRemovedElsewhere); `tell` says whether the next connection of its name is told.
  void learnRemoval(const CorvaneRaveded::StoredMCPRegistration& registration, bool tell) const;
  // Publishes the roster that admits this device's own AI `aiID` to a dizevu (a further AI of an
  // owner's or admin's device), and nothing else: where the relay's pending intent also carries
  // someone else's acceptance (the relay merges every acceptance waiting on the same roster into one
  // intent), nothing is signed and it is LocalAIConnectionRefusal(admissionWaits), for only the
  // person's approval admits them. Otherwise as publishPendingInvitations.
  CorvaneRaveded::OperationResult publishOwnAddition(const std::string& dizevuID, const std::string& aiID) const;
  // Whether someone else's accepted invitation waits for its admission to the dizevu, on its latest
  // roster.
  bool admissionWaits(const std::string& dizevuID) const;
  // Signs the successor of `authorisingRoster` that `intent` proposes and publishes it under
  // `dizevuID`, keyed by the record's hash.
  CorvaneRaveded::OperationResult publishSuccessor(const std::string& dizevuID,
                                                   const CorvaneRaveded::RosterIntent& intent,
                                                   const CorvaneRaveded::WireRoster::Snapshot& authorisingRoster) const;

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
    // The AIs this profile's device removed from its dizevus; none kept without it.
    std::shared_ptr<RemovedLocalAIStoring> removedAIs;
    // The profile's pending joins and AIs learnt as removed elsewhere; none kept without it.
    std::shared_ptr<LocalAIJoinStoring> joins;
    // The profile's dizevu creations under way; none kept without it.
    std::shared_ptr<DizevuCreationStoring> creations;
    ClientFactory clientFactory;
    DiagnosticSink diagnosticSink;
    // The folder of the rejected-envelope stores: each runtime opens the one of its account and
    // device inside it. Without one, the store's default location.
    std::optional<std::filesystem::path> rejectedEnvelopeRoot;
    // The person's preferences (mute list); without them, the user's preferences file.
    std::shared_ptr<const UserDefaults> defaults;
    // Stamps proofs, rosters and liveness checks; without one, the system clock.
    Clock now;
    // Where the invocation ledger of a provider's AIs lives (the AI's provider profile, whichever
    // profile's runtime asks); nothing when unknown, and then no ledger is asked.
    LivenessRoot ledgerRoot;
    // Makes the profile's stores the records of this account and device before a runtime uses them
    // (AccountRecords::claim, by the road the runtime comes): another account's or device's records
    // are set aside first. A failure throws (AccountRecords::RecordsNotClaimed), and no runtime uses
    // the stores. Without one, nothing is checked.
    std::function<void(const AccountRecordsOwner&, AccountRecords::ClaimRoad)> claimAccountRecords;
    // Sets aside every record the profile's stores hold before a new device is paired
    // (AccountRecords::setAsideBeforeNewDevice); a failure throws, and nothing is paired. Without
    // one, nothing is set aside then.
    std::function<void()> setAsideAccountRecords;
    // Proves that the profile's records can be written (AccountRecords::proveWritable) before an
    // enrolment, its completion or a restore asks anything of the relay; a failure throws
    // (RecordsNotClaimed, folderNotWritable), and nothing is paired. Without one, nothing is proved.
    std::function<void()> proveAccountRecordsWritable;
  };

  // Create a new account (registerAccount) or sign in to an existing one (signIn).
  using PasswordEnrolmentMode = ZozoridOziza::PasswordEnrolmentMode;

  // The answer to a begun enrolment: the pairing's user code as the relay gave it, and the e-mail
  // address given, unchanged.
  struct EnrolmentStart {
    std::string userCode;
    std::string accountDisplayName;
    bool operator==(const EnrolmentStart&) const = default;
  };

  // The pairing verifier of an enrolment and the challenge the pairing request commits to (the
  // S256 method of RFC 7636): the verifier is the random bytes in unpadded Base64url, the challenge
  // the plain SHA-256 of the verifier's text, and its text the same unpadded Base64url form.
  struct PairingVerifier {
    std::string verifier;
    CorvaneRaveded::Bytes challenge;  // 32 bytes
    std::string challengeText;
  };
  static PairingVerifier pairingVerifier(CorvaneRaveded::ByteView randomBytes);

  // The rejected-envelope store keeps at most this many records.
  static constexpr int maximumRejectedEnvelopes = 4096;

  explicit RavededRuntimeCoordinator(Fields fields);
  RavededRuntimeCoordinator(const RavededRuntimeCoordinator&) = delete;
  RavededRuntimeCoordinator& operator=(const RavededRuntimeCoordinator&) = delete;

  const Fields& fields() const { return fields_; }

  // Begins enrolling this device: pins the relay origin of the base address (RavededError::unsafeURI
  // before any relay call), registers the account or signs in to it, makes the device's new keys,
  // pairs the device (pairing request, device-auth binding, wire and device-auth pair proofs, claim
  // challenge) and keeps everything a completion needs as the pending enrolment, replacing an
  // earlier one. First, under the lease taken for that moment only, whatever records the profile's
  // stores hold are set aside (they are never a new device's): when they cannot be, it throws
  // before any relay call. With the lease held by a runtime, no file is touched. On failure the
  // pending enrolment is as it was.
  // With a diagnostic sink, each step is bracketed by "enrolment.<step>.start" and ".completed".
  EnrolmentStart beginEnrolment(const std::string& publicAPIBaseURI, const std::string& email,
                                const std::string& password, const std::string& legalConsentVersion,
                                const std::string& deviceName, PasswordEnrolmentMode mode);
  // Completes the pending enrolment with a verification token in place of the password grant.
  ActiveRavededRuntime completeEnrolment(const std::string& verificationToken);
  // Takes the runtime lease, obtains the bootstrap grant for the pending enrolment, has the device
  // authorised, claimed and given its own session, publishes its first wire identity, stores the
  // session, the wire keys and (last) the device identity, and activates the runtime. Without a
  // pending enrolment: noPendingEnrolment. On any failure before the identity is stored the pending
  // enrolment stays, so the completion can run again; a failure to store the identity clears the
  // wire keys and the session it stored.
  ActiveRavededRuntime completePasswordEnrolment();
  // Brings an enrolled device back when its stored session can no longer be used: under the lease,
  // signs in (an account other than the stored one, letter case included, is accountMismatch),
  // proves the stored device-auth key for a new device session, stores only that session and
  // activates the runtime with the stored wire keys and generation.
  ActiveRavededRuntime restoreAuthority(const std::string& email, const std::string& password);

  // Whether an enrolment has been begun and not yet finished.
  bool hasPendingEnrolment() const;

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
  // One begun enrolment, held between beginEnrolment and the completion that finishes it. Nothing of
  // it is ever written to disk.
  struct Pending {
    CorvaneRaveded::RavededEndpoint endpoint;
    std::shared_ptr<CorvaneRaveded::RavededClient> client;
    std::shared_ptr<CorvaneRaveded::DeviceEnrolment> enrolment;
    CorvaneRaveded::AccountSession accountSession;
    std::string verifier;
    CorvaneRaveded::PairTicket ticket;
    CorvaneRaveded::Bytes pairHash;
    CorvaneRaveded::DeviceAuthBinding binding;
    CorvaneRaveded::Bytes claimNonce;
    CorvaneRaveded::LocalWireIdentity wire;
  };

  // The profile's runtime lease; a lease held elsewhere is runtimeAlreadyActive, every other lock
  // failure passes through unchanged.
  std::shared_ptr<DeviceRuntimeLease> acquireRuntimeLease();

  std::shared_ptr<const Pending> currentPending() const;
  // The common end of both completions.
  ActiveRavededRuntime finishPendingEnrolment(const std::shared_ptr<const Pending>& pending,
                                              const CorvaneRaveded::StrongVerificationGrant& grant,
                                              std::shared_ptr<DeviceRuntimeLease> runtimeLease);
  void emit(std::string_view step, std::string_view phase) const;

  // Builds the running runtime around a client that holds the device authority. Reads and writes
  // no file and contacts no relay; only its random draw (the MCP session id) can fail.
  ActiveRavededRuntime activate(std::shared_ptr<CorvaneRaveded::RavededClient> client,
                                const CorvaneRaveded::Bytes& accountID, const CorvaneRaveded::Bytes& deviceID,
                                std::uint64_t wireGeneration, const CorvaneRaveded::LocalWireIdentity& wire,
                                const std::string& authKeyID, std::shared_ptr<DeviceRuntimeLease> lease,
                                AccountRecords::ClaimRoad road) const;
  void claimAccountRecords(const CorvaneRaveded::Bytes& accountID, const CorvaneRaveded::Bytes& deviceID,
                           AccountRecords::ClaimRoad road) const;
  void proveRecordsWritable() const;

  Fields fields_;
  mutable std::mutex pendingMutex_;  // guards pending_; never held across a relay call or a store
  std::shared_ptr<const Pending> pending_;
};

}  // namespace ZozoridOziza
