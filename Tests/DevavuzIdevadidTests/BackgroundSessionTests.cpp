#include "DevavuzIdevadid/BackgroundSession.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "Helpers/LedgerFixtures.hpp"
#include "Helpers/ScriptedEngine.hpp"
#include "Helpers/TestFiles.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace DevavuzIdevadid {
namespace {

using namespace DevavuzIdevadidTesting;
using CorvaneTesting::TemporaryDirectory;
using Lines = std::vector<std::string>;

const EngineIdentity codexVisible{"codex-visible-conversation", "1"};
const std::set<std::string, std::less<>> codexCompatible{"codex", "codex-dizevu-worker", "claude-visible-conversation",
                                                         "codex-visible-conversation"};

bool humanGate(std::string_view reason) { return reason != "linked conversation is busy"; }

class BackgroundSessionRunnerTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return temp_.path() / "invocations"; }
  nlohmann::json entryJSON(char digit) const {
    return nlohmann::json::parse(readFile(root() / (keyOf(digit) + ".json")));
  }

  std::shared_ptr<ScriptedEngine> makeEngine(EngineIdentity identity = codexWorker) {
    return std::make_shared<ScriptedEngine>(std::move(identity), log_);
  }

  BackgroundSessionRunner makeRunner(std::shared_ptr<ScriptedEngine> engine,
                                     std::set<std::string, std::less<>> compatible = codexCompatible,
                                     DizevuSessionIdentity session = sessionOf(), bool withReporter = true) {
    return BackgroundSessionRunner(ledger_, std::move(engine), std::move(session), 600, std::move(compatible),
                                   withReporter ? reporter_ : nullptr, humanGate, clock_);
  }

  TemporaryDirectory temp_;
  ManualClock clock_{utc(2026, 3, 1, 12, 0, 0)};
  std::shared_ptr<InvocationLedger> ledger_ = std::make_shared<InvocationLedger>(root(), clock_);
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>(log_);
};

TEST_F(BackgroundSessionRunnerTest, FirstDeliveryImportsStartsInvokesAndRecordsTheResult) {
  auto engine = makeEngine();
  engine->onInvoke = [&](const BackgroundInvocationRequest& request) {
    // The start is on disk before the engine sees anything.
    EXPECT_EQ(InvocationLedger(root()).state(request.invocationKey), "INVOKING");
    return EngineInvocationOutcome::completed(EngineResult("r\xC3\xA9ponse"));
  };
  auto runner = makeRunner(engine);
  const DeliveryOutcome outcome = runner.deliver(eventOf('a'), "the prompt");

  const EngineResult reply("r\xC3\xA9ponse");
  EXPECT_EQ(outcome, (DeliveryOutcome{DeliveryDisposition::completed(reply.digest()), reply}));
  EXPECT_EQ(log_->lines(), (Lines{"DELIVERED event-1", "preflight", "invoke", "COMPLETED event-1"}));
  ASSERT_EQ(engine->requests.size(), 2u);
  const BackgroundInvocationRequest expected{keyOf('a'), InvocationIdentity::stableMessageID(keyOf('a')), "event-1",
                                             "session-1", "the prompt", 600};
  EXPECT_EQ(engine->requests[0], expected);
  EXPECT_EQ(engine->requests[1], expected);

  const auto json = entryJSON('a');
  EXPECT_EQ(json["state"], "COMPLETED");
  EXPECT_EQ(json["outcome_digest"], reply.digest());
  EXPECT_EQ(json["outcome_byte_count"], 8);
  EXPECT_EQ(json["delivery_truth"], "COMPLETED");
  EXPECT_EQ(runner.liveness().machineState, "READY");
  EXPECT_EQ(runner.liveness().lastProvenContact, clock_());
}

TEST_F(BackgroundSessionRunnerTest, RedeliveryOfACompletedEventConfirmsWithoutTouchingTheEngine) {
  makeRunner(makeEngine()).deliver(eventOf('a'), "p");
  auto later = makeEngine(codexVisible);  // completed under an earlier engine: still acceptable
  auto runner = makeRunner(later);
  const Lines before = log_->lines();
  EXPECT_EQ(runner.deliver(eventOf('a'), "p"), (DeliveryOutcome{DeliveryDisposition::alreadyComplete(), std::nullopt}));
  Lines expected = before;
  expected.push_back("COMPLETED event-1");
  EXPECT_EQ(log_->lines(), expected);
  EXPECT_EQ(later->preflightCalls, 0);
  EXPECT_EQ(later->invokeCalls, 0);
}

