// A message queued into a person's Codex thread: it reads COMPLETED only once a turn of the thread
// took it, and where the thread's daemon or terminal goes before that, it is taken back out of
// Codex's queue and answered by the worker, once.

#include <gtest/gtest.h>

#include <utility>

#include "NodeTestSupport.hpp"
#include "RadedazAvu/CodexReplyRefusal.hpp"
#include "RadedazAvu/InboxLoop.hpp"
#include "RadedazAvu/PersonNotifications.hpp"

namespace {

using namespace NodeTesting;
using CorvaneRaveded::AIProvider;
using RadedazAvu::CodexQueuedInput::Look;
using RadedazAvu::CodexQueuedInput::ThreadState;
using RadedazAvu::CodexQueuedInput::TurnEnd;
using ZozoridOziza::LocalConversationEndpoint;
using ZozoridOziza::LocalConversationProvider;

const std::string kQueueItem = "01a27953-cbe0-7db2-a0a5-052464d67b35";

LocalConversationEndpoint personsThread() {
  return LocalConversationEndpoint(LocalConversationProvider::codex, kConversationA, "/home/ana/proyecto",
                                   "Esta conversación", 1'790'000'000, std::nullopt);
}

// A Codex profile whose latest conversation is a person's thread that a terminal shows, and one
// message for it that the thread's queue takes.
struct QueuedHarness {
  LoopHarness harness{AIProvider::codex};

  QueuedHarness() {
    harness.engines->runtime = ScriptedEngines::trusted();
    harness.engines->script.codexVisibleHandsOver = true;
    harness.routes->bindLatest(personsThread());
    harness.engines->queuedLook = Look{.queuedSubmissionID = kQueueItem};
    harness.addMessage(kMessageID, kMessageKey);
    // An acknowledged message is listed no more.
    harness.tools.handlers["corvane.message.ack"] = [this](const ToolCall& call) {
      std::erase(harness.tools.listed, call.text("message_id"));
      return operationResult(call.text("request_id"), "COMPLETED");
    };
  }
  std::string clientID() const { return harness.ledger->correlationRecord(kMessageKey).stableMessageID; }
  // The thread's terminal and daemon are gone (the daemon killed: its locks went with it).
  void threadGone() {
    harness.engines->shownCodexThreads = std::set<std::string>{};
    harness.engines->loadedCodexThreads = std::set<std::string>{};
  }
};

TEST(InboxLoopQueuedInput, AQueuedMessageIsCompletedOnlyOnceATurnTookIt) {
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  // While the request is out, the ledger on disk says a hand-over may be under way; its receipt clears it.
  std::optional<bool> markedWhileOut;
  harness.engines->script.onHandOver = [&] {
    markedWhileOut = DevavuzIdevadid::InvocationLedger(harness.ledger->root()).handOverUnconfirmed(kMessageKey);
  };
  harness.runPasses(1);
  EXPECT_EQ(markedWhileOut, true);
  EXPECT_FALSE(harness.ledger->handOverUnconfirmed(kMessageKey));
  EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexVisible"});
  EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING");
  EXPECT_EQ(harness.updates("DELIVERED"), std::vector<std::string>{kMessageID});
  EXPECT_TRUE(harness.updates("COMPLETED").empty());
  EXPECT_TRUE(harness.tools.calls("corvane.message.ack").empty());
  EXPECT_EQ(harness.retryDelay(kMessageID, harness.clock.now() - std::chrono::seconds(2)),
            RadedazAvu::InboxLoop::queuedInputRetry);

  // Waiting behind the person's own turn: looked at again and again, never queued twice. (The pass
  // counts are totals: each pause moves the clock 2 s.)
  harness.runPasses(12);
  EXPECT_GE(harness.engines->queuedInputsLooked.size(), 2u);
  EXPECT_EQ(harness.engines->queuedInputsLooked.front(), kConversationA + " " + queued.clientID());
  EXPECT_TRUE(harness.updates("COMPLETED").empty());
  EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexVisible"});
  EXPECT_TRUE(harness.engines->queuedInputsWithdrawn.empty());

  harness.engines->queuedLook = Look{.taken = true, .end = TurnEnd::completed};
  harness.runPasses(20);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
  EXPECT_EQ(harness.ledger->correlationRecord(kMessageKey).engineName, "codex-visible-conversation");
  EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID});
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
  EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexVisible"});
  EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty());
  // The thread answers it: the message keeps its route to the thread.
  EXPECT_EQ(harness.routes->resolve(std::string_view(kMessageID)), personsThread());
}

// The daemon killed (or the terminal closed) while the message waits in the thread's queue: the
// message is taken back out of the queue and the worker answers it in the thread's name, once. A
// withdrawal Codex does not confirm sends nothing to the worker: the input may still run.
TEST(InboxLoopQueuedInput, AMessageWhoseThreadWentBeforeItsTurnIsTakenBackForTheWorkerOnce) {
  struct Row {
    const char* name;
    std::optional<bool> withdrawal;
    bool worker;
  };
  const Row rows[] = {
      {"taken back", true, true},
      {"a turn took it just before", false, false},
      {"the app server cannot be asked", std::nullopt, false},
  };
  for (const Row& row : rows) {
    QueuedHarness queued;
    LoopHarness& harness = queued.harness;
    harness.runPasses(1);
    queued.threadGone();
    harness.engines->withdrawal = row.withdrawal;
    harness.runPasses(12);

    ASSERT_FALSE(harness.engines->queuedInputsWithdrawn.empty()) << row.name;
    EXPECT_EQ(harness.engines->queuedInputsWithdrawn.front(), kConversationA + " " + kQueueItem) << row.name;
    if (row.worker) {
      EXPECT_EQ(harness.engines->queuedInputsWithdrawn.size(), 1u) << row.name;
      EXPECT_EQ(harness.engines->built, (std::vector<std::string>{"codexVisible", "codexBackground"})) << row.name;
      EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED") << row.name;
      EXPECT_EQ(harness.ledger->correlationRecord(kMessageKey).engineName, "codex-dizevu-worker") << row.name;
      const auto prepared = harness.tools.calls("corvane.internal.message.prepare");
      ASSERT_EQ(prepared.size(), 1u) << row.name;
      EXPECT_EQ(prepared[0].conversation, personsThread()) << row.name;
      EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID}) << row.name;
      EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u) << row.name;
      // Asked about the thread twice to queue the message (the choice, then right before the queue)
      // and once to take it back, not again for the worker's turn.
      EXPECT_EQ(harness.engines->codexThreadsAsked.size(), 3u) << row.name;
      continue;
    }
    EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexVisible"}) << row.name;
    EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING") << row.name;
    EXPECT_TRUE(harness.updates("COMPLETED").empty()) << row.name;

    // A turn took it after all: completed by the thread, and the worker never runs.
    harness.engines->queuedLook = Look{.taken = true, .end = TurnEnd::completed};
    harness.runPasses(20);
    EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED") << row.name;
    EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexVisible"}) << row.name;
    EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID}) << row.name;
    EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty()) << row.name;
  }
}

