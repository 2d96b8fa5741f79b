// The inbox loop's passes: housekeeping timers, listing, reading, the recipient filter, the failure
// count with its notices, and the re-emission of the ledger's delivery states.

#include <gtest/gtest.h>

#include <fstream>

#include "NodeTestSupport.hpp"
#include "RadedazAvu/InboxLoop.hpp"

namespace {

using namespace NodeTesting;
using DevavuzIdevadid::EngineIdentity;
using DevavuzIdevadid::ImportedEventRecord;

const EngineIdentity codexWorker{"codex-dizevu-worker", "1"};

TEST(InboxLoopPasses, ANewLoopReconcilesAndReemitsBeforeItsFirstListing) {
  LoopHarness harness;
  // One entry of this loop's session, one of another session, one of this session settled long ago.
  harness.ledger->importEvent({hexID(1), hashOf(1), hexID(0xd1)}, harness.session(), codexWorker);
  DevavuzIdevadid::DizevuSessionIdentity other = harness.session();
  other.dizevuSessionID = hexID(0xd2) + ":codex";
  harness.ledger->importEvent({hexID(2), hashOf(2), hexID(0xd2)}, other, codexWorker);
  // Another AI of the same assistant in this dizevu, whose envelope of the same event was answered:
  // its loop's to report. Re-sent as this loop's, it would tell the sender that this AI's copy was
  // answered before its turn ran.
  DevavuzIdevadid::DizevuSessionIdentity beside = harness.session();
  beside.aiID = hexID(0xa2);
  harness.ledger->importEvent({hexID(1), hashOf(4), hexID(0xd1)}, beside, codexWorker);
  harness.ledger->beginInvocation(hashOf(4), true);
  harness.ledger->recordResult(hashOf(4), hashOf(5), 5);
  harness.clock.advance(-8 * 24 * 3600.0);
  harness.ledger->importEvent({hexID(3), hashOf(3), hexID(0xd1)}, harness.session(), codexWorker);
  harness.clock.advance(8 * 24 * 3600.0);

  harness.runPasses(1);

  const std::vector<std::string> expected{"corvane.internal.delivery.reconcile", "update:DELIVERED",
                                          "corvane.messages.list"};
  EXPECT_EQ(harness.tools.sequence(), expected);
  EXPECT_EQ(harness.tools.calls("corvane.internal.delivery.update").at(0).text("message_id"), hexID(1));
  const auto list = harness.tools.calls("corvane.messages.list").at(0);
  const ZozoridOziza::ToolArgumentObject listArguments{{"contract_version", JSONValue::integer(1)},
                                                       {"dizevu_id", JSONValue::string(hexID(0xd1))},
                                                       {"limit", JSONValue::integer(100)},
                                                       {"recipient_ai_id", JSONValue::string(harness.registration.aiID)}};
  EXPECT_EQ(list.arguments, listArguments);
  EXPECT_FALSE(list.conversation);
}

// Each pass records whether it reconciled and re-emitted; between passes the clock jumps as the table
// says (the pause adds 2 s to every jump).
TEST(InboxLoopPasses, ReconcileEverySixtySecondsAndReemissionAtTheFirstReconcileTenMinutesOn) {
  LoopHarness harness;
  harness.ledger->importEvent({hexID(1), hashOf(1), hexID(0xd1)}, harness.session(), codexWorker);
  // Seconds since the loop started at which each pass begins.
  const std::vector<double> passStarts{0, 58, 59, 60, 119, 120, 600, 601, 659, 660};
  struct Seen {
    int reconciles = 0;
    int updates = 0;
  };
  std::vector<Seen> perPass;
  int reconcilesBefore = 0, updatesBefore = 0;
  harness.betweenPasses = [&](int pass) {
    const int reconciles = static_cast<int>(harness.tools.calls("corvane.internal.delivery.reconcile").size());
    const int updates = static_cast<int>(harness.tools.calls("corvane.internal.delivery.update").size());
    perPass.push_back({reconciles - reconcilesBefore, updates - updatesBefore});
    reconcilesBefore = reconciles;
    updatesBefore = updates;
    if (pass < static_cast<int>(passStarts.size())) harness.clock.advance(passStarts[pass] - passStarts[pass - 1] - 2);
  };

  harness.runPasses(static_cast<int>(passStarts.size()));

  // Reconciles at 0, 60, 120, 600 (not at 601 or 659: 59 s and 1 s after), 660; re-emissions at 0 and
  // at 600 only.
  const std::vector<int> reconciles{1, 0, 0, 1, 0, 1, 1, 0, 0, 1};
  const std::vector<int> reemissions{1, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  ASSERT_EQ(perPass.size(), passStarts.size());
  for (std::size_t i = 0; i < perPass.size(); ++i) {
    EXPECT_EQ(perPass[i].reconciles, reconciles[i]) << "pass at " << passStarts[i] << " s";
    EXPECT_EQ(perPass[i].updates, reemissions[i]) << "pass at " << passStarts[i] << " s";
  }
}

TEST(InboxLoopPasses, AFailedReconcileIsLoggedAndThePassGoesOn) {
  LoopHarness harness;
  harness.tools.handlers["corvane.internal.delivery.reconcile"] = [](const ToolCall&) -> std::string {
    throw std::runtime_error("relay down");
  };
  harness.runPasses(1);
  EXPECT_EQ(harness.diagnostics, std::vector<std::string>{"delivery reconcile skipped error_type=std.runtime_error"});
  EXPECT_EQ(harness.tools.calls("corvane.messages.list").size(), 1u);
}

// With its reconcile the loop sweeps the kept reply texts: the text of a reply that went out and a
// text whose record was never written, once older than a turn can last, go; a reply still being
// prepared and a younger text without a record stay.
TEST(InboxLoopPasses, TheHousekeepingRemovesKeptRepliesThatNothingWillPrepare) {
  LoopHarness harness;
  auto custody = harness.custody();
  const auto keptOf = [&](const std::string& key) { return harness.profile.replyCustodyRoot() / (key + ".reply"); };
  const auto writeKept = [&](const std::string& key, std::chrono::seconds age) {
    std::ofstream(keptOf(key)) << "respuesta";
    std::filesystem::permissions(keptOf(key), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::last_write_time(keptOf(key), std::chrono::file_clock::from_sys(harness.clock.now() - age));
  };
  const std::string live = hashOf(1), published = hashOf(2), oldOrphan = hashOf(3), youngOrphan = hashOf(4);
  for (const auto& key : {live, published}) {
    custody.prepare(key, hexID(0x7e), harness.registration.dizevuID, DevavuzIdevadid::EngineResult("respuesta"));
  }
  custody.markPublished(published);
  writeKept(published, std::chrono::seconds(5));
  writeKept(oldOrphan, std::chrono::seconds(static_cast<long>(RadedazAvu::InboxLoop::turnTimeout) + 1));
  writeKept(youngOrphan, std::chrono::seconds(static_cast<long>(RadedazAvu::InboxLoop::turnTimeout) - 60));

  harness.runPasses(1);

  EXPECT_EQ(custody.keptReply(live), std::optional<std::string>("respuesta"));
  EXPECT_FALSE(std::filesystem::exists(keptOf(published)));
  EXPECT_FALSE(std::filesystem::exists(keptOf(oldOrphan)));
  EXPECT_TRUE(std::filesystem::exists(keptOf(youngOrphan)));
  auto lines = harness.diagnostics;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"kept reply removed invocation_key=" + published,
                                             "kept reply removed invocation_key=" + oldOrphan}));
}

