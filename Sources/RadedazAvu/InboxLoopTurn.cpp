// The stretch of an inbox loop's work on one message after it was read: the earlier outcome and the
// route, the engine and the turn, and what the turn's outcome means for the message and the person.

#include <mutex>
#include <set>

#include "DevavuzIdevadid/Cancellation.hpp"
#include "RadedazAvu/BackgroundEndpoint.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "RadedazAvu/InboxLoop.hpp"
#include "RadedazAvu/NodeToolCalls.hpp"
#include "RadedazAvu/PersonNotifications.hpp"
#include "RadedazAvu/SafeRuntimeError.hpp"
#include "RadedazAvu/ShownThreadEngine.hpp"
#include "RadedazAvu/UnavailableWorkerEngine.hpp"
#include "RadedazAvu/VisibleInboxHoldDecision.hpp"
#include "RadedazAvu/WorkerSandbox.hpp"
#include "ZozoridOziza/DizevuMessagePrompt.hpp"
#include "ZozoridOziza/RavededReplyIdentity.hpp"
#include "ZozoridOziza/WorkerLivenessEvidence.hpp"

namespace RadedazAvu {

using CorvaneRaveded::AIProvider;
using DevavuzIdevadid::DeliveryDisposition;
using DevavuzIdevadid::EngineIdentity;
using ZozoridOziza::ReplyReconciliationOutcome;

namespace {

constexpr std::string_view claudeVisibleName = "claude-visible-conversation";
constexpr std::string_view codexVisibleName = "codex-visible-conversation";
constexpr std::string_view claudeWorkerName = "claude-dizevu-worker";
constexpr std::string_view codexWorkerName = "codex-dizevu-worker";
constexpr std::string_view visibleClaudeWorkerVersion = "authenticated visible Claude session";

EngineIdentity engineIdentity(std::string_view name) { return {std::string(name), "1"}; }

// The turns that a loop of this very process cut short at its stop: what a later loop of the process
// (a node restarted, a sign-out and a sign-in) meets of them was no closing of Corvane.
class InterruptedHere {
 public:
  static void add(const std::string& key) {
    std::lock_guard guard(mutex());
    keys().insert(key);
  }
  static bool contains(const std::string& key) {
    std::lock_guard guard(mutex());
    return keys().contains(key);
  }

 private:
  static std::mutex& mutex() {
    static std::mutex shared;
    return shared;
  }
  static std::set<std::string>& keys() {
    static std::set<std::string> shared;
    return shared;
  }
};

// What the person was last told of the worker's unavailability (ToldNotices).
constexpr std::string_view workerUnavailableCondition = "worker-unavailable";

std::uint64_t wholeSeconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

// The worker sandbox of one attempt, removed on every way out of the attempt.
class InboxLoop::Sandbox {
 public:
  Sandbox() = default;
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() { remove(); }

  void hold(std::filesystem::path path) { path_ = std::move(path); }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  void remove() noexcept {
    if (path_) WorkerSandbox::remove(*path_);
    path_.reset();
  }