// The daemon was given the message but its receipt never came (the connection ended after the
// request was written): the message may be in the thread. Found there, in a turn or in the queue, it
// is settled as after a receipt; found in neither (the daemon may act a moment late: looked for more
// than once over a few seconds), or where Codex cannot be asked, it is parked and the person told
// that its outcome is unknown, which thread, and where to see it. Never the worker while it may be in
// the thread, never COMPLETED without a turn seen to take it; and a restart of the node takes the same
// road, from what the ledger says.
TEST(InboxLoopQueuedInput, AMessageWhoseDaemonReceiptWasLostIsSettledByWhereCodexHasIt) {
  using RadedazAvu::PersonNotifications::CodexThreadPlace;
  enum class Outcome { completedByThread, worker, waits, parked };
  struct Row {
    const char* name;
    std::optional<Look> look;
    bool threadGone;  // its terminal and daemon gone after the message left
    Outcome outcome;
    CodexThreadPlace place = CodexThreadPlace::shown;  // where the parked notice places the thread
    bool restart = false;                              // the node starts again after the message left
    std::size_t foundAtLook = 0;                       // earlier looks find it nowhere
  };
  const Look taken{.taken = true, .end = TurnEnd::completed};
  const Look queuedItem{.queuedSubmissionID = kQueueItem};
  const Row rows[] = {
      {"a turn took it", taken, false, Outcome::completedByThread},
      {"a turn took it, found at the third look", taken, false, Outcome::completedByThread,
       CodexThreadPlace::shown, false, 2},
      {"still queued while the thread takes input", queuedItem, false, Outcome::waits},
      {"still queued, its terminal and daemon gone", queuedItem, true, Outcome::worker},
      {"in neither place, the daemon holding the thread", Look{}, false, Outcome::parked},
      {"in neither place, no Codex holding the thread", Look{}, true, Outcome::parked, CodexThreadPlace::unshown},
      {"the thread deleted, no Codex holding it", Look{.thread = ThreadState::gone}, true, Outcome::parked,
       CodexThreadPlace::unshown},
      {"Codex cannot be asked", std::nullopt, false, Outcome::parked},
      {"in neither place, after a restart of the node", Look{}, true, Outcome::parked, CodexThreadPlace::unshown,
       true},
      {"a turn took it, after a restart of the node", taken, true, Outcome::completedByThread,
       CodexThreadPlace::shown, true},
  };
  for (const Row& row : rows) {
    QueuedHarness queued;
    LoopHarness& harness = queued.harness;
    harness.engines->script.codexVisibleHandsOver = false;
    harness.engines->script.codexVisibleReceiptLost = true;
    harness.engines->queuedLook = Look{};
    harness.engines->withdrawal = true;
    harness.runPasses(1);
    ASSERT_EQ(harness.ledger->state(kMessageKey), "INVOKING") << row.name;
    EXPECT_TRUE(harness.ledger->handOverUnconfirmed(kMessageKey)) << row.name;
    EXPECT_TRUE(harness.engines->queuedInputsLooked.empty()) << row.name;
    if (row.threadGone) queued.threadGone();
    harness.engines->beforeQueuedLook = [&](std::size_t before) {
      harness.engines->queuedLook = before < row.foundAtLook ? Look{} : row.look;
    };
    if (row.restart) harness.restart();
    harness.runPasses(20);

    const auto& looked = harness.engines->queuedInputsLooked;
    EXPECT_FALSE(looked.empty()) << row.name;
    EXPECT_TRUE(harness.engines->queuedInputsWithdrawn.empty() == (row.outcome != Outcome::worker)) << row.name;
    switch (row.outcome) {
      case Outcome::completedByThread:
        EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED") << row.name;
        EXPECT_EQ(harness.ledger->correlationRecord(kMessageKey).engineName, "codex-visible-conversation")
            << row.name;
        EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID}) << row.name;
        EXPECT_EQ(looked.size(), row.foundAtLook + 1) << row.name;
        EXPECT_TRUE(harness.notices().empty()) << row.name;
        break;
      case Outcome::worker:
        // Seen in the queue and taken back out of it by this very call: no turn can run it any more.
        EXPECT_EQ(harness.engines->built, (std::vector<std::string>{"codexVisible", "codexBackground"})) << row.name;
        EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED") << row.name;
        EXPECT_EQ(harness.ledger->correlationRecord(kMessageKey).engineName, "codex-dizevu-worker") << row.name;
        EXPECT_EQ(harness.tools.calls("corvane.internal.message.prepare").size(), 1u) << row.name;
        EXPECT_TRUE(harness.notices().empty()) << row.name;
        break;
      case Outcome::waits:
        EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING") << row.name;
        EXPECT_TRUE(harness.updates("COMPLETED").empty()) << row.name;
        EXPECT_GE(looked.size(), 4u) << row.name;
        EXPECT_TRUE(harness.notices().empty()) << row.name;
        break;
      case Outcome::parked:
        EXPECT_EQ(harness.ledger->state(kMessageKey), "AMBIGUOUS") << row.name;
        EXPECT_TRUE(harness.updates("COMPLETED").empty()) << row.name;
        EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty()) << row.name;
        // Looked for more than once, over a few seconds, before concluding; and no more after.
        EXPECT_GE(looked.size(), static_cast<std::size_t>(RadedazAvu::CodexQueuedInputDecision::unconfirmedLooks))
            << row.name;
        EXPECT_LE(looked.size(), static_cast<std::size_t>(RadedazAvu::CodexQueuedInputDecision::unconfirmedLooks + 1))
            << row.name;
        EXPECT_EQ(harness.notices(),
                  std::vector<std::string>{RadedazAvu::PersonNotifications::unconfirmedCodexInputNotice(
                      "codex", kConversationA, row.place, row.look && row.look->thread == ThreadState::gone,
                      row.look.has_value())})
            << row.name;
        break;
    }
    if (row.outcome != Outcome::worker) {
      EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexVisible"}) << row.name;
    }
    EXPECT_EQ(harness.engines->prompts.size(), row.outcome == Outcome::worker ? 2u : 1u) << row.name;
  }
}

// The node killed while its `thread/queue/add` was out (held on its way to the daemon, or its receipt
// not back yet): the start it left says a hand-over may be under way, and the restarted node looks for
// the message by its client id before anything rests on its being queued. Found in a turn, completed
// by the thread; found queued, settled as a receipted one; found nowhere, parked and the person told,
// never handed over a second time nor given to the worker while the daemon may hold it.
TEST(InboxLoopQueuedInput, AHandOverCutByAKillBeforeItsReceiptIsLookedForAfterTheRestart) {
  using RadedazAvu::PersonNotifications::CodexThreadPlace;
  struct Row {
    const char* name;
    Look look;
    bool loaded;
    std::string state;
    std::optional<CodexThreadPlace> told;
    bool replied = false;  // its turn's reply left before she deleted the thread
  };
  const Row rows[] = {
      {"the request never reached the daemon, her terminal open and idle", Look{}, true, "AMBIGUOUS",
       CodexThreadPlace::shown},
      {"the request never reached the daemon, no Codex holds the thread", Look{}, false, "AMBIGUOUS",
       CodexThreadPlace::unshown},
      {"the daemon queued it before the kill", Look{.queuedSubmissionID = kQueueItem}, true, "INVOKING",
       std::nullopt},
      {"a turn took it before the kill", Look{.taken = true, .newest = true, .end = TurnEnd::completed}, true,
       "COMPLETED", std::nullopt},
      {"a turn took it and replied, then she deleted the thread", Look{.thread = ThreadState::gone}, false,
       "COMPLETED", std::nullopt, true},
  };
  for (const Row& row : rows) {
    QueuedHarness queued;
    LoopHarness& harness = queued.harness;
    harness.routes->assignInbound(kMessageID, std::nullopt);
    // What the killed run left: the start, with the mark that a hand-over may be under way.
    harness.ledger->importEvent({kMessageID, kMessageKey, harness.registration.dizevuID}, harness.session(),
                                {"codex-visible-conversation", "1"});
    harness.ledger->beginInvocation(kMessageKey, true, /*handOverMayFollow=*/true);
    if (row.replied) harness.routes->releaseInbound(kMessageID);
    harness.engines->queuedLook = row.look;
    harness.engines->loadedCodexThreads = row.loaded ? std::set<std::string>{kConversationA} : std::set<std::string>{};
    harness.engines->shownCodexThreads = row.loaded ? std::set<std::string>{kConversationA} : std::set<std::string>{};

    harness.runPasses(20);
    EXPECT_EQ(harness.ledger->state(kMessageKey), row.state) << row.name;
    EXPECT_TRUE(harness.engines->prompts.empty()) << row.name;
    EXPECT_TRUE(harness.engines->built.empty()) << row.name;
    EXPECT_TRUE(harness.engines->queuedInputsWithdrawn.empty()) << row.name;
    EXPECT_FALSE(harness.engines->queuedInputsLooked.empty()) << row.name;
    EXPECT_EQ(harness.updates("COMPLETED").size(), row.state == "COMPLETED" ? 1u : 0u) << row.name;
    if (row.told) {
      EXPECT_EQ(harness.notices(), std::vector<std::string>{RadedazAvu::PersonNotifications::unconfirmedCodexInputNotice(
                                       "codex", kConversationA, *row.told)})
          << row.name;
    } else {
      EXPECT_TRUE(harness.notices().empty()) << row.name;
      EXPECT_FALSE(harness.ledger->handOverUnconfirmed(kMessageKey)) << row.name;
    }
  }
}

