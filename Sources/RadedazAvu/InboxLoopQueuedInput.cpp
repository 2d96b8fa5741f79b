// The stretch of an inbox loop's work on a message that the loop queued into a person's Codex thread
// and whose turn has not been seen to end yet.

#include "RadedazAvu/CodexQueuedInputDecision.hpp"
#include "RadedazAvu/InboxLoop.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"
#include "RadedazAvu/PersonNotifications.hpp"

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
  const auto step = CodexQueuedInputDecision::decide(look, [&] { return engines.codexThreadSight(threadID); },
                                                     [&] { return engines.codexThreadLoaded(threadID); });
  switch (step) {
    case CodexQueuedInputDecision::Step::waits:
      retryAfter(id, queuedInputRetry);
      return false;
    case CodexQueuedInputDecision::Step::awaitsApproval:
      // Its turn waits, with no screen, for an approval of a tool call (the reply, most likely): the
      // message is neither completed nor answered. The sender reads NEEDS_APPROVAL, again at each
      // look, since a re-emission of the ledger's truth reads DELIVERED; the person is told once
      // which thread waits and how to show it again.
      claim.reset();
      reporter_->reportNeedsApproval(id);
      retryAfter(id, approvalWaitRetry);
      if (state_.approvalNotified.insert(id).second) {
        notify(PersonNotifications::codexApprovalWaitingNotice(profile_.name(), threadID), stop);
      }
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
    case CodexQueuedInputDecision::Step::holdBack:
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
  if (step == CodexQueuedInputDecision::Step::holdBack) {
    // Back to the engine choice, which holds it while the thread's turn runs and queues it again
    // once the thread is idle on its terminal's screen (or gives it to the worker once it is not).
    emitDiagnostic(environment_.diagnostics, "queued message held back from a busy Codex thread message_id=" + id);
    return true;
  }
  attempt.takenBackFromCodexThread = true;
  emitDiagnostic(environment_.diagnostics, "queued message left its Codex thread untaken message_id=" + id);
  return true;
}

}  // namespace RadedazAvu
