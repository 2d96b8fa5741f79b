// What an inbox loop does before any assistant is involved: quarantined replies, turns an earlier
// attempt left behind, the reply publication they may still owe, and the conversation route.

#include <gtest/gtest.h>

#include "NodeTestSupport.hpp"
#include "RadedazAvu/InboxLoop.hpp"
#include "ZozoridOziza/RavededReplyIdentity.hpp"

namespace {

using namespace NodeTesting;
using ZozoridOziza::LocalConversationEndpoint;
using ZozoridOziza::LocalConversationProvider;

// Directory, title and last argument are the same for each endpoint, so tests tell endpoints apart
// by conversation id alone. Where one has to be newer than another, they pass a later time:
// 1'790'000'100 is 100 above the default.
LocalConversationEndpoint routedEndpoint(LocalConversationProvider provider, const std::string& uuid,
                                   std::uint64_t observedAt = 1'790'000'000) {
  return LocalConversationEndpoint(provider, uuid, "/home/ana/proyecto", "Esta conversación", observedAt,
                                   std::nullopt);
}

// Must stay different from kConversationA: the routing tests tell which conversation was chosen by
// comparing these two ids.
const std::string conversationB = "22222222-2222-4222-8222-222222222222";

// Leaves a reply as an earlier attempt would after sealing it and before publishing it, so the
// loop under test still owes the publication. The state outlives this local handle: the loop meets
// it later by the same key.
void prepareCustody(LoopHarness& harness, const std::string& id = kMessageID, const std::string& key = kMessageKey) {
  auto custody = harness.custody();
  // The reply is filed under the message key, but its request id is derived from the message id.
  // Callers must therefore pass an id and key of the same message. The step to prepared comes
  // second because it acts on the entry created here.
  custody.prepare(key, ZozoridOziza::RavededReplyIdentity::requestID(id), harness.registration.dizevuID,
                  DevavuzIdevadid::EngineResult("respuesta"));
  custody.markPrepared(key);
}

// Makes each publication attempt end with the given status and reason, and must be called before
// the pass that publishes. The answer echoes the call's own request id, so the helper works for
// any message.
void publishAnswers(LoopHarness& harness, const std::string& status, const std::string& reason) {
  // Both strings are captured by value because the handler runs during a later pass, when
  // temporaries passed as arguments are already gone.
  harness.tools.handlers["corvane.internal.message.publish"] = [status, reason](const ToolCall& call) {
    return operationResult(call.text("request_id"), status, reason);
  };
}

// Here the delivery update gets the harness's ordinary answer, so the report counts as staged and
// the message can be finished in one pass: one report, one acknowledgement and no deadline. The
// test after this one covers the answers that don't count.
TEST(InboxLoopRouting, AQuarantinedReplyWhoseReportIsStagedIsAcknowledgedAndNeverRouted) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(kMessageID, kMessageKey);
  auto custody = harness.custody();
  custody.prepare(kMessageKey, ZozoridOziza::RavededReplyIdentity::requestID(kMessageID), harness.registration.dizevuID,
                  DevavuzIdevadid::EngineResult("respuesta"));
  custody.markQuarantined(kMessageKey);
  int routed = 0;
  // A count of zero after the pass shows that the quarantine is settled before a conversation is
  // looked for, not merely before an assistant is built.
  harness.onRoute = [&] { ++routed; };

  harness.runPasses(1);

  EXPECT_EQ(harness.updates("NOT_DELIVERED"), std::vector<std::string>{kMessageID});
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
  EXPECT_EQ(routed, 0);
  EXPECT_TRUE(harness.engines->built.empty());
  EXPECT_FALSE(harness.retryDeadline(kMessageID));
}

