#include "RadedazAvu/CodexQueuedInputDecision.hpp"

namespace RadedazAvu::CodexQueuedInputDecision {

Step decide(const std::optional<CodexQueuedInput::Look>& look, const std::function<bool()>& threadShown,
            const std::function<bool()>& threadLoaded) {
  // Nothing known: neither a completion nor a second answer may rest on it.
  if (!look) return Step::waits;
  if (look->taken) return Step::taken;
  if (look->queuedSubmissionID) return threadShown() ? Step::waits : Step::withdraw;
  // In no queue and in no turn: a Codex that holds the thread may be moving it from the one to the
  // other right now; with none holding it, no turn can ever start with it.
  return threadShown() || threadLoaded() ? Step::waits : Step::toWorker;
}

}  // namespace RadedazAvu::CodexQueuedInputDecision