TEST(InboxLoopPasses, ThreeListFailuresInARowSendOneNoticeAndAFourthNone) {
  LoopHarness harness;
  harness.tools.handlers["corvane.messages.list"] = [](const ToolCall&) -> std::string { return "{\"x\":1}"; };
  std::vector<std::size_t> noticesAfter;
  harness.betweenPasses = [&](int) { noticesAfter.push_back(harness.notices().size()); };
  harness.runPasses(4);
  EXPECT_EQ(noticesAfter, (std::vector<std::size_t>{0, 0, 1, 1}));
  EXPECT_EQ(harness.notices(), std::vector<std::string>{"Corvane no puede recibir mensajes para codex."});
  EXPECT_EQ(harness.loop().state().consecutiveFailures, 4);
}

TEST(InboxLoopPasses, TheThirdFailureOfAnyKindNamesItsOwnStep) {
  LoopHarness harness;
  harness.addMessage(hexID(1), hashOf(1));
  harness.tools.handlers["corvane.messages.list"] = [](const ToolCall&) -> std::string {
    throw std::runtime_error("unreachable");
  };
  harness.betweenPasses = [&](int pass) {
    if (pass == 2) harness.tools.handlers.erase("corvane.messages.list");
  };
  harness.tools.handlers["corvane.message.get"] = [](const ToolCall&) -> std::string { return "[]"; };
  harness.runPasses(3);
  EXPECT_EQ(harness.notices(), std::vector<std::string>{"Corvane no puede procesar un mensaje para codex."});
}

