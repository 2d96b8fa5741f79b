#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CorvaneRaveded/ContractV1.hpp"

using namespace CorvaneRaveded;

namespace {

APIErrorEnvelope envelope(std::optional<std::int64_t> retryAfter) {
  return APIErrorEnvelope{1, "req-1", APIErrorEnvelope::Code::rateLimited, APIErrorEnvelope::Retry::afterHint,
                          retryAfter};
}

// MARK: RavededError

TEST(RavededErrorTest, EqualityComparesTheCaseAndItsPayloads) {
  EXPECT_EQ(RavededError::api(429, envelope(30)), RavededError::api(429, envelope(30)));
  EXPECT_NE(RavededError::api(429, envelope(30)), RavededError::api(429, envelope(31)));
  EXPECT_NE(RavededError::api(429, envelope(30)), RavededError::api(429, envelope(std::nullopt)));
  EXPECT_EQ(RavededError::api(429, envelope(std::nullopt)), RavededError::api(429, envelope(std::nullopt)));
  EXPECT_NE(RavededError::api(429, envelope(30)), RavededError::api(503, envelope(30)));
  EXPECT_NE(RavededError::unexpectedStatus(500), RavededError::api(500, envelope(std::nullopt)));
  EXPECT_NE(RavededError::malformedResponse("envelope"), RavededError::malformedResponse("envelope payload hash"));
  EXPECT_NE(RavededError::malformedResponse("envelope"), RavededError::invalidRequest("envelope"));
  EXPECT_NE(RavededError::unsupportedContractVersion(-1), RavededError::unsupportedContractVersion(0));
  EXPECT_EQ(RavededError::sessionKeyMismatch("A", "a"), RavededError::sessionKeyMismatch("A", "a"));
  EXPECT_NE(RavededError::sessionKeyMismatch("A", "a"), RavededError::sessionKeyMismatch("A", "b"));

  const std::vector<RavededError> plain{
      RavededError::grantNotBoundToThisPairing(), RavededError::pairResponseVariantMismatch(),
      RavededError::dpopNonceUnavailable(),       RavededError::contradictoryOperation(),
      RavededError::missingDPoPNonce(),           RavededError::malformedDPoPNonce(),
      RavededError::notEnrolled()};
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
  ASSERT_TRUE(api.envelope());
  EXPECT_EQ(api.envelope()->code, APIErrorEnvelope::Code::rateLimited);
  const auto mismatch = RavededError::sessionKeyMismatch("CNF", "derived");
  EXPECT_EQ(mismatch.cnf(), "CNF");
  EXPECT_EQ(mismatch.derived(), "derived");
  EXPECT_EQ(RavededError::unsupportedContractVersion(-1).version(), -1);
}

// MARK: Wire texts

TEST(ContractV1Test, ConstantsAndWireTextsConvertBothWaysAndExactly) {
  EXPECT_EQ(ContractV1::mediaType, "application/vnd.corvane.v1+json");
  EXPECT_EQ(ContractV1::legacyMediaType, "application/json");
  EXPECT_EQ(ContractV1::version, 1);

  EXPECT_EQ(rawValue(APIErrorEnvelope::Code::temporaryUnavailable), "TEMPORARY_UNAVAILABLE");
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
  OperationResult::Status status;
  OperationResult::Reason reason;
  std::optional<std::string> confirmationID;
  std::optional<std::string> resourceID;
  bool accepted;
};

void PrintTo(const ConsistencyCase& c, std::ostream* os) {
  *os << rawValue(c.status) << "/" << rawValue(c.reason) << (c.confirmationID ? "/confirmation" : "")
      << (c.resourceID ? "/resource" : "");
}

class OperationResultConsistencyTest : public testing::TestWithParam<ConsistencyCase> {};

TEST_P(OperationResultConsistencyTest, ValidateAcceptsOnlyAConsistentStory) {
  const auto& c = GetParam();
  const OperationResult result{1, "req", c.status, c.reason, c.confirmationID, c.resourceID};
  if (c.accepted) {
    EXPECT_NO_THROW(result.validate());
  } else {
    try {
      result.validate();
      ADD_FAILURE() << "accepted a contradictory result";
    } catch (const RavededError& error) {
      EXPECT_EQ(error, RavededError::contradictoryOperation());
    }
  }
}

using S = OperationResult::Status;
using R = OperationResult::Reason;
const std::optional<std::string> none;
const std::optional<std::string> id = std::string("0123456789abcdef0123456789abcdef");
const std::optional<std::string> empty = std::string();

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
