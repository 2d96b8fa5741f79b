// What the outcome of a turn means for the message and the person: retry dates, notices, the
// publication of a background reply, the acknowledgement and what follows it, and the relay's copy of
// a message parked for good.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "NodeTestSupport.hpp"
#include "../ZozoridOzizaTests/InboundRelayFixture.hpp"
#include "RadedazAvu/InboxLoop.hpp"
#include "RadedazAvu/PersonNotifications.hpp"
#include "ZozoridOziza/RavededReplyIdentity.hpp"
#include "ZozoridOziza/WorkerLivenessEvidence.hpp"

namespace {

using namespace NodeTesting;
using DevavuzIdevadid::EnginePreflight;
using DevavuzIdevadid::EngineInvocationOutcome;
using ZozoridOziza::LocalConversationEndpoint;
using ZozoridOziza::LocalConversationProvider;

const std::string waiting = "Corvane tiene un mensaje esperando para codex.";
// A Codex worker's notices say which settings it runs with.
const std::string codexWorkerNote =
    " El trabajador de Codex usa el modelo y el proveedor predeterminados de Codex con tu sesión de Codex; "
    "no lee ~/.codex/config.toml.";
const std::string answerStep =
    " Para que se responda, pide a codex en una conversación que lea sus mensajes pendientes de Corvane y conteste "
    "al remitente.";
const std::string parked =
    "Corvane necesita atención: una tarea de codex quedó aparcada." + answerStep + codexWorkerNote;
const std::string unavailable =
    "Corvane necesita atención: codex no está disponible. Comprueba en una terminal que `codex --version` responde; "
    "sus mensajes esperan y se responderán en cuanto codex vuelva a estar disponible." + codexWorkerNote;
const std::string failedMessage = "Corvane no puede procesar un mensaje para codex.";

LocalConversationEndpoint codexConversation() {
  return LocalConversationEndpoint(LocalConversationProvider::codex, kConversationA, "/home/ana/proyecto", "Tarea",
                                   1'790'000'000, std::nullopt);
}

bool livenessRecorded(const LoopHarness& harness) {
  return std::filesystem::exists(
      ZozoridOziza::WorkerLivenessEvidence::url(harness.profile.stateRoot(), harness.registration.aiID));
}

// One fresh message, one attempt, and everything the disposition did.
TEST(InboxLoopDisposition, EveryOutcomeWithItsRetryNoticeAndCount) {
  struct Row {
    std::string name;
    std::function<void(LoopHarness&)> setUp;
    std::optional<double> retry;
    std::vector<std::string> notices;
    int failures;
    bool acknowledged;
  };
  const auto trusted = [](LoopHarness& harness) { harness.engines->runtime = ScriptedEngines::trusted(); };
  const std::vector<Row> rows{
      {"held busy",
       [&](LoopHarness& h) {
         trusted(h);
         h.engines->script.preflight = EnginePreflight::held("linked conversation is busy");
       },
       2, {}, 0, false},
      {"held for approval",
       [&](LoopHarness& h) {
         trusted(h);
         h.engines->script.preflight = EnginePreflight::held("waiting for the person's approval");
       },
       60, {waiting}, 0, false},
      {"worker unavailable", [](LoopHarness&) {}, 30, {}, 1, false},
      {"identity unbound",
       [&](LoopHarness& h) {
         trusted(h);
         auto other = h.session();
         other.aiID = hexID(0xa2);
         h.ledger->importEvent({kMessageID, kMessageKey, h.registration.dizevuID}, other, {"codex-dizevu-worker", "1"});
       },
       300, {parked}, 0, false},
      {"refused",
       [&](LoopHarness& h) {
         trusted(h);
         h.ledger->importEvent({hexID(0x77), kMessageKey, h.registration.dizevuID}, h.session(), {"codex-dizevu-worker", "1"});
       },
       300, {parked}, 0, false},
      {"parked ambiguous",
       [&](LoopHarness& h) {
         trusted(h);
         h.engines->script.invoke = [](const auto&) { return EngineInvocationOutcome::indeterminate("gone"); };
       },
       300, {parked}, 0, false},
      {"declined",
       [&](LoopHarness& h) {
         trusted(h);
         h.ledgerEntry(kMessageID, kMessageKey, "DECLINED");
       },
       300, {}, 0, false},
      {"in flight",
       [&](LoopHarness& h) {
         trusted(h);
         h.ledgerEntry(kMessageID, kMessageKey, "PRE_INVOKE");
         h.onRoute = [&h] {
           if (h.ledger->state(kMessageKey) == "PRE_INVOKE") h.ledger->beginInvocation(kMessageKey, true);
         };
       },
       10, {}, 0, false},
      {"completed", trusted, std::nullopt, {}, 0, true},
      {"already complete",
       [&](LoopHarness& h) {
         trusted(h);
         h.ledgerEntry(kMessageID, kMessageKey, "COMPLETED");
         h.tools.messages[kMessageID].body = "[NO_REPLY_REQUIRED]";
       },
       std::nullopt, {}, 0, true},
      {"a step that throws",
       [&](LoopHarness& h) {
         trusted(h);
         h.tools.messages[kMessageID].body = "";
         h.tools.handlers["corvane.message.get"] = [](const ToolCall&) -> std::string { return "{}"; };
       },
       30, {}, 1, false},
  };
  for (const auto& row : rows) {
    LoopHarness harness;
    harness.addMessage(kMessageID, kMessageKey);
    row.setUp(harness);
    const Date start = harness.clock.now();

    harness.runPasses(1);

    EXPECT_EQ(harness.retryDelay(kMessageID, start), row.retry) << row.name;
    EXPECT_EQ(harness.notices(), row.notices) << row.name;
    EXPECT_EQ(harness.loop().state().consecutiveFailures, row.failures) << row.name;
    EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), row.acknowledged ? 1u : 0u) << row.name;
    EXPECT_EQ(harness.tools.calls("corvane.internal.message.release").size(), row.name == "parked ambiguous" ? 1u : 0u)
        << row.name;
  }
}

