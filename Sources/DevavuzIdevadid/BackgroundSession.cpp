#include "DevavuzIdevadid/BackgroundSession.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <typeinfo>

#include "DevavuzIdevadid/OwnedThread.hpp"

namespace DevavuzIdevadid {

namespace {

constexpr std::array<std::pair<PresenceValue, std::string_view>, 4> presenceTexts{{
    {PresenceValue::live, "live"},
    {PresenceValue::reachable, "reachable"},
    {PresenceValue::paused, "paused"},
    {PresenceValue::notReported, "notReported"},
}};

// The unqualified name of an exception's dynamic type, as a log line names an error.
std::string typeName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

// The stop of a turn that is let end after its caller's stop: requested once `grace` has passed since
// the caller's stop, never once its owner has ended it. The waiting thread belongs to the owner, whose
// own thread ends and joins it; without a grace it is the caller's stop itself.
class GraceStop {
 public:
  GraceStop(std::stop_token caller, std::chrono::duration<double> grace) : caller_(std::move(caller)) {
    if (grace <= std::chrono::duration<double>::zero()) return;
    state_ = std::make_shared<State>(State{caller_, grace, {}});
    waiter_ = OwnedThread(state_, &GraceStop::wait);
  }
  GraceStop(const GraceStop&) = delete;
  GraceStop& operator=(const GraceStop&) = delete;

  std::stop_token token() const { return state_ ? state_->source.get_token() : caller_; }

 private:
  struct State {
    std::stop_token caller;
    std::chrono::duration<double> grace;
    std::stop_source source;
  };

  static void wait(State& state, std::stop_token ended) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::stop_callback wake(state.caller, [&] {
      std::lock_guard guard(mutex);
      woken.notify_all();
    });
    std::unique_lock lock(mutex);
    if (!woken.wait(lock, ended, [&] { return state.caller.stop_requested(); })) return;
    woken.wait_for(lock, ended, state.grace, [] { return false; });
    if (!ended.stop_requested()) state.source.request_stop();
  }

  std::stop_token caller_;
  std::shared_ptr<State> state_;
  OwnedThread waiter_;  // last: ended and joined before the state it shares is let go here
};

// Waits up to `limit` for the stop; whether it came.
bool awaitStop(const std::stop_token& stop, std::chrono::duration<double> limit) {
  if (limit <= std::chrono::duration<double>::zero()) return stop.stop_requested();
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, limit, [] { return false; });
  return stop.stop_requested();
}

}  // namespace

// MARK: - Presence and liveness

std::string_view text(PresenceValue value) {
  for (const auto& [candidate, name] : presenceTexts) {
    if (candidate == value) return name;
  }
  return "notReported";
}

std::optional<PresenceValue> presenceValueFromText(std::string_view name) {
  for (const auto& [value, candidate] : presenceTexts) {
    if (candidate == name) return value;
  }
  return std::nullopt;
}

void AILivenessRecorder::apply(std::string_view event, const std::set<std::string, std::less<>>& guards) {
  const auto outcome = LifecycleMachine::aiLiveness().transition(machineState, event, guards);
  if (outcome.decision == LifecycleMachine::Decision::apply) machineState = outcome.state;
}

void AILivenessRecorder::recordProvenContact(Time at) {
  apply("WORKER_PROBE_OK", {"WORKER_AVAILABLE"});
  if (machineState == "READY") lastProvenContact = at;
}

void AILivenessRecorder::recordWorkerExit() { apply("WORKER_EXIT", {}); }

void AILivenessRecorder::recordPause(bool ownedAI) {
  apply("PAUSE", ownedAI ? std::set<std::string, std::less<>>{"OWNED_AI"} : std::set<std::string, std::less<>>{});
}

void AILivenessRecorder::recordResume(bool workerAvailable) {
  apply("RESUME", workerAvailable ? std::set<std::string, std::less<>>{"WORKER_AVAILABLE"}
                                  : std::set<std::string, std::less<>>{});
}

void AILivenessRecorder::recordConfigMissing() { apply("CONFIG_MISSING", {}); }

void AILivenessRecorder::recordConfigRestored() { apply("CONFIG_RESTORED", {}); }

void AILivenessRecorder::recordDeviceHeartbeat() { apply("DEVICE_HEARTBEAT", {}); }

PresenceValue AILivenessRecorder::presence(Time at, double freshnessWindowSeconds) const {
  if (machineState == "PAUSED") return PresenceValue::paused;
  if (machineState != "READY") return PresenceValue::notReported;
  if (!lastProvenContact) return PresenceValue::reachable;
  const double age = std::chrono::duration<double>(at - *lastProvenContact).count();
  return age <= freshnessWindowSeconds ? PresenceValue::live : PresenceValue::reachable;
}

