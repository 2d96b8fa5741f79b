/*
 * Stateless factory for relay requests: operation arguments and credentials go in, a
 * RavededHTTPRequest comes back by value, and sending it is left to the caller. Named operations
 * describe one relay action apiece, while accountRequest and deviceRequest take the raw method,
 * path and body. Device operations take an authority, a nonce and proof material, so the caller
 * must hold all three before building. No call remembers an earlier one: idempotency keys, epochs
 * and versions must be carried from step to step by the caller.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/CanonicalHTU.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceAuthority.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/RavededHTTPTransport.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"

namespace CorvaneRaveded {

// Turns each relay operation into one request. Every function is pure: it checks the operation's
// arguments in its fixed order (the first refusal wins, before any URL is made), then builds the
// request in the account form (optional account bearer, no proof) or the device form (device
// access token and a DPoP proof over the nonce handed to the call). Bodies are compact JSON with
// keys in ascending order.
struct RavededRequestBuilder {
  // There is no instance state to construct. Calls share no members, so building one request
  // cannot disturb another.
  RavededRequestBuilder() = delete;

  using Body = JSONValue::Object;

  // The two forms.
  static RavededHTTPRequest accountRequest(const RavededEndpoint& endpoint, std::string_view method,
                                           std::string_view path, const std::optional<Body>& body,
                                           const std::optional<RedactedSecret>& bearer, std::string_view mediaType);
  // Query items stay apart from the path because a DPoP proof names its target without query or
  // fragment; the items are therefore not covered by the proof. A pure function can't read a clock
  // or draw random values, so the issue time and unique id that DPoP requires must arrive through
  // the arguments. Pass fresh material for another attempt, since a server may reject a repeated
  // proof as a replay.
  static RavededHTTPRequest deviceRequest(const RavededEndpoint& endpoint, std::string_view method,
                                          std::string_view path, const std::vector<URLQueryItem>& query,
                                          const std::optional<Body>& body, const DeviceAuthority& authority,
                                          ByteView nonce, const ProofMaterial& material, std::string_view mediaType,
                                          const std::vector<RavededHTTPHeader>& extraHeaders);
  // Takes the key pair directly instead of a DeviceAuthority, so it needs no access token and
  // still works once the old one has expired. Where DPoP has bound the refresh token to a key, the
  // pair passed here must be that same key.
  static RavededHTTPRequest refreshRequest(const RavededEndpoint& endpoint, const RedactedSecret& refreshToken,
                                           const DeviceAuthKeyPair& deviceAuthKey, ByteView nonce,
                                           const ProofMaterial& material);

  // Shared argument rules; each raises RavededError::invalidRequest(field).
  static void requireIdentifier(std::string_view text, std::string_view field);
  // Checks a hash in its text form. Raw digests held as ByteView, such as previousHash in
  // publishRosterRequest, have to be encoded before this rule can apply to them.
  static void requireHash(std::string_view text, std::string_view field);
  // Has no field parameter, unlike the two rules above, so callers cannot choose the name reported
  // in the refusal.
  static void requireIdempotencyKey(std::string_view text);
  // The invitation token rule; raises InvitationError::malformed("invitation token").
  static void requireInvitationToken(std::string_view token);

  // Envelopes and deliveries.
  static RavededHTTPRequest publishEnvelopeRequest(const RavededEndpoint& endpoint, std::string_view dizevuID,
                                                   std::string_view toDevice, ByteView payload,
                                                   std::string_view idempotencyKey, const DeviceAuthority& authority,
                                                   ByteView nonce, const ProofMaterial& material);
  // The signed wait lets a negative value arrive as itself. With an unsigned type, -1 would wrap
  // to 18446744073709551615 and look like a very long wait.
  static RavededHTTPRequest claimEnvelopesRequest(const RavededEndpoint& endpoint, std::int64_t wait,
                                                  const DeviceAuthority& authority, ByteView nonce,
                                                  const ProofMaterial& material);
  // Takes the payload's hash as well as the envelope id, so a caller must have that hash in hand
  // before acknowledging. No idempotency key is involved.
  static RavededHTTPRequest acknowledgeEnvelopeRequest(const RavededEndpoint& endpoint, std::string_view envelopeID,
                                                       std::string_view payloadHash, const DeviceAuthority& authority,
                                                       ByteView nonce, const ProofMaterial& material);
  // A lookup by id alone, with no idempotency key, yet it still needs its own nonce and proof
  // material.
  static RavededHTTPRequest getDeliveryRequest(const RavededEndpoint& endpoint, std::string_view deliveryID,
                                               const DeviceAuthority& authority, ByteView nonce,
                                               const ProofMaterial& material);
  // An absent outcomeHash and an empty string are different inputs: std::nullopt means no hash was
  // given, while "" is a value that is present. When retrying the same update, keep the same
  // idempotency key, because a new key presents it as a separate operation.
  static RavededHTTPRequest updateDeliveryRequest(const RavededEndpoint& endpoint, std::string_view deliveryID,
                                                  DeliveryResult::State state,
                                                  const std::optional<std::string>& outcomeHash,
                                                  std::string_view idempotencyKey, const DeviceAuthority& authority,
                                                  ByteView nonce, const ProofMaterial& material);

  // Rosters and device identities.
  static RavededHTTPRequest listRostersRequest(const RavededEndpoint& endpoint, std::string_view dizevuID,
                                               std::uint64_t afterEpoch, const DeviceAuthority& authority,
                                               ByteView nonce, const ProofMaterial& material);
  // The dizevu id comes before the device id. Both are string_view, so swapping them compiles
  // without complaint.
  static RavededHTTPRequest listDeviceIdentitiesRequest(const RavededEndpoint& endpoint, std::string_view dizevuID,
                                                        std::string_view deviceID, std::uint64_t afterGeneration,
                                                        const DeviceAuthority& authority, ByteView nonce,
                                                        const ProofMaterial& material);
  // No device id is passed; the authority is the only argument that can say which device is
  // publishing. The record arrives as raw bytes, which JSON cannot hold directly, so a JSON body
  // must carry it as text.
  static RavededHTTPRequest publishDeviceIdentityRequest(const RavededEndpoint& endpoint, std::uint64_t generation,
                                                         ByteView record, std::string_view idempotencyKey,
                                                         const DeviceAuthority& authority, ByteView nonce,
                                                         const ProofMaterial& material);
  // Needs only the dizevu id, with no epoch or version to supply first.
  static RavededHTTPRequest rosterIntentRequest(const RavededEndpoint& endpoint, std::string_view dizevuID,
                                                const DeviceAuthority& authority, ByteView nonce,
                                                const ProofMaterial& material);
  // Names the AI to remove but takes no roster record, epoch or previous hash; those belong to
  // publishRosterRequest. Three string_view arguments sit side by side, so keep the order dizevu,
  // AI, key.
  static RavededHTTPRequest createRosterRemovalIntentRequest(const RavededEndpoint& endpoint,
                                                             std::string_view dizevuID, std::string_view aiID,
                                                             std::string_view idempotencyKey,
                                                             const DeviceAuthority& authority, ByteView nonce,
                                                             const ProofMaterial& material);
  // Two neighbouring pairs share a type, so the compiler cannot catch a swap: epoch 7 with
  // intentVersion 3 compiles just as well as 3 with 7, and previousHash can trade places with
  // record. The caller supplies the epoch, intent version and previous hash, as nothing here looks
  // them up.
  static RavededHTTPRequest publishRosterRequest(const RavededEndpoint& endpoint, std::string_view dizevuID,
                                                 std::uint64_t epoch, std::uint64_t intentVersion,
                                                 ByteView previousHash, ByteView record,
                                                 std::string_view idempotencyKey, const DeviceAuthority& authority,
                                                 ByteView nonce, const ProofMaterial& material);

  // Agents, dizevus and device revocation.
  static RavededHTTPRequest publishAgentRequest(const RavededEndpoint& endpoint, std::string_view aiID,
                                                AIProvider provider,
                                                const std::optional<std::string>& backgroundWorkerVersion,
                                                std::string_view idempotencyKey, const DeviceAuthority& authority,
                                                ByteView nonce, const ProofMaterial& material);
  // The new dizevu has no id among the arguments, so the idempotency key is what ties a retry to
  // the first attempt; a fresh key with the same name would read as a second creation. The vector
  // type itself permits an empty list and duplicate ids.
  static RavededHTTPRequest createDizevuRequest(const RavededEndpoint& endpoint, std::string_view name,
                                                const std::vector<std::string>& aiIDs,
                                                std::string_view idempotencyKey, const DeviceAuthority& authority,
                                                ByteView nonce, const ProofMaterial& material);
  // Two devices can be involved: the authority identifies the one making the request, and
  // targetDeviceID the one to be revoked. The confirmation record must be complete beforehand,
  // since it is passed in as finished bytes.
  static RavededHTTPRequest requestDeviceRevocationConfirmationRequest(
      const RavededEndpoint& endpoint, std::string_view targetDeviceID, ByteView confirmationRecord,
      std::string_view idempotencyKey, const DeviceAuthority& authority, ByteView nonce,
      const ProofMaterial& material);

  // Invitations.
  static RavededHTTPRequest createInvitationRequest(const RavededEndpoint& endpoint, std::string_view dizevuID,
                                                    std::uint64_t expiresAt, std::string_view idempotencyKey,
                                                    const DeviceAuthority& authority, ByteView nonce,
                                                    const ProofMaterial& material);
  // Takes no authority, nonce, proof material or bearer, so it can be built before this device
  // holds any credentials. Callers must be ready for InvitationError from a malformed token, not
  // only RavededError.
  static RavededHTTPRequest invitationPreviewRequest(const RavededEndpoint& endpoint, std::string_view token);
  // Unlike the preview, this ties the token to a particular device through the authority and its
  // proof.
  static RavededHTTPRequest invitationChallengeRequest(const RavededEndpoint& endpoint, std::string_view token,
                                                       const DeviceAuthority& authority, ByteView nonce,
                                                       const ProofMaterial& material);
  // The acceptance record is prepared by the caller and passed in as bytes. For a retry, send the
  // same record under the same idempotency key so that both attempts describe one acceptance.
  static RavededHTTPRequest acceptInvitationRequest(const RavededEndpoint& endpoint, std::string_view token,
                                                    ByteView acceptanceRecord, std::string_view idempotencyKey,
                                                    const DeviceAuthority& authority, ByteView nonce,
                                                    const ProofMaterial& material);
  // Takes the same arguments as the challenge and no idempotency key. Repeated status checks still
  // call for fresh proof material.
  static RavededHTTPRequest invitationStatusRequest(const RavededEndpoint& endpoint, std::string_view token,
                                                    const DeviceAuthority& authority, ByteView nonce,
                                                    const ProofMaterial& material);
};

}  // namespace CorvaneRaveded
