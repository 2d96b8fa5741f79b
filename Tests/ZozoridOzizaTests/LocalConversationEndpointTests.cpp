/*
 * Fixes the contract of a conversation endpoint: which values its constructor accepts, what counts
 * as the same coordinate, and how it is written to and read from JSON. Construction and replacing
 * the message id apply the rules and throw ConversationRouteError, while decoding checks only the
 * JSON shape and throws StoredJSONDecodingError. A decoded endpoint can therefore break the rules,
 * and satisfiesRules tells whether it does.
 */
#include "ZozoridOziza/LocalConversationEndpoint.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {
namespace {

using Provider = LocalConversationProvider;

// Both ids are in the one accepted form, lower-case hex with hyphens at 8-4-4-4-12, so a refused
// row fails for the field it varies.
constexpr const char* kEndpointConversation = "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
constexpr const char* kEndpointMessage = "11111111-2222-4333-8444-555555555555";

// Builds a throwaway endpoint and turns the outcome into a value: nullopt when the constructor
// accepts, otherwise the kind of the route error. Another exception type is not caught, so it
// fails the calling test instead of passing as a refusal. Provider and time are fixed because no
// row varies them.
std::optional<ConversationRouteError::Case> endpointRefusal(const std::string& conversationID, const std::string& workspace,
                                                    const std::string& label,
                                                    const std::optional<std::string>& messageID = std::nullopt) {
  try {
    LocalConversationEndpoint(Provider::claude, conversationID, workspace, label, 1, messageID);
    return std::nullopt;
  } catch (const ConversationRouteError& error) {
    return error.kind();
  }
}

TEST(LocalConversationEndpointTest, InitializerRulesByTable) {
  // Two bytes in UTF-8 but one character, which lets the rows tell a byte limit from a character
  // limit.
  const std::string twoByte = "\xc3\xa9";  // é
  auto repeat = [](const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
  };
  struct Row {
    const char* name;
    std::string conversationID;
    std::string workspace;
    std::string label;
    std::optional<std::string> messageID;
    bool accepted;
  };
  // Limits are inclusive and count bytes: 2048 two-byte characters make 4096 bytes and pass, 2049
  // make 4098 and fail; for labels 80 make 160 and pass, 81 make 162 and fail. The byte 0xff
  // occurs in no valid UTF-8 text, so that label is refused despite its length of one.
  const std::vector<Row> rows = {
      {"lower-case id", kEndpointConversation, "/w", "l", std::nullopt, true},
      {"upper-case id", "0F8E2C1A-5B6D-4E7F-8A9B-0C1D2E3F4A5B", "/w", "l", std::nullopt, false},
      {"mixed-case id", "0f8e2c1a-5b6d-4e7f-8a9b-0C1D2E3F4A5B", "/w", "l", std::nullopt, false},
      {"no hyphens", "0f8e2c1a5b6d4e7f8a9b0c1d2e3f4a5b", "/w", "l", std::nullopt, false},
      {"braces", "{0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b}", "/w", "l", std::nullopt, false},
      {"hyphen moved", "0f8e2c1a5-b6d-4e7f-8a9b-0c1d2e3f4a5b", "/w", "l", std::nullopt, false},
      {"not hex", "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5g", "/w", "l", std::nullopt, false},
      {"workspace 4096 bytes", kEndpointConversation, std::string(4096, 'w'), "l", std::nullopt, true},
      {"workspace 4097 bytes", kEndpointConversation, std::string(4097, 'w'), "l", std::nullopt, false},
      {"workspace 2048 two-byte characters", kEndpointConversation, repeat(twoByte, 2048), "l", std::nullopt, true},
      {"workspace 2049 two-byte characters", kEndpointConversation, repeat(twoByte, 2049), "l", std::nullopt, false},
      {"empty workspace", kEndpointConversation, "", "l", std::nullopt, false},
      {"label 160 bytes", kEndpointConversation, "/w", std::string(160, 'l'), std::nullopt, true},
      {"label 161 bytes", kEndpointConversation, "/w", std::string(161, 'l'), std::nullopt, false},
      {"label 80 two-byte characters", kEndpointConversation, "/w", repeat(twoByte, 80), std::nullopt, true},
      {"label 81 two-byte characters", kEndpointConversation, "/w", repeat(twoByte, 81), std::nullopt, false},
      {"empty label", kEndpointConversation, "/w", "", std::nullopt, false},
      {"label not UTF-8", kEndpointConversation, "/w", "\xff", std::nullopt, false},
      {"lower-case message id", kEndpointConversation, "/w", "l", kEndpointMessage, true},
      {"upper-case message id", kEndpointConversation, "/w", "l", "11111111-2222-4333-8444-55555555555A", false},
      {"message id no UUID", kEndpointConversation, "/w", "l", "m", false},
      {"every rule broken", "X", "", "", "Y", false},
  };
  for (const auto& row : rows) {
    const auto result = endpointRefusal(row.conversationID, row.workspace, row.label, row.messageID);
    if (row.accepted) {
      EXPECT_FALSE(result.has_value()) << row.name;
    } else {
      // Each broken rule gives the same kind, also when several are broken at once, so callers
      // cannot learn from it which field was wrong.
      EXPECT_EQ(result, ConversationRouteError::Case::malformed) << row.name;
    }
  }
}

// The two endpoints differ in label, time and message id, which makes them unequal yet leaves them
// at one coordinate. A different provider or workspace is enough to part them. The times 0 and the
// largest 64-bit value are both accepted.
TEST(LocalConversationEndpointTest, ObservedAtIsNotValidatedAndCoordinateIgnoresLabelTimeAndMessage) {
  const LocalConversationEndpoint early(Provider::codex, kEndpointConversation, "/w", "a", 0, std::nullopt);
  const LocalConversationEndpoint late(Provider::codex, kEndpointConversation, "/w", "b",
                                       std::numeric_limits<std::uint64_t>::max(), kEndpointMessage);
  EXPECT_NE(early, late);
  EXPECT_TRUE(early.hasSameCoordinate(late));
  EXPECT_FALSE(early.hasSameCoordinate(LocalConversationEndpoint(Provider::claude, kEndpointConversation, "/w", "a", 0, std::nullopt)));
  EXPECT_FALSE(early.hasSameCoordinate(LocalConversationEndpoint(Provider::codex, kEndpointConversation, "/v", "a", 0, std::nullopt)));
}

TEST(LocalConversationEndpointTest, ProviderMessageIDIsReplacedThroughTheRules) {
  const LocalConversationEndpoint endpoint(Provider::claude, kEndpointConversation, "/w", "l", 5, kEndpointMessage);
  // Passing nullopt clears the id and skips the UUID check; a given id has to pass it, as the
  // throw at the end shows for an upper-case last digit.
  EXPECT_EQ(endpoint.withProviderMessageID(std::nullopt).providerMessageID(), std::nullopt);
  EXPECT_EQ(endpoint.withoutProviderMessageID().providerMessageID(), std::nullopt);
  EXPECT_EQ(endpoint.withoutProviderMessageID().label(), "l");
  const std::string other = "22222222-2222-4333-8444-555555555555";
  EXPECT_EQ(endpoint.withProviderMessageID(other).providerMessageID(), other);
  EXPECT_THROW(endpoint.withProviderMessageID("22222222-2222-4333-8444-55555555555A"), ConversationRouteError);
}

TEST(LocalConversationEndpointTest, JSONFormRoundTripsAndReadsWithoutRules) {
  // The time is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so
  // the round trip succeeds only if it stays an unsigned integer throughout.
  const LocalConversationEndpoint endpoint(Provider::codex, kEndpointConversation, "/w/é", "l", 18446744073709551615ull,
                                           std::nullopt);
  const auto object = nlohmann::json::parse(endpoint.encodeJSON());
  // Five members, because an endpoint without a message id leaves that key out rather than writing
  // null.
  EXPECT_EQ(object.size(), 5u);
  EXPECT_EQ(object.at("provider"), "codex");
  EXPECT_EQ(object.at("observedAt").get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(LocalConversationEndpoint::decodeJSON(endpoint.encodeJSON()), endpoint);

  const auto withMessage = endpoint.withProviderMessageID(std::string(kEndpointMessage));
  EXPECT_EQ(nlohmann::json::parse(withMessage.encodeJSON()).at("providerMessageID"), kEndpointMessage);
  EXPECT_EQ(LocalConversationEndpoint::decodeJSON(withMessage.encodeJSON()), withMessage);

  // Unknown members are ignored and a null message id is none; the rules are not applied.
  const auto lax = LocalConversationEndpoint::decodeJSON(
      R"({"provider":"claude","conversationID":"not-a-uuid","workspace":"","label":"x","observedAt":3,)"
      R"("providerMessageID":null,"extra":true})");
  // Neither the malformed id nor the empty workspace stops the read; the constructor would refuse
  // both.
  EXPECT_EQ(lax.conversationID(), "not-a-uuid");
  EXPECT_EQ(lax.providerMessageID(), std::nullopt);
  EXPECT_FALSE(lax.satisfiesRules());
}

TEST(LocalConversationEndpointTest, JSONFormRefusesWrongShapes) {
  // The short ids are not what is refused here, since decoding does not apply the rules. Each text
  // has one fault of shape: a provider in the wrong case, a missing member, a value of the wrong
  // type, or an array in place of an object. 18446744073709551616 is one above the unsigned 64-bit
  // maximum and must be refused, not rounded or wrapped to 0.
  const std::vector<std::string> texts = {
      R"({"provider":"Claude","conversationID":"c","workspace":"w","label":"l","observedAt":1})",
      R"({"conversationID":"c","workspace":"w","label":"l","observedAt":1})",
      R"({"provider":"codex","conversationID":"c","workspace":"w","label":"l"})",
      R"({"provider":"codex","conversationID":"c","workspace":"w","label":"l","observedAt":-1})",
      R"({"provider":"codex","conversationID":"c","workspace":"w","label":"l","observedAt":1.5})",
      R"({"provider":"codex","conversationID":"c","workspace":"w","label":"l","observedAt":18446744073709551616})",
      R"({"provider":"codex","conversationID":"c","workspace":"w","label":"l","observedAt":"1"})",
      R"({"provider":"codex","conversationID":7,"workspace":"w","label":"l","observedAt":1})",
      R"({"provider":"codex","conversationID":"c","workspace":"w","label":"l","observedAt":1,"providerMessageID":4})",
      R"([])",
  };
  for (const auto& text : texts) {
    EXPECT_THROW(LocalConversationEndpoint::decodeJSON(text), StoreFileIO::StoredJSONDecodingError) << text;
  }
}

// Raw values match case-sensitively, and an unknown one gives nullopt rather than an exception.
// The storage error names its errno by symbol, so the text does not depend on the system's message
// or locale.
TEST(LocalConversationEndpointTest, ProviderRawValuesAreExact) {
  EXPECT_EQ(localConversationProviderFromRaw("claude"), Provider::claude);
  EXPECT_EQ(localConversationProviderFromRaw("codex"), Provider::codex);
  EXPECT_EQ(localConversationProviderFromRaw("Codex"), std::nullopt);
  EXPECT_EQ(rawValue(Provider::claude), "claude");
  EXPECT_EQ(std::string(ConversationRouteError::storage(ENOSPC).what()), "storage: ENOSPC");
}

}  // namespace
}  // namespace ZozoridOziza
