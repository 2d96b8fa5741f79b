/*
 * Turns the arguments of each relay operation into a finished HTTP request, without sending it. An
 * operation's builder checks its arguments and throws before a proof is signed; it then composes
 * path, JSON body and extra headers and passes them through device and deviceRequest to
 * signedRequest, which adds the bearer and the DPoP proof. Refresh requests enter signedRequest
 * directly with the refresh token. Account calls and the invitation preview go through
 * accountRequest, which adds no proof. Nothing is kept between calls, so the caller supplies the
 * nonce and proof material for each signed request.
 */
#include "CorvaneRaveded/RavededRequestBuilder.hpp"

#include <limits>
#include <set>

#include "CorvaneRaveded/InvitationError.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"

namespace CorvaneRaveded {

namespace {

using Body = RavededRequestBuilder::Body;

constexpr std::string_view contractType = ContractV1::mediaType;
// Sent by the envelope publication, the two listings of rosters and identities, and the two
// publications of a roster or identity record. Those last two still ask for an answer of
// contractType.
constexpr std::string_view legacyType = ContractV1::legacyMediaType;
// This limit and the next count raw record bytes, before encoding: a record of the full 1,048,576
// bytes becomes 1,398,104 base64 characters in the body.
constexpr std::size_t maxConfirmationRecordBytes = 1'048'576;
constexpr std::size_t maxAcceptanceRecordBytes = 1'048'576;
// Counts base64 characters, not bytes. The largest record that fits has 1,572,864 bytes, which
// encode to exactly 2,097,152 characters; one byte more needs 2,097,156.
constexpr std::size_t maxRosterRecordBase64 = 2'097'152;
// The largest unsigned 32-bit value. Generations arrive as 64-bit integers, so the type alone does
// not keep them within this range.
constexpr std::uint64_t maxKeyGeneration = 4'294'967'295u;

// Spelled-out ranges do not depend on the locale. None of these characters needs escaping in a URL
// path or a header value, so text that passes can be placed there as it stands.
bool isKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Every character must be one ASCII code point of the key alphabet, so counting bytes counts
// user-perceived characters: any other byte fails the rule before the count matters.
bool followsKeyRule(std::string_view text, std::size_t minimum, std::size_t maximum) {
  if (text.size() < minimum || text.size() > maximum) return false;
  for (char c : text) {
    if (!isKeyCharacter(c)) return false;
  }
  return true;
}

// A JSON body holds signed 64-bit integers; a larger unsigned value cannot be written.
JSONValue integer(std::uint64_t value) {
  // The test has to precede the cast. 9,223,372,036,854,775,807 passes; one more would turn into a
  // negative number when cast and be written to the body as such.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw StrictJSONError::malformed("number");
  }
  return JSONValue::integer(static_cast<std::int64_t>(value));
}

// Each started group of three bytes gives four characters, padding included: 0 bytes give 0, 1 to
// 3 give 4, and 4 give 8. This allows a size check before anything is encoded.
std::size_t base64Length(std::size_t byteCount) { return ((byteCount + 2) / 3) * 4; }

std::string url(const RavededEndpoint& endpoint, std::string_view path, const std::vector<URLQueryItem>& query) {
  auto made = endpoint.url(path, query);
  if (!made) throw RavededError::invalidRequest("url: " + std::string(path));
  return *made;
}

// A request without a body gets no Content-Type either. An empty object is still a body and is
// written out, so pass nullopt when nothing is to be sent.
void attachBody(RavededHTTPRequest& request, const std::optional<Body>& body, std::string_view mediaType) {
  if (!body) return;
  request.setHeader("Content-Type", std::string(mediaType));
  request.body = bytesOf(StrictJSON::write(JSONValue::object(*body)));
}

// Joins the bearer with the proof made for it. Method, origin, path, bearer and nonce all go into
// the proof, so none of them may change on the finished request. The query, the body and the other
// headers are not handed to the signer, which is why callers may still replace Accept afterwards.
RavededHTTPRequest signedRequest(const RavededEndpoint& endpoint, std::string_view method, std::string_view path,
                                 const std::vector<URLQueryItem>& query, const std::optional<Body>& body,
                                 std::string_view mediaType, const RedactedSecret& bearer,
                                 const DeviceAuthKeyPair& key, ByteView nonce, const ProofMaterial& material,
                                 BearerClass bearerClass) {
  RavededHTTPRequest request;
  request.url = url(endpoint, path, query);
  request.method = std::string(method);
  request.timeout = std::chrono::seconds(60);
  request.setHeader("Accept", std::string(mediaType));
  attachBody(request, body, mediaType);
  // The finished request holds the token in plain text from here on, outside its RedactedSecret
  // wrapper, so the request's headers must not be logged.
  request.setHeader("Authorization", "Bearer " + bearer.revealForAuthorization());
  // Checks the path before it becomes part of the address that is signed.
  CanonicalHTU::requireOperationPath(path);
  // The htu of a DPoP proof leaves out the query. An envelope claim with a wait of 30 is sent to a
  // URL with wait=30 in its query, while the signed address ends in /envelopes.
  const std::string htu = endpoint.origin.rendered() + std::string(path);
  // The proof's identifier and issue time come from the caller's material. Each request needs
  // material of its own, because a server may refuse a proof whose jti it has already seen.
  const auto proof =
      DPoPProof::sign(method, htu, bearer, nonce, material.jti, material.issuedAt, bearerClass, key);
  request.setHeader("DPoP", proof.headerValue());
  return request;
}

// Shortens the call for the operation builders below. The last two arguments go by position, so an
// operation with a query but no extra headers has to pass empty braces first.
RavededHTTPRequest device(const RavededEndpoint& endpoint, std::string_view method, const std::string& path,
                          const std::optional<Body>& body, std::string_view mediaType,
                          const DeviceAuthority& authority, ByteView nonce, const ProofMaterial& material,
                          const std::vector<RavededHTTPHeader>& extraHeaders = {},
                          const std::vector<URLQueryItem>& query = {}) {
  return RavededRequestBuilder::deviceRequest(endpoint, method, path, query, body, authority, nonce, material,
                                              mediaType, extraHeaders);
}

// An entity tag in If-Match must stand in double quotes, so the hash ab12 is sent as "ab12" with
// the quotes included.
std::string ifMatch(std::string_view hexHash) { return "\"" + std::string(hexHash) + "\""; }

}  // namespace