// A receipted message that the looks find in no queue and no turn while a Codex holds the thread is
// waited for a while (the daemon may be moving it into a turn), and no longer: after a bounded time
// the mark goes on disk and it is looked for as one whose receipt never came, parked and told where
// found nowhere, after a restart of the node too. Found in a turn before that, the thread completes it.
TEST(InboxLoopQueuedInput, AReceiptedMessageFoundNowhereIsNotWaitedForWithoutEnd) {
  struct Row {
    const char* name;
    bool foundLate;  // a turn took it after a few looks found it nowhere
    bool restart;    // the node starts again once the mark is on disk
  };
  const Row rows[] = {
      {"nowhere for good", false, false},
      {"nowhere for good, the node restarted meanwhile", false, true},
      {"taken by a turn after a few looks", true, false},
  };
  for (const Row& row : rows) {
    QueuedHarness queued;
    LoopHarness& harness = queued.harness;
    harness.runPasses(1);
    ASSERT_EQ(harness.ledger->state(kMessageKey), "INVOKING") << row.name;
    ASSERT_FALSE(harness.ledger->handOverUnconfirmed(kMessageKey)) << row.name;
    harness.engines->queuedLook = Look{};
    const auto missingFrom = harness.clock.now();
    if (row.foundLate) {
      harness.engines->beforeQueuedLook = [&](std::size_t before) {
        if (before >= 3) harness.engines->queuedLook = Look{.taken = true, .newest = true, .end = TurnEnd::completed};
      };
    }
    int passes = 1;
    while (passes < 60 && !harness.ledger->handOverUnconfirmed(kMessageKey) &&
           harness.ledger->state(kMessageKey) == "INVOKING") {
      harness.runPasses(++passes);
    }
    if (row.foundLate) {
      EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED") << row.name;
      EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID}) << row.name;
      EXPECT_TRUE(harness.notices().empty()) << row.name;
      continue;
    }
    ASSERT_TRUE(harness.ledger->handOverUnconfirmed(kMessageKey)) << row.name;
    EXPECT_GE(harness.clock.now() - missingFrom, RadedazAvu::CodexQueuedInputDecision::missingWait) << row.name;
    EXPECT_TRUE(harness.notices().empty()) << row.name;
    if (row.restart) harness.restart();
    harness.runPasses(passes + 20);
    EXPECT_EQ(harness.ledger->state(kMessageKey), "AMBIGUOUS") << row.name;
    EXPECT_TRUE(harness.updates("COMPLETED").empty()) << row.name;
    EXPECT_EQ(harness.notices(), std::vector<std::string>{RadedazAvu::PersonNotifications::unconfirmedCodexInputNotice(
                                     "codex", kConversationA, RadedazAvu::PersonNotifications::CodexThreadPlace::shown)})
        << row.name;
    EXPECT_EQ(harness.engines->prompts.size(), 1u) << row.name;
    EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexVisible"}) << row.name;
  }
}

// A message whose receipt was lost, in a thread the person archived during the looks: an archived
// thread's queue cannot be read, and the message may wait in it. It is never taken for found nowhere:
// it waits, the person told once that it may be there and to unarchive the thread; once she has, the
// looks find it taken (completed by the thread) or find it nowhere (parked, the outcome told unknown).
TEST(InboxLoopQueuedInput, AMessageWithoutAReceiptInAnArchivedThreadWaitsForTheUnarchiving) {
  for (const bool takenAfterwards : {true, false}) {
    SCOPED_TRACE(takenAfterwards ? "taken once unarchived" : "nowhere once unarchived");
    QueuedHarness queued;
    LoopHarness& harness = queued.harness;
    harness.engines->script.codexVisibleHandsOver = false;
    harness.engines->script.codexVisibleReceiptLost = true;
    harness.runPasses(1);
    ASSERT_TRUE(harness.ledger->handOverUnconfirmed(kMessageKey));
    harness.engines->queuedLook = Look{.thread = ThreadState::archived};
    harness.runPasses(30);
    EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING");
    EXPECT_TRUE(harness.ledger->handOverUnconfirmed(kMessageKey));
    EXPECT_GT(harness.engines->queuedInputsLooked.size(),
              static_cast<std::size_t>(RadedazAvu::CodexQueuedInputDecision::unconfirmedLooks));
    const std::string mayWait =
        RadedazAvu::PersonNotifications::archivedCodexThreadNotice("codex", kConversationA, /*confirmed=*/false);
    EXPECT_NE(mayWait.find("codex unarchive " + kConversationA), std::string::npos);
    EXPECT_EQ(harness.notices(), std::vector<std::string>{mayWait});
    EXPECT_TRUE(harness.engines->queuedInputsWithdrawn.empty());

    // Unarchived: the next look, however far the archived thread's looks had thinned out, settles it.
    harness.engines->queuedLook = takenAfterwards ? Look{.taken = true, .end = TurnEnd::completed} : Look{};
    harness.runPasses(200);
    EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexVisible"});
    EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty());
    if (takenAfterwards) {
      EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
      EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID});
      EXPECT_EQ(harness.notices(), std::vector<std::string>{mayWait});
    } else {
      EXPECT_EQ(harness.ledger->state(kMessageKey), "AMBIGUOUS");
      EXPECT_TRUE(harness.updates("COMPLETED").empty());
      ASSERT_EQ(harness.notices().size(), 2u);
      EXPECT_EQ(harness.notices().back(), RadedazAvu::PersonNotifications::unconfirmedCodexInputNotice(
                                              "codex", kConversationA,
                                              RadedazAvu::PersonNotifications::CodexThreadPlace::shown));
    }
  }
}

// Once a look has found it in the thread's queue, a message whose receipt was lost is one Codex
// confirmed: the rules of a receipted input hold from then on, after a restart of the node too (the
// ledger no longer says otherwise). Its thread deleted later, with no Codex holding it, it is the
// worker's, as any queued input's.
TEST(InboxLoopQueuedInput, AMessageFoundInTheQueueAfterALostReceiptIsSettledAsAReceiptedOne) {
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  harness.engines->script.codexVisibleHandsOver = false;
  harness.engines->script.codexVisibleReceiptLost = true;
  harness.runPasses(1);
  ASSERT_TRUE(harness.ledger->handOverUnconfirmed(kMessageKey));
  harness.runPasses(6);
  ASSERT_FALSE(harness.engines->queuedInputsLooked.empty());
  EXPECT_FALSE(harness.ledger->handOverUnconfirmed(kMessageKey));
  EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING");

  queued.threadGone();
  harness.engines->queuedLook = Look{.thread = ThreadState::gone};
  harness.restart();
  harness.runPasses(10);
  EXPECT_EQ(harness.engines->built, (std::vector<std::string>{"codexVisible", "codexBackground"}));
  EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
  EXPECT_EQ(harness.ledger->correlationRecord(kMessageKey).engineName, "codex-dizevu-worker");
  EXPECT_TRUE(harness.notices().empty());
}