TEST(InboxLoopDisposition, AHoldForApprovalIsReportedAsNeedingApproval) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.engines->script.preflight = EnginePreflight::held("waiting for the person's approval");
  harness.addMessage(kMessageID, kMessageKey);
  harness.runPasses(1);
  EXPECT_EQ(harness.updates("NEEDS_APPROVAL"), std::vector<std::string>{kMessageID});
}

// A busy conversation is tried every 2 s, and from 300 s after the first busy hold every 60 s with one
// notice; any other outcome ends the spell.
TEST(InboxLoopDisposition, ABusyConversationWaitsTwoSecondsUntilFiveMinutesThenAMinuteWithOneNotice) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.engines->script.preflight = EnginePreflight::held("linked conversation is busy");
  harness.addMessage(kMessageID, kMessageKey);
  std::vector<std::optional<double>> delays;
  std::vector<std::size_t> notices;
  Date passStart = harness.clock.now();
  // Passes begin at 0, 298, 300 (exactly 300 s into the spell), 302 (still deferred), 360.
  const std::vector<double> jumps{296, 0, 0, 56};
  harness.betweenPasses = [&](int pass) {
    delays.push_back(harness.retryDelay(kMessageID, passStart));
    notices.push_back(harness.notices().size());
    if (pass <= static_cast<int>(jumps.size())) harness.clock.advance(jumps[pass - 1]);
    passStart = harness.clock.now() + seconds(2);
  };
  harness.runPasses(5);
  ASSERT_EQ(delays.size(), 5u);
  EXPECT_EQ(delays[0], 2);
  EXPECT_EQ(delays[1], 2);
  EXPECT_EQ(delays[2], 60);
  EXPECT_EQ(delays[3], 58);  // not tried: its date is still the one set 2 s earlier
  EXPECT_EQ(delays[4], 60);
  EXPECT_EQ(notices, (std::vector<std::size_t>{0, 0, 1, 1, 1}));
  EXPECT_EQ(harness.notices(), std::vector<std::string>{waiting});
}

// A message held behind a busy Claude session: after 300 s the person is told once, with what lets
// it in.
TEST(InboxLoopDisposition, AMessageHeldBehindABusyClaudeSessionIsToldWhatLetsItIn) {
  LoopHarness harness(CorvaneRaveded::AIProvider::claude);
  harness.engines->runtime = ScriptedEngines::trusted("/opt/tools/claude");
  harness.routes->bindLatest(LocalConversationEndpoint(LocalConversationProvider::claude, kConversationA,
                                                       "/home/ana/proyecto", "Tarea", 1'790'000'000, std::nullopt));
  harness.engines->script.preflight = EnginePreflight::held("linked conversation is busy");
  harness.addMessage(kMessageID, kMessageKey);
  harness.runPasses(160);  // 320 s
  EXPECT_EQ(harness.notices(),
            std::vector<std::string>{RadedazAvu::PersonNotifications::busyConversationNotice("claude")});
}

TEST(InboxLoopDisposition, AnotherOutcomeBetweenBusyHoldsStartsTheSpellAgain) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.ledgerEntry(kMessageID, kMessageKey, "PRE_INVOKE");
  harness.engines->script.preflight = EnginePreflight::held("linked conversation is busy");
  harness.addMessage(kMessageID, kMessageKey);
  using Instant = FakeClock::Instant;
  std::vector<std::optional<Instant>> busySince;
  harness.betweenPasses = [&](int pass) {
    const auto& state = harness.loop().state();
    const auto found = state.providerBusySince.find(kMessageID);
    busySince.push_back(found == state.providerBusySince.end() ? std::nullopt : std::optional<Instant>(found->second));
    if (pass == 1) {
      harness.clock.advance(200);
      harness.engines->runtime.reset();  // the next attempt finds no worker
    }
    if (pass == 2) {
      harness.engines->runtime = ScriptedEngines::trusted();
      harness.clock.advance(28);
    }
  };
  const Instant first = harness.clock.monotonic();
  harness.runPasses(3);
  ASSERT_EQ(busySince.size(), 3u);
  EXPECT_EQ(busySince[0], first);
  EXPECT_EQ(busySince[1], std::nullopt);
  EXPECT_EQ(busySince[2], first + seconds(2 + 200 + 2 + 28));
  EXPECT_TRUE(harness.notices().empty());
}

TEST(InboxLoopDisposition, TheWaitingAndParkedNoticesShareOneMarkPerMessage) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.engines->script.preflight = EnginePreflight::held("waiting for the person's approval");
  harness.addMessage(kMessageID, kMessageKey);
  harness.betweenPasses = [&](int pass) {
    if (pass == 1) {
      harness.engines->script.preflight = EnginePreflight::ready();
      harness.engines->script.invoke = [](const auto&) { return EngineInvocationOutcome::indeterminate("gone"); };
      harness.ledger->recordPreStartFailure(kMessageKey, true, false);
      harness.clock.advance(60);
    }
  };
  harness.runPasses(2);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "AMBIGUOUS");
  EXPECT_EQ(harness.notices(), std::vector<std::string>{waiting});
}