 private:
  std::optional<std::filesystem::path> path_;
};

// MARK: - Earlier outcomes and routing

bool InboxLoop::settleAndRoute(Attempt& attempt, const std::stop_token& stop) {
  const NodeMessage& message = attempt.message;
  const std::string& key = message.payloadHash;
  const std::string& id = message.messageID;

  // A session watcher serves its own conversation only. It leaves every other message, and what an
  // earlier attempt left of it, to the loop that owns it before acting on anything: the tools would
  // refuse it another conversation's reply, and that refusal is no failure of the message.
  const bool watcher = inputs_.requiredConversationID.has_value();
  if (watcher && !route(attempt, stop)) return false;

  // A reply the relay quarantined: report it, then let the message go once the report is staged.
  std::optional<ZozoridOziza::ReplyCustodyRecord> record;
  try {
    record = custody_->load(key);
  } catch (...) {
    record.reset();
  }
  if (record && record->status == ZozoridOziza::ReplyCustodyStatus::quarantined) {
    if (reporter_->reportNotDeliveredEnsuringStaged(id)) {
      NodeToolCalls::acknowledge(message, inputs_.dispatcher);
      forget(id);
    } else {
      retryAfter(id, unstagedQuarantineRetry);
    }
    return false;
  }

  // A turn that an earlier attempt started.
  std::optional<std::string> ledgerState;
  try {
    ledgerState = inputs_.ledger->state(key);
  } catch (...) {
    ledgerState.reset();  // no entry yet, or none that can be read: no earlier attempt
  }
  if (ledgerState == "INVOKING" && inputs_.ledger->turnInFlight(key)) {
    // Another loop's turn is running now (the node's, or a session watcher's in its own process): its
    // runner records the turn's end and its loop publishes the reply. Neither is this loop's to
    // settle; the runner below finds the turn in flight.
  } else if (ledgerState == "INVOKING" && inputs_.registration.provider == AIProvider::codex &&
             inputs_.ledger->correlationRecord(key).engineName == codexVisibleName) {
    // Queued into a person's Codex thread: what Codex did with it settles it, not a parking.
    if (!settleQueuedCodexInput(attempt, stop)) return false;
  } else if (ledgerState == "AMBIGUOUS" && attempt.replyExpected && inputs_.registration.provider == AIProvider::codex &&
             inputs_.ledger->correlationRecord(key).engineName == codexVisibleName) {
    // Parked after its turn in a person's Codex thread stopped: the thread may still answer it.
    return settleParkedCodexReply(attempt, stop);
  } else if (ledgerState == "INVOKING") {
    bool recover = true;
    if (attempt.replyExpected) {
      switch (reconcile(message)) {
        case ReplyReconciliationOutcome::published: recover = false; break;
        case ReplyReconciliationOutcome::noCustody:
        case ReplyReconciliationOutcome::missingOutbox: break;
        case ReplyReconciliationOutcome::quarantined: (void)reporter_->reportNotDeliveredEnsuringStaged(id); break;
      }
    }
    // No turn of this entry runs: the process that ran it ended, or its stop ended it, before the
    // turn's end was recorded (a quit past its limit, a logout's kill, a crash). That is what it was.
    if (recover) {
      (void)inputs_.ledger->recoverInterruptedInvocation(key, inputs_.session.dizevuSessionID, /*starterEnded=*/true);
    }
  } else if (ledgerState == "COMPLETED" && attempt.replyExpected) {
    switch (reconcile(message)) {
      case ReplyReconciliationOutcome::published:
      case ReplyReconciliationOutcome::noCustody: break;
      case ReplyReconciliationOutcome::missingOutbox: throw DizevuNodeError::workerStopped();
      case ReplyReconciliationOutcome::quarantined: (void)reporter_->reportNotDeliveredEnsuringStaged(id); break;
    }
  } else if (ledgerState == "AMBIGUOUS" && attempt.replyExpected && record &&
             (record->status == ZozoridOziza::ReplyCustodyStatus::preparing ||
              record->status == ZozoridOziza::ReplyCustodyStatus::published)) {
    // A turn parked because the worker's reply could not be prepared before the turn's deadline: the
    // reply is kept in custody and still goes out, once, when the relay answers again. The turn stays
    // parked; a failure here only waits for a later attempt.
    bool published = record->status == ZozoridOziza::ReplyCustodyStatus::published;
    if (!published) {
      try {
        if (custody_->keptReply(key)) published = reconcile(message) == ReplyReconciliationOutcome::published;
      } catch (...) {
        emitDiagnostic(environment_.diagnostics,
                       "kept reply not prepared yet error_type=" + errorTypeName(std::current_exception()));
      }
    }
    if (published) {
      // The worker's answer reached the sender: the message is done as after a completed turn. The
      // ledger entry stays parked, so the worker never runs for it again.
      reporter_->reportCompleted(id);
      NodeToolCalls::acknowledge(message, inputs_.dispatcher);
      routes()->releaseInbound(id, stop);
      forget(id);
      state_.consecutiveFailures = 0;
      return false;
    }
  }

  return watcher || route(attempt, stop);
}

bool InboxLoop::route(Attempt& attempt, const std::stop_token& stop) {
  const NodeMessage& message = attempt.message;
  const AIProvider provider = inputs_.registration.provider;
  if (provider != AIProvider::claude && provider != AIProvider::codex) throw DizevuNodeError::unsupportedProvider();

  // A new Claude message goes to the latest conversation; refresh it when its session is gone.
  if (provider == AIProvider::claude && !message.replyToEventID) {
    const auto snapshot = routes()->snapshot(stop);
    if (!(snapshot.latest && environment_.engines->hasAuthenticatedClaudeSession(snapshot.latest->conversationID()))) {
      if (const auto latest = environment_.engines->latestAuthenticatedClaudeEndpoint()) {
        routes()->bindLatest(*latest, stop);
      }
    }
  }

  std::optional<std::string_view> replyTo;
  if (message.replyToEventID) replyTo = *message.replyToEventID;
  attempt.conversation = routes()->assignInbound(message.messageID, replyTo, stop);

  // A session watcher serves its own conversation only; other messages are left as they are.
  if (inputs_.requiredConversationID) {
    if (!attempt.conversation || attempt.conversation->conversationID() != *inputs_.requiredConversationID) {
      return false;
    }
  }
  return true;
}

// MARK: - Engine choice and the turn

void InboxLoop::deliver(Attempt& attempt, const std::stop_token& stop) {
  const NodeMessage& message = attempt.message;
  const auto& registration = inputs_.registration;
  const AIProvider provider = registration.provider;
  DeliveryEngineProviding& engines = *environment_.engines;

  const auto runtime =
      attempt.runtime ? attempt.runtime : engines.trustedWorkerRuntime(provider, *inputs_.processes, stop);
  // The worker's own replies are sent in the name of the registration's background endpoint, which
  // thereby becomes the profile's latest conversation and the route of what answers them. No person
  // works in it: a message assigned to it is the worker's, as if it had no conversation. So is one
  // assigned to a conversation that is no Codex task (another Codex AI's background endpoint, a
  // caller's process-derived stand-in), which the app server would refuse or never answer. The
  // assignment itself stays as stored, and the worker replies in that endpoint's name.
  std::optional<ZozoridOziza::LocalConversationEndpoint> visibleTarget = attempt.conversation;
  if (visibleTarget && (BackgroundEndpoint::isOf(*visibleTarget, registration) ||
                        (provider == AIProvider::codex && !BackgroundEndpoint::namesCodexTask(*visibleTarget)))) {
    visibleTarget.reset();
  }
  std::shared_ptr<DevavuzIdevadid::ModelEngine> engine;
  if (provider == AIProvider::claude) {
    if (visibleTarget && engines.hasAuthenticatedClaudeSession(visibleTarget->conversationID())) {
      engine = engines.claudeVisibleEngine(engineIdentity(claudeVisibleName), *visibleTarget);
      attempt.visible = true;
      attempt.workerVersion = runtime ? runtime->version : std::string(visibleClaudeWorkerVersion);
    }
  } else if (visibleTarget && runtime && !attempt.takenBackFromCodexThread &&
             [&] {
               const auto sight = engines.codexThreadSight(visibleTarget->conversationID());
               if (sight.codexReplaced) tellCodexReplaced(message.messageID, visibleTarget->conversationID(), stop);
               const bool held = (sight.shown || sight.ambiguous || sight.unseen) && !sight.replyRefused;
               if (!held && sight.screenUnknown) {
                 tellCodexWorkerInstead(message.messageID, visibleTarget->conversationID(), stop);
               }
               return held;
             }()) {
    // Only while the thread's own terminal shows it: the app server takes input for a closed thread
    // too, where it waits unread until the person happens to resume that very thread, and Codex's
    // shared daemon keeps a closed terminal's thread (and one the terminal left with `/new`) loaded
    // and runs the input there with no screen, where a tool call waits for an approval no one can
    // give. A thread no terminal shows is the worker's, as a closed Claude session's is, answered in
    // the thread's name. A shown thread whose turn runs holds the message, as a busy Claude session
    // does, until that turn has ended: the engine asks once more right before it queues. So
    // does a thread whose terminal also shows another thread (`/new`) until a call tells which of
    // them is on the screen, or the daemon lets the other one go. So does a thread the node could not
    // look for on every screen (its look at /proc ran out of time, or a Codex replaced while it ran
    // cannot be vouched for): it may be on one. A thread whose settings refuse the reply tool's call
    // would take the message and never answer it: the worker answers in its name.
    const std::string threadID = visibleTarget->conversationID();
    engine = std::make_shared<ShownThreadEngine>(
        engines.codexVisibleEngine(engineIdentity(codexVisibleName), *visibleTarget, inputs_.processes, *runtime),
        [&engines, threadID] { return engines.codexThreadSight(threadID).takesInput(); });
    attempt.visible = true;
    attempt.workerVersion = runtime->version;
  }

  const std::string_view workerName = provider == AIProvider::claude ? claudeWorkerName : codexWorkerName;
  Sandbox sandbox;
  if (!engine) {
    sandbox.hold(WorkerSandbox::prepare(profile_.stateRoot(), message.messageID));
    DevavuzIdevadid::ResultCustodian custodian;
    if (attempt.replyExpected) {
      auto endpoint = workerReplyConversation(attempt.conversation);
      std::string requestID =
          message.replyRequestID.value_or(ZozoridOziza::RavededReplyIdentity::requestID(message.messageID));
      // A relay that fails while the reply is sealed is asked again within the turn's own time.
      NodeToolCalls::PreparationRetry retry{
          std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(turnTimeout)),
          [pause = environment_.retryPause, diagnostics = environment_.diagnostics,
           stop](std::chrono::duration<double> interval) {
            emitDiagnostic(diagnostics, "reply preparation failed, repeating delay_seconds=" +
                                            std::to_string(static_cast<long>(interval.count())));
            pause(interval, stop);
          }};
      custodian = NodeToolCalls::prepareReplyInCustody(message.payloadHash, std::move(requestID), message,
                                                       std::move(endpoint), inputs_.dispatcher, custody_,
                                                       std::move(retry), inputs_.registration.aiID);
    }
    if (!runtime) {
      attempt.toolUnusable = true;
      engine = std::make_shared<UnavailableWorkerEngine>(engineIdentity(workerName),
                                                         std::string(UnavailableWorkerEngine::untrustedReason));
    } else if (provider == AIProvider::claude) {
      engine = engines.claudeBackgroundEngine(
          engineIdentity(workerName), inputs_.processes,
          DevavuzIdevadid::ClaudeCodeEngine::Configuration::production(
              runtime->command, workerProbeTimeout, runtime->version, runtime->identity, std::move(custodian)));
      attempt.workerVersion = runtime->version;
    } else {
      DevavuzIdevadid::CodexEngine::Configuration configuration;
      configuration.codexCommand = runtime->command;
      configuration.workingDirectory = sandbox.path()->string();
      configuration.probeTimeout = workerProbeTimeout;
      configuration.expectedVersionOutput = runtime->version;
      configuration.expectedCodeIdentity = runtime->identity;
      configuration.resultCustodian = std::move(custodian);
      engine = engines.codexBackgroundEngine(engineIdentity(workerName), inputs_.processes, std::move(configuration));
      attempt.workerVersion = runtime->version;
    }
    attempt.workerReplyExpected = attempt.replyExpected;
  }

