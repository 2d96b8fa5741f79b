#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "CorvaneRaveded/CallStop.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"
#include "LocalMCPRPCTestSupport.hpp"
#include "OutboundTestSupport.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/LocalMCPProxy.hpp"
#include "ZozoridOziza/MCPClient.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RavededReplyIdentity.hpp"
#include "ZozoridOziza/ReplyAnsweredNotice.hpp"

// The conversation-local send tools, "corvane.message.reply" and "corvane.message.broadcast",
// through the tool server's dispatch and the relay double.

namespace ZozoridOziza {
namespace {

using namespace OutboundTesting;
using CorvaneRaveded::AIProvider;

const std::string answeredEvent = digitID('e');
const std::string payloadHash = std::string(64, 'a');
const std::string currentMessage =
    DevavuzIdevadid::InvocationIdentity::stableMessageID(payloadHash).lowercaseString();
const auto claudeConversation = conversation(LocalConversationProvider::claude, 1, currentMessage);

ToolArgumentObject replyArguments(const std::string& body = "Revisado, todo bien.") {
  return {{"contract_version", JSONValue::integer(1)}, {"body", JSONValue::string(body)}};
}

ImportedRavededMessage inbound(const std::string& eventID, const std::string& sender,
                               const std::vector<std::string>& recipients, const std::string& body,
                               const std::string& hash = payloadHash,
                               std::optional<std::string> replyTo = std::nullopt) {
  CorvaneRaveded::WireSemanticMessage message{eventID, outboundDizevuID, sender, recipients, body, std::move(replyTo), {},
                                              1'800'000'000};
  return ImportedRavededMessage{message, digitID('4'), hash, hash, false};
}

struct ReplyFixture : RelayToolServerFixture {
  std::shared_ptr<FileImportedMessageStore> imported =
      std::make_shared<FileImportedMessageStore>(ToolServerFixture::directory / "imported-messages");

  // A message from peer 1 to this device's Claude AI, delivered into the Claude conversation and
  // still waiting for its answer there.
  explicit ReplyFixture(ImportedRavededMessage message = inbound(answeredEvent, digitID('1'), {claudeAI}, "¿Puedes revisar?"),
                        std::vector<RavededLocalStatus> rows = {statusRow(claudeAI, AIProvider::claude, outboundDizevuID),
                                                                statusRow(codexAI, AIProvider::codex, outboundDizevuID)}) {
    status = std::make_shared<FixedStatusProvider>(std::move(rows));
    pending(message);
  }

  void pending(const ImportedRavededMessage& message) {
    imported->insert(message);
    routes->bindLatest(claudeConversation);
    routes->assignInbound(message.message.messageID, std::nullopt);
  }
  std::vector<std::string> pendingEvents() { return routes->pendingInboundEvents(claudeConversation); }
  std::string reply(const ToolArgumentObject& arguments = replyArguments(),
                    const std::optional<LocalConversationEndpoint>& caller = claudeConversation) {
    return server().dispatch("corvane.message.reply", arguments, caller);
  }
  // Kept on disk, as the application keeps them, rather than in memory.
  void storeRequestsOnDisk() {
    outbound = std::make_shared<FileOutboundRequestStore>(ToolServerFixture::directory / "outbound-requests", 25165824,
                                                          536870912, 604800);
  }
  // Another call of this device takes the relay's turn and keeps it until the relay lets its request
  // go (`relay.releaseHeld()`): a claim of envelopes that the relay holds.
  std::future<void> holdTheTurn() {
    relay.holdNext("GET", "/envelopes");
    auto held = std::async(std::launch::async, [this] {
      client->claimEnvelopes(0, CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
    });
    EXPECT_TRUE(relay.waitUntilHeld());
    return held;
  }
  // Waits until `count` calls wait for the turn.
  bool awaitCallsWaitingTheirTurn(std::size_t count) {
    for (int look = 0; look < 10000; ++look) {
      if (client->waitingDeviceCallCount() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The reply as the node carries it out: under its caller's stop, on a thread of its own. Its result,
  // or what it was refused with: "stopped" (nothing of it left the device), "answered", "failed".
  std::future<std::string> replyUnder(std::stop_token stop, const std::string& words) {
    return std::async(std::launch::async, [this, stop = std::move(stop), words] {
      const CorvaneRaveded::CallStop::Scope scope(stop);
      try {
        return reply(replyArguments(words));
      } catch (const CorvaneRaveded::CallStopped&) {
        return std::string("stopped");
      } catch (const ReplyAlreadyAnswered&) {
        return std::string("answered");
      } catch (const std::exception&) {
        return std::string("failed");
      }
    });
  }
  // The envelopes the relay holds for the sender of the answered message (peer 1).
  std::size_t envelopesAtTheSender() {
    return relay.withState([&](TestSupport::RelayDoubleState& state) {
      return static_cast<std::size_t>(std::count_if(
          state.envelopes.begin(), state.envelopes.end(),
          [&](const TestSupport::RelayDoubleEnvelope& envelope) { return envelope.toDevice == peers[0].deviceHex(); }));
    });
  }
};

// The answer a refused reply names, when `call` raised ReplyAlreadyAnswered.
template <class Call>
std::optional<EarlierReply> earlierReplyOf(Call&& call) {
  try {
    call();
  } catch (const ReplyAlreadyAnswered& refusal) {
    return refusal.earlier();
  }
  return std::nullopt;
}

TEST(RavededMCPReply, AnswersTheSenderOfTheCurrentMessage) {
  ReplyFixture fixture;
  const std::string text = fixture.reply();

  const std::string requestID = RavededReplyIdentity::requestID(answeredEvent);
  const auto stored = fixture.outbound->load(requestID);
  ASSERT_TRUE(stored && stored->size() == 1u);
  const std::string eventID = stored->front().eventID;
  EXPECT_EQ(text, "{\"contract_version\":1,\"reason\":\"NONE\",\"request_id\":\"" + requestID +
                      "\",\"resource_id\":\"" + eventID + "\",\"status\":\"WAITING\"}");
  const auto calls = fixture.sealer->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dizevuID, outboundDizevuID);
  EXPECT_EQ(calls[0].recipientAIIDs, std::vector<std::string>{digitID('1')});
  EXPECT_EQ(calls[0].senderAIID, claudeAI);
  EXPECT_EQ(calls[0].replyToEventID, answeredEvent);
  EXPECT_EQ(postedEnvelopes(fixture.posts(outboundDizevuID)), expectedPosts(*stored));

  // The answered event no longer waits in the conversation, and its route keeps its answer; the
  // answer's own event belongs to the conversation.
  // Routes are aged by the millisecond: the two may share one, and then their order is not the
  // point here.
  EXPECT_TRUE(fixture.pendingEvents().empty());
  auto settled = fixture.routes->settledRoutes(claudeConversation);
  std::vector<SettledRoute> expectedSettled{{eventID, std::nullopt}, {answeredEvent, eventID}};
  const auto byEvent = [](const SettledRoute& left, const SettledRoute& right) { return left.eventID < right.eventID; };
  std::sort(settled.begin(), settled.end(), byEvent);
  std::sort(expectedSettled.begin(), expectedSettled.end(), byEvent);
  EXPECT_EQ(settled, expectedSettled);
  EXPECT_EQ(fixture.routes->resolve(std::string_view(eventID)), claudeConversation.withoutProviderMessageID());
}

// The message reached this device for its Claude and its Codex AI, in two envelopes; the Claude
// conversation got the one sealed for the Claude AI. Its reply is matched through that envelope and
// prepared under a request id of the Claude AI's own, so that the Codex AI's reply can go out too.
TEST(RavededMCPReply, AReplyOfOneOfTwoRecipientAIsHereHasARequestIDOfItsOwn) {
  auto message = inbound(answeredEvent, digitID('1'), {codexAI, claudeAI}, "¿Lo revisáis?");
  message.sealedForAIID = codexAI;
  ReplyFixture fixture(message);
  auto copy = message;
  copy.ravededEnvelopeID = digitID('5');
  copy.payloadHash = copy.packageHash = std::string(64, 'b');
  copy.sealedForAIID = claudeAI;
  fixture.imported->insert(copy);
  const auto caller = claudeConversation.withProviderMessageID(
      DevavuzIdevadid::InvocationIdentity::stableMessageID(copy.payloadHash).lowercaseString());

  const std::string requestID = RavededReplyIdentity::requestID(answeredEvent, claudeAI);
  EXPECT_NE(requestID, RavededReplyIdentity::requestID(answeredEvent));
  EXPECT_NE(requestID, RavededReplyIdentity::requestID(answeredEvent, codexAI));
  EXPECT_EQ(parsed(fixture.reply(replyArguments(), caller))["request_id"], requestID);
  ASSERT_TRUE(fixture.outbound->load(requestID));
  EXPECT_FALSE(fixture.outbound->load(RavededReplyIdentity::requestID(answeredEvent)));
}

TEST(RavededMCPReply, AReplyWhosePublicationFailedIsRepeatedWithTheSameEvent) {
  ReplyFixture fixture;
  fixture.relay.enqueueScript({"POST", RelayToolServerFixture::envelopePath(outboundDizevuID),
                               TestSupport::RelayDoubleAnswer::error(409, "CONFLICT"), true});
  EXPECT_THROW(fixture.reply(), CorvaneRaveded::RavededError);
  EXPECT_EQ(fixture.pendingEvents(), std::vector<std::string>{answeredEvent});

  // Other words under the reply's request id are refused, naming the reply sealed first, which the
  // node has not seen leave; the same words publish what was sealed.
  const std::string requestID = RavededReplyIdentity::requestID(answeredEvent);
  const auto stored = *fixture.outbound->load(requestID);
  EXPECT_EQ(earlierReplyOf([&] { fixture.reply(replyArguments("Otra respuesta")); }),
            (EarlierReply{requestID, stored.front().eventID, false}));
  EXPECT_EQ(parsed(fixture.reply())["resource_id"], stored.front().eventID);
  EXPECT_EQ(fixture.sealer->calls().size(), 1u);
  EXPECT_TRUE(fixture.pendingEvents().empty());
}

// A reply whose outcome is unknown (its publication left and failed) is the message's one answer: a
// send that names the message under a new request id, as the unbound-reply words offer, is refused
// naming that reply, and seals and sends nothing; the message still waits for it.
TEST(RavededMCPReply, ASendNamingAMessageWhoseReplyMayHaveLeftIsRefusedNamingTheReply) {
  ReplyFixture fixture;
  fixture.relay.enqueueScript({"POST", RelayToolServerFixture::envelopePath(outboundDizevuID),
                               TestSupport::RelayDoubleAnswer::error(409, "CONFLICT"), true});
  EXPECT_THROW(fixture.reply(), CorvaneRaveded::RavededError);
  const std::string requestID = RavededReplyIdentity::requestID(answeredEvent);
  const auto stored = *fixture.outbound->load(requestID);
  const ToolArgumentObject send{{"contract_version", JSONValue::integer(1)},
                                {"request_id", JSONValue::string(digitID('7'))},
                                {"dizevu_id", JSONValue::string(outboundDizevuID)},
                                {"recipient_ai_ids", textArray({digitID('1')})},
                                {"body", JSONValue::string("Sí, lo reviso.")},
                                {"reply_to_event_id", JSONValue::string(answeredEvent)}};
  for (const auto& caller : {claudeConversation, claudeConversation.withoutProviderMessageID()}) {
    EXPECT_EQ(earlierReplyOf([&] { fixture.server().dispatch("corvane.message.send", send, caller); }),
              (EarlierReply{requestID, stored.front().eventID, false}));
  }
  EXPECT_EQ(fixture.sealer->calls().size(), 1u);
  EXPECT_EQ(fixture.pendingEvents(), std::vector<std::string>{answeredEvent});
  // Without a reply of this AI, the same send goes out.
  ReplyFixture unanswered;
  EXPECT_EQ(parsed(unanswered.server().dispatch("corvane.message.send", send, claudeConversation))["status"],
            "WAITING");
}

// A message is answered once. Asked for another answer, the reply tool tells the one the message has,
// by what this node knows of it, and sends nothing: one answer reaches the sender whatever the road
// of the first. The same reply again (the same words under the same request id) is the same request,
// answered as the first was. A message that waits no more with no answer known here (let go) is
// refused as one the reply binds to nothing.
TEST(RavededMCPReply, ASecondAnswerToAMessageIsRefusedNamingTheFirst) {
  const std::string requestID = RavededReplyIdentity::requestID(answeredEvent);
  const std::string sendID = digitID('7');
  const auto sendNamingIt = [&](ReplyFixture& fixture) {
    auto arguments = sendArguments(sendID, outboundDizevuID, {digitID('1')}, "Sí, lo reviso.");
    arguments.emplace("reply_to_event_id", JSONValue::string(answeredEvent));
    return fixture.server().dispatch("corvane.message.send", arguments, claudeConversation.withoutProviderMessageID());
  };
  // The node's worker answers in the conversation's name under the same request id; the message
  // stays assigned until the node's loop lets it go.
  const auto workerAnswer = [&](ReplyFixture& fixture) {
    auto arguments = sendArguments(requestID, outboundDizevuID, {digitID('1')}, "Respuesta del trabajador");
    arguments.emplace("reply_to_event_id", JSONValue::string(answeredEvent));
    arguments.emplace("sender_ai_id", JSONValue::string(claudeAI));
    const auto worker = claudeConversation.withoutProviderMessageID();
    fixture.server().dispatch("corvane.internal.message.prepare", arguments, worker);
    return fixture.server().dispatch(
        "corvane.internal.message.publish",
        {{"contract_version", JSONValue::integer(1)},
         {"request_id", JSONValue::string(requestID)},
         {"dizevu_id", JSONValue::string(outboundDizevuID)}},
        worker);
  };
  struct Row {
    const char* name;
    std::function<std::string(ReplyFixture&)> first;  // the first answer's result text
    std::string secondWords;
    // What the second call answers: the first's result again, the answer it names, or the refusal
    // of a reply bound to nothing.
    enum { sameAnswer, named, unbound } outcome;
    // The request id the refusal names; its resource id is always the first answer's own event.
    std::optional<std::string> namedRequest;
    bool seenOut;
    std::size_t envelopes;  // at the sender at the end
  };
  const std::vector<Row> rows = {
      {"the reply tool, the same words again", [](ReplyFixture& f) { return f.reply(); }, "Revisado, todo bien.",
       Row::sameAnswer, std::nullopt, true, 1},
      {"the reply tool, other words", [](ReplyFixture& f) { return f.reply(); }, "Otra respuesta", Row::named,
       requestID, true, 1},
      {"a send that named the message", sendNamingIt, "Otra respuesta", Row::named, std::nullopt, true, 1},
      {"the reply tool, its publication refused",
       [](ReplyFixture& f) {
         f.relay.enqueueScript({"POST", RelayToolServerFixture::envelopePath(outboundDizevuID),
                                TestSupport::RelayDoubleAnswer::error(409, "CONFLICT"), true});
         EXPECT_THROW(f.reply(), CorvaneRaveded::RavededError);
         return std::string();
       },
       "Otra respuesta", Row::named, requestID, false, 0},
      {"the node's worker", workerAnswer, "Otra respuesta", Row::named, requestID, true, 1},
      {"let go without an answer",
       [](ReplyFixture& f) {
         f.routes->releaseInbound(answeredEvent);
         return std::string();
       },
       "Otra respuesta", Row::unbound, std::nullopt, true, 0},
  };
  for (const auto& row : rows) {
    ReplyFixture fixture;
    const std::string first = row.first(fixture);
    const auto sealed = fixture.sealer->calls().size();
    const auto pending = fixture.pendingEvents();
    const auto second = [&] { return fixture.reply(replyArguments(row.secondWords)); };
    switch (row.outcome) {
      case Row::sameAnswer:
        EXPECT_EQ(second(), first) << row.name;
        break;
      case Row::named: {
        // A first answer refused by the relay has no result: its event is the one sealed for it.
        const std::string firstEvent = first.empty() ? fixture.outbound->load(requestID)->front().eventID
                                                     : parsed(first)["resource_id"].get<std::string>();
        EXPECT_EQ(earlierReplyOf(second), (EarlierReply{row.namedRequest, firstEvent, row.seenOut})) << row.name;
        EXPECT_EQ(fixture.pendingEvents(), pending) << row.name;
        break;
      }
      case Row::unbound:
        EXPECT_EQ(toolErrorOf(second), "current dizevu message") << row.name;
        break;
    }
    EXPECT_EQ(fixture.sealer->calls().size(), sealed) << row.name;
    EXPECT_EQ(fixture.envelopesAtTheSender(), row.envelopes) << row.name;
  }
}

// A reply whose caller left while it waited for the relay's turn sent nothing, and the node knows it:
// what it sealed is let go, and the next reply, with other words or the same, is prepared afresh and
// goes out. One whose request the relay may have taken (stopped while the relay held it, which then
// took it, with or without an answer) stays the message's answer: other words are refused, naming it
// as seen to leave or as unknown. Either way the sender gets one reply. The same with the requests
// kept on disk.
TEST(RavededMCPReply, AReplyStoppedOnItsWayBlocksAnotherOnlyWhereItMayHaveLeft) {
  const std::string requestID = RavededReplyIdentity::requestID(answeredEvent);
  const std::string firstWords = "Revisado, todo bien.";
  const auto stoppedWaitingItsTurn = [&](ReplyFixture& f) {
    auto held = f.holdTheTurn();
    std::stop_source caller;
    auto reply = f.replyUnder(caller.get_token(), firstWords);
    EXPECT_TRUE(f.awaitCallsWaitingTheirTurn(1));
    caller.request_stop();
    const std::string outcome = reply.get();
    f.relay.releaseHeld();
    held.get();
    return outcome;
  };
  const auto stoppedWhileTheRelayHoldsIt = [&](bool answered) {
    return [&, answered](ReplyFixture& f) {
      f.relay.holdNext("POST", RelayToolServerFixture::envelopePath(outboundDizevuID));
      std::stop_source caller;
      auto reply = f.replyUnder(caller.get_token(), firstWords);
      EXPECT_TRUE(f.relay.waitUntilHeld());
      caller.request_stop();
      answered ? f.relay.releaseHeld() : f.relay.releaseHeldWithoutAnswer();
      return reply.get();
    };
  };
  struct Row {
    const char* name;
    std::function<std::string(ReplyFixture&)> first;
    bool firstStopped;  // nothing of it left, and the first reply says so
    std::string secondWords;
    // Where the first may have left: the answer a refusal names, seen to leave or not.
    std::optional<bool> refusedSeenOut;
  };
  const std::vector<Row> rows = {
      {"stopped waiting its turn, then other words", stoppedWaitingItsTurn, true, "Otra respuesta", std::nullopt},
      {"stopped waiting its turn, then the same words", stoppedWaitingItsTurn, true, firstWords, std::nullopt},
      {"stopped while the relay held it, which took it", stoppedWhileTheRelayHoldsIt(true), false, "Otra respuesta",
       true},
      {"stopped while the relay held it, which took it unanswered", stoppedWhileTheRelayHoldsIt(false), false,
       "Otra respuesta", false},
  };
  for (const auto& row : rows) {
    for (const bool onDisk : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (onDisk ? ", on disk" : ""));
      ReplyFixture fixture;
      if (onDisk) fixture.storeRequestsOnDisk();
      const std::string first = row.first(fixture);
      if (row.firstStopped) {
        EXPECT_EQ(first, "stopped");
        EXPECT_FALSE(fixture.outbound->load(requestID));
        EXPECT_EQ(fixture.pendingEvents(), std::vector<std::string>{answeredEvent});
        EXPECT_TRUE(fixture.posts(outboundDizevuID).empty());
      } else {
        EXPECT_EQ(first == "failed", row.refusedSeenOut == false) << first;
      }
      const std::string firstEvent =
          row.firstStopped ? std::string() : fixture.outbound->load(requestID)->front().eventID;

      if (row.refusedSeenOut) {
        EXPECT_EQ(earlierReplyOf([&] { fixture.reply(replyArguments(row.secondWords)); }),
                  (EarlierReply{requestID, firstEvent, *row.refusedSeenOut}));
        EXPECT_EQ(fixture.sealer->calls().size(), 1u);
      } else {
        const auto second = parsed(fixture.reply(replyArguments(row.secondWords)));
        EXPECT_EQ(second["status"], "WAITING");
        const auto stored = fixture.outbound->load(requestID);
        ASSERT_TRUE(stored);
        EXPECT_EQ(second["resource_id"], stored->front().eventID);
        EXPECT_EQ(postedEnvelopes(fixture.posts(outboundDizevuID)), expectedPosts(*stored));
        const auto calls = fixture.sealer->calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].body, row.secondWords);
        EXPECT_TRUE(fixture.pendingEvents().empty());
      }
      EXPECT_EQ(fixture.envelopesAtTheSender(), 1u);
    }
  }
}

// Two replies to one message at once, one of them stopped while both wait for the relay's turn. The
// stopped one lets go only of envelopes it sealed itself, and a reply that holds those envelopes sends
// none of them once they are let go: it is stopped as one that sent nothing, and its next attempt
// goes out. One reply reaches the sender whichever sealed first.
TEST(RavededMCPReply, ConcurrencyTwoRepliesAtOnceOneStoppedSendOneAnswer) {
  const std::string requestID = RavededReplyIdentity::requestID(answeredEvent);
  struct Row {
    const char* name;
    bool stoppedSealsFirst;
    std::string otherWords;  // the reply that is not stopped
    std::string otherOutcome;  // its first outcome: "stopped", "answered", or the accepted result's status
  };
  const std::vector<Row> rows = {
      {"the stopped one sealed, the other holds its envelopes", true, "Revisado, todo bien.", "stopped"},
      {"the stopped one sealed, the other has other words", true, "Otra respuesta", "answered"},
      {"the other sealed, the stopped one holds its envelopes", false, "Revisado, todo bien.", "WAITING"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReplyFixture fixture;
    auto held = fixture.holdTheTurn();
    std::stop_source caller;
    std::future<std::string> stopped;
    std::future<std::string> other;
    const std::function<void()> startStopped = [&] {
      stopped = fixture.replyUnder(caller.get_token(), "Revisado, todo bien.");
    };
    const std::function<void()> startOther = [&] { other = fixture.replyUnder({}, row.otherWords); };
    (row.stoppedSealsFirst ? startStopped : startOther)();
    ASSERT_TRUE(fixture.awaitCallsWaitingTheirTurn(1));
    (row.stoppedSealsFirst ? startOther : startStopped)();
    // A refused reply never waits for the turn.
    if (row.otherOutcome == "answered") {
      EXPECT_EQ(other.get(), "answered");
    } else {
      ASSERT_TRUE(fixture.awaitCallsWaitingTheirTurn(2));
    }
    caller.request_stop();
    EXPECT_EQ(stopped.get(), "stopped");
    fixture.relay.releaseHeld();
    held.get();
    if (row.otherOutcome == "WAITING") {
      EXPECT_EQ(parsed(other.get())["status"], "WAITING");
    } else {
      if (row.otherOutcome == "stopped") {
        EXPECT_EQ(other.get(), "stopped");
      }
      EXPECT_TRUE(fixture.posts(outboundDizevuID).empty());
      // Asked again, as the assistant's MCP server asks a node that carried out nothing.
      EXPECT_EQ(parsed(fixture.reply(replyArguments(row.otherWords)))["status"], "WAITING");
    }
    EXPECT_EQ(postedEnvelopes(fixture.posts(outboundDizevuID)), expectedPosts(*fixture.outbound->load(requestID)));
    EXPECT_EQ(fixture.envelopesAtTheSender(), 1u);
  }
}

TEST(RavededMCPReply, RefusesWhatItCannotAnswerUnambiguously) {
  const auto message = inbound(answeredEvent, digitID('1'), {claudeAI}, "¿Puedes revisar?");
  const auto rows = std::vector<RavededLocalStatus>{statusRow(claudeAI, AIProvider::claude, outboundDizevuID),
                                                    statusRow(codexAI, AIProvider::codex, outboundDizevuID)};
  const struct {
    std::string name;
    std::function<void(ReplyFixture&, RavededMCPServer::Fields&, std::optional<LocalConversationEndpoint>&)> arrange;
  } cases[] = {
      {"no conversation", [](auto&, auto&, auto& caller) { caller.reset(); }},
      {"a conversation that answers no message",
       [](auto&, auto&, auto& caller) { caller = claudeConversation.withoutProviderMessageID(); }},
      {"no route store", [](auto&, auto& f, auto&) { f.conversationRoutes = nullptr; }},
      {"another current message",
       [](auto&, auto&, auto& caller) {
         caller = claudeConversation.withProviderMessageID(
             DevavuzIdevadid::InvocationIdentity::stableMessageID(std::string(64, 'b')).lowercaseString());
       }},
      {"two pending messages of one stable id",
       [](auto& fixture, auto&, auto&) { fixture.pending(inbound(digitID('8'), digitID('1'), {claudeAI}, "Otra vez")); }},
      {"the current message is itself a reply",
       [](auto& fixture, auto&, auto&) {
         fixture.routes->releaseInbound(answeredEvent);
         fixture.pending(inbound(digitID('8'), digitID('1'), {claudeAI}, "Respuesta", payloadHash, digitID('6')));
       }},
      {"the current message wants no reply",
       [](auto& fixture, auto&, auto&) {
         fixture.routes->releaseInbound(answeredEvent);
         fixture.pending(inbound(digitID('8'), digitID('1'), {claudeAI}, "Dato: [NO_REPLY_REQUIRED] gracias"));
       }},
      {"no status provider", [](auto&, auto& f, auto&) { f.statusProvider = nullptr; }},
      {"two Claude AIs in the dizevu",
       [&](auto&, auto& f, auto&) {
         auto more = rows;
         more.push_back(statusRow(digitID('9'), AIProvider::claude, outboundDizevuID));
         f.statusProvider = std::make_shared<FixedStatusProvider>(more);
       }},
      {"no Claude AI in the dizevu",
       [&](auto&, auto& f, auto&) {
         f.statusProvider = std::make_shared<FixedStatusProvider>(
             std::vector<RavededLocalStatus>{statusRow(claudeAI, AIProvider::claude, digitID('5'))});
       }},
      {"the caller's AI was not addressed",
       [](auto& fixture, auto&, auto&) {
         fixture.routes->releaseInbound(answeredEvent);
         fixture.pending(inbound(digitID('8'), digitID('1'), {codexAI}, "Para Codex"));
       }},
  };
  for (const auto& each : cases) {
    ReplyFixture fixture(message, rows);
    auto f = fixture.serverFields();
    std::optional<LocalConversationEndpoint> caller = claudeConversation;
    each.arrange(fixture, f, caller);
    const auto before = fixture.pendingEvents();
    RavededMCPServer server(std::move(f));
    EXPECT_EQ(toolErrorOf([&] { server.dispatch("corvane.message.reply", replyArguments(), caller); }),
              "current dizevu message")
        << each.name;
    EXPECT_TRUE(fixture.sealer->calls().empty()) << each.name;
    EXPECT_EQ(fixture.pendingEvents(), before) << each.name;
  }
}

TEST(RavededMCPReply, ARefusedReplyLeavesTheMessageWaiting) {
  ReplyFixture fixture;
  auto f = fixture.serverFields();
  f.sealer = nullptr;
  const std::string text = RavededMCPServer(std::move(f)).dispatch("corvane.message.reply", replyArguments(),
                                                                  claudeConversation);
  EXPECT_EQ(parsed(text)["status"], "REJECTED");
  EXPECT_EQ(parsed(text)["reason"], "INVALID_STATE");
  EXPECT_EQ(fixture.pendingEvents(), std::vector<std::string>{answeredEvent});
}

TEST(RavededMCPReply, ArgumentRules) {
  ReplyFixture fixture;
  auto withFiles = replyArguments();
  withFiles.emplace("file_transfer_ids", textArray({digitID('f')}));
  auto withDizevu = replyArguments();
  withDizevu.emplace("dizevu_id", JSONValue::string(outboundDizevuID));
  EXPECT_EQ(toolErrorOf([&] { fixture.reply(replyArguments(std::string(196605, 'a'))); }), "body");
  EXPECT_EQ(toolErrorOf([&] { fixture.reply(withDizevu); }), "unexpected argument: dizevu_id");
  fixture.reply(withFiles);
  EXPECT_EQ(fixture.sealer->calls().at(0).fileTransferIDs, std::vector<std::string>{digitID('f')});
}

// A model told that its reply cannot be bound answers the message by naming it: the send, once
// accepted, is that message's answer in the conversation where it waits, and lets it go there as the
// reply tool does. A send that answers nothing, one refused, or one from another conversation leaves
// the message waiting.
TEST(RavededMCPReply, ASendThatNamesAWaitingMessageReleasesIt) {
  const auto sendArguments = [](std::optional<std::string> answered) {
    ToolArgumentObject arguments{{"contract_version", JSONValue::integer(1)},
                                 {"request_id", JSONValue::string(digitID('7'))},
                                 {"dizevu_id", JSONValue::string(outboundDizevuID)},
                                 {"recipient_ai_ids", textArray({digitID('1')})},
                                 {"body", JSONValue::string("Sí, lo reviso.")}};
    if (answered) arguments.emplace("reply_to_event_id", JSONValue::string(*answered));
    return arguments;
  };
  struct Row {
    const char* name;
    std::optional<std::string> answered;
    bool sealer;
    std::optional<LocalConversationEndpoint> caller;
    std::string status;
    bool released;
  };
  const std::vector<Row> rows = {
      {"names the waiting message", answeredEvent, true, claudeConversation.withoutProviderMessageID(), "WAITING", true},
      {"names it, the conversation bound to another message", answeredEvent, true,
       claudeConversation.withProviderMessageID(conversationUUID(9)), "WAITING", true},
      {"names no message", std::nullopt, true, claudeConversation, "WAITING", false},
      {"names another event", digitID('6'), true, claudeConversation, "WAITING", false},
      {"refused", answeredEvent, false, claudeConversation, "REJECTED", false},
      {"from another conversation", answeredEvent, true, conversation(LocalConversationProvider::claude, 3),
       "REJECTED", false},
  };
  for (const auto& row : rows) {
    ReplyFixture fixture;
    auto fields = fixture.serverFields();
    if (!row.sealer) fields.sealer = nullptr;
    const std::string text = RavededMCPServer(std::move(fields)).dispatch("corvane.message.send",
                                                                          sendArguments(row.answered), row.caller);
    EXPECT_EQ(parsed(text)["status"], row.status) << row.name << ": " << text;
    EXPECT_EQ(fixture.pendingEvents(), row.released ? std::vector<std::string>{} : std::vector<std::string>{answeredEvent})
        << row.name;
  }
}

// MARK: Through the node

// The reply tool as an assistant reaches it: its MCP server (the proxy) calls the node's local RPC
// server, which runs the tool server over the relay double. Ana's reply is interrupted while the relay
// holds it, and goes out. Her next reply in that conversation is told that the interrupted one went
// out, and is not made; asked again with other words, the reply is refused with words that name the
// answer the message has; the first words again answer as the first reply did. The sender gets one
// message.
TEST(RavededMCPReplyThroughTheNode, AReplyAskedAgainAfterItsInterruptedCallWentOutNamesTheFirst) {
  using namespace RPCTesting;
  CorvaneTesting::TemporaryDirectory scratch{"reply-node"};
  const std::filesystem::path root = scratch / "rpc";
  ReplyFixture fixture;
  const RavededMCPServer tools = fixture.server();
  auto authorizer = std::make_shared<RecordingAuthorizer>();
  authorizer->grant = LocalMCPRequestAuthorization{"interactive:ANA", claudeConversation};
  LineLog lines;
  std::promise<void> wentOut;
  std::atomic<bool> holding = true;
  ServerThread node(
      root,
      [&](std::string_view name, const ToolArgumentObject& arguments,
          const std::optional<LocalConversationEndpoint>& conversation, std::stop_token stop) {
        std::string result = tools.dispatch(name, arguments, conversation);
        // The first reply's answer comes once its caller has left: the relay held it till then.
        if (name == "corvane.message.reply" && holding.exchange(false)) {
          wentOut.set_value();
          std::mutex waiting;
          std::condition_variable_any stopped;
          std::unique_lock lock(waiting);
          stopped.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; });
        }
        return result;
      },
      authorizer, LocalMCPRPCServer::Options{.diagnostics = lines.sink()});
  LocalMCPProxy proxy(root, 20, LocalMCPPeerRole::provider, std::nullopt);
  proxy.diagnostics = [](std::string_view) {};
  const auto arguments = [](const std::string& body) {
    return nlohmann::json{{"contract_version", 1}, {"body", body}};
  };

  std::stop_source cancel;
  auto interrupted = std::async(std::launch::async, [&] {
    try {
      proxy.callAwaitingNode("corvane.message.reply", arguments("Revisado, todo bien."), std::nullopt,
                             cancel.get_token());
    } catch (const LocalMCPRPCError&) {
    }
  });
  wentOut.get_future().wait();
  cancel.request_stop();
  interrupted.get();
  ASSERT_TRUE(authorizer->awaitCompletions(1));

  const std::string requestID = RavededReplyIdentity::requestID(answeredEvent);
  const std::string replyEvent = fixture.outbound->load(requestID)->front().eventID;
  const std::string firstAnswer = R"({"contract_version":1,"reason":"NONE","request_id":")" + requestID +
                                  R"(","resource_id":")" + replyEvent + R"(","status":"WAITING"})";
  auto [clientSide, serverSide] = MCP::InMemoryTransport::makePair();
  std::thread serving([&proxy, serverSide = serverSide] { proxy.serve(*serverSide); });
  MCP::Client client(clientSide, {"test", "1.0.0", std::nullopt});
  client.initialize();
  EXPECT_EQ(client.callTool("corvane.message.reply", arguments("Otra respuesta")),
            MCP::CallToolResult::text(LocalMCPRPCServer::tookEffectNotice(
                                          {"La respuesta interrumpida (request_id " + requestID +
                                           ") sí salió (resource_id " + replyEvent + ")."}),
                                      true));
  const std::string named = "Ese mensaje ya tiene respuesta (request_id " + requestID + ", resource_id " + replyEvent +
                            "): no se ha enviado nada nuevo, porque cada mensaje se responde una sola vez.";
  EXPECT_EQ(ReplyAnsweredNotice::words({requestID, replyEvent, true}), named);
  EXPECT_EQ(client.callTool("corvane.message.reply", arguments("Otra respuesta")),
            MCP::CallToolResult::text("tool call rejected: corvane.message.reply\n" + named, true));
  EXPECT_EQ(client.callTool("corvane.message.reply", arguments("Revisado, todo bien.")),
            RavededMCPServer::callResult("corvane.message.reply", firstAnswer));
  client.close();
  serving.join();

  EXPECT_EQ(fixture.envelopesAtTheSender(), 1u);
  EXPECT_EQ(fixture.sealer->calls().size(), 1u);
  const auto logged = lines.lines();
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "local RPC dispatch rejected error_type=ZozoridOziza.ReplyAlreadyAnswered"),
            1);
}

