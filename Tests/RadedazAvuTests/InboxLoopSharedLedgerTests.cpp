// Two inbox loops over one registration and one ledger folder, each with its own ledger object, as the
// application's node and a session watcher run them: one runs a background turn while the other makes
// passes over the same message. A background reply whose preparation meets a failing relay. And a
// message that this device holds for several of its AIs, which each loop takes as its own AI's.

#include <gtest/gtest.h>

#include "NodeTestSupport.hpp"
#include "RadedazAvu/InboxLoop.hpp"
#include "ZozoridOziza/OutboundRequestStore.hpp"

namespace {

using namespace NodeTesting;
using DevavuzIdevadid::EngineInvocationOutcome;
using ZozoridOziza::LocalConversationEndpoint;
using ZozoridOziza::LocalConversationProvider;
using ZozoridOziza::ReplyCustodyStatus;

const std::string kSharedMessageID = hexID(0x2d);
const std::string kSharedMessageKey = hashOf(0x2d);
const std::string watchedConversation = "22222222-2222-4222-8222-222222222222";
const std::string otherConversation = "33333333-3333-4333-8333-333333333333";

// A second loop beside a harness's: the same profile folder, tools, route store and notices, its own
// ledger object and assistants. `requiredConversationID` makes it a session watcher's loop.
class CompanionLoop {
 public:
  ScriptedEngines engines;
  std::shared_ptr<ScriptedEngines> enginesPointer{std::shared_ptr<ScriptedEngines>(), &engines};
  std::shared_ptr<DevavuzIdevadid::InvocationLedger> ledger;

  CompanionLoop(LoopHarness& harness, std::optional<std::string> requiredConversationID) {
    ledger = std::make_shared<DevavuzIdevadid::InvocationLedger>(harness.profile.ledgerRoot(), harness.clock.function());
    RadedazAvu::InboxLoopInputs inputs{harness.tools.dispatcher(), harness.registration, ledger, harness.session(),
                                       harness.processes, std::move(requiredConversationID)};
    RadedazAvu::InboxLoopEnvironment environment;
    environment.now = harness.clock.function();
    environment.monotonicNow = harness.clock.monotonicFunction();
    environment.pause = [this](std::chrono::duration<double>, std::stop_token) {
      if (++passes_ >= target_) throw DevavuzIdevadid::CancellationError();
    };
    environment.retryPause = [](std::chrono::duration<double>, std::stop_token) {};
    environment.engines = enginesPointer;
    environment.defaults = harness.defaults;
    environment.diagnostics = [](std::string_view) {};
    environment.routes = [routes = harness.routes] { return routes; };
    loop_ = std::make_unique<RadedazAvu::InboxLoop>(harness.profile, std::move(inputs), std::move(environment));
  }

  // Runs `count` more passes of the same loop.
  void runPasses(int count) {
    target_ = passes_ + count;
    try {
      loop_->run(stop_.get_token());
    } catch (const DevavuzIdevadid::CancellationError&) {
    }
  }
  const RadedazAvu::InboxLoop::State& state() const { return loop_->state(); }