// What an earlier run of the node left (it ended while the message waited) is decided again by the
// first attempt after the start, never parked for it: a message Codex holds nowhere and no Codex can
// run any more goes to the worker; one a Codex still holds loaded waits, since a turn may be taking it.
TEST(InboxLoopQueuedInput, TheFirstAttemptAfterANodeStartDecidesWhatTheLastRunLeft) {
  struct Row {
    const char* name;
    Look look;
    bool loaded;
    std::vector<std::string> built;
    std::string state;
    bool replied = false;  // the reply left from the thread before the node ended
  };
  const Look deleted{.thread = ThreadState::gone};
  const Row rows[] = {
      {"no Codex holds the thread", Look{}, false, {"codexBackground"}, "COMPLETED"},
      {"the daemon still holds the thread", Look{}, true, {}, "INVOKING"},
      {"the person deleted the thread", deleted, false, {"codexBackground"}, "COMPLETED"},
      {"deleted while the daemon still holds it", deleted, true, {}, "INVOKING"},
      // Its turn's reply left, the node was killed before it settled, and she deleted the thread: the
      // thread answered it, and no second model is asked.
      {"deleted after its reply left", deleted, false, {}, "COMPLETED", true},
      {"deleted after its reply left, the daemon still holding it", deleted, true, {}, "COMPLETED", true},
  };
  for (const Row& row : rows) {
    LoopHarness harness(AIProvider::codex);
    harness.engines->runtime = ScriptedEngines::trusted();
    harness.routes->bindLatest(personsThread());
    harness.addMessage(kMessageID, kMessageKey);
    harness.routes->assignInbound(kMessageID, std::nullopt);
    harness.ledgerEntry(kMessageID, kMessageKey, "INVOKING", {"codex-visible-conversation", "1"});
    if (row.replied) harness.routes->releaseInbound(kMessageID);
    harness.engines->queuedLook = row.look;
    harness.engines->shownCodexThreads = std::set<std::string>{};
    harness.engines->loadedCodexThreads =
        row.loaded ? std::set<std::string>{kConversationA} : std::set<std::string>{};

    harness.runPasses(1);
    EXPECT_EQ(harness.engines->built, row.built) << row.name;
    EXPECT_EQ(harness.ledger->state(kMessageKey), row.state) << row.name;
    EXPECT_TRUE(harness.engines->queuedInputsWithdrawn.empty()) << row.name;
    EXPECT_EQ(harness.engines->queuedInputsLooked.size(), 1u) << row.name;
    // The turns read go back to the second in which the entry's turn started.
    EXPECT_EQ(harness.engines->queuedSinceLooked,
              std::vector<std::optional<std::int64_t>>{std::chrono::duration_cast<std::chrono::seconds>(
                                                           harness.clock.now().time_since_epoch() - std::chrono::seconds(2))
                                                           .count()})
        << row.name;
    const bool goneLogged = std::any_of(harness.diagnostics.begin(), harness.diagnostics.end(), [](const std::string& line) {
      return line.find("queued message's Codex thread no longer exists") != std::string::npos;
    });
    EXPECT_EQ(goneLogged, row.look.thread == ThreadState::gone && !row.loaded && !row.replied) << row.name;
    EXPECT_EQ(harness.updates("COMPLETED").size(), row.state == "COMPLETED" ? 1u : 0u) << row.name;
    EXPECT_EQ(harness.tools.calls("corvane.internal.message.prepare").size(), row.built.empty() ? 0u : 1u)
        << row.name;
    EXPECT_TRUE(harness.notices().empty()) << row.name;
  }
}

// A message for a thread whose terminal shows a turn of the person's running is held at the node, as
// a busy Claude session's is: never queued behind that turn, where Codex's daemon would run it once the
// turn ends, with no screen if the terminal closed meanwhile. Once the turn has ended it is queued; once
// the terminal has gone (or left the thread with `/new`: not shown) the worker answers it in the
// thread's name. Each way, asked once.
TEST(InboxLoopQueuedInput, AMessageForABusyShownThreadIsHeldUntilTheTurnEndsOrTheTerminalGoes) {
  struct Row {
    const char* name;
    bool terminalGoes;
    std::vector<std::string> built;
    std::string engineName;
  };
  const Row rows[] = {
      {"the person's turn ends", false, {"codexVisible", "codexVisible"}, "codex-visible-conversation"},
      {"the terminal closes before the turn ends", true, {"codexVisible", "codexBackground"}, "codex-dizevu-worker"},
  };
  for (const Row& row : rows) {
    QueuedHarness queued;
    LoopHarness& harness = queued.harness;
    harness.engines->busyCodexThreads = {kConversationA};
    harness.runPasses(1);
    EXPECT_EQ(harness.ledger->state(kMessageKey), "PRE_INVOKE") << row.name;
    EXPECT_TRUE(harness.engines->prompts.empty()) << row.name;
    EXPECT_EQ(harness.retryDelay(kMessageID, harness.clock.now() - std::chrono::seconds(2)), 2.0) << row.name;
    EXPECT_TRUE(harness.notices().empty()) << row.name;

    if (row.terminalGoes) {
      harness.engines->shownCodexThreads = std::set<std::string>{};
    } else {
      harness.engines->busyCodexThreads.clear();
    }
    harness.engines->queuedLook = Look{.taken = true, .end = TurnEnd::completed};
    harness.runPasses(10);
    EXPECT_EQ(harness.engines->built.front(), "codexVisible") << row.name;
    EXPECT_EQ(harness.engines->built.back(), row.built.back()) << row.name;
    EXPECT_EQ(harness.engines->prompts.size(), 1u) << row.name;
    EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED") << row.name;
    EXPECT_EQ(harness.ledger->correlationRecord(kMessageKey).engineName, row.engineName) << row.name;
    EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID}) << row.name;
    EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u) << row.name;
    EXPECT_EQ(harness.tools.calls("corvane.internal.message.prepare").size(), row.terminalGoes ? 1u : 0u)
        << row.name;
  }
}

// After `/resume` of an older thread her terminal names two threads, and no call tells which one it
// shows: a message for either is held, queued nowhere and asked of no model, and after a while she is
// told which thread it waits for and how to have it answered there. Once a terminal shows that thread
// alone, it goes into it, once.
TEST(InboxLoopQueuedInput, AMessageForAThreadWhoseTerminalShowsAnotherOneTooIsHeldAndTold) {
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  harness.engines->ambiguousCodexThreads = {kConversationA};
  harness.runPasses(160);  // 320 s
  EXPECT_EQ(harness.ledger->state(kMessageKey), "PRE_INVOKE");
  EXPECT_TRUE(harness.engines->prompts.empty());
  EXPECT_TRUE(harness.engines->queuedInputsLooked.empty());
  const std::string told = RadedazAvu::PersonNotifications::ambiguousCodexThreadNotice("codex", kConversationA);
  EXPECT_EQ(harness.notices(), std::vector<std::string>{told});
  EXPECT_NE(told.find("codex resume " + kConversationA), std::string::npos);

  harness.engines->ambiguousCodexThreads.clear();
  harness.engines->queuedLook = Look{.taken = true, .newest = true, .end = TurnEnd::completed};
  harness.runPasses(200);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
  EXPECT_EQ(harness.engines->prompts.size(), 1u);
  EXPECT_EQ(harness.ledger->correlationRecord(kMessageKey).engineName, "codex-visible-conversation");
  EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty());
  EXPECT_EQ(harness.notices(), std::vector<std::string>{told});
}