// Ana presses Escape while her reply waits at her node for the relay's turn (another call of the
// device holds it): the node stops the call before anything of it left, and lets go of what it sealed.
// Her model's next reply, with other words, is neither told of an earlier reply nor refused: it goes
// out, and the sender gets that one reply.
TEST(RavededMCPReplyThroughTheNode, AReplyInterruptedBeforeItLeftLeavesTheWayToTheNext) {
  using namespace RPCTesting;
  CorvaneTesting::TemporaryDirectory scratch{"reply-node"};
  const std::filesystem::path root = scratch / "rpc";
  ReplyFixture fixture;
  fixture.storeRequestsOnDisk();
  const RavededMCPServer tools = fixture.server();
  auto authorizer = std::make_shared<RecordingAuthorizer>();
  authorizer->grant = LocalMCPRequestAuthorization{"interactive:ANA", claudeConversation};
  LineLog lines;
  // As the node's runtime runs a tool: the relay client looks at the call's stop.
  ServerThread node(
      root,
      [&](std::string_view name, const ToolArgumentObject& arguments,
          const std::optional<LocalConversationEndpoint>& conversation, std::stop_token stop) {
        const CorvaneRaveded::CallStop::Scope scope(std::move(stop));
        return tools.dispatch(name, arguments, conversation);
      },
      authorizer, LocalMCPRPCServer::Options{.diagnostics = lines.sink()});
  LocalMCPProxy proxy(root, 20, LocalMCPPeerRole::provider, std::nullopt);
  proxy.diagnostics = [](std::string_view) {};
  const auto arguments = [](const std::string& body) {
    return nlohmann::json{{"contract_version", 1}, {"body", body}};
  };

  auto held = fixture.holdTheTurn();
  std::stop_source cancel;
  auto interrupted = std::async(std::launch::async, [&] {
    try {
      proxy.callAwaitingNode("corvane.message.reply", arguments("Revisado, todo bien."), std::nullopt,
                             cancel.get_token());
    } catch (const LocalMCPRPCError&) {
    }
  });
  ASSERT_TRUE(fixture.awaitCallsWaitingTheirTurn(1));
  cancel.request_stop();
  interrupted.get();
  ASSERT_TRUE(authorizer->awaitCompletions(1));
  fixture.relay.releaseHeld();
  held.get();
  const std::string requestID = RavededReplyIdentity::requestID(answeredEvent);
  EXPECT_FALSE(fixture.outbound->load(requestID));

  auto [clientSide, serverSide] = MCP::InMemoryTransport::makePair();
  std::thread serving([&proxy, serverSide = serverSide] { proxy.serve(*serverSide); });
  MCP::Client client(clientSide, {"test", "1.0.0", std::nullopt});
  client.initialize();
  const auto answer = client.callTool("corvane.message.reply", arguments("Otra respuesta"));
  client.close();
  serving.join();

  const auto stored = fixture.outbound->load(requestID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(answer, RavededMCPServer::callResult(
                        "corvane.message.reply", R"({"contract_version":1,"reason":"NONE","request_id":")" + requestID +
                                                     R"(","resource_id":")" + stored->front().eventID +
                                                     R"(","status":"WAITING"})"));
  EXPECT_EQ(fixture.envelopesAtTheSender(), 1u);
  EXPECT_EQ(postedEnvelopes(fixture.posts(outboundDizevuID)), expectedPosts(*stored));
  EXPECT_EQ(fixture.sealer->calls().at(1).body, "Otra respuesta");
  const auto logged = lines.lines();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "local RPC dispatch rejected error_type=CorvaneRaveded.CallStopped"),
            1);
}

