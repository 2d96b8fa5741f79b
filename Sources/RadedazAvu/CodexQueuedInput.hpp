#pragma once

// What became of an input the node queued into a person's Codex thread, as Codex's application
// server tells it: whether a turn took it (the turn lists a user message with its client id), or
// it still waits in the thread's queue, and taking it back out of that queue. The queue lives in the
// Codex home's database, so the node's own app server reads and changes it whether or not the daemon
// that hosts the thread still runs.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/ProcessContract.hpp"

namespace RadedazAvu::CodexQueuedInput {

// Each exchange; the turn's 600 s are no measure for a look that the loop repeats.
inline constexpr double exchangeTimeoutSeconds = 15;
// A page of the thread's turns, newest first. Each page is an exchange of its own (a few seconds), so
// the pages read for one look are bounded: a look that reaches the bound tells nothing.
inline constexpr int turnsLooked = 100;
inline constexpr int turnPagesLooked = 40;
// A page of the thread's queue.
inline constexpr int queueListed = 100;

// What Codex says of the thread itself when its queue is asked for.
enum class ThreadState {
  kept,      // Codex keeps the thread: its queue answers
  archived,  // archived by the person: its queue is kept, but no turn starts before `codex unarchive`
  gone,      // no rollout (deleted): no turn can ever start in it, and its queue went with it
};

// How the turn that carries the input reads in the thread's rollout ("status"). The node's own app
// server reads a turn that the daemon still runs as "interrupted", just as one cut short: only
// `completed` tells anything on its own, and only once no Codex runs that turn any more.
enum class TurnEnd {
  completed,    // "completed": the turn ran to its end
  notCompleted, // "interrupted" or "failed": cut short (or still running in the daemon)
  running,      // "inProgress"
  unknown,      // no status, or one this node does not know
};

// The turn after the one that took the input which carries its work on: the newest turn that Codex
// started to recover it (after a stop of its daemon cut it short, Codex runs a turn with no user
// message that names the cut turn as its root, "rootTurnId"), or else the turn right after it (the
// person's next prompt, or another input's turn).
struct Continuation {
  bool recovers = false;  // Codex's turn that recovers the one that took the input
  bool newest = false;    // the thread's newest turn
  TurnEnd end = TurnEnd::unknown;

  bool operator==(const Continuation&) const = default;
};

struct Look {
  bool taken = false;                             // a turn of the thread carries the input
  bool newest = false;                            // and that turn is the thread's newest
  TurnEnd end = TurnEnd::unknown;                 // how that turn reads
  // Codex recorded when that turn ended ("completedAt"): the person interrupted it, or it failed or
  // completed. A turn that a stop of Codex's daemon cut short has no end recorded (nor one that still
  // runs), and Codex recovers it when the thread is loaded again.
  bool endRecorded = false;
  std::optional<Continuation> next;               // the turn after it, when there is one
  std::optional<std::string> queuedSubmissionID;  // the queue item that holds it, while it waits
  ThreadState thread = ThreadState::kept;
  // A completed turn that took the input ended after Codex refused the model's call of the reply tool
  // (the thread's approval policy is "never"): it completed, yet no answer left.
  bool replyRefused = false;

  bool operator==(const Look&) const = default;
};

// One page of the thread's turns.
struct TurnsPage {
  bool taken = false;                     // a turn of the page carries the input
  std::optional<std::string> nextCursor;  // the cursor of the older turns; none on the oldest page
  std::optional<std::int64_t> oldestStart;  // the earliest "startedAt" (Unix seconds) of the page
  bool firstTaken = false;  // the page's first turn carries it (on the first page: the thread's newest)
  TurnEnd end = TurnEnd::unknown;  // how the newest turn of the page that carries it reads
  bool endRecorded = false;        // and whether its end was recorded
  // The turn of the page that continues it (its `newest`: the page's first turn); none when it is the
  // page's first turn, or no turn carries it.
  std::optional<Continuation> next;

  bool operator==(const TurnsPage&) const = default;
};

// The exchanges' standard input; none when the text has no JSON form.
std::optional<std::string> queueListInput(std::string_view threadID);
std::optional<std::string> turnsInput(std::string_view threadID, const std::optional<std::string>& cursor = {});
std::optional<std::string> deleteInput(std::string_view threadID, std::string_view queuedSubmissionID);

// The queue item whose "clientUserMessageId" is the client id: its "id" (text), or an empty optional
// inside when the listing does not hold it. None when the answer is unusable, or when a later page
// might hold the item (a "nextCursor" that is not null).
std::optional<std::optional<std::string>> parseQueued(std::string_view output, std::string_view clientID);
// What the thread's refusal of a queue request says of it: `archived` or `gone` for the two errors
// Codex 0.171.0 gives for a thread archived ("session <id> is archived. Run `codex unarchive <id>`
// …") and for one with no rollout ("… no rollout found for thread id <id>"); none for any other
// answer, which tells nothing of the thread.
std::optional<ThreadState> parseRefusal(std::string_view output);
// Whether any listed turn has a "userMessage" item whose "clientId" is the client id, and whether the
// first listed turn (the newest, newest first) has it, how the newest turn that has it reads and the
// turn of the page that continues it, with the page's cursor and its oldest start; none when the
// answer is unusable.
std::optional<TurnsPage> parseTurns(std::string_view output, std::string_view clientID);
// The answer's "deleted"; none when the answer is unusable.
std::optional<bool> parseDeleted(std::string_view output);

// The queue first, then, for an input that no longer waits there (or waits in an archived thread),
// the turns, newest first, page by page until a turn carries the input, the turns are older than
// `queuedSince` (Unix seconds: no turn that started before the input was queued can carry it) or
// there are no older ones: one taken after the first look is then found by the second. A turn that
// took it and completed is asked once more, with its items, whether its reply call was refused. None
// when an exchange fails or answers unusably (the items read included), when a page's cursor comes
// again, or when the pages run out before that.
std::optional<Look> look(DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
                         const std::optional<DevavuzIdevadid::ProcessCodeIdentity>& expectedCodeIdentity,
                         std::string_view threadID, std::string_view clientID,
                         std::optional<std::int64_t> queuedSince, std::stop_token stop = {});

// Takes the queue item out of the thread's queue: true when this call removed it, so no turn can take
// it any more; false when it was no longer there (a turn took it, or it was removed before); none
// when the exchange failed.
std::optional<bool> withdraw(DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
                             const std::optional<DevavuzIdevadid::ProcessCodeIdentity>& expectedCodeIdentity,
                             std::string_view threadID, std::string_view queuedSubmissionID,
                             std::stop_token stop = {});

}  // namespace RadedazAvu::CodexQueuedInput