// Takes neither nonce nor key and makes no proof. Without a bearer the request carries no
// Authorization header at all, which is how the invitation preview is sent.
RavededHTTPRequest RavededRequestBuilder::accountRequest(const RavededEndpoint& endpoint, std::string_view method,
                                                         std::string_view path, const std::optional<Body>& body,
                                                         const std::optional<RedactedSecret>& bearer,
                                                         std::string_view mediaType) {
  RavededHTTPRequest request;
  request.url = url(endpoint, path, {});
  request.method = std::string(method);
  request.timeout = std::chrono::seconds(60);
  request.setHeader("Accept", std::string(mediaType));
  attachBody(request, body, mediaType);
  if (bearer) request.setHeader("Authorization", "Bearer " + bearer->revealForAuthorization());
  return request;
}

// Reads the access token and the signing key from the same authority, so bearer and proof cannot
// come from two different sessions.
RavededHTTPRequest RavededRequestBuilder::deviceRequest(const RavededEndpoint& endpoint, std::string_view method,
                                                        std::string_view path, const std::vector<URLQueryItem>& query,
                                                        const std::optional<Body>& body,
                                                        const DeviceAuthority& authority, ByteView nonce,
                                                        const ProofMaterial& material, std::string_view mediaType,
                                                        const std::vector<RavededHTTPHeader>& extraHeaders) {
  RavededHTTPRequest request =
      signedRequest(endpoint, method, path, query, body, mediaType, authority.session().accessToken,
                    authority.key(), nonce, material, BearerClass::access);
  // These fields are set last and setHeader replaces equal names, so an extra field named Accept,
  // Authorization or DPoP would overwrite the one made by signedRequest.
  for (const auto& field : extraHeaders) request.setHeader(field.name, field.value);
  return request;
}