// Acknowledging before the report is staged would finish the message with its sender never told.
// The loop therefore keeps the message and tries again after 60 seconds, and it doesn't count this
// as a failure.
TEST(InboxLoopRouting, AQuarantinedReplyWhoseReportIsNotStagedWaitsAMinuteWithoutANotice) {
  // Three ways of not being staged: an outright refusal, an answer that can't be parsed, and one
  // that asks for a confirmation. All three must lead to the same wait.
  for (const std::string answer : {"{\"status\":\"REJECTED\"}", "not json", "{\"status\":\"CONFIRMATION_REQUIRED\"}"}) {
    LoopHarness harness;
    harness.addMessage(kMessageID, kMessageKey);
    auto custody = harness.custody();
    custody.prepare(kMessageKey, ZozoridOziza::RavededReplyIdentity::requestID(kMessageID), harness.registration.dizevuID,
                    DevavuzIdevadid::EngineResult("respuesta"));
    custody.markQuarantined(kMessageKey);
    harness.tools.handlers["corvane.internal.delivery.update"] = [answer](const ToolCall&) { return answer; };
    // Read before the pass, as the delay is measured from here. Expecting exactly 60 relies on the
    // harness clock not moving until the deadline is set.
    const Date start = harness.clock.now();

    harness.runPasses(1);

    EXPECT_EQ(harness.retryDelay(kMessageID, start), 60) << answer;
    EXPECT_TRUE(harness.tools.calls("corvane.message.ack").empty()) << answer;
    EXPECT_TRUE(harness.notices().empty()) << answer;
    EXPECT_EQ(harness.loop().state().consecutiveFailures, 0) << answer;
  }
}

