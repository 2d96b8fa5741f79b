// The stretch of an inbox loop's work on a message that the loop queued into a person's Codex thread
// and whose turn no model has been seen to take yet.

#include "RadedazAvu/CodexQueuedInputDecision.hpp"
#include "RadedazAvu/InboxLoop.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"

namespace RadedazAvu {

bool InboxLoop::settleQueuedCodexInput(Attempt& attempt, const std::stop_token& stop) {
  const NodeMessage& message = attempt.message;
  const std::string& key = message.payloadHash;
  const std::string& id = message.messageID;
  DeliveryEngineProviding& engines = *environment_.engines;
  const auto thread = routes()->resolve(std::string_view(id));
  if (!thread || thread->provider() != ZozoridOziza::LocalConversationProvider::codex) {
    // No thread to ask: whether any model took it cannot be told, so it is parked as any start whose
    // end is unknown.
    (void)inputs_.ledger->recoverInterruptedInvocation(key, inputs_.session.dizevuSessionID);
    return true;
  }
  const auto runtime = engines.trustedWorkerRuntime(inputs_.registration.provider, *inputs_.processes, stop);
  if (!runtime) {
    retryAfter(id, queuedInputRetry);
    return false;
  }
  // Held while Codex is asked and the answer recorded: one loop settles the message, once.
  std::optional<DevavuzIdevadid::InvocationLedger::TurnClaim> claim = inputs_.ledger->claimTurn(key);
  if (!claim || inputs_.ledger->state(key) != "INVOKING") {
    retryAfter(id, inFlightRetry);
    return false;
  }
  const std::string& threadID = thread->conversationID();
  const std::string clientID = inputs_.ledger->correlationRecord(key).stableMessageID;
  const auto look = engines.lookAtQueuedCodexInput(*runtime, *inputs_.processes, threadID, clientID, stop);
  switch (CodexQueuedInputDecision::decide(look, [&] { return engines.codexThreadShown(threadID); },
                                           [&] { return engines.codexThreadLoaded(threadID); })) {
    case CodexQueuedInputDecision::Step::waits:
      retryAfter(id, queuedInputRetry);
      return false;
    case CodexQueuedInputDecision::Step::taken: {
      const DevavuzIdevadid::EngineResult accepted("accepted");
      inputs_.ledger->recordResult(key, accepted.digest(), static_cast<std::int64_t>(accepted.byteCount()));
      claim.reset();
      reporter_->reportCompleted(id);
      attempt.conversation = thread;
      attempt.visible = true;
      attempt.workerVersion = runtime->version;
      completed(attempt, stop);
      return false;
    }
    case CodexQueuedInputDecision::Step::withdraw:
      // Deleted by this call, no turn can take it any more; anything else is looked at again.
      if (engines.withdrawQueuedCodexInput(*runtime, *inputs_.processes, threadID, *look->queuedSubmissionID, stop) !=
          true) {
        retryAfter(id, queuedInputRetry);
        return false;
      }
      break;
    case CodexQueuedInputDecision::Step::toWorker: break;
  }
  inputs_.ledger->recordWithdrawal(key);
  claim.reset();  // the turn that follows claims it again
  attempt.runtime = runtime;
  attempt.takenBackFromCodexThread = true;
  emitDiagnostic(environment_.diagnostics, "queued message left its Codex thread untaken message_id=" + id);
  return true;
}

}  // namespace RadedazAvu
