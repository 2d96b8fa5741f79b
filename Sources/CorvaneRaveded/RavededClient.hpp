#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/CanonicalHTU.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DPoPNonceChain.hpp"
#include "CorvaneRaveded/DeviceAuthority.hpp"
#include "CorvaneRaveded/DeviceSessionStateStore.hpp"
#include "CorvaneRaveded/Enrolment.hpp"
#include "CorvaneRaveded/Invitation.hpp"
#include "CorvaneRaveded/RavededHTTPTransport.hpp"
#include "CorvaneRaveded/RavededRequestBuilder.hpp"
#include "CorvaneRaveded/RelayDirectoryRecords.hpp"

namespace CorvaneRaveded {

// The relay's answer to a published device-auth binding.
struct PublishedDeviceAuthBinding {
  std::string bindingHash;
  std::int64_t expiresAt = 0;
  bool operator==(const PublishedDeviceAuthBinding&) const = default;
};

// The relay's claim challenge of an enrolment.
struct DeviceAuthClaimChallenge {
  Bytes claimNonce;  // 32 bytes
  std::int64_t expiresAt = 0;
  bool operator==(const DeviceAuthClaimChallenge&) const = default;
};

// The relay client of one profile. Every relay call of the system goes through it: account,
// pairing and enrolment calls with an account bearer (side by side), and device calls, each with
// a fresh DPoP proof over the relay's current nonce, one at a time in arrival order. After each
// device call the relay's replacement nonce is persisted through the session store and only then
// handed to the next call; when no nonce is held the client refreshes the device session once
// (one refresh shared by every caller that needs it) and runs the call once more.
//
// All operations block the calling thread and may be called from several threads. Errors are the
// relay contract's (RavededError, StrictJSONError, ...), the stores' and the transport's; no
// secret ever reaches an error, a log line or a URL other than the one the relay defines.
class RavededClient {
 public:
  // Without a transport the client makes its own libcurl transport (system trust anchors).
  explicit RavededClient(RavededEndpoint endpoint, std::shared_ptr<RavededHTTPTransport> transport = nullptr);
  RavededClient(const RavededClient&) = delete;
  RavededClient& operator=(const RavededClient&) = delete;

  const RavededEndpoint& endpoint() const { return endpoint_; }

  // MARK: Device session

  // Installs a newly obtained authority, saves it first when given identity and store (both or
  // neither), and seeds the nonce chain with the session's initial nonce.
  void adopt(const DeviceAuthority& authority, const std::optional<StoredDeviceIdentity>& persistAs,
             std::shared_ptr<DeviceSessionStateStoring> store);
  // Rebuilds the authority from persisted state with one refresh call. The store is required
  // (invalidRequest "incomplete session persistence" without one).
  DeviceAuthority resumeAuthority(const StoredDeviceIdentity& identity, const DeviceAuthKeyPair& key,
                                  const StoredDeviceSessionState& state,
                                  std::shared_ptr<DeviceSessionStateStoring> stateStore,
                                  const ProofMaterial& material);
  bool isEnrolled() const;
  // Device calls waiting for their turn right now; a snapshot for diagnostics and tests.
  std::size_t waitingDeviceCallCount() const { return nonces_.waitingCount(); }
  // Whether a device call holds the turn right now; a snapshot.
  bool deviceCallInFlight() const { return nonces_.isTurnTaken(); }

  // MARK: Account operations (account bearer or none, no proof, no retry)