 private:
  std::unique_ptr<RadedazAvu::InboxLoop> loop_;
  std::stop_source stop_;
  int passes_ = 0;
  int target_ = 0;
};

// The node's loop runs the background turn; a session watcher of another conversation passes over the
// message before and after the reply is in custody. The watcher neither parks the turn nor settles
// its reply: the turn completes, the reply is published once, the message acknowledged once, and
// nobody is told that anything was parked.
TEST(InboxLoopSharedLedger, AWatcherPassingDuringTheNodesTurnLeavesItToFinish) {
  LoopHarness node;
  node.engines->runtime = ScriptedEngines::trusted();
  node.addMessage(kSharedMessageID, kSharedMessageKey);
  CompanionLoop watcher(node, otherConversation);
  std::vector<std::string> statesSeen;
  node.engines->script.beforeCustody = [&] {
    watcher.runPasses(2);
    statesSeen.push_back(watcher.ledger->state(kSharedMessageKey));
  };
  node.engines->script.afterCustody = [&] {
    watcher.runPasses(2);
    statesSeen.push_back(watcher.ledger->state(kSharedMessageKey));
  };

  node.runPasses(1);

  EXPECT_EQ(statesSeen, (std::vector<std::string>{"INVOKING", "INVOKING"}));
  EXPECT_EQ(node.ledger->state(kSharedMessageKey), "COMPLETED");
  EXPECT_EQ(node.tools.calls("corvane.internal.message.prepare").size(), 1u);
  EXPECT_EQ(node.tools.calls("corvane.internal.message.publish").size(), 1u);
  EXPECT_EQ(node.tools.calls("corvane.message.ack").size(), 1u);
  EXPECT_EQ(node.custody().load(kSharedMessageKey)->status, ReplyCustodyStatus::published);
  EXPECT_TRUE(node.notices().empty());
  EXPECT_EQ(node.updates("COMPLETED"), std::vector<std::string>{kSharedMessageID});
  EXPECT_TRUE(watcher.engines.built.empty());
  EXPECT_TRUE(watcher.state().retryDeadlines.empty());
  EXPECT_EQ(watcher.state().consecutiveFailures, 0);
}

// The other way round: the session watcher's loop runs the turn of a message assigned to its
// conversation (no open session: a background worker), and the node's loop passes meanwhile. The
// node finds the turn in flight and tries later, without a notice; the watcher finishes it.
TEST(InboxLoopSharedLedger, TheNodePassingDuringAWatchersTurnFindsItInFlight) {
  LoopHarness watcher(CorvaneRaveded::AIProvider::claude);
  watcher.requiredConversationID = watchedConversation;
  watcher.engines->runtime = ScriptedEngines::trusted("/opt/tools/claude");
  watcher.addMessage(kSharedMessageID, kSharedMessageKey);
  watcher.routes->bindLatest(LocalConversationEndpoint(LocalConversationProvider::claude, watchedConversation,
                                                       "/home/ana/proyecto", "Sesión", 1'790'000'000, std::nullopt),
                             {});
  CompanionLoop node(watcher, std::nullopt);
  node.engines.runtime = watcher.engines->runtime;
  watcher.engines->script.beforeCustody = [&] { node.runPasses(2); };
  const auto start = watcher.clock.monotonic();

  watcher.runPasses(1);

  EXPECT_EQ(watcher.engines->built, std::vector<std::string>{"claudeBackground"});
  EXPECT_EQ(watcher.ledger->state(kSharedMessageKey), "COMPLETED");
  EXPECT_EQ(watcher.tools.calls("corvane.internal.message.publish").size(), 1u);
  EXPECT_EQ(watcher.tools.calls("corvane.message.ack").size(), 1u);
  EXPECT_TRUE(watcher.notices().empty());
  EXPECT_EQ(node.state().consecutiveFailures, 0);
  ASSERT_TRUE(node.state().retryDeadlines.contains(kSharedMessageID));
  EXPECT_EQ(node.state().retryDeadlines.at(kSharedMessageID) - start, seconds(RadedazAvu::InboxLoop::inFlightRetry));
}

// The relay fails once while the worker's reply is sealed: the preparation is asked again after 1 s,
// within the turn, and the reply goes out once; nothing is parked and the worker runs once.
TEST(InboxLoopSharedLedger, ARelayFailureWhileTheReplyIsPreparedIsRetriedWithinTheTurn) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(kSharedMessageID, kSharedMessageKey);
  int prepareCalls = 0;
  harness.tools.handlers["corvane.internal.message.prepare"] = [&](const ToolCall& call) -> std::string {
    if (++prepareCalls == 1) throw relayOutOfReach();
    return operationResult(call.text("request_id"), "PREPARED");
  };

  harness.runPasses(1);

  EXPECT_EQ(harness.engines->prompts.size(), 1u);
  EXPECT_EQ(prepareCalls, 2);
  EXPECT_EQ(harness.retryPauses, std::vector<double>{1});
  EXPECT_EQ(harness.ledger->state(kSharedMessageKey), "COMPLETED");
  EXPECT_EQ(harness.tools.calls("corvane.internal.message.publish").size(), 1u);
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
  EXPECT_TRUE(harness.notices().empty());
}

// The preparation is refused for good: the request id already holds another reply. It is tried once
// within the turn, with no repeat; the turn is parked. The next attempt meets the same refusal and
// lets the kept text go, so that no later pass offers it again.
TEST(InboxLoopSharedLedger, AConflictingPreparationIsNotRepeatedAndItsKeptReplyGoes) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(kSharedMessageID, kSharedMessageKey);
  harness.tools.handlers["corvane.internal.message.prepare"] = [&](const ToolCall&) -> std::string {
    throw ZozoridOziza::OutboundRequestStoreError::conflictingRequest();
  };
  harness.betweenPasses = [&](int pass) {
    if (pass == 1) {
      EXPECT_EQ(harness.tools.calls("corvane.internal.message.prepare").size(), 1u);
      EXPECT_TRUE(harness.retryPauses.empty());
      EXPECT_EQ(harness.ledger->state(kSharedMessageKey), "AMBIGUOUS");
      EXPECT_EQ(harness.custody().keptReply(kSharedMessageKey), std::optional<std::string>("respuesta"));
    }
    harness.clock.advance(RadedazAvu::InboxLoop::parkedRetry);
  };