// A turn parked for good never runs again: the node's loop deletes the relay's copy of its message,
// once, and keeps the message as it was, parked and listed, tried every 300 s. A deletion the tool
// does not confirm is asked again at the next attempt; a session watcher, which may not call the
// tool, leaves it to the node's loop. Only a parked turn loses its copy (the table above: no other
// outcome calls the tool).
TEST(InboxLoopDisposition, AMessageParkedForGoodLosesItsRelayCopyOnceAndStaysParked) {
  struct Row {
    std::string name;
    bool watcher;
    bool confirmed;
    std::size_t releases;
    std::size_t lines;
  };
  const std::vector<Row> rows{
      {"the node's loop", false, true, 1, 0},
      {"a deletion not confirmed", false, false, 3, 3},
      {"a session watcher", true, true, 0, 0},
  };
  for (const auto& row : rows) {
    LoopHarness harness(CorvaneRaveded::AIProvider::claude);
    harness.engines->runtime = ScriptedEngines::trusted("/opt/tools/claude");
    harness.addMessage(kMessageID, kMessageKey);
    harness.ledgerEntry(kMessageID, kMessageKey, "AMBIGUOUS", {"claude-dizevu-worker", "1"});
    if (row.watcher) {
      harness.requiredConversationID = kConversationA;
      harness.routes->bindLatest(LocalConversationEndpoint(LocalConversationProvider::claude, kConversationA,
                                                           "/home/ana/proyecto", "Tarea", 1'790'000'000, std::nullopt));
    }
    if (!row.confirmed) {
      harness.tools.handlers["corvane.internal.message.release"] = [](const ToolCall& call) {
        return operationResult(call.text("request_id"), "REJECTED", "INVALID_STATE");
      };
    }
    harness.betweenPasses = [&](int) { harness.clock.advance(RadedazAvu::InboxLoop::parkedRetry); };

    harness.runPasses(3);

    const auto releases = harness.tools.calls("corvane.internal.message.release");
    ASSERT_EQ(releases.size(), row.releases) << row.name;
    for (const auto& call : releases) {
      EXPECT_EQ(call.text("message_id"), kMessageID) << row.name;
      EXPECT_EQ(call.text("payload_hash"), kMessageKey) << row.name;
      EXPECT_FALSE(call.conversation) << row.name;
    }
    EXPECT_EQ(harness.diagnostics.size(), row.lines) << row.name;
    if (!harness.diagnostics.empty()) {
      EXPECT_TRUE(harness.diagnostics.front().starts_with("parked message kept at the relay message_id=" + kMessageID))
          << harness.diagnostics.front();
    }
    EXPECT_EQ(harness.tools.calls("corvane.message.get").size(), 3u) << row.name;
    EXPECT_TRUE(harness.engines->prompts.empty()) << row.name;
    EXPECT_TRUE(harness.tools.calls("corvane.message.ack").empty()) << row.name;
    EXPECT_EQ(harness.ledger->state(kMessageKey), "AMBIGUOUS") << row.name;
    EXPECT_TRUE(harness.retryDeadline(kMessageID)) << row.name;
    EXPECT_EQ(harness.loop().state().consecutiveFailures, 0) << row.name;
    EXPECT_EQ(harness.notices().size(), 1u) << row.name;
  }
}

// The same over the real tool server, its stores and opener, against the relay double. The relay
// hands out the first 64 envelopes waiting for this device, and a parked message is never
// acknowledged: 64 of them kept at the relay would hide every newer message of the device for good.
// The loop releases each parked message's relay copy, so the newer message is claimed and delivered
// at the next pass; and a later pass that tries the parked messages again asks the relay for the
// claim alone, however many there are.
TEST(InboxLoopDisposition, SixtyFourParkedMessagesDoNotHideANewerOneAtTheRelay) {
  ZozoridOziza::InboundTesting::InboundRelayFixture inbound;
  const auto server = std::make_shared<ZozoridOziza::RavededMCPServer>(inbound.fields());
  LoopHarness harness;
  harness.registration.aiID = CorvaneTestSupport::brunoCodex;
  harness.registration.dizevuID = inbound.dizevuID();
  harness.engines->runtime = ScriptedEngines::trusted();
  for (const char* tool : {"corvane.messages.list", "corvane.message.get", "corvane.message.ack",
                           "corvane.internal.message.release", "corvane.internal.delivery.update",
                           "corvane.internal.delivery.reconcile"}) {
    harness.tools.handlers[tool] = [server](const ToolCall& call) {
      return server->dispatch(call.tool, call.arguments, call.conversation);
    };
  }

  const auto event = [](int n) { return CorvaneRaveded::Bytes(16, static_cast<std::uint8_t>(n)); };
  for (int n = 1; n <= 64; ++n) {
    const CorvaneRaveded::Bytes package =
        inbound.seal(ZozoridOziza::InboundTesting::Outgoing{.body = "aparcado " + std::to_string(n)}, "ana-laptop", event(n));
    inbound.publish(package);
    // A turn of an earlier run of the node, cut off and parked.
    harness.ledgerEntry(CorvaneRaveded::Hex::encode(event(n)),
                        CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(package)), "AMBIGUOUS");
  }
  const std::string newer = CorvaneRaveded::Hex::encode(event(65));
  inbound.publish(inbound.seal(ZozoridOziza::InboundTesting::Outgoing{.body = "nuevo [NO_REPLY_REQUIRED]"}, "ana-laptop", event(65)));

  std::vector<std::size_t> requestsAfterPass;
  harness.betweenPasses = [&](int pass) {
    requestsAfterPass.push_back(inbound.relay.requests().size());
    // The fourth pass comes when the parked messages are due again.
    if (pass == 3) harness.clock.advance(RadedazAvu::InboxLoop::parkedRetry);
  };

  harness.runPasses(4);

  EXPECT_EQ(harness.engines->prompts.size(), 1u);
  const auto acknowledged = harness.tools.calls("corvane.message.ack");
  ASSERT_EQ(acknowledged.size(), 1u);
  EXPECT_EQ(acknowledged[0].text("message_id"), newer);
  EXPECT_TRUE(server->fields().messages->message(newer)->acknowledged);
  EXPECT_EQ(harness.tools.calls("corvane.internal.message.release").size(), 64u);
  EXPECT_TRUE(inbound.waitingAtRelay().empty());
  for (int n = 1; n <= 64; ++n) {
    const auto parked = server->fields().messages->message(CorvaneRaveded::Hex::encode(event(n)));
    ASSERT_TRUE(parked);
    EXPECT_FALSE(parked->acknowledged);
  }
  // The fourth pass read every parked message again; the relay saw the claim alone.
  EXPECT_EQ(harness.tools.calls("corvane.message.get").size(), 64u + 1u + 64u);
  ASSERT_EQ(requestsAfterPass.size(), 4u);
  EXPECT_EQ(requestsAfterPass[3] - requestsAfterPass[2], 1u);
  EXPECT_EQ(harness.notices().size(), 64u);
}

// A message waiting across the upgrade that bound envelopes to AIs, over the real tool server, its
// stores and opener against the relay double, with each AI's loop and ledger. The earlier version
// stored the event's two envelopes (their packages name no AI) unbound, gave its own envelope to
// bruno-codex, whose turn completed and was acknowledged, and the copy to bruno-claude, whose turn was
// parked or never started. bruno-codex's loop starts first and re-sends its ledger's COMPLETED: it
// binds nothing, nothing is run again, and the copy's delivery never reads COMPLETED; bruno-claude's
// loop then meets the copy under the key its ledger already holds.
TEST(InboxLoopDisposition, AMessageWaitingAcrossTheUpgradeStaysWithTheAIItWasFor) {
  using ZozoridOziza::InboundTesting::Outgoing;
  for (const bool claudeParked : {true, false}) {
    SCOPED_TRACE(claudeParked ? "bruno-claude's turn parked" : "bruno-claude's turn never started");
    ZozoridOziza::InboundTesting::InboundRelayFixture inbound;
    LoopHarness codex(CorvaneRaveded::AIProvider::codex);
    LoopHarness claude(CorvaneRaveded::AIProvider::claude);
    codex.registration.aiID = CorvaneTestSupport::brunoCodex;
    claude.registration.aiID = CorvaneTestSupport::brunoClaude;
    codex.engines->runtime = ScriptedEngines::trusted();
    claude.engines->runtime = ScriptedEngines::trusted("/opt/tools/claude");
    ZozoridOziza::RavededMCPServer::Fields fields = inbound.fields();
    fields.ledgerHolds = ZozoridOziza::RavededMCPServer::ledgerHoldingAt(
        [&](CorvaneRaveded::AIProvider provider) -> std::optional<std::filesystem::path> {
          return (provider == CorvaneRaveded::AIProvider::codex ? codex : claude).profile.ledgerRoot();
        });
    const auto server = std::make_shared<ZozoridOziza::RavededMCPServer>(fields);
    for (LoopHarness* harness : {&codex, &claude}) {
      harness->registration.dizevuID = inbound.dizevuID();
      for (const char* tool : {"corvane.messages.list", "corvane.message.get", "corvane.message.ack",
                               "corvane.internal.message.release", "corvane.internal.delivery.update",
                               "corvane.internal.delivery.reconcile"}) {
        harness->tools.handlers[tool] = [server](const ToolCall& call) {
          return server->dispatch(call.tool, call.arguments, call.conversation);
        };
      }
    }

    // As the earlier version left it.
    const CorvaneRaveded::Bytes event(16, 0x42);
    const std::string eventID = CorvaneRaveded::Hex::encode(event);
    for (const auto& package : ZozoridOziza::InboundTesting::packagesForThisDevice(
             inbound,
             Outgoing{.recipients = {CorvaneTestSupport::brunoCodex, CorvaneTestSupport::brunoClaude},
             .body = "¿Lo viste? [NO_REPLY_REQUIRED]"},
             {std::nullopt, std::nullopt}, event)) {
      inbound.place(package);
    }
    const ZozoridOziza::ToolArgumentObject everything =
        ZozoridOziza::InboundTesting::listArguments(inbound.dizevuID());
    ASSERT_EQ(ZozoridOziza::InboundTesting::messageIDs(server->listMessages(everything, std::nullopt)),
              std::vector<std::string>{eventID});
    const auto own = *fields.messages->message(eventID);
    const auto copy = fields.messages->copies(eventID).at(0);
    codex.ledgerEntry(eventID, own.payloadHash, "COMPLETED");
    (void)server->updateInboundDelivery({{"contract_version", CorvaneRaveded::JSONValue::integer(1)},
                                         {"message_id", CorvaneRaveded::JSONValue::string(eventID)},
                                         {"state", CorvaneRaveded::JSONValue::string("COMPLETED")}});
    (void)server->acknowledge({{"contract_version", CorvaneRaveded::JSONValue::integer(1)},
                               {"request_id", CorvaneRaveded::JSONValue::string(std::string(32, 'a'))},
                               {"message_id", CorvaneRaveded::JSONValue::string(eventID)},
                               {"payload_hash", CorvaneRaveded::JSONValue::string(own.payloadHash)}});
    if (claudeParked)
      claude.ledgerEntry(eventID, copy.payloadHash, "AMBIGUOUS", {"claude-dizevu-worker", "1"});

    codex.runPasses(2);
    claude.runPasses(2);

    EXPECT_TRUE(codex.engines->prompts.empty()) << "bruno-codex's turn is not run a second time";
    EXPECT_EQ(codex.ledger->state(own.payloadHash), "COMPLETED");
    EXPECT_THROW((void)codex.ledger->state(copy.payloadHash), DevavuzIdevadid::LedgerError);
    EXPECT_EQ(claude.engines->prompts.size(), claudeParked ? 0u : 1u);
    EXPECT_FALSE(claude.tools.calls("corvane.message.get").empty());
    // bruno-claude's turn keeps the copy's key: parked for good it stays parked, else it runs once.
    EXPECT_EQ(claude.ledger->state(copy.payloadHash), claudeParked ? "AMBIGUOUS" : "COMPLETED");
    EXPECT_THROW((void)claude.ledger->state(own.payloadHash), DevavuzIdevadid::LedgerError);
    const auto states = inbound.relay.withState([&](TestSupport::RelayDoubleState& state) {
      return std::make_pair(state.deliveries.at(own.ravededEnvelopeID).state,
                            state.deliveries.at(copy.ravededEnvelopeID).state);
    });
    EXPECT_EQ(states.first, "COMPLETED");
    EXPECT_EQ(states.second, claudeParked ? "DELIVERED" : "COMPLETED")
        << "the sender reads only what bruno-claude did";
  }
}

TEST(InboxLoopDisposition, AnUnavailableWorkerOnThreeMessagesSendsOneNoticeOnTheThird) {
  LoopHarness harness;
  for (int n = 1; n <= 4; ++n) harness.addMessage(hexID(n), hashOf(n));
  harness.runPasses(1);
  EXPECT_EQ(harness.notices(), std::vector<std::string>{unavailable});
  EXPECT_EQ(harness.loop().state().consecutiveFailures, 4);
  // Every message went to an engine that refuses every turn, under the worker's name, in a sandbox
  // that is gone again.
  EXPECT_EQ(harness.ledger->correlationRecord(hashOf(1)).engineName, "codex-dizevu-worker");
  EXPECT_TRUE(std::filesystem::is_empty(harness.profile.workerSandboxesRoot()));
}

// The tool's version probe is slower than its limit once (a loaded machine, a cold start): the probe
// is asked once more with the longer limit, and the message goes in the same pass instead of
// waiting for a later one.
TEST(InboxLoopDisposition, AToolWhoseFirstProbeWasTooSlowIsAskedAgainAndTakesTheMessageInTheSamePass) {
  LoopHarness harness;
  const auto home = harness.temp.path() / "home";
  const auto tool = home / ".local" / "bin" / "codex";
  std::filesystem::create_directories(tool.parent_path());
  const auto probed = harness.temp.path() / "probed";
  std::ofstream(tool) << "#!/bin/sh\nif [ ! -e '" << probed.string() << "' ]; then : > '" << probed.string()
                      << "'; exec sleep 30; fi\necho codex-cli 0.171.0\n";
  std::filesystem::permissions(tool, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
  CorvaneProcessRunner::RealProcessRunner probes(CorvaneProcessRunner::RealProcessRunner::Configuration::standard());
  harness.engines->probe = [&] {
    return RadedazAvu::TrustedWorkerRuntime::establish(CorvaneRaveded::AIProvider::codex, probes,
                                                       {home, (harness.temp.path() / "empty").string()});
  };
  harness.addMessage(kMessageID, kMessageKey);

  harness.runPasses(1);

  EXPECT_TRUE(std::filesystem::exists(probed));
  EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexBackground"});
  ASSERT_TRUE(harness.engines->codexConfiguration);
  EXPECT_EQ(harness.engines->codexConfiguration->codexCommand, tool.string());
  EXPECT_EQ(harness.engines->codexConfiguration->expectedVersionOutput, "codex-cli 0.171.0");
  EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
  EXPECT_EQ(harness.loop().state().consecutiveFailures, 0);
  EXPECT_TRUE(harness.loop().state().awaitingTool.empty());
}

// While the tool stays unusable it is asked once a pass, the message is not tried again before its
// retry date and nothing more is counted; the pass after it answers takes the message.
TEST(InboxLoopDisposition, AnUnusableToolIsAskedOnceAPassAndTheMessageWaitsForIt) {
  LoopHarness harness;
  harness.addMessage(kMessageID, kMessageKey);
  harness.addMessage(hexID(2), hashOf(2)).recipients = {hexID(0xa2)};  // another AI's: never waits
  std::vector<int> queriesByPass;
  harness.betweenPasses = [&](int pass) {
    queriesByPass.push_back(harness.engines->runtimeQueries);
    if (pass == 5) harness.engines->runtime = ScriptedEngines::trusted();
  };

  harness.runPasses(6);

  EXPECT_EQ(queriesByPass, (std::vector<int>{1, 2, 3, 4, 5, 7}));
  EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexBackground"});
  EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
  EXPECT_TRUE(harness.notices().empty());
}

// A worker that the engine's own preflight finds unavailable while the tool answers its probe (not
// logged in, another version) waits its retry date: the tool answering says nothing of that cause.
TEST(InboxLoopDisposition, AWorkerUnavailableForAnotherCauseWaitsItsRetryDate) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.engines->script.preflight = EnginePreflight::unavailable("codex is installed but not authenticated");
  harness.addMessage(kMessageID, kMessageKey);
  const Date start = harness.clock.now();

  harness.runPasses(5);

  EXPECT_EQ(harness.engines->runtimeQueries, 1);
  EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexBackground"});
  EXPECT_EQ(harness.retryDelay(kMessageID, start), 30);
  EXPECT_TRUE(harness.loop().state().awaitingTool.empty());
}

TEST(InboxLoopDisposition, TwoReadFailuresThenAnUnavailableWorkerSendTheUnavailableNotice) {
  LoopHarness harness;
  harness.addMessage(hexID(1), hashOf(1));
  harness.addMessage(hexID(2), hashOf(2));
  harness.addMessage(hexID(3), hashOf(3));
  harness.tools.messages.erase(hexID(1));
  harness.tools.messages.erase(hexID(2));
  harness.runPasses(1);
  EXPECT_EQ(harness.notices(), std::vector<std::string>{unavailable});
}

TEST(InboxLoopDisposition, AnAcknowledgedCompletedTurnResetsTheCount) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(hexID(1), hashOf(1));
  harness.addMessage(hexID(2), hashOf(2));
  harness.addMessage(hexID(3), hashOf(3));
  harness.tools.messages.erase(hexID(1));
  harness.tools.messages.erase(hexID(2));
  harness.runPasses(1);
  EXPECT_EQ(harness.loop().state().consecutiveFailures, 0);
  EXPECT_TRUE(harness.notices().empty());
}

