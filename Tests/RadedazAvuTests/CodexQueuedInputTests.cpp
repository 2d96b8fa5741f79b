#include <gtest/gtest.h>

#include "RadedazAvu/CodexQueuedInput.hpp"
#include "RadedazAvu/CodexReplyRefusal.hpp"
#include "RadedazAvu/CodexQueuedInputDecision.hpp"
#include "RecordingProcessRunner.hpp"

namespace RadedazAvu {
namespace {

using namespace DevavuzIdevadid;
using CodexQueuedInput::Look;
using CodexQueuedInput::TurnEnd;
using CodexQueuedInputDecision::Step;

constexpr const char* kQueuedThread = "01a27953-35eb-7260-97b6-740b412f54e2";
constexpr const char* kClientID = "3f1e9a52-7c4b-4d2e-8a61-0b9c5d7e2f14";
constexpr const char* kItemID = "01a27953-cbe0-7db2-a0a5-052464d67b35";
const ProcessCodeIdentity kQueueCodexIdentity{"2DC432GLL2", "codex", std::nullopt};

// The answers as Codex 0.171.0 gives them (`thread/queue/list`, `thread/turns/list` with the summary
// view, `thread/queue/delete`), cut to the members read.
std::string queueAnswer(const std::string& items, const std::string& next = "null") {
  return "{\"id\":2,\"result\":{\"data\":[" + items + "],\"nextCursor\":" + next + "}}";
}
std::string queueItem(const std::string& id, const std::string& clientID) {
  return "{\"id\":\"" + id + "\",\"input\":[{\"type\":\"text\",\"text\":\"hola\",\"text_elements\":[]}],"
         "\"clientUserMessageId\":\"" + clientID + "\",\"responsesapiClientMetadata\":null}";
}
// A page of turns; `next` is the cursor of the older turns, the text Codex gives (a JSON text itself).
std::string turnsAnswer(const std::string& turns, const std::string& next = "null") {
  return "{\"id\":2,\"result\":{\"data\":[" + turns + "],\"nextCursor\":" + next +
         ",\"backwardsCursor\":null}}";
}
std::string cursorAt(int ordinal) {
  return "\"{\\\"requestedThreadId\\\":\\\"" + std::string(kQueuedThread) + "\\\",\\\"rolloutOrdinal\\\":" +
         std::to_string(ordinal) + ",\\\"includeAnchor\\\":false,\\\"scope\\\":{\\\"kind\\\":\\\"turns\\\"}}\"";
}
constexpr std::int64_t kQueuedAt = 1'797'356'250;
std::string turnWith(const std::string& clientID, const std::string& status = "completed",
                     std::int64_t startedAt = kQueuedAt) {
  return "{\"id\":\"01a27955-85b8-7052-ab5c-308675316d42\",\"items\":[{\"type\":\"userMessage\",\"id\":\"u1\","
         "\"clientId\":\"" + clientID + "\",\"content\":[]},{\"type\":\"agentMessage\",\"id\":\"msg_1\","
         "\"text\":\"Hecho.\"}],\"itemsView\":\"summary\",\"status\":\"" + status + "\",\"startedAt\":" +
         std::to_string(startedAt) + "}";
}
// A turn of the person's own (an input typed in the terminal: no client id).
std::string ownTurn(std::int64_t startedAt) {
  return "{\"id\":\"01a27ac7-e486-73d3-95b7-7be329df8592\",\"items\":[{\"type\":\"userMessage\",\"id\":\"u2\","
         "\"clientId\":null,\"content\":[]}],\"itemsView\":\"summary\",\"status\":\"completed\",\"startedAt\":" +
         std::to_string(startedAt) + "}";
}
// The full view of a turn whose model's reply call Codex refused, as 0.171.0 lists it for a thread
// resumed with `-a never`: the turn reads completed all the same.
std::string refusedReplyTurn(const std::string& clientID) {
  return "{\"id\":\"01a27955-85b8-7052-ab5c-308675316d42\",\"items\":[{\"type\":\"userMessage\",\"id\":\"u1\","
         "\"clientId\":\"" + clientID + "\",\"content\":[]},{\"type\":\"mcpToolCall\",\"id\":\"call_1\","
         "\"server\":\"corvane\",\"tool\":\"corvane.message.reply\",\"status\":\"failed\",\"error\":{\"message\":"
         "\"MCP tool call requires approval, but approval policy is never\"}}],\"itemsView\":\"full\","
         "\"status\":\"completed\",\"startedAt\":" + std::to_string(kQueuedAt) + "}";
}
// Codex 0.171.0's refusals of a queue request, measured: an archived thread, and a deleted one.
std::string archivedRefusal() {
  return "{\"error\":{\"code\":-32600,\"message\":\"session " + std::string(kQueuedThread) +
         " is archived. Run `codex unarchive " + kQueuedThread + "` to unarchive it first.\"},\"id\":2}";
}
std::string noRolloutRefusal() {
  return "{\"error\":{\"code\":-32603,\"message\":\"failed to read thread: invalid thread-store request: no "
         "rollout found for thread id " + std::string(kQueuedThread) + "\"},\"id\":2}";
}

// Every combination that matters: no message completes before a turn took it, nor while that turn
// still runs, nor when that turn ended in any way but completed (whatever else the daemon says); the
// worker gets it only where no turn can take it any more; an input waiting behind a turn of the
// person's is taken back to be held; a turn waiting for an approval no screen shows is told to the
// person.
TEST(CodexQueuedInputDecisionTest, WhatCodexTellsDecidesTheStep) {
  const Look takenLast{.taken = true, .newest = true, .end = TurnEnd::completed};
  const Look takenBefore{.taken = true, .newest = false, .end = TurnEnd::completed};
  // Completed, but its model's reply call refused by a thread that asks for no approvals.
  const Look refusedLast{.taken = true, .newest = true, .end = TurnEnd::completed, .replyRefused = true};
  const Look refusedBefore{.taken = true, .newest = false, .end = TurnEnd::completed, .replyRefused = true};
  // How the node's own app server reads a turn cut short (interrupted, failed), one the daemon still
  // runs (interrupted too), one whose end the rollout never got, and one with no status it knows.
  const Look cutShortLast{.taken = true, .newest = true, .end = TurnEnd::notCompleted};
  const Look cutShortBefore{.taken = true, .newest = false, .end = TurnEnd::notCompleted};
  const Look unendedLast{.taken = true, .newest = true, .end = TurnEnd::running};
  const Look unendedBefore{.taken = true, .newest = false, .end = TurnEnd::running};
  const Look noStatusLast{.taken = true, .newest = true, .end = TurnEnd::unknown, .endRecorded = true};
  // Interrupted by the person (Escape), its end recorded; and followed by the turn that recovers it
  // (after a restart of Codex's daemon) or by the person's next prompt, the newest turn.
  const Look interruptedLast{.taken = true, .newest = true, .end = TurnEnd::notCompleted, .endRecorded = true};
  const Look recoveredBefore{.taken = true,
                             .newest = false,
                             .end = TurnEnd::notCompleted,
                             .next = CodexQueuedInput::Continuation{.recovers = true, .newest = true,
                                                                    .end = TurnEnd::notCompleted}};
  const Look promptedBefore{.taken = true,
                            .newest = false,
                            .end = TurnEnd::notCompleted,
                            .endRecorded = true,
                            .next = CodexQueuedInput::Continuation{.newest = true, .end = TurnEnd::notCompleted}};
  const Look waiting{.queuedSubmissionID = std::string(kItemID)};
  const Look nowhere{};
  const CodexThreadSight idleShown{.shown = true, .idle = true};
  const CodexThreadSight busyShown{.shown = true, .active = true};
  const CodexThreadSight approvalShown{.shown = true, .active = true, .waitingOnApproval = true};
  const CodexThreadSight approvalUnseen{.active = true, .waitingOnApproval = true};
  const CodexThreadSight runsUnseen{.active = true};
  const CodexThreadSight idleUnseen{.idle = true};
  const CodexThreadSight unknown{};
  const CodexThreadSight unanswered{.unanswered = true};
  // The look at /proc ran out of time: the daemon's word holds, a screen is unknown. A holder that
  // cannot be vouched for (replaced while it ran): nothing is known.
  const CodexThreadSight approvalUnseenUnknown{.active = true, .waitingOnApproval = true, .unseen = true};
  const CodexThreadSight runsUnknownScreen{.active = true, .unseen = true};
  const CodexThreadSight idleUnknownScreen{.idle = true, .unseen = true};
  const CodexThreadSight replacedHolder{.unanswered = true, .unseen = true, .codexReplaced = true};
  const CodexThreadSight idleReplacedTerminal{.idle = true, .unseen = true, .codexReplaced = true};
  const std::optional<bool> cannotTell;
  const Look archived{.thread = CodexQueuedInput::ThreadState::archived};
  const Look takenThenArchived{
      .taken = true, .newest = true, .end = TurnEnd::completed, .thread = CodexQueuedInput::ThreadState::archived};
  const Look deleted{.thread = CodexQueuedInput::ThreadState::gone};
  struct Row {
    const char* name;
    std::optional<Look> look;
    CodexThreadSight sight;
    std::optional<bool> loaded;
    Step step;
    bool replied = false;  // the message's reply left from the thread
  };
  const Row rows[] = {
      {"taken, its turn completed, its terminal open", takenLast, idleShown, true, Step::taken},
      {"taken, a later turn runs", takenBefore, busyShown, true, Step::taken},
      {"taken, completed after its reply call was refused", refusedLast, idleShown, true, Step::replyRefused},
      {"taken, reply refused, a later turn runs", refusedBefore, busyShown, true, Step::replyRefused},
      {"taken, reply refused, its daemon gone since", refusedLast, unknown, false, Step::replyRefused},
      {"taken, its turn runs on the screen", cutShortLast, busyShown, true, Step::runs},
      {"taken, its turn asks for an approval on the screen", cutShortLast, approvalShown, true, Step::runs},
      {"taken, its turn waits for an approval no screen shows", cutShortLast, approvalUnseen, true,
       Step::awaitsApproval},
      {"taken, its turn runs with no screen (not waiting yet)", cutShortLast, runsUnseen, true, Step::runs},
      {"taken, its turn completed, then its terminal closed and its daemon killed", takenLast, unknown, false,
       Step::taken},
      {"taken, then its terminal closed and its daemon killed mid-turn", cutShortLast, unknown, false, Step::stopped},
      {"taken, its daemon killed mid-turn, the turn's end never recorded", unendedLast, unknown, false,
       Step::stopped},
      {"taken, its turn interrupted by a daemon restart, the thread idle in the new daemon (recovering it)",
       cutShortLast, idleUnseen, true, Step::recovers},
      {"taken, its turn interrupted by a daemon restart, its thread shown again (recovering it)", cutShortLast,
       idleShown, true, Step::recovers},
      {"taken, its turn interrupted by a daemon restart, its reply left before", cutShortLast, idleShown, true,
       Step::taken, true},
      {"taken, its turn interrupted (or failed) on the screen", interruptedLast, idleShown, true, Step::stopped},
      {"taken, interrupted on the screen after its reply left", interruptedLast, idleShown, true, Step::taken, true},
      {"taken, cut short, the turn recovering it runs on the screen", recoveredBefore, busyShown, true, Step::runs},
      {"taken, cut short, the turn recovering it asks for the approval of its reply on the screen", recoveredBefore,
       approvalShown, true, Step::runs},
      {"taken, cut short, the turn recovering it waits for an approval no screen shows", recoveredBefore,
       approvalUnseen, true, Step::awaitsApproval},
      {"taken, cut short, the Codex running its recovery does not answer", recoveredBefore, unanswered, true,
       Step::unasked},
      {"taken, cut short, its recovery ended without the reply", recoveredBefore, idleShown, true, Step::stopped},
      {"taken, cut short, its recovery ended after the reply left", recoveredBefore, idleShown, true, Step::taken,
       true},
      {"taken, interrupted, the person's next prompt runs", promptedBefore, busyShown, true, Step::runs},
      {"taken, interrupted, the person's next prompt ended without the reply", promptedBefore, idleShown, true,
       Step::stopped},
      {"taken, interrupted, the person's next prompt sent the reply", promptedBefore, busyShown, true, Step::taken,
       true},
      {"taken, its turn ended with no status known", noStatusLast, idleShown, true, Step::stopped},
      {"taken, cut short, a later turn runs", cutShortBefore, busyShown, true, Step::stopped},
      {"taken, never ended, a later turn runs", unendedBefore, idleShown, true, Step::stopped},
      {"taken, the Codex holding its thread stopped (its turn may wait for an approval)", cutShortLast, unanswered,
       true, Step::unasked},
      {"taken, a later turn runs while the Codex holding it does not answer", takenBefore, unanswered, true,
       Step::taken},
      {"waiting in an idle shown thread (being taken now)", waiting, idleShown, true, Step::waits},
      {"waiting behind the person's own turn", waiting, busyShown, true, Step::holdBack},
      {"waiting behind a turn that asks the person for an approval", waiting, approvalShown, true, Step::holdBack},
      {"waiting, its terminal closed while the daemon holds the thread", waiting, idleUnseen, true, Step::withdraw},
      {"waiting behind a turn, its terminal closed", waiting, runsUnseen, true, Step::withdraw},
      {"waiting, its daemon killed", waiting, unknown, false, Step::withdraw},
      {"waiting, the Codex holding its thread does not answer (it may still run it)", waiting, unanswered, true,
       Step::unasked},
      {"in no queue and no turn while a Codex holds the thread (being taken now, or never)", nowhere, idleUnseen,
       true, Step::missing},
      {"in no queue and no turn, the thread shown", nowhere, idleShown, true, Step::missing},
      {"in no queue and no turn, nothing holds the thread", nowhere, unknown, false, Step::toWorker},
      {"the app server cannot be asked, its terminal open", std::nullopt, idleShown, true, Step::waits},
      {"the app server cannot be asked, nothing holds the thread", std::nullopt, unknown, false, Step::waits},
      {"archived: only the person can let it run", archived, unknown, false, Step::archived},
      {"archived while a terminal showed it", archived, idleShown, true, Step::archived},
      {"taken before the thread was archived", takenThenArchived, unknown, false, Step::taken},
      {"deleted, nothing holds it", deleted, unknown, false, Step::toWorker},
      {"deleted while a Codex still holds it loaded (its turn may hold the input; it lets go within a minute)",
       deleted, idleUnseen, true, Step::waits},
      {"taken, its holder replaced while it ran and not vouched for", cutShortLast, replacedHolder, cannotTell,
       Step::codexReplaced},
      {"taken, its turn waits for an approval, the screens not all seen", cutShortLast, approvalUnseenUnknown, true,
       Step::unasked},
      {"taken, its turn waits for an approval, a terminal not vouched for", cutShortLast,
       CodexThreadSight{.active = true, .waitingOnApproval = true, .unseen = true, .codexReplaced = true}, true,
       Step::codexReplaced},
      {"taken, its turn runs, the screens not all seen", cutShortLast, runsUnknownScreen, true, Step::runs},
      {"taken, its turn completed, the screens not all seen", takenLast, idleUnknownScreen, true, Step::taken},
      {"waiting, the screens not all seen (it may be shown and being taken)", waiting, idleUnknownScreen, true,
       Step::unasked},
      {"waiting, a terminal not vouched for", waiting, idleReplacedTerminal, true, Step::codexReplaced},
      {"waiting, its holder not vouched for", waiting, replacedHolder, cannotTell, Step::codexReplaced},
      {"in no queue and no turn, a holder not vouched for", nowhere, replacedHolder, cannotTell, Step::codexReplaced},
      {"deleted, a holder not vouched for", deleted, replacedHolder, cannotTell, Step::codexReplaced},
      // Deleted after its turn's reply left (the node killed before it settled): answered, by the thread.
      {"deleted after its reply left, nothing holds it", deleted, unknown, false, Step::taken, true},
      {"deleted after its reply left, a Codex still holds it", deleted, idleUnseen, true, Step::taken, true},
      {"deleted after its reply left, a holder not vouched for", deleted, replacedHolder, cannotTell, Step::taken,
       true},
  };
  for (const Row& row : rows) {
    int sightAsked = 0;
    int loadedAsked = 0;
    int repliedAsked = 0;
    const auto sight = [&] { return ++sightAsked, row.sight; };
    const auto loaded = [&] { return ++loadedAsked, row.loaded; };
    const auto replied = [&] { return ++repliedAsked, row.replied; };
    EXPECT_EQ(CodexQueuedInputDecision::decide(row.look, sight, loaded, replied), row.step) << row.name;
    // At most one of the two is asked, once, and neither where the look alone decides: an ended turn
    // with no later turn of its own that may still run.
    const bool followed = row.look && row.look->next && row.look->next->newest && !row.replied;
    const bool deleted = row.look && !row.look->taken && row.look->thread == CodexQueuedInput::ThreadState::gone;
    const bool lookDecides = !row.look || (row.look->taken && !row.look->newest && !followed) ||
                             (row.look->taken && !row.look->newest && row.look->end == TurnEnd::completed) ||
                             (!row.look->taken && row.look->thread == CodexQueuedInput::ThreadState::archived) ||
                             (deleted && row.replied);
    EXPECT_EQ(sightAsked + loadedAsked, lookDecides ? 0 : 1) << row.name;
    // Whether the reply left is asked only of a turn that took it and did not complete, or of a deleted
    // thread, once.
    const bool mayAskReplied = (row.look && row.look->taken && row.look->end != TurnEnd::completed) || deleted;
    EXPECT_LE(repliedAsked, mayAskReplied ? 1 : 0) << row.name;
  }
}

// A hand-over cut before its receipt (the connection ended, or the node was killed with the request
// out): only a look that finds the message, in a turn or in the queue, lets anything rest on it; looks
// that find it nowhere, or cannot ask, end the search only once there were several over a few seconds.
TEST(CodexQueuedInputDecisionTest, AHandOverCutBeforeItsReceiptRestsOnlyOnALookThatFindsIt) {
  struct Row {
    const char* name;
    std::optional<Look> look;
    bool found;
  };
  const Row rows[] = {
      {"Codex cannot be asked", std::nullopt, false},
      {"in no queue and no turn (the request never reached the daemon)", Look{}, false},
      {"in the queue", Look{.queuedSubmissionID = std::string(kItemID)}, true},
      {"in a turn that runs", Look{.taken = true, .newest = true, .end = TurnEnd::running}, true},
      {"in a turn that completed", Look{.taken = true, .newest = true, .end = TurnEnd::completed}, true},
      {"the thread archived (its queue unreadable)", Look{.thread = CodexQueuedInput::ThreadState::archived}, false},
      {"the thread deleted", Look{.thread = CodexQueuedInput::ThreadState::gone}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(CodexQueuedInputDecision::found(row.look), row.found) << row.name;

  using std::chrono::seconds;
  EXPECT_FALSE(CodexQueuedInputDecision::unconfirmedSearchOver(1, seconds(0)));
  EXPECT_FALSE(CodexQueuedInputDecision::unconfirmedSearchOver(3, seconds(4)));
  EXPECT_FALSE(CodexQueuedInputDecision::unconfirmedSearchOver(2, seconds(60)));
  EXPECT_TRUE(CodexQueuedInputDecision::unconfirmedSearchOver(3, seconds(5)));
}

// What can still answer a stopped turn's message, as the person is told: Codex's recovery of a turn
// its daemon's stop cut short; her next prompt after a turn she interrupted (or that failed) or after a
// recovery that ended without the reply; nothing once another turn came between.
TEST(CodexQueuedInputDecisionTest, AStoppedTurnsMessageIsStillAnsweredOnlyByTheTurnRightAfterIt) {
  using CodexQueuedInput::Continuation;
  using CodexQueuedInputDecision::StoppedHelp;
  struct Row {
    const char* name;
    Look look;
    StoppedHelp help;
  };
  const Row rows[] = {
      {"cut by a stop of Codex's daemon, nothing after it", Look{.taken = true, .newest = true, .end = TurnEnd::notCompleted},
       StoppedHelp::codexResumes},
      {"its daemon killed before it ended", Look{.taken = true, .newest = true, .end = TurnEnd::running},
       StoppedHelp::codexResumes},
      {"interrupted by the person", Look{.taken = true, .newest = true, .end = TurnEnd::notCompleted, .endRecorded = true},
       StoppedHelp::askNext},
      {"its recovery ended without the reply, nothing after it",
       Look{.taken = true, .end = TurnEnd::notCompleted, .next = Continuation{.recovers = true, .newest = true,
                                                                              .end = TurnEnd::completed}},
       StoppedHelp::askNext},
      {"its recovery, then another turn",
       Look{.taken = true, .end = TurnEnd::notCompleted, .next = Continuation{.recovers = true, .newest = false,
                                                                              .end = TurnEnd::completed}},
       StoppedHelp::none},
      {"the person's next prompt ended without the reply",
       Look{.taken = true, .end = TurnEnd::notCompleted, .endRecorded = true,
            .next = Continuation{.newest = true, .end = TurnEnd::completed}},
       StoppedHelp::none},
      {"a turn on a newer page", Look{.taken = true, .end = TurnEnd::notCompleted, .next = Continuation{}},
       StoppedHelp::none},
  };
  for (const Row& row : rows) EXPECT_EQ(CodexQueuedInputDecision::stoppedHelp(row.look), row.help) << row.name;
}

// A message that keeps waiting on what only the person can change is looked at less and less often,
// and one in an archived thread is parked after a day; a look that could not ask Codex is never parked.
TEST(CodexQueuedInputDecisionTest, LooksThatKeepWaitingBackOff) {
  using std::chrono::hours;
  using std::chrono::seconds;
  using CodexQueuedInputDecision::Wait;
  struct Row {
    const char* name;
    bool archived;
    seconds waited;
    Wait wait;
  };
  const Row rows[] = {
      {"archived, first look", true, seconds(0), {seconds(5), false}},
      {"archived, a minute on", true, seconds(60), {seconds(60), false}},
      {"archived, an hour on", true, hours(1), {seconds(600), false}},
      {"archived, just under a day", true, hours(24) - seconds(1), {seconds(600), false}},
      {"archived for a day", true, hours(24), {seconds(5), true}},
      {"unaskable, first look", false, seconds(0), {seconds(5), false}},
      {"unaskable, 20 s on", false, seconds(20), {seconds(20), false}},
      {"unaskable for days", false, hours(72), {seconds(60), false}},
  };
  for (const Row& row : rows) EXPECT_EQ(CodexQueuedInputDecision::backOff(row.archived, row.waited), row.wait) << row.name;

  // A turn that runs (or waits for the person's answer on her screen): 5 s at first, half a minute at most.
  EXPECT_EQ(CodexQueuedInputDecision::runningLookAgain(seconds(0)), seconds(5));
  EXPECT_EQ(CodexQueuedInputDecision::runningLookAgain(seconds(12)), seconds(12));
  EXPECT_EQ(CodexQueuedInputDecision::runningLookAgain(hours(2)), seconds(30));
  // A turn waiting for an approval no screen shows: a minute at first, five at most, for as long as it waits.
  EXPECT_EQ(CodexQueuedInputDecision::approvalLookAgain(seconds(0)), seconds(60));
  EXPECT_EQ(CodexQueuedInputDecision::approvalLookAgain(seconds(150)), seconds(150));
  EXPECT_EQ(CodexQueuedInputDecision::approvalLookAgain(hours(72)), seconds(300));
}

TEST(CodexQueuedInputTest, TheThreadsRefusalTellsArchivedFromDeleted) {
  using CodexQueuedInput::ThreadState;
  struct Row {
    const char* name;
    std::string output;
    std::optional<ThreadState> state;
  };
  const Row rows[] = {
      {"archived", "{\"id\":1,\"result\":{}}\n" + archivedRefusal(), ThreadState::archived},
      {"deleted", noRolloutRefusal(), ThreadState::gone},
      {"another error", "{\"id\":2,\"error\":{\"code\":-32600,\"message\":\"thread not loaded: x\"}}", std::nullopt},
      {"an error without a message", "{\"id\":2,\"error\":{\"code\":-32603}}", std::nullopt},
      {"an answer", queueAnswer(""), std::nullopt},
      {"the text in another request's error", "{\"id\":1,\"error\":{\"message\":\"no rollout found for thread id x\"}}",
       std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(CodexQueuedInput::parseRefusal(row.output), row.state) << row.name;
}

TEST(CodexQueuedInputTest, TheQueueListingFindsTheItemByItsClientIDOnly) {
  using Found = std::optional<std::optional<std::string>>;
  const std::string other = queueItem("01a27955-014c-7833-8141-d14796dbd4cd", "44444444-4444-4444-8444-444444444444");
  struct Row {
    const char* name;
    std::string output;
    Found found;
  };
  const Row rows[] = {
      {"held, after another item", "{\"id\":1,\"result\":{}}\n" + queueAnswer(other + "," + queueItem(kItemID, kClientID)),
       std::optional<std::string>(kItemID)},
      {"not held", queueAnswer(other), std::optional<std::string>()},
      {"an empty queue", queueAnswer(""), std::optional<std::string>()},
      {"a later page may hold it", queueAnswer(other, "\"cursor-2\""), std::nullopt},
      {"held on this page of several", queueAnswer(queueItem(kItemID, kClientID), "\"cursor-2\""),
       std::optional<std::string>(kItemID)},
      {"the client id in upper case is another", queueAnswer(queueItem(kItemID, "3F1E9A52-7C4B-4D2E-8A61-0B9C5D7E2F14")),
       std::optional<std::string>()},
      {"an error", "{\"id\":2,\"error\":{\"code\":-32603,\"message\":\"no rollout found\"}}", std::nullopt},
      {"no data", "{\"id\":2,\"result\":{}}", std::nullopt},
      {"an item without an id", queueAnswer("{\"clientUserMessageId\":\"" + std::string(kClientID) + "\"}"),
       std::nullopt},
      {"no answer to request 2", "{\"id\":1,\"result\":{}}", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CodexQueuedInput::parseQueued(row.output, kClientID), row.found) << row.name;
  }
}

// Whether the turn that took it is the newest tells whether that turn may still run; its status tells
// how it ended once it runs no more. (The node's own app server reads a running turn from the rollout
// as "interrupted": the status alone never tells that a turn ended.)
TEST(CodexQueuedInputTest, AnyListedTurnThatCarriesTheInputTookIt) {
  using CodexQueuedInput::TurnsPage;
  const std::string other = "84d1945d-5cd7-44ef-a187-d6424dcc5f00";
  const std::string next = "{\"requestedThreadId\":\"" + std::string(kQueuedThread) +
                           "\",\"rolloutOrdinal\":14,\"includeAnchor\":false,\"scope\":{\"kind\":\"turns\"}}";
  struct Row {
    const char* name;
    std::string output;
    std::optional<TurnsPage> page;
  };
  const Row rows[] = {
      {"the newest turn", turnsAnswer(turnWith(kClientID, "inProgress")),
       TurnsPage{true, std::nullopt, kQueuedAt, true, TurnEnd::running}},
      {"an older turn", turnsAnswer(turnWith(other, "completed", kQueuedAt + 9) + "," + turnWith(kClientID)),
       TurnsPage{true, std::nullopt, kQueuedAt, false, TurnEnd::completed, false,
                 CodexQueuedInput::Continuation{.newest = true, .end = TurnEnd::completed}}},
      {"an older turn, interrupted, under a newer completed one",
       turnsAnswer(turnWith(other, "completed", kQueuedAt + 9) + "," + turnWith(kClientID, "interrupted")),
       TurnsPage{true, std::nullopt, kQueuedAt, false, TurnEnd::notCompleted, false,
                 CodexQueuedInput::Continuation{.newest = true, .end = TurnEnd::completed}}},
      {"the newest of two", turnsAnswer(turnWith(kClientID, "completed", kQueuedAt + 9) + "," + turnWith(other)),
       TurnsPage{true, std::nullopt, kQueuedAt, true, TurnEnd::completed}},
      {"an interrupted turn took it too", turnsAnswer(turnWith(kClientID, "interrupted")),
       TurnsPage{true, std::nullopt, kQueuedAt, true, TurnEnd::notCompleted}},
      {"a failed turn", turnsAnswer(turnWith(kClientID, "failed")),
       TurnsPage{true, std::nullopt, kQueuedAt, true, TurnEnd::notCompleted}},
      {"a status this node does not know", turnsAnswer(turnWith(kClientID, "paused")),
       TurnsPage{true, std::nullopt, kQueuedAt, true, TurnEnd::unknown}},
      {"only other inputs, older pages left", turnsAnswer(turnWith(other) + "," + ownTurn(kQueuedAt - 30), cursorAt(14)),
       TurnsPage{false, next, kQueuedAt - 30}},
      {"no turns", turnsAnswer(""), TurnsPage{}},
      {"a turn not started yet", turnsAnswer("{\"items\":[],\"startedAt\":null}"), TurnsPage{}},
      {"the id on an item that is no user message",
       turnsAnswer("{\"items\":[{\"type\":\"agentMessage\",\"clientId\":\"" + std::string(kClientID) + "\"}]}"),
       TurnsPage{}},
      {"an error", "{\"id\":2,\"error\":{\"code\":-32600,\"message\":\"bad\"}}", std::nullopt},
      {"no data list", "{\"id\":2,\"result\":{\"data\":{}}}", std::nullopt},
      {"a cursor that is no text", turnsAnswer(turnWith(other), "14"), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(CodexQueuedInput::parseTurns(row.output, kClientID), row.page) << row.name;

  EXPECT_EQ(CodexQueuedInput::parseDeleted("{\"id\":2,\"result\":{\"deleted\":true}}"), true);
  EXPECT_EQ(CodexQueuedInput::parseDeleted("{\"id\":2,\"result\":{\"deleted\":false}}"), false);
  EXPECT_EQ(CodexQueuedInput::parseDeleted("{\"id\":2,\"result\":{}}"), std::nullopt);
  EXPECT_EQ(CodexQueuedInput::parseDeleted("{\"id\":2,\"error\":{}}"), std::nullopt);
}

// The turns around one cut short, as Codex 0.171.0 lists them (measured): a turn cut by a restart of
// its daemon has no times; one the person interrupted (Escape) has its end recorded; the turn Codex
// starts to recover the first has no user message and names it as its root; the person's next prompt
// is a turn of its own. The turn after the one that took the input is its recovery where there is one
// (the newest), else the turn right after it.
TEST(CodexQueuedInputTest, TheTurnAfterACutShortOneIsItsRecoveryOrTheNextPrompt) {
  using CodexQueuedInput::Continuation;
  using CodexQueuedInput::TurnsPage;
  const std::string messageTurn = "01a27e7b-cb16-7e91-a323-b6a863eed9ac";
  const auto turn = [](const std::string& id, const std::string& root, const std::string& status,
                       const std::string& completedAt, const std::string& items) {
    return "{\"completedAt\":" + completedAt + ",\"durationMs\":null,\"error\":null,\"id\":\"" + id +
           "\",\"items\":[" + items + "],\"itemsView\":\"summary\",\"rootTurnId\":\"" + root +
           "\",\"startedAt\":" + (completedAt == "null" ? std::string("null") : std::to_string(kQueuedAt)) +
           ",\"status\":\"" + status + "\"}";
  };
  const auto user = [](const std::string& clientID) {
    return "{\"clientId\":\"" + clientID + "\",\"content\":[],\"id\":\"u\",\"type\":\"userMessage\"}";
  };
  const std::string cutByRestart = turn(messageTurn, messageTurn, "interrupted", "null", user(kClientID));
  const std::string interrupted =
      turn(messageTurn, messageTurn, "interrupted", std::to_string(kQueuedAt + 3), user(kClientID));
  const std::string recovery = turn("01a27e7d-0ab1-76f1-9885-66dcee7f8d55", messageTurn, "interrupted", "null", "");
  const std::string recoveryDone =
      turn("01a27e7c-0ab1-76f1-9885-66dcee7f8d55", messageTurn, "completed", std::to_string(kQueuedAt + 40), "");
  const std::string prompt = turn("01a27e87-a064-73e3-acac-31226d272cd3", "01a27e87-a064-73e3-acac-31226d272cd3",
                                  "completed", std::to_string(kQueuedAt + 60), user("2840deb2-09ae-43e3-9ba8-279a1c88c654"));
  struct Row {
    const char* name;
    std::string output;
    TurnsPage page;
  };
  const std::optional<std::int64_t> oldest = kQueuedAt;
  const Row rows[] = {
      {"cut by a restart, the newest", turnsAnswer(cutByRestart),
       TurnsPage{true, std::nullopt, std::nullopt, true, TurnEnd::notCompleted, false, std::nullopt}},
      {"interrupted by the person, the newest", turnsAnswer(interrupted),
       TurnsPage{true, std::nullopt, oldest, true, TurnEnd::notCompleted, true, std::nullopt}},
      {"recovered, the recovery running", turnsAnswer(recovery + "," + cutByRestart),
       TurnsPage{true, std::nullopt, std::nullopt, false, TurnEnd::notCompleted, false,
                 Continuation{.recovers = true, .newest = true, .end = TurnEnd::notCompleted}}},
      {"the person's prompt after a recovery that ended", turnsAnswer(prompt + "," + recoveryDone + "," + cutByRestart),
       TurnsPage{true, std::nullopt, oldest, false, TurnEnd::notCompleted, false,
                 Continuation{.recovers = true, .newest = false, .end = TurnEnd::completed}}},
      {"the person's prompt after her interruption", turnsAnswer(prompt + "," + interrupted),
       TurnsPage{true, std::nullopt, oldest, false, TurnEnd::notCompleted, true,
                 Continuation{.recovers = false, .newest = true, .end = TurnEnd::completed}}},
  };
  for (const Row& row : rows) EXPECT_EQ(CodexQueuedInput::parseTurns(row.output, kClientID), row.page) << row.name;
}

class CodexQueuedInputExchangeTest : public ::testing::Test {
 protected:
  std::optional<Look> look(std::optional<std::int64_t> queuedSince = kQueuedAt) {
    return CodexQueuedInput::look(runner_, "/opt/codex/bin/codex", kQueueCodexIdentity, kQueuedThread, kClientID,
                                  queuedSince);
  }
  ProcessRequest expected(std::optional<std::string> input) const {
    return {.argv = {"/opt/codex/bin/codex", "app-server", "--stdio"},
            .timeout = 15,
            .standardInput = std::move(input).value(),
            .closeStandardInputAfterOutputContains = "\"id\":2",
            .expectedCodeIdentity = kQueueCodexIdentity};
  }

  RecordingProcessRunner runner_;
};

TEST_F(CodexQueuedInputExchangeTest, AnInputStillQueuedIsFoundWithoutListingTheTurns) {
  runner_.script(exited(0, queueAnswer(queueItem(kItemID, kClientID))));
  EXPECT_EQ(look(), (Look{.taken = false, .queuedSubmissionID = std::string(kItemID)}));
  ASSERT_EQ(runner_.requests.size(), 1u);
  EXPECT_EQ(runner_.requests[0], expected(CodexQueuedInput::queueListInput(kQueuedThread)));
  EXPECT_NE(runner_.requests[0].standardInput->find(
                "{\"id\":2,\"method\":\"thread/queue/list\",\"params\":{\"limit\":100,\"threadId\":\"" +
                std::string(kQueuedThread) + "\"}}\n"),
            std::string::npos);
}

TEST_F(CodexQueuedInputExchangeTest, AnInputThatLeftTheQueueIsLookedForInTheTurns) {
  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer(turnWith(kClientID))));
  // A completed turn is read once more with its items: was its reply call refused?
  runner_.script(exited(0, turnsAnswer(turnWith(kClientID))));
  EXPECT_EQ(look(), (Look{.taken = true, .newest = true, .end = TurnEnd::completed}));
  ASSERT_EQ(runner_.requests.size(), 3u);
  EXPECT_EQ(runner_.requests[1], expected(CodexQueuedInput::turnsInput(kQueuedThread)));
  EXPECT_NE(runner_.requests[1].standardInput->find(
                "{\"id\":2,\"method\":\"thread/turns/list\",\"params\":{\"itemsView\":\"summary\",\"limit\":100,"
                "\"sortDirection\":\"desc\",\"threadId\":\"" +
                std::string(kQueuedThread) + "\"}}\n"),
            std::string::npos);
  EXPECT_EQ(runner_.requests[2], expected(CodexReplyRefusal::turnsInput(kQueuedThread)));

  // Its reply refused: completed, yet no answer left. A failed read of the items tells nothing.
  runner_.requests.clear();
  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer(turnWith(kClientID))));
  runner_.script(exited(0, turnsAnswer(refusedReplyTurn(kClientID))));
  EXPECT_EQ(look(), (Look{.taken = true, .newest = true, .end = TurnEnd::completed, .replyRefused = true}));
  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer(turnWith(kClientID))));
  runner_.script(exited(1, ""));
  EXPECT_EQ(look(), std::nullopt);
  // Nor does an items read that Codex answered with an error, or never answered: it is no word that
  // the reply left, and the message is never completed on it.
  for (const std::string& unusable :
       {std::string("{\"id\":1,\"result\":{}}\n{\"id\":2,\"error\":{\"code\":-32603,\"message\":\"database is locked\"}}"),
        std::string("{\"id\":1,\"result\":{}}"), std::string()}) {
    runner_.script(exited(0, queueAnswer("")));
    runner_.script(exited(0, turnsAnswer(turnWith(kClientID))));
    runner_.script(exited(0, unusable));
    EXPECT_EQ(look(), std::nullopt) << unusable;
  }
  // A listing of the newest turns that no longer holds the message's tells no more than the completion.
  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer(turnWith(kClientID))));
  runner_.script(exited(0, turnsAnswer(ownTurn(kQueuedAt + 90))));
  EXPECT_EQ(look(), (Look{.taken = true, .newest = true, .end = TurnEnd::completed}));
  // A turn still running is not asked for its items.
  runner_.requests.clear();
  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer(turnWith(kClientID, "inProgress"))));
  EXPECT_EQ(look(), (Look{.taken = true, .newest = true, .end = TurnEnd::running}));
  EXPECT_EQ(runner_.requests.size(), 2u);

  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer("")));
  EXPECT_EQ(look(), (Look{}));
}