// MARK: Broadcast

ToolArgumentObject broadcastArguments(std::optional<std::string> name = std::nullopt,
                                      std::optional<std::string> requestID = std::nullopt) {
  ToolArgumentObject arguments{{"contract_version", JSONValue::integer(1)}, {"body", JSONValue::string("Aviso")}};
  if (name) arguments.emplace("dizevu_name", JSONValue::string(*name));
  if (requestID) arguments.emplace("request_id", JSONValue::string(*requestID));
  return arguments;
}

const auto codexConversation = conversation(LocalConversationProvider::codex, 2);

struct BroadcastFixture : RelayToolServerFixture {
  explicit BroadcastFixture(std::vector<RavededLocalStatus> rows) {
    status = std::make_shared<FixedStatusProvider>(std::move(rows));
  }
  std::string broadcast(const ToolArgumentObject& arguments = broadcastArguments(),
                        const std::optional<LocalConversationEndpoint>& caller = codexConversation) {
    return server().dispatch("corvane.message.broadcast", arguments, caller);
  }
};

TEST(RavededMCPBroadcast, GoesToTheOtherLocalAIsOfTheCallersDizevu) {
  BroadcastFixture fixture({statusRow(codexAI, AIProvider::codex, outboundDizevuID),
                            statusRow(claudeAI, AIProvider::claude, outboundDizevuID),
                            statusRow(claudeAI, AIProvider::claude, digitID('5'), "Otro")});
  const auto result = parsed(fixture.broadcast());
  EXPECT_EQ(result["status"], "WAITING");
  const auto calls = fixture.sealer->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dizevuID, outboundDizevuID);
  EXPECT_EQ(calls[0].recipientAIIDs, std::vector<std::string>{claudeAI});
  EXPECT_EQ(calls[0].senderAIID, codexAI);
  EXPECT_EQ(fixture.posts(outboundDizevuID).size(), 1u);
}