  std::set<std::string, std::less<>> compatible{provider == AIProvider::claude ? "claude-code" : "codex",
                                                std::string(workerName), std::string(claudeVisibleName),
                                                std::string(codexVisibleName), engine->identity().name};
  DevavuzIdevadid::BackgroundSessionRunner runner(
      inputs_.ledger, engine, inputs_.session, turnTimeout, std::move(compatible), reporter_,
      [](std::string_view reason) { return reason != VisibleInboxHoldDecision::busyReason; }, environment_.now,
      environment_.stopGrace.value_or(std::chrono::duration<double>(stopGrace)),
      environment_.lateStopWait.value_or(std::chrono::duration<double>(lateStopWait)));
  checkCancelled(stop);

  const std::string prompt =
      attempt.visible
          ? ZozoridOziza::DizevuMessagePrompt::visible(message.body, registration.dizevuName, attempt.replyExpected)
          : ZozoridOziza::DizevuMessagePrompt::background(message.body);
  const auto outcome = runner.deliver({message.messageID, message.payloadHash, message.dizevuID}, prompt, stop);
  // Cut short by this loop's own stop just now (not an interrupted turn met again).
  if (outcome.disposition.kind == DeliveryDisposition::Case::parkedInterrupted && stop.stop_requested()) {
    InterruptedHere::add(message.payloadHash);
  }