TEST(InboxLoopPasses, AReadFailureDefersOnlyThatMessageForThirtySeconds) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.addMessage(hexID(1), hashOf(1));
  harness.addMessage(hexID(2), hashOf(2));
  harness.tools.messages.erase(hexID(1));  // its read fails
  harness.runPasses(1);
  const auto started = harness.clock.now() - seconds(2);
  EXPECT_EQ(harness.retryDeadline(hexID(1)), started + seconds(30));
  EXPECT_EQ(harness.tools.calls("corvane.message.get").size(), 2u);
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);  // the second one was delivered
}

TEST(InboxLoopPasses, AMessageForAnotherAIIsReadOnEveryPassAndOtherwiseLeftAlone) {
  LoopHarness harness;
  harness.addMessage(hexID(1), hashOf(1)).recipients = {hexID(0xb2)};
  harness.runPasses(3);
  EXPECT_EQ(harness.tools.calls("corvane.message.get").size(), 3u);
  EXPECT_TRUE(harness.tools.calls("corvane.message.ack").empty());
  EXPECT_TRUE(harness.loop().state().retryDeadlines.empty());
  EXPECT_EQ(harness.loop().state().consecutiveFailures, 0);
  EXPECT_TRUE(harness.engines->built.empty());
}

TEST(InboxLoopPasses, AListedIdThatIsNoHexIdFailsThatMessageBeforeAnyCall) {
  LoopHarness harness;
  harness.engines->runtime = ScriptedEngines::trusted();
  harness.tools.listed = {"../../etc", hexID(2).substr(0, 31) + "G"};
  harness.addMessage(hexID(3), hashOf(3));
  harness.runPasses(1);
  ASSERT_EQ(harness.tools.calls("corvane.message.get").size(), 1u);
  EXPECT_EQ(harness.tools.calls("corvane.message.get").at(0).text("message_id"), hexID(3));
  EXPECT_TRUE(harness.retryDeadline("../../etc"));
  EXPECT_EQ(harness.loop().state().consecutiveFailures, 0);  // reset by the delivered third message
}

TEST(InboxLoopPasses, ADeadlineEqualToNowNoLongerDefers) {
  LoopHarness harness;
  harness.addMessage(hexID(1), hashOf(1));
  harness.engines->runtime = ScriptedEngines::trusted();
  // In flight elsewhere: retried 10 s later. The pause adds 2 s per pass, so the passes at +2 … +8 skip
  // the message and the pass at +10 (deadline equal to now) reads it again.
  harness.onRoute = [&] {
    if (harness.ledger->state(hashOf(1)) == "PRE_INVOKE") harness.ledger->beginInvocation(hashOf(1), true);
  };
  harness.ledger->importEvent({hexID(1), hashOf(1), hexID(0xd1)}, harness.session(), codexWorker);
  harness.tools.messages[hexID(1)].body = "[NO_REPLY_REQUIRED]";
  harness.runPasses(6);
  EXPECT_EQ(harness.tools.calls("corvane.message.get").size(), 2u);
}

TEST(InboxLoopPasses, WhetherAReplyIsExpected) {
  struct Row {
    std::string body;
    std::optional<std::string> replyTo;
    bool expected;
  };
  const std::vector<Row> rows{{"hola", std::nullopt, true},
                              {"hola [no_reply_required]", std::nullopt, true},
                              {"hola [NO_REPLY_REQUIRED]", std::nullopt, false},
                              {"hola", hexID(9), false}};
  for (const auto& row : rows) {
    LoopHarness harness;
    harness.engines->runtime = ScriptedEngines::trusted();
    auto& message = harness.addMessage(hexID(1), hashOf(1));
    message.body = row.body;
    message.replyTo = row.replyTo;
    harness.runPasses(1);
    ASSERT_TRUE(harness.engines->codexConfiguration) << row.body;
    EXPECT_EQ(static_cast<bool>(harness.engines->codexConfiguration->resultCustodian), row.expected) << row.body;
  }
}

// MARK: - Re-emission