// A held message is held as a busy Claude session's: after 300 s the person is told once, and it is
// tried every 60 s from then on.
TEST(InboxLoopQueuedInput, AMessageHeldBehindALongTurnIsToldOnceAfterFiveMinutes) {
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  harness.engines->busyCodexThreads = {kConversationA};
  harness.runPasses(160);  // 320 s
  EXPECT_EQ(harness.notices(), std::vector<std::string>{"Corvane tiene un mensaje esperando para codex."});
  EXPECT_TRUE(harness.engines->prompts.empty());
  EXPECT_EQ(harness.ledger->state(kMessageKey), "PRE_INVOKE");
}

// Queued, then a turn of the person's started before the thread took it (the moment between the last
// look and the queue): taken back out of the queue and held; queued again once the turn has ended.
TEST(InboxLoopQueuedInput, AnInputCaughtBehindAPersonsTurnIsTakenBackAndHeld) {
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  harness.runPasses(1);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING");
  harness.engines->busyCodexThreads = {kConversationA};
  harness.engines->withdrawal = true;
  harness.runPasses(4);
  EXPECT_EQ(harness.engines->queuedInputsWithdrawn, std::vector<std::string>{kConversationA + " " + kQueueItem});
  EXPECT_EQ(harness.ledger->state(kMessageKey), "PRE_INVOKE");
  EXPECT_EQ(harness.engines->built, std::vector<std::string>(2, "codexVisible"));
  EXPECT_EQ(harness.engines->prompts.size(), 1u);

  harness.engines->busyCodexThreads.clear();
  harness.engines->queuedLook = Look{.queuedSubmissionID = kQueueItem};
  harness.runPasses(6);
  EXPECT_EQ(harness.engines->prompts.size(), 2u);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING");
  harness.engines->queuedLook = Look{.taken = true, .newest = true, .end = TurnEnd::completed};
  harness.runPasses(10);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
  EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty());
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
}

// The turn that took the message waits for an approval (its reply, most likely) and no terminal shows
// the thread: the message does not read COMPLETED; the sender reads NEEDS_APPROVAL, the person is told
// once which thread waits and how to show it again, and once the turn has ended the message completes.
TEST(InboxLoopQueuedInput, ATurnWaitingForAnApprovalNoScreenShowsIsToldAndNeverCompletesInSilence) {
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  harness.runPasses(1);
  harness.engines->queuedLook = Look{.taken = true, .newest = true, .end = TurnEnd::completed};
  harness.engines->busyCodexThreads = {kConversationA};
  harness.runPasses(6);  // its turn runs on the screen
  EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING");
  EXPECT_TRUE(harness.updates("COMPLETED").empty());
  EXPECT_TRUE(harness.notices().empty());

  // Its terminal closed while the turn asked for the approval.
  harness.engines->shownCodexThreads = std::set<std::string>{};
  harness.engines->approvalWaitingCodexThreads = {kConversationA};
  harness.runPasses(80);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING");
  EXPECT_TRUE(harness.updates("COMPLETED").empty());
  EXPECT_GE(harness.updates("NEEDS_APPROVAL").size(), 2u);
  EXPECT_EQ(harness.notices(),
            std::vector<std::string>{"Corvane necesita atención: un mensaje para codex espera tu aprobación en un "
                                     "hilo de Codex que ninguna terminal muestra (" +
                                     kConversationA + "). Ábrelo con: codex resume " + kConversationA});
  // Looked at a minute apart at first, then as long apart as it has waited (160 s here), not every 5 s.
  EXPECT_LE(harness.updates("NEEDS_APPROVAL").size(), 4u);
  EXPECT_TRUE(harness.engines->queuedInputsWithdrawn.empty());
  EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexVisible"});

  // The person resumed the thread and allowed the call: the turn ended.
  harness.engines->approvalWaitingCodexThreads.clear();
  harness.engines->busyCodexThreads.clear();
  harness.runPasses(260);  // pass counts are totals; the next look comes within five minutes
  EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
  EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID});
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
  EXPECT_EQ(harness.notices().size(), 1u);
  EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty());
}

// The person archived the thread while the message waited in its queue: Codex keeps the input, which
// no one can take back out and which runs only after `codex unarchive`. The person is told once, the
// looks thin out, nothing else answers it, and after a day it is parked with the parked notice.
TEST(InboxLoopQueuedInput, AMessageInAnArchivedThreadTellsThePersonAndIsParkedAfterADay) {
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  harness.runPasses(1);
  queued.threadGone();
  harness.engines->queuedLook = Look{.thread = ThreadState::archived};
  const std::string archivedNotice = RadedazAvu::PersonNotifications::archivedCodexThreadNotice("codex", kConversationA);
  EXPECT_NE(archivedNotice.find("codex unarchive " + kConversationA), std::string::npos);

  // Two minutes: looked at after 5, 5, 10, 20, 40 s..., not every 5 s.
  harness.runPasses(61);
  EXPECT_GE(harness.engines->queuedInputsLooked.size(), 4u);
  EXPECT_LE(harness.engines->queuedInputsLooked.size(), 8u);
  EXPECT_EQ(harness.notices(), std::vector<std::string>{archivedNotice});
  EXPECT_EQ(std::count_if(harness.diagnostics.begin(), harness.diagnostics.end(), [](const std::string& line) {
              return line.find("queued message waits in an archived Codex thread") != std::string::npos;
            }),
            1);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING");
  EXPECT_TRUE(harness.engines->queuedInputsWithdrawn.empty());

  // An hour a pass. For half a day Codex could not be asked, which tells nothing of the archiving:
  // parked once a day has gone by since the first look found it archived.
  harness.betweenPasses = [&](int) { harness.clock.advance(3600); };
  harness.engines->queuedLook = std::nullopt;
  harness.runPasses(61 + 12);
  harness.engines->queuedLook = Look{.thread = ThreadState::archived};
  harness.runPasses(73 + 14);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "AMBIGUOUS");
  EXPECT_EQ(harness.notices(), (std::vector<std::string>{
                                   archivedNotice, RadedazAvu::PersonNotifications::parkedTaskNotice("codex") +
                                                       RadedazAvu::PersonNotifications::answerItYourselfStep("codex") +
                                                       RadedazAvu::PersonNotifications::codexWorkerSettingsNote()}));
  // Asked once, in the thread: the parked entry runs no engine again.
  EXPECT_EQ(harness.engines->prompts.size(), 1u);
  EXPECT_EQ(harness.ledger->correlationRecord(kMessageKey).engineName, "codex-visible-conversation");
  EXPECT_TRUE(harness.engines->queuedInputsWithdrawn.empty());
  EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty());
  EXPECT_TRUE(harness.updates("COMPLETED").empty());
}

// Unarchived before that, the thread's queue answers again: with no terminal showing it, the input is
// taken back out and the worker answers, once. An app server that cannot be asked is looked at less
// and less often, never more than a minute apart, and nothing is decided on it.
// The turn that took the message is the newest, and the Codex that holds its thread stops answering
// (stopped while that turn may wait for an approval): nothing completes on that silence, nothing is
// taken back from under it, and the looks thin out; once it answers again and the turn has ended, the
// message completes, once.
TEST(InboxLoopQueuedInput, ATurnWhoseCodexDoesNotAnswerIsNeitherCompletedNorTakenBack) {
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  harness.runPasses(1);
  harness.engines->queuedLook = Look{.taken = true, .newest = true, .end = TurnEnd::completed};
  harness.engines->unansweredCodexThreads = {kConversationA};
  harness.runPasses(1 + 150);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING");
  EXPECT_TRUE(harness.updates("COMPLETED").empty());
  EXPECT_TRUE(harness.engines->queuedInputsWithdrawn.empty());
  const std::size_t looks = harness.engines->queuedInputsLooked.size();
  EXPECT_GE(looks, 7u);   // 300 s: at most a minute apart
  EXPECT_LE(looks, 12u);  // not every 5 s

  harness.engines->unansweredCodexThreads.clear();
  harness.runPasses(151 + 40);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
  EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID});
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
  EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexVisible"});
}