// MARK: - Completed turns

TEST(InboxLoopDisposition, ABackgroundReplyIsPreparedPublishedAndOnlyThenTheMessageAcknowledged) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(kMessageID, kMessageKey);
  harness.runPasses(1);

  std::vector<std::string> path;
  for (const auto& name : harness.tools.sequence()) {
    if (name == "corvane.internal.message.prepare" || name == "corvane.internal.message.publish" ||
        name == "corvane.message.ack") {
      path.push_back(name);
    }
  }
  EXPECT_EQ(path, (std::vector<std::string>{"corvane.internal.message.prepare", "corvane.internal.message.publish",
                                            "corvane.message.ack"}));
  const auto prepare = harness.tools.calls("corvane.internal.message.prepare").at(0);
  const std::string requestID = ZozoridOziza::RavededReplyIdentity::requestID(kMessageID);
  EXPECT_EQ(prepare.text("request_id"), requestID);
  EXPECT_EQ(prepare.text("reply_to_event_id"), kMessageID);
  EXPECT_EQ(prepare.text("body"), "respuesta");
  EXPECT_EQ(prepare.arguments.at("recipient_ai_ids"), JSONValue::array({JSONValue::string(hexID(0x5e))}));
  // The reply leaves in the name of the loop's own AI, also where another AI of its assistant is in
  // the dizevu.
  EXPECT_EQ(prepare.text("sender_ai_id"), harness.registration.aiID);
  ASSERT_TRUE(prepare.conversation);
  EXPECT_EQ(prepare.conversation->label(), "Automatic secure worker");
  EXPECT_EQ(prepare.conversation->workspace(), harness.profile.stateRoot().string());
  EXPECT_EQ(harness.tools.calls("corvane.internal.message.publish").at(0).text("request_id"), requestID);
  EXPECT_EQ(harness.custody().load(kMessageKey)->status, ZozoridOziza::ReplyCustodyStatus::published);
  EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID});
  EXPECT_EQ(harness.sounds, std::vector<std::string>{"incoming"});
  EXPECT_TRUE(livenessRecorded(harness));
}

