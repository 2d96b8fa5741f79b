/*
 * Names the enrolment steps by their relay paths and builds the signed messages a new device sends
 * along the way. One table, stepPaths, supplies the paths, the reverse lookup and the step order.
 * DeviceEnrolment holds the device auth key and signs with it, while the wire key stays with the
 * caller's WireIdentity. Later calls need earlier results: the pair proofs need a ticket that
 * carries a proof, claim needs a decoded authorisation, and sessionProof needs the relay's
 * challenge. At the end adopt hands the session to the client, and persist writes the identity and
 * key to a store.
 */
#include "CorvaneRaveded/EnrolmentSteps.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "CorvaneRaveded/AuthDomain.hpp"
#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/DeviceAuthority.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {

namespace {

// The order of the rows matters: canonicalOrder copies it and position counts in it, so moving a
// row changes both. A step left out of the table has an empty path, is not found by fromRawValue
// and has position -1.
constexpr std::array<std::pair<EnrolmentStep, std::string_view>, 12> stepPaths{{
    {EnrolmentStep::registerAccount, "accounts/register"},
    {EnrolmentStep::pairRequest, "pair/request"},
    {EnrolmentStep::deviceAuthBinding, "device-auth/bindings"},
    {EnrolmentStep::pairProof, "pair/proof"},
    {EnrolmentStep::deviceAuthPairProof, "device-auth/pair-proofs"},
    {EnrolmentStep::claimChallenge, "device-auth/claim-challenges"},
    {EnrolmentStep::completeVerification, "accounts/verification/complete"},
    {EnrolmentStep::bootstrapAuthorisation, "pair/bootstrap-authorisation"},
    {EnrolmentStep::enrolmentAuthorisation, "device-auth/enrolment-authorisations"},
    {EnrolmentStep::pairClaim, "pair/claim"},
    {EnrolmentStep::deviceSessionChallenge, "device-sessions/challenge"},
    {EnrolmentStep::deviceSession, "device-sessions"},
}};

// A signed 64-bit time enters a record as an unsigned integer, a negative value as 0.
std::uint64_t recordTime(std::int64_t seconds) { return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds); }

// Copies the bytes, so the CBOR value does not depend on the memory behind the view.
CBORValue bytesValue(ByteView bytes) { return CBORValue::bytes(Bytes(bytes.begin(), bytes.end())); }

}  // namespace

std::string_view rawValue(EnrolmentStep step) {
  for (const auto& [candidate, path] : stepPaths) {
    if (candidate == step) return path;
  }
  return {};
}

// The whole text must match, including case: "pair/claim" gives pairClaim, while "pair/claim/"
// gives nothing.
template <>
std::optional<EnrolmentStep> fromRawValue<EnrolmentStep>(std::string_view text) {
  for (const auto& [step, path] : stepPaths) {
    if (path == text) return step;
  }
  return std::nullopt;
}

namespace EnrolmentSteps {

// Built from the table on first use and then shared; initialisation of a local static is
// thread-safe, so no lock is needed.
const std::vector<EnrolmentStep>& canonicalOrder() {
  static const std::vector<EnrolmentStep> order = [] {
    std::vector<EnrolmentStep> steps;
    for (const auto& entry : stepPaths) steps.push_back(entry.first);
    return steps;
  }();
  return order;
}

const std::vector<EnrolmentStep>& allCases() { return canonicalOrder(); }

// Kept by hand, apart from the table: a new step in stepPaths does not join this set or the one
// below by itself.
const std::set<EnrolmentStep>& additiveDeviceAuthSteps() {
  static const std::set<EnrolmentStep> steps{EnrolmentStep::deviceAuthBinding, EnrolmentStep::deviceAuthPairProof,
                                             EnrolmentStep::claimChallenge, EnrolmentStep::enrolmentAuthorisation};
  return steps;
}

const std::set<EnrolmentStep>& unauthenticatedSteps() {
  static const std::set<EnrolmentStep> steps{EnrolmentStep::registerAccount};
  return steps;
}

// Counts from 0, so registerAccount is 0 and deviceSession is 11.
int position(EnrolmentStep step) {
  const auto& order = canonicalOrder();
  const auto found = std::find(order.begin(), order.end(), step);
  return found == order.end() ? -1 : static_cast<int>(found - order.begin());
}

}  // namespace EnrolmentSteps

const Bytes& DeviceEnrolment::wirePairLabel() {
  static const Bytes label = [] {
    Bytes bytes = bytesOf("CORVANE-PAIR-V1");
    // The zero byte marks where the label ends and the signed record begins.
    bytes.push_back(0);
    return bytes;
  }();
  return label;
}

// The key is moved in and the client is shared with the caller. The client must not be null by the
// time adopt is called, which dereferences it.
DeviceEnrolment::DeviceEnrolment(RavededEndpoint endpoint, std::shared_ptr<RavededClient> client,
                                 DeviceAuthKeyPair deviceAuthKey)
    : endpoint_(std::move(endpoint)), client_(std::move(client)), deviceAuthKey_(std::move(deviceAuthKey)) {}

DeviceAuthPublicKey DeviceEnrolment::deviceAuthPublicKey() const { return deviceAuthKey_.publicKey(); }

