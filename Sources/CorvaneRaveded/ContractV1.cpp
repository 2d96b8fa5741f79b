#include "CorvaneRaveded/ContractV1.hpp"

#include <array>
#include <utility>

namespace CorvaneRaveded {

namespace {

// One table per enumeration keeps the two directions of the conversion in step.
template <class E, std::size_t N>
using WireTable = std::array<std::pair<E, std::string_view>, N>;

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

template <class E, std::size_t N>
std::string_view textOf(const WireTable<E, N>& table, E value) {
  for (const auto& [candidate, text] : table) {
    if (candidate == value) return text;
  }
  return {};
}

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

void RavededError::compose() {
  std::string detail;
  switch (case_) {
    case Case::unsafeURI:
    case Case::pairResponseInvalidField:
    case Case::malformedResponse:
    case Case::invalidRequest:
      detail = text_;
      break;
    case Case::sessionKeyMismatch:
      detail = "cnf=" + text_ + " derived=" + derived_;
      break;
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
    default:
      break;
  }
  message_ = caseName();
  if (!detail.empty()) message_ += ": " + detail;
}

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
  return case_ == other.case_ && text_ == other.text_ && derived_ == other.derived_ &&
         number_ == other.number_ && envelope_ == other.envelope_;
}

// MARK: OperationResult

void OperationResult::validate() const {
  if (contractVersion != ContractV1::version) {
    throw RavededError::unsupportedContractVersion(contractVersion);
  }
  bool consistent = false;
  switch (status) {
    case Status::completed:
    case Status::waiting:
      consistent = reason == Reason::none && !confirmationID;
      break;
    case Status::confirmationRequired:
      consistent = reason == Reason::confirmationRequired && confirmationID && !resourceID;
      break;
    case Status::rejected:
      consistent = reason != Reason::none && reason != Reason::confirmationRequired &&
                   !confirmationID && !resourceID;
      break;
  }
  if (!consistent) throw RavededError::contradictoryOperation();
}

}  // namespace CorvaneRaveded