TEST_F(BackgroundSessionRunnerTest, SettledOrRunningEntriesEndTheDeliveryQuietly) {
  struct Case {
    char digit;
    std::function<void(InvocationLedger&, const std::string&)> bring;
    DeliveryDisposition expected;
  };
  const Case cases[] = {
      {'1', [](InvocationLedger& l, const std::string& k) { l.beginInvocation(k, true); }, DeliveryDisposition::inFlight()},
      {'2', [](InvocationLedger& l, const std::string& k) { l.recordHumanDecline(k); }, DeliveryDisposition::declined()},
      {'3',
       [](InvocationLedger& l, const std::string& k) {
         l.beginInvocation(k, true);
         l.recordPossibleStartFailure(k, true);
       },
       DeliveryDisposition::parkedAmbiguous()},
  };
  for (const Case& c : cases) {
    const auto event = eventOf(c.digit, std::string("event-") + c.digit);
    ledger_->importEvent(event, sessionOf(), codexWorker);
    c.bring(*ledger_, event.payloadSHA256);
    auto engine = makeEngine();
    EXPECT_EQ(makeRunner(engine).deliver(event, "p").disposition, c.expected) << c.expected.caseName();
    EXPECT_EQ(engine->preflightCalls, 0);
  }
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(BackgroundSessionRunnerTest, ANotYetStartedEntryMovesToACompatibleEngine) {
  ledger_->importEvent(eventOf('a'), sessionOf(), codexWorker);
  auto visible = makeEngine(codexVisible);
  EXPECT_EQ(makeRunner(visible).deliver(eventOf('a'), "p").disposition.kind, DeliveryDisposition::Case::completed);
  EXPECT_EQ(visible->invokeCalls, 1);
  EXPECT_EQ(entryJSON('a')["engine_name"], "codex-visible-conversation");

  // Same name, new version: rebound as well.
  ledger_->importEvent(eventOf('b', "event-b"), sessionOf(), codexWorker);
  auto newer = makeEngine({"codex-dizevu-worker", "2"});
  EXPECT_EQ(makeRunner(newer).deliver(eventOf('b', "event-b"), "p").disposition.kind,
            DeliveryDisposition::Case::completed);
  EXPECT_EQ(entryJSON('b')["engine_version"], "2");
}

TEST_F(BackgroundSessionRunnerTest, AnIncompatibleOrForeignBindingIsRefusedWhateverTheState) {
  const std::string key = keyOf('a');
  ledger_->importEvent(eventOf('a'), sessionOf(), codexWorker);
  auto visible = makeEngine(codexVisible);
  EXPECT_EQ(makeRunner(visible, {"codex"}).deliver(eventOf('a'), "p").disposition,
            DeliveryDisposition::identityUnbound(
                "watcher is not bound to " + key +
                ": provider engine engine_name: watcher has codex-visible-conversation, ledger has codex-dizevu-worker"));

  // In flight under another engine: unbound, not in flight.
  ledger_->beginInvocation(key, true);
  EXPECT_EQ(makeRunner(visible).deliver(eventOf('a'), "p").disposition.kind,
            DeliveryDisposition::Case::identityUnbound);

  // Another session's entry: one mismatch per differing field.
  ledger_->importEvent(eventOf('b', "event-b"), {"session-9", "ai-9", "device-1"}, codexWorker);
  const auto outcome = makeRunner(makeEngine()).deliver(eventOf('b', "event-b"), "p");
  EXPECT_EQ(outcome.disposition,
            DeliveryDisposition::identityUnbound("watcher is not bound to " + keyOf('b') +
                                                 ": dizevu session dizevu_session_id: watcher has session-1, ledger "
                                                 "has session-9; dizevu session ai_id: watcher has ai-1, ledger has "
                                                 "ai-9"));
  EXPECT_EQ(visible->preflightCalls, 0);
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(BackgroundSessionRunnerTest, HeldPreflightsRecordAHoldAndReportOnlyHumanGates) {
  struct Case {
    char digit;
    const char* reason;
    const char* truth;
  };
  const Case cases[] = {
      {'1', "linked conversation is busy", "DELIVERED"},
      {'2', "waiting for approval", "NEEDS_APPROVAL"},
  };
  for (const Case& c : cases) {
    const auto event = eventOf(c.digit, std::string("event-") + c.digit);
    ledger_->importEvent(event, sessionOf(), codexWorker);  // imported earlier: no DELIVERED now
    auto engine = makeEngine();
    engine->preflightAnswer = EnginePreflight::held(c.reason);
    auto runner = makeRunner(engine);
    EXPECT_EQ(runner.deliver(event, "p"), (DeliveryOutcome{DeliveryDisposition::heldPreInvoke(c.reason), std::nullopt}));
    EXPECT_EQ(engine->invokeCalls, 0);
    const auto json = entryJSON(c.digit);
    EXPECT_EQ(json["state"], "PRE_INVOKE");
    EXPECT_EQ(json["delivery_truth"], c.truth);
    EXPECT_EQ(json["attempts"], 1);
    EXPECT_EQ(runner.liveness().machineState, "READY");
  }
  EXPECT_EQ(log_->lines(), (Lines{"preflight", "preflight", "NEEDS_APPROVAL event-2"}));
}

TEST_F(BackgroundSessionRunnerTest, AnUnavailableWorkerLeavesTheEntryForALaterDelivery) {
  auto down = makeEngine();
  down->preflightAnswer = EnginePreflight::unavailable("the installed provider could not be authenticated");
  auto runner = makeRunner(down);
  EXPECT_EQ(runner.deliver(eventOf('a'), "p").disposition,
            DeliveryDisposition::workerUnavailable("the installed provider could not be authenticated"));
  EXPECT_EQ(entryJSON('a')["state"], "PRE_INVOKE");
  EXPECT_EQ(runner.liveness().machineState, "UNAVAILABLE");
  EXPECT_EQ(log_->lines(), (Lines{"DELIVERED event-1", "preflight"}));

  auto up = makeEngine();
  EXPECT_EQ(makeRunner(up).deliver(eventOf('a'), "p").disposition.kind, DeliveryDisposition::Case::completed);
  EXPECT_EQ(up->invokeCalls, 1);
  EXPECT_EQ(entryJSON('a')["attempts"], 2);
}

TEST_F(BackgroundSessionRunnerTest, ATurnOfUnknownOutcomeIsParkedAndNeverStartedAgain) {
  struct Case {
    char digit;
    std::function<EngineInvocationOutcome(const BackgroundInvocationRequest&)> invoke;
  };
  const Case cases[] = {
      {'1', [](const BackgroundInvocationRequest&) -> EngineInvocationOutcome { throw std::runtime_error("boom"); }},
      {'2', [](const BackgroundInvocationRequest&) { return EngineInvocationOutcome::indeterminate("lost"); }},
  };
  for (const Case& c : cases) {
    const auto event = eventOf(c.digit, std::string("event-") + c.digit);
    auto engine = makeEngine();
    engine->onInvoke = c.invoke;
    auto runner = makeRunner(engine);
    EXPECT_EQ(runner.deliver(event, "p"), (DeliveryOutcome{DeliveryDisposition::parkedAmbiguous(), std::nullopt}));
    EXPECT_EQ(entryJSON(c.digit)["state"], "AMBIGUOUS");
    EXPECT_EQ(runner.liveness().lastProvenContact, clock_());  // from the preflight only

    auto again = makeEngine();
    EXPECT_EQ(makeRunner(again).deliver(event, "p").disposition, DeliveryDisposition::parkedAmbiguous());
    EXPECT_EQ(again->preflightCalls + again->invokeCalls, 0);
  }
}

// A message an assistant queued for a later turn of its own is no completed turn: nothing reads
// COMPLETED, the entry stays started with its claim free, and a later delivery neither invokes again
// nor parks it; once taken back it starts afresh under a compatible engine.
TEST_F(BackgroundSessionRunnerTest, AMessageHandedOverToTheAssistantsQueueStaysStartedUntilSettled) {
  const auto event = eventOf('e', "event-e");
  auto visible = makeEngine(codexVisible);
  visible->onInvoke = [](const BackgroundInvocationRequest&) {
    return EngineInvocationOutcome::handedOver("queued in the linked Codex task");
  };
  EXPECT_EQ(makeRunner(visible).deliver(event, "p"), (DeliveryOutcome{DeliveryDisposition::inFlight(), std::nullopt}));
  EXPECT_EQ(log_->lines(), (Lines{"DELIVERED event-e", "preflight", "invoke"}));
  auto json = entryJSON('e');
  EXPECT_EQ(json["state"], "INVOKING");
  EXPECT_EQ(json["delivery_truth"], "DELIVERED");
  EXPECT_FALSE(json.contains("outcome_digest"));
  EXPECT_FALSE(ledger_->turnInFlight(keyOf('e')));

  auto again = makeEngine(codexVisible);
  EXPECT_EQ(makeRunner(again).deliver(event, "p").disposition, DeliveryDisposition::inFlight());
  EXPECT_EQ(again->preflightCalls + again->invokeCalls, 0);
  EXPECT_EQ(entryJSON('e')["state"], "INVOKING");

  ledger_->recordWithdrawal(keyOf('e'));
  auto worker = makeEngine(codexWorker);
  EXPECT_EQ(makeRunner(worker).deliver(event, "p").disposition.kind, DeliveryDisposition::Case::completed);
  EXPECT_EQ(worker->invokeCalls, 1);
  json = entryJSON('e');
  EXPECT_EQ(json["state"], "COMPLETED");
  EXPECT_EQ(json["engine_name"], "codex-dizevu-worker");
}

// A hand-over whose receipt never came stays started as a confirmed one does, and says so on disk,
// where whoever settles it (a later run too) reads it; a withdrawal and a new start clear it.
TEST_F(BackgroundSessionRunnerTest, AnUnconfirmedHandOverStaysStartedAndSaysSoOnDisk) {
  const auto event = eventOf('c', "event-c");
  auto visible = makeEngine(codexVisible);
  visible->onInvoke = [](const BackgroundInvocationRequest&) {
    return EngineInvocationOutcome::handedOverUnconfirmed("codex daemon did not confirm the queued message");
  };
  EXPECT_EQ(makeRunner(visible).deliver(event, "p"), (DeliveryOutcome{DeliveryDisposition::inFlight(), std::nullopt}));
  auto json = entryJSON('c');
  EXPECT_EQ(json["state"], "INVOKING");
  EXPECT_EQ(json["delivery_truth"], "DELIVERED");
  ASSERT_TRUE(json.contains("unconfirmed_hand_over_at"));
  EXPECT_TRUE(parseInternetDateTime(json["unconfirmed_hand_over_at"].get<std::string>()).has_value());
  EXPECT_FALSE(ledger_->turnInFlight(keyOf('c')));
  // Read from the file alone, as a restarted node reads it.
  EXPECT_TRUE(InvocationLedger(root()).handOverUnconfirmed(keyOf('c')));

  ledger_->recordWithdrawal(keyOf('c'));
  EXPECT_FALSE(entryJSON('c').contains("unconfirmed_hand_over_at"));
  EXPECT_FALSE(InvocationLedger(root()).handOverUnconfirmed(keyOf('c')));

  // A confirmed hand-over after it carries no such mark.
  auto again = makeEngine(codexVisible);
  again->onInvoke = [](const BackgroundInvocationRequest&) {
    return EngineInvocationOutcome::handedOver("queued in the linked Codex task");
  };
  EXPECT_EQ(makeRunner(again).deliver(event, "p").disposition, DeliveryDisposition::inFlight());
  EXPECT_FALSE(entryJSON('c').contains("unconfirmed_hand_over_at"));
  EXPECT_FALSE(InvocationLedger(root()).handOverUnconfirmed(keyOf('c')));
  // Only a started entry takes the mark.
  ledger_->recordWithdrawal(keyOf('c'));
  EXPECT_THROW(ledger_->recordUnconfirmedHandOver(keyOf('c')), LedgerError);
}

// The mark that a hand-over may be under way is on disk, with the start, before the engine sends
// anything: a node killed while the request is out (held on its way, or its receipt not back yet)
// leaves an entry that a restart looks for in the assistant's queue and turns, never one taken for
// queued. The receipt clears it; a lost receipt keeps it; a stop before anything left withdraws the
// start with it. An engine that hands nothing over never carries it.
TEST_F(BackgroundSessionRunnerTest, AHandOversMarkIsOnDiskBeforeTheRequestLeavesAndGoesWithItsReceipt) {
  struct Row {
    const char* name;
    EngineIdentity engine;
    EngineInvocationOutcome outcome;
    std::string state;
    bool markedAfter;
  };
  const Row rows[] = {
      {"the receipt came", codexVisible, EngineInvocationOutcome::handedOver("queued in the linked Codex task"),
       "INVOKING", false},
      {"the receipt never came", codexVisible,
       EngineInvocationOutcome::handedOverUnconfirmed("codex daemon did not confirm the queued message"), "INVOKING",
       true},
      {"stopped before anything left", codexVisible, EngineInvocationOutcome::notStarted("stopped"), "PRE_INVOKE",
       false},
      {"a worker's turn", codexWorker, EngineInvocationOutcome::completed(EngineResult("r")), "COMPLETED", false},
  };
  char digit = 'a';
  for (const Row& row : rows) {
    const char key = digit++;
    auto engine = makeEngine(row.engine);
    std::optional<bool> markedWhileOut;
    engine->onInvoke = [&](const BackgroundInvocationRequest& request) {
      // Read from the file alone, as a node killed at this moment leaves it to its restart.
      InvocationLedger onDisk(root());
      EXPECT_EQ(onDisk.state(request.invocationKey), "INVOKING") << row.name;
      markedWhileOut = onDisk.handOverUnconfirmed(request.invocationKey);
      return row.outcome;
    };
    (void)makeRunner(engine).deliver(eventOf(key, std::string("event-") + key), "p");
    EXPECT_EQ(markedWhileOut, row.engine == codexVisible) << row.name;
    EXPECT_EQ(InvocationLedger(root()).state(keyOf(key)), row.state) << row.name;
    EXPECT_EQ(InvocationLedger(root()).handOverUnconfirmed(keyOf(key)), row.markedAfter) << row.name;
  }
}

TEST_F(BackgroundSessionRunnerTest, LedgerRefusalsBecomeRefusedWithTheirTexts) {
  auto engine = makeEngine();
  const ImportedEventRecord upper{"event-1", "A" + std::string(63, 'a'), "dizevu-1"};
  EXPECT_EQ(makeRunner(engine).deliver(upper, "p").disposition,
            DeliveryDisposition::refused("imported event hash is not a lowercase SHA-256"));

  ledger_->importEvent(eventOf('b', "event-b"), sessionOf(), codexWorker);
  EXPECT_EQ(makeRunner(engine).deliver(eventOf('b', "event-other"), "p").disposition,
            DeliveryDisposition::refused("conflicting import for " + keyOf('b')));
  EXPECT_TRUE(log_->lines().empty());
  EXPECT_EQ(engine->preflightCalls, 0);
}

// Another runner starts the same event between this runner's state read and its own start: the turn
// is the other's, in flight, and nothing is the person's to hear about.
TEST_F(BackgroundSessionRunnerTest, AStartByAnotherRunnerAfterTheStateReadIsInFlightWithoutInvoking) {
  auto engine = makeEngine();
  engine->onPreflight = [&](const BackgroundInvocationRequest& request) {
    InvocationLedger other(root(), clock_);
    other.beginInvocation(request.invocationKey, true);
  };
  EXPECT_EQ(makeRunner(engine).deliver(eventOf('a'), "p").disposition, DeliveryDisposition::inFlight());
  EXPECT_EQ(engine->invokeCalls, 0);
}

// Another starter holds the turn's claim (it is about to start, or recovery is looking at it).
TEST_F(BackgroundSessionRunnerTest, ATurnClaimedElsewhereIsInFlightWithoutStarting) {
  auto engine = makeEngine();
  InvocationLedger other(root(), clock_);
  std::optional<InvocationLedger::TurnClaim> claim;
  engine->onPreflight = [&](const BackgroundInvocationRequest& request) { claim = other.claimTurn(request.invocationKey); };
  EXPECT_EQ(makeRunner(engine).deliver(eventOf('a'), "p").disposition, DeliveryDisposition::inFlight());
  EXPECT_EQ(engine->invokeCalls, 0);
  EXPECT_EQ(other.state(keyOf('a')), "PRE_INVOKE");
}

// The runner holds the claim for the whole turn: while the engine runs, another ledger over the folder
// sees the turn in flight and cannot park it; once the turn is over the claim is free again.
TEST_F(BackgroundSessionRunnerTest, TheTurnIsClaimedWhileTheEngineRuns) {
  auto engine = makeEngine();
  InvocationLedger other(root(), clock_);
  bool inFlightDuringTurn = false;
  bool parkedDuringTurn = true;
  engine->onInvoke = [&](const BackgroundInvocationRequest& request) {
    inFlightDuringTurn = other.turnInFlight(request.invocationKey);
    parkedDuringTurn = other.recoverInterruptedInvocation(request.invocationKey, sessionOf().dizevuSessionID);
    return EngineInvocationOutcome::completed(EngineResult("reply"));
  };
  EXPECT_EQ(makeRunner(engine).deliver(eventOf('a'), "p").disposition,
            DeliveryDisposition::completed(EngineResult("reply").digest()));
  EXPECT_TRUE(inFlightDuringTurn);
  EXPECT_FALSE(parkedDuringTurn);
  EXPECT_EQ(other.state(keyOf('a')), "COMPLETED");
  EXPECT_TRUE(other.claimTurn(keyOf('a')).has_value());
}

TEST_F(BackgroundSessionRunnerTest, AResultThatCannotBeRecordedDropsTheReply) {
  auto engine = makeEngine();
  engine->onInvoke = [&](const BackgroundInvocationRequest& request) {
    std::filesystem::remove(root() / (request.invocationKey + ".json"));
    return EngineInvocationOutcome::completed(EngineResult("reply"));
  };
  EXPECT_EQ(makeRunner(engine).deliver(eventOf('a'), "p"),
            (DeliveryOutcome{DeliveryDisposition::refused("ledger entry " + keyOf('a') +
                                                          " is unusable: entry file disappeared"),
                             std::nullopt}));
  EXPECT_EQ(log_->lines(), (Lines{"DELIVERED event-1", "preflight", "invoke"}));
}

TEST_F(BackgroundSessionRunnerTest, WithoutAReporterOrWithAFailingOneTheDeliveryIsTheSame) {
  auto quiet = makeRunner(makeEngine(), codexCompatible, sessionOf(), /*withReporter=*/false);
  EXPECT_EQ(quiet.deliver(eventOf('a'), "p").disposition.kind, DeliveryDisposition::Case::completed);
  EXPECT_EQ(log_->lines(), (Lines{"preflight", "invoke"}));

  reporter_->throwAfterRecording = true;
  EXPECT_EQ(makeRunner(makeEngine()).deliver(eventOf('b', "event-b"), "p").disposition.kind,
            DeliveryDisposition::Case::completed);
  EXPECT_EQ(entryJSON('b')["state"], "COMPLETED");
}

TEST_F(BackgroundSessionRunnerTest, RecoveryDeclineAndCorrelationGoThroughTheLedger) {
  ledger_->importEvent(eventOf('a', "event-a"), sessionOf("session-1"), codexWorker);
  ledger_->beginInvocation(keyOf('a'), true);
  ledger_->importEvent(eventOf('b', "event-b"), sessionOf("session-2"), codexWorker);
  ledger_->beginInvocation(keyOf('b'), true);
  ledger_->importEvent(eventOf('c', "event-c"), sessionOf("session-1"), codexWorker);
  ledger_->importEvent(eventOf('e', "event-e"), sessionOf("session-2"), codexWorker);

  auto runner = makeRunner(makeEngine());
  EXPECT_EQ(runner.recoverAtStartup().parkedAmbiguous, (std::vector<std::string>{keyOf('a'), keyOf('b')}));

  runner.decline(keyOf('c'));
  EXPECT_EQ(runner.correlationRecord(keyOf('c')).state, "DECLINED");
  try {
    runner.decline(keyOf('a'));
    ADD_FAILURE() << "declined a started turn";
  } catch (const LedgerError& error) {
    EXPECT_EQ(error.kind(), LedgerError::Case::transitionRefused);
  }
  try {
    runner.decline(keyOf('9'));
    ADD_FAILURE() << "declined an unknown event";
  } catch (const LedgerError& error) {
    EXPECT_EQ(error, LedgerError::unknownEntry(keyOf('9')));
  }
  try {
    runner.decline(keyOf('e'));
    ADD_FAILURE() << "declined another session's event";
  } catch (const WatcherBindingError& error) {
    EXPECT_EQ(error.mismatches().size(), 1u);
    EXPECT_EQ(error.key(), keyOf('e'));
  }
  EXPECT_EQ(runner.identity(eventOf('a', "event-a")),
            WatcherIdentity(sessionOf(), codexWorker, "event-a", "dizevu-1", keyOf('a')));
}

// A stop (the application closing) that comes before the turn starts reaches the preflight and
// starts nothing: the entry stays "PRE_INVOKE", no step recorded, and the next delivery runs the turn.
TEST_F(BackgroundSessionRunnerTest, AStopBeforeTheStartLeavesTheTurnForTheNextDelivery) {
  auto engine = makeEngine();
  std::stop_source source;
  source.request_stop();
  EXPECT_EQ(makeRunner(engine).deliver(eventOf('a'), "p", source.get_token()),
            (DeliveryOutcome{DeliveryDisposition::stoppedBeforeStart(), std::nullopt}));
  EXPECT_EQ(engine->stopRequestsSeen, 1);
  EXPECT_EQ(engine->invokeCalls, 0);
  EXPECT_EQ(entryJSON('a')["state"], "PRE_INVOKE");
  EXPECT_TRUE(entryJSON('a')["transitions"].empty());

  auto later = makeEngine();
  EXPECT_EQ(makeRunner(later).deliver(eventOf('a'), "p").disposition.kind, DeliveryDisposition::Case::completed);
  EXPECT_EQ(later->invokeCalls, 1);
}

std::vector<std::string> transitionEvents(const nlohmann::json& entry) {
  std::vector<std::string> events;
  for (const auto& transition : entry["transitions"]) events.push_back(transition["event"]);
  return events;
}

// Waits until the stop is requested: the turn of a worker that does not end by itself.
void waitForStop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait(lock, stop, [] { return false; });
}

// What becomes of a started turn when the application closes while it runs. The closing is the
// caller's stop, requested from inside the turn (or just after it, as a logout's signal reaches the
// worker and the application at about the same moment); the runner lets the turn run on for its grace.
TEST_F(BackgroundSessionRunnerTest, AStopDuringTheTurnIsRecordedAsWhatItDidToTheTurn) {
  using Invoke = std::function<EngineInvocationOutcome(ScriptedEngine&, std::stop_source&)>;
  struct Case {
    const char* name;
    std::chrono::duration<double> grace;
    Invoke invoke;
    DeliveryDisposition expected;
    const char* state;
    Lines events;
    // How long a turn that ended without completing waits for a stop still to come.
    std::chrono::duration<double> lateStopWait = std::chrono::duration<double>::zero();
  };
  // The closings that come after the turn has ended, each from a thread of its own.
  std::vector<std::jthread> lateClosings;
  const Case cases[] = {
      // The runner saw the stop before it started the worker: nothing reached the assistant.
      {"stopped before the worker started", std::chrono::seconds(60),
       [](ScriptedEngine&, std::stop_source& closing) {
         closing.request_stop();
         return EngineInvocationOutcome::notStarted("codex turn stopped before it started");
       },
       DeliveryDisposition::stoppedBeforeStart(), "PRE_INVOKE", {"START", "WITHDRAWN"}},
      // A turn that ends within the grace is recorded as any other: its engine was not stopped.
      {"ended within the grace", std::chrono::seconds(60),
       [](ScriptedEngine& engine, std::stop_source& closing) {
         closing.request_stop();
         return engine.invokeStop.stop_requested() ? EngineInvocationOutcome::indeterminate("stopped at once")
                                                   : EngineInvocationOutcome::completed(EngineResult("reply"));
       },
       DeliveryDisposition::completed(EngineResult("reply").digest()), "COMPLETED", {"START", "RESULT"}},
      // A turn that ended within the grace with its reply kept, whose hand-over the stop cut short: it
      // stays started for its caller to hand the kept reply over.
      {"reply kept, its hand-over stopped", std::chrono::seconds(60),
       [](ScriptedEngine&, std::stop_source& closing) {
         closing.request_stop();
         return EngineInvocationOutcome::replyKept("the reply is kept; its hand-over to the dizevu was stopped");
       },
       DeliveryDisposition::inFlight(), "INVOKING", {"START"}},
      // A turn still running when the grace is over is stopped, and parked with that as its reason.
      {"cut short once the grace was over", std::chrono::milliseconds(20),
       [](ScriptedEngine& engine, std::stop_source& closing) {
         closing.request_stop();
         waitForStop(engine.invokeStop);
         return EngineInvocationOutcome::indeterminate("turn interrupted: turn cancelled");
       },
       DeliveryDisposition::parkedInterrupted(), "AMBIGUOUS", {"START", "INTERRUPTED"}},
      // Without a grace the turn is stopped at once: cut short all the same.
      {"cut short without a grace", std::chrono::seconds(0),
       [](ScriptedEngine& engine, std::stop_source& closing) {
         closing.request_stop();
         waitForStop(engine.invokeStop);
         return EngineInvocationOutcome::indeterminate("turn interrupted: turn cancelled");
       },
       DeliveryDisposition::parkedInterrupted(), "AMBIGUOUS", {"START", "INTERRUPTED"}},
      // A worker that ends without completing once the closing has come ended with it (the session's
      // end signals both), whatever its own exit says: interrupted, not a failure of its own.
      {"failed within the grace", std::chrono::seconds(60),
       [](ScriptedEngine&, std::stop_source& closing) {
         closing.request_stop();
         return EngineInvocationOutcome::indeterminate("codex exited 1");
       },
       DeliveryDisposition::parkedInterrupted(), "AMBIGUOUS", {"START", "INTERRUPTED"}},
      // The worker's end was seen just before the closing came: the runner waits for it.
      {"ended just before the closing came", std::chrono::seconds(60),
       [&lateClosings](ScriptedEngine&, std::stop_source& closing) {
         lateClosings.emplace_back([source = closing]() mutable {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           source.request_stop();
         });
         return EngineInvocationOutcome::indeterminate("turn interrupted: child terminated by signal 15");
       },
       DeliveryDisposition::parkedInterrupted(), "AMBIGUOUS", {"START", "INTERRUPTED"}, std::chrono::seconds(60)},
      // No closing comes within the wait: the worker failed by itself, and the outcome is unknown.
      {"failed by itself", std::chrono::seconds(60),
       [](ScriptedEngine&, std::stop_source&) { return EngineInvocationOutcome::indeterminate("codex exited 1"); },
       DeliveryDisposition::parkedAmbiguous(), "AMBIGUOUS", {"START", "POSSIBLE_START_FAILURE"},
       std::chrono::milliseconds(20)},
  };
  char digit = '0';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++digit;
    const auto event = eventOf(digit, std::string("event-") + digit);
    std::stop_source closing;
    auto engine = makeEngine();
    engine->onInvoke = [&](const BackgroundInvocationRequest&) { return c.invoke(*engine, closing); };
    BackgroundSessionRunner runner(ledger_, engine, sessionOf(), 600, codexCompatible, reporter_, humanGate, clock_,
                                   c.grace, c.lateStopWait);
    EXPECT_EQ(runner.deliver(event, "p", closing.get_token()).disposition, c.expected);
    const auto json = entryJSON(digit);
    EXPECT_EQ(json["state"], c.state);
    EXPECT_EQ(transitionEvents(json), c.events);
    EXPECT_FALSE(ledger_->turnInFlight(event.payloadSHA256));

    // After the restart: a turn that never started runs once; any other is never run again, and an
    // interrupted one is still told apart.
    auto restarted = makeEngine();
    const auto again = makeRunner(restarted).deliver(event, "p").disposition;
    if (c.expected.kind == DeliveryDisposition::Case::stoppedBeforeStart) {
      EXPECT_EQ(again.kind, DeliveryDisposition::Case::completed);
      EXPECT_EQ(restarted->invokeCalls, 1);
      EXPECT_EQ(transitionEvents(entryJSON(digit)), (Lines{"START", "WITHDRAWN", "START", "RESULT"}));
    } else if (c.expected.kind == DeliveryDisposition::Case::completed) {
      EXPECT_EQ(again, DeliveryDisposition::alreadyComplete());
    } else if (c.expected.kind == DeliveryDisposition::Case::inFlight) {
      EXPECT_EQ(again, DeliveryDisposition::inFlight());
      EXPECT_EQ(restarted->invokeCalls, 0);
    } else {
      EXPECT_EQ(again, c.expected);
      EXPECT_EQ(restarted->invokeCalls, 0);
    }
    EXPECT_EQ(ledger_->parkedByInterruption(event.payloadSHA256),
              c.expected.kind == DeliveryDisposition::Case::parkedInterrupted);
  }
}