// A turn that took the input while the node was down may lie behind many newer turns: the turns are
// read page by page, back to the ones older than the input, and a look that cannot get there tells
// nothing (a second answer may not rest on it).
TEST_F(CodexQueuedInputExchangeTest, TheTurnsArePagedBackToTheInputsQueueing) {
  const std::string newer = ownTurn(kQueuedAt + 600) + "," + ownTurn(kQueuedAt + 300);
  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer(newer, cursorAt(200))));
  // The first turn of a later page is no newest turn of the thread.
  runner_.script(exited(0, turnsAnswer(turnWith(kClientID, "completed", kQueuedAt + 60) + "," + ownTurn(kQueuedAt),
                                       cursorAt(100))));
  runner_.script(exited(0, turnsAnswer(newer + "," + turnWith(kClientID, "completed", kQueuedAt + 60))));
  // The turn after it lies on the newer page, a later turn and no more.
  EXPECT_EQ(look(), (Look{.taken = true, .newest = false, .end = TurnEnd::completed,
                          .next = CodexQueuedInput::Continuation{}}));
  ASSERT_EQ(runner_.requests.size(), 4u);
  EXPECT_EQ(runner_.requests[1], expected(CodexQueuedInput::turnsInput(kQueuedThread)));
  EXPECT_EQ(runner_.requests[2],
            expected(CodexQueuedInput::turnsInput(
                kQueuedThread, "{\"requestedThreadId\":\"" + std::string(kQueuedThread) +
                                   "\",\"rolloutOrdinal\":200,\"includeAnchor\":false,\"scope\":{\"kind\":\"turns\"}}")));
  EXPECT_NE(runner_.requests[2].standardInput->find("\"params\":{\"cursor\":\"{\\\"requestedThreadId"), std::string::npos);

  // Turns older than the input end the reading: no older turn can carry it.
  runner_.requests.clear();
  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer(newer, cursorAt(200))));
  runner_.script(exited(0, turnsAnswer(ownTurn(kQueuedAt + 1) + "," + ownTurn(kQueuedAt - 1), cursorAt(100))));
  EXPECT_EQ(look(), (Look{}));
  EXPECT_EQ(runner_.requests.size(), 3u);

  // Without the time of its queueing, only the oldest page ends the reading.
  runner_.requests.clear();
  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer(ownTurn(kQueuedAt - 1), cursorAt(200))));
  runner_.script(exited(0, turnsAnswer(ownTurn(kQueuedAt - 90))));
  EXPECT_EQ(look(std::nullopt), (Look{}));
  EXPECT_EQ(runner_.requests.size(), 3u);

  // A page that fails, or pages that run out before the input's time, tell nothing.
  runner_.requests.clear();
  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer(newer, cursorAt(200))));
  runner_.script(exited(1, ""));
  EXPECT_EQ(look(), std::nullopt);
  runner_.requests.clear();
  runner_.script(exited(0, queueAnswer("")));
  for (int page = 0; page < CodexQueuedInput::turnPagesLooked; ++page) {
    runner_.script(exited(0, turnsAnswer(newer, cursorAt(100 * (page + 1)))));
  }
  EXPECT_EQ(look(), std::nullopt);
  EXPECT_EQ(runner_.requests.size(), 1u + CodexQueuedInput::turnPagesLooked);

  // A cursor that comes again would lead round the same pages: the reading stops at it.
  runner_.requests.clear();
  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer(newer, cursorAt(200))));
  runner_.script(exited(0, turnsAnswer(newer, cursorAt(100))));
  for (int page = 0; page < CodexQueuedInput::turnPagesLooked; ++page) {
    runner_.script(exited(0, turnsAnswer(newer, cursorAt(200))));
  }
  EXPECT_EQ(look(), std::nullopt);
  EXPECT_EQ(runner_.requests.size(), 4u);
  EXPECT_EQ(runner_.requests[3], expected(CodexQueuedInput::turnsInput(
                                     kQueuedThread, "{\"requestedThreadId\":\"" + std::string(kQueuedThread) +
                                                        "\",\"rolloutOrdinal\":100,\"includeAnchor\":false,"
                                                        "\"scope\":{\"kind\":\"turns\"}}")));
}

