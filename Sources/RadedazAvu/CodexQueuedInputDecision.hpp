#pragma once

// What the inbox loop does with a message it queued into a person's Codex thread and that is not
// settled yet, decided afresh at each attempt (the first after a node start included). No message
// reads COMPLETED that no model took: a queued input is taken once a turn that carries it has
// started, and completed once that turn no longer runs (or no one can tell that it does). Until a
// turn takes it, it may only be answered once, by the thread or by the worker: the worker gets it
// only when Codex can no longer run it (taken back out of the queue, or found in none).

#include <functional>
#include <optional>

#include "RadedazAvu/CodexDaemonAsking.hpp"
#include "RadedazAvu/CodexQueuedInput.hpp"

namespace RadedazAvu::CodexQueuedInputDecision {

enum class Step {
  taken,           // a turn took it and runs no more: the message is completed
  waits,           // it waits for the thread (or Codex could not be asked): look again soon
  awaitsApproval,  // the turn that took it waits for an approval that no terminal shows: tell the
                   // person which thread and how to reach it, and look again later
  withdraw,        // no screen will show its turn: take it back out of the queue, then the worker
  holdBack,        // it waits behind a turn that the thread's terminal runs: take it back out of the
                   // queue and hold it as a busy conversation's message, so that no turn runs it
                   // after that terminal may have gone
  toWorker,        // Codex holds it nowhere and nothing can start a turn with it now: the worker
};

// `look`: what Codex's app server tells (none when it could not be asked); `sight`: what a person's
// screen shows of the thread and whether its turn runs or waits (as the engine choice asks it);
// `threadLoaded`: whether a live Codex holds the thread loaded, terminal or not, and may be starting a
// turn with it now. At most one of the two is asked, once, and only when the look leaves the step
// open: both read /proc, and the first asks Codex's daemon too.
Step decide(const std::optional<CodexQueuedInput::Look>& look, const std::function<CodexThreadSight()>& sight,
            const std::function<bool()>& threadLoaded);

}  // namespace RadedazAvu::CodexQueuedInputDecision
