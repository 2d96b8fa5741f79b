#include "RadedazAvu/CodexQueuedInputDecision.hpp"

#include <algorithm>

namespace RadedazAvu::CodexQueuedInputDecision {

namespace {

// What a look that could not see everything leaves: a wait, with the person told where a Codex that
// cannot be vouched for is in the way.
Step cannotTell(const CodexThreadSight& seen) { return seen.codexReplaced ? Step::codexReplaced : Step::unasked; }

// A Codex that holds the thread may be moving the input from its queue into a turn right now: only
// with none holding it can no turn ever start with it. Meanwhile the input is `whileHeld`.
Step byHolder(const std::optional<bool>& loaded, Step whileHeld) {
  if (!loaded) return Step::codexReplaced;
  return *loaded ? whileHeld : Step::toWorker;
}

}  // namespace

Step decide(const std::optional<CodexQueuedInput::Look>& look, const std::function<CodexThreadSight()>& sight,
            const std::function<std::optional<bool>()>& threadLoaded, const std::function<bool()>& replied) {
  using CodexQueuedInput::TurnEnd;
  // Nothing known: neither a completion nor a second answer may rest on it.
  if (!look) return Step::waits;
  if (look->taken) {
    // Only a turn that ran to its end answered: the rollout's word on an ended turn is final. A
    // completed turn whose reply call Codex refused answered no one. A turn cut short answered once its
    // reply left, from it or from a turn after it.
    const bool completed = look->end == TurnEnd::completed;
    const auto ended = [&] {
      if (completed) return look->replyRefused ? Step::replyRefused : Step::taken;
      return replied() ? Step::taken : Step::stopped;
    };
    // A turn that still runs, as the daemon tells: on a screen, or waiting for an approval none shows.
    // Whether a screen shows the approval cannot be told where the look did not see every terminal.
    const auto running = [](const CodexThreadSight& seen) {
      if (!seen.waitingOnApproval || seen.shown) return Step::runs;
      return seen.unseen ? cannotTell(seen) : Step::awaitsApproval;
    };
    if (look->newest) {
      const CodexThreadSight seen = sight();
      // A Codex holds the thread but does not answer: its turn may still run, or wait for an approval.
      if (seen.unanswered) return cannotTell(seen);
      if (seen.active) return running(seen);
      // Its turn no longer runs, or nothing holds the thread any more (the daemon gone, its turn cut
      // short wherever it was). One whose end was never recorded in a thread loaded again is about to
      // be recovered.
      const Step step = ended();
      if (step == Step::stopped && !look->endRecorded && seen.idle) return Step::recovers;
      return step;
    }
    // A later turn started: the one that took it has ended.
    if (completed) return ended();
    if (replied()) return Step::taken;
    // The turn after it, recovering it or the person's next prompt, may still answer it while it runs.
    if (look->next && look->next->newest) {
      const CodexThreadSight seen = sight();
      if (seen.unanswered) return cannotTell(seen);
      if (seen.active) return running(seen);
    }
    return Step::stopped;
  }
  switch (look->thread) {
    case CodexQueuedInput::ThreadState::kept: break;
    // Its queue and its turns went with it, and cannot be read: a reply that left from it tells a turn
    // answered it. Otherwise a Codex that still holds it loaded may have moved the input into a turn
    // just before: that Codex lets it go within a minute.
    case CodexQueuedInput::ThreadState::gone:
      return replied() ? Step::taken : byHolder(threadLoaded(), Step::waits);
    // Codex keeps the input in the archived thread's queue, where no one can take it back out.
    case CodexQueuedInput::ThreadState::archived: return Step::archived;
  }
  if (look->queuedSubmissionID) {
    const CodexThreadSight seen = sight();
    // A Codex that holds the thread and does not answer may still run what its queue holds: taking it
    // back out from under it could answer the message twice.
    if (seen.unanswered) return cannotTell(seen);
    if (seen.takesInput()) return Step::waits;
    // A screen that may show it: neither taking it back for the worker nor holding it can be decided.
    if (seen.unseen) return cannotTell(seen);
    // A terminal that may be showing it (`/new` left two threads on it) holds it as a shown one.
    return seen.shown || seen.ambiguous ? Step::holdBack : Step::withdraw;
  }
  // In no queue and in no turn: a Codex that holds the thread may be moving it from the one to the
  // other right now; with none holding it, no turn can ever start with it. (A thread a terminal shows
  // is one a live Codex holds.)
  return byHolder(threadLoaded(), Step::missing);
}

bool found(const std::optional<CodexQueuedInput::Look>& look) {
  return look && (look->taken || look->queuedSubmissionID);
}

bool unconfirmedSearchOver(int looks, std::chrono::seconds searched) {
  return looks >= unconfirmedLooks && searched >= unconfirmedSearchSpell;
}

StoppedHelp stoppedHelp(const CodexQueuedInput::Look& look) {
  // Only the turn right after it (or after its recovery) answers it: once another turn ran there, none.
  if (look.next) return look.next->recovers && look.next->newest ? StoppedHelp::askNext : StoppedHelp::none;
  return look.endRecorded ? StoppedHelp::askNext : StoppedHelp::codexResumes;
}

Wait backOff(bool archived, std::chrono::seconds waited) {
  if (archived && waited >= archivedParkedAfter) return {.lookAgainAfter = firstLookAgain, .park = true};
  const std::chrono::seconds longest = archived ? longestArchivedWait : longestUnknownWait;
  return {.lookAgainAfter = std::clamp(waited, firstLookAgain, longest), .park = false};
}

std::chrono::seconds runningLookAgain(std::chrono::seconds running) {
  return std::clamp(running, firstLookAgain, longestRunningWait);
}

std::chrono::seconds approvalLookAgain(std::chrono::seconds waited) {
  return std::clamp(waited, firstApprovalLook, longestApprovalWait);
}

}  // namespace RadedazAvu::CodexQueuedInputDecision