// The refresh token takes the place of the access token as bearer, and BearerClass::refresh tells
// the signer so. There is no body and thus no Content-Type; the token travels in the Authorization
// header alone.
RavededHTTPRequest RavededRequestBuilder::refreshRequest(const RavededEndpoint& endpoint,
                                                         const RedactedSecret& refreshToken,
                                                         const DeviceAuthKeyPair& deviceAuthKey, ByteView nonce,
                                                         const ProofMaterial& material) {
  return signedRequest(endpoint, "POST", "/device-sessions/refresh", {}, std::nullopt, contractType, refreshToken,
                       deviceAuthKey, nonce, material, BearerClass::refresh);
}

// Accepts 32 hex digits, the text form of 16 bytes; the decoded bytes are dropped, since only
// success matters. Identifiers are joined into paths unescaped, so this check is also what keeps a
// slash or question mark from changing the path. The field name becomes the error's text and the
// refused value stays out of it.
void RavededRequestBuilder::requireIdentifier(std::string_view text, std::string_view field) {
  if (text.size() != 32 || !Hex::decode(text)) throw RavededError::invalidRequest(std::string(field));
}

// The same rule for 64 hex digits, the text form of 32 bytes. publishRosterRequest takes its hash
// as raw bytes instead and checks the size itself.
void RavededRequestBuilder::requireHash(std::string_view text, std::string_view field) {
  if (text.size() != 64 || !Hex::decode(text)) throw RavededError::invalidRequest(std::string(field));
}

// Both ends count as valid: 22 and 128 characters pass, 21 and 129 throw. A 16-byte value in
// unpadded base64url has exactly 22 characters and so just fits.
void RavededRequestBuilder::requireIdempotencyKey(std::string_view text) {
  if (!followsKeyRule(text, 22, 128)) throw RavededError::invalidRequest("idempotency-key");
}

// Throws InvitationError rather than RavededError, so a caller of the invitation operations has to
// expect both types. The message does not repeat the token.
void RavededRequestBuilder::requireInvitationToken(std::string_view token) {
  if (!followsKeyRule(token, 32, 256)) throw InvitationError::malformed("invitation token");
}

// MARK: Envelopes and deliveries

RavededHTTPRequest RavededRequestBuilder::publishEnvelopeRequest(const RavededEndpoint& endpoint,
                                                                 std::string_view dizevuID, std::string_view toDevice,
                                                                 ByteView payload, std::string_view idempotencyKey,
                                                                 const DeviceAuthority& authority, ByteView nonce,
                                                                 const ProofMaterial& material) {
  // Both identifiers are checked although only the first goes into the path; the receiving device
  // is named in the body.
  requireIdentifier(dizevuID, "dizevu_id");
  requireIdentifier(toDevice, "to_device");
  // The key comes from the caller and travels as a header, so a repeat of the same operation can
  // be sent with the same key although its nonce and proof are new.
  requireIdempotencyKey(idempotencyKey);
  Body body{{"payload", JSONValue::string(CanonicalBase64::encode(payload))},
            {"to_device", JSONValue::string(std::string(toDevice))}};
  return device(endpoint, "POST", "/dizevus/" + std::string(dizevuID) + "/envelopes", body, legacyType, authority,
                nonce, material, {{"Idempotency-Key", std::string(idempotencyKey)}});
}

RavededHTTPRequest RavededRequestBuilder::claimEnvelopesRequest(const RavededEndpoint& endpoint, std::int64_t wait,
                                                                const DeviceAuthority& authority, ByteView nonce,
                                                                const ProofMaterial& material) {
  // The value is signed, so both ends need a test: 0 and 30 pass, -1 and 31 throw.
  if (wait < 0 || wait > 30) throw RavededError::invalidRequest("wait must be 0...30");
  // The empty braces fill the place of the extra headers; without them the wait pair would be
  // taken for a header field instead of a query item.
  return device(endpoint, "GET", "/envelopes", std::nullopt, contractType, authority, nonce, material, {},
                {{"wait", std::to_string(wait)}});
}

// The envelope is named in the path and its payload by the hash in If-Match. Under HTTP's rules
// for that header, the deletion applies only if the stored entity tag still matches.
RavededHTTPRequest RavededRequestBuilder::acknowledgeEnvelopeRequest(const RavededEndpoint& endpoint,
                                                                     std::string_view envelopeID,
                                                                     std::string_view payloadHash,
                                                                     const DeviceAuthority& authority, ByteView nonce,
                                                                     const ProofMaterial& material) {
  requireIdentifier(envelopeID, "envelope_id");
  requireHash(payloadHash, "payload_hash");
  return device(endpoint, "DELETE", "/envelopes/" + std::string(envelopeID), std::nullopt, contractType, authority,
                nonce, material, {{"If-Match", ifMatch(payloadHash)}});
}