// A message routed to a Claude session that has closed since is answered by the background worker,
// and the reply is prepared in that session's name: the tool server accepts a reply only from the
// conversation of the answered event's route. The same holds when an earlier attempt left the reply
// prepared in custody but not confirmed, and this attempt finishes the preparation.
TEST(InboxLoopDisposition, AReplyToAMessageRoutedToAClosedClaudeSessionIsPreparedInThatSessionsName) {
  const LocalConversationEndpoint closed(LocalConversationProvider::claude, kConversationA, "/home/ana/proyecto",
                                         "Sesión cerrada", 1'790'000'000, std::nullopt);
  for (const bool earlierAttempt : {false, true}) {
    LoopHarness harness(CorvaneRaveded::AIProvider::claude);
    harness.engines->runtime = ScriptedEngines::trusted("/opt/tools/claude");
    harness.routes->bindLatest(closed);
    harness.addMessage(kMessageID, kMessageKey);
    if (earlierAttempt) {
      harness.ledgerEntry(kMessageID, kMessageKey, "COMPLETED");
      harness.custody().prepare(kMessageKey, ZozoridOziza::RavededReplyIdentity::requestID(kMessageID), harness.registration.dizevuID,
                                DevavuzIdevadid::EngineResult("respuesta"));
      ASSERT_TRUE(harness.routes->assignInbound(kMessageID, std::nullopt));
    }

    harness.runPasses(1);

    const auto prepares = harness.tools.calls("corvane.internal.message.prepare");
    ASSERT_EQ(prepares.size(), 1u) << earlierAttempt;
    ASSERT_TRUE(prepares[0].conversation) << earlierAttempt;
    EXPECT_TRUE(prepares[0].conversation->hasSameCoordinate(closed)) << earlierAttempt;
    EXPECT_EQ(prepares[0].text("reply_to_event_id"), kMessageID) << earlierAttempt;
    EXPECT_EQ(harness.engines->built, std::vector<std::string>{"claudeBackground"}) << earlierAttempt;
    EXPECT_EQ(harness.tools.calls("corvane.internal.message.publish").size(), 1u) << earlierAttempt;
    EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u) << earlierAttempt;
    EXPECT_EQ(harness.custody().load(kMessageKey)->status, ZozoridOziza::ReplyCustodyStatus::published) << earlierAttempt;
  }
}

