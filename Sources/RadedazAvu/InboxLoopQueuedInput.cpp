// The stretch of an inbox loop's work on a message that the loop queued into a person's Codex thread
// and whose turn has not been seen to end yet.

#include <algorithm>
#include <chrono>
#include <optional>

#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "RadedazAvu/CodexQueuedInputDecision.hpp"
#include "RadedazAvu/CodexReplyRefusal.hpp"
#include "RadedazAvu/InboxLoop.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"
#include "RadedazAvu/NodeToolCalls.hpp"
#include "RadedazAvu/PersonNotifications.hpp"

namespace RadedazAvu {

namespace {

using CodexQueuedInputDecision::Step;

constexpr std::string_view codexVisibleEngineName = "codex-visible-conversation";
// A parked message whose reply may still leave from its thread is looked at this far apart at most.
constexpr std::chrono::seconds parkedReplyLongestWait{300};

// The second in which the entry's turn started, before its input went to Codex (Unix seconds); none
// when the entry does not tell.
std::optional<std::int64_t> queuedSince(const std::filesystem::path& ledgerRoot, const std::string& key) {
  const auto entry = DevavuzIdevadid::InvocationLedger::storedEntry(ledgerRoot, key);
  if (!entry) return std::nullopt;
  for (auto transition = entry->transitions.rbegin(); transition != entry->transitions.rend(); ++transition) {
    if (transition->to != "INVOKING") continue;
    const auto at = DevavuzIdevadid::parseInternetDateTime(transition->at);
    if (!at) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
  }
  return std::nullopt;
}

}  // namespace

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
  const auto look = engines.lookAtQueuedCodexInput(*runtime, *inputs_.processes, threadID, clientID,
                                                   queuedSince(inputs_.ledger->root(), key), stop);
  // One look at the thread serves both the step and what the person is told of it: a second look
  // could meet another moment of Codex (its daemon restarting in between) and tell a place the step
  // does not rest on.
  std::optional<CodexThreadSight> sight;
  const auto seen = [&]() -> const CodexThreadSight& {
    if (!sight) sight = engines.codexThreadSight(threadID);
    return *sight;
  };
  const Step step = CodexQueuedInputDecision::decide(
      look, seen, [&] { return engines.codexThreadLoaded(threadID); },
      [&] { return repliedFromItsThread(id, *thread); });
  // A look that could not ask Codex tells nothing of the archiving: the person was told, and the day
  // before the message is parked runs on.
  if (look && step != Step::archived) state_.archivedCodexThreadSince.erase(id);
  if (look && step != Step::unasked && step != Step::codexReplaced) state_.codexUnaskableSince.erase(id);
  if (step != Step::runs) state_.codexTurnRunningSince.erase(id);
  if (step != Step::awaitsApproval) state_.approvalScreenCheck.erase(id);
  if (step != Step::recovers) state_.codexRecoveryAwaitedSince.erase(id);
  if (step != Step::missing) state_.codexInputMissingSince.erase(id);
  const bool stoppedBefore = state_.codexTurnStoppedOnce.erase(id) > 0;
  const Instant current = monotonic();
  const auto waited = [&](const Instant since) {
    return std::chrono::duration_cast<std::chrono::seconds>(current - since);
  };
  // Where the thread is: the notices tell the person how to reach it.
  const auto whereShown = [&] { return PersonNotifications::codexThreadPlace(seen()); };
  // No model's answer reached the sender, and whether one will cannot be told: the message is parked as
  // any start whose end is unknown, and the person told once what became of it (instead of the parked
  // notice). No approval waits any more: the sender's NEEDS_APPROVAL, if it was told one, goes back to
  // DELIVERED, what a parked message reads.
  const auto parkAndTell = [&](std::string_view diagnostic, const std::string& notice) {
    claim.reset();
    reporter_->reportDelivered(id);
    state_.approvalWaitingSince.erase(id);
    emitDiagnostic(environment_.diagnostics, std::string(diagnostic) + " message_id=" + id + " thread=" + threadID);
    if (firstNoticeAbout(id)) notify(notice, stop);
    (void)inputs_.ledger->recoverInterruptedInvocation(key, inputs_.session.dizevuSessionID);
  };
  // Given to Codex's daemon without a receipt: nothing rests on its being queued until a look finds it,
  // in a turn or in the queue; from then on it is settled as after a receipt. What the ledger says of
  // it survives a restart, which takes the same road.
  const bool unconfirmed = inputs_.ledger->handOverUnconfirmed(key);
  const bool archived = look && look->thread == CodexQueuedInput::ThreadState::archived;
  // A deleted thread's turns cannot be read: a reply that left from it tells it was taken all the same.
  if (unconfirmed && (CodexQueuedInputDecision::found(look) || step == Step::taken)) {
    inputs_.ledger->confirmHandOver(key);
  } else if (unconfirmed && archived) {
    // An archived thread's queue cannot be read, and Codex keeps what waits there: the message may be
    // in it. It waits as a queued input of an archived thread does, the person told to unarchive the
    // thread; once she has, the looks start afresh and find it, or not.
    state_.unconfirmedCodexInputSearch.erase(id);
  } else if (unconfirmed) {
    auto& search =
        state_.unconfirmedCodexInputSearch.try_emplace(id, State::UnconfirmedSearch{current, 0}).first->second;
    ++search.looks;
    if (!CodexQueuedInputDecision::unconfirmedSearchOver(search.looks, waited(search.since))) {
      // The daemon may act on the request a moment after the connection ended.
      retryAfter(id, static_cast<double>(CodexQueuedInputDecision::unconfirmedLookAgain.count()));
      return false;
    }
    state_.unconfirmedCodexInputSearch.erase(id);
    // Neither queued nor taken, or Codex could not be asked: the daemon may still hold it, so no worker
    // answers it, and its thread's reply, should one come, still completes it.
    const bool deleted = look && look->thread == CodexQueuedInput::ThreadState::gone;
    parkAndTell("queued message that Codex's daemon never confirmed is in neither the thread's queue nor its turns",
                PersonNotifications::unconfirmedCodexInputNotice(
                    profile_.name(), threadID, deleted ? PersonNotifications::CodexThreadPlace::unshown : whereShown(),
                    deleted, look.has_value()));
    retryAfter(id, queuedInputRetry);
    return false;
  }
  state_.unconfirmedCodexInputSearch.erase(id);
  switch (step) {
    case Step::waits:
    case Step::unasked:
    case Step::codexReplaced:
      if (step == Step::codexReplaced) tellCodexReplaced(id, threadID, stop);
      if (look && step == Step::waits) {
        retryAfter(id, queuedInputRetry);
      } else {
        const Instant since = state_.codexUnaskableSince.try_emplace(id, current).first->second;
        const auto wait = CodexQueuedInputDecision::backOff(false, waited(since));
        retryAfter(id, static_cast<double>(wait.lookAgainAfter.count()));
      }
      return false;
    case Step::missing: {
      // A Codex holds the thread and may be moving the input from its queue into a turn: a later look
      // finds it there. One that stays missing is looked for as a message whose receipt never came,
      // with the mark on disk first, so that a restart takes the same road.
      const Instant since = state_.codexInputMissingSince.try_emplace(id, current).first->second;
      if (waited(since) < CodexQueuedInputDecision::missingWait) {
        retryAfter(id, queuedInputRetry);
        return false;
      }
      state_.codexInputMissingSince.erase(id);
      inputs_.ledger->recordUnconfirmedHandOver(key);
      emitDiagnostic(environment_.diagnostics,
                     "queued message stayed in neither the Codex thread's queue nor its turns, looked for as "
                     "one without a receipt message_id=" + id + " thread=" + threadID);
      retryAfter(id, static_cast<double>(CodexQueuedInputDecision::unconfirmedLookAgain.count()));
      return false;
    }
    case Step::runs: {
      // Each look starts an app server: a turn that runs long, or whose approval waits for the person
      // at her screen, is looked at less and less often.
      const Instant since = state_.codexTurnRunningSince.try_emplace(id, current).first->second;
      retryAfter(id, static_cast<double>(CodexQueuedInputDecision::runningLookAgain(waited(since)).count()));
      return false;
    }
    case Step::recovers: {
      // After a restart of Codex's daemon, the new daemon recovers the turn the old one cut short as soon
      // as it holds the thread again, and the recovery's reply answers the message. After a kill it
      // recovers nothing: the wait is bounded.
      const Instant since = state_.codexRecoveryAwaitedSince.try_emplace(id, current).first->second;
      if (waited(since) < CodexQueuedInputDecision::recoveryStartWait) {
        retryAfter(id, queuedInputRetry);
        return false;
      }
      [[fallthrough]];
    }
    case Step::stopped: {
      if (!stoppedBefore) {
        state_.codexTurnStoppedOnce.insert(id);
        retryAfter(id, queuedInputRetry);
        return false;
      }
      // The turn that took it was cut short (interrupted, by the person or by a restart of Codex's
      // daemon, or failed) or its end was never recorded (the daemon gone while it ran), and no reply
      // left. Whether its model answered before that cannot be told, and a Codex that starts again
      // asks the model once more about that turn: the worker may not answer too. The thread still can:
      // Codex's recovery of the turn, or the person's next prompt, and the person is told which.
      auto help = CodexQueuedInputDecision::stoppedHelp(*look);
      if (!attempt.replyExpected && help == CodexQueuedInputDecision::StoppedHelp::askNext) {
        help = CodexQueuedInputDecision::StoppedHelp::none;
      }
      parkAndTell("queued message's Codex turn stopped without completing",
                  PersonNotifications::stoppedCodexTurnNotice(profile_.name(), threadID, help, whereShown()));
      // From now on it waits, parked, for its reply to leave from the thread.
      retryAfter(id, queuedInputRetry);
      return false;
    }
    case Step::replyRefused:
      // The turn ran to its end, but Codex refused its model's reply (the thread asks for no
      // approvals, and the reply tool needs one): the sender has no answer, and none comes by itself.
      // The worker answering the same message again would ask a second model what the first was asked.
      parkAndTell(CodexReplyRefusal::reason, CodexReplyRefusal::notice(profile_.name(), threadID));
      retryAfter(id, queuedInputRetry);
      return false;
    case Step::awaitsApproval: {
      // Its turn waits, with no screen, for an approval of a tool call (the reply, most likely): the
      // message is neither completed nor answered. The sender reads NEEDS_APPROVAL, again at each
      // look, since a re-emission of the ledger's truth reads DELIVERED; the person is told once
      // which thread waits and how to show it again. It can wait for days: looked at less often.
      claim.reset();
      reporter_->reportNeedsApproval(id);
      const auto [entry, first] = state_.approvalWaitingSince.try_emplace(id, current);
      retryAfter(id, static_cast<double>(CodexQueuedInputDecision::approvalLookAgain(waited(entry->second)).count()));
      state_.approvalScreenCheck[id] = current + CodexQueuedInputDecision::approvalScreenCheckEvery;
      if (first) {
        notify(PersonNotifications::codexApprovalWaitingNotice(profile_.name(), threadID, whereShown()), stop);
      }
      return false;
    }
    case Step::archived: {
      const auto [entry, first] = state_.archivedCodexThreadSince.try_emplace(id, current);
      const auto wait = CodexQueuedInputDecision::backOff(true, waited(entry->second));
      if (first) {
        emitDiagnostic(environment_.diagnostics,
                       "queued message waits in an archived Codex thread message_id=" + id + " thread=" + threadID);
        notify(PersonNotifications::archivedCodexThreadNotice(profile_.name(), threadID, !unconfirmed), stop);
      }
      if (!wait.park) {
        retryAfter(id, static_cast<double>(wait.lookAgainAfter.count()));
        return false;
      }
      // Codex keeps the input, and runs it if the person unarchives the thread and opens it: the worker
      // may not answer it too. Parked, it is answered by no one automatically; the parked notice follows.
      claim.reset();
      state_.archivedCodexThreadSince.erase(id);
      forgetNoticeAbout(id);
      emitDiagnostic(environment_.diagnostics, "queued message parked in an archived Codex thread message_id=" + id);
      (void)inputs_.ledger->recoverInterruptedInvocation(key, inputs_.session.dizevuSessionID);
      return true;
    }
    case Step::taken: {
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
    case Step::withdraw:
    case Step::holdBack:
      // Deleted by this call, no turn can take it any more; anything else is looked at again.
      if (engines.withdrawQueuedCodexInput(*runtime, *inputs_.processes, threadID, *look->queuedSubmissionID, stop) !=
          true) {
        retryAfter(id, queuedInputRetry);
        return false;
      }
      break;
    case Step::toWorker:
      if (look->thread == CodexQueuedInput::ThreadState::gone) {
        emitDiagnostic(environment_.diagnostics, "queued message's Codex thread no longer exists message_id=" + id +
                                                     " thread=" + threadID);
      }
      break;
  }
  inputs_.ledger->recordWithdrawal(key);
  claim.reset();  // the turn that follows claims it again
  attempt.runtime = runtime;
  if (step == Step::holdBack) {
    // Back to the engine choice, which holds it while the thread's turn runs and queues it again
    // once the thread is idle on its terminal's screen (or gives it to the worker once it is not).
    emitDiagnostic(environment_.diagnostics, "queued message held back from a busy Codex thread message_id=" + id);
    return true;
  }
  attempt.takenBackFromCodexThread = true;
  emitDiagnostic(environment_.diagnostics, "queued message left its Codex thread untaken message_id=" + id);
  return true;
}

bool InboxLoop::repliedFromItsThread(const std::string& messageID,
                                     const ZozoridOziza::LocalConversationEndpoint& thread) {
  try {
    const auto routed = routes()->resolve(std::string_view(messageID));
    if (!routed || !routed->hasSameCoordinate(thread)) return false;
    const auto pending = routes()->pendingInboundEvents(thread);
    return std::find(pending.begin(), pending.end(), messageID) == pending.end();
  } catch (...) {
    return false;  // what cannot be read tells no answer
  }
}

bool InboxLoop::parkedCodexRowAnswered(const DevavuzIdevadid::DeliveryTruthRow& row) {
  try {
    if (inputs_.registration.provider != CorvaneRaveded::AIProvider::codex ||
        inputs_.ledger->correlationRecord(row.key).engineName != codexVisibleEngineName) {
      return false;
    }
    const auto thread = routes()->resolve(std::string_view(row.eventID));
    return thread && thread->provider() == ZozoridOziza::LocalConversationProvider::codex &&
           repliedFromItsThread(row.eventID, *thread);
  } catch (...) {
    return false;
  }
}

bool InboxLoop::settleParkedCodexReply(Attempt& attempt, const std::stop_token& stop) {
  const NodeMessage& message = attempt.message;
  const std::string& id = message.messageID;
  const auto thread = routes()->resolve(std::string_view(id), stop);
  if (thread && thread->provider() == ZozoridOziza::LocalConversationProvider::codex &&
      repliedFromItsThread(id, *thread)) {
    // The thread answered it after all (Codex's recovery of its turn, or the person's next prompt):
    // done as after a completed turn. The entry stays parked, so no worker ever runs for it.
    emitDiagnostic(environment_.diagnostics, "parked message answered from its Codex thread message_id=" + id);
    reporter_->reportCompleted(id);
    NodeToolCalls::acknowledge(message, inputs_.dispatcher);
    forget(id);
    state_.consecutiveFailures = 0;
    return false;
  }
  // Parked for good as far as any engine goes; its relay copy goes as any parked message's. Each look
  // reads the routes alone: after as long as it has waited, a few minutes apart at most.
  releaseParkedCopy(message);
  const Instant current = monotonic();
  const Instant since = state_.codexReplyAwaitedSince.try_emplace(id, current).first->second;
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(current - since);
  retryAfter(id, static_cast<double>(std::clamp(waited, CodexQueuedInputDecision::firstLookAgain,
                                                parkedReplyLongestWait)
                                         .count()));
  return false;
}

void InboxLoop::lookSoonerOnceTheApprovalMoves(const std::string& messageID) {
  const auto check = state_.approvalScreenCheck.find(messageID);
  if (check == state_.approvalScreenCheck.end()) return;
  const Instant current = monotonic();
  if (check->second > current) return;
  check->second = current + CodexQueuedInputDecision::approvalScreenCheckEvery;
  try {
    const auto thread = routes()->resolve(std::string_view(messageID));
    if (!thread || thread->provider() != ZozoridOziza::LocalConversationProvider::codex) return;
    // The daemon's word and /proc only: no app server starts for this. A terminal shows the thread
    // again, or the turn no longer waits for an approval (the person answered it in `codex resume`,
    // whose terminal the daemon may go on not naming as the thread's own, or the turn ended).
    const CodexThreadSight seen = environment_.engines->codexThreadSight(thread->conversationID());
    if (seen.unanswered || seen.unseen || (!seen.shown && seen.waitingOnApproval)) return;
  } catch (...) {
    return;  // the message keeps its retry date
  }
  state_.approvalScreenCheck.erase(check);
  state_.retryDeadlines.erase(messageID);
}

}  // namespace RadedazAvu