// A plain read: it changes nothing, so it takes no idempotency key and has no body.
RavededHTTPRequest RavededRequestBuilder::getDeliveryRequest(const RavededEndpoint& endpoint,
                                                             std::string_view deliveryID,
                                                             const DeviceAuthority& authority, ByteView nonce,
                                                             const ProofMaterial& material) {
  requireIdentifier(deliveryID, "delivery_id");
  return device(endpoint, "GET", "/deliveries/" + std::string(deliveryID), std::nullopt, contractType, authority,
                nonce, material);
}

RavededHTTPRequest RavededRequestBuilder::updateDeliveryRequest(
    const RavededEndpoint& endpoint, std::string_view deliveryID, DeliveryResult::State state,
    const std::optional<std::string>& outcomeHash, std::string_view idempotencyKey, const DeviceAuthority& authority,
    ByteView nonce, const ProofMaterial& material) {
  requireIdentifier(deliveryID, "delivery_id");
  requireIdempotencyKey(idempotencyKey);
  Body body{{"contract_version", JSONValue::integer(ContractV1::version)},
            {"state", JSONValue::string(std::string(rawValue(state)))}};
  // Without an outcome the member is left out of the body, not written as null. The hash is
  // checked only when there is one, still before anything is signed.
  if (outcomeHash) {
    requireHash(*outcomeHash, "outcome_hash");
    body["outcome_hash"] = JSONValue::string(*outcomeHash);
  }
  return device(endpoint, "PUT", "/deliveries/" + std::string(deliveryID), body, contractType, authority, nonce,
                material, {{"Idempotency-Key", std::string(idempotencyKey)}});
}

// MARK: Rosters and device identities

RavededHTTPRequest RavededRequestBuilder::listRostersRequest(const RavededEndpoint& endpoint,
                                                             std::string_view dizevuID, std::uint64_t afterEpoch,
                                                             const DeviceAuthority& authority, ByteView nonce,
                                                             const ProofMaterial& material) {
  requireIdentifier(dizevuID, "dizevu_id");
  // An epoch of 0 is valid here. publishRosterRequest refuses 0, so it lies before every epoch
  // that can be published through this builder and excludes none of them.
  return device(endpoint, "GET", "/dizevus/" + std::string(dizevuID) + "/rosters", std::nullopt, legacyType,
                authority, nonce, material, {}, {{"after_epoch", std::to_string(afterEpoch)}});
}

RavededHTTPRequest RavededRequestBuilder::listDeviceIdentitiesRequest(const RavededEndpoint& endpoint,
                                                                      std::string_view dizevuID,
                                                                      std::string_view deviceID,
                                                                      std::uint64_t afterGeneration,
                                                                      const DeviceAuthority& authority, ByteView nonce,
                                                                      const ProofMaterial& material) {
  requireIdentifier(dizevuID, "dizevu_id");
  requireIdentifier(deviceID, "device_id");
  // Only the upper end is tested: 0 passes, as publication starts at generation 1. 4,294,967,295
  // is the last value accepted.
  if (afterGeneration > maxKeyGeneration) throw RavededError::invalidRequest("after_generation");
  return device(endpoint, "GET",
                "/dizevus/" + std::string(dizevuID) + "/devices/" + std::string(deviceID) + "/identities",
                std::nullopt, legacyType, authority, nonce, material, {},
                {{"after_generation", std::to_string(afterGeneration)}});
}

RavededHTTPRequest RavededRequestBuilder::publishDeviceIdentityRequest(const RavededEndpoint& endpoint,
                                                                       std::uint64_t generation, ByteView record,
                                                                       std::string_view idempotencyKey,
                                                                       const DeviceAuthority& authority,
                                                                       ByteView nonce, const ProofMaterial& material) {
  // The generation is part of the path and has no place in the body. Zero is refused here, unlike
  // in the listing, where it serves as a starting point.
  if (generation == 0 || generation > maxKeyGeneration) throw RavededError::invalidRequest("key_generation");
  requireIdempotencyKey(idempotencyKey);
  Body body{{"record", JSONValue::string(CanonicalBase64::encode(record))}};
  auto request = device(endpoint, "PUT", "/devices/self/identities/" + std::to_string(generation), body, legacyType,
                        authority, nonce, material, {{"Idempotency-Key", std::string(idempotencyKey)}});
  // The call above used one media type for both Accept and Content-Type, but here they differ: the
  // body is sent as legacyType and the answer is wanted as contractType. The change is possible
  // after signing because Accept is not part of the proof, and it keeps the field's position.
  request.setHeader("Accept", std::string(contractType));
  return request;
}