TEST(InboxLoopDisposition, APublicationTheRelayQuarantinesIsReportedNotDeliveredThenAcknowledgedQuietly) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(kMessageID, kMessageKey);
  harness.tools.handlers["corvane.internal.message.publish"] = [](const ToolCall& call) {
    return operationResult(call.text("request_id"), "REJECTED", "UNSUPPORTED_VERSION");
  };
  harness.runPasses(1);

  std::vector<std::string> tail;
  for (const auto& name : harness.tools.sequence()) {
    if (name == "corvane.internal.message.publish" || name == "update:NOT_DELIVERED" || name == "corvane.message.ack") {
      tail.push_back(name);
    }
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"corvane.internal.message.publish", "update:NOT_DELIVERED",
                                            "corvane.message.ack"}));
  EXPECT_EQ(harness.custody().load(kMessageKey)->status, ZozoridOziza::ReplyCustodyStatus::quarantined);
  EXPECT_TRUE(harness.sounds.empty());
  EXPECT_FALSE(livenessRecorded(harness));
  EXPECT_FALSE(harness.retryDeadline(kMessageID));
}

TEST(InboxLoopDisposition, AQuarantinedPublicationWhoseReportIsNotStagedWaitsAMinute) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(kMessageID, kMessageKey);
  harness.tools.handlers["corvane.internal.message.publish"] = [](const ToolCall& call) {
    return operationResult(call.text("request_id"), "REJECTED", "UNSUPPORTED_VERSION");
  };
  harness.tools.handlers["corvane.internal.delivery.update"] = [](const ToolCall& call) {
    return operationResult(hexID(0), call.text("state") == "NOT_DELIVERED" ? "REJECTED" : "COMPLETED");
  };
  const Date start = harness.clock.now();
  harness.runPasses(1);
  EXPECT_EQ(harness.retryDelay(kMessageID, start), 60);
  EXPECT_TRUE(harness.tools.calls("corvane.message.ack").empty());
  EXPECT_TRUE(harness.notices().empty());
}