  AccountSession registerAccount(const std::string& email, const RedactedSecret& password,
                                 const std::string& legalConsentVersion);
  AccountSession createAccountSession(const std::string& email, const RedactedSecret& password,
                                      const std::optional<std::string>& verifiedFactor);
  StrongVerificationGrant completeVerification(const RedactedSecret& token, const std::string& accountSessionID,
                                               const std::string& pairRequestHash,
                                               const std::string& deviceAuthBindingHash,
                                               const AccountSession& accountSession);
  StrongVerificationGrant issueAccountBootstrapGrant(const std::string& accountSessionID,
                                                     const std::string& pairRequestHash,
                                                     const std::string& deviceAuthBindingHash,
                                                     const AccountSession& accountSession);
  void deleteAccountSession(const AccountSession& accountSession);
  void requestRecovery(const std::string& email);
  void completeRecovery(const RedactedSecret& token, const RedactedSecret& newPassword);

  // MARK: Pairing and enrolment

  PairTicket requestPairing(ByteView publicKey, const std::string& challenge, const std::string& name,
                            const std::optional<Bytes>& signPublicKey, const AccountSession& accountSession);
  PublishedDeviceAuthBinding publishDeviceAuthBinding(const RedactedSecret& deviceCode,
                                                      const std::string& pairRequestHash,
                                                      const DeviceAuthBinding& binding,
                                                      const AccountSession& accountSession);
  DeviceAuthClaimChallenge requestClaimChallenge(const RedactedSecret& deviceCode,
                                                 const std::string& deviceAuthBindingHash,
                                                 const AccountSession& accountSession);
  OperationResult authoriseDeviceEnrolment(const RedactedSecret& deviceCode, const std::string& deviceAuthBindingHash,
                                           ByteView claimNonce, const DeviceAuthClaim& claim,
                                           const EnrolmentAuthorisation& authorisation,
                                           const AccountSession& accountSession);
  EnrolmentAuthorisation bootstrapAuthorisation(const RedactedSecret& deviceCode, const std::string& accountID,
                                                const std::string& pairRequestHash,
                                                const std::string& deviceAuthBindingHash,
                                                const StrongVerificationGrant& grant,
                                                const AccountSession& accountSession);
  OperationResult submitPairProof(const RedactedSecret& deviceCode, ByteView pairSignature,
                                  const AccountSession& accountSession);
  void submitDeviceAuthPairProof(const RedactedSecret& deviceCode, const std::string& deviceAuthBindingHash,
                                 const PairAuthProof& proof, const AccountSession& accountSession);
  PairClaimResult claimPairedDevice(const RedactedSecret& deviceCode, const std::string& verifier,
                                    const AccountSession& accountSession);
  DeviceSessionChallenge deviceSessionChallenge(const std::string& deviceID, const AccountSession& accountSession);
  DeviceSession createDeviceSession(const std::string& deviceID, const std::string& challengeID,
                                    const DeviceSessionProof& proof, const AccountSession& accountSession);

  // MARK: Envelopes and deliveries

  OperationResult publishEnvelope(const std::string& dizevuID, const std::string& toDevice, ByteView payload,
                                  const std::string& idempotencyKey, const ProofMaterial& material);
  std::vector<RavededEnvelope> claimEnvelopes(std::int64_t wait, const ProofMaterial& material);
  // The same claim, its answer read element by element (RavededEnvelopeListing): for the claimer
  // that settles what it claimed, so that one bad element neither hides nor blocks the others.
  RavededEnvelopeListing claimEnvelopeListing(std::int64_t wait, const ProofMaterial& material);
  OperationResult acknowledgeEnvelope(const std::string& envelopeID, const std::string& payloadHash,
                                      const ProofMaterial& material);
  DeliveryResult getDelivery(const std::string& deliveryID, const ProofMaterial& material);
  OperationResult updateDelivery(const std::string& deliveryID, DeliveryResult::State state,
                                 const std::optional<std::string>& outcomeHash, const std::string& idempotencyKey,
                                 const ProofMaterial& material);

  // MARK: Rosters and device identities