TEST(DeliveryErrorTextTest, EachErrorHasItsText) {
  using Reason = LifecycleMachine::RejectReason;
  const std::string key(64, 'a');
  const std::pair<LedgerError, std::string> cases[] = {
      {LedgerError::invalidEventHash("X"), "imported event hash is not a lowercase SHA-256"},
      {LedgerError::corruptEntry(key, "entry is unreadable"), "ledger entry " + key + " is unusable: entry is unreadable"},
      {LedgerError::conflictingImport(key), "conflicting import for " + key},
      {LedgerError::unknownEntry(key), "no ledger entry for " + key},
      {LedgerError::engineRebindRefused(key, "INVOKING", "codex"), "engine upgrade refused for codex from INVOKING"},
      {LedgerError::transitionRefused(key, "PRE_INVOKE", "START", Reason::guardFailed),
       "machine refused START from PRE_INVOKE (GUARD_FAILED)"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(describeDeliveryError(error), expected);
  EXPECT_EQ(describeDeliveryError(POSIXError(EIO)), "POSIXError");
  EXPECT_EQ(describeDeliveryError(std::runtime_error("secret detail")), "runtime_error");
}

TEST(AILivenessRecorderTest, PresenceFollowsTheMachineAndTheLastContact) {
  const auto t = utc(2026, 3, 1, 12, 0, 0);
  const double window = 30;
  AILivenessRecorder recorder;
  EXPECT_EQ(recorder.presence(t, window), PresenceValue::notReported);

  recorder.recordProvenContact(t);
  EXPECT_EQ(recorder.machineState, "READY");
  EXPECT_EQ(recorder.presence(t + std::chrono::seconds(30), window), PresenceValue::live);
  EXPECT_EQ(recorder.presence(t + std::chrono::seconds(31), window), PresenceValue::reachable);
  EXPECT_EQ(recorder.presence(t - std::chrono::seconds(100), window), PresenceValue::live);

  recorder.recordWorkerExit();
  EXPECT_EQ(recorder.machineState, "UNAVAILABLE");
  EXPECT_EQ(recorder.presence(t, window), PresenceValue::notReported);
  EXPECT_EQ(recorder.lastProvenContact, t);
  recorder.recordProvenContact(t + std::chrono::seconds(5));
  EXPECT_EQ(recorder.lastProvenContact, t + std::chrono::seconds(5));

  recorder.recordPause(false);
  EXPECT_EQ(recorder.machineState, "READY");
  recorder.recordPause(true);
  EXPECT_EQ(recorder.presence(t, window), PresenceValue::paused);
  recorder.recordProvenContact(t + std::chrono::seconds(99));
  EXPECT_EQ(recorder.lastProvenContact, t + std::chrono::seconds(5));
  recorder.recordResume(false);
  EXPECT_EQ(recorder.machineState, "PAUSED");
  recorder.recordResume(true);
  EXPECT_EQ(recorder.machineState, "READY");
  EXPECT_EQ(recorder.lastProvenContact, t + std::chrono::seconds(5));

  recorder.recordConfigMissing();
  EXPECT_EQ(recorder.machineState, "NEEDS_RECONNECT");
  EXPECT_EQ(recorder.presence(t, window), PresenceValue::notReported);
  recorder.recordConfigRestored();
  EXPECT_EQ(recorder.machineState, "UNAVAILABLE");

  for (const char* state : {"UNAVAILABLE", "READY", "PAUSED", "NEEDS_RECONNECT"}) {
    AILivenessRecorder other;
    other.machineState = state;
    other.recordDeviceHeartbeat();
    EXPECT_EQ(other.machineState, state);
  }
}

TEST(AILivenessRecorderTest, ReadyWithoutContactIsReachableAndPresenceTextsConvert) {
  AILivenessRecorder recorder;
  recorder.machineState = "READY";
  EXPECT_EQ(recorder.presence(utc(2026, 1, 1, 0, 0, 0), 30), PresenceValue::reachable);
  const std::pair<PresenceValue, const char*> texts[] = {{PresenceValue::live, "live"},
                                                         {PresenceValue::reachable, "reachable"},
                                                         {PresenceValue::paused, "paused"},
                                                         {PresenceValue::notReported, "notReported"}};
  for (const auto& [value, name] : texts) {
    EXPECT_EQ(text(value), name);
    EXPECT_EQ(presenceValueFromText(name), value);
  }
  EXPECT_FALSE(presenceValueFromText("not_reported"));
  EXPECT_FALSE(presenceValueFromText("Live"));
}

}  // namespace
}  // namespace DevavuzIdevadid