// Every combination of the ledger's state, whether a reply is expected and what reconciling the
// reply's publication finds, with what the attempt then does.
TEST(InboxLoopRouting, EarlierOutcomesByLedgerStateReplyExpectedAndReconcileOutcome) {
  // A message of its own: one that another test of this process stopped is told as stopped by this run.
  const std::string messageID = hexID(0x4b);
  // The ledger entry and the reply in custody are found by this key, while retry deadlines and
  // delivery reports go by the message id. Both come from the same number, so they stay a pair.
  const std::string messageKey = hashOf(0x4b);
  // Apart from none, each value starts from the same prepared reply; the name tells what the
  // publication attempt then finds. The order shows in the failure labels, where missingOutbox
  // prints as 2.
  enum class Custody { none, published, missingOutbox, quarantined };
  struct Row {
    std::string state;  // "" for no ledger entry
    bool replyExpected;
    Custody custody;
    // expectations
    std::string stateAfter;
    bool acknowledged;
    // Seconds from the start of the pass to the next attempt; nullopt means that no deadline may
    // be left at all.
    std::optional<double> retry;
    bool parkedNotice;
    std::size_t notDeliveredReports;
    std::size_t publishCalls;
  };
  // An INVOKING turn is rescued only by a reply that can be published; otherwise it becomes
  // AMBIGUOUS and waits 300 seconds. A COMPLETED turn stays COMPLETED: a failed publication only
  // delays the acknowledgement by 30 seconds, and with no reply in custody it is acknowledged at
  // once. PRE_INVOKE and no entry mean that nothing ran yet, so a turn runs and its own reply
  // accounts for the one publish call. DECLINED waits like a parked turn but without a notice.
  const std::vector<Row> rows{
      {"INVOKING", true, Custody::published, "COMPLETED", true, std::nullopt, false, 0, 1},
      {"INVOKING", true, Custody::none, "AMBIGUOUS", false, 300, true, 0, 0},
      {"INVOKING", true, Custody::missingOutbox, "AMBIGUOUS", false, 300, true, 0, 1},
      {"INVOKING", true, Custody::quarantined, "AMBIGUOUS", false, 300, true, 1, 1},
      {"INVOKING", false, Custody::none, "AMBIGUOUS", false, 300, true, 0, 0},
      {"COMPLETED", true, Custody::published, "COMPLETED", true, std::nullopt, false, 0, 1},
      {"COMPLETED", true, Custody::none, "COMPLETED", true, std::nullopt, false, 0, 0},
      {"COMPLETED", true, Custody::missingOutbox, "COMPLETED", false, 30, false, 0, 1},
      {"COMPLETED", true, Custody::quarantined, "COMPLETED", false, 30, false, 1, 1},
      {"COMPLETED", false, Custody::none, "COMPLETED", true, std::nullopt, false, 0, 0},
      {"AMBIGUOUS", true, Custody::none, "AMBIGUOUS", false, 300, true, 0, 0},
      {"DECLINED", true, Custody::none, "DECLINED", false, 300, false, 0, 0},
      {"PRE_INVOKE", true, Custody::none, "COMPLETED", true, std::nullopt, false, 0, 1},
      {"", true, Custody::none, "COMPLETED", true, std::nullopt, false, 0, 1},
  };
  for (const auto& row : rows) {
    // The third row, for example, is labelled "INVOKING reply 2", which is enough to find it in
    // the table when an expectation fails.
    const std::string label = (row.state.empty() ? std::string("none") : row.state) +
                              (row.replyExpected ? " reply " : " no reply ") +
                              std::to_string(static_cast<int>(row.custody));
    // A new harness for each row keeps ledger entries, custody, handlers and recorded calls from
    // leaking into the next one, which matters because all rows use the same message.
    LoopHarness harness;
    // Needed by the rows that get as far as running a turn, those with PRE_INVOKE or no ledger
    // entry.
    harness.engines->runtime = ScriptedEngines::trusted();
    // Held by reference so that the body changed below is the one the loop reads.
    auto& message = harness.addMessage(messageID, messageKey);
    // The marker in the body is what tells the loop that no reply is expected.
    if (!row.replyExpected) message.body = "ok [NO_REPLY_REQUIRED]";
    if (!row.state.empty()) harness.ledgerEntry(messageID, messageKey, row.state);
    if (row.custody != Custody::none) prepareCustody(harness, messageID, messageKey);
    // Both failing cases answer REJECTED, so the reason alone separates them: INVALID_STATE leads
    // to no NOT_DELIVERED report, UNSUPPORTED_VERSION to one.
    if (row.custody == Custody::missingOutbox) publishAnswers(harness, "REJECTED", "INVALID_STATE");
    if (row.custody == Custody::quarantined) publishAnswers(harness, "REJECTED", "UNSUPPORTED_VERSION");
    const Date start = harness.clock.now();

    harness.runPasses(1);

    EXPECT_EQ(harness.ledger->state(messageKey), row.stateAfter) << label;
    EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), row.acknowledged ? 1u : 0u) << label;
    EXPECT_EQ(harness.retryDelay(messageID, start), row.retry) << label;
    const std::string answerStep =
        " Para que se responda, pide a codex en una conversación que lea sus mensajes pendientes de Corvane y "
        "conteste al remitente.";
    // A turn left started by a run that ended is parked as what it was: Corvane closed while it ran.
    const std::vector<std::string> parked{
        row.state == "INVOKING"
            ? "Corvane se cerró mientras codex respondía un mensaje, antes de que terminara. Para no responderlo "
              "dos veces no se volverá a intentar automáticamente." + answerStep
            : "Corvane necesita atención: una tarea de codex quedó aparcada." + answerStep +
                  " El trabajador de Codex usa el modelo y el proveedor predeterminados de Codex con tu sesión de "
                  "Codex; no lee ~/.codex/config.toml."};
    // The whole list is compared, so a second notice or a different wording fails too. The
    // INVOKING rows expect the text about Corvane closing, the AMBIGUOUS row the general one.
    EXPECT_EQ(harness.notices(), row.parkedNotice ? parked : std::vector<std::string>{}) << label;
    EXPECT_EQ(harness.updates("NOT_DELIVERED").size(), row.notDeliveredReports) << label;
    EXPECT_EQ(harness.tools.calls("corvane.internal.message.publish").size(), row.publishCalls) << label;
  }
}

// Unlike a parked or quarantined message, this attempt does count as a failure. It also leaves no
// return route behind.
TEST(InboxLoopRouting, AnOllamaRegistrationFailsEveryMessageAndRetriesItEveryThirtySeconds) {
  LoopHarness harness(CorvaneRaveded::AIProvider::ollamaBeta);
  harness.addMessage(kMessageID, kMessageKey);
  const Date start = harness.clock.now();
  harness.runPasses(1);
  EXPECT_EQ(harness.retryDelay(kMessageID, start), 30);
  EXPECT_EQ(harness.loop().state().consecutiveFailures, 1);
  EXPECT_TRUE(harness.routes->document().returnRoutes.empty());
}