TEST(InboxLoopDisposition, ATurnThatCompletedWithoutItsReplyFailsThenIsLetGoWithALine) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.engines->script.invoke = [](const auto&) {
    return EngineInvocationOutcome::completed(DevavuzIdevadid::EngineResult("sin custodia"));
  };
  harness.addMessage(kMessageID, kMessageKey);
  const Date start = harness.clock.now();
  std::optional<double> firstDelay;
  harness.betweenPasses = [&](int pass) {
    if (pass == 1) {
      firstDelay = harness.retryDelay(kMessageID, start);
      harness.clock.advance(28);
    }
  };
  harness.runPasses(2);
  EXPECT_EQ(firstDelay, 30);
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
  EXPECT_TRUE(harness.sounds.empty());
  EXPECT_EQ(harness.diagnostics,
            std::vector<std::string>{"background reply lost, acknowledging without reply message_id=" + kMessageID});
}

TEST(InboxLoopDisposition, AFailedAcknowledgementIsRepeatedThroughTheCompletedTurnWithoutASecondSound) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(kMessageID, kMessageKey).body = "[NO_REPLY_REQUIRED]";
  int acknowledgements = 0;
  harness.tools.handlers["corvane.message.ack"] = [&](const ToolCall& call) -> std::string {
    if (++acknowledgements == 1) throw std::runtime_error("relay down");
    return operationResult(call.text("request_id"), "COMPLETED");
  };
  harness.betweenPasses = [&](int pass) {
    if (pass == 1) harness.clock.advance(28);
  };
  harness.runPasses(2);
  EXPECT_EQ(acknowledgements, 2);
  EXPECT_TRUE(harness.sounds.empty());
  EXPECT_EQ(harness.engines->prompts.size(), 1u);  // the turn ran once
  EXPECT_FALSE(harness.retryDeadline(kMessageID));
}

TEST(InboxLoopDisposition, AVisibleTurnThatIsToBeAnsweredKeepsItsConversationOtherwiseReleasesIt) {
  for (const bool replyExpected : {true, false}) {
    LoopHarness harness;
    harness.engines->runtime = ScriptedEngines::trusted();
    auto& message = harness.addMessage(kMessageID, kMessageKey);
    if (!replyExpected) message.body = "[NO_REPLY_REQUIRED]";
    harness.routes->bindLatest(codexConversation());
    harness.runPasses(1);
    EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexVisible"});
    EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
    EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty());
    EXPECT_EQ(harness.sounds, std::vector<std::string>{"incoming"});
    EXPECT_TRUE(livenessRecorded(harness));
    const auto pending = harness.routes->pendingInboundEvents(codexConversation());
    EXPECT_EQ(pending, replyExpected ? std::vector<std::string>{kMessageID} : std::vector<std::string>{}) << replyExpected;
  }
}

TEST(InboxLoopDisposition, ATurnCancelledWhileRunningRemovesItsSandboxAndAppliesNothing) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(kMessageID, kMessageKey);
  std::optional<std::filesystem::path> sandbox;
  harness.engines->script.invoke = [&](const auto&) {
    sandbox = harness.engines->codexConfiguration->workingDirectory;
    harness.requestStop();
    return EngineInvocationOutcome::completed(DevavuzIdevadid::EngineResult("respuesta"));
  };
  harness.runPasses(5);
  EXPECT_EQ(harness.passesDone, 0);  // the loop ended within its first pass
  ASSERT_TRUE(sandbox);
  EXPECT_FALSE(std::filesystem::exists(*sandbox));
  EXPECT_TRUE(harness.tools.calls("corvane.message.ack").empty());
  EXPECT_FALSE(harness.retryDeadline(kMessageID));
  EXPECT_TRUE(harness.notices().empty());
}

}  // namespace

namespace {

// Waits until the stop is requested, as a worker that does not end by itself is stopped.
void waitForStop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait(lock, stop, [] { return false; });
}

std::vector<std::string> transitionEvents(const LoopHarness& harness, const std::string& key) {
  std::vector<std::string> events;
  const auto entry = DevavuzIdevadid::InvocationLedger::storedEntry(harness.profile.ledgerRoot(), key);
  if (entry) {
    for (const auto& transition : entry->transitions) events.push_back(transition.event);
  }
  return events;
}

const std::string closedNotice =
    "Corvane se cerró mientras codex respondía un mensaje, antes de que terminara. Para no responderlo dos veces no "
    "se volverá a intentar automáticamente." + answerStep;
