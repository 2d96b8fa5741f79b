/*
 * Checks the relay's first-device authorisation and defines the errors that enrolment raises. The
 * authorisation states its facts twice, as JSON members and inside a CBOR record; decode accepts
 * it only when both agree, the lifetime is short enough and the stated hash matches the record.
 * That proves the authorisation consistent in itself, not that it belongs to this enrolment, so
 * requireBinding must follow to compare it with the caller's own values. The first check that
 * fails ends either call with an exception, and decode returns no partial result.
 */
#include "CorvaneRaveded/Enrolment.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "CorvaneRaveded/AuthDomain.hpp"
#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {

namespace {

// Hashes the label followed directly by the data, so equal data under two different labels gives
// unrelated digests. The result is lower-case hex, and callers compare it as exact text.
std::string labelledHashHex(ByteView label, ByteView data) {
  Bytes input(label.begin(), label.end());
  append(input, data);
  return Hex::encode(WireCrypto::sha256(input));
}

}  // namespace

// Leaves what_ empty. Each factory therefore fills in its payload first and calls compose last; a
// payload set after compose would be missing from the message.
EnrolmentError::EnrolmentError(Case errorCase) : case_(errorCase) {}

EnrolmentError EnrolmentError::bindingHashMismatch(std::string server, std::string local) {
  EnrolmentError error(Case::bindingHashMismatch);
  // The server's hash shares text_ with the field name of authorisationMismatch, which is why
  // text() and server() return the same string.
  error.text_ = std::move(server);
  error.local_ = std::move(local);
  error.compose();
  return error;
}

EnrolmentError EnrolmentError::authorisationMismatch(std::string field) {
  EnrolmentError error(Case::authorisationMismatch);
  error.text_ = std::move(field);
  error.compose();
  return error;
}

EnrolmentError EnrolmentError::authorisationLifetimeOutOfRange(std::int64_t issuedAt, std::int64_t expiresAt) {
  EnrolmentError error(Case::authorisationLifetimeOutOfRange);
  error.issuedAt_ = issuedAt;
  error.expiresAt_ = expiresAt;
  error.compose();
  return error;
}

EnrolmentError EnrolmentError::authorisationRecordNotCanonical() {
  EnrolmentError error(Case::authorisationRecordNotCanonical);
  error.compose();
  return error;
}

EnrolmentError EnrolmentError::authorisationExteriorNotClosed() {
  EnrolmentError error(Case::authorisationExteriorNotClosed);
  error.compose();
  return error;
}

EnrolmentError EnrolmentError::pairingTupleUnavailable() {
  EnrolmentError error(Case::pairingTupleUnavailable);
  error.compose();
  return error;
}

const char* EnrolmentError::caseName() const noexcept {
  switch (case_) {
    case Case::bindingHashMismatch: return "bindingHashMismatch";
    case Case::authorisationMismatch: return "authorisationMismatch";
    case Case::authorisationLifetimeOutOfRange: return "authorisationLifetimeOutOfRange";
    case Case::authorisationRecordNotCanonical: return "authorisationRecordNotCanonical";
    case Case::authorisationExteriorNotClosed: return "authorisationExteriorNotClosed";
    case Case::pairingTupleUnavailable: return "pairingTupleUnavailable";
  }
  return "authorisationMismatch";
}

// Builds the message once, so that what() can return a pointer into the object without allocating.
// For times 1000 and 1301 it reads "authorisationLifetimeOutOfRange: 1000 to 1301"; cases without
// a payload show their name alone.
void EnrolmentError::compose() {
  what_ = caseName();
  switch (case_) {
    case Case::bindingHashMismatch: what_ += ": server " + text_ + ", local " + local_; break;
    case Case::authorisationMismatch: what_ += ": " + text_; break;
    case Case::authorisationLifetimeOutOfRange:
      what_ += ": " + std::to_string(issuedAt_) + " to " + std::to_string(expiresAt_);
      break;
    default: break;
  }
}