RavededHTTPRequest RavededRequestBuilder::rosterIntentRequest(const RavededEndpoint& endpoint,
                                                              std::string_view dizevuID,
                                                              const DeviceAuthority& authority, ByteView nonce,
                                                              const ProofMaterial& material) {
  requireIdentifier(dizevuID, "dizevu_id");
  return device(endpoint, "GET", "/dizevus/" + std::string(dizevuID) + "/roster-intent", std::nullopt, contractType,
                authority, nonce, material);
}

RavededHTTPRequest RavededRequestBuilder::createRosterRemovalIntentRequest(
    const RavededEndpoint& endpoint, std::string_view dizevuID, std::string_view aiID,
    std::string_view idempotencyKey, const DeviceAuthority& authority, ByteView nonce,
    const ProofMaterial& material) {
  // Both identifiers end up in the path, so the contract version is all that the body has to
  // carry.
  requireIdentifier(dizevuID, "dizevu_id");
  requireIdentifier(aiID, "ai_id");
  requireIdempotencyKey(idempotencyKey);
  Body body{{"contract_version", JSONValue::integer(ContractV1::version)}};
  return device(endpoint, "POST",
                "/dizevus/" + std::string(dizevuID) + "/members/" + std::string(aiID) + "/removal-intent", body,
                contractType, authority, nonce, material, {{"Idempotency-Key", std::string(idempotencyKey)}});
}

RavededHTTPRequest RavededRequestBuilder::publishRosterRequest(const RavededEndpoint& endpoint,
                                                               std::string_view dizevuID, std::uint64_t epoch,
                                                               std::uint64_t intentVersion, ByteView previousHash,
                                                               ByteView record, std::string_view idempotencyKey,
                                                               const DeviceAuthority& authority, ByteView nonce,
                                                               const ProofMaterial& material) {
  requireIdentifier(dizevuID, "dizevu_id");
  // Epochs and intent versions both start at 1. Zero is refused, so a default-initialised value
  // cannot be published by mistake.
  if (epoch == 0) throw RavededError::invalidRequest("epoch");
  if (intentVersion == 0) throw RavededError::invalidRequest("intent_version");
  // Expects the 32 raw bytes, not hex text. They become 64 hex digits in the If-Match header
  // below, which ties the new roster to the one it follows.
  if (previousHash.size() != 32) throw RavededError::invalidRequest("previous_hash");
  if (record.empty()) throw RavededError::invalidRequest("record");
  // Compares the length that the encoding will have, so an oversized record is refused before the
  // memory for its base64 text is spent.
  if (base64Length(record.size()) > maxRosterRecordBase64) throw RavededError::invalidRequest("record");
  requireIdempotencyKey(idempotencyKey);
  // The intent version goes through integer and throws StrictJSONError above the signed 64-bit
  // range. The epoch is written only into the path as decimal text and needs no such limit.
  Body body{{"intent_version", integer(intentVersion)},
            {"record", JSONValue::string(CanonicalBase64::encode(record))}};
  auto request = device(endpoint, "PUT", "/dizevus/" + std::string(dizevuID) + "/rosters/" + std::to_string(epoch),
                        body, legacyType, authority, nonce, material,
                        {{"Idempotency-Key", std::string(idempotencyKey)}, {"If-Match", ifMatch(Hex::encode(previousHash))}});
  // As with the identity record, the body keeps the legacy type while the answer is requested as
  // contractType.
  request.setHeader("Accept", std::string(contractType));
  return request;
}

// MARK: Agents, dizevus and device revocation

