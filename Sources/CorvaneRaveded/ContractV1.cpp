/*
 * Decodes the relay's JSON replies into typed records and defines the error type that reports what
 * was wrong with them. A decoder first fixes the set of member names, then checks the contract
 * version where the reply has one, then reads members by kind and checks their values, throwing at
 * the first failure. The tables at the top translate enumerations to and from their wire words,
 * for the decoders and for error messages alike. Envelope listings can be decoded strictly, or
 * leniently with failures noted beside each element.
 */
#include "CorvaneRaveded/ContractV1.hpp"

#include <array>
#include <utility>

#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {

namespace {

// One table per enumeration keeps the two directions of the conversion in step.
template <class E, std::size_t N>
using WireTable = std::array<std::pair<E, std::string_view>, N>;

// The declared count must match the rows. Too many rows do not compile, but too few leave a zeroed
// row whose empty text would make an empty wire word convert to a real value.
constexpr WireTable<APIErrorEnvelope::Code, 10> codeTable{{
    {APIErrorEnvelope::Code::invalidContract, "INVALID_CONTRACT"},
    {APIErrorEnvelope::Code::unsupportedVersion, "UNSUPPORTED_VERSION"},
    {APIErrorEnvelope::Code::authRequired, "AUTH_REQUIRED"},
    {APIErrorEnvelope::Code::notAuthorised, "NOT_AUTHORISED"},
    {APIErrorEnvelope::Code::notFound, "NOT_FOUND"},
    {APIErrorEnvelope::Code::conflict, "CONFLICT"},
    {APIErrorEnvelope::Code::expired, "EXPIRED"},
    {APIErrorEnvelope::Code::rateLimited, "RATE_LIMITED"},
    {APIErrorEnvelope::Code::quotaFull, "QUOTA_FULL"},
    {APIErrorEnvelope::Code::temporaryUnavailable, "TEMPORARY_UNAVAILABLE"},
}};

constexpr WireTable<APIErrorEnvelope::Retry, 4> retryTable{{
    {APIErrorEnvelope::Retry::never, "NEVER"},
    {APIErrorEnvelope::Retry::exactRequest, "EXACT_REQUEST"},
    {APIErrorEnvelope::Retry::afterHint, "AFTER_HINT"},
    {APIErrorEnvelope::Retry::human, "HUMAN"},
}};

constexpr WireTable<OperationResult::Status, 4> statusTable{{
    {OperationResult::Status::completed, "COMPLETED"},
    {OperationResult::Status::waiting, "WAITING"},
    {OperationResult::Status::confirmationRequired, "CONFIRMATION_REQUIRED"},
    {OperationResult::Status::rejected, "REJECTED"},
}};

constexpr WireTable<OperationResult::Reason, 8> reasonTable{{
    {OperationResult::Reason::none, "NONE"},
    {OperationResult::Reason::notAuthorised, "NOT_AUTHORISED"},
    {OperationResult::Reason::invalidState, "INVALID_STATE"},
    {OperationResult::Reason::unsupportedVersion, "UNSUPPORTED_VERSION"},
    {OperationResult::Reason::confirmationRequired, "CONFIRMATION_REQUIRED"},
    {OperationResult::Reason::expired, "EXPIRED"},
    {OperationResult::Reason::ambiguousOutcome, "AMBIGUOUS_OUTCOME"},
    {OperationResult::Reason::quotaFull, "QUOTA_FULL"},
}};

constexpr WireTable<DeliveryResult::State, 5> stateTable{{
    {DeliveryResult::State::waiting, "WAITING"},
    {DeliveryResult::State::needsApproval, "NEEDS_APPROVAL"},
    {DeliveryResult::State::delivered, "DELIVERED"},
    {DeliveryResult::State::completed, "COMPLETED"},
    {DeliveryResult::State::notDelivered, "NOT_DELIVERED"},
}};

// A value without a row gives an empty view rather than an error, so an enumerator added without
// its row would show up as blank text in messages.
template <class E, std::size_t N>
std::string_view textOf(const WireTable<E, N>& table, E value) {
  for (const auto& [candidate, text] : table) {
    if (candidate == value) return text;
  }
  return {};
}

// The comparison is exact and case-sensitive: "EXPIRED" converts, "expired" does not. The decoders
// turn the empty result into a malformed-response error.
template <class E, std::size_t N>
std::optional<E> valueOf(const WireTable<E, N>& table, std::string_view text) {
  for (const auto& [candidate, wire] : table) {
    if (wire == text) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(APIErrorEnvelope::Code code) { return textOf(codeTable, code); }
std::string_view rawValue(APIErrorEnvelope::Retry retry) { return textOf(retryTable, retry); }
std::string_view rawValue(OperationResult::Status status) { return textOf(statusTable, status); }
std::string_view rawValue(OperationResult::Reason reason) { return textOf(reasonTable, reason); }
std::string_view rawValue(DeliveryResult::State state) { return textOf(stateTable, state); }

template <>
std::optional<APIErrorEnvelope::Code> fromRawValue<APIErrorEnvelope::Code>(std::string_view text) {
  return valueOf(codeTable, text);
}
template <>
std::optional<APIErrorEnvelope::Retry> fromRawValue<APIErrorEnvelope::Retry>(std::string_view text) {
  return valueOf(retryTable, text);
}
template <>
std::optional<OperationResult::Status> fromRawValue<OperationResult::Status>(std::string_view text) {
  return valueOf(statusTable, text);
}
template <>
std::optional<OperationResult::Reason> fromRawValue<OperationResult::Reason>(std::string_view text) {
  return valueOf(reasonTable, text);
}
template <>
std::optional<DeliveryResult::State> fromRawValue<DeliveryResult::State>(std::string_view text) {
  return valueOf(stateTable, text);
}

// MARK: RavededError

RavededError::RavededError(Case kind) : case_(kind) {}

// Builds the message from the payload fields, so a factory must call it after setting them.
// unexpectedStatus(503) gives "unexpectedStatus: status=503".
void RavededError::compose() {
  std::string detail;
  switch (case_) {
    case Case::unsafeURI:
    case Case::pairResponseInvalidField:
    case Case::malformedResponse:
    case Case::invalidRequest:
      detail = text_;
      break;
    // This case carries two texts: text_ holds the key id from the cnf argument and derived_ the
    // one it was compared with.
    case Case::sessionKeyMismatch:
      detail = "cnf=" + text_ + " derived=" + derived_;
      break;
    // With status 429 and an envelope of rateLimited and afterHint, the message reads "api:
    // status=429 code=RATE_LIMITED retry=AFTER_HINT".
    case Case::api:
      detail = "status=" + std::to_string(number_);
      if (envelope_) {
        detail += " code=" + std::string(rawValue(envelope_->code)) +
                  " retry=" + std::string(rawValue(envelope_->retry));
      }
      break;
    case Case::unexpectedStatus:
      detail = "status=" + std::to_string(number_);
      break;
    case Case::unsupportedContractVersion:
      detail = std::to_string(number_);
      break;
    // Cases without a payload leave detail empty, and the message is then the bare case name with
    // no colon.
    default:
      break;
  }
  message_ = caseName();
  if (!detail.empty()) message_ += ": " + detail;
}

// The switch has no default, so a compiler that checks enumeration switches can point out a case
// added without a name. The final return serves values outside the enumeration.
const char* RavededError::caseName() const {
  switch (case_) {
    case Case::unsafeURI: return "unsafeURI";
    case Case::pairResponseInvalidField: return "pairResponseInvalidField";
    case Case::sessionKeyMismatch: return "sessionKeyMismatch";
    case Case::api: return "api";
    case Case::unexpectedStatus: return "unexpectedStatus";
    case Case::malformedResponse: return "malformedResponse";
    case Case::unsupportedContractVersion: return "unsupportedContractVersion";
    case Case::invalidRequest: return "invalidRequest";
    case Case::grantNotBoundToThisPairing: return "grantNotBoundToThisPairing";
    case Case::pairResponseVariantMismatch: return "pairResponseVariantMismatch";
    case Case::dpopNonceUnavailable: return "dpopNonceUnavailable";
    case Case::contradictoryOperation: return "contradictoryOperation";
    case Case::missingDPoPNonce: return "missingDPoPNonce";
    case Case::malformedDPoPNonce: return "malformedDPoPNonce";
    case Case::notEnrolled: return "notEnrolled";
  }
  return "unknown";
}

RavededError RavededError::unsafeURI(std::string rule) {
  RavededError e(Case::unsafeURI);
  e.text_ = std::move(rule);
  e.compose();
  return e;
}

RavededError RavededError::pairResponseInvalidField(std::string member) {
  RavededError e(Case::pairResponseInvalidField);
  e.text_ = std::move(member);
  e.compose();
  return e;
}

RavededError RavededError::sessionKeyMismatch(std::string cnf, std::string derived) {
  RavededError e(Case::sessionKeyMismatch);
  e.text_ = std::move(cnf);
  e.derived_ = std::move(derived);
  e.compose();
  return e;
}

// The status is kept next to the envelope because the envelope has no field for it.
RavededError RavededError::api(std::int64_t status, APIErrorEnvelope envelope) {
  RavededError e(Case::api);
  e.number_ = status;
  e.envelope_ = std::move(envelope);
  e.compose();
  return e;
}

RavededError RavededError::unexpectedStatus(std::int64_t status) {
  RavededError e(Case::unexpectedStatus);
  e.number_ = status;
  e.compose();
  return e;
}

RavededError RavededError::malformedResponse(std::string what) {
  RavededError e(Case::malformedResponse);
  e.text_ = std::move(what);
  e.compose();
  return e;
}

RavededError RavededError::unsupportedContractVersion(std::int64_t version) {
  RavededError e(Case::unsupportedContractVersion);
  e.number_ = version;
  e.compose();
  return e;
}

RavededError RavededError::invalidRequest(std::string argument) {
  RavededError e(Case::invalidRequest);
  e.text_ = std::move(argument);
  e.compose();
  return e;
}

// Generates the factories of cases that carry no payload. The macro argument serves as both the
// factory's name and the enumerator's, so the two must be spelled alike.
#define CORVANE_PLAIN_CASE(name)        \
  RavededError RavededError::name() {   \
    RavededError e(Case::name);         \
    e.compose();                        \
    return e;                           \
  }
CORVANE_PLAIN_CASE(grantNotBoundToThisPairing)
CORVANE_PLAIN_CASE(pairResponseVariantMismatch)
CORVANE_PLAIN_CASE(dpopNonceUnavailable)
CORVANE_PLAIN_CASE(contradictoryOperation)
CORVANE_PLAIN_CASE(missingDPoPNonce)
CORVANE_PLAIN_CASE(malformedDPoPNonce)
CORVANE_PLAIN_CASE(notEnrolled)
#undef CORVANE_PLAIN_CASE

bool RavededError::operator==(const RavededError& other) const {
  // message_ is left out because compose derives it from the fields compared here.
  return case_ == other.case_ && text_ == other.text_ && derived_ == other.derived_ &&
         number_ == other.number_ && envelope_ == other.envelope_;
}

// MARK: OperationResult

void OperationResult::validate() const {
  // The version goes first, so a result of another version is reported as unsupported and is not
  // judged by this version's status rules.
  if (contractVersion != ContractV1::version) {
    throw RavededError::unsupportedContractVersion(contractVersion);
  }
  // Starting from false makes a status value outside the enumeration fail as contradictory.
  bool consistent = false;
  switch (status) {
    case Status::completed:
    case Status::waiting:
      // A resource id is optional here; the other two statuses forbid it.
      consistent = reason == Reason::none && !confirmationID;
      break;
    case Status::confirmationRequired:
      // The confirmation id is what the caller needs in order to go on, so this status is refused
      // without one.
      consistent = reason == Reason::confirmationRequired && confirmationID && !resourceID;
      break;
    case Status::rejected:
      // A rejection must name a real cause. NONE would explain nothing, and CONFIRMATION_REQUIRED
      // belongs to the status above.
      consistent = reason != Reason::none && reason != Reason::confirmationRequired &&
                   !confirmationID && !resourceID;
      break;
  }
  if (!consistent) throw RavededError::contradictoryOperation();
}


// MARK: Member readers

namespace {

// Members are looked up only after requireExactMembers has proved the required ones present.
const JSONValue& memberOf(const JSONValue::Object& object, const std::string& key) {
  static const JSONValue absent;
  const auto found = object.find(key);
  return found == object.end() ? absent : found->second;
}

// Returns null when the member is not a string. The decoders test the pointer first and copy the
// text out while the object is still alive.
const std::string* textMember(const JSONValue::Object& object, const std::string& key) {
  return memberOf(object, key).stringValue();
}

std::optional<std::int64_t> integerMember(const JSONValue::Object& object, const std::string& key) {
  return memberOf(object, key).int64Value();
}

// An optional member of the wrong kind, null included, reads as absent.
std::optional<std::string> optionalText(const JSONValue::Object& object, const std::string& key) {
  const auto* text = textMember(object, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The error envelope and the operation result: another integer is that version, any other kind -1.
void requireVersionOrReport(const JSONValue::Object& object) {
  const auto version = integerMember(object, "contract_version");
  // The -1 marks a version that could not be read as an integer: 2 is reported as 2, while the
  // string "2" is reported as -1.
  if (!version) throw RavededError::unsupportedContractVersion(-1);
  if (*version != ContractV1::version) throw RavededError::unsupportedContractVersion(*version);
}

// The account session, grant and device session: a version of the wrong kind is malformed.
void requireVersionOrMalformed(const JSONValue::Object& object) {
  const auto version = integerMember(object, "contract_version");
  // Here an unreadable version names the member instead of reporting -1; a readable but different
  // integer is still reported as an unsupported version.
  if (!version) throw RavededError::malformedResponse("contract_version");
  if (*version != ContractV1::version) throw RavededError::unsupportedContractVersion(*version);
}

// Accepts null so that callers can pass the result of textMember straight in. The length is
// checked on the decoded bytes, which must number exactly 32.
std::optional<Bytes> canonicalNonce(const std::string* text) {
  if (!text) return std::nullopt;
  auto bytes = CanonicalBase64::decode(*text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

// Text that cannot be counted yields 0, which lies below the minimum each caller sets (8, 6 or
// 32), so it is refused as too short. Lengths are in Unicode scalars: "é" as one code point counts
// 1, though it takes two UTF-8 bytes.
std::size_t scalarsIn(const std::string& text) { return UnicodeText::scalarCount(text).value_or(0); }

}  // namespace

// The length comes first, so 16 bytes need exactly 32 characters. Comparing with the lower-cased
// text refuses "AB" where "ab" passes, which lets callers compare such texts as plain strings.
bool exactLowerHex(std::string_view text, std::size_t bytes) {
  if (text.size() != 2 * bytes) return false;
  const auto decoded = Hex::decode(text);
  return decoded && decoded->size() == bytes && lowerASCII(text) == text;
}

// MARK: Results, errors and envelopes

APIErrorEnvelope APIErrorEnvelope::decode(ByteView data) {
  const auto object = StrictJSON::parseObject(data);
  StrictJSON::requireExactMembers(object, {"contract_version", "request_id", "code", "retry"},
                                  {"retry_after_seconds"});
  // Runs before the code and retry words are looked up, so a different version is reported as such
  // even if it also uses words the tables do not know.
  requireVersionOrReport(object);
  const auto* requestID = textMember(object, "request_id");
  const auto* codeText = textMember(object, "code");
  const auto code = codeText ? fromRawValue<Code>(*codeText) : std::nullopt;
  const auto* retryText = textMember(object, "retry");
  const auto retry = retryText ? fromRawValue<Retry>(*retryText) : std::nullopt;
  if (!requestID || !code || !retry) throw RavededError::malformedResponse("error envelope");
  // The constant can be stored because the check above proved the version equal to it. A retry
  // hint that is missing or not an integer is left empty and does not fail the envelope.
  return APIErrorEnvelope{ContractV1::version, *requestID, *code, *retry,
                          integerMember(object, "retry_after_seconds")};
}

OperationResult OperationResult::decode(ByteView data) { return decode(StrictJSON::parseObject(data)); }

OperationResult OperationResult::decode(const JSONValue::Object& object) {
  StrictJSON::requireExactMembers(object, {"contract_version", "request_id", "status", "reason"},
                                  {"confirmation_id", "resource_id"});
  requireVersionOrReport(object);
  const auto* requestID = textMember(object, "request_id");
  const auto* statusText = textMember(object, "status");
  const auto status = statusText ? fromRawValue<Status>(*statusText) : std::nullopt;
  const auto* reasonText = textMember(object, "reason");
  const auto reason = reasonText ? fromRawValue<Reason>(*reasonText) : std::nullopt;
  if (!requestID || !status || !reason) throw RavededError::malformedResponse("operation result");
  // A confirmation id of the wrong kind becomes absent here. With CONFIRMATION_REQUIRED, validate
  // then refuses the result as contradictory; with COMPLETED it passes as if the member were
  // missing.
  OperationResult result{ContractV1::version,
                         *requestID,
                         *status,
                         *reason,
                         optionalText(object, "confirmation_id"),
                         optionalText(object, "resource_id")};
  // Needed before the result leaves: the steps above check members one at a time, and only
  // validate checks that status, reason and ids agree.
  result.validate();
  return result;
}

DeliveryResult DeliveryResult::decode(ByteView data) {
  const auto object = StrictJSON::parseObject(data);
  StrictJSON::requireExactMembers(object, {"contract_version", "delivery_id", "state"});
  // Failures after the member check share this one error, a different contract version included,
  // so callers see no unsupported-version error from this decoder.
  const auto malformed = [] { return RavededError::malformedResponse("delivery"); };
  // An unreadable version is an empty optional, which never equals the constant, so it fails here
  // as well.
  if (integerMember(object, "contract_version") != ContractV1::version) throw malformed();
  const auto* deliveryID = textMember(object, "delivery_id");
  // The decoded form is used only to prove that the id stands for 16 bytes; the result keeps the
  // text as received.
  const auto decodedID = deliveryID ? Hex::decode(*deliveryID) : std::nullopt;
  if (!decodedID || decodedID->size() != 16) throw malformed();
  const auto* stateText = textMember(object, "state");
  const auto state = stateText ? fromRawValue<State>(*stateText) : std::nullopt;
  if (!state) throw malformed();
  return DeliveryResult{ContractV1::version, *deliveryID, *state};
}

// Decodes afresh on each call. It can return nothing for an envelope that a listing kept with a
// failure note, since that payload may never have passed the check.
std::optional<Bytes> RavededEnvelope::canonicalPayloadBytes() const { return CanonicalBase64::decode(payload); }

namespace {

// One element of an envelope listing, all or nothing, the first failed check raising.
RavededEnvelope decodeListElement(const JSONValue& element) {
  const auto* object = element.objectValue();
  if (!object) throw RavededError::malformedResponse("envelope");
  StrictJSON::requireExactMembers(
      *object, {"id", "dizevu_id", "from_device", "to_device", "payload", "payload_hash", "created_at"});
  const auto* id = textMember(*object, "id");
  const auto* dizevuID = textMember(*object, "dizevu_id");
  const auto* fromDevice = textMember(*object, "from_device");
  const auto* toDevice = textMember(*object, "to_device");
  const auto* payload = textMember(*object, "payload");
  const auto* payloadHash = textMember(*object, "payload_hash");
  const auto createdAt = integerMember(*object, "created_at");
  // The null and empty tests precede the dereference of createdAt, and short-circuiting makes that
  // order matter.
  if (!id || !dizevuID || !fromDevice || !toDevice || !payload || !payloadHash || !createdAt || *createdAt < 0) {
    throw RavededError::malformedResponse("envelope");
  }
  // One combined check whose failure always carries the same text, whichever part failed.
  const auto payloadBytes = CanonicalBase64::decode(*payload);
  // Ids are 16 bytes, so 32 digits, and the hash is 32 bytes, so 64 digits. The test of
  // payloadBytes must pass before it is dereferenced below.
  if (!exactLowerHex(*id, 16) || !exactLowerHex(*dizevuID, 16) || !exactLowerHex(*fromDevice, 16) ||
      !exactLowerHex(*toDevice, 16) || !exactLowerHex(*payloadHash, 32) || !payloadBytes) {
    throw RavededError::malformedResponse("envelope payload not canonical base64");
  }
  // The hash covers the decoded payload bytes, not their Base64 text. A plain string comparison is
  // enough because payload_hash was just proved to be lower-case.
  if (Hex::encode(WireCrypto::sha256(*payloadBytes)) != *payloadHash) {
    throw RavededError::malformedResponse("envelope payload hash");
  }
  return RavededEnvelope{*id, *dizevuID, *fromDevice, *toDevice, *payload, *payloadHash, *createdAt};
}

// Checks the count before an element is decoded, so both list decoders refuse an overlong list as
// a whole. The returned reference points into the parsed value.
const JSONValue::Array& listElements(const JSONValue& value) {
  const auto* elements = value.arrayValue();
  if (!elements) throw RavededError::malformedResponse("expected an envelope array");
  if (elements->size() > RavededEnvelope::maxListCount) {
    throw RavededError::malformedResponse("envelope list exceeds 64");
  }
  return *elements;
}

// The members of an element that failed its checks, as far as they can be read; nothing without an
// exact id.
std::optional<RavededEnvelope> readableMembers(const JSONValue& element) {
  const auto* object = element.objectValue();
  if (!object) return std::nullopt;
  const auto* id = textMember(*object, "id");
  if (!id || !exactLowerHex(*id, 16)) return std::nullopt;
  // A member that is missing or not a string becomes empty text, and created_at falls back to 0
  // when absent or negative. The values are for display or lookup by id; the failure stored with
  // them tells that they did not pass.
  const auto text = [&](const char* key) { return optionalText(*object, key).value_or(""); };
  const auto createdAt = integerMember(*object, "created_at");
  return RavededEnvelope{*id,           text("dizevu_id"),    text("from_device"), text("to_device"),
                         text("payload"), text("payload_hash"), createdAt && *createdAt >= 0 ? *createdAt : 0};
}

}  // namespace

std::vector<RavededEnvelope> RavededEnvelope::decodeList(ByteView data) {
  // The parsed value needs a name of its own: elements refers into it and would dangle if the
  // parse result were a temporary.
  const JSONValue value = StrictJSON::parse(data);
  const JSONValue::Array& elements = listElements(value);
  std::vector<RavededEnvelope> envelopes;
  envelopes.reserve(elements.size());
  // One bad element throws and discards the whole list; RavededEnvelopeListing::decode is the
  // variant that keeps the good ones.
  for (const JSONValue& element : elements) envelopes.push_back(decodeListElement(element));
  return envelopes;
}

RavededEnvelopeListing RavededEnvelopeListing::decode(ByteView data) {
  const JSONValue value = StrictJSON::parse(data);
  const JSONValue::Array& elements = listElements(value);
  RavededEnvelopeListing listing;
  // Sorts elements into two lists. If the second of three has no exact id, elements holds the
  // first and third, and unreadable holds position 1, counted from zero.
  for (std::size_t position = 0; position < elements.size(); ++position) {
    std::optional<std::string> failure;
    try {
      listing.elements.push_back({decodeListElement(elements[position]), std::nullopt});
      // Skips the recovery below, so failure is only used after an exception.
      continue;
    } catch (const RavededError& error) {
      failure = error.what();
    } catch (const StrictJSONError& error) {
      failure = error.what();
    }
    // The exact id decides: with one, the element is kept next to its failure text; without one,
    // only its position is recorded.
    if (auto readable = readableMembers(elements[position])) {
      listing.elements.push_back({std::move(*readable), std::move(failure)});
    } else {
      listing.unreadable.push_back(position);
    }
  }
  return listing;
}

// MARK: Account, pairing and session records

AccountSession AccountSession::decode(const JSONValue::Object& object) {
  StrictJSON::requireExactMembers(
      object, {"contract_version", "account_session_id", "account_id", "access_token", "expires_at", "scope"});
  // Follows the member check, so a reply with a missing or additional member fails on that even
  // when its version differs too.
  requireVersionOrMalformed(object);
  const auto* accountSessionID = textMember(object, "account_session_id");
  const auto* accountID = textMember(object, "account_id");
  const auto* accessToken = textMember(object, "access_token");
  const auto expiresAt = integerMember(object, "expires_at");
  const auto* scope = textMember(object, "scope");
  if (!accountSessionID || !accountID || !accessToken || !expiresAt || !scope) {
    throw RavededError::malformedResponse("account-session");
  }
  // PAIRING_ONLY is the one scope accepted, so an account session with another scope is refused
  // rather than used more widely.
  if (*scope != "PAIRING_ONLY") throw RavededError::malformedResponse("account-session scope");
  // The access token is wrapped in RedactedSecret as soon as it is taken over, while the ids and
  // scope stay plain text.
  return AccountSession{*accountSessionID, *accountID, RedactedSecret(*accessToken), *expiresAt, *scope};
}

DeviceSession DeviceSession::decode(const JSONValue::Object& object) {
  // Names such as "key_generation" and "wire_suites" must be present although the result does not
  // carry their values.
  StrictJSON::requireExactMembers(object, {"contract_version", "account_id", "device_id", "key_generation",
                                           "wire_suites", "wire_sign_key_id", "wire_enc_key_id", "cnf_auth_key_id",
                                           "dpop_nonce", "access_token", "refresh_token", "expires_at"});
  requireVersionOrMalformed(object);
  const auto* accountID = textMember(object, "account_id");
  const auto* deviceID = textMember(object, "device_id");
  const auto* cnfAuthKeyID = textMember(object, "cnf_auth_key_id");
  const auto* accessToken = textMember(object, "access_token");
  const auto* refreshToken = textMember(object, "refresh_token");
  const auto* nonceText = textMember(object, "dpop_nonce");
  const auto expiresAt = integerMember(object, "expires_at");
  if (!accountID || !deviceID || !cnfAuthKeyID || !accessToken || !refreshToken || !nonceText || !expiresAt) {
    throw RavededError::malformedResponse("device-session");
  }
  // A nonce that is missing as text has already failed as "device-session"; this step reports one
  // that is text but not 32 canonically encoded bytes.
  auto nonce = canonicalNonce(nonceText);
  if (!nonce) throw RavededError::malformedResponse("dpop_nonce");
  return DeviceSession{*accountID,
                       *deviceID,
                       *cnfAuthKeyID,
                       RedactedSecret(*accessToken),
                       RedactedSecret(*refreshToken),
                       std::move(*nonce),
                       *expiresAt};
}

StrongVerificationGrant StrongVerificationGrant::decode(const JSONValue::Object& object) {
  StrictJSON::requireExactMembers(object,
                                  {"contract_version", "grant_id", "account_id", "account_session_id",
                                   "pair_request_hash", "device_auth_binding_hash", "nonce", "issued_at",
                                   "expires_at", "grant_record"});
  requireVersionOrMalformed(object);
  const auto* grantID = textMember(object, "grant_id");
  const auto* accountID = textMember(object, "account_id");
  const auto* accountSessionID = textMember(object, "account_session_id");
  const auto* pairRequestHash = textMember(object, "pair_request_hash");
  const auto* bindingHash = textMember(object, "device_auth_binding_hash");
  const auto* record = textMember(object, "grant_record");
  const auto expiresAt = integerMember(object, "expires_at");
  if (!grantID || !accountID || !accountSessionID || !pairRequestHash || !bindingHash || !record || !expiresAt) {
    throw RavededError::malformedResponse("strong-verification-grant");
  }
  // Decoded only to prove the form. The grant keeps the original text, so the record can be passed
  // on unchanged.
  if (!CanonicalBase64::decode(*record)) throw RavededError::malformedResponse("grant_record not canonical base64");
  return StrongVerificationGrant{*grantID,     *accountID, *accountSessionID, *pairRequestHash,
                                 *bindingHash, *expiresAt, *record};
}

// Ties the grant to one pairing: both hashes must match, and either mismatch throws. Both sides
// are lower-cased first, so "AB12" matches "ab12".
void StrongVerificationGrant::requireBinding(std::string_view toPairRequestHash, std::string_view bindingHash) const {
  if (lowerASCII(pairRequestHash) != lowerASCII(toPairRequestHash) ||
      lowerASCII(deviceAuthBindingHash) != lowerASCII(bindingHash)) {
    throw RavededError::grantNotBoundToThisPairing();
  }
}

std::string_view rawValue(PairRequestVariant variant) {
  return variant == PairRequestVariant::legacy ? "LEGACY" : "D003A";
}

template <>
std::optional<PairRequestVariant> fromRawValue<PairRequestVariant>(std::string_view text) {
  if (text == "LEGACY") return PairRequestVariant::legacy;
  if (text == "D003A") return PairRequestVariant::d003a;
  return std::nullopt;
}

// The variant is the one that was requested, not one guessed from the reply. A legacy-shaped reply
// to a D003A request is therefore refused instead of yielding a ticket without a proof.
PairTicket PairTicket::decode(const JSONValue::Object& object, PairRequestVariant requestVariant) {
  const std::vector<std::string> expected =
      requestVariant == PairRequestVariant::legacy
          ? std::vector<std::string>{"device_code", "user_code"}
          : std::vector<std::string>{"device_code", "pairing_expires_at", "pairing_nonce", "proof_required",
                                     "user_code"};  // in byte order, as the object's keys are
  std::vector<std::string> names;
  for (const auto& [name, value] : object) names.push_back(name);
  // The vectors are compared position by position, so a name added to a list above must go in its
  // sorted place or valid replies will fail. Both missing and additional names are refused.
  if (names != expected) throw RavededError::pairResponseVariantMismatch();

  const auto* deviceCode = textMember(object, "device_code");
  const auto* userCode = deviceCode ? textMember(object, "user_code") : nullptr;
  if (!deviceCode || !userCode) throw RavededError::malformedResponse("pair-request");
  const std::size_t deviceCodeLength = scalarsIn(*deviceCode);
  // Bounds are inclusive: 8 and 256 scalars pass, 7 and 257 do not. The error names the member but
  // does not repeat its value.
  if (deviceCodeLength < 8 || deviceCodeLength > 256) throw RavededError::pairResponseInvalidField("device_code");
  const std::size_t userCodeLength = scalarsIn(*userCode);
  if (userCodeLength < 6 || userCodeLength > 32) throw RavededError::pairResponseInvalidField("user_code");

  // The proof starts out empty and stays so for a legacy ticket; the branch below fills it only
  // after its three members have passed.
  PairTicket ticket{requestVariant, RedactedSecret(*deviceCode), *userCode, std::nullopt};
  if (requestVariant == PairRequestVariant::d003a) {
    auto nonce = canonicalNonce(textMember(object, "pairing_nonce"));
    if (!nonce) throw RavededError::pairResponseInvalidField("pairing_nonce");
    // Only a literal true passes; false and values that are not booleans are refused alike.
    if (memberOf(object, "proof_required").boolValue() != true) {
      throw RavededError::pairResponseInvalidField("proof_required");
    }
    const auto expiresAt = integerMember(object, "pairing_expires_at");
    // Zero and negative times are refused; the time is not compared with the clock here.
    if (!expiresAt || *expiresAt < 1) throw RavededError::pairResponseInvalidField("pairing_expires_at");
    ticket.proof = PairingProofTuple{std::move(*nonce), *expiresAt};
  }
  return ticket;
}

PairClaimResult PairClaimResult::decode(const JSONValue::Object& object) {
  StrictJSON::requireExactMembers(
      object, {"device_id", "token", "key_generation", "wire_suites", "wire_sign_key_id", "wire_enc_key_id"});
  const auto* deviceID = textMember(object, "device_id");
  const auto* wireSignKeyID = textMember(object, "wire_sign_key_id");
  const auto* wireEncKeyID = textMember(object, "wire_enc_key_id");
  const auto* token = textMember(object, "token");
  if (!deviceID || !wireSignKeyID || !wireEncKeyID || !token) throw RavededError::malformedResponse("pair-claim");
  // The token is held to 32 to 4096 scalars but is not part of the result, which carries only the
  // three ids.
  const std::size_t tokenLength = scalarsIn(*token);
  if (tokenLength < 32 || tokenLength > 4096) throw RavededError::malformedResponse("pair-claim legacy token");
  return PairClaimResult{*deviceID, *wireSignKeyID, *wireEncKeyID};
}

DeviceSessionChallenge DeviceSessionChallenge::decode(const JSONValue::Object& object) {
  StrictJSON::requireExactMembers(object, {"contract_version", "challenge_id", "challenge", "issued_at", "expires_at"});
  // Unlike requireVersionOrMalformed, this reports a different integer version as malformed too,
  // not as unsupported.
  if (integerMember(object, "contract_version") != ContractV1::version) {
    throw RavededError::malformedResponse("contract_version");
  }
  const auto* challengeID = textMember(object, "challenge_id");
  const auto* challengeText = textMember(object, "challenge");
  const auto issuedAt = integerMember(object, "issued_at");
  const auto expiresAt = integerMember(object, "expires_at");
  if (!challengeID || !challengeText || !issuedAt || !expiresAt) {
    throw RavededError::malformedResponse("device-session-challenge");
  }
  auto challenge = canonicalNonce(challengeText);
  if (!challenge) throw RavededError::malformedResponse("challenge is not a 32-byte canonical nonce");
  // The challenge must have a positive lifetime: issued at 100, an expiry of 100 is refused and
  // 101 passes.
  if (*expiresAt <= *issuedAt) throw RavededError::malformedResponse("challenge expires_at is not after issued_at");
  return DeviceSessionChallenge{*challengeID, std::move(*challenge), *issuedAt, *expiresAt};
}

}  // namespace CorvaneRaveded