PairRequestCommitment DeviceEnrolment::pairRequestCommitment(ByteView challenge, const WireIdentity& wire,
                                                             const std::string& deviceName) const {
  std::lock_guard lock(mutex_);
  return PairRequestCommitment{Bytes(challenge.begin(), challenge.end()), wire.encryptPublicKey(),
                               wire.signPublicKey(), deviceName, 1, {1}};
}

// Two keys take part: the device auth key is passed in directly, while the wire key is reached
// through a callback, so its private bytes are not handed over. The callback refers to wire, which
// outlives this call.
DeviceAuthBinding DeviceEnrolment::publishBinding(ByteView accountID, ByteView pairRequestHash, ByteView nonce,
                                                  std::uint64_t issuedAt, const WireIdentity& wire) const {
  std::lock_guard lock(mutex_);
  return DeviceAuthBinding::sign(accountID, pairRequestHash, deviceAuthKey_, nonce, issuedAt,
                                 [&wire](ByteView message) { return wire.signWithWireKey(message); });
}

void DeviceEnrolment::verifyServerBindingHash(std::string_view serverHash, const DeviceAuthBinding& binding) const {
  const std::string local = binding.bindingHashHex();
  // Only the relay's text is lowered, on a copy, so the error can still report it as received.
  // Adding 32 turns an ASCII capital into its small letter ('A' is 65, 'a' is 97) whatever the
  // locale.
  std::string lowered(serverHash);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  if (lowered != local) throw EnrolmentError::bindingHashMismatch(std::string(serverHash), local);
}

PairAuthProof DeviceEnrolment::pairProof(ByteView accountID, const PairTicket& ticket, ByteView pairRequestHash,
                                         ByteView bindingHash) const {
  // The proof part of a ticket is optional. Testing it before anything is read turns a ticket
  // without one into a named error instead of a dereference of an empty optional.
  if (!ticket.proof) throw EnrolmentError::pairingTupleUnavailable();
  std::lock_guard lock(mutex_);
  return PairAuthProof::sign(accountID, ticket.deviceCode.revealForAuthorization(), pairRequestHash, bindingHash,
                             ticket.proof->nonce, recordTime(ticket.proof->expiresAt), deviceAuthKey_);
}

// Proves possession of the wire key, where pairProof uses the device auth key. The signature
// covers the label followed by a canonical CBOR map: 0 the ticket nonce, 1 the labelled hash of
// the device code, 2 the pair request hash. The encoding must be canonical because the verifier
// has to arrive at the same bytes.
Bytes DeviceEnrolment::wirePairProof(const PairTicket& ticket, ByteView pairRequestHash,
                                     const WireIdentity& wire) const {
  if (!ticket.proof) throw EnrolmentError::pairingTupleUnavailable();
  Bytes codeInput(AuthDomain::wireDeviceCode.begin(), AuthDomain::wireDeviceCode.end());
  append(codeInput, viewOf(ticket.deviceCode.revealForAuthorization()));
  const CBORValue record = CBORValue::map({
      {CBORValue::uint(0), CBORValue::bytes(ticket.proof->nonce)},
      {CBORValue::uint(1), CBORValue::bytes(WireCrypto::sha256(codeInput))},
      {CBORValue::uint(2), bytesValue(pairRequestHash)},
  });
  // This is a copy on purpose: appending to the shared static label would spoil later proofs.
  Bytes input = wirePairLabel();
  append(input, CanonicalCBOR::encode(record));
  return wire.signWithWireKey(input);
}

DeviceAuthClaim DeviceEnrolment::claim(ByteView accountID, ByteView accountSessionID, std::string_view deviceCode,
                                       ByteView pairRequestHash, ByteView bindingHash, ByteView pairNonce,
                                       const EnrolmentAuthorisation& authorisation) const {
  std::lock_guard lock(mutex_);
  // The authorisation hash enters as raw bytes and is empty when its text is not hex, so pass an
  // authorisation that came from decode.
  return DeviceAuthClaim::sign(accountID, accountSessionID, deviceCode, pairRequestHash, bindingHash, pairNonce,
                               authorisation.authorisationHashBytes(), recordTime(authorisation.issuedAt),
                               deviceAuthKey_);
}

DeviceSessionProof DeviceEnrolment::sessionProof(ByteView accountSessionID, ByteView deviceID,
                                                 const DeviceSessionChallenge& challenge) const {
  std::lock_guard lock(mutex_);
  // Both times go through recordTime, so a negative one is signed as 0.
  return DeviceSessionProof::sign(accountSessionID, deviceID, challenge.challenge, recordTime(challenge.issuedAt),
                                  recordTime(challenge.expiresAt), deviceAuthKey_);
}

void DeviceEnrolment::adopt(const DeviceSession& session, const std::optional<StoredDeviceIdentity>& persistAs,
                            std::shared_ptr<DeviceSessionStateStoring> store) {
  // The pairing is checked before the client is reached, so a mismatched session changes nothing.
  const DeviceAuthority authority(session, deviceAuthKey_);
  client_->adopt(authority, persistAs, std::move(store));
}

void DeviceEnrolment::persist(const StoredDeviceIdentity& identity, DeviceIdentityStoring& store) const {
  // The lock is held while the store writes, so a slow store delays the signing calls, and a store
  // must not call back into a method here that takes the same lock. If save throws, the guard
  // releases it and the exception reaches the caller.
  std::lock_guard lock(mutex_);
  store.save(identity, deviceAuthKey_);
}

}  // namespace CorvaneRaveded