RavededHTTPRequest RavededRequestBuilder::publishAgentRequest(const RavededEndpoint& endpoint, std::string_view aiID,
                                                              AIProvider provider,
                                                              const std::optional<std::string>& backgroundWorkerVersion,
                                                              std::string_view idempotencyKey,
                                                              const DeviceAuthority& authority, ByteView nonce,
                                                              const ProofMaterial& material) {
  requireIdentifier(aiID, "ai_id");
  requireIdempotencyKey(idempotencyKey);
  Body body{{"contract_version", JSONValue::integer(ContractV1::version)},
            {"provider", JSONValue::string(std::string(rawValue(provider)))}};
  // An absent version is left out of the body, whereas an empty string counts as given and throws.
  if (backgroundWorkerVersion) {
    const auto count = UnicodeText::scalarCount(*backgroundWorkerVersion);
    // The limit counts Unicode scalars, not bytes: 64 letters of two bytes each pass although they
    // take 128 bytes. The test for a missing count has to stand first, because the other two read
    // the value.
    if (!count || *count < 1 || *count > 64) throw RavededError::invalidRequest("background_worker_version");
    body["background_worker_version"] = JSONValue::string(*backgroundWorkerVersion);
  }
  return device(endpoint, "PUT", "/devices/self/agents/" + std::string(aiID), body, contractType, authority, nonce,
                material, {{"Idempotency-Key", std::string(idempotencyKey)}});
}

RavededHTTPRequest RavededRequestBuilder::createDizevuRequest(const RavededEndpoint& endpoint, std::string_view name,
                                                              const std::vector<std::string>& aiIDs,
                                                              std::string_view idempotencyKey,
                                                              const DeviceAuthority& authority, ByteView nonce,
                                                              const ProofMaterial& material) {
  // The name is split into scalars once, for both the length test and the character test. Text
  // that cannot be split is refused in the same way as an empty name or one of more than 80
  // scalars.
  const auto scalars = UnicodeText::scalars(name);
  if (!scalars || scalars->empty() || scalars->size() > 80) throw RavededError::invalidRequest("name");
  for (char32_t scalar : *scalars) {
    // Refuses the ASCII control characters, so a tab, a line break or a delete character anywhere
    // in the name throws.
    if (scalar < 0x20 || scalar == 0x7F) throw RavededError::invalidRequest("name");
  }
  if (aiIDs.empty() || aiIDs.size() > 32) throw RavededError::invalidRequest("ai_ids");
  // A set keeps each text once, so a repeated entry makes it smaller than the list: three entries
  // with one repeated give a set of two, and the call throws. The size limit above keeps this copy
  // to 32 strings at most.
  if (std::set<std::string>(aiIDs.begin(), aiIDs.end()).size() != aiIDs.size()) {
    throw RavededError::invalidRequest("ai_ids");
  }
  for (const auto& aiID : aiIDs) requireIdentifier(aiID, "ai_ids");
  requireIdempotencyKey(idempotencyKey);
  JSONValue::Array ids;
  // The identifiers are sent in the caller's order; the set above served only for the comparison.
  for (const auto& aiID : aiIDs) ids.push_back(JSONValue::string(aiID));
  Body body{{"ai_ids", JSONValue::array(std::move(ids))},
            {"contract_version", JSONValue::integer(ContractV1::version)},
            {"name", JSONValue::string(std::string(name))}};
  return device(endpoint, "POST", "/dizevus", body, contractType, authority, nonce, material,
                {{"Idempotency-Key", std::string(idempotencyKey)}});
}

RavededHTTPRequest RavededRequestBuilder::requestDeviceRevocationConfirmationRequest(
    const RavededEndpoint& endpoint, std::string_view targetDeviceID, ByteView confirmationRecord,
    std::string_view idempotencyKey, const DeviceAuthority& authority, ByteView nonce,
    const ProofMaterial& material) {
  // Names the device to be revoked. The request itself is signed with the authority passed in,
  // which belongs to the calling device.
  requireIdentifier(targetDeviceID, "device_id");
  requireIdempotencyKey(idempotencyKey);
  // An empty record is refused, and one of exactly 1,048,576 bytes is still accepted. The limit
  // applies to the bytes given, not to their longer base64 form.
  if (confirmationRecord.empty() || confirmationRecord.size() > maxConfirmationRecordBytes) {
    throw RavededError::invalidRequest("confirmation_record");
  }
  Body body{{"confirmation_record", JSONValue::string(CanonicalBase64::encode(confirmationRecord))},
            {"contract_version", JSONValue::integer(ContractV1::version)}};
  return device(endpoint, "POST", "/devices/" + std::string(targetDeviceID) + "/revocation", body, contractType,
                authority, nonce, material, {{"Idempotency-Key", std::string(idempotencyKey)}});
}