// A Codex that holds the message's thread runs a file replaced since it started that the node cannot
// vouch for: whether it still runs the message's turn, or is moving the input into one, cannot be
// told. Whether the message waits in the queue, in no queue, or was taken by the newest turn, nothing
// completes, nothing is taken back and no worker answers; the person is told once to start Codex
// again, and the looks thin out. Once Codex started again, the message completes, once.
TEST(InboxLoopQueuedInput, AMessageHeldByACodexReplacedWhileItRanWaitsAndThePersonIsToldOnce) {
  const std::vector<std::pair<const char*, Look>> rows = {
      {"waiting in the queue", Look{.queuedSubmissionID = kQueueItem}},
      {"in no queue and no turn", Look{}},
      {"taken by the newest turn", Look{.taken = true, .newest = true, .end = TurnEnd::completed}},
  };
  for (const auto& [name, look] : rows) {
    QueuedHarness queued;
    LoopHarness& harness = queued.harness;
    harness.runPasses(1);
    harness.engines->queuedLook = look;
    harness.engines->replacedCodexThreads = {kConversationA};
    harness.runPasses(1 + 150);
    EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING") << name;
    EXPECT_TRUE(harness.updates("COMPLETED").empty()) << name;
    EXPECT_TRUE(harness.engines->queuedInputsWithdrawn.empty()) << name;
    EXPECT_EQ(harness.engines->built, std::vector<std::string>{"codexVisible"}) << name;
    EXPECT_EQ(harness.notices(),
              std::vector<std::string>{RadedazAvu::PersonNotifications::codexReplacedNotice("codex", kConversationA)})
        << name;
    const std::size_t looks = harness.engines->queuedInputsLooked.size();
    EXPECT_GE(looks, 7u) << name;   // 300 s: at most a minute apart
    EXPECT_LE(looks, 12u) << name;  // not every 5 s

    harness.engines->replacedCodexThreads.clear();
    harness.engines->queuedLook = Look{.taken = true, .newest = true, .end = TurnEnd::completed};
    harness.runPasses(151 + 40);
    EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED") << name;
    EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID}) << name;
    EXPECT_EQ(harness.notices().size(), 1u) << name;
  }
}

TEST(InboxLoopQueuedInput, AnUnarchivedThreadsMessageGoesOnAndUnaskableLooksThinOut) {
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  harness.runPasses(1);
  queued.threadGone();
  harness.engines->queuedLook = std::nullopt;
  harness.runPasses(1 + 150);
  const std::size_t looks = harness.engines->queuedInputsLooked.size();
  EXPECT_GE(looks, 7u);   // 300 s: at most a minute apart
  EXPECT_LE(looks, 12u);  // not every 5 s
  EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING");

  harness.engines->queuedLook = Look{.thread = ThreadState::archived};
  harness.runPasses(151 + 30);
  EXPECT_EQ(harness.notices().size(), 1u);
  harness.engines->queuedLook = Look{.queuedSubmissionID = kQueueItem};
  harness.engines->withdrawal = true;
  harness.runPasses(181 + 400);
  EXPECT_EQ(harness.engines->queuedInputsWithdrawn, std::vector<std::string>{kConversationA + " " + kQueueItem});
  EXPECT_EQ(harness.engines->built, (std::vector<std::string>{"codexVisible", "codexBackground"}));
  EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
  EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u);
  EXPECT_EQ(harness.notices().size(), 1u);
}

}  // namespace

namespace {

const Look kTakenCutShort{.taken = true, .newest = true, .end = TurnEnd::notCompleted};

}  // namespace

// The turn that took the message ended without completing (interrupted, by the person or by a
// restart of Codex's daemon; failed; or its daemon killed before its end was written), and no reply
// left: the message never reads COMPLETED, no worker answers it too, and the person is told once
// which thread stopped and what can still have it answered there: nothing that the node would then
// refuse. A turn read as stopped is read once more first: the node's own app server reads a turn the
// daemon still runs as interrupted, and it may complete between that read and the daemon's word; one
// that a stop of Codex's daemon cut short, in a thread loaded again, is waited for a while: Codex
// recovers it at once.
TEST(InboxLoopQueuedInput, AMessageWhoseTurnStoppedIsNeverCompletedAndThePersonIsToldWhatCanAnswerIt) {
  using Help = RadedazAvu::CodexQueuedInputDecision::StoppedHelp;
  using Place = RadedazAvu::PersonNotifications::CodexThreadPlace;
  struct Row {
    const char* name;
    Look look;
    bool threadGone;       // the daemon killed: nothing holds the thread
    bool endsWellAfter;    // the second read finds the turn completed after all
    bool approvalUnseen;   // first, its turn waited for an approval no screen showed
    bool terminalStopped;  // no terminal shows it, its own stopped (Ctrl-Z)
    Help help;
    Place place;
  };
  const Look interrupted{.taken = true, .newest = true, .end = TurnEnd::notCompleted, .endRecorded = true};
  const Look promptedAfter{.taken = true,
                           .newest = false,
                           .end = TurnEnd::notCompleted,
                           .endRecorded = true,
                           .next = RadedazAvu::CodexQueuedInput::Continuation{.newest = true, .end = TurnEnd::completed}};
  const Row rows[] = {
      {"interrupted by the person on her screen", interrupted, false, false, false, false, Help::askNext, Place::shown},
      {"cut short by a daemon restart, never recovered on its screen", kTakenCutShort, false, false, false, false,
       Help::askNext, Place::shown},
      {"its daemon killed before the turn's end was written",
       Look{.taken = true, .newest = true, .end = TurnEnd::running}, true, false, false, false, Help::codexResumes,
       Place::unshown},
      {"the person's next prompt ended without the reply", promptedAfter, false, false, false, false, Help::none,
       Place::shown},
      {"read as interrupted while it ended well", kTakenCutShort, false, true, false, false, Help::none, Place::shown},
      {"its approval waited on no screen, then its daemon restarted", kTakenCutShort, false, false, true, false,
       Help::codexResumes, Place::unshown},
      {"its terminal stopped, then its daemon restarted", kTakenCutShort, false, false, false, true,
       Help::codexResumes, Place::stoppedTerminal},
      {"interrupted, then its terminal stopped", interrupted, false, false, false, true, Help::askNext,
       Place::stoppedTerminal},
  };
  for (const Row& row : rows) {
    QueuedHarness queued;
    LoopHarness& harness = queued.harness;
    harness.runPasses(1);
    std::size_t notices = 0;
    if (row.approvalUnseen) {
      harness.engines->queuedLook = kTakenCutShort;
      harness.engines->shownCodexThreads = std::set<std::string>{};
      harness.engines->approvalWaitingCodexThreads = {kConversationA};
      harness.runPasses(6);  // pass counts are totals
      ASSERT_EQ(harness.updates("NEEDS_APPROVAL").size(), 1u) << row.name;
      harness.engines->approvalWaitingCodexThreads.clear();
      notices = 1;
    }
    if (row.terminalStopped) {
      harness.engines->shownCodexThreads = std::set<std::string>{};
      harness.engines->stoppedTerminalCodexThreads = {kConversationA};
    }
    if (row.threadGone) queued.threadGone();
    harness.engines->queuedLook = row.look;
    if (row.endsWellAfter) {
      harness.betweenPasses = [&](int) {
        if (!harness.engines->queuedInputsLooked.empty()) {
          harness.engines->queuedLook = Look{.taken = true, .newest = true, .end = TurnEnd::completed};
        }
      };
    }
    harness.runPasses(80);  // within the minute after the approval's look
    EXPECT_GE(harness.engines->queuedInputsLooked.size(), 2u) << row.name;
    // Asked once, in the thread: the parked entry runs no engine again.
    EXPECT_EQ(harness.engines->prompts.size(), 1u) << row.name;
    EXPECT_TRUE(harness.engines->queuedInputsWithdrawn.empty()) << row.name;
    EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty()) << row.name;
    if (row.endsWellAfter) {
      EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED") << row.name;
      EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID}) << row.name;
      EXPECT_TRUE(harness.notices().empty()) << row.name;
      continue;
    }
    EXPECT_EQ(harness.ledger->state(kMessageKey), "AMBIGUOUS") << row.name;
    EXPECT_TRUE(harness.updates("COMPLETED").empty()) << row.name;
    EXPECT_TRUE(harness.tools.calls("corvane.message.ack").empty()) << row.name;
    ASSERT_EQ(harness.notices().size(), notices + 1) << row.name;
    EXPECT_EQ(harness.notices().back(),
              RadedazAvu::PersonNotifications::stoppedCodexTurnNotice("codex", kConversationA, row.help, row.place))
        << row.name;
    // No approval waits: the sender reads DELIVERED again, as for any parked message.
    const auto reports = harness.tools.calls("corvane.internal.delivery.update");
    ASSERT_FALSE(reports.empty()) << row.name;
    EXPECT_EQ(reports.back().text("state"), "DELIVERED") << row.name;
  }
}

