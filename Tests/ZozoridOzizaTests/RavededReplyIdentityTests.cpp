/*
 * Pins the request id derived from an event id to fixed vectors, and checks that a malformed event
 * id throws instead of being hashed.
 */
#include <gtest/gtest.h>

#include "ZozoridOziza/RavededReplyIdentity.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"

namespace ZozoridOziza {
namespace {

// SHA-256 of "CORVANE-REPLY-REQUEST-V1", a zero byte and the event-id bytes, first 16 bytes, as
// worked out by hand with a separate SHA-256 tool.
TEST(RavededReplyIdentity, RequestIDMatchesIndependentlyComputedVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"00112233445566778899aabbccddeeff", "601a59e6ffd81a5b35a2838fe3057a49"},
      {"0123456789abcdef0123456789abcdef", "a1aa1547398e8e20efc081cecc6a82b5"},
      {"ffffffffffffffffffffffffffffffff", "fe6b1088d6c6bb11aaada9b97e4787b0"},
  };
  for (const auto& [eventID, requestID] : vectors) {
    EXPECT_EQ(RavededReplyIdentity::requestID(eventID), requestID) << eventID;
    // The second call would differ if the id depended on a counter, the time or random bytes.
    EXPECT_EQ(RavededReplyIdentity::requestID(eventID), requestID) << "the same event gives the same id";
  }
}

TEST(RavededReplyIdentity, RefusesEventIDsThatAreNotSixteenLowerCaseHexBytes) {
  // In order: upper case, 31 digits, 33 digits, a last character outside hex, nothing at all, and
  // the hyphenated form.
  for (const std::string eventID : {"00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeef",
                                    "00112233445566778899aabbccddeeff0", "00112233445566778899aabbccddeefg", "",
                                    "00112233-4455-6677-8899-aabbccddeeff"}) {
    try {
      RavededReplyIdentity::requestID(eventID);
      // Reached only when nothing was thrown. An exception of another type passes the handler
      // below and fails the test through GoogleTest.
      ADD_FAILURE() << "accepted " << eventID;
    } catch (const RavededToolError& error) {
      EXPECT_EQ(error, RavededToolError::invalidArguments("reply_to_event_id")) << eventID;
    }
  }
}

}  // namespace
}  // namespace ZozoridOziza