class RecordingReports final : public DevavuzIdevadid::DeliveryStateReporting {
 public:
  std::vector<std::string> lines;
  void reportDelivered(std::string_view id) override { lines.push_back("DELIVERED " + std::string(id)); }
  void reportCompleted(std::string_view id) override { lines.push_back("COMPLETED " + std::string(id)); }
  void reportNeedsApproval(std::string_view id) override { lines.push_back("NEEDS_APPROVAL " + std::string(id)); }
  void reportNotDelivered(std::string_view id) override { lines.push_back("NOT_DELIVERED " + std::string(id)); }
};

TEST(InboxLoopPasses, ReemissionReportsEachEntryByCustodyThenTruthThenState) {
  CorvaneTesting::TemporaryDirectory temp;
  ZozoridOziza::ReplyCustodyStore custody(temp.path() / "custody");
  custody.prepare(hashOf(1), hexID(0x71), hexID(0xd1), DevavuzIdevadid::EngineResult("r"));
  custody.markQuarantined(hashOf(1));
  custody.prepare(hashOf(2), hexID(0x72), hexID(0xd1), DevavuzIdevadid::EngineResult("r"));
  // Two parked turns whose worker's reply was kept: one went out, one is still prepared only.
  custody.prepare(hashOf(8), hexID(0x78), hexID(0xd1), DevavuzIdevadid::EngineResult("r"));
  custody.markPrepared(hashOf(8));
  custody.markPublished(hashOf(8));
  custody.prepare(hashOf(9), hexID(0x79), hexID(0xd1), DevavuzIdevadid::EngineResult("r"));
  custody.markPrepared(hashOf(9));
  std::filesystem::create_directories(temp.path() / "custody");
  {  // An unreadable record counts as none.
    std::ofstream(temp.path() / "custody" / (hashOf(7) + ".json")) << "not json";
  }
  const std::vector<DevavuzIdevadid::DeliveryTruthRow> rows{
      {"e1", hashOf(1), "COMPLETED", "COMPLETED"},   // quarantined reply wins over the truth
      {"e2", hashOf(2), "INVOKING", "DELIVERED"},    // a prepared reply does not
      {"e3", hashOf(3), "PRE_INVOKE", "NEEDS_APPROVAL"},
      {"e4", hashOf(4), "INVOKING", std::nullopt},
      {"e5", hashOf(5), "COMPLETED", std::nullopt},
      {"e6", hashOf(6), "AMBIGUOUS", std::string("SOMETHING")},
      {"e7", hashOf(7), "COMPLETED", "COMPLETED"},
      {"e8", hashOf(8), "AMBIGUOUS", "DELIVERED"},   // the parked turn's reply went out
      {"e9", hashOf(9), "AMBIGUOUS", "DELIVERED"},
  };
  RecordingReports reports;
  RadedazAvu::InboxLoop::reemitDeliveryTruth(rows, custody, reports);
  const std::vector<std::string> expected{"NOT_DELIVERED e1", "DELIVERED e2",  "NEEDS_APPROVAL e3", "DELIVERED e4",
                                          "COMPLETED e5",     "DELIVERED e6", "COMPLETED e7",   "COMPLETED e8",
                                          "DELIVERED e9"};
  EXPECT_EQ(reports.lines, expected);

  // A parked turn of a person's Codex thread answered from the thread afterwards reads COMPLETED; only
  // a parked row is asked.
  RecordingReports answered;
  std::vector<std::string> asked;
  RadedazAvu::InboxLoop::reemitDeliveryTruth(rows, custody, answered, [&](const DevavuzIdevadid::DeliveryTruthRow& row) {
    asked.push_back(row.eventID);
    return row.eventID == "e9";
  });
  std::vector<std::string> expectedAnswered = expected;
  expectedAnswered.back() = "COMPLETED e9";
  EXPECT_EQ(answered.lines, expectedAnswered);
  EXPECT_EQ(asked, (std::vector<std::string>{"e6", "e9"}));
}

TEST(InboxLoopPasses, AnUnreadableLedgerReemitsNothing) {
  LoopHarness harness;
  std::filesystem::create_directories(harness.profile.stateRoot());
  std::ofstream(harness.profile.ledgerRoot()) << "a file where the folder belongs";
  harness.runPasses(1);
  EXPECT_TRUE(harness.tools.calls("corvane.internal.delivery.update").empty());
  EXPECT_EQ(harness.tools.calls("corvane.messages.list").size(), 1u);
}

}  // namespace