bool EnrolmentError::operator==(const EnrolmentError& other) const noexcept {
  // The message is left out because it is derived from the fields compared here.
  return case_ == other.case_ && text_ == other.text_ && local_ == other.local_ && issuedAt_ == other.issuedAt_ &&
         expiresAt_ == other.expiresAt_;
}

const std::set<std::string>& EnrolmentAuthorisation::exteriorMembers() {
  static const std::set<std::string> members{
      "contract_version", "authorisation_kind", "authorisation_id",         "account_id",
      "account_session_id", "grant_id",         "device_code_hash",         "pair_request_hash",
      "device_auth_binding_hash", "nonce",      "issued_at",                "expires_at",
      "authorisation_hash", "authorisation_record"};
  return members;
}

// For an authorisation returned by decode this is the 32-byte SHA-256 digest, since decode stores
// only a hash it has computed itself.
Bytes EnrolmentAuthorisation::authorisationHashBytes() const {
  auto bytes = Hex::decode(authorisationHash);
  return bytes ? *bytes : Bytes{};
}

EnrolmentAuthorisation EnrolmentAuthorisation::decode(const JSONValue::Object& members) {
  // 1. Exactly the fourteen members.
  std::set<std::string> names;
  for (const auto& [name, value] : members) names.insert(name);
  // Comparing whole sets refuses a missing name and an unknown one alike. It also guarantees that
  // the later members.at() calls find their names.
  if (names != exteriorMembers()) throw EnrolmentError::authorisationExteriorNotClosed();

  // 2. Contract version.
  const auto version = members.at("contract_version").int64Value();
  // -1 stands for a version that is absent as an integer, for example one sent as a string.
  if (!version) throw RavededError::unsupportedContractVersion(-1);
  if (*version != ContractV1::version) throw RavededError::unsupportedContractVersion(*version);

  // 3. Kind.
  const auto* kindText = members.at("authorisation_kind").stringValue();
  if (kindText == nullptr || *kindText != kind) throw EnrolmentError::authorisationMismatch("authorisation_kind");

  // 4. The record text, canonical Base64.
  const auto* recordText = members.at("authorisation_record").stringValue();
  if (recordText == nullptr) throw RavededError::malformedResponse("authorisation_record");
  const auto recordBytes = CanonicalBase64::decode(*recordText);
  if (!recordBytes) throw EnrolmentError::authorisationRecordNotCanonical();

  // 5 and 6. The record: a canonical CBOR map with exactly the keys 0 to 10 and 15.
  const CBORValue record = CanonicalCBOR::decodeStrict(*recordBytes);
  const auto keys = record.uintKeys();
  const std::vector<std::uint64_t> expectedKeys{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15};
  // The key list must match in order and in full, which makes it sound to dereference uintKeyed()
  // for these keys further down. Key 15 has no member to be compared with, but its bytes are
  // covered by the hash in step 12.
  if (!keys || *keys != expectedKeys) throw EnrolmentError::authorisationMismatch("record field set");

  // 7. Record version.
  if (record.uintKeyed(0)->uintValue() != 1u) throw EnrolmentError::authorisationMismatch("record contract_version");

  // 8. The eight byte fields, each repeated as lower-case hex by a member.
  EnrolmentAuthorisation result;
  const std::vector<std::pair<std::uint64_t, std::pair<const char*, std::string*>>> fields{
      {1, {"authorisation_id", &result.authorisationID}},
      {2, {"account_id", &result.accountID}},
      {3, {"account_session_id", &result.accountSessionID}},
      {4, {"grant_id", &result.grantID}},
      {5, {"device_code_hash", &result.deviceCodeHash}},
      {6, {"pair_request_hash", &result.pairRequestHash}},
      {7, {"device_auth_binding_hash", &result.deviceAuthBindingHash}},
      {8, {"nonce", &result.nonce}},
  };
  for (const auto& [key, field] : fields) {
    const auto& [member, target] = field;
    const auto* memberText = members.at(member).stringValue();
    if (memberText == nullptr) throw RavededError::malformedResponse(member);
    const auto bytes = record.uintKeyed(key)->byteValue();
    if (!bytes) throw EnrolmentError::authorisationMismatch("record field " + std::to_string(key));
    const std::string hex = Hex::encode(*bytes);
    // The comparison is exact, so a member in upper-case hex is refused even when it names the
    // same bytes. What gets stored is the text derived from the record.
    if (hex != *memberText) throw EnrolmentError::authorisationMismatch(member);
    *target = hex;
  }

  // 9 and 10. The two times; a negative member counts as 0 against the record.
  const auto issuedAt = members.at("issued_at").int64Value();
  const auto expiresAt = members.at("expires_at").int64Value();
  if (!issuedAt || !expiresAt) throw RavededError::malformedResponse("authorisation timestamps");
  // With issued_at at -5 the record must hold 0. Clamping serves this comparison alone; the
  // lifetime below is computed from the members as received.
  auto clamp = [](std::int64_t value) { return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)); };
  if (record.uintKeyed(9)->uintValue() != clamp(*issuedAt)) throw EnrolmentError::authorisationMismatch("issued_at");
  if (record.uintKeyed(10)->uintValue() != clamp(*expiresAt)) {
    throw EnrolmentError::authorisationMismatch("expires_at");
  }

  // 11. A lifetime of 1 to 300 seconds; a difference that does not fit is out of range too.
  std::int64_t lifetime = 0;
  // The overflow test comes first, so lifetime is judged only when the subtraction fitted. With
  // issued_at 1000, expires_at may be 1001 to 1300; 1000 gives 0 and 1301 gives 301, both refused.
  if (__builtin_sub_overflow(*expiresAt, *issuedAt, &lifetime) || lifetime < 1 || lifetime > 300) {
    throw EnrolmentError::authorisationLifetimeOutOfRange(*issuedAt, *expiresAt);
  }

  // 12. The hash over the label and the record bytes.
  const std::string hash = labelledHashHex(AuthDomain::bootstrapAuthorisationHash, *recordBytes);
  const auto* statedHash = members.at("authorisation_hash").stringValue();
  if (statedHash == nullptr) throw RavededError::malformedResponse("authorisation_hash");
  if (*statedHash != hash) throw EnrolmentError::authorisationMismatch("authorisation_hash");

  result.issuedAt = *issuedAt;
  result.expiresAt = *expiresAt;
  result.authorisationHash = hash;
  result.record = *recordText;
  return result;
}