  harness.runPasses(3);

  EXPECT_EQ(harness.engines->prompts.size(), 1u);
  EXPECT_EQ(harness.tools.calls("corvane.internal.message.prepare").size(), 2u);
  EXPECT_TRUE(harness.retryPauses.empty());
  for (const auto& line : harness.diagnostics) {
    EXPECT_EQ(line.find("reply preparation failed, repeating"), std::string::npos) << line;
  }
  EXPECT_EQ(harness.custody().keptReply(kSharedMessageKey), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(harness.profile.replyCustodyRoot() / (kSharedMessageKey + ".reply")));
  EXPECT_EQ(harness.custody().load(kSharedMessageKey)->status, ReplyCustodyStatus::preparing);
  EXPECT_EQ(harness.ledger->state(kSharedMessageKey), "AMBIGUOUS");
  EXPECT_TRUE(harness.tools.calls("corvane.internal.message.publish").empty());
  EXPECT_TRUE(harness.tools.calls("corvane.message.ack").empty());
}

// The shared message, whose reply the relay refuses to seal until `relayAnswers`: its turn is parked
// with the reply kept. An acknowledged message is no longer listed, as the store stops listing it.
void parkUntilTheRelayAnswers(LoopHarness& harness, const bool& relayAnswers) {
  harness.addMessage(kSharedMessageID, kSharedMessageKey);
  harness.tools.handlers["corvane.internal.message.prepare"] = [&relayAnswers](const ToolCall& call) -> std::string {
    if (!relayAnswers) throw relayOutOfReach();
    return operationResult(call.text("request_id"), "PREPARED");
  };
  harness.tools.handlers["corvane.message.ack"] = [&harness](const ToolCall& call) -> std::string {
    std::erase(harness.tools.listed, call.text("message_id"));
    return operationResult(call.text("request_id"), "COMPLETED");
  };
}

// The relay stays away past the turn's deadline: the turn is parked, but the worker's reply is kept
// and goes out, once, on a later attempt once the relay answers again. The worker never runs again.
// Once the reply is out the message is done as after a completed turn: reported COMPLETED and
// acknowledged, once, while the ledger entry stays parked. Ten minutes on, the re-emission of the
// delivery truth keeps the COMPLETED that the published reply earned.
TEST(InboxLoopSharedLedger, AReplyWhosePreparationOutlastedTheTurnStillGoesOutOnce) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  bool relayAnswers = false;
  parkUntilTheRelayAnswers(harness, relayAnswers);
  harness.betweenPasses = [&](int pass) {
    if (pass == 1) {
      EXPECT_EQ(harness.ledger->state(kSharedMessageKey), "AMBIGUOUS");
      EXPECT_EQ(harness.custody().keptReply(kSharedMessageKey), std::optional<std::string>("respuesta"));
      relayAnswers = true;
      harness.clock.advance(RadedazAvu::InboxLoop::parkedRetry);
    }
    if (pass == 4) harness.clock.advance(RadedazAvu::InboxLoop::reemissionInterval);
  };

  harness.runPasses(5);

  EXPECT_EQ(harness.engines->prompts.size(), 1u);
  EXPECT_EQ(harness.tools.calls("corvane.internal.message.publish").size(), 1u);
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
  std::vector<std::string> states;
  for (const auto& call : harness.tools.calls("corvane.internal.delivery.update")) {
    if (call.text("message_id") == kSharedMessageID) states.push_back(call.text("state"));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"DELIVERED", "COMPLETED", "COMPLETED"}));
  EXPECT_FALSE(harness.loop().state().retryDeadlines.contains(kSharedMessageID));
  EXPECT_EQ(harness.custody().load(kSharedMessageKey)->status, ReplyCustodyStatus::published);
  EXPECT_EQ(harness.custody().keptReply(kSharedMessageKey), std::nullopt);
  EXPECT_EQ(harness.ledger->state(kSharedMessageKey), "AMBIGUOUS");
  const auto prepared = harness.tools.calls("corvane.internal.message.prepare");
  ASSERT_FALSE(prepared.empty());
  EXPECT_EQ(prepared.back().text("body"), "respuesta");
  EXPECT_EQ(prepared.back().text("reply_to_event_id"), kSharedMessageID);
}