  WireRosterPage listRosters(const std::string& dizevuID, std::uint64_t afterEpoch, const ProofMaterial& material);
  std::vector<WireIdentityEntry> listDeviceIdentities(const std::string& dizevuID, const std::string& deviceID,
                                                      std::uint64_t afterGeneration, const ProofMaterial& material);
  OperationResult publishDeviceIdentity(std::uint64_t generation, ByteView record, const std::string& idempotencyKey,
                                        const ProofMaterial& material);
  RosterIntent rosterIntent(const std::string& dizevuID, const ProofMaterial& material);
  OperationResult createRosterRemovalIntent(const std::string& dizevuID, const std::string& aiID,
                                            const std::string& idempotencyKey, const ProofMaterial& material);
  OperationResult publishRoster(const std::string& dizevuID, std::uint64_t epoch, std::uint64_t intentVersion,
                                ByteView previousHash, ByteView record, const std::string& idempotencyKey,
                                const ProofMaterial& material);

  // MARK: Agents, dizevus and revocation

  OperationResult publishAgent(const std::string& aiID, AIProvider provider,
                               const std::optional<std::string>& backgroundWorkerVersion,
                               const std::string& idempotencyKey, const ProofMaterial& material);
  OperationResult requestDeviceRevocationConfirmation(const std::string& targetDeviceID, ByteView confirmationRecord,
                                                      const std::string& idempotencyKey,
                                                      const ProofMaterial& material);
  OperationResult createDizevu(const std::string& name, const std::vector<std::string>& aiIDs,
                               const std::string& idempotencyKey, const ProofMaterial& material);

  // MARK: Invitations

  InvitationCreated createInvitation(const std::string& dizevuID, std::uint64_t expiresAt,
                                     const std::string& idempotencyKey, const ProofMaterial& material);
  // Sent without any device credential: needs no authority and takes no turn.
  InvitationPreview invitationPreview(const std::string& token);
  InvitationAcceptanceChallenge invitationAcceptanceChallenge(const std::string& token,
                                                              const ProofMaterial& material);
  OperationResult acceptInvitation(const std::string& token, ByteView acceptanceRecord,
                                   const std::string& idempotencyKey, const ProofMaterial& material);
  InvitationAcceptanceStatus invitationAcceptanceStatus(const std::string& token, const ProofMaterial& material);

 private:
  // The result of one send: an accepted answer's body with the replacement nonce, or a refusal
  // with the usable replacement nonce it carried.
  struct SendOutcome {
    std::optional<Bytes> body;  // present for an accepted status
    std::optional<RavededError> error;
    std::optional<Bytes> nonce;
    bool succeeded() const { return body.has_value(); }
  };

  std::optional<DeviceAuthority> currentAuthority() const;
  // The common shape of every device-authenticated operation: notEnrolled without an authority,
  // then in the nonce flight build the request for the handed nonce with the authority installed
  // at that moment, send it and decode an accepted body; a refusal travels with its replacement
  // nonce to the flight.
  template <class T, class Build, class Decode>
  T deviceCall(const std::set<int>& accepted, const Build& build, const Decode& decode);
  template <class T, class Body>
  T withDeviceNonce(const Body& body);
  template <class T, class Body>
  T deviceFlight(const Body& body);
  void recoverPersistedAuthority();

  SendOutcome sendOutcome(const RavededHTTPRequest& request, const std::set<int>& accepted);
  JSONValue::Object sendForJSON(const RavededHTTPRequest& request, const std::set<int>& accepted);
  void sendForNoContent(const RavededHTTPRequest& request, const std::set<int>& accepted);

  const RavededEndpoint endpoint_;
  const std::shared_ptr<RavededHTTPTransport> transport_;
  DPoPNonceChain nonces_;

  mutable std::mutex mutex_;  // guards the fields below; never held across a send or a store call
  std::optional<DeviceAuthority> authority_;
  std::shared_ptr<DeviceSessionStateStoring> sessionStateStore_;
  std::optional<StoredDeviceIdentity> persistedIdentity_;
  std::optional<std::shared_future<void>> authorityRecoveryTask_;
};

}  // namespace CorvaneRaveded