// An archived thread refuses its queue, yet lists its turns; a deleted one has neither.
TEST_F(CodexQueuedInputExchangeTest, AnArchivedThreadsTurnsAreStillReadAndADeletedOnesAreNot) {
  runner_.script(exited(0, archivedRefusal()));
  runner_.script(exited(0, turnsAnswer(ownTurn(kQueuedAt - 5))));
  EXPECT_EQ(look(), (Look{.thread = CodexQueuedInput::ThreadState::archived}));
  runner_.script(exited(0, archivedRefusal()));
  runner_.script(exited(0, turnsAnswer(turnWith(kClientID))));
  runner_.script(exited(0, turnsAnswer(turnWith(kClientID))));
  EXPECT_EQ(look(), (Look{.taken = true,
                          .newest = true,
                          .end = TurnEnd::completed,
                          .thread = CodexQueuedInput::ThreadState::archived}));
  runner_.script(exited(0, archivedRefusal()));
  runner_.script(exited(0, "{\"id\":2,\"error\":{\"code\":-32603,\"message\":\"database is locked\"}}"));
  EXPECT_EQ(look(), std::nullopt);
  EXPECT_EQ(runner_.requests.size(), 7u);

  runner_.requests.clear();
  runner_.script(exited(0, noRolloutRefusal()));
  EXPECT_EQ(look(), (Look{.thread = CodexQueuedInput::ThreadState::gone}));
  EXPECT_EQ(runner_.requests.size(), 1u);
}