// MARK: - Dispositions

const char* DeliveryDisposition::caseName() const {
  switch (kind) {
    case Case::completed: return "completed";
    case Case::heldPreInvoke: return "heldPreInvoke";
    case Case::workerUnavailable: return "workerUnavailable";
    case Case::identityUnbound: return "identityUnbound";
    case Case::refused: return "refused";
    case Case::alreadyComplete: return "alreadyComplete";
    case Case::declined: return "declined";
    case Case::inFlight: return "inFlight";
    case Case::parkedAmbiguous: return "parkedAmbiguous";
    case Case::stoppedBeforeStart: return "stoppedBeforeStart";
    case Case::parkedInterrupted: return "parkedInterrupted";
  }
  return "refused";
}

std::string describeDeliveryError(const std::exception& error) {
  if (const auto* binding = dynamic_cast<const WatcherBindingError*>(&error)) return binding->reason();
  if (const auto* ledger = dynamic_cast<const LedgerError*>(&error)) {
    switch (ledger->kind()) {
      case LedgerError::Case::invalidEventHash: return "imported event hash is not a lowercase SHA-256";
      case LedgerError::Case::corruptEntry: return "ledger entry " + ledger->key() + " is unusable: " + ledger->reason();
      case LedgerError::Case::conflictingImport: return "conflicting import for " + ledger->key();
      case LedgerError::Case::unknownEntry: return "no ledger entry for " + ledger->key();
      case LedgerError::Case::engineRebindRefused:
        return "engine upgrade refused for " + ledger->engine() + " from " + ledger->state();
      case LedgerError::Case::transitionRefused:
        return "machine refused " + ledger->event() + " from " + ledger->state() + " (" +
               std::string(text(ledger->rejectReason())) + ")";
    }
  }
  return typeName(error);
}

// MARK: - Runner

BackgroundSessionRunner::BackgroundSessionRunner(std::shared_ptr<InvocationLedger> ledger,
                                                 std::shared_ptr<ModelEngine> engine, DizevuSessionIdentity session,
                                                 double turnTimeout,
                                                 std::set<std::string, std::less<>> compatiblePriorEngineNames,
                                                 std::shared_ptr<DeliveryStateReporting> deliveryReports,
                                                 HumanGate isHumanGate, Clock now,
                                                 std::chrono::duration<double> stopGrace,
                                                 std::chrono::duration<double> lateStopWait)
    : ledger_(std::move(ledger)),
      engine_(std::move(engine)),
      session_(std::move(session)),
      now_(std::move(now)),
      turnTimeout_(turnTimeout),
      stopGrace_(stopGrace),
      lateStopWait_(lateStopWait),
      compatiblePriorEngineNames_(std::move(compatiblePriorEngineNames)),
      deliveryReports_(std::move(deliveryReports)),
      isHumanGate_(std::move(isHumanGate)) {}

WatcherIdentity BackgroundSessionRunner::identity(const ImportedEventRecord& event) const {
  return WatcherIdentity(session_, engine_->identity(), event);
}

AILivenessRecorder BackgroundSessionRunner::liveness() const {
  std::lock_guard guard(livenessMutex_);
  return liveness_;
}

void BackgroundSessionRunner::report(void (DeliveryStateReporting::*method)(std::string_view),
                                     std::string_view eventID) {
  if (!deliveryReports_) return;
  // A report has no result; a reporter that throws anyway must not change the delivery.
  try {
    ((*deliveryReports_).*method)(eventID);
  } catch (...) {
  }
}

void BackgroundSessionRunner::checkBinding(const ImportedEventRecord& event, bool ignoreEngineLeg) {
  const CorrelationRecord record = ledger_->correlationRecord(event.payloadSHA256);
  auto mismatches = identity(event).mismatches(record);
  if (ignoreEngineLeg) {
    std::erase_if(mismatches, [](const WatcherIdentity::Mismatch& m) {
      return m.leg == WatcherIdentity::Leg::providerEngine;
    });
  }
  if (!mismatches.empty()) throw WatcherBindingError(event.payloadSHA256, std::move(mismatches));
}

