#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"

namespace CorvaneRaveded {

// Wire-text conversions of the contract's enumerations: `rawValue(x)` gives the exact wire text and
// `fromRawValue<E>(text)` the case whose wire text matches exactly (letter case counts), or nothing.
template <class E>
std::optional<E> fromRawValue(std::string_view text);

// The version 1 contract shared with the relay.
struct ContractV1 {
  static constexpr std::string_view mediaType = "application/vnd.corvane.v1+json";
  static constexpr std::string_view legacyMediaType = "application/json";
  static constexpr std::int64_t version = 1;
};

// The relay's error body.
struct APIErrorEnvelope {
  enum class Code {
    invalidContract,
    unsupportedVersion,
    authRequired,
    notAuthorised,
    notFound,
    conflict,
    expired,
    rateLimited,
    quotaFull,
    temporaryUnavailable,
  };
  enum class Retry { never, exactRequest, afterHint, human };

  std::int64_t contractVersion = ContractV1::version;
  std::string requestID;
  Code code = Code::invalidContract;
  Retry retry = Retry::never;
  std::optional<std::int64_t> retryAfterSeconds;

  bool operator==(const APIErrorEnvelope&) const = default;

  // Raises StrictJSONError or RavededError.
  static APIErrorEnvelope decode(ByteView data);
};

std::string_view rawValue(APIErrorEnvelope::Code code);
std::string_view rawValue(APIErrorEnvelope::Retry retry);
template <>
std::optional<APIErrorEnvelope::Code> fromRawValue<APIErrorEnvelope::Code>(std::string_view text);
template <>
std::optional<APIErrorEnvelope::Retry> fromRawValue<APIErrorEnvelope::Retry>(std::string_view text);

// The one error type of the relay contract and the relay client. Payload members that a case does
// not carry stay empty; equality compares the case and the payloads that case carries.
class RavededError : public std::exception {
 public:
  enum class Case {
    unsafeURI,
    pairResponseInvalidField,
    sessionKeyMismatch,
    api,
    unexpectedStatus,
    malformedResponse,
    unsupportedContractVersion,
    invalidRequest,
    grantNotBoundToThisPairing,
    pairResponseVariantMismatch,
    dpopNonceUnavailable,
    contradictoryOperation,
    missingDPoPNonce,
    malformedDPoPNonce,
    notEnrolled,
  };

  static RavededError unsafeURI(std::string rule);
  static RavededError pairResponseInvalidField(std::string member);
  static RavededError sessionKeyMismatch(std::string cnf, std::string derived);
  static RavededError api(std::int64_t status, APIErrorEnvelope envelope);
  static RavededError unexpectedStatus(std::int64_t status);
  static RavededError malformedResponse(std::string what);
  static RavededError unsupportedContractVersion(std::int64_t version);
  static RavededError invalidRequest(std::string argument);
  static RavededError grantNotBoundToThisPairing();
  static RavededError pairResponseVariantMismatch();
  static RavededError dpopNonceUnavailable();
  static RavededError contradictoryOperation();
  static RavededError missingDPoPNonce();
  static RavededError malformedDPoPNonce();
  static RavededError notEnrolled();

  Case kind() const { return case_; }
  // The case name for log lines, e.g. "malformedResponse".
  const char* caseName() const;
  // caseName, or "caseName: detail". Payloads are rules, member names, statuses and key ids; no
  // token or secret ever reaches an error.
  const char* what() const noexcept override { return message_.c_str(); }

  // The text payload of unsafeURI, pairResponseInvalidField, malformedResponse and invalidRequest.
  const std::string& text() const { return text_; }
  // sessionKeyMismatch: the session's confirmation key id as held, and the device's own.
  const std::string& cnf() const { return text_; }
  const std::string& derived() const { return derived_; }
  // api and unexpectedStatus: the HTTP status; unsupportedContractVersion: the version found.
  std::int64_t status() const { return number_; }
  std::int64_t version() const { return number_; }
  // api only.
  const std::optional<APIErrorEnvelope>& envelope() const { return envelope_; }

  bool operator==(const RavededError& other) const;

 private:
  explicit RavededError(Case kind);
  void compose();

  Case case_;
  std::string text_;
  std::string derived_;
  std::int64_t number_ = 0;
  std::optional<APIErrorEnvelope> envelope_;
  std::string message_;
};

// The result of a mutating relay call.
struct OperationResult {
  enum class Status { completed, waiting, confirmationRequired, rejected };
  enum class Reason {
    none,
    notAuthorised,
    invalidState,
    unsupportedVersion,
    confirmationRequired,
    expired,
    ambiguousOutcome,
    quotaFull,
  };

  std::int64_t contractVersion = ContractV1::version;
  std::string requestID;
  Status status = Status::completed;
  Reason reason = Reason::none;
  std::optional<std::string> confirmationID;
  std::optional<std::string> resourceID;

  bool operator==(const OperationResult&) const = default;

  // Status, reason and ids must tell one consistent story; raises
  // RavededError::unsupportedContractVersion or RavededError::contradictoryOperation.
  void validate() const;

  // Both end with validate; raise StrictJSONError or RavededError.
  static OperationResult decode(ByteView data);
  static OperationResult decode(const JSONValue::Object& object);
};

std::string_view rawValue(OperationResult::Status status);
std::string_view rawValue(OperationResult::Reason reason);
template <>
std::optional<OperationResult::Status> fromRawValue<OperationResult::Status>(std::string_view text);
template <>
std::optional<OperationResult::Reason> fromRawValue<OperationResult::Reason>(std::string_view text);

// The state of one delivery. Stores persist a state as its wire text.
struct DeliveryResult {
  enum class State { waiting, needsApproval, delivered, completed, notDelivered };