// The stored latest conversation is A, but only B is among the authenticated sessions. The loop
// has to replace the stored binding as well as deliver to B, or the next message would start from
// the closed conversation again.
TEST(InboxLoopRouting, ANewClaudeMessageGoesToTheNewestOpenSessionWhenTheLatestHasClosed) {
  LoopHarness harness(CorvaneRaveded::AIProvider::claude);
  harness.addMessage(kMessageID, kMessageKey);
  harness.routes->bindLatest(routedEndpoint(LocalConversationProvider::claude, kConversationA));
  harness.engines->latestSession = routedEndpoint(LocalConversationProvider::claude, conversationB, 1'790'000'100);
  harness.engines->authenticatedSessions = {conversationB};

  harness.runPasses(1);

  // Stops the test here if there is no latest conversation, since the next line dereferences the
  // optional.
  ASSERT_TRUE(harness.routes->snapshot().latest);
  EXPECT_EQ(harness.routes->snapshot().latest->conversationID(), conversationB);
  ASSERT_TRUE(harness.engines->visibleEndpoint);
  EXPECT_EQ(harness.engines->visibleEndpoint->conversationID(), conversationB);
  EXPECT_EQ(harness.engines->built, std::vector<std::string>{"claudeVisible"});
}

// A newer session is no reason to move: B was seen 100 later than A, yet A keeps the message
// because its session is still authenticated.
TEST(InboxLoopRouting, AClaudeLatestConversationWithALiveSessionIsLeftAsItIs) {
  LoopHarness harness(CorvaneRaveded::AIProvider::claude);
  harness.addMessage(kMessageID, kMessageKey);
  harness.routes->bindLatest(routedEndpoint(LocalConversationProvider::claude, kConversationA));
  harness.engines->latestSession = routedEndpoint(LocalConversationProvider::claude, conversationB, 1'790'000'100);
  harness.engines->authenticatedSessions = {kConversationA, conversationB};
  harness.runPasses(1);
  EXPECT_EQ(harness.routes->snapshot().latest->conversationID(), kConversationA);
  EXPECT_EQ(harness.engines->visibleEndpoint->conversationID(), kConversationA);
}

// The outbound record ties the answered event to A, and that outweighs both the stored latest and
// the newest session, which are B. Delivering to A must not rebind the latest, or unrelated new
// messages would start following an old thread.
TEST(InboxLoopRouting, AClaudeReplyFollowsTheEventItAnswersAndLeavesTheLatestAlone) {
  LoopHarness harness(CorvaneRaveded::AIProvider::claude);
  const std::string answered = hexID(0x99);
  harness.addMessage(kMessageID, kMessageKey).replyTo = answered;
  harness.routes->recordOutbound(answered, routedEndpoint(LocalConversationProvider::claude, kConversationA));
  harness.routes->bindLatest(routedEndpoint(LocalConversationProvider::claude, conversationB, 1'790'000'100));
  harness.engines->latestSession = routedEndpoint(LocalConversationProvider::claude, conversationB, 1'790'000'100);
  harness.engines->authenticatedSessions = {kConversationA};
  harness.runPasses(1);
  EXPECT_EQ(harness.engines->visibleEndpoint->conversationID(), kConversationA);
  EXPECT_EQ(harness.routes->snapshot().latest->conversationID(), conversationB);
}

TEST(InboxLoopRouting, ASessionWatcherSkipsMessagesOfOtherConversationsSilently) {
  // The message is either bound to another conversation or to none at all; a watcher must not
  // claim it in the second case either.
  for (const bool assigned : {true, false}) {
    LoopHarness harness(CorvaneRaveded::AIProvider::claude);
    harness.requiredConversationID = kConversationA;
    harness.addMessage(kMessageID, kMessageKey);
    if (assigned) harness.routes->bindLatest(routedEndpoint(LocalConversationProvider::claude, conversationB));
    harness.runPasses(2);
    // Two reads in two passes show that skipping sets no deadline: the watcher looks again each
    // time, so it would notice if the message became its own.
    EXPECT_EQ(harness.tools.calls("corvane.message.get").size(), 2u);
    EXPECT_TRUE(harness.engines->built.empty());
    EXPECT_FALSE(harness.retryDeadline(kMessageID));
    EXPECT_TRUE(harness.tools.calls("corvane.message.ack").empty());
    EXPECT_TRUE(harness.notices().empty());
    EXPECT_EQ(harness.loop().state().consecutiveFailures, 0);
  }
}

// What another conversation's turn left behind is that conversation's loop's to settle: a session
// watcher passing over the message touches none of it, even where the tools would refuse it (as
// the node refuses a watcher another conversation's reply), and counts nothing as a failure.
TEST(InboxLoopRouting, ASessionWatcherLeavesWhatAnotherConversationsTurnLeftBehind) {
  // A reply is kept when custody was prepared but never marked; its text can then still be read
  // back. Marking it prepared or quarantined ends that, as the keptReply expectation below relies
  // on.
  enum class Custody { none, kept, prepared, quarantined };
  struct Row {
    std::string name;
    std::string ledgerState;
    Custody custody;
  };
  const std::vector<Row> rows{
      {"parked turn with its reply kept", "AMBIGUOUS", Custody::kept},
      {"interrupted turn with its reply kept", "INVOKING", Custody::kept},
      {"interrupted turn without a reply", "INVOKING", Custody::none},
      {"completed turn with its reply prepared", "COMPLETED", Custody::prepared},
      {"quarantined reply", "COMPLETED", Custody::quarantined},
  };
  for (const auto& row : rows) {
    LoopHarness harness(CorvaneRaveded::AIProvider::claude);
    harness.requiredConversationID = kConversationA;
    harness.addMessage(kMessageID, kMessageKey);
    // Binds the message to B while the watcher is limited to A, which is what makes every row
    // someone else's business.
    harness.routes->bindLatest(routedEndpoint(LocalConversationProvider::claude, conversationB));
    harness.ledgerEntry(kMessageID, kMessageKey, row.ledgerState, {"claude-dizevu-worker", "1"});
    if (row.custody != Custody::none) {
      auto custody = harness.custody();
      custody.prepare(kMessageKey, ZozoridOziza::RavededReplyIdentity::requestID(kMessageID),
                      harness.registration.dizevuID, DevavuzIdevadid::EngineResult("respuesta"));
      if (row.custody == Custody::prepared) custody.markPrepared(kMessageKey);
      if (row.custody == Custody::quarantined) custody.markQuarantined(kMessageKey);
    }
    // A refusal makes a wrong attempt visible: it would be recorded as a call and could also
    // surface as a failure or a diagnostic.
    harness.tools.handlers["corvane.internal.message.prepare"] = [](const ToolCall& call) {
      return operationResult(call.text("request_id"), "REJECTED", "NOT_AUTHORISED");
    };

    harness.runPasses(2);

    EXPECT_EQ(harness.tools.calls("corvane.message.get").size(), 2u) << row.name;
    for (const char* tool : {"corvane.internal.message.prepare", "corvane.internal.message.publish", "corvane.message.ack"}) {
      EXPECT_TRUE(harness.tools.calls(tool).empty()) << row.name << ": " << tool;
    }
    EXPECT_EQ(harness.ledger->state(kMessageKey), row.ledgerState) << row.name;
    EXPECT_EQ(harness.custody().keptReply(kMessageKey),
              row.custody == Custody::kept ? std::optional<std::string>("respuesta") : std::nullopt)
        << row.name;
    EXPECT_TRUE(harness.engines->built.empty()) << row.name;
    EXPECT_FALSE(harness.retryDeadline(kMessageID)) << row.name;
    EXPECT_EQ(harness.loop().state().consecutiveFailures, 0) << row.name;
    // Calling front() on an empty list would be undefined, but googletest evaluates the streamed
    // message only when the expectation fails, and then the list has an entry.
    EXPECT_TRUE(harness.diagnostics.empty()) << row.name << ": " << harness.diagnostics.front();
    EXPECT_TRUE(harness.notices().empty()) << row.name;
  }
}

// The counterpart of the two tests above: with the binding and the required conversation both A,
// and its session open, the same kind of loop delivers to the visible session and acknowledges
// once.
TEST(InboxLoopRouting, ASessionWatcherDeliversTheMessagesOfItsOwnConversation) {
  LoopHarness harness(CorvaneRaveded::AIProvider::claude);
  harness.requiredConversationID = kConversationA;
  harness.addMessage(kMessageID, kMessageKey);
  harness.routes->bindLatest(routedEndpoint(LocalConversationProvider::claude, kConversationA));
  harness.engines->authenticatedSessions = {kConversationA};
  harness.runPasses(1);
  EXPECT_EQ(harness.engines->built, std::vector<std::string>{"claudeVisible"});
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
}

}  // namespace