DeliveryOutcome BackgroundSessionRunner::deliver(const ImportedEventRecord& event, std::string_view prompt,
                                                 std::stop_token stop) {
  ImportDisposition imported;
  try {
    imported = ledger_->importEvent(event, session_, engine_->identity());
  } catch (const std::exception& error) {
    return {DeliveryDisposition::refused(describeDeliveryError(error)), std::nullopt};
  } catch (...) {
    return {DeliveryDisposition::refused("unknown error"), std::nullopt};
  }
  if (imported.kind == ImportDisposition::Case::created) report(&DeliveryStateReporting::reportDelivered, event.eventID);
  try {
    return run(event, prompt, std::move(stop));
  } catch (const WatcherBindingError& error) {
    return {DeliveryDisposition::identityUnbound(error.reason()), std::nullopt};
  } catch (const std::exception& error) {
    return {DeliveryDisposition::refused(describeDeliveryError(error)), std::nullopt};
  } catch (...) {
    return {DeliveryDisposition::refused("unknown error"), std::nullopt};
  }
}

DeliveryOutcome BackgroundSessionRunner::run(const ImportedEventRecord& event, std::string_view prompt,
                                             std::stop_token stop) {
  const std::string& key = event.payloadSHA256;
  const CorrelationRecord record = ledger_->correlationRecord(key);

  if (record.state == "COMPLETED") {
    // A redelivered, completed event is confirmed again, even when it completed under an earlier engine.
    checkBinding(event, /*ignoreEngineLeg=*/true);
    report(&DeliveryStateReporting::reportCompleted, event.eventID);
    return {DeliveryDisposition::alreadyComplete(), std::nullopt};
  }

  const EngineIdentity engine = engine_->identity();
  if (record.state == "PRE_INVOKE" && (record.engineName != engine.name || record.engineVersion != engine.version) &&
      compatiblePriorEngineNames_.contains(record.engineName)) {
    checkBinding(event, /*ignoreEngineLeg=*/true);
    ledger_->rebindEngineIfPreInvoke(key, compatiblePriorEngineNames_, engine);
  }

  checkBinding(event, /*ignoreEngineLeg=*/false);

  const std::string state = ledger_->state(key);
  if (state == "COMPLETED") return {DeliveryDisposition::alreadyComplete(), std::nullopt};
  if (state == "DECLINED") return {DeliveryDisposition::declined(), std::nullopt};
  if (state == "INVOKING") return {DeliveryDisposition::inFlight(), std::nullopt};
  if (state == "AMBIGUOUS") {
    return {ledger_->parkedByInterruption(key) ? DeliveryDisposition::parkedInterrupted()
                                               : DeliveryDisposition::parkedAmbiguous(),
            std::nullopt};
  }

  const BackgroundInvocationRequest request{key,
                                            InvocationIdentity::stableMessageID(key),
                                            event.eventID,
                                            session_.dizevuSessionID,
                                            std::string(prompt),
                                            turnTimeout_};
  const EnginePreflight preflight = engine_->preflight(request, stop);

  switch (preflight.kind) {
    case EnginePreflight::Case::unavailable: {
      {
        std::lock_guard guard(livenessMutex_);
        liveness_.recordWorkerExit();
      }
      ledger_->recordPreStartFailure(key, /*unambiguousEvidence=*/true, /*humanGate=*/false);
      return {DeliveryDisposition::workerUnavailable(preflight.reason), std::nullopt};
    }
    case EnginePreflight::Case::held: {
      const auto at = now_();
      {
        std::lock_guard guard(livenessMutex_);
        liveness_.recordProvenContact(at);
      }
      const bool humanGate = isHumanGate_ ? isHumanGate_(preflight.reason) : false;
      ledger_->recordPreStartFailure(key, /*unambiguousEvidence=*/true, humanGate);
      if (humanGate) report(&DeliveryStateReporting::reportNeedsApproval, event.eventID);
      return {DeliveryDisposition::heldPreInvoke(preflight.reason), std::nullopt};
    }
    case EnginePreflight::Case::ready: break;
  }

  {
    const auto at = now_();
    std::lock_guard guard(livenessMutex_);
    liveness_.recordProvenContact(at);
  }
  // Nothing has started yet: a stop asked for by now leaves the turn to a later delivery.
  if (stop.stop_requested()) return {DeliveryDisposition::stoppedBeforeStart(), std::nullopt};
  // The claim is held from before the start is on disk until the turn's end is: while it is held, no
  // other loop (of this or another process) parks the entry as interrupted or settles its reply, and
  // a runner that cannot take it, or finds the entry moved on once it has, leaves the turn to the
  // one that started it.
  const auto claim = ledger_->claimTurn(key);
  if (!claim) return {DeliveryDisposition::inFlight(), std::nullopt};
  try {
    // The start is on disk before the engine sees anything; for a hand-over, with the mark that one may
    // be under way: a process killed before its receipt leaves the message to be looked for in the
    // assistant's queue and turns, never taken for queued.
    ledger_->beginInvocation(key, /*workerAvailable=*/true, engine_->handsOver());
  } catch (const LedgerError& error) {
    if (error.kind() == LedgerError::Case::transitionRefused && error.event() == "START" &&
        error.state() != "PRE_INVOKE") {
      return {DeliveryDisposition::inFlight(), std::nullopt};
    }
    throw;
  }

  // A turn under way when the stop comes may still end within the grace, and its end is recorded
  // as any other's; the engine is stopped only once the grace is over.
  std::optional<EngineInvocationOutcome> outcome;
  const GraceStop turnStop(stop, stopGrace_);
  try {
    outcome = engine_->invoke(request, turnStop.token());
  } catch (...) {
    outcome.reset();  // a thrown error leaves in doubt whether the assistant saw the message
  }
  if (outcome && outcome->kind == EngineInvocationOutcome::Case::notStarted) {
    // Stopped before anything of the turn started: no model has the message, which starts afresh.
    ledger_->recordWithdrawal(key);
    return {DeliveryDisposition::stoppedBeforeStart(), std::nullopt};
  }
  if (outcome && (outcome->kind == EngineInvocationOutcome::Case::handedOver ||
                  outcome->kind == EngineInvocationOutcome::Case::replyKept)) {
    // The assistant queued the message for a later turn of its own, where no model has it yet; or the
    // turn's reply waits in custody for a hand-over that the stop cut short. Nothing reads COMPLETED
    // yet: the entry stays started, its claim free, for the caller to settle by asking the assistant
    // whether a turn took the message, or by handing the kept reply over.
    if (outcome->unconfirmed) {
      // Given to the assistant's queue, but its receipt never came: the message may be there, taken,
      // or nowhere. On disk before the claim goes, so that whoever settles it (after a restart too)
      // looks for it first; where that cannot be recorded, the start's end is unknown.
      try {
        ledger_->recordUnconfirmedHandOver(key);
      } catch (const LedgerError&) {
        ledger_->recordPossibleStartFailure(key, /*modelMayHaveStarted=*/true);
        return {DeliveryDisposition::parkedAmbiguous(), std::nullopt};
      }
    } else if (outcome->kind == EngineInvocationOutcome::Case::handedOver) {
      // The receipt came: settled from now on as a queued message. Where that cannot be written, the
      // mark stays, and the message is looked for before anything rests on its being queued.
      try {
        ledger_->confirmHandOver(key);
      } catch (const LedgerError&) {
      }
    }
    return {DeliveryDisposition::inFlight(), std::nullopt};
  }
  if (!outcome || !outcome->isCompleted() || !outcome->result) {
    // A turn that ends without completing once its caller was asked to stop is the stop's doing,
    // whatever the worker's own exit says: cut short once the grace was over, or ended within it by
    // the same end of the session that stops the caller (a logout sends the worker its signal at the
    // same moment). That worker's end may be seen a moment before the caller's stop comes: a turn
    // that ended so waits `lateStopWait` for it before its end is taken as the worker's own.
    if (stop.stop_requested() || awaitStop(stop, lateStopWait_)) {
      ledger_->recordInterruption(key);
      return {DeliveryDisposition::parkedInterrupted(), std::nullopt};
    }
    ledger_->recordPossibleStartFailure(key, /*modelMayHaveStarted=*/true);
    return {DeliveryDisposition::parkedAmbiguous(), std::nullopt};
  }

  const EngineResult& result = *outcome->result;
  {
    const auto at = now_();
    std::lock_guard guard(livenessMutex_);
    liveness_.recordProvenContact(at);
  }
  const std::string digest = result.digest();
  ledger_->recordResult(key, digest, static_cast<std::int64_t>(result.byteCount()));
  report(&DeliveryStateReporting::reportCompleted, event.eventID);
  return {DeliveryDisposition::completed(digest), result};
}

RecoveryReport BackgroundSessionRunner::recoverAtStartup() { return ledger_->recoverAtStartup(std::nullopt); }

void BackgroundSessionRunner::decline(std::string_view eventHash) {
  const CorrelationRecord record = ledger_->correlationRecord(eventHash);
  const WatcherIdentity watcher(session_, engine_->identity(), record.importedEventID, record.dizevuID,
                                record.invocationKey);
  auto mismatches = watcher.mismatches(record);
  if (!mismatches.empty()) throw WatcherBindingError(std::string(eventHash), std::move(mismatches));
  ledger_->recordHumanDecline(eventHash);
}

CorrelationRecord BackgroundSessionRunner::correlationRecord(std::string_view eventHash) {
  return ledger_->correlationRecord(eventHash);
}

}  // namespace DevavuzIdevadid