  std::int64_t contractVersion = ContractV1::version;
  std::string deliveryID;
  State state = State::waiting;

  bool operator==(const DeliveryResult&) const = default;

  static DeliveryResult decode(ByteView data);
};

std::string_view rawValue(DeliveryResult::State state);
template <>
std::optional<DeliveryResult::State> fromRawValue<DeliveryResult::State>(std::string_view text);

// One item of a device's relay inbox.
struct RavededEnvelope {
  std::string id;
  std::string dizevuID;
  std::string fromDevice;
  std::string toDevice;
  std::string payload;
  std::string payloadHash;
  std::int64_t createdAt = 0;

  bool operator==(const RavededEnvelope&) const = default;

  // The payload bytes when `payload` is canonical Base64; does not look at payloadHash.
  std::optional<Bytes> canonicalPayloadBytes() const;

  static std::vector<RavededEnvelope> decodeList(ByteView data);
  static constexpr std::size_t maxListCount = 64;
};

// A claim's listing read element by element (RavededEnvelopeListing::decode): one element that fails
// its own checks must not hide the others, and an element whose id can still be read is named by it
// so that the claimer can settle it.
struct RavededEnvelopeListing {
  struct Element {
    // An element that passed every check of decodeList, as decodeList reads it. Otherwise its members
    // as sent: the id is exact lower-case hex of 16 bytes, another member that is not text is empty
    // and a "created_at" that is not an integer of 0 or more is 0.
    RavededEnvelope envelope;
    // The check it failed, as decodeList would report it; nothing when the element is whole.
    std::optional<std::string> failure;

    bool operator==(const Element&) const = default;
  };

  std::vector<Element> elements;       // every element with a readable id, in listing order
  std::vector<std::size_t> unreadable;  // positions (from 0) of the elements without one

  bool operator==(const RavededEnvelopeListing&) const = default;

  // The listing's own checks are decodeList's and fail the whole reading (parse errors, a top-level
  // value that is no array, more than 64 elements); each element's checks concern that element only.
  static RavededEnvelopeListing decode(ByteView data);
};

// The id and hash test of relay records: exactly 2n lower-case hex digits of n bytes.
bool exactLowerHex(std::string_view text, std::size_t bytes);

// MARK: Account, pairing and session records
//
// Each decoder takes an object the caller has already parsed strictly, checks the exact member set,
// reads each member by kind, and raises StrictJSONError or RavededError; nothing partial is returned.
// None of these records prints a token or code: those are RedactedSecret.

// A pairing-only session of an account.
struct AccountSession {
  std::string accountSessionID;
  std::string accountID;
  RedactedSecret accessToken;  // the account bearer
  std::int64_t expiresAt = 0;
  std::string scope;           // always "PAIRING_ONLY"

  static AccountSession decode(const JSONValue::Object& object);
};

// The proof-of-possession-bound session of an enrolled device.
struct DeviceSession {
  std::string accountID;
  std::string deviceID;
  std::string cnfAuthKeyID;  // the device-auth key id the session is bound to, as the relay sent it
  RedactedSecret accessToken;
  RedactedSecret refreshToken;
  Bytes initialDPoPNonce;    // 32 bytes
  std::int64_t expiresAt = 0;

  static DeviceSession decode(const JSONValue::Object& object);
};

// The grant that ties a verified account session to one pairing request and one device-auth binding.
struct StrongVerificationGrant {
  std::string grantID;
  std::string accountID;
  std::string accountSessionID;
  std::string pairRequestHash;
  std::string deviceAuthBindingHash;
  std::int64_t expiresAt = 0;
  std::string record;  // the canonical Base64 text of "grant_record", passed on unchanged

  static StrongVerificationGrant decode(const JSONValue::Object& object);
  // Both hashes must equal the grant's ignoring letter case; else grantNotBoundToThisPairing.
  void requireBinding(std::string_view toPairRequestHash, std::string_view bindingHash) const;
};

enum class PairRequestVariant { legacy, d003a };
std::string_view rawValue(PairRequestVariant variant);
template <>
std::optional<PairRequestVariant> fromRawValue<PairRequestVariant>(std::string_view text);

// The relay's answer to a pairing request.
struct PairTicket {
  struct PairingProofTuple {
    Bytes nonce;  // 32 bytes
    std::int64_t expiresAt = 0;
  };

  PairRequestVariant variant = PairRequestVariant::legacy;
  RedactedSecret deviceCode;
  std::string userCode;
  std::optional<PairingProofTuple> proof;  // present exactly for d003a

  static PairTicket decode(const JSONValue::Object& object, PairRequestVariant requestVariant);
};

// The result of claiming a paired device; the legacy token is checked and then dropped.
struct PairClaimResult {
  std::string deviceID;
  std::string wireSignKeyID;
  std::string wireEncKeyID;

  static PairClaimResult decode(const JSONValue::Object& object);
};

// The relay's challenge before a device session is created.
struct DeviceSessionChallenge {
  std::string challengeID;
  Bytes challenge;  // 32 bytes
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;

  static DeviceSessionChallenge decode(const JSONValue::Object& object);
};

}  // namespace CorvaneRaveded
