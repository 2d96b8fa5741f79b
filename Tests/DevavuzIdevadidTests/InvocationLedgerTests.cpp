/*
 * Drives an invocation ledger through real files in a temporary folder and checks both what its
 * calls report and what lies on disk. The ledger keeps one JSON entry per payload hash: an import
 * creates it in PRE_INVOKE, a start moves it to INVOKING, and from there it ends in COMPLETED or
 * AMBIGUOUS, while a decline ends it straight from PRE_INVOKE. Tests bring an entry to a state
 * through the ledger's own calls, then read the file directly, so an error in the object's memory
 * cannot hide one in the file. Several ledger objects over the same folder play the part of
 * separate writers, readers and restarts. Turn claims, kept in lock files beside the entries,
 * decide whether a recovery may park an INVOKING entry.
 */
#include "DevavuzIdevadid/InvocationLedger.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <functional>

#include <nlohmann/json.hpp>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "Helpers/LedgerFixtures.hpp"
#include "Helpers/TestFiles.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace DevavuzIdevadid {
namespace {

using namespace DevavuzIdevadidTesting;
using CorvaneTesting::TemporaryDirectory;
using Reason = LifecycleMachine::RejectReason;


LedgerError ledgerErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const LedgerError& error) {
    return error;
  }
  ADD_FAILURE() << "no LedgerError was thrown";
  return LedgerError::unknownEntry("<none>");
}

// GoogleTest builds this fixture anew for each test, so no test sees another's entries or clock
// changes. Ledgers of one test share the folder and follow the same clock, which moves only when
// the test advances it.
class InvocationLedgerTest : public ::testing::Test {
 protected:
  // Lies two levels below the temporary folder and is not created here: the ledger has to make the
  // missing folders itself when it first writes.
  std::filesystem::path root() const { return temp_.path() / "v1" / "invocations"; }
  std::filesystem::path fileOf(const std::string& key) const { return root() / (key + ".json"); }
  std::unique_ptr<InvocationLedger> makeLedger() { return std::make_unique<InvocationLedger>(root(), clock_); }
  // Parses the file afresh on each call, so it shows what was stored and not what a ledger object
  // remembers.
  nlohmann::json jsonOf(const std::string& key) const { return nlohmann::json::parse(readFile(fileOf(key))); }

  // An entry moved to the given state through the ledger's own operations.
  void bring(InvocationLedger& ledger, const ImportedEventRecord& event, const std::string& state,
             const DizevuSessionIdentity& session = sessionOf()) {
    // The import comes first because the later calls need an existing entry. PRE_INVOKE and
    // DECLINED return before the start and keep zero attempts; the others pass through
    // beginInvocation and have one. INVOKING matches none of the tests below and simply stays
    // where the start left it.
    ledger.importEvent(event, session, codexWorker);
    if (state == "PRE_INVOKE") return;
    if (state == "DECLINED") return ledger.recordHumanDecline(event.payloadSHA256);
    ledger.beginInvocation(event.payloadSHA256, true);
    if (state == "COMPLETED") ledger.recordResult(event.payloadSHA256, keyOf('d'), 5);
    if (state == "AMBIGUOUS") ledger.recordPossibleStartFailure(event.payloadSHA256, true);
  }

  TemporaryDirectory temp_;
  // The odd 678 milliseconds are there to show that stored times drop the fraction: this instant
  // is written as 2026-01-02T03:04:05Z.
  ManualClock clock_{utc(2026, 1, 2, 3, 4, 5) + std::chrono::milliseconds(678)};
};

TEST_F(InvocationLedgerTest, NewEntryFileHasItsExactShapeAndModes) {
  auto ledger = makeLedger();
  const auto key = keyOf('a');
  EXPECT_EQ(ledger->importEvent(eventOf('a'), sessionOf(), codexWorker), ImportDisposition::created());
  // The whole file is compared byte for byte, so this fixes more than the values: members in
  // sorted order, a space on both sides of the colon, an empty array spread over three lines with
  // a blank one inside, and no line break at the end. Outcome members are absent until there is a
  // result. Changing the writer's layout breaks this test even if the JSON means the same.
  const std::string expected = std::string("{\n") +
                               "  \"ai_id\" : \"ai-1\",\n"
                               "  \"attempts\" : 0,\n"
                               "  \"contract_version\" : 1,\n"
                               "  \"created_at\" : \"2026-01-02T03:04:05Z\",\n"
                               "  \"delivery_truth\" : \"DELIVERED\",\n"
                               "  \"device_id\" : \"device-1\",\n"
                               "  \"dizevu_id\" : \"dizevu-1\",\n"
                               "  \"dizevu_session_id\" : \"session-1\",\n"
                               "  \"engine_name\" : \"codex-dizevu-worker\",\n"
                               "  \"engine_version\" : \"1\",\n"
                               "  \"imported_event_hash\" : \"" + key + "\",\n"
                               "  \"imported_event_id\" : \"event-1\",\n"
                               "  \"machine\" : \"model-invocation\",\n"
                               "  \"schema\" : \"dev.corvane.adapter-invocation-ledger.v1\",\n"
                               "  \"stable_message_id\" : \"" +
                               InvocationIdentity::stableMessageID(key).lowercaseString() + "\",\n"
                               "  \"state\" : \"PRE_INVOKE\",\n"
                               "  \"transitions\" : [\n"
                               "\n"
                               "  ],\n"
                               "  \"updated_at\" : \"2026-01-02T03:04:05Z\"\n"
                               "}";
  EXPECT_EQ(readFile(fileOf(key)), expected);
  // Entry and lock file are readable and writable by their owner only, and the folder can be
  // entered by its owner only.
  EXPECT_EQ(modeOf(fileOf(key)), 0600u);
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(modeOf(root() / std::string(InvocationLedger::lockFileName)), 0600u);
}