  sandbox.remove();
  checkCancelled(stop);
  dispose(attempt, outcome, stop);
}

// MARK: - Disposition

// What a notice about a Codex worker's turn adds, so that no one is surprised which model answered (or
// failed to): nothing for a visible turn or a Claude worker.
std::string InboxLoop::codexWorkerNote(const Attempt& attempt) const {
  if (attempt.visible || inputs_.registration.provider != AIProvider::codex) return {};
  return PersonNotifications::codexWorkerSettingsNote();
}

void InboxLoop::dispose(Attempt& attempt, const DevavuzIdevadid::DeliveryOutcome& outcome,
                        const std::stop_token& stop) {
  const std::string& id = attempt.message.messageID;
  const DeliveryDisposition& disposition = outcome.disposition;
  if (disposition.kind != DeliveryDisposition::Case::heldPreInvoke) state_.providerBusySince.erase(id);

  switch (disposition.kind) {
    case DeliveryDisposition::Case::heldPreInvoke: {
      std::optional<Instant> since;
      if (const auto found = state_.providerBusySince.find(id); found != state_.providerBusySince.end()) {
        since = found->second;
      }
      const auto decision = VisibleInboxHoldDecision::decide(disposition.payload, since, monotonic());
      if (decision.providerBusySince) {
        state_.providerBusySince[id] = *decision.providerBusySince;
      } else {
        state_.providerBusySince.erase(id);
      }
      retryAfter(id, decision.retryDelay);
      // A person told that a Codex replaced while it ran holds the message up knows it waits.
      if (decision.notifyPerson && !state_.codexReplacedTold.contains(id) && firstNoticeAbout(id)) {
        // Held for a Codex thread whose terminal shows another one too: which thread, and how to have it
        // answered there. A Claude session held as busy only when its transcript says a turn runs: she
        // is told what lets the message in.
        const bool ambiguous = attempt.visible && inputs_.registration.provider == AIProvider::codex &&
                               attempt.conversation &&
                               environment_.engines->codexThreadSight(attempt.conversation->conversationID()).ambiguous;
        const bool busySession = disposition.payload == VisibleInboxHoldDecision::busyReason && attempt.conversation &&
                                 attempt.conversation->provider() == ZozoridOziza::LocalConversationProvider::claude;
        notify(ambiguous     ? PersonNotifications::ambiguousCodexThreadNotice(profile_.name(),
                                                                               attempt.conversation->conversationID())
               : busySession ? PersonNotifications::busyConversationNotice(profile_.name())
                             : PersonNotifications::waitingMessageNotice(profile_.name()),
               stop);
      }
      return;
    }
    case DeliveryDisposition::Case::workerUnavailable:
      retryAfter(id, workerUnavailableRetry);
      if (attempt.toolUnusable) state_.awaitingTool.insert(id);
      if (++state_.consecutiveFailures == failuresBeforeNotice) {
        // The cause and its step first (a Codex no one is logged in to: `codex login`), then what the
        // worker runs with. Told once while the worker stays unavailable for that cause, whatever
        // loops a registration change or a launch starts meanwhile.
        const std::string notice = PersonNotifications::workerUnavailableNotice(profile_.name(), disposition.payload) +
                                   codexWorkerNote(attempt);
        if (told_.changedCondition(inputs_.registration.aiID, workerUnavailableCondition, notice)) notify(notice, stop);
      }
      return;
    case DeliveryDisposition::Case::identityUnbound:
    case DeliveryDisposition::Case::refused:
    case DeliveryDisposition::Case::parkedAmbiguous:
      retryAfter(id, parkedRetry);
      if (firstNoticeAbout(id)) {
        notify(PersonNotifications::parkedTaskNotice(profile_.name()) +
                   PersonNotifications::answerItYourselfStep(profile_.name()) + codexWorkerNote(attempt),
               stop);
      }
      if (disposition.kind == DeliveryDisposition::Case::parkedAmbiguous) releaseParkedCopy(attempt.message);
      return;
    case DeliveryDisposition::Case::parkedInterrupted:
      // Its cause is known: no word about the worker's settings, which played no part.
      retryAfter(id, parkedRetry);
      if (firstNoticeAbout(id)) {
        notify(InterruptedHere::contains(attempt.message.payloadHash)
                   ? PersonNotifications::stoppedDuringTurnNotice(profile_.name())
                   : PersonNotifications::closedDuringTurnNotice(profile_.name()),
               stop);
      }
      releaseParkedCopy(attempt.message);
      return;
    case DeliveryDisposition::Case::stoppedBeforeStart:
      // Nothing started: the message goes on at a later pass (or the next run, the loop being stopped).
      retryAfter(id, inFlightRetry);
      return;
    case DeliveryDisposition::Case::declined: retryAfter(id, declinedRetry); return;
    case DeliveryDisposition::Case::inFlight:
      // A message just queued into a person's Codex thread is looked at again soon: an idle terminal's
      // turn takes it at once.
      retryAfter(id, attempt.visible && inputs_.registration.provider == AIProvider::codex ? queuedInputRetry
                                                                                          : inFlightRetry);
      return;
    case DeliveryDisposition::Case::completed: completed(attempt, stop); return;
    case DeliveryDisposition::Case::alreadyComplete: alreadyComplete(attempt, stop); return;
  }
}

// A turn parked for good never runs again, and its message stays here, stored, unacknowledged and
// listed, with its worker's kept reply if it has one, which still goes out and then acknowledges the
// message (a relay that no longer knows the envelope counts as deleted). Nothing here needs the
// relay's copy any more; left there, it would take one of the few envelopes that each claim hands
// out, oldest first, on every claim for ever, until parked messages hide every newer one. The tool
// is the node's own: a session watcher leaves this to the node's loop, which meets the same message.
void InboxLoop::releaseParkedCopy(const NodeMessage& message) {
  if (inputs_.requiredConversationID || state_.releasedAtRelay.contains(message.payloadHash)) return;
  try {
    NodeToolCalls::releaseAtRelay(message, inputs_.dispatcher);
    state_.releasedAtRelay.insert(message.payloadHash);
  } catch (const DevavuzIdevadid::CancellationError&) {
    throw;
  } catch (...) {
    // The message stays parked as it is; its next attempt asks again.
    emitDiagnostic(environment_.diagnostics, "parked message kept at the relay message_id=" + message.messageID +
                                                 " error_type=" + errorTypeName(std::current_exception()));
  }
}

void InboxLoop::completed(Attempt& attempt, const std::stop_token& stop) {
  const std::string& id = attempt.message.messageID;
  if (attempt.workerReplyExpected) {
    switch (reconcile(attempt.message)) {
      case ReplyReconciliationOutcome::published: break;
      case ReplyReconciliationOutcome::noCustody:
      case ReplyReconciliationOutcome::missingOutbox: throw DizevuNodeError::workerStopped();
      case ReplyReconciliationOutcome::quarantined:
        if (reporter_->reportNotDeliveredEnsuringStaged(id)) {
          NodeToolCalls::acknowledge(attempt.message, inputs_.dispatcher);
          forget(id);
        } else {
          retryAfter(id, unstagedQuarantineRetry);
        }
        return;
    }
  }
  NodeToolCalls::acknowledge(attempt.message, inputs_.dispatcher);
  afterAcknowledgement(attempt, /*freshTurn=*/true, stop);
}

void InboxLoop::alreadyComplete(Attempt& attempt, const std::stop_token& stop) {
  const std::string& key = attempt.message.payloadHash;
  if (attempt.replyExpected) {
    if (custody_->load(key)) {
      if (reconcile(attempt.message) != ReplyReconciliationOutcome::published) throw DizevuNodeError::workerStopped();
    } else {
      // A background worker's turn that completed while its reply never reached custody: the message
      // is let go without an answer. Say so, or the lost reply would leave no trace.
      bool backgroundTurn = false;
      try {
        const std::string engine = inputs_.ledger->correlationRecord(key).engineName;
        backgroundTurn = engine == claudeWorkerName || engine == codexWorkerName || engine == "claude-code" ||
                         engine == "codex";
      } catch (...) {
        backgroundTurn = false;
      }
      if (backgroundTurn) {
        emitDiagnostic(environment_.diagnostics,
                       "background reply lost, acknowledging without reply message_id=" + attempt.message.messageID);
      }
    }
  }
  NodeToolCalls::acknowledge(attempt.message, inputs_.dispatcher);
  afterAcknowledgement(attempt, /*freshTurn=*/false, stop);
}

// A reply must come from the conversation that holds the answered event's route. A message routed to
// a conversation that cannot take it now (a Claude session closed since) is answered by a background
// worker, which therefore replies in that conversation's name, as the conversation itself would have;
// the reply's own route then leads an answer back to that conversation. Only a message without a route
// of its provider is answered from the registration's background endpoint.
ZozoridOziza::LocalConversationEndpoint InboxLoop::workerReplyConversation(
    const std::optional<ZozoridOziza::LocalConversationEndpoint>& routed) const {
  const auto provider = inputs_.registration.provider == AIProvider::claude
                            ? ZozoridOziza::LocalConversationProvider::claude
                            : ZozoridOziza::LocalConversationProvider::codex;
  if (routed && routed->provider() == provider) return *routed;
  return BackgroundEndpoint::make(inputs_.registration, profile_.stateRoot(), wholeSeconds(now()));
}

ZozoridOziza::ReplyReconciliationOutcome InboxLoop::reconcile(const NodeMessage& message) {
  const auto prepare = [this, &message](const ZozoridOziza::ReplyCustodyRecord& record, std::string_view text) {
    try {
      if (record.dizevuID != message.dizevuID) throw DizevuNodeError::workerStopped();
      NodeToolCalls::prepareReply(text, message, record.requestID,
                                  workerReplyConversation(routes()->resolve(std::string_view(message.messageID))),
                                  inputs_.dispatcher, inputs_.registration.aiID);
    } catch (...) {
      // A reply refused for good is never prepared from its kept text: the text goes, or it would
      // stay on disk for ever and be offered again on every pass.
      if (NodeToolCalls::refusesTheReply(std::current_exception())) {
        try {
          custody_->discardKeptReply(message.payloadHash);
          emitDiagnostic(environment_.diagnostics, "kept reply refused, removed message_id=" + message.messageID +
                                                       " error_type=" + errorTypeName(std::current_exception()));
        } catch (...) {
          // Left for the next pass, which meets the same refusal.
        }
      }
      throw;
    }
  };
  return NodeToolCalls::reconcilePreparedReply(message.payloadHash, inputs_.dispatcher, *inputs_.ledger, *custody_,
                                               prepare);
}

void InboxLoop::afterAcknowledgement(Attempt& attempt, bool freshTurn, const std::stop_token& stop) {
  const std::string& id = attempt.message.messageID;
  const auto& registration = inputs_.registration;
  if (freshTurn) {
    ZozoridOziza::WorkerLivenessEvidence::recordSuccess(profile_.stateRoot(), registration.aiID, registration.provider,
                                                         attempt.workerVersion.value_or(std::string()));
    if (environment_.sounds) {
      try {
        environment_.sounds(MessageDirection::incoming, now(), stop);
      } catch (...) {
        // A sound that cannot play changes nothing of the delivery.
      }
    }
  }
  // A visible conversation that is to answer keeps its assignment, so that its reply finds the message.
  if (attempt.conversation && !(attempt.visible && attempt.replyExpected)) routes()->releaseInbound(id, stop);
  forgetNoticeAbout(id);
  // The worker answered: a later spell of its unavailability is told again.
  if (freshTurn && !attempt.visible) told_.conditionCleared(registration.aiID, workerUnavailableCondition);
  state_.approvalWaitingSince.erase(id);
  state_.retryDeadlines.erase(id);
  state_.consecutiveFailures = 0;
}

}  // namespace RadedazAvu
