#pragma once

// What the inbox loop does with a message it queued into a person's Codex thread and that is not
// settled yet, decided afresh at each attempt (the first after a node start included). No message
// reads COMPLETED that no model took: a queued input is taken once a turn that carries it has
// started. Until then it may only be answered once, by the thread or by the worker: the worker gets
// it only when Codex can no longer run it (taken back out of the queue, or found in none).

#include <functional>
#include <optional>

#include "RadedazAvu/CodexQueuedInput.hpp"

namespace RadedazAvu::CodexQueuedInputDecision {

enum class Step {
  taken,     // a turn took it: the message is completed
  waits,     // it waits for the thread (or Codex could not be asked): look again later
  withdraw,  // no screen will show its turn: take it back out of the queue, then the worker
  toWorker,  // Codex holds it nowhere and nothing can start a turn with it now: the worker
};

// `look`: what Codex's app server tells (none when it could not be asked); `threadShown`: whether a
// terminal of the person still shows the thread (as the engine choice asks it); `threadLoaded`:
// whether a live Codex holds the thread loaded, terminal or not, and may be starting a turn with it
// now. Each of the two is asked only when the look leaves the step open, and once at the most: both
// read /proc, and the first asks Codex's daemon too.
Step decide(const std::optional<CodexQueuedInput::Look>& look, const std::function<bool()>& threadShown,
            const std::function<bool()>& threadLoaded);

}  // namespace RadedazAvu::CodexQueuedInputDecision