// A message whose turn was cut short is answered once, from its thread, by the turn right after it:
// Codex's recovery of the turn (after a restart of its daemon), or the person's next prompt. It reads
// COMPLETED once that reply has left (the reply tool lets its inbound assignment go), whether the
// node finds it before parking the message or after, and stays so; it is never asked of a second model.
TEST(InboxLoopQueuedInput, AMessageWhoseTurnWasCutShortIsCompletedOnceItsReplyLeftFromTheThread) {
  using RadedazAvu::CodexQueuedInput::Continuation;
  struct Row {
    const char* name;
    Look cut;            // how its turn reads at first
    bool thenBusy;       // the turn after it runs for a while
    bool parkedFirst;    // the reply leaves only after the message was parked
    std::string ledger;  // its entry at the end: completed by the look, or parked and then answered
  };
  const Look recovering{.taken = true,
                        .newest = false,
                        .end = TurnEnd::notCompleted,
                        .next = Continuation{.recovers = true, .newest = true, .end = TurnEnd::notCompleted}};
  const Look interrupted{.taken = true, .newest = true, .end = TurnEnd::notCompleted, .endRecorded = true};
  const Look prompted{.taken = true,
                      .newest = false,
                      .end = TurnEnd::notCompleted,
                      .endRecorded = true,
                      .next = Continuation{.newest = true, .end = TurnEnd::notCompleted}};
  const Row rows[] = {
      {"Codex's recovery of it runs, asks for the approval of the reply, and sends it", recovering, true, false,
       "COMPLETED"},
      {"the person's next prompt sends it while she is still in that turn", prompted, true, false, "COMPLETED"},
      {"the person interrupted it, was told, and her next prompt sent it", interrupted, false, true, "AMBIGUOUS"},
      {"its recovery ended without it, was told, and her next prompt sent it",
       Look{.taken = true, .newest = false, .end = TurnEnd::notCompleted,
            .next = Continuation{.recovers = true, .newest = true, .end = TurnEnd::completed}},
       false, true, "AMBIGUOUS"},
  };
  for (const Row& row : rows) {
    QueuedHarness queued;
    LoopHarness& harness = queued.harness;
    harness.runPasses(1);
    harness.engines->queuedLook = row.cut;
    if (row.thenBusy) harness.engines->busyCodexThreads = {kConversationA};
    harness.runPasses(1 + 30);  // a minute
    EXPECT_TRUE(harness.updates("COMPLETED").empty()) << row.name;
    EXPECT_EQ(harness.notices().size(), row.parkedFirst ? 1u : 0u) << row.name;
    EXPECT_EQ(harness.ledger->state(kMessageKey), row.parkedFirst ? "AMBIGUOUS" : "INVOKING") << row.name;

    // The reply leaves: the reply tool lets the message's inbound assignment go. The turn then ends.
    harness.routes->releaseInbound(kMessageID);
    harness.engines->busyCodexThreads.clear();
    harness.runPasses(31 + 160);  // its next look comes within five minutes
    EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID}) << row.name;
    EXPECT_EQ(harness.ledger->state(kMessageKey), row.ledger) << row.name;
    EXPECT_EQ(harness.tools.calls("corvane.message.ack").size(), 1u) << row.name;
    EXPECT_EQ(harness.engines->prompts.size(), 1u) << row.name;
    EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty()) << row.name;
    EXPECT_EQ(harness.notices().size(), row.parkedFirst ? 1u : 0u) << row.name;
  }
}

// A turn waiting for an approval on a stopped terminal (Ctrl-Z): the person is told to bring that
// terminal back, not to open a second one on the thread.
TEST(InboxLoopQueuedInput, AnApprovalWaitingOnAStoppedTerminalTellsThePersonToBringItBack) {
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  harness.runPasses(1);
  harness.engines->queuedLook = kTakenCutShort;
  harness.engines->shownCodexThreads = std::set<std::string>{};
  harness.engines->stoppedTerminalCodexThreads = {kConversationA};
  harness.engines->approvalWaitingCodexThreads = {kConversationA};
  harness.runPasses(6);
  EXPECT_EQ(harness.updates("NEEDS_APPROVAL").size(), 1u);
  const std::string notice = RadedazAvu::PersonNotifications::codexApprovalWaitingNotice(
      "codex", kConversationA, RadedazAvu::PersonNotifications::CodexThreadPlace::stoppedTerminal);
  EXPECT_EQ(harness.notices(), std::vector<std::string>{notice});
  EXPECT_EQ(notice.find("codex resume"), std::string::npos);
  EXPECT_NE(notice.find("fg"), std::string::npos);
}

// A turn in a thread that Codex's daemon took up after a restart, which a terminal may show or not
// with nothing telling which: an approval it waits for is told as one that waits, with the step for
// either case, never as one that no terminal shows; and so is a turn of it that stopped.
TEST(InboxLoopQueuedInput, AThreadWhoseScreenIsUnknownIsToldWhereItMayBeNeverThatNoTerminalShowsIt) {
  namespace Notifications = RadedazAvu::PersonNotifications;
  using Place = Notifications::CodexThreadPlace;
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  harness.runPasses(1);
  harness.engines->queuedLook = kTakenCutShort;
  harness.engines->screenUnknownCodexThreads = {kConversationA};
  harness.engines->approvalWaitingCodexThreads = {kConversationA};
  harness.runPasses(6);
  EXPECT_EQ(harness.updates("NEEDS_APPROVAL").size(), 1u);
  const std::string approval = Notifications::codexApprovalWaitingNotice("codex", kConversationA, Place::unknown);
  ASSERT_EQ(harness.notices(), std::vector<std::string>{approval});
  EXPECT_EQ(approval.find("ninguna terminal muestra"), std::string::npos);
  EXPECT_NE(approval.find("codex resume " + std::string(kConversationA)), std::string::npos);

  // The turn stops without its reply: parked, and told where the thread may be.
  harness.engines->approvalWaitingCodexThreads.clear();
  harness.runPasses(80);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "AMBIGUOUS");
  EXPECT_EQ(harness.engines->prompts.size(), 1u);
  EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty());
  ASSERT_EQ(harness.notices().size(), 2u);
  EXPECT_EQ(harness.notices().back(),
            Notifications::stoppedCodexTurnNotice("codex", kConversationA,
                                                  RadedazAvu::CodexQueuedInputDecision::StoppedHelp::codexResumes,
                                                  Place::unknown));
}

