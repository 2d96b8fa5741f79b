/*
 * Checks how a prepared message is posted to the relay and how the delivery states of its event
 * are read back, with tool calls dispatched against a relay double. Preparing seals envelopes into
 * an outbound store; publishing loads them by request id, posts them in order and records a
 * reference per accepted delivery in a tracking store. A delivery read starts from those
 * references and asks the relay for the state behind them. The publication tests therefore compare
 * three places: the tool's answer, the posts at the relay and the recorded references. The
 * delivery tests skip publishing and fill the tracking store and the relay directly.
 */
#include <gtest/gtest.h>

#include "OutboundTestSupport.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

// Publication and delivery reads through the relay double, with envelopes sealed for real.

namespace ZozoridOziza {
namespace {

using namespace OutboundTesting;
using CorvaneRaveded::RavededError;

const std::string foreignDizevu = digitID('e');

// Tool answers are compared as whole strings, so key order and the absence of resource_id are part
// of what is checked here.
std::string publicationRefusal(const std::string& reason) {
  return "{\"contract_version\":1,\"reason\":\"" + reason + "\",\"request_id\":\"" + outboundRequestID +
         "\",\"status\":\"REJECTED\"}";
}

// The accepted answer differs from a refusal by its resource_id, which carries the event id that a
// delivery read later takes.
std::string waiting(const std::string& eventID) {
  return "{\"contract_version\":1,\"reason\":\"NONE\",\"request_id\":\"" + outboundRequestID + "\",\"resource_id\":\"" +
         eventID + "\",\"status\":\"WAITING\"}";
}

// Both ids go in as given, with no check, so that tests can also pass malformed ones.
ToolArgumentObject publishArguments(const std::string& request, const std::string& dizevu) {
  return {{"contract_version", JSONValue::integer(1)},
          {"request_id", JSONValue::string(request)},
          {"dizevu_id", JSONValue::string(dizevu)}};
}

// An operation result the relay might answer a post with.
std::string publicationAnswer(const std::string& status, const std::string& reason) {
  // The answer has no resource_id whatever the status, so even a WAITING built here cannot be tied
  // to a delivery.
  return "{\"contract_version\":1,\"reason\":\"" + reason + "\",\"request_id\":\"" + digitID('0') + "\",\"status\":\"" +
         status + "\"}";
}

// Yields nullopt when the call returns normally, so comparing the result with an expected error
// fails if nothing was thrown. Exceptions of other types pass through and fail the test.
template <class Call>
std::optional<RavededError> relayErrorOf(Call&& call) {
  try {
    call();
  } catch (const RavededError& error) {
    return error;
  }
  return std::nullopt;
}

struct PublicationFixture : RelayToolServerFixture {
  // Seals and stores without posting, then returns what the store holds, so that tests can compare
  // later posts with those envelopes. The load is dereferenced unchecked: a request that was not
  // stored must not be prepared through this helper.
  std::vector<SealedRavededEnvelope> prepare(const std::string& dizevu = outboundDizevuID) {
    server().dispatch("corvane.internal.message.prepare", sendArguments(outboundRequestID, dizevu, peerAIs, "Hola"), std::nullopt);
    return *outbound->load(outboundRequestID);
  }
  // Copies the ids out while inside withState, in the order the relay holds its envelopes; the
  // send test pairs them with recipients by position.
  std::vector<std::string> deliveryIDsAtRelay() {
    return relay.withState([](TestSupport::RelayDoubleState& state) {
      std::vector<std::string> ids;
      for (const auto& envelope : state.envelopes) ids.push_back(envelope.deliveryID);
      return ids;
    });
  }
};

TEST(RavededMCPPublication, PostsTheStoredEnvelopesInOrderAndAnswersWaitingWithTheEventID) {
  PublicationFixture fixture;
  const std::string text =
      fixture.server().dispatch("corvane.message.send", sendArguments(outboundRequestID, outboundDizevuID, fixture.peerAIs, "Hola"),
                                std::nullopt);
  const auto stored = *fixture.outbound->load(outboundRequestID);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(text, waiting(stored[0].eventID));
  EXPECT_EQ(postedEnvelopes(fixture.posts(outboundDizevuID)), expectedPosts(stored));

  const auto deliveries = fixture.deliveryIDsAtRelay();
  ASSERT_EQ(deliveries.size(), 3u);
  // Recipient i must be paired with delivery i. If posts and answers were matched in another
  // order, a later read would report one AI's state as another's.
  EXPECT_EQ(fixture.tracking->references(stored[0].eventID),
            (std::vector<OutboundDeliveryReference>{{fixture.peerAIs[0], deliveries[0]},
                                                    {fixture.peerAIs[1], deliveries[1]},
                                                    {fixture.peerAIs[2], deliveries[2]}}));
}

TEST(RavededMCPPublication, ARefusedSecondEnvelopeLeavesTheFirstPostedAndARepeatPostsAllAgain) {
  PublicationFixture fixture;
  const auto stored = fixture.prepare();
  // The forced answer is tied to the second envelope's idempotency key, so the first envelope
  // still gets the relay's ordinary answer.
  fixture.answerNextPost(outboundDizevuID, stored[1].idempotencyKey, publicationAnswer("REJECTED", "QUOTA_FULL"));
  auto server = fixture.server();

  // The caller sees a malformed delivery state, not the relay's QUOTA_FULL reason.
  EXPECT_EQ(relayErrorOf([&] { server.dispatch("corvane.internal.message.publish", publishArguments(outboundRequestID, outboundDizevuID), std::nullopt); }),
            RavededError::malformedResponse("message publish delivery state"));
  // Two posts, not three: publishing stops at the refused envelope and the third is not tried.
  EXPECT_EQ(postedEnvelopes(fixture.posts(outboundDizevuID)), (std::vector<PostedEnvelope>{expectedPosts(stored)[0], expectedPosts(stored)[1]}));
  EXPECT_EQ(fixture.tracking->references(stored[0].eventID).size(), 1u);

  // Without this the repeat would meet the same refusal at the second envelope.
  fixture.forgetAnswer(outboundDizevuID, stored[1].idempotencyKey);
  EXPECT_EQ(server.dispatch("corvane.internal.message.publish", publishArguments(outboundRequestID, outboundDizevuID), std::nullopt),
            waiting(stored[0].eventID));
  const auto posts = postedEnvelopes(fixture.posts(outboundDizevuID));
  // Two posts from the failed attempt and three from the repeat make five, so the repeat's own
  // posts start at index 2.
  ASSERT_EQ(posts.size(), 5u);
  EXPECT_EQ(std::vector<PostedEnvelope>(posts.begin() + 2, posts.end()), expectedPosts(stored));
  // The first envelope's repeat got the relay's first answer again: recorded once.
  EXPECT_EQ(fixture.tracking->references(stored[0].eventID).size(), 3u);
  // One sealing covers both attempts: the repeat posts the stored envelopes and does not seal new
  // ones.
  EXPECT_EQ(fixture.sealer->calls().size(), 1u);
}

TEST(RavededMCPPublication, AnAnswerOtherThanWaitingFailsThePublicationAndRecordsNothing) {
  for (const auto& [status, reason] : std::vector<std::pair<std::string, std::string>>{
           {"COMPLETED", "NONE"}, {"REJECTED", "NOT_AUTHORISED"}, {"WAITING", "NONE"}}) {
    PublicationFixture fixture;
    const auto stored = fixture.prepare();
    // WAITING without a resource id names no delivery.
    fixture.answerNextPost(outboundDizevuID, stored[0].idempotencyKey, publicationAnswer(status, reason));
    EXPECT_EQ(relayErrorOf([&] {
                fixture.server().dispatch("corvane.internal.message.publish", publishArguments(outboundRequestID, outboundDizevuID),
                                          std::nullopt);
              }),
              RavededError::malformedResponse("message publish delivery state"))
        << status;
    // Three envelopes may be stored, but the first unusable answer ends the publication, so
    // exactly one post is seen.
    EXPECT_EQ(fixture.posts(outboundDizevuID).size(), 1u) << status;
    EXPECT_TRUE(fixture.tracking->references(stored[0].eventID).empty()) << status;
  }
}

TEST(RavededMCPPublication, AnUnknownOrExpiredRequestIsInvalidStateAndPostsNothing) {
  PublicationFixture fixture;
  // The store reads this variable by reference through its clock, so changing it moves the store's
  // time without waiting.
  std::int64_t now = 1'800'000'000;
  // The store is replaced before server() is called, so that publishing and preparing work on the
  // one with the test clock.
  fixture.outbound = std::make_shared<FileOutboundRequestStore>(fixture.ToolServerFixture::directory / "outbound",
                                                               1 << 20, 1 << 24, 3600, [&] { return now; });
  auto server = fixture.server();
  EXPECT_EQ(server.dispatch("corvane.internal.message.publish", publishArguments(outboundRequestID, outboundDizevuID), std::nullopt),
            publicationRefusal("INVALID_STATE"));
  fixture.prepare();
  // The lifetime is 3600 seconds, so at 1800003601 the request prepared at 1800000000 is one
  // second past it. The refusal is the same as for a request that was never stored.
  now += 3601;
  EXPECT_EQ(server.dispatch("corvane.internal.message.publish", publishArguments(outboundRequestID, outboundDizevuID), std::nullopt),
            publicationRefusal("INVALID_STATE"));
  EXPECT_TRUE(fixture.posts(outboundDizevuID).empty());
}

TEST(RavededMCPPublication, ALegacyRequestIsQuarantinedOnceAndThenInvalid) {
  PublicationFixture fixture;
  fixture.outbound = std::make_shared<FileOutboundRequestStore>(fixture.ToolServerFixture::directory / "outbound",
                                                               1 << 20, 1 << 24, 3600);
  // Saved straight into the store, bypassing prepare: the second field is empty and three bytes
  // stand where a sealed package would be.
  SealedRavededEnvelope legacy{digitID('9'), std::nullopt, {1, 2, 3}, fixture.peers[0].deviceHex(),
                               "legacy_key_0123456789-abc"};
  fixture.outbound->saveIfAbsent(outboundRequestID, std::string(64, 'f'), {legacy});
  auto server = fixture.server();
  EXPECT_EQ(server.dispatch("corvane.internal.message.publish", publishArguments(outboundRequestID, outboundDizevuID), std::nullopt),
            publicationRefusal("UNSUPPORTED_VERSION"));
  // The same call gets a different answer because the first refusal took the request out of use.
  // Only the first caller learns that the version was the cause.
  EXPECT_EQ(server.dispatch("corvane.internal.message.publish", publishArguments(outboundRequestID, outboundDizevuID), std::nullopt),
            publicationRefusal("INVALID_STATE"));
  EXPECT_TRUE(fixture.posts(outboundDizevuID).empty());
}

// A prepared request does not name its dizevu, its packages do: published under another dizevu
// they would reach receivers that refuse them while the sender saw WAITING.
TEST(RavededMCPPublication, PublishingUnderAnotherDizevuIsInvalidStateAndPostsNothing) {
  PublicationFixture fixture;
  const auto stored = fixture.prepare(outboundDizevuID);
  auto server = fixture.server();
  EXPECT_EQ(server.dispatch("corvane.internal.message.publish", publishArguments(outboundRequestID, foreignDizevu), std::nullopt),
            publicationRefusal("INVALID_STATE"));
  EXPECT_TRUE(fixture.posts(foreignDizevu).empty());
  EXPECT_TRUE(fixture.posts(outboundDizevuID).empty());
  EXPECT_TRUE(fixture.tracking->references(stored[0].eventID).empty());
  // The refusal must not use up the request: under its own dizevu it still publishes.
  EXPECT_EQ(server.dispatch("corvane.internal.message.publish", publishArguments(outboundRequestID, outboundDizevuID), std::nullopt),
            waiting(stored[0].eventID));
}

TEST(RavededMCPPublication, PublishArgumentsAreCheckedRequestIDFirst) {
  PublicationFixture fixture;
  auto server = fixture.server();
  // In the first case both ids are malformed and only request_id is reported, which fixes the
  // order of the checks. The third drops one character from a good id, so the length counts too.
  const struct {
    ToolArgumentObject arguments;
    std::string reason;
  } cases[] = {
      {publishArguments("X", "Y"), "request_id"},
      {publishArguments(outboundRequestID, "Y"), "dizevu_id"},
      {publishArguments(outboundRequestID.substr(1), outboundDizevuID), "request_id"},
      {ToolArgumentObject{{"contract_version", JSONValue::integer(1)}, {"request_id", JSONValue::string(outboundRequestID)}},
       "missing argument: dizevu_id"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(toolErrorOf([&] { server.dispatch("corvane.internal.message.publish", each.arguments, std::nullopt); }),
              each.reason);
  }
}

// MARK: Delivery reads

struct DeliveryFixture : RelayToolServerFixture {
  const std::string eventID = digitID('9');
  // Numbers the deliveries of one fixture, so that several for the same AI get distinct ids.
  int next = 0;

  // One delivery of the event to the AI, in the given state at the relay.
  void deliver(const std::string& aiID, const std::string& state) {
    // Writes the counter over the tail of an all-zero id, keeping its length: for 12, two
    // characters are replaced from position 30.
    std::string deliveryID = digitID('0');
    const std::string digits = std::to_string(++next);
    deliveryID.replace(32 - digits.size(), digits.size(), digits);
    // A read needs both halves: the reference says which delivery to ask for, and the relay entry
    // below holds its state.
    tracking->record(eventID, aiID, deliveryID);
    relay.withState([&](TestSupport::RelayDoubleState& relayState) {
      relayState.deliveries[deliveryID] = {deliveryID, digitID('0'), state, std::nullopt};
    });
  }
  std::string read() {
    return server().dispatch("corvane.delivery.get",
                             {{"contract_version", JSONValue::integer(1)}, {"event_id", JSONValue::string(eventID)}},
                             std::nullopt);
  }
};

// The order of recording does not decide: DELIVERED and NEEDS_APPROVAL give NEEDS_APPROVAL either
// way round. COMPLETED outranks the other four states, and NOT_DELIVERED shows only when the
// recipient has nothing better. In the last case b is recorded first, yet a is listed first.
TEST(RavededMCPDeliveryRead, StatesMergeByRankPerRecipientInRecipientOrder) {
  const std::string a = digitID('a');
  const std::string b = digitID('b');
  using Deliveries = std::vector<std::pair<std::string, std::string>>;
  const struct {
    Deliveries deliveries;  // in the order recorded
    Deliveries expected;    // one per recipient, ascending
  } cases[] = {
      {{{a, "DELIVERED"}, {a, "NEEDS_APPROVAL"}}, {{a, "NEEDS_APPROVAL"}}},
      {{{a, "NEEDS_APPROVAL"}, {a, "DELIVERED"}}, {{a, "NEEDS_APPROVAL"}}},
      {{{a, "COMPLETED"}, {a, "NOT_DELIVERED"}}, {{a, "COMPLETED"}}},
      {{{a, "NOT_DELIVERED"}}, {{a, "NOT_DELIVERED"}}},
      {{{a, "NOT_DELIVERED"}, {a, "WAITING"}}, {{a, "WAITING"}}},
      {{{a, "WAITING"}, {a, "DELIVERED"}, {a, "COMPLETED"}, {a, "NEEDS_APPROVAL"}}, {{a, "COMPLETED"}}},
      {{{b, "DELIVERED"}, {a, "WAITING"}, {b, "NOT_DELIVERED"}}, {{a, "WAITING"}, {b, "DELIVERED"}}},
  };
  for (const auto& each : cases) {
    // A new fixture for each case, because they share one event id and earlier references would
    // join the merge.
    DeliveryFixture fixture;
    for (const auto& [ai, state] : each.deliveries) fixture.deliver(ai, state);
    std::string expected = "{\"contract_version\":1,\"deliveries\":[";
    for (std::size_t i = 0; i < each.expected.size(); ++i) {
      if (i > 0) expected += ",";
      expected += "{\"recipient_id\":\"" + each.expected[i].first + "\",\"state\":\"" + each.expected[i].second + "\"}";
    }
    expected += "]}";
    EXPECT_EQ(fixture.read(), expected);
  }
}

TEST(RavededMCPDeliveryRead, Refusals) {
  DeliveryFixture fixture;
  EXPECT_EQ(toolErrorOf([&] { fixture.read(); }), "unknown event_id");
  auto server = fixture.server();
  // A malformed id is refused by argument name, unlike the well-formed but unrecorded one above.
  EXPECT_EQ(toolErrorOf([&] {
              server.dispatch("corvane.delivery.get",
                              {{"contract_version", JSONValue::integer(1)}, {"event_id", JSONValue::string("E")}},
                              std::nullopt);
            }),
            "event_id");

  // Writes 0 to 64 into the id's tail, giving 65 different recipients; repeated ids would merge
  // into fewer.
  for (int i = 0; i < 65; ++i) {
    std::string ai = digitID('0');
    const std::string digits = std::to_string(i);
    ai.replace(32 - digits.size(), digits.size(), digits);
    fixture.deliver(ai, "WAITING");
  }
  // Empties the request log so that the check below sees only what this read sends.
  fixture.relay.clearRequests();
  EXPECT_EQ(toolErrorOf([&] { fixture.read(); }), "delivery recipients");
  EXPECT_TRUE(fixture.relay.requests().empty()) << "refused before any delivery is read";

  // A delivery the relay does not know: its error passes on.
  DeliveryFixture unknown;
  unknown.tracking->record(unknown.eventID, digitID('a'), digitID('4'));
  const auto error = relayErrorOf([&] { unknown.read(); });
  // Stops here when nothing was thrown, as the next line dereferences the error.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), RavededError::Case::api);
}

}  // namespace
}  // namespace ZozoridOziza