// Call this on a decoded authorisation, whose ids and hashes are lower-case hex. The caller's
// values are lowered before comparison, so their letter case does not matter. Parameters hide the
// members of the same name, hence the explicit this->; without it a check would compare an
// argument with itself.
void EnrolmentAuthorisation::requireBinding(std::string_view deviceCode, std::string_view accountID,
                                            std::string_view accountSessionID, std::string_view grantID,
                                            std::string_view pairRequestHash,
                                            std::string_view deviceAuthBindingHash) const {
  // The authorisation carries only a hash of the device code, so the caller's code is hashed the
  // same way. It is not lowered first: a code that differs in case does not match.
  if (labelledHashHex(AuthDomain::deviceCodeHash, viewOf(deviceCode)) != deviceCodeHash) {
    throw EnrolmentError::authorisationMismatch("device_code_hash");
  }
  if (this->accountID != lowered(accountID)) throw EnrolmentError::authorisationMismatch("account_id");
  if (this->accountSessionID != lowered(accountSessionID)) {
    throw EnrolmentError::authorisationMismatch("account_session_id");
  }
  if (this->grantID != lowered(grantID)) throw EnrolmentError::authorisationMismatch("grant_id");
  if (this->pairRequestHash != lowered(pairRequestHash)) throw EnrolmentError::authorisationMismatch("pair_request_hash");
  if (this->deviceAuthBindingHash != lowered(deviceAuthBindingHash)) {
    throw EnrolmentError::authorisationMismatch("device_auth_binding_hash");
  }
}

}  // namespace CorvaneRaveded
