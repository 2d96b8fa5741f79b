/*
 * Pins the error type, wire texts and response decoders of the version 1 contract. The decoder
 * tests rely on tables that pair a JSON body with one outcome string, which records both the
 * failure text and the layer that raised it: the strict JSON reader or the contract checks. Bodies
 * with several faults fix which one is reported first. Small builder functions splice raw JSON
 * fragments into otherwise valid bodies, so a row can change one member's value or kind.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CorvaneRaveded/ContractV1.hpp"

using namespace CorvaneRaveded;

namespace {

// Holds everything but the retry hint fixed, so a difference between two envelopes built here
// comes from that one member.
APIErrorEnvelope envelope(std::optional<std::int64_t> retryAfter) {
  return APIErrorEnvelope{1, "req-1", APIErrorEnvelope::Code::rateLimited, APIErrorEnvelope::Retry::afterHint,
                          retryAfter};
}

// MARK: RavededError

TEST(RavededErrorTest, EqualityComparesTheCaseAndItsPayloads) {
  EXPECT_EQ(RavededError::api(429, envelope(30)), RavededError::api(429, envelope(30)));
  EXPECT_NE(RavededError::api(429, envelope(30)), RavededError::api(429, envelope(31)));
  // An absent hint is a value of its own: it differs from 30 but equals another absent hint.
  EXPECT_NE(RavededError::api(429, envelope(30)), RavededError::api(429, envelope(std::nullopt)));
  EXPECT_EQ(RavededError::api(429, envelope(std::nullopt)), RavededError::api(429, envelope(std::nullopt)));
  EXPECT_NE(RavededError::api(429, envelope(30)), RavededError::api(503, envelope(30)));
  // The same status under two cases is not equal, so the case is compared as well as the payload.
  EXPECT_NE(RavededError::unexpectedStatus(500), RavededError::api(500, envelope(std::nullopt)));
  EXPECT_NE(RavededError::malformedResponse("envelope"), RavededError::malformedResponse("envelope payload hash"));
  EXPECT_NE(RavededError::malformedResponse("envelope"), RavededError::invalidRequest("envelope"));
  EXPECT_NE(RavededError::unsupportedContractVersion(-1), RavededError::unsupportedContractVersion(0));
  // Two texts are carried and both count: changing only the derived one breaks equality.
  EXPECT_EQ(RavededError::sessionKeyMismatch("A", "a"), RavededError::sessionKeyMismatch("A", "a"));
  EXPECT_NE(RavededError::sessionKeyMismatch("A", "a"), RavededError::sessionKeyMismatch("A", "b"));

  // These cases carry no payload, so the case alone must tell them apart.
  const std::vector<RavededError> plain{
      RavededError::grantNotBoundToThisPairing(), RavededError::pairResponseVariantMismatch(),
      RavededError::dpopNonceUnavailable(),       RavededError::contradictoryOperation(),
      RavededError::missingDPoPNonce(),           RavededError::malformedDPoPNonce(),
      RavededError::notEnrolled()};
  // Compares every ordered pair, including each error with itself: 7 errors give 49 comparisons,
  // of which the 7 on the diagonal must be equal.
  for (std::size_t i = 0; i < plain.size(); ++i) {
    for (std::size_t j = 0; j < plain.size(); ++j) {
      EXPECT_EQ(plain[i] == plain[j], i == j) << plain[i].caseName() << " vs " << plain[j].caseName();
    }
  }
}

TEST(RavededErrorTest, WhatNamesTheCaseAndItsDetail) {
  struct Case {
    RavededError error;
    std::string caseName;
    std::string what;
  };
  // The api text gives status, code and retry by their wire names and leaves out the request id
  // and the hint of 5 seconds held in the envelope.
  const std::vector<Case> cases{
      {RavededError::unsafeURI("origin has no path"), "unsafeURI", "unsafeURI: origin has no path"},
      {RavededError::pairResponseInvalidField("user_code"), "pairResponseInvalidField",
       "pairResponseInvalidField: user_code"},
      {RavededError::sessionKeyMismatch("ABC", "abd"), "sessionKeyMismatch", "sessionKeyMismatch: cnf=ABC derived=abd"},
      {RavededError::api(429, envelope(5)), "api", "api: status=429 code=RATE_LIMITED retry=AFTER_HINT"},
      {RavededError::unexpectedStatus(502), "unexpectedStatus", "unexpectedStatus: status=502"},
      {RavededError::malformedResponse("delivery"), "malformedResponse", "malformedResponse: delivery"},
      {RavededError::unsupportedContractVersion(2), "unsupportedContractVersion", "unsupportedContractVersion: 2"},
      {RavededError::invalidRequest("dizevu_id"), "invalidRequest", "invalidRequest: dizevu_id"},
      {RavededError::notEnrolled(), "notEnrolled", "notEnrolled"},
      {RavededError::dpopNonceUnavailable(), "dpopNonceUnavailable", "dpopNonceUnavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.caseName(), c.caseName);
    EXPECT_EQ(std::string(c.error.what()), c.what);
  }
}

TEST(RavededErrorTest, PayloadAccessors) {
  const auto api = RavededError::api(401, envelope(std::nullopt));
  EXPECT_EQ(api.kind(), RavededError::Case::api);
  EXPECT_EQ(api.status(), 401);
  // Stops before the dereference when no envelope is carried.
  ASSERT_TRUE(api.envelope());
  EXPECT_EQ(api.envelope()->code, APIErrorEnvelope::Code::rateLimited);
  const auto mismatch = RavededError::sessionKeyMismatch("CNF", "derived");
  EXPECT_EQ(mismatch.cnf(), "CNF");
  EXPECT_EQ(mismatch.derived(), "derived");
  // Minus one is what the error envelope decoder reports for a version that is not an integer, so
  // the accessor must keep the sign.
  EXPECT_EQ(RavededError::unsupportedContractVersion(-1).version(), -1);
}

// MARK: Wire texts

TEST(ContractV1Test, ConstantsAndWireTextsConvertBothWaysAndExactly) {
  EXPECT_EQ(ContractV1::mediaType, "application/vnd.corvane.v1+json");
  EXPECT_EQ(ContractV1::legacyMediaType, "application/json");
  EXPECT_EQ(ContractV1::version, 1);

  EXPECT_EQ(rawValue(APIErrorEnvelope::Code::temporaryUnavailable), "TEMPORARY_UNAVAILABLE");
  // Lookup is by exact text: a lower-case spelling, an unknown word, a trailing space and an empty
  // string give no value rather than a nearest match.
  EXPECT_EQ(fromRawValue<APIErrorEnvelope::Code>("NOT_AUTHORISED"), APIErrorEnvelope::Code::notAuthorised);
  EXPECT_EQ(fromRawValue<APIErrorEnvelope::Code>("not_authorised"), std::nullopt);
  EXPECT_EQ(fromRawValue<APIErrorEnvelope::Retry>("EXACT_REQUEST"), APIErrorEnvelope::Retry::exactRequest);
  EXPECT_EQ(fromRawValue<APIErrorEnvelope::Retry>("ALWAYS"), std::nullopt);
  EXPECT_EQ(rawValue(OperationResult::Status::confirmationRequired), "CONFIRMATION_REQUIRED");
  EXPECT_EQ(fromRawValue<OperationResult::Reason>("AMBIGUOUS_OUTCOME"), OperationResult::Reason::ambiguousOutcome);
  EXPECT_EQ(fromRawValue<OperationResult::Status>("COMPLETED "), std::nullopt);
  EXPECT_EQ(rawValue(DeliveryResult::State::notDelivered), "NOT_DELIVERED");
  EXPECT_EQ(fromRawValue<DeliveryResult::State>("NEEDS_APPROVAL"), DeliveryResult::State::needsApproval);
  EXPECT_EQ(fromRawValue<DeliveryResult::State>(""), std::nullopt);
}

// MARK: Operation-result consistency

struct ConsistencyCase {
  // An id that is present but empty is different from an absent one here, so both ids are optional
  // strings and not plain ones.
  OperationResult::Status status;
  OperationResult::Reason reason;
  std::optional<std::string> confirmationID;
  std::optional<std::string> resourceID;
  bool accepted;
};

// Shows only whether each id is present, so rows that differ in an empty against a filled id print
// alike.
void PrintTo(const ConsistencyCase& c, std::ostream* os) {
  *os << rawValue(c.status) << "/" << rawValue(c.reason) << (c.confirmationID ? "/confirmation" : "")
      << (c.resourceID ? "/resource" : "");
}

class OperationResultConsistencyTest : public testing::TestWithParam<ConsistencyCase> {};

TEST_P(OperationResultConsistencyTest, ValidateAcceptsOnlyAConsistentStory) {
  const auto& c = GetParam();
  // Version 1 keeps the version check out of the way, so a refusal comes from the combination
  // under test.
  const OperationResult result{1, "req", c.status, c.reason, c.confirmationID, c.resourceID};
  if (c.accepted) {
    EXPECT_NO_THROW(result.validate());
  } else {
    try {
      result.validate();
      // Reached only when validate() returned. By default it records a failure without throwing,
      // so the handler below is not entered.
      ADD_FAILURE() << "accepted a contradictory result";
    } catch (const RavededError& error) {
      EXPECT_EQ(error, RavededError::contradictoryOperation());
    }
  }
}

using S = OperationResult::Status;
using R = OperationResult::Reason;
// Three states of an optional id: absent, filled, and present but empty. The last one separates a
// test for presence from a test for content.
const std::optional<std::string> none;
const std::optional<std::string> id = std::string("0123456789abcdef0123456789abcdef");
const std::optional<std::string> empty = std::string();

// COMPLETED and WAITING need reason NONE and no confirmation id, while a resource id may be there
// or not. CONFIRMATION_REQUIRED needs the reason of the same name, a confirmation id and no
// resource id. REJECTED needs a reason other than NONE and CONFIRMATION_REQUIRED, and neither id.
// Presence is what counts: an empty confirmation id satisfies CONFIRMATION_REQUIRED and spoils
// COMPLETED just as a filled one does.
INSTANTIATE_TEST_SUITE_P(
    Table, OperationResultConsistencyTest,
    testing::Values(ConsistencyCase{S::completed, R::none, none, none, true},
                    ConsistencyCase{S::completed, R::none, none, id, true},
                    ConsistencyCase{S::waiting, R::none, none, id, true},
                    ConsistencyCase{S::waiting, R::none, none, none, true},
                    ConsistencyCase{S::completed, R::none, id, id, false},
                    ConsistencyCase{S::completed, R::none, empty, none, false},
                    ConsistencyCase{S::completed, R::expired, none, none, false},
                    ConsistencyCase{S::waiting, R::confirmationRequired, none, none, false},
                    ConsistencyCase{S::confirmationRequired, R::confirmationRequired, id, none, true},
                    ConsistencyCase{S::confirmationRequired, R::confirmationRequired, empty, none, true},
                    ConsistencyCase{S::confirmationRequired, R::confirmationRequired, none, none, false},
                    ConsistencyCase{S::confirmationRequired, R::confirmationRequired, id, id, false},
                    ConsistencyCase{S::confirmationRequired, R::none, id, none, false},
                    ConsistencyCase{S::rejected, R::none, none, none, false},
                    ConsistencyCase{S::rejected, R::confirmationRequired, none, none, false},
                    ConsistencyCase{S::rejected, R::expired, none, none, true},
                    ConsistencyCase{S::rejected, R::notAuthorised, none, none, true},
                    ConsistencyCase{S::rejected, R::invalidState, none, none, true},
                    ConsistencyCase{S::rejected, R::unsupportedVersion, none, none, true},
                    ConsistencyCase{S::rejected, R::ambiguousOutcome, none, none, true},
                    ConsistencyCase{S::rejected, R::quotaFull, none, none, true},
                    ConsistencyCase{S::rejected, R::expired, id, none, false},
                    ConsistencyCase{S::rejected, R::expired, none, id, false}));

// REJECTED with reason NONE is contradictory as well, so getting the version error proves that the
// version is tested first.
TEST(OperationResultTest, ValidateRefusesAnotherContractVersionFirst) {
  const OperationResult result{2, "req", S::rejected, R::none, none, none};
  try {
    result.validate();
    ADD_FAILURE();
  } catch (const RavededError& error) {
    EXPECT_EQ(error, RavededError::unsupportedContractVersion(2));
  }
}

}  // namespace

// MARK: Decoders

namespace {

// "ok", "json <what>" for a StrictJSONError or "relay <what>" for a RavededError, so that tables can
// state the exact failure text and which layer raised it.
template <class F>
std::string outcomeOf(F&& decode) {
  // The two error types are caught apart and given different prefixes, so a row tells a fault
  // found by the JSON reader from one found by the contract checks. Other exceptions pass through
  // and fail the test.
  try {
    decode();
  } catch (const StrictJSONError& error) {
    return std::string("json ") + error.what();
  } catch (const RavededError& error) {
    return std::string("relay ") + error.what();
  }
  return "ok";
}

// The body goes to the decoder as written; the outcome has the form built by outcomeOf and is
// compared as a whole string.
struct DecodeCase {
  std::string body;
  std::string outcome;
};

// Without this, GoogleTest would fall back to dumping the struct's raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.body; }

// 32 lower-case hex digits, the form the delivery and envelope decoders take as an id.
const std::string hex16 = "0123456789abcdef0123456789abcdef";

// MARK: Error envelope

class APIErrorEnvelopeDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(APIErrorEnvelopeDecodeTest, FailsWithTheExactTextInPrecedenceOrder) {
  EXPECT_EQ(outcomeOf([&] { APIErrorEnvelope::decode(viewOf(GetParam().body)); }), GetParam().outcome);
}

// A version that is not an integer is reported as -1, which covers both 1.0 and the string "1". An
// unknown code, an unknown retry and a request id of the wrong kind share a single text, so a
// caller cannot tell from it which member was at fault. Unexpected and missing members are
// reported by the JSON layer with the member's name.
INSTANTIATE_TEST_SUITE_P(
    Table, APIErrorEnvelopeDecodeTest,
    testing::Values(
        DecodeCase{R"({"contract_version":1,"request_id":"r","code":"CONFLICT","retry":"NEVER"})", "ok"},
        DecodeCase{R"([])", "json malformed: expected a JSON object"},
        DecodeCase{R"({"contract_version":1,)", "json malformed: object key"},
        DecodeCase{R"({"contract_version":2,"request_id":"r","code":"CONFLICT","retry":"NEVER"})",
                   "relay unsupportedContractVersion: 2"},
        DecodeCase{R"({"contract_version":1.0,"request_id":"r","code":"CONFLICT","retry":"NEVER"})",
                   "relay unsupportedContractVersion: -1"},
        DecodeCase{R"({"contract_version":"1","request_id":"r","code":"CONFLICT","retry":"NEVER"})",
                   "relay unsupportedContractVersion: -1"},
        DecodeCase{R"({"contract_version":1,"request_id":"r","code":"conflict","retry":"NEVER"})",
                   "relay malformedResponse: error envelope"},
        DecodeCase{R"({"contract_version":1,"request_id":"r","code":"TEAPOT","retry":"NEVER"})",
                   "relay malformedResponse: error envelope"},
        DecodeCase{R"({"contract_version":1,"request_id":7,"code":"CONFLICT","retry":"NEVER"})",
                   "relay malformedResponse: error envelope"},
        DecodeCase{R"({"contract_version":1,"request_id":"r","code":"CONFLICT","retry":"SOMETIMES"})",
                   "relay malformedResponse: error envelope"},
        DecodeCase{R"({"contract_version":1,"request_id":"r","code":"CONFLICT","retry":"NEVER","x":1})",
                   "json unexpectedMember: x"},
        DecodeCase{R"({"contract_version":1,"request_id":"r","code":"CONFLICT"})", "json missingMember: retry"},
        // A member-name fault comes before a version fault.
        DecodeCase{R"({"contract_version":2,"request_id":"r","code":"CONFLICT"})", "json missingMember: retry"}));

TEST(APIErrorEnvelopeTest, RetryHintIsReadOnlyFromAnInteger) {
  // The hint is spliced in as raw JSON, so a call can pass null, a quoted string or a number.
  const auto decode = [](const std::string& hint) {
    return APIErrorEnvelope::decode(viewOf(
        R"({"contract_version":1,"request_id":"req","code":"RATE_LIMITED","retry":"AFTER_HINT","retry_after_seconds":)" +
        hint + "}"));
  };
  EXPECT_EQ(decode("null").retryAfterSeconds, std::nullopt);
  // A hint of another kind reads as absent and does not spoil the error envelope that carries it.
  // 30.0 counts as another kind, even though its value is whole.
  EXPECT_EQ(decode("\"30\"").retryAfterSeconds, std::nullopt);
  EXPECT_EQ(decode("30.0").retryAfterSeconds, std::nullopt);
  // A negative hint is passed through unchanged; its range is left to the code that uses it.
  EXPECT_EQ(decode("-5").retryAfterSeconds, -5);
  EXPECT_EQ(decode("30"), (APIErrorEnvelope{1, "req", APIErrorEnvelope::Code::rateLimited,
                                            APIErrorEnvelope::Retry::afterHint, 30}));
}

// MARK: Operation result

class OperationResultDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(OperationResultDecodeTest, FailsWithTheExactTextInPrecedenceOrder) {
  EXPECT_EQ(outcomeOf([&] { OperationResult::decode(viewOf(GetParam().body)); }), GetParam().outcome);
}

// Decoding applies the consistency rules of validate() after the members have been read: a
// COMPLETED body with a confirmation id parses well but still fails. Status and reason texts must
// match in exact case. Absence of an id passes for the optional resource id and fails for a
// confirmation that needs its id.
INSTANTIATE_TEST_SUITE_P(
    Table, OperationResultDecodeTest,
    testing::Values(
        DecodeCase{R"({"contract_version":1,"request_id":"r","status":"COMPLETED","reason":"NONE","resource_id":"x"})",
                   "ok"},
        DecodeCase{R"({"contract_version":1,"request_id":"r","status":"COMPLETED","reason":"NONE","resource_id":"x",)"
                   R"("confirmation_id":"c"})",
                   "relay contradictoryOperation"},
        DecodeCase{R"({"contract_version":1,"request_id":"r","status":"CONFIRMATION_REQUIRED",)"
                   R"("reason":"CONFIRMATION_REQUIRED"})",
                   "relay contradictoryOperation"},
        // null reads as absent, so the confirmation id is missing.
        DecodeCase{R"({"contract_version":1,"request_id":"r","status":"CONFIRMATION_REQUIRED",)"
                   R"("reason":"CONFIRMATION_REQUIRED","confirmation_id":null})",
                   "relay contradictoryOperation"},
        DecodeCase{R"({"contract_version":1,"request_id":"r","status":"CONFIRMATION_REQUIRED",)"
                   R"("reason":"CONFIRMATION_REQUIRED","confirmation_id":"c"})",
                   "ok"},
        // A resource id of the wrong kind reads as absent rather than failing.
        DecodeCase{R"({"contract_version":1,"request_id":"r","status":"REJECTED","reason":"EXPIRED","resource_id":5})",
                   "ok"},
        DecodeCase{R"({"contract_version":1,"request_id":"r","status":"REJECTED","reason":"NONE"})",
                   "relay contradictoryOperation"},
        DecodeCase{R"({"contract_version":3,"request_id":"r","status":"REJECTED","reason":"NONE"})",
                   "relay unsupportedContractVersion: 3"},
        DecodeCase{R"({"contract_version":1,"request_id":"r","status":"completed","reason":"NONE"})",
                   "relay malformedResponse: operation result"},
        DecodeCase{R"({"contract_version":1,"request_id":"r","status":"COMPLETED","reason":"none"})",
                   "relay malformedResponse: operation result"},
        DecodeCase{R"({"contract_version":1,"request_id":null,"status":"COMPLETED","reason":"NONE"})",
                   "relay malformedResponse: operation result"},
        DecodeCase{R"({"contract_version":1,"request_id":"r","status":"COMPLETED"})", "json missingMember: reason"},
        DecodeCase{R"("COMPLETED")", "json malformed: expected a JSON object"}));

TEST(OperationResultTest, DecodesEveryMember) {
  // The empty resource id stays a present, empty string, while the omitted confirmation id becomes
  // nullopt.
  const auto result = OperationResult::decode(viewOf(
      R"({"contract_version":1,"request_id":"r1","status":"WAITING","reason":"NONE","resource_id":""})"));
  EXPECT_EQ(result, (OperationResult{1, "r1", OperationResult::Status::waiting, OperationResult::Reason::none,
                                     std::nullopt, std::string()}));
}

// MARK: Delivery result

class DeliveryResultDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DeliveryResultDecodeTest, FailsWithTheExactTextInPrecedenceOrder) {
  EXPECT_EQ(outcomeOf([&] { DeliveryResult::decode(viewOf(GetParam().body)); }), GetParam().outcome);
}

// Unlike in the two decoders above, a wrong version here gives the same text as other bad values,
// so version 2 reads as "malformedResponse: delivery" with no number. The id must be 32 lower-case
// hex digits: the upper-case one and the one with 30 digits are refused. An extra member is still
// reported by name, from the JSON layer.
INSTANTIATE_TEST_SUITE_P(
    Table, DeliveryResultDecodeTest,
    testing::Values(
        DecodeCase{R"({"contract_version":1,"delivery_id":")" + hex16 + R"(","state":"NEEDS_APPROVAL"})", "ok"},
        DecodeCase{R"({"contract_version":2,"delivery_id":")" + hex16 + R"(","state":"DELIVERED"})",
                   "relay malformedResponse: delivery"},
        DecodeCase{R"({"contract_version":"1","delivery_id":")" + hex16 + R"(","state":"DELIVERED"})",
                   "relay malformedResponse: delivery"},
        DecodeCase{R"({"contract_version":1,"delivery_id":"0123456789ABCDEF0123456789ABCDEF","state":"DELIVERED"})",
                   "relay malformedResponse: delivery"},
        DecodeCase{R"({"contract_version":1,"delivery_id":"0123456789abcdef0123456789abcd","state":"DELIVERED"})",
                   "relay malformedResponse: delivery"},
        DecodeCase{R"({"contract_version":1,"delivery_id":")" + hex16 + R"(","state":"delivered"})",
                   "relay malformedResponse: delivery"},
        DecodeCase{R"({"contract_version":1,"delivery_id":")" + hex16 + R"(","state":"DELIVERED","x":0})",
                   "json unexpectedMember: x"}));

TEST(DeliveryResultTest, DecodesEveryMember) {
  EXPECT_EQ(DeliveryResult::decode(
                viewOf(R"({"contract_version":1,"delivery_id":")" + hex16 + R"(","state":"NOT_DELIVERED"})")),
            (DeliveryResult{1, hex16, DeliveryResult::State::notDelivered}));
}

// MARK: Envelope list

std::string envelopeJSON(const std::string& id = hex16, const std::string& payload = "AAEC",
                         const std::string& hash = "ae4b3280e56e2faf83f414a6e3dabe9d5fbe18976544c05fed121accb85b53fc",
                         const std::string& createdAt = "1700000000") {
  // AAEC is base64 for the bytes 00 01 02, and the default hash is their SHA-256, so the defaults
  // make a valid envelope. The creation time is spliced in unquoted, which lets a row pass -1 or a
  // quoted "1" to change its sign or kind.
  return R"({"id":")" + id + R"(","dizevu_id":")" + hex16 + R"(","from_device":")" + hex16 +
         R"(","to_device":")" + hex16 + R"(","payload":")" + payload + R"(","payload_hash":")" + hash +
         R"(","created_at":)" + createdAt + "}";
}

std::string listOf(std::size_t count) {
  std::string body = "[";
  // A comma goes before every element but the first. The elements are identical, so repeated ids
  // do not by themselves make a list fail.
  for (std::size_t i = 0; i < count; ++i) body += (i ? "," : "") + envelopeJSON();
  return body + "]";
}

class EnvelopeListDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(EnvelopeListDecodeTest, FailsWithTheExactTextInPrecedenceOrder) {
  EXPECT_EQ(outcomeOf([&] { RavededEnvelope::decodeList(viewOf(GetParam().body)); }), GetParam().outcome);
}

// Up to 64 elements are accepted. The first long row cuts the closing bracket from a full list and
// adds a broken 65th element, so the count is reported and not the element. A bad id, bad base64,
// an empty payload and an upper-case hash all come back under the one "not canonical base64" text.
// AAED is well-formed base64 for 00 01 03, so it gets past that stage and fails on the hash.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvelopeListDecodeTest,
    testing::Values(
        DecodeCase{"[]", "ok"}, DecodeCase{listOf(64), "ok"},
        DecodeCase{"{}", "relay malformedResponse: expected an envelope array"},
        // The count is checked before any element, even a broken one.
        DecodeCase{listOf(64).substr(0, listOf(64).size() - 1) + ",1]",
                   "relay malformedResponse: envelope list exceeds 64"},
        DecodeCase{listOf(65), "relay malformedResponse: envelope list exceeds 64"},
        DecodeCase{"[1]", "relay malformedResponse: envelope"},
        DecodeCase{"[{}]", "json missingMember: created_at"},
        DecodeCase{"[" + envelopeJSON(hex16, "AAEC", "ae4b3280e56e2faf83f414a6e3dabe9d5fbe18976544c05fed121accb85b53fc",
                                      "-1") +
                       "]",
                   "relay malformedResponse: envelope"},
        DecodeCase{"[" + envelopeJSON(hex16, "AAEC", "ae4b3280e56e2faf83f414a6e3dabe9d5fbe18976544c05fed121accb85b53fc",
                                      "\"1\"") +
                       "]",
                   "relay malformedResponse: envelope"},
        DecodeCase{"[" + envelopeJSON("0123456789ABCDEF0123456789abcdef") + "]",
                   "relay malformedResponse: envelope payload not canonical base64"},
        DecodeCase{"[" + envelopeJSON(hex16.substr(2)) + "]",
                   "relay malformedResponse: envelope payload not canonical base64"},
        DecodeCase{"[" + envelopeJSON(hex16, "AAE") + "]",
                   "relay malformedResponse: envelope payload not canonical base64"},
        DecodeCase{"[" + envelopeJSON(hex16, "") + "]",
                   "relay malformedResponse: envelope payload not canonical base64"},
        DecodeCase{"[" + envelopeJSON(hex16, "AAEC", std::string(64, 'A')) + "]",
                   "relay malformedResponse: envelope payload not canonical base64"},
        DecodeCase{"[" + envelopeJSON(hex16, "AAED") + "]", "relay malformedResponse: envelope payload hash"},
        // An earlier element's fault is the one reported.
        DecodeCase{"[" + envelopeJSON(hex16, "AAED") + ",1]", "relay malformedResponse: envelope payload hash"}));

TEST(RavededEnvelopeTest, DecodesInOrderAndExposesCanonicalPayloadBytes) {
  const std::string second = envelopeJSON("ffffffffffffffffffffffffffffffff");
  const auto list = RavededEnvelope::decodeList(viewOf("[" + envelopeJSON() + "," + second + "]"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, hex16);
  EXPECT_EQ(list[1].id, "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(list[0].createdAt, 1700000000);
  EXPECT_EQ(list[0].canonicalPayloadBytes(), (Bytes{0, 1, 2}));

  // Bad payloads are set on a copy of a decoded envelope, because decodeList would refuse them
  // before this method could be called.
  RavededEnvelope envelope = list[0];
  // AAF= has the right length, but its unused low bits are not zero; the canonical text for the
  // same two bytes is AAE=. AAE lacks its padding, and the last entry ends in a newline.
  for (const char* bad : {"", "AAE", "AAF=", "AAEC\n"}) {
    envelope.payload = bad;
    EXPECT_EQ(envelope.canonicalPayloadBytes(), std::nullopt) << bad;
  }
}

// MARK: Envelope listing read element by element

TEST(RavededEnvelopeListingTest, EachElementIsCheckedOnItsOwnAndABadOneIsNamedByItsId) {
  const std::string hash = "ae4b3280e56e2faf83f414a6e3dabe9d5fbe18976544c05fed121accb85b53fc";
  std::string upper = hash;
  // toupper needs a value that fits an unsigned char, and a plain char may be negative, hence the
  // cast on the way in.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string second = "22222222222222222222222222222222";
  const std::string third = "33333333333333333333333333333333";
  const std::string fourth = "44444444444444444444444444444444";
  // Eight elements, numbered from 0: a valid one, an upper-case hash, a wrong payload, a bare 1,
  // an upper-case id, one with a numeric payload and missing members, a numeric id, and a valid
  // one. Numbers 3, 4 and 6 have no usable id and are set aside as unreadable; the other five
  // become elements.
  const std::string body = "[" + envelopeJSON() + "," + envelopeJSON(second, "AAEC", upper) + "," +
                           envelopeJSON(third, "AAED") + ",1," + envelopeJSON("0123456789ABCDEF0123456789abcdef") +
                           R"(,{"id":")" + fourth + R"(","payload":7},{"id":7},)" + envelopeJSON(third) + "]";
  const auto listing = RavededEnvelopeListing::decode(viewOf(body));

  // Fatal, because the checks below index elements up to 4.
  ASSERT_EQ(listing.elements.size(), 5u);
  // decodeList serves as the reference: a good element must come out the same from both readers.
  EXPECT_EQ(listing.elements[0].envelope, RavededEnvelope::decodeList(viewOf("[" + envelopeJSON() + "]")).at(0));
  EXPECT_FALSE(listing.elements[0].failure);
  // The hash in upper case: every member as sent, the failure as decodeList states it.
  EXPECT_EQ(listing.elements[1].envelope, (RavededEnvelope{second, hex16, hex16, hex16, "AAEC", upper, 1700000000}));
  EXPECT_EQ(listing.elements[1].failure, "malformedResponse: envelope payload not canonical base64");
  EXPECT_EQ(listing.elements[2].envelope.id, third);
  EXPECT_EQ(listing.elements[2].failure, "malformedResponse: envelope payload hash");
  // Members missing or of another kind read as empty, a missing time as 0.
  EXPECT_EQ(listing.elements[3].envelope, (RavededEnvelope{fourth, "", "", "", "", "", 0}));
  EXPECT_EQ(listing.elements[3].failure, "missingMember: created_at");
  // This id appears twice in the body, first with a payload that fails its hash and then valid.
  // Both entries are kept and judged apart, with no merging by id.
  EXPECT_EQ(listing.elements[4].envelope.id, third);
  EXPECT_FALSE(listing.elements[4].failure);
  // Not an object, an id in upper case, an id that is no text.
  EXPECT_EQ(listing.unreadable, (std::vector<std::size_t>{3, 4, 6}));
}

TEST(RavededEnvelopeListingTest, TheListingsOwnChecksStillFailTheWholeReading) {
  EXPECT_EQ(RavededEnvelopeListing::decode(viewOf("[]")), RavededEnvelopeListing{});
  EXPECT_EQ(RavededEnvelopeListing::decode(viewOf(listOf(64))).elements.size(), 64u);
  // A body that is no array, has too many elements or is broken JSON makes the call throw; such a
  // fault is not recorded against a single element.
  EXPECT_EQ(outcomeOf([&] { RavededEnvelopeListing::decode(viewOf("{}")); }),
            "relay malformedResponse: expected an envelope array");
  EXPECT_EQ(outcomeOf([&] { RavededEnvelopeListing::decode(viewOf(listOf(65))); }),
            "relay malformedResponse: envelope list exceeds 64");
  // The body lacks its closing bracket. rfind with position 0 matches only at the start, so this
  // asks for the JSON layer's prefix and leaves the rest of the text open.
  EXPECT_EQ(outcomeOf([&] { RavededEnvelopeListing::decode(viewOf("[" + envelopeJSON())); }).rfind("json ", 0), 0u);
}

// MARK: Account, pairing and session records

const std::string nonce32 = CanonicalBase64::encode(Bytes(32, 0));
// One byte short and one byte long, both in canonical base64, so only the decoded length can cause
// a refusal.
const std::string nonce31 = CanonicalBase64::encode(Bytes(31, 0));
const std::string nonce33 = CanonicalBase64::encode(Bytes(33, 0));
// 32 bytes encode to 44 characters ending in one "="; removing it leaves the same bytes in a form
// that is not canonical.
const std::string nonce32Unpadded = nonce32.substr(0, nonce32.size() - 1);  // no "=" fill

// The record decoders below take an already parsed object, so a syntax fault in a test body would
// be raised here and not by the decoder.
JSONValue::Object objectOf(const std::string& text) { return StrictJSON::parseObject(text); }

std::string accountSessionJSON(const std::string& version, const std::string& scope) {
  // Version and scope are inserted as raw JSON, so a caller adds its own quotes for a text and
  // none for a number.
  return R"({"contract_version":)" + version +
         R"(,"account_session_id":"s","account_id":"a","access_token":"tok","expires_at":5,"scope":)" + scope + "}";
}

TEST(AccountSessionTest, DecoderTable) {
  // An unknown scope and a scope of the wrong kind give different texts: "FULL" is blamed on the
  // scope, 7 on the record as a whole. Version 2 is unsupported, while a quoted "1" is malformed,
  // which differs from the -1 that the error envelope reports. With only the version present, the
  // missing access_token is the member named.
  const std::vector<DecodeCase> cases{
      {accountSessionJSON("1", R"("PAIRING_ONLY")"), "ok"},
      {accountSessionJSON("1", R"("pairing_only")"), "relay malformedResponse: account-session scope"},
      {accountSessionJSON("1", R"("FULL")"), "relay malformedResponse: account-session scope"},
      {accountSessionJSON("1", "7"), "relay malformedResponse: account-session"},
      {accountSessionJSON("2", R"("PAIRING_ONLY")"), "relay unsupportedContractVersion: 2"},
      {accountSessionJSON(R"("1")", R"("PAIRING_ONLY")"), "relay malformedResponse: contract_version"},
      {R"({"contract_version":1,"account_session_id":"s","account_id":"a","access_token":"t","expires_at":"5",)"
       R"("scope":"PAIRING_ONLY"})",
       "relay malformedResponse: account-session"},
      {R"({"contract_version":1})", "json missingMember: access_token"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcomeOf([&] { AccountSession::decode(objectOf(c.body)); }), c.outcome) << c.body;
  }
  const auto session = AccountSession::decode(objectOf(accountSessionJSON("1", R"("PAIRING_ONLY")")));
  // The token is held in a wrapper, and its text has to be asked for through this accessor.
  EXPECT_EQ(session.accessToken.revealForAuthorization(), "tok");
  EXPECT_EQ(session.expiresAt, 5);
}

std::string deviceSessionJSON(const std::string& nonce, const std::string& wireSuites = "[1]",
                              const std::string& version = "1") {
  // The nonce goes between quotes written here, while wire_suites and the version go in raw and
  // may be null or true.
  return R"({"contract_version":)" + version +
         R"(,"account_id":"acc","device_id":"dev","key_generation":1,"wire_suites":)" + wireSuites +
         R"(,"wire_sign_key_id":"ws","wire_enc_key_id":"we","cnf_auth_key_id":"CNF","dpop_nonce":")" + nonce +
         R"(","access_token":"at","refresh_token":"rt","expires_at":99})";
}

TEST(DeviceSessionTest, DecoderTable) {
  // The text to erase must match what the builder writes by default. If it were not found, erase
  // would get a position past the end and throw out_of_range.
  std::string withoutSuites = deviceSessionJSON(nonce32);
  withoutSuites.erase(withoutSuites.find(R"("wire_suites":[1],)"), std::string(R"("wire_suites":[1],)").size());
  // The key wire_suites must be there, but null is accepted as its value. For the nonce, lengths
  // of 31 and 33 bytes and a missing pad character all give one text. The literal true is not
  // taken for version 1.
  const std::vector<DecodeCase> cases{
      {deviceSessionJSON(nonce32), "ok"},
      {deviceSessionJSON(nonce32, "null"), "ok"},
      {deviceSessionJSON(nonce31), "relay malformedResponse: dpop_nonce"},
      {deviceSessionJSON(nonce33), "relay malformedResponse: dpop_nonce"},
      {deviceSessionJSON(nonce32Unpadded), "relay malformedResponse: dpop_nonce"},
      {withoutSuites, "json missingMember: wire_suites"},
      {deviceSessionJSON(nonce32, "[1]", "2"), "relay unsupportedContractVersion: 2"},
      {deviceSessionJSON(nonce32, "[1]", "true"), "relay malformedResponse: contract_version"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcomeOf([&] { DeviceSession::decode(objectOf(c.body)); }), c.outcome) << c.body;
  }
  const auto session = DeviceSession::decode(objectOf(deviceSessionJSON(nonce32)));
  EXPECT_EQ(session.cnfAuthKeyID, "CNF");  // kept as the relay sent it
  // The nonce is stored decoded, so callers get the 32 raw bytes and not the base64 text.
  EXPECT_EQ(session.initialDPoPNonce, Bytes(32, 0));
  EXPECT_EQ(session.refreshToken.revealForAuthorization(), "rt");
  EXPECT_EQ(session.expiresAt, 99);
}

std::string grantJSON(const std::string& record) {
  // This body decodes although nonce is an object and issued_at is null, so the decoder does not
  // hold those two to a text and a number. The first hash is in upper case, which the binding
  // check below relies on.
  return R"({"contract_version":1,"grant_id":"g","account_id":"a","account_session_id":"s",)"
         R"("pair_request_hash":"ABCDEF","device_auth_binding_hash":"012345","nonce":{"any":"thing"},)"
         R"("issued_at":null,"expires_at":9,"grant_record":")" +
         record + R"("})";
}

TEST(StrongVerificationGrantTest, DecoderTableAndBinding) {
  EXPECT_EQ(outcomeOf([&] { StrongVerificationGrant::decode(objectOf(grantJSON("AAEC"))); }), "ok");
  // An empty record is refused even though it would decode to zero bytes; AAE is refused for its
  // missing padding.
  EXPECT_EQ(outcomeOf([&] { StrongVerificationGrant::decode(objectOf(grantJSON(""))); }),
            "relay malformedResponse: grant_record not canonical base64");
  EXPECT_EQ(outcomeOf([&] { StrongVerificationGrant::decode(objectOf(grantJSON("AAE"))); }),
            "relay malformedResponse: grant_record not canonical base64");

  const auto grant = StrongVerificationGrant::decode(objectOf(grantJSON("AAEC")));
  // The record is kept as the base64 text that was received, not as decoded bytes.
  EXPECT_EQ(grant.record, "AAEC");
  // The grant stores ABCDEF and matches both spellings, so letter case is ignored for that hash. A
  // changed last digit in the first hash or one extra character in the second makes the call
  // throw.
  EXPECT_NO_THROW(grant.requireBinding("abcdef", "012345"));
  EXPECT_NO_THROW(grant.requireBinding("ABCDEF", "012345"));
  EXPECT_THROW(grant.requireBinding("abcdee", "012345"), RavededError);
  EXPECT_THROW(grant.requireBinding("abcdef", "0123456"), RavededError);
}

std::string ticketJSON(const std::string& deviceCode, const std::string& userCode, const std::string& extra = "") {
  // The extra part is appended as it stands and must bring its own leading comma; left empty, it
  // gives the body with two members.
  return R"({"device_code":")" + deviceCode + R"(","user_code":")" + userCode + "\"" + extra + "}";
}

std::string proofMembers(const std::string& nonce, const std::string& required, const std::string& expires) {
  // Starts with a comma so that it can be passed as the extra part of ticketJSON. The nonce is
  // quoted here; the other two values are raw JSON.
  return R"(,"pairing_nonce":")" + nonce + R"(","proof_required":)" + required + R"(,"pairing_expires_at":)" +
         expires;
}

TEST(PairTicketTest, DecoderTable) {
  struct Case {
    std::string body;
    PairRequestVariant variant;
    std::string outcome;
  };
  const std::string code8 = "abcdefgh";
  const std::string user6 = "ABC123";
  const std::string proof = proofMembers(nonce32, "true", "1");
  // Scalars, not bytes, are counted: eight two-byte letters make an 8-scalar device code.
  const std::string code8Accented = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  // The variant asked for must match the members sent: a body without proof members fails as
  // D003A, and one with them, or with just a contract_version added, fails as legacy. Device codes
  // of 8 and 256 scalars pass while 7 and 257 are refused; user codes of 5 and 33 are refused as
  // well. proof_required must be the literal true, so the number 1 does not pass, and an expiry of
  // 0 is refused while 1 is accepted.
  const std::vector<Case> cases{
      {ticketJSON(code8, user6), PairRequestVariant::legacy, "ok"},
      {ticketJSON(code8Accented, user6), PairRequestVariant::legacy, "ok"},
      {ticketJSON(std::string(256, 'x'), user6), PairRequestVariant::legacy, "ok"},
      {ticketJSON("abcdefg", user6), PairRequestVariant::legacy, "relay pairResponseInvalidField: device_code"},
      {ticketJSON(std::string(257, 'x'), user6), PairRequestVariant::legacy,
       "relay pairResponseInvalidField: device_code"},
      {ticketJSON(code8, "ABC12"), PairRequestVariant::legacy, "relay pairResponseInvalidField: user_code"},
      {ticketJSON(code8, std::string(33, 'U')), PairRequestVariant::legacy, "relay pairResponseInvalidField: user_code"},
      {R"({"device_code":5,"user_code":"ABC123"})", PairRequestVariant::legacy, "relay malformedResponse: pair-request"},
      {R"({"device_code":"abcdefgh","user_code":null})", PairRequestVariant::legacy,
       "relay malformedResponse: pair-request"},
      {ticketJSON(code8, user6), PairRequestVariant::d003a, "relay pairResponseVariantMismatch"},
      {ticketJSON(code8, user6, proof), PairRequestVariant::legacy, "relay pairResponseVariantMismatch"},
      {ticketJSON(code8, user6, R"(,"contract_version":1)"), PairRequestVariant::legacy,
       "relay pairResponseVariantMismatch"},
      {ticketJSON(code8, user6, proof), PairRequestVariant::d003a, "ok"},
      {ticketJSON(code8, user6, proofMembers(nonce31, "true", "1")), PairRequestVariant::d003a,
       "relay pairResponseInvalidField: pairing_nonce"},
      {ticketJSON(code8, user6, proofMembers(nonce32, "false", "1")), PairRequestVariant::d003a,
       "relay pairResponseInvalidField: proof_required"},
      {ticketJSON(code8, user6, proofMembers(nonce32, "1", "1")), PairRequestVariant::d003a,
       "relay pairResponseInvalidField: proof_required"},
      {ticketJSON(code8, user6, proofMembers(nonce32, "true", "0")), PairRequestVariant::d003a,
       "relay pairResponseInvalidField: pairing_expires_at"},
      // The nonce is checked before proof_required, proof_required before the expiry.
      {ticketJSON(code8, user6, proofMembers(nonce31, "false", "0")), PairRequestVariant::d003a,
       "relay pairResponseInvalidField: pairing_nonce"},
      {ticketJSON(code8, user6, proofMembers(nonce32, "false", "0")), PairRequestVariant::d003a,
       "relay pairResponseInvalidField: proof_required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcomeOf([&] { PairTicket::decode(objectOf(c.body), c.variant); }), c.outcome) << c.body;
  }
  const auto ticket = PairTicket::decode(objectOf(ticketJSON(code8, user6, proof)), PairRequestVariant::d003a);
  EXPECT_EQ(ticket.variant, PairRequestVariant::d003a);
  EXPECT_EQ(ticket.deviceCode.revealForAuthorization(), code8);
  // Stops before the proof is dereferenced below.
  ASSERT_TRUE(ticket.proof);
  EXPECT_EQ(ticket.proof->nonce, Bytes(32, 0));
  EXPECT_EQ(ticket.proof->expiresAt, 1);
  // A legacy ticket carries no proof, so code that reads it has to check for it first.
  EXPECT_FALSE(PairTicket::decode(objectOf(ticketJSON(code8, user6)), PairRequestVariant::legacy).proof);
  // The wire text is upper case, so the enumerator's own spelling does not convert back.
  EXPECT_EQ(rawValue(PairRequestVariant::d003a), "D003A");
  EXPECT_EQ(fromRawValue<PairRequestVariant>("LEGACY"), PairRequestVariant::legacy);
  EXPECT_EQ(fromRawValue<PairRequestVariant>("d003a"), std::nullopt);
}

TEST(PairClaimResultTest, DecoderTable) {
  const auto claim = [](const std::string& token, const std::string& deviceID = R"("dev")") {
    // The null key_generation and the text in wire_suites decode without complaint, so the decoder
    // does not hold them to a number and a list. The device id comes in raw, which lets a row send
    // a number in its place.
    return R"({"device_id":)" + deviceID + R"(,"token":")" + token +
           R"(","key_generation":null,"wire_suites":"x","wire_sign_key_id":"ws","wire_enc_key_id":"we"})";
  };
  // Token lengths of 32 and 4096 are accepted, and those just outside, 31 and 4097, are refused
  // with a text that names the token. A device id of the wrong kind gives the more general text.
  const std::vector<DecodeCase> cases{
      {claim(std::string(32, 't')), "ok"},
      {claim(std::string(4096, 't')), "ok"},
      {claim(std::string(31, 't')), "relay malformedResponse: pair-claim legacy token"},
      {claim(std::string(4097, 't')), "relay malformedResponse: pair-claim legacy token"},
      {claim(std::string(32, 't'), "1"), "relay malformedResponse: pair-claim"},
      {R"({"device_id":"d"})", "json missingMember: key_generation"},
  };
  for (const auto& c : cases) {
    // Cutting the body to 60 characters keeps a token of thousands of letters out of the failure
    // message.
    EXPECT_EQ(outcomeOf([&] { PairClaimResult::decode(objectOf(c.body)); }), c.outcome) << c.body.substr(0, 60);
  }
  const auto result = PairClaimResult::decode(objectOf(claim(std::string(40, 't'))));
  EXPECT_EQ(result.deviceID, "dev");
  EXPECT_EQ(result.wireSignKeyID, "ws");
  EXPECT_EQ(result.wireEncKeyID, "we");
}

TEST(DeviceSessionChallengeTest, DecoderTable) {
  const auto challenge = [](const std::string& version, const std::string& nonce, const std::string& issued,
                            const std::string& expires) {
    // The nonce is quoted here and the other values go in raw, so a call can make the issue time a
    // fraction or a text.
    return R"({"contract_version":)" + version + R"(,"challenge_id":"c","challenge":")" + nonce +
           R"(","issued_at":)" + issued + R"(,"expires_at":)" + expires + "}";
  };
  // The expiry must be strictly later than the issue time, so 10 and 10 fail while 10 and 11 pass.
  // Version 2 is reported as malformed here and not as unsupported, unlike in the session records
  // above. A nonce of 33 bytes and one without its padding share a text.
  const std::vector<DecodeCase> cases{
      {challenge("1", nonce32, "10", "11"), "ok"},
      {challenge("1", nonce32, "10", "10"), "relay malformedResponse: challenge expires_at is not after issued_at"},
      {challenge("2", nonce32, "10", "11"), "relay malformedResponse: contract_version"},
      {challenge("\"1\"", nonce32, "10", "11"), "relay malformedResponse: contract_version"},
      {challenge("1", nonce33, "10", "11"), "relay malformedResponse: challenge is not a 32-byte canonical nonce"},
      {challenge("1", nonce32Unpadded, "10", "11"),
       "relay malformedResponse: challenge is not a 32-byte canonical nonce"},
      {challenge("1", nonce32, "10.5", "11"), "relay malformedResponse: device-session-challenge"},
      // Kind faults come before the nonce check, the nonce before the time order.
      {challenge("1", nonce33, "\"10\"", "9"), "relay malformedResponse: device-session-challenge"},
      {challenge("1", nonce33, "10", "9"), "relay malformedResponse: challenge is not a 32-byte canonical nonce"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcomeOf([&] { DeviceSessionChallenge::decode(objectOf(c.body)); }), c.outcome) << c.body;
  }
  const auto decoded = DeviceSessionChallenge::decode(objectOf(challenge("1", nonce32, "10", "11")));
  EXPECT_EQ(decoded.challengeID, "c");
  // The challenge is handed out as decoded bytes, ready for use without another base64 step.
  EXPECT_EQ(decoded.challenge, Bytes(32, 0));
  EXPECT_EQ(decoded.issuedAt, 10);
  EXPECT_EQ(decoded.expiresAt, 11);
}

}  // namespace