// MARK: Invitations

RavededHTTPRequest RavededRequestBuilder::createInvitationRequest(const RavededEndpoint& endpoint,
                                                                  std::string_view dizevuID, std::uint64_t expiresAt,
                                                                  std::string_view idempotencyKey,
                                                                  const DeviceAuthority& authority, ByteView nonce,
                                                                  const ProofMaterial& material) {
  requireIdentifier(dizevuID, "dizevu_id");
  requireIdempotencyKey(idempotencyKey);
  // An expiry above the signed 64-bit range throws StrictJSONError while this body is made, so no
  // request results. The time is not compared with a clock here. The role is fixed, so callers
  // have no way to ask for another one.
  Body body{{"contract_version", JSONValue::integer(ContractV1::version)},
            {"expires_at", integer(expiresAt)},
            {"role", JSONValue::string("MEMBER")}};
  return device(endpoint, "POST", "/dizevus/" + std::string(dizevuID) + "/invitations", body, contractType,
                authority, nonce, material, {{"Idempotency-Key", std::string(idempotencyKey)}});
}

// Needs no authority, nonce or proof material: the token in the path is all that the request
// presents. The token check is therefore the only one made here.
RavededHTTPRequest RavededRequestBuilder::invitationPreviewRequest(const RavededEndpoint& endpoint,
                                                                   std::string_view token) {
  requireInvitationToken(token);
  return accountRequest(endpoint, "GET", "/invitations/" + std::string(token), std::nullopt, std::nullopt,
                        contractType);
}

RavededHTTPRequest RavededRequestBuilder::invitationChallengeRequest(const RavededEndpoint& endpoint,
                                                                     std::string_view token,
                                                                     const DeviceAuthority& authority, ByteView nonce,
                                                                     const ProofMaterial& material) {
  requireInvitationToken(token);
  // The token is part of the path and so also of the signed htu, which means that a proof made for
  // one invitation does not fit another.
  return device(endpoint, "GET", "/invitations/" + std::string(token) + "/acceptance-challenge", std::nullopt,
                contractType, authority, nonce, material);
}

RavededHTTPRequest RavededRequestBuilder::acceptInvitationRequest(const RavededEndpoint& endpoint,
                                                                  std::string_view token, ByteView acceptanceRecord,
                                                                  std::string_view idempotencyKey,
                                                                  const DeviceAuthority& authority, ByteView nonce,
                                                                  const ProofMaterial& material) {
  requireInvitationToken(token);
  requireIdempotencyKey(idempotencyKey);
  // The same bounds as for a confirmation record: at least one byte and at most 1,048,576 before
  // encoding. The token and key are tested earlier, so a malformed token is reported first when
  // several arguments are wrong.
  if (acceptanceRecord.empty() || acceptanceRecord.size() > maxAcceptanceRecordBytes) {
    throw RavededError::invalidRequest("acceptance_record");
  }
  Body body{{"acceptance_record", JSONValue::string(CanonicalBase64::encode(acceptanceRecord))},
            {"contract_version", JSONValue::integer(ContractV1::version)}};
  return device(endpoint, "POST", "/invitations/" + std::string(token) + "/accept", body, contractType, authority,
                nonce, material, {{"Idempotency-Key", std::string(idempotencyKey)}});
}

// Reads the state of an acceptance under the same token that acceptInvitationRequest used. It
// takes no idempotency key, but unlike the preview it is signed for the device.
RavededHTTPRequest RavededRequestBuilder::invitationStatusRequest(const RavededEndpoint& endpoint,
                                                                  std::string_view token,
                                                                  const DeviceAuthority& authority, ByteView nonce,
                                                                  const ProofMaterial& material) {
  requireInvitationToken(token);
  return device(endpoint, "GET", "/invitations/" + std::string(token) + "/acceptance-status", std::nullopt,
                contractType, authority, nonce, material);
}

}  // namespace CorvaneRaveded