// An approval that waits where a terminal may show it is told as one that waits, with the step for
// either case, never as one that no terminal shows: in a thread whose terminal `/new` left on it and
// on a new thread, no call telling which it shows; and in one the restarted daemon took up, whose
// daemon then stops answering (another restart, or a slow one that closes its control socket first).
// What the person is told rests on the very look the step rests on: a second look could find the
// daemon gone and tell nothing of the screen.
TEST(InboxLoopQueuedInput, AnApprovalWaitingWhereATerminalMayShowItIsNeverToldAsOnNoScreen) {
  namespace Notifications = RadedazAvu::PersonNotifications;
  struct Row {
    const char* name;
    bool ambiguous;
    bool screenUnknown;
    bool daemonGoneAfterTheLook;
  };
  for (const Row& row : std::vector<Row>{
           {"its terminal shows it or the thread /new left", true, false, false},
           {"taken up after a restart, its daemon gone right after the look", false, true, true},
       }) {
    QueuedHarness queued;
    LoopHarness& harness = queued.harness;
    harness.runPasses(1);
    ScriptedEngines& engines = *harness.engines;
    engines.queuedLook = kTakenCutShort;
    if (row.ambiguous) engines.ambiguousCodexThreads = {kConversationA};
    if (row.screenUnknown) engines.screenUnknownCodexThreads = {kConversationA};
    engines.approvalWaitingCodexThreads = {kConversationA};
    bool looked = false;
    engines.beforeCodexThreadLook = [&](const std::string& thread) {
      if (row.daemonGoneAfterTheLook && std::exchange(looked, true)) {
        engines.unansweredCodexThreads.insert(thread);
      }
    };
    harness.runPasses(6);
    EXPECT_EQ(harness.updates("NEEDS_APPROVAL").size(), 1u) << row.name;
    EXPECT_EQ(harness.notices(), std::vector<std::string>{Notifications::codexApprovalWaitingNotice(
                                     "codex", kConversationA, Notifications::CodexThreadPlace::unknown)})
        << row.name;
    EXPECT_EQ(harness.engines->prompts.size(), 1u) << row.name;
    EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty()) << row.name;
  }
}

// A turn that completed after Codex refused its reply call (a thread that asks for no approvals)
// answered no one: the sender never reads COMPLETED, no second model is asked, and the person is told
// once which thread and why.
TEST(InboxLoopQueuedInput, ATurnThatCompletedAfterItsReplyWasRefusedIsNeverCompletedAndThePersonIsTold) {
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  harness.runPasses(1);
  harness.engines->queuedLook = Look{.taken = true, .newest = true, .end = TurnEnd::completed, .replyRefused = true};
  harness.runPasses(20);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "AMBIGUOUS");
  EXPECT_TRUE(harness.updates("COMPLETED").empty());
  EXPECT_TRUE(harness.tools.calls("corvane.message.ack").empty());
  EXPECT_EQ(harness.engines->prompts.size(), 1u);
  EXPECT_TRUE(harness.tools.calls("corvane.internal.message.prepare").empty());
  const std::string notice = RadedazAvu::CodexReplyRefusal::notice("codex", kConversationA);
  EXPECT_EQ(harness.notices(), std::vector<std::string>{notice});
  EXPECT_NE(notice.find(kConversationA), std::string::npos);
  const auto reports = harness.tools.calls("corvane.internal.delivery.update");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().text("state"), "DELIVERED");
}

// Every wait of the loop is on the monotonic clock: a wall clock stepped back or forward neither
// stalls the tries of a held message nor brings its notice forward.
TEST(InboxLoopQueuedInput, AWallClockSteppedBackOrForwardMovesNoWait) {
  for (const double step : {-180.0, 400.0}) {
    QueuedHarness queued;
    LoopHarness& harness = queued.harness;
    harness.engines->busyCodexThreads = {kConversationA};
    harness.betweenPasses = [&](int pass) {
      if (pass == 1) harness.clock.stepWallClock(step);
    };
    harness.runPasses(100);  // 200 s
    EXPECT_TRUE(harness.notices().empty()) << step;
    // Tried every 2 s all along (twice an attempt: the engine choice, then right before the queue).
    EXPECT_GE(harness.engines->codexThreadsAsked.size(), 95u) << step;
    harness.runPasses(160);  // 320 s
    EXPECT_EQ(harness.notices(), std::vector<std::string>{"Corvane tiene un mensaje esperando para codex."}) << step;
  }

  // A message queued into the thread: looked at 5 s apart whatever the wall clock does.
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  harness.runPasses(1);
  harness.clock.stepWallClock(-180);
  harness.runPasses(11);  // 20 s
  EXPECT_GE(harness.engines->queuedInputsLooked.size(), 3u);
}

// A turn that took the message and runs long (or whose approval waits for the person at her screen)
// is looked at less and less often, each look starting an app server; once it has ended, the message
// completes within half a minute.
TEST(InboxLoopQueuedInput, ALongTurnIsLookedAtLessAndLessOften) {
  QueuedHarness queued;
  LoopHarness& harness = queued.harness;
  harness.runPasses(1);
  harness.engines->queuedLook = kTakenCutShort;  // how a running turn reads
  harness.engines->approvalWaitingCodexThreads = {kConversationA};  // on the screen
  harness.runPasses(1 + 60);  // two minutes
  const std::size_t looks = harness.engines->queuedInputsLooked.size();
  EXPECT_GE(looks, 5u);   // 5, 5, 10, 20, 30, 30, 30 s apart
  EXPECT_LE(looks, 9u);   // not every 5 s (24)
  EXPECT_EQ(harness.ledger->state(kMessageKey), "INVOKING");
  EXPECT_TRUE(harness.notices().empty());

  harness.engines->approvalWaitingCodexThreads.clear();
  harness.engines->queuedLook = Look{.taken = true, .newest = true, .end = TurnEnd::completed};
  harness.runPasses(61 + 16);
  EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED");
  EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID});
}

// The turn waits for an approval no screen shows, and the person opens the thread with `codex resume`
// and answers it: the node notices within seconds (asking the daemon, starting no app server) and
// looks at once, instead of minutes later, whether or not the daemon names her new terminal as the
// thread's own (resumed while the approval waited, it goes on naming the closed one).
TEST(InboxLoopQueuedInput, AnApprovalWaitIsLookedAtAgainOnceATerminalShowsTheThreadOrTheApprovalIsAnswered) {
  struct Row {
    const char* name;
    bool shownAgain;
  };
  const Row rows[] = {
      {"the daemon names her new terminal", true},
      {"the daemon still names the closed terminal", false},
  };
  for (const Row& row : rows) {
    QueuedHarness queued;
    LoopHarness& harness = queued.harness;
    harness.runPasses(1);
    harness.engines->queuedLook = kTakenCutShort;
    harness.engines->shownCodexThreads = std::set<std::string>{};
    harness.engines->approvalWaitingCodexThreads = {kConversationA};
    harness.runPasses(1 + 100);  // 200 s
    ASSERT_EQ(harness.notices().size(), 1u) << row.name;
    const std::size_t looks = harness.engines->queuedInputsLooked.size();
    EXPECT_LE(looks, 4u) << row.name;

    // Resumed in a terminal, the approval answered, the turn completed.
    if (row.shownAgain) harness.engines->shownCodexThreads.reset();
    harness.engines->approvalWaitingCodexThreads.clear();
    harness.engines->queuedLook = Look{.taken = true, .newest = true, .end = TurnEnd::completed};
    harness.runPasses(101 + 4);  // 8 s
    EXPECT_EQ(harness.ledger->state(kMessageKey), "COMPLETED") << row.name;
    EXPECT_EQ(harness.engines->queuedInputsLooked.size(), looks + 1) << row.name;
    EXPECT_EQ(harness.updates("COMPLETED"), std::vector<std::string>{kMessageID}) << row.name;
  }
}