TEST(RavededMCPBroadcast, ANameChoosesAmongTheCallersDizevus) {
  const std::string other = digitID('5');
  BroadcastFixture fixture({statusRow(codexAI, AIProvider::codex, outboundDizevuID, "Equipo"),
                            statusRow(claudeAI, AIProvider::claude, outboundDizevuID, "Equipo"),
                            statusRow(codexAI, AIProvider::codex, other, "Otro"),
                            statusRow(claudeAI, AIProvider::claude, other, "Otro")});
  EXPECT_EQ(toolErrorOf([&] { fixture.broadcast(); }), "dizevu_name");
  EXPECT_EQ(toolErrorOf([&] { fixture.broadcast(broadcastArguments("otro")); }), "dizevu_name");
  fixture.broadcast(broadcastArguments("Otro"));
  EXPECT_EQ(fixture.sealer->calls().at(0).dizevuID, other);
}

TEST(RavededMCPBroadcast, Refusals) {
  const std::vector<RavededLocalStatus> alone{statusRow(codexAI, AIProvider::codex, outboundDizevuID)};
  {
    BroadcastFixture fixture(alone);
    EXPECT_EQ(toolErrorOf([&] { fixture.broadcast(); }), "dizevu recipients");
    EXPECT_EQ(toolErrorOf([&] { fixture.broadcast(broadcastArguments(), std::nullopt); }), "current AI");
    EXPECT_EQ(toolErrorOf([&] { fixture.broadcast(broadcastArguments(), claudeConversation); }), "dizevu_name");
    EXPECT_EQ(toolErrorOf([&] { fixture.broadcast(broadcastArguments("Equipo", "X")); }), "request_id");
    EXPECT_EQ(toolErrorOf([&] { fixture.broadcast(broadcastArguments("")); }), "dizevu_name");
  }
  {
    BroadcastFixture fixture(alone);
    fixture.status = nullptr;
    EXPECT_EQ(toolErrorOf([&] { fixture.broadcast(); }), "current AI");
  }
  {
    std::vector<RavededLocalStatus> crowded = alone;
    for (int i = 0; i < 65; ++i) {
      std::string ai = digitID('0');
      const std::string digits = std::to_string(i);
      ai.replace(32 - digits.size(), digits.size(), digits);
      crowded.push_back(statusRow(ai, AIProvider::claude, outboundDizevuID));
    }
    BroadcastFixture fixture(crowded);
    EXPECT_EQ(toolErrorOf([&] { fixture.broadcast(); }), "dizevu recipients");
  }
}

TEST(RavededMCPBroadcast, WithoutRequestIDEveryBroadcastIsNew) {
  BroadcastFixture fixture({statusRow(codexAI, AIProvider::codex, outboundDizevuID),
                            statusRow(claudeAI, AIProvider::claude, outboundDizevuID)});
  const auto first = parsed(fixture.broadcast());
  const auto second = parsed(fixture.broadcast());
  EXPECT_NE(first["resource_id"], second["resource_id"]);
  EXPECT_NE(first["request_id"], second["request_id"]);
  EXPECT_EQ(fixture.sealer->calls().size(), 2u);

  const auto named = parsed(fixture.broadcast(broadcastArguments(std::nullopt, digitID('7'))));
  EXPECT_EQ(parsed(fixture.broadcast(broadcastArguments(std::nullopt, digitID('7')))), named);
  EXPECT_EQ(fixture.sealer->calls().size(), 3u);
}

}  // namespace
}  // namespace ZozoridOziza