TEST_F(CodexQueuedInputExchangeTest, AnyFailedExchangeTellsNothing) {
  runner_.script(failure(ProcessRunnerFailure::executableNotFound("codex")));
  EXPECT_EQ(look(), std::nullopt);
  runner_.script(exited(1, queueAnswer("")));
  EXPECT_EQ(look(), std::nullopt);
  runner_.script(exited(0, queueAnswer("")));
  runner_.script(exited(0, turnsAnswer(turnWith(kClientID)), /*validUTF8=*/false));
  EXPECT_EQ(look(), std::nullopt);
  EXPECT_EQ(runner_.requests.size(), 4u);
}

TEST_F(CodexQueuedInputExchangeTest, AWithdrawalDeletesTheQueueItem) {
  runner_.script(exited(0, "{\"id\":2,\"result\":{\"deleted\":true}}"));
  runner_.script(exited(0, "{\"id\":2,\"result\":{\"deleted\":false}}"));
  runner_.script(failure(ProcessRunnerFailure::executableNotFound("codex")));
  for (const std::optional<bool> deleted : {std::optional<bool>(true), std::optional<bool>(false),
                                            std::optional<bool>()}) {
    EXPECT_EQ(CodexQueuedInput::withdraw(runner_, "/opt/codex/bin/codex", kQueueCodexIdentity, kQueuedThread, kItemID),
              deleted);
  }
  EXPECT_EQ(runner_.requests[0], expected(CodexQueuedInput::deleteInput(kQueuedThread, kItemID)));
  EXPECT_NE(runner_.requests[0].standardInput->find(
                "{\"id\":2,\"method\":\"thread/queue/delete\",\"params\":{\"queuedSubmissionId\":\"" +
                std::string(kItemID) + "\",\"threadId\":\"" + kQueuedThread + "\"}}\n"),
            std::string::npos);
}

}  // namespace
}  // namespace RadedazAvu
