#pragma once

// What the inbox loop does with a message it queued into a person's Codex thread and that is not
// settled yet, decided afresh at each attempt (the first after a node start included). No message
// reads COMPLETED that no model answered: a queued input is taken once a turn that carries it has
// started, and completed only once that turn no longer runs and reads as completed, or, for a turn
// that ended any other way (interrupted, by the person or by a restart of Codex's daemon, or failed)
// or whose end Codex never recorded (its daemon gone while it ran), once its reply has left. Such a
// turn is followed while the turn after it runs (Codex's own turn that recovers it, or the person's
// next prompt: their replies answer the message); with nothing left running, it is a stopped turn,
// which the person can still have answered (see `stoppedHelp`). Until a
// turn takes it, it may only be answered once, by the thread or by the worker: the worker gets it
// only when Codex can no longer run it (taken back out of the queue, found in none, or its thread
// deleted without its reply having left). A message whose receipt never came is first looked for (see `found`): found in none, it
// is parked instead.

#include <chrono>
#include <functional>
#include <optional>

#include "RadedazAvu/CodexDaemonAsking.hpp"
#include "RadedazAvu/CodexQueuedInput.hpp"

namespace RadedazAvu::CodexQueuedInputDecision {

enum class Step {
  taken,           // a turn took it, runs no more and reads as completed, or its reply left: the message
                   // is completed
  stopped,         // a turn took it and runs no more, but did not complete, and no reply left, nor does
                   // a turn after it still run: the person is told which thread and what can still have
                   // it answered, and the message is parked as a start whose end is unknown (completed
                   // if its reply leaves later)
  recovers,        // a turn took it and a stop of Codex's daemon cut it short (its end never recorded),
                   // and the thread is loaded again, idle: after a restart of the daemon, Codex is
                   // starting the turn that recovers it; look again soon, for a while
  replyRefused,    // a turn took it and completed, but Codex refused its reply call (the thread's
                   // approval policy is "never"): no answer left; the person is told which thread and
                   // why, and the message is parked as a start whose end is unknown
  waits,           // it waits for the thread (or Codex could not be asked): look again soon
  missing,         // in no queue and no turn while a Codex holds the thread loaded,
                   // which may be moving it from the queue into a turn right now: look again soon, and
                   // once it has been missing for `missingWait`, look for it as for one whose receipt
                   // never came (see `found`)
  runs,            // a turn took it and still runs, or asks the person for an approval on a screen:
                   // look again, less and less often (see `runningLookAgain`)
  unasked,         // a turn took it, and the Codex that holds its thread does not answer (stopped, or
                   // not in time): whether that turn still runs or waits cannot be told; look again,
                   // less and less often (see `backOff`)
  awaitsApproval,  // the turn that took it waits for an approval that no terminal shows: tell the
                   // person which thread and how to reach it, and look again later
  withdraw,        // no screen will show its turn: take it back out of the queue, then the worker
  holdBack,        // it waits behind a turn that the thread's terminal runs: take it back out of the
                   // queue and hold it as a busy conversation's message, so that no turn runs it
                   // after that terminal may have gone
  toWorker,        // Codex holds it nowhere and nothing can start a turn with it now: the worker
  archived,        // it waits in an archived thread, which runs it only after `codex unarchive`: the
                   // person is told, and it waits (see `backOff`)
  codexReplaced,   // a Codex that holds the thread, or may show it, runs a file replaced since it
                   // started that cannot be vouched for: what it does with the message cannot be told;
                   // the person is told to start Codex again, and it waits (see `backOff`)
};

// `look`: what Codex's app server tells (none when it could not be asked); `sight`: what a person's
// screen shows of the thread and whether its turn runs or waits (as the engine choice asks it);
// `threadLoaded`: whether a live Codex holds the thread loaded, terminal or not, and may be starting a
// turn with it now (none: a holder cannot be vouched for); `replied`: whether the message's reply has
// left (the reply tool answered it from the thread), asked too of a deleted thread, whose turns can no
// longer be read. A look at the screens that could not see every
// terminal (`unseen`) decides nothing that a screen would: the message waits. At most one of the first
// two is asked, once, and only when the look leaves the step open: both read /proc, and the first asks
// Codex's daemon too; the last only of a turn that did not complete, or of a deleted thread.
Step decide(const std::optional<CodexQueuedInput::Look>& look, const std::function<CodexThreadSight()>& sight,
            const std::function<std::optional<bool>()>& threadLoaded, const std::function<bool()>& replied);

// A message given to Codex's daemon whose receipt never came (the connection ended after the request
// was written): the daemon may have queued it, a turn may have taken it, or it may be nowhere. Only
// a look that finds it (a turn that carries its client id, or the queue item that holds it) lets a
// step rest on it, as on a receipt; looks that find it in neither place, or cannot ask, are made
// again, since the daemon may act on the request a moment after the connection ended, and once they
// have found it nowhere often enough over long enough, it is parked as a start whose end is unknown
// (never the worker's: the daemon may still hold it), and the person told so.
bool found(const std::optional<CodexQueuedInput::Look>& look);
// A receipted message that the looks keep finding in no queue and no turn is not waited for without
// end: the daemon moves an input from the queue into a turn in a moment.
inline constexpr std::chrono::seconds missingWait{30};
inline constexpr std::chrono::seconds unconfirmedLookAgain{2};
inline constexpr int unconfirmedLooks = 3;
inline constexpr std::chrono::seconds unconfirmedSearchSpell{5};
// Whether `looks` looks that did not find it, the first `searched` ago, end the search.
bool unconfirmedSearchOver(int looks, std::chrono::seconds searched);

// What can still have a stopped turn's message answered, by the thread's own turns (the worker may
// not: the model may have answered before the stop).
enum class StoppedHelp {
  none,          // nothing: the turn after it (the person's, or another message's) ended without the reply
  codexResumes,  // its end was never recorded (a stop of Codex's daemon cut it short): opened again,
                 // the thread runs a turn that recovers it after a restart of the daemon (not after the
                 // daemon was killed), whose reply the person allows; else her next prompt answers it
  askNext,       // the person's next prompt in the thread, right after it (or after its recovery), may
                 // ask for the reply: she interrupted it, it failed, or its recovery ended without one
};
StoppedHelp stoppedHelp(const CodexQueuedInput::Look& look);

// A turn cut short by a restart of Codex's daemon is recovered at once by the new daemon; one whose
// daemon was killed is not recovered at all: a recovery that has not started within this is no longer
// waited for.
inline constexpr std::chrono::seconds recoveryStartWait{30};

// Each look starts an app server (seconds of processor time), so a message that keeps waiting on
// something only the person can change is looked at less and less often: the next look comes after
// as long as it has waited so far, within these bounds.
inline constexpr std::chrono::seconds firstLookAgain{5};
inline constexpr std::chrono::seconds longestUnknownWait{60};
inline constexpr std::chrono::seconds longestArchivedWait{600};
// A message in an archived thread is parked after this: the person was told at the first look, and an
// answer much later than that is no answer the sender still waits for.
inline constexpr std::chrono::hours archivedParkedAfter{24};

// A turn that took the message and runs (a long turn, or an approval the person has not answered on
// her screen yet) is looked at again after as long as it has run, within these bounds.
inline constexpr std::chrono::seconds longestRunningWait{30};
std::chrono::seconds runningLookAgain(std::chrono::seconds running);

// A turn waiting for an approval no screen shows is looked at again after as long as it has waited,
// within these bounds: the sender's NEEDS_APPROVAL is sent again at each look. Meanwhile, every few
// seconds, the node asks the daemon (without an app server) whether a terminal shows the thread again
// or its turn no longer waits for the approval, and looks at once when either: the person may have
// answered the approval in `codex resume`.
inline constexpr std::chrono::seconds approvalScreenCheckEvery{5};
inline constexpr std::chrono::seconds firstApprovalLook{60};
inline constexpr std::chrono::seconds longestApprovalWait{300};
std::chrono::seconds approvalLookAgain(std::chrono::seconds waited);

struct Wait {
  std::chrono::seconds lookAgainAfter;
  bool park = false;

  bool operator==(const Wait&) const = default;
};

// When the message looks again, having waited `waited` since the first look that found its thread
// archived (`archived`), or since the first that could not ask Codex.
Wait backOff(bool archived, std::chrono::seconds waited);

}  // namespace RadedazAvu::CodexQueuedInputDecision