TEST_F(InvocationLedgerTest, TransitionRecordsAndOutcomeMembersAreWrittenSorted) {
  auto ledger = makeLedger();
  const auto key = keyOf('a');
  ledger->importEvent(eventOf('a'), sessionOf(), codexWorker);
  // One minute before each step gives every change its own time: import at 03:04:05, start at
  // 03:05:05, result at 03:06:05. created_at must keep the first and updated_at must take the
  // last.
  clock_.advance(std::chrono::seconds(60));
  ledger->beginInvocation(key, true);
  clock_.advance(std::chrono::seconds(60));
  ledger->recordResult(key, keyOf('f'), 42);
  const std::string text = readFile(fileOf(key));
  // The match begins at the array's opening and runs into the second record, which proves the
  // indentation, the sorted members of a record and that records are appended oldest first.
  EXPECT_NE(text.find("  \"transitions\" : [\n"
                      "    {\n"
                      "      \"at\" : \"2026-01-02T03:05:05Z\",\n"
                      "      \"event\" : \"START\",\n"
                      "      \"from\" : \"PRE_INVOKE\",\n"
                      "      \"to\" : \"INVOKING\",\n"
                      "      \"transition_id\" : \"INVOKE-START\"\n"
                      "    },\n"
                      "    {\n"
                      "      \"at\" : \"2026-01-02T03:06:05Z\",\n"),
            std::string::npos)
      << text;
  const auto json = jsonOf(key);
  EXPECT_EQ(json["outcome_digest"], keyOf('f'));
  EXPECT_EQ(json["outcome_byte_count"], 42);
  EXPECT_EQ(json["delivery_truth"], "COMPLETED");
  EXPECT_EQ(json["state"], "COMPLETED");
  EXPECT_EQ(json["attempts"], 1);
  EXPECT_EQ(json["created_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(json["updated_at"], "2026-01-02T03:06:05Z");
  std::vector<std::string> names;
  for (auto it = json.begin(); it != json.end(); ++it) names.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Positions in the raw text show the order on disk: the byte count comes first because "b" sorts
  // before "d".
  EXPECT_LT(text.find("\"outcome_byte_count\""), text.find("\"outcome_digest\""));
}

TEST_F(InvocationLedgerTest, ImportIsIdempotentPerEventAndRefusesAnotherEventUnderTheKey) {
  auto ledger = makeLedger();
  const auto key = keyOf('a');
  ASSERT_EQ(ledger->importEvent(eventOf('a'), sessionOf(), codexWorker), ImportDisposition::created());
  // Replacing the file by a rename would put another inode under the path. Comparing inode numbers
  // as well as bytes therefore also notices a rewrite with identical content.
  struct stat first {};
  ::stat(fileOf(key).c_str(), &first);
  const std::string before = readFile(fileOf(key));

  // Same event id, even from another session or engine: existing, nothing written.
  EXPECT_EQ(ledger->importEvent(eventOf('a'), sessionOf(), codexWorker), ImportDisposition::existing("PRE_INVOKE"));
  // The session and engine of a repeated import are not compared and not stored; the first
  // import's values stay.
  EXPECT_EQ(ledger->importEvent(eventOf('a'), sessionOf("session-2"), EngineIdentity{"other", "9"}),
            ImportDisposition::existing("PRE_INVOKE"));
  // The same payload hash with a different event id is a conflict, not a repeat, and it must leave
  // the first entry as it was.
  EXPECT_EQ(ledgerErrorOf([&] { ledger->importEvent(eventOf('a', "event-2"), sessionOf(), codexWorker); }),
            LedgerError::conflictingImport(key));
  struct stat after {};
  ::stat(fileOf(key).c_str(), &after);
  EXPECT_EQ(first.st_ino, after.st_ino);
  EXPECT_EQ(readFile(fileOf(key)), before);
}

TEST_F(InvocationLedgerTest, MalformedHashIsRefusedBeforeAnyFileIsTouched) {
  auto ledger = makeLedger();
  // One hash of the right length with an upper-case letter, one that is a character short, and an
  // empty one. The error carries the refused text unchanged.
  for (const std::string& hash : {std::string("A") + std::string(63, 'a'), std::string(63, 'a'), std::string()}) {
    EXPECT_EQ(ledgerErrorOf([&] { ledger->importEvent({"event-1", hash, "dizevu-1"}, sessionOf(), codexWorker); }),
              LedgerError::invalidEventHash(hash));
  }
  // The folder is still missing, so neither building a ledger nor a refused import creates it.
  EXPECT_FALSE(std::filesystem::exists(root()));
}

TEST_F(InvocationLedgerTest, BeginInvocationStartsExactlyOnce) {
  auto ledger = makeLedger();
  const auto key = keyOf('a');
  ledger->importEvent(eventOf('a'), sessionOf(), codexWorker);
  // The second argument is the guard of the start. When it is false the transition exists but is
  // refused with guardFailed, and the attempt is not counted.
  EXPECT_EQ(ledgerErrorOf([&] { ledger->beginInvocation(key, false); }),
            LedgerError::transitionRefused(key, "PRE_INVOKE", "START", Reason::guardFailed));
  EXPECT_EQ(ledger->attempts(key), 0);
  ledger->beginInvocation(key, true);
  EXPECT_EQ(ledger->state(key), "INVOKING");
  EXPECT_EQ(ledger->attempts(key), 1);
  // A second start fails for another reason than a false guard: INVOKING has no START transition
  // at all, hence unknownTransition, although the guard is true. This is what keeps one import
  // from being started twice.
  EXPECT_EQ(ledgerErrorOf([&] { ledger->beginInvocation(key, true); }),
            LedgerError::transitionRefused(key, "INVOKING", "START", Reason::unknownTransition));
  EXPECT_EQ(ledger->attempts(key), 1);
}

TEST_F(InvocationLedgerTest, RepeatedPreStartFailureIsAbsorbedButAChangedGateIsRecorded) {
  auto ledger = makeLedger();
  const auto key = keyOf('a');
  ledger->importEvent(eventOf('a'), sessionOf(), codexWorker);
  const auto transitions = [&] { return jsonOf(key)["transitions"].size(); };

  // The first flag is the guard and must be true for the failure to be recorded; the second tells
  // whether a human gate caused it and is looked at only in the steps below.
  EXPECT_EQ(ledgerErrorOf([&] { ledger->recordPreStartFailure(key, false, false); }),
            LedgerError::transitionRefused(key, "PRE_INVOKE", "PRE_START_FAILURE", Reason::guardFailed));
  EXPECT_EQ(transitions(), 0u);

  // Expected values after each report. The numbers are running totals, since all steps act on the
  // same entry.
  struct Step {
    bool humanGate;
    std::size_t transitions;
    std::int64_t attempts;
    const char* truth;
  };
  // A report is compared with the latest one recorded, not with all earlier ones. Gate true gives
  // one transition and one attempt, its repeat adds nothing, false makes it two and two, and going
  // back to true counts as a change again and makes it three and three. The delivery truth follows
  // the gate each time.
  const Step steps[] = {
      {true, 1, 1, "NEEDS_APPROVAL"},
      {true, 1, 1, "NEEDS_APPROVAL"},  // the same report again is absorbed
      {false, 2, 2, "DELIVERED"},
      {false, 2, 2, "DELIVERED"},
      {true, 3, 3, "NEEDS_APPROVAL"},
  };
  for (const Step& step : steps) {
    ledger->recordPreStartFailure(key, true, step.humanGate);
    EXPECT_EQ(transitions(), step.transitions);
    EXPECT_EQ(ledger->attempts(key), step.attempts);
    EXPECT_EQ(jsonOf(key)["delivery_truth"], step.truth);
    EXPECT_EQ(ledger->state(key), "PRE_INVOKE");
  }
  // A failure before the start is a transition from PRE_INVOKE to itself, so the entry can still
  // be started or declined afterwards.
  const auto last = jsonOf(key)["transitions"].back();
  EXPECT_EQ(last["transition_id"], "INVOKE-PRE-FAIL-RETRY");
  EXPECT_EQ(last["from"], "PRE_INVOKE");
  EXPECT_EQ(last["to"], "PRE_INVOKE");
}

TEST_F(InvocationLedgerTest, OperationsRefusedInTheWrongStateWriteNothing) {
  auto ledger = makeLedger();
  // Each row names the state to prepare, the call to refuse there and the event name that the
  // error must carry. The digit gives each row its own key and event id, so rows cannot disturb
  // each other.
  struct Case {
    char digit;
    const char* state;
    std::function<void(InvocationLedger&, const std::string&)> action;
    const char* event;
  };
  // None of these pairs of state and event has a transition. Row 1 shows that a result cannot be
  // overwritten by a second one, rows 4 and 5 that a parked or declined entry cannot be started
  // again.
  const Case cases[] = {
      {'1', "COMPLETED", [](InvocationLedger& l, const std::string& k) { l.recordResult(k, keyOf('e'), 1); }, "RESULT"},
      {'2', "PRE_INVOKE", [](InvocationLedger& l, const std::string& k) { l.recordResult(k, keyOf('e'), 1); }, "RESULT"},
      {'3', "INVOKING", [](InvocationLedger& l, const std::string& k) { l.recordHumanDecline(k); }, "HUMAN_DECLINE"},
      {'4', "AMBIGUOUS", [](InvocationLedger& l, const std::string& k) { l.beginInvocation(k, true); }, "START"},
      {'5', "DECLINED", [](InvocationLedger& l, const std::string& k) { l.beginInvocation(k, true); }, "START"},
      {'6', "PRE_INVOKE",
       [](InvocationLedger& l, const std::string& k) { l.recordPossibleStartFailure(k, true); },
       "POSSIBLE_START_FAILURE"},
      {'7', "COMPLETED", [](InvocationLedger& l, const std::string& k) { l.recordPreStartFailure(k, true, true); },
       "PRE_START_FAILURE"},
  };
  for (const Case& c : cases) {
    const auto key = keyOf(c.digit);
    bring(*ledger, eventOf(c.digit, std::string("event-") + c.digit), c.state);
    const std::string before = readFile(fileOf(key));
    // The error names the state the entry was really in, so this also confirms that bring reached
    // the wanted state.
    EXPECT_EQ(ledgerErrorOf([&] { c.action(*ledger, key); }),
              LedgerError::transitionRefused(key, c.state, c.event, Reason::unknownTransition))
        << c.state << " " << c.event;
    EXPECT_EQ(readFile(fileOf(key)), before);
  }
  // Key 1 was left COMPLETED by the first row. Here the guard is false and the state is wrong too;
  // only the kind of error is fixed, not which of the two reasons is given.
  EXPECT_EQ(ledgerErrorOf([&] { ledger->recordPossibleStartFailure(keyOf('1'), false); }).kind(),
            LedgerError::Case::transitionRefused);
  // No row uses digit 9, so this key was never imported. Reading and changing it both report an
  // unknown entry and do not create one.
  EXPECT_EQ(ledgerErrorOf([&] { ledger->state(keyOf('9')); }), LedgerError::unknownEntry(keyOf('9')));
  EXPECT_EQ(ledgerErrorOf([&] { ledger->beginInvocation(keyOf('9'), true); }), LedgerError::unknownEntry(keyOf('9')));
}

TEST_F(InvocationLedgerTest, DeclineAndPossibleStartFailureKeepTheirTruthAndAttempts) {
  auto ledger = makeLedger();
  // A decline says nothing against the delivery: the message did arrive, so the truth stays
  // DELIVERED while the state becomes DECLINED.
  bring(*ledger, eventOf('a'), "DECLINED");
  EXPECT_EQ(jsonOf(keyOf('a'))["delivery_truth"], "DELIVERED");
  EXPECT_EQ(jsonOf(keyOf('a'))["transitions"][0]["transition_id"], "INVOKE-DECLINE");

  bring(*ledger, eventOf('b', "event-b"), "AMBIGUOUS");
  const auto json = jsonOf(keyOf('b'));
  EXPECT_EQ(json["delivery_truth"], "DELIVERED");
  EXPECT_EQ(json["attempts"], 1);
  // Index 0 holds the start, so the possible failure is the second record. The attempt counted by
  // that start stays counted, and no outcome is stored because none is known.
  EXPECT_EQ(json["transitions"][1]["transition_id"], "INVOKE-POSSIBLE-FAIL");
  EXPECT_FALSE(json.contains("outcome_digest"));
}

// A message taken back from an assistant's own queue before any model took it starts again from
// PRE_INVOKE, with its truth still DELIVERED; only a started entry can be taken back.
TEST_F(InvocationLedgerTest, AWithdrawnStartGoesBackBeforeTheStartOnlyFromInvoking) {
  auto ledger = makeLedger();
  const auto key = keyOf('c');
  bring(*ledger, eventOf('c', "event-c"), "INVOKING");
  ledger->recordWithdrawal(key);
  EXPECT_EQ(ledger->state(key), "PRE_INVOKE");
  auto json = jsonOf(key);
  EXPECT_EQ(json["delivery_truth"], "DELIVERED");
  // Taking the start back does not take back its attempt. The next start below raises the count to
  // 2, so attempts counts starts and not finished turns.
  EXPECT_EQ(json["attempts"], 1);
  EXPECT_EQ(json["transitions"].back()["transition_id"], "INVOKE-WITHDRAWN");
  EXPECT_EQ(json["transitions"].back()["event"], "WITHDRAWN");
  // It starts again, and ends as any turn does.
  ledger->beginInvocation(key, true);
  ledger->recordResult(key, keyOf('d'), 5);
  json = jsonOf(key);
  EXPECT_EQ(json["state"], "COMPLETED");
  EXPECT_EQ(json["attempts"], 2);

  // The four states other than INVOKING. Their keys differ from the one used above, whose entry is
  // already COMPLETED by now.
  const std::pair<char, const char*> refused[] = {{'1', "PRE_INVOKE"}, {'2', "COMPLETED"}, {'3', "AMBIGUOUS"},
                                                  {'4', "DECLINED"}};
  for (const auto& [digit, state] : refused) {
    bring(*ledger, eventOf(digit, std::string("event-") + digit), state);
    const std::string before = readFile(fileOf(keyOf(digit)));
    EXPECT_EQ(ledgerErrorOf([&] { ledger->recordWithdrawal(keyOf(digit)); }),
              LedgerError::transitionRefused(keyOf(digit), state, "WITHDRAWN", Reason::unknownTransition))
        << state;
    EXPECT_EQ(readFile(fileOf(keyOf(digit))), before) << state;
  }
}

TEST_F(InvocationLedgerTest, RecoveryParksInFlightEntriesOfTheGivenSessionOrOfAll) {
  {
    // The writer is gone at the end of this block, so the next ledger knows the entries only from
    // its scan of the folder, as after a restart. No turn was claimed, so nothing protects the two
    // INVOKING entries from being parked.
    auto writer = makeLedger();
    bring(*writer, eventOf('a', "event-a"), "INVOKING", sessionOf("session-1"));
    bring(*writer, eventOf('b', "event-b"), "INVOKING", sessionOf("session-2"));
    bring(*writer, eventOf('c', "event-c"), "PRE_INVOKE", sessionOf("session-1"));
    bring(*writer, eventOf('d', "event-d"), "COMPLETED", sessionOf("session-1"));
  }
  auto ledger = makeLedger();
  // With a session given, all four entries are scanned but only that session's INVOKING entry is
  // parked. Entry b is in flight as well and stays, because it belongs to session-2.
  const RecoveryReport own = ledger->recoverAtStartup(std::string("session-1"));
  EXPECT_EQ(own.parkedAmbiguous, std::vector<std::string>{keyOf('a')});
  EXPECT_EQ(own.scanned, 4);
  EXPECT_TRUE(own.corrupt.empty());
  EXPECT_EQ(jsonOf(keyOf('a'))["transitions"].back()["transition_id"], "INVOKE-POSSIBLE-FAIL");
  EXPECT_EQ(ledger->state(keyOf('b')), "INVOKING");

  // Without a session all in-flight entries qualify. Entry a is not reported a second time, since
  // it is AMBIGUOUS already; the report lists what this run parked, while parkedAmbiguousKeys
  // lists all that are parked.
  const RecoveryReport all = ledger->recoverAtStartup(std::nullopt);
  EXPECT_EQ(all.parkedAmbiguous, std::vector<std::string>{keyOf('b')});
  EXPECT_EQ(ledger->parkedAmbiguousKeys(), (std::vector<std::string>{keyOf('a'), keyOf('b')}));
  EXPECT_EQ(ledger->state(keyOf('c')), "PRE_INVOKE");
  EXPECT_EQ(ledger->state(keyOf('d')), "COMPLETED");
}

TEST_F(InvocationLedgerTest, RecoverInterruptedInvocationParksOnlyItsOwnInFlightEntryOnce) {
  auto ledger = makeLedger();
  bring(*ledger, eventOf('a', "event-a"), "INVOKING");
  bring(*ledger, eventOf('b', "event-b"), "PRE_INVOKE");
  struct Case {
    std::string key;
    const char* session;
    bool parked;
  };
  // The order matters. The first three calls must change nothing, so that entry a is still
  // INVOKING for the fourth; the fifth then repeats that same call and finds nothing left to do. A
  // key without an entry gives false here and not an error.
  const Case cases[] = {
      {keyOf('9'), "session-1", false},  // unknown
      {keyOf('a'), "session-2", false},  // foreign session
      {keyOf('b'), "session-1", false},  // not in flight
      {keyOf('a'), "session-1", true},
      {keyOf('a'), "session-1", false},  // already parked
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ledger->recoverInterruptedInvocation(c.key, c.session), c.parked) << c.key << " " << c.session;
  }
  EXPECT_EQ(ledger->state(keyOf('a')), "AMBIGUOUS");
}

// A turn whose starter still holds its claim is running: no recovery of any ledger object over the
// folder parks it, and once the claim is gone (the starter ended or died) the entry is parked.
TEST_F(InvocationLedgerTest, AnInFlightEntryWhoseClaimIsHeldIsNeverParked) {
  auto starter = makeLedger();
  auto other = makeLedger();
  bring(*starter, eventOf('a', "event-a"), "PRE_INVOKE");
  bring(*starter, eventOf('b', "event-b"), "PRE_INVOKE");
  // Both claims are taken before the starts. In the other order there would be a moment in which
  // an entry is INVOKING without a holder, and a recovery at that moment would park a running
  // turn.
  auto claimA = starter->claimTurn(keyOf('a'));
  auto claimB = starter->claimTurn(keyOf('b'));
  ASSERT_TRUE(claimA && claimB);
  starter->beginInvocation(keyOf('a'), true);
  starter->beginInvocation(keyOf('b'), true);

  EXPECT_TRUE(other->turnInFlight(keyOf('a')));
  EXPECT_FALSE(other->recoverInterruptedInvocation(keyOf('a'), "session-1"));
  EXPECT_TRUE(other->recoverAtStartup(std::nullopt).parkedAmbiguous.empty());
  EXPECT_EQ(other->state(keyOf('a')), "INVOKING");
  // A claim held elsewhere is reported as an empty optional and not as an error.
  EXPECT_FALSE(other->claimTurn(keyOf('a')).has_value());

  // The starter records its result; its claim goes with it.
  starter->recordResult(keyOf('a'), keyOf('d'), 5);
  // Released only after the result is stored. Were the claim given up first, a recovery in between
  // could find an unclaimed INVOKING entry and park it, and the result would then be refused.
  claimA.reset();
  EXPECT_FALSE(other->turnInFlight(keyOf('a')));
  EXPECT_EQ(other->state(keyOf('a')), "COMPLETED");
  // The release also removes the claim's lock file, so finished turns leave none behind in the
  // folder.
  EXPECT_FALSE(std::filesystem::exists(root() / (".turn-" + keyOf('a') + ".lock")));

  // The other starter leaves without an end on record, as a crash does: its turn is parked.
  claimB.reset();
  EXPECT_FALSE(other->turnInFlight(keyOf('b')));
  EXPECT_TRUE(other->recoverInterruptedInvocation(keyOf('b'), "session-1"));
  EXPECT_EQ(other->state(keyOf('b')), "AMBIGUOUS");
  // The parked entry's turn can be claimed again, so parking leaves no claim behind.
  EXPECT_TRUE(other->claimTurn(keyOf('b')).has_value());
}

TEST_F(InvocationLedgerTest, ATurnClaimIsHeldOnceAndNeedsAPayloadHash) {
  auto first = makeLedger();
  auto second = makeLedger();
  // No entry was imported for this key: a claim needs only a well-formed hash, and it creates the
  // folder if that is missing.
  auto claim = first->claimTurn(keyOf('a'));
  ASSERT_TRUE(claim.has_value());
  EXPECT_FALSE(first->claimTurn(keyOf('a')).has_value());  // also within one object
  EXPECT_FALSE(second->claimTurn(keyOf('a')).has_value());
  // This claim is a temporary and is given up at the end of the statement.
  EXPECT_TRUE(second->claimTurn(keyOf('b')).has_value());
  struct stat info {};
  ASSERT_EQ(::stat((root() / (".turn-" + keyOf('a') + ".lock")).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // After the move, resetting the optional destroys the emptied source object. That must not
  // release the lock, or a moved claim would silently stop protecting its turn.
  auto moved = std::move(*claim);
  claim.reset();
  EXPECT_FALSE(second->claimTurn(keyOf('a')).has_value());  // the moved claim still holds
  { auto released = std::move(moved); }
  EXPECT_TRUE(second->claimTurn(keyOf('a')).has_value());

  // Cutting three characters keeps the length of a hash, so the refusal rests on the characters
  // and not on the length. The key becomes part of a file name, and path parts in it must never
  // get that far.
  EXPECT_EQ(ledgerErrorOf([&] { first->claimTurn("../" + keyOf('a').substr(3)); }),
            LedgerError::invalidEventHash("../" + keyOf('a').substr(3)));
  // Claim files are neither entries nor temporaries to a scan.
  auto held = first->claimTurn(keyOf('c'));
  const RecoveryReport report = makeLedger()->recoverAtStartup(std::nullopt);
  EXPECT_EQ(report.scanned, 0);
  EXPECT_TRUE(report.corrupt.empty());
  EXPECT_EQ(report.ignoredTemporaryArtifacts, 0);
}

TEST_F(InvocationLedgerTest, ScanSortsOutCorruptNamesTemporariesAndTheLockFile) {
  {
    auto writer = makeLedger();
    writer->importEvent(eventOf('a'), sessionOf(), codexWorker);
  }
  writeFile(root() / "not-a-hash.json", "{}");
  writeFile(fileOf(keyOf('b')), "{ broken");
  // A valid entry is given another hash and stored under a third key. It decodes without trouble,
  // so only the comparison of the hash inside with the file's name can find it.
  auto moved = nlohmann::json::parse(readFile(fileOf(keyOf('a'))));
  moved["imported_event_hash"] = keyOf('e');
  writeFile(fileOf(keyOf('c')), moved.dump());
  writeFile(root() / ".tmp-6F1E0F0A-0000-4000-8000-000000000000.json", "partial");
  writeFile(root() / "notes.txt", "unrelated");

  auto ledger = makeLedger();
  const RecoveryReport report = ledger->recoverAtStartup(std::nullopt);
  // Four files count as scanned: the valid entry, the two bad ones and the one whose name is no
  // hash. The temporary file is counted apart, and the lock file and notes.txt appear in no count.
  EXPECT_EQ(report.scanned, 4);
  EXPECT_EQ(report.ignoredTemporaryArtifacts, 1);
  const std::map<std::string, std::string> expected{
      {"not-a-hash", "file name is not an event hash"},
      {keyOf('b'), "entry is unreadable"},
      {keyOf('c'), "entry does not match its key or schema"},
  };
  EXPECT_EQ(report.corrupt, expected);
  // An import must not replace an entry it cannot read, for the damaged file may be the only trace
  // of an earlier turn.
  EXPECT_EQ(ledgerErrorOf([&] { ledger->importEvent(eventOf('b'), sessionOf(), codexWorker); }),
            LedgerError::corruptEntry(keyOf('b'), "entry is unreadable"));
  EXPECT_EQ(readFile(fileOf(keyOf('b'))), "{ broken");  // never repaired or removed
}

TEST_F(InvocationLedgerTest, EntryValidityAndDecoding) {
  // The function is called on the spot, so its ledger is gone before the cases rewrite the file.
  // What remains is the parsed content of a valid entry, copied afresh for each case.
  auto base = [&] {
    auto writer = makeLedger();
    writer->importEvent(eventOf('a'), sessionOf(), codexWorker);
    return nlohmann::json::parse(readFile(fileOf(keyOf('a'))));
  }();
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* corruptReason;  // nullptr when the entry stays valid
  };
  // Two reasons are told apart. An entry that cannot be decoded, through a missing member, a wrong
  // type or an incomplete transition, is unreadable; one that decodes but has an unknown state or
  // another schema name does not match. Extra members, null optionals and another contract version
  // stay valid, while the schema text must match exactly.
  const Case cases[] = {
      {"unknown state", [](auto& j) { j["state"] = "RUNNING"; }, "entry does not match its key or schema"},
      {"schema differs by one character", [](auto& j) { j["schema"] = "dev.corvane.adapter-invocation-ledger.v2"; },
       "entry does not match its key or schema"},
      {"extra members", [](auto& j) { j["future"] = {{"x", 1}}; }, nullptr},
      {"contract version 2", [](auto& j) { j["contract_version"] = 2; }, nullptr},
      {"null optionals", [](auto& j) { j["delivery_truth"] = nullptr; j["outcome_digest"] = nullptr; }, nullptr},
      {"missing required member", [](auto& j) { j.erase("device_id"); }, "entry is unreadable"},
      {"attempts as text", [](auto& j) { j["attempts"] = "0"; }, "entry is unreadable"},
      {"transition without id", [](auto& j) {
         j["transitions"] = nlohmann::json::array({{{"event", "START"}, {"from", "A"}, {"to", "B"}, {"at", "t"}}});
       }, "entry is unreadable"},
      {"not an object", [](auto& j) { j = nlohmann::json::array(); }, "entry is unreadable"},
  };
  for (const Case& c : cases) {
    nlohmann::json changed = base;
    c.change(changed);
    writeFile(fileOf(keyOf('a')), changed.dump());
    // A new object for each case, because a ledger keeps what it learned from the folder and might
    // not look at the rewritten file again.
    auto ledger = makeLedger();
    const RecoveryReport report = ledger->recoverAtStartup(std::nullopt);
    if (c.corruptReason) {
      // The map's at throws for a missing key, so a case that is wrongly accepted also fails here.
      EXPECT_EQ(report.corrupt.at(keyOf('a')), c.corruptReason) << c.name;
    } else {
      EXPECT_TRUE(report.corrupt.empty()) << c.name;
      EXPECT_EQ(ledger->state(keyOf('a')), "PRE_INVOKE") << c.name;
    }
  }
}

TEST_F(InvocationLedgerTest, EntriesOfAnotherObjectAreFoundByTheirFirstKeyedRead) {
  auto mine = makeLedger();
  EXPECT_TRUE(mine->deliveryTruth().empty());  // scanned while the directory is still empty
  auto theirs = makeLedger();
  bring(*theirs, eventOf('a'), "AMBIGUOUS");
  // The lists are answered from what this object already knows and do not look at the folder
  // again, so the other object's entry is still absent.
  EXPECT_TRUE(mine->deliveryTruth().empty());
  EXPECT_TRUE(mine->parkedAmbiguousKeys().empty());
  // Asking for one key reads its file and adds the entry to this object's view. That is why the
  // same lists include it from here on.
  EXPECT_EQ(mine->state(keyOf('a')), "AMBIGUOUS");
  EXPECT_EQ(mine->parkedAmbiguousKeys(), std::vector<std::string>{keyOf('a')});
  EXPECT_EQ(mine->deliveryTruth().size(), 1u);
}

// A reader outside the turn's process reads one entry file as it is on disk: the entry of a payload
// hash that was imported, and nothing for a key that is not a payload hash (no path is built from it),
// an absent file, or a file that is not a valid entry of its key.
TEST_F(InvocationLedgerTest, AStoredEntryIsReadOnceWithoutALedger) {
  auto ledger = makeLedger();
  bring(*ledger, eventOf('a'), "COMPLETED");
  const auto stored = InvocationLedger::storedEntry(root(), keyOf('a'));
  ASSERT_TRUE(stored);
  // The state and AI id come straight from the file; the ledger object above serves only to write
  // it.
  EXPECT_EQ(stored->state, "COMPLETED");
  EXPECT_EQ(stored->aiID, sessionOf().aiID);
  EXPECT_FALSE(InvocationLedger::storedEntry(root(), keyOf('b')));
  std::filesystem::copy_file(fileOf(keyOf('a')), fileOf(keyOf('c')));
  EXPECT_FALSE(InvocationLedger::storedEntry(root(), keyOf('c'))) << "an entry under another key's name";
  writeFile(fileOf(keyOf('e')), "{");
  EXPECT_FALSE(InvocationLedger::storedEntry(root(), keyOf('e')));
  EXPECT_FALSE(InvocationLedger::storedEntry(root() / "x", "../invocations/" + keyOf('a')));
  // A single upper-case letter is enough to make the key no payload hash, as it is for an import.
  EXPECT_FALSE(InvocationLedger::storedEntry(root(), std::string(keyOf('a')).replace(0, 1, "A")));
}

TEST_F(InvocationLedgerTest, AVanishedEntryStaysUnusableForTheObjectsLife) {
  auto ledger = makeLedger();
  ledger->importEvent(eventOf('a'), sessionOf(), codexWorker);
  const std::string saved = readFile(fileOf(keyOf('a')));
  std::filesystem::remove(fileOf(keyOf('a')));
  const auto gone = LedgerError::corruptEntry(keyOf('a'), "entry file disappeared");
  // The object knows the entry from its import and finds its file gone. It reports that as
  // corruption and not as an unknown entry, which would invite a new import and perhaps a second
  // run.
  EXPECT_EQ(ledgerErrorOf([&] { ledger->state(keyOf('a')); }), gone);
  // The very same bytes come back, yet this object goes on refusing the key with the same error.
  writeFile(fileOf(keyOf('a')), saved);
  EXPECT_EQ(ledgerErrorOf([&] { ledger->beginInvocation(keyOf('a'), true); }), gone);
  EXPECT_EQ(makeLedger()->state(keyOf('a')), "PRE_INVOKE");  // a new object scans again
}

TEST_F(InvocationLedgerTest, EngineRebindOnlyBeforeTheStartAndFromAnAllowedName) {
  auto ledger = makeLedger();
  const auto key = keyOf('a');
  ledger->importEvent(eventOf('a'), sessionOf(), codexWorker);
  const std::string createdAt = jsonOf(key)["created_at"];
  clock_.advance(std::chrono::seconds(10));
  const EngineIdentity visible{"codex-visible-conversation", "1"};

  // Allowed names are compared whole: "codex" is only the beginning of the current name and does
  // not count. The error carries the state and the engine that is still bound.
  EXPECT_EQ(ledgerErrorOf([&] { ledger->rebindEngineIfPreInvoke(key, {"codex"}, visible); }),
            LedgerError::engineRebindRefused(key, "PRE_INVOKE", "codex-dizevu-worker"));
  ledger->rebindEngineIfPreInvoke(key, {"codex", "codex-dizevu-worker"}, visible);
  // Only the engine and updated_at change, the latter by the ten seconds the clock moved. A rebind
  // is no transition and no attempt.
  auto json = jsonOf(key);
  EXPECT_EQ(json["engine_name"], "codex-visible-conversation");
  EXPECT_EQ(json["updated_at"], "2026-01-02T03:04:15Z");
  EXPECT_EQ(json["created_at"], createdAt);
  EXPECT_TRUE(json["transitions"].empty());
  EXPECT_EQ(json["attempts"], 0);
  // Bound to the new engine already, but its name is not in the set: refused too.
  EXPECT_EQ(ledgerErrorOf([&] { ledger->rebindEngineIfPreInvoke(key, {"codex-dizevu-worker"}, visible); }).kind(),
            LedgerError::Case::engineRebindRefused);

  ledger->beginInvocation(key, true);
  // Now the name is in the set and the state alone is the obstacle: after the start the engine can
  // no longer be changed.
  EXPECT_EQ(ledgerErrorOf([&] { ledger->rebindEngineIfPreInvoke(key, {"codex-visible-conversation"}, codexWorker); }),
            LedgerError::engineRebindRefused(key, "INVOKING", "codex-visible-conversation"));
}

TEST_F(InvocationLedgerTest, DeliveryTruthListsEveryKnownEntryInKeyOrder) {
  auto writer = makeLedger();
  // Imported in the order c, a, b, so the sorted rows expected below cannot come from the order of
  // import.
  bring(*writer, eventOf('c', "event-c"), "COMPLETED");
  bring(*writer, eventOf('a', "event-a"), "PRE_INVOKE");
  writer->recordPreStartFailure(keyOf('a'), true, true);
  bring(*writer, eventOf('b', "event-b"), "INVOKING");
  // An entry without the member is still valid. Its row must appear with an empty truth and must
  // not be left out.
  auto stripped = jsonOf(keyOf('b'));
  stripped.erase("delivery_truth");
  writeFile(fileOf(keyOf('b')), stripped.dump());

  auto ledger = makeLedger();
  const std::vector<DeliveryTruthRow> expected{
      {"event-a", keyOf('a'), "PRE_INVOKE", "NEEDS_APPROVAL"},
      {"event-b", keyOf('b'), "INVOKING", std::nullopt},
      {"event-c", keyOf('c'), "COMPLETED", "COMPLETED"},
  };
  EXPECT_EQ(ledger->deliveryTruth(), expected);
}

TEST_F(InvocationLedgerTest, DeliveryTruthOfOneAIsSessionSinceATimeLeavesOthersAndSettledEntriesOut) {
  auto ledger = makeLedger();
  bring(*ledger, eventOf('a', "event-a"), "COMPLETED");  // settled at the start
  clock_.advance(std::chrono::hours(24 * 8));
  // The clock stands eight days after the start, so the limit falls one day after it. Entry a,
  // last changed on 2 January, is older than the limit of 3 January; the entries made from here on
  // are newer.
  const auto since = clock_() - std::chrono::hours(24 * 7);
  bring(*ledger, eventOf('b', "event-b"), "PRE_INVOKE");
  bring(*ledger, eventOf('c', "event-c"), "INVOKING", sessionOf("session-2"));
  // Another AI of the same assistant in the same dizevu shares the session: its copy of event-b
  // completed, while this AI's has not started.
  DizevuSessionIdentity beside = sessionOf();
  beside.aiID = "ai-2";
  // The same event id is stored under another payload hash. Rows are told apart by key, so the two
  // copies keep separate states.
  bring(*ledger, eventOf('e', "event-b"), "COMPLETED", beside);
  // An old entry that changes again counts from its change.
  ledger->recordHumanDecline(keyOf('b'));
  const std::vector<DeliveryTruthRow> mine{{"event-b", keyOf('b'), "DECLINED", "DELIVERED"}};
  EXPECT_EQ(ledger->deliveryTruth("session-1", "ai-1", since), mine);
  // A COMPLETED entry is still listed when its change is recent; being finished does not by itself
  // leave it out.
  const std::vector<DeliveryTruthRow> besides{{"event-b", keyOf('e'), "COMPLETED", "COMPLETED"}};
  EXPECT_EQ(ledger->deliveryTruth("session-1", "ai-2", since), besides);
  const std::vector<DeliveryTruthRow> theirs{{"event-c", keyOf('c'), "INVOKING", "DELIVERED"}};
  EXPECT_EQ(ledger->deliveryTruth("session-2", "ai-1", since), theirs);
  EXPECT_TRUE(ledger->deliveryTruth("session-2", "ai-2", since).empty());
  // The limit is now the clock's start, 03:04:05.678, while entry a stores 03:04:05. It is listed
  // all the same, so an entry from the limit's own second counts.
  EXPECT_EQ(ledger->deliveryTruth("session-1", "ai-1", since - std::chrono::hours(24)).size(), 2u);
  EXPECT_EQ(ledger->deliveryTruth().size(), 4u);
}

TEST_F(InvocationLedgerTest, CorrelationRecordAndItsObservationLine) {
  auto ledger = makeLedger();
  const auto key = keyOf('a');
  ledger->importEvent(eventOf('a'), sessionOf(), codexWorker);
  // The message id follows from the payload hash alone, which lets the test compute it without
  // asking the ledger. It is written in lower case.
  const std::string message = InvocationIdentity::stableMessageID(key).lowercaseString();
  CorrelationRecord record = ledger->correlationRecord(key);
  EXPECT_EQ(record, (CorrelationRecord{key, "event-1", "dizevu-1", "session-1", "ai-1", "device-1",
                                       "codex-dizevu-worker", "1", message, "PRE_INVOKE", std::nullopt}));
  // The engine's name and version are joined by a slash, and without a digest the line ends at the
  // state with no empty outcome part.
  EXPECT_EQ(record.observationLine(),
            "invocation key=" + key + " event=event-1 dizevu=dizevu-1 session=session-1 ai=ai-1 device=device-1 "
            "engine=codex-dizevu-worker/1 message=" + message + " state=PRE_INVOKE");
  // Changes only this copy of the record; the stored entry has no outcome.
  record.outcomeDigest = keyOf('f');
  EXPECT_TRUE(record.observationLine().ends_with(" outcome=sha256:" + keyOf('f')));
}

// A write that fails (here: the file size limit) passes the storage error on unwrapped, leaves the
// file, the object's view and the directory as they were, and the same operation can be repeated.
TEST_F(InvocationLedgerTest, AFailedWriteChangesNothingAndCanBeRepeated) {
  auto ledger = makeLedger();
  const auto key = keyOf('a');
  bring(*ledger, eventOf('a'), "INVOKING");
  const std::string before = readFile(fileOf(key));
  // The size limit and the signal setting apply to a whole process, so the failing write happens
  // in a child. It leaves through _exit, which skips destructors; otherwise the child would delete
  // the temporary folder that the parent still uses.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Assertions made in the child would not reach the parent, so each check has its own bit: 1 no
    // error, 2 wrong error code, 4 wrong exception type, 8 file changed, 16 temporary file left,
    // 32 state changed, 64 repeat not completed, 128 exception in the second part. Together they
    // make 255, which just fits an exit status. Ignoring SIGXFSZ turns a write over the limit into
    // EFBIG instead of ending the process.
    int failures = 0;
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit original {};
    ::getrlimit(RLIMIT_FSIZE, &original);
    struct rlimit small = original;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again for the repeat.
    small.rlim_cur = 2048;
    ::setrlimit(RLIMIT_FSIZE, &small);
    try {
      // The 4096-character digest alone is longer than the 2048 bytes allowed, so this write must
      // fail whatever the rest of the entry takes up.
      ledger->recordResult(key, std::string(4096, 'f'), 1);
      failures |= 1;
    } catch (const POSIXError& error) {
      if (error.code() != EFBIG) failures |= 2;
    } catch (...) {
      failures |= 4;
    }
    if (readFile(fileOf(key)) != before) failures |= 8;
    for (const auto& name : namesIn(root())) {
      if (AtomicFile::isTemporaryArtifact(name)) failures |= 16;
    }
    try {
      // Asked before the limit is lifted: the object must not have moved to COMPLETED in memory
      // when its file did not, or the repeat would be refused.
      if (ledger->state(key) != "INVOKING") failures |= 32;
      ::setrlimit(RLIMIT_FSIZE, &original);
      ledger->recordResult(key, keyOf('f'), 1);
      if (ledger->state(key) != "COMPLETED") failures |= 64;
    } catch (...) {
      failures |= 128;
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only if the child ended by itself and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failure bits " << WEXITSTATUS(status);
}

TEST(LedgerTimeTest, WholeSecondsInUTC) {
  // The fraction is cut off and not rounded: rounding 23:59:59.999 would give the first second of
  // the year 2000.
  EXPECT_EQ(iso8601(utc(1999, 12, 31, 23, 59, 59) + std::chrono::milliseconds(999)), "1999-12-31T23:59:59Z");
  EXPECT_EQ(iso8601(utc(2026, 7, 4, 0, 0, 0)), "2026-07-04T00:00:00Z");
}

}  // namespace
}  // namespace DevavuzIdevadid