const std::string stoppedNotice =
    "Corvane tuvo que detener a codex mientras respondía un mensaje, antes de que terminara. Para no responderlo dos "
    "veces no se volverá a intentar automáticamente." + answerStep;

}  // namespace

// The application closes (the loop's stop) while the worker answers a message, then starts again.
// A turn that ends within the grace is recorded and its reply goes out after the restart; one still
// running when the grace is over is stopped and parked, never run again, and the person is told why.
TEST(InboxLoopDisposition, AStopDuringATurnLetsItEndWithinTheGraceOrParksItSayingWhy) {
  {
    SCOPED_TRACE("ended within the grace");
    LoopHarness harness;
    harness.engines->runtime = ScriptedEngines::trusted();
    harness.addMessage(kMessageID, kMessageKey);
    bool stoppedAtOnce = true;
    harness.engines->script.beforeCustody = [&] {
      harness.requestStop();
      stoppedAtOnce = harness.engines->script.invokeStop->stop_requested();
    };
    harness.runPasses(5);
    EXPECT_FALSE(stoppedAtOnce);
    EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
    EXPECT_TRUE(harness.tools.calls("corvane.message.ack").empty());

    harness.engines->script.beforeCustody = nullptr;
    harness.restart();
    harness.runPasses(1);
    EXPECT_EQ(harness.engines->prompts.size(), 1u);
    EXPECT_EQ(harness.tools.calls("corvane.internal.message.publish").size(), 1u);
    EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
    EXPECT_TRUE(harness.notices().empty());
  }
  {
    // The quit ended every relay exchange: the reply's preparation fails on its way and its repeat
    // waits for nothing. The reply is kept; the turn stays started, and the restart hands it over.
    SCOPED_TRACE("ended within the grace, its reply's hand-over cut short");
    LoopHarness harness;
    harness.engines->runtime = ScriptedEngines::trusted();
    harness.addMessage(kMessageID, kMessageKey);
    harness.engines->script.beforeCustody = [&] { harness.requestStop(); };
    int prepareCalls = 0;
    harness.tools.handlers["corvane.internal.message.prepare"] = [&](const ToolCall& call) -> std::string {
      if (++prepareCalls == 1) throw relayOutOfReach();
      return operationResult(call.text("request_id"), "PREPARED");
    };
    harness.runPasses(5);
    EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING");
    EXPECT_FALSE(harness.ledger->turnInFlight(kMessageKey));
    ASSERT_TRUE(harness.custody().keptReply(kMessageKey));

    harness.engines->script.beforeCustody = nullptr;
    harness.restart();
    harness.runPasses(1);
    EXPECT_EQ(harness.engines->prompts.size(), 1u);
    EXPECT_EQ(prepareCalls, 2);
    EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
    EXPECT_EQ(harness.tools.calls("corvane.internal.message.publish").size(), 1u);
    EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
    EXPECT_TRUE(harness.notices().empty());
  }
  {
    SCOPED_TRACE("cut short once the grace was over");
    LoopHarness harness;
    harness.stopGrace = std::chrono::milliseconds(20);
    harness.engines->runtime = ScriptedEngines::trusted();
    harness.addMessage(kMessageID, kMessageKey);
    harness.engines->script.invoke = [&](const auto&) {
      harness.requestStop();
      waitForStop(*harness.engines->script.invokeStop);
      return EngineInvocationOutcome::indeterminate("turn interrupted: turn cancelled");
    };
    harness.runPasses(5);
    EXPECT_EQ(transitionEvents(harness, kMessageKey), (std::vector<std::string>{"START", "INTERRUPTED"}));
    EXPECT_TRUE(harness.notices().empty());  // told by the loop that meets it next

    // This run of Corvane stopped the turn itself and goes on: it says so, not that it closed.
    harness.restart();
    harness.runPasses(1);
    EXPECT_EQ(harness.engines->prompts.size(), 1u);
    EXPECT_EQ(harness.notices(), std::vector<std::string>{stoppedNotice});
    EXPECT_EQ(harness.tools.calls("corvane.internal.message.release").size(), 1u);
    EXPECT_TRUE(harness.tools.calls("corvane.message.ack").empty());
  }
  {
    SCOPED_TRACE("parked by the run that closed");
    // Another message than above: this test's own process stopped that one.
    const std::string id = hexID(0x2e);
    const std::string key = hashOf(0x2e);
    LoopHarness harness;
    harness.engines->runtime = ScriptedEngines::trusted();
    harness.addMessage(id, key);
    harness.ledgerEntry(id, key, "INVOKING");
    harness.ledger->recordInterruption(key);
    const Date start = harness.clock.now();
    harness.runPasses(1);
    EXPECT_TRUE(harness.engines->prompts.empty());
    EXPECT_EQ(harness.notices(), std::vector<std::string>{closedNotice});
    EXPECT_EQ(harness.retryDelay(id, start), 300);
    EXPECT_EQ(harness.tools.calls("corvane.internal.message.release").size(), 1u);
  }
}

// The stop comes before the worker started (the runner refused to start its process): the message
// is not started, and the next run answers it once.
TEST(InboxLoopDisposition, AStopBeforeTheWorkerStartedLeavesTheMessageForTheNextRun) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(kMessageID, kMessageKey);
  harness.engines->script.invoke = [&](const auto&) {
    harness.requestStop();
    return EngineInvocationOutcome::notStarted("codex turn stopped before it started");
  };
  harness.runPasses(5);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "PRE_INVOKE");
  EXPECT_EQ(transitionEvents(harness, kMessageKey), (std::vector<std::string>{"START", "WITHDRAWN"}));

  harness.engines->script.invoke = nullptr;
  harness.restart();
  harness.runPasses(1);
  EXPECT_EQ(harness.engines->prompts.size(), 2u);  // the first never reached a worker
  EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
  EXPECT_TRUE(harness.notices().empty());
}