// The kept reply goes out but the acknowledgement after it fails: the next attempt finds the reply
// published and acknowledges without publishing or running anything again.
TEST(InboxLoopSharedLedger, AKeptReplyWhoseAcknowledgementFailedIsAcknowledgedOnTheNextAttempt) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(kSharedMessageID, kSharedMessageKey);
  bool relayAnswers = false;
  int acknowledgements = 0;
  harness.tools.handlers["corvane.internal.message.prepare"] = [&](const ToolCall& call) -> std::string {
    if (!relayAnswers) throw std::runtime_error("wire directory unavailable");
    return operationResult(call.text("request_id"), "PREPARED");
  };
  harness.tools.handlers["corvane.message.ack"] = [&](const ToolCall& call) -> std::string {
    if (++acknowledgements == 1) throw std::runtime_error("relay unavailable");
    std::erase(harness.tools.listed, call.text("message_id"));
    return operationResult(call.text("request_id"), "COMPLETED");
  };
  harness.betweenPasses = [&](int pass) {
    if (pass == 1) relayAnswers = true;
    harness.clock.advance(RadedazAvu::InboxLoop::parkedRetry);
  };

  harness.runPasses(4);

  EXPECT_EQ(harness.engines->prompts.size(), 1u);
  EXPECT_EQ(harness.tools.calls("corvane.internal.message.publish").size(), 1u);
  EXPECT_EQ(acknowledgements, 2);
  EXPECT_EQ(harness.custody().load(kSharedMessageKey)->status, ReplyCustodyStatus::published);
  EXPECT_EQ(harness.ledger->state(kSharedMessageKey), "AMBIGUOUS");
  EXPECT_FALSE(harness.loop().state().retryDeadlines.contains(kSharedMessageID));
}

// A loop lists, reads and reports its messages as its own AI's: the tool server answers with the
// envelope sealed for that AI and the request id of that AI's reply, which the worker's reply takes.
TEST(InboxLoopSharedLedger, ALoopTakesAMessageAsItsOwnAIsEnvelopeAndRepliesUnderItsRequestID) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(kSharedMessageID, kSharedMessageKey).replyRequestID = hexID(0x77);

  harness.runPasses(1);

  const std::string& aiID = harness.registration.aiID;
  for (const char* tool : {"corvane.messages.list", "corvane.message.get", "corvane.internal.delivery.update"}) {
    const auto calls = harness.tools.calls(tool);
    ASSERT_FALSE(calls.empty()) << tool;
    for (const auto& call : calls) EXPECT_EQ(call.text("recipient_ai_id"), aiID) << tool;
  }
  const auto prepared = harness.tools.calls("corvane.internal.message.prepare");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].text("request_id"), hexID(0x77));
  EXPECT_EQ(harness.tools.calls("corvane.internal.message.publish").at(0).text("request_id"), hexID(0x77));
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").at(0).text("payload_hash"), kSharedMessageKey);
  EXPECT_EQ(harness.ledger->state(kSharedMessageKey), "COMPLETED");
}

}  // namespace
