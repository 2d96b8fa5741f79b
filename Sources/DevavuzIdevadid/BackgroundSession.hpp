#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "DevavuzIdevadid/LifecycleMachine.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"
#include "DevavuzIdevadid/WatcherIdentity.hpp"

namespace DevavuzIdevadid {

enum class PresenceValue { live, reachable, paused, notReported };

// "live", "reachable", "paused", "notReported".
std::string_view text(PresenceValue value);
std::optional<PresenceValue> presenceValueFromText(std::string_view text);
inline constexpr PresenceValue allPresenceValues[] = {PresenceValue::live, PresenceValue::reachable,
                                                      PresenceValue::paused, PresenceValue::notReported};

// In-memory liveness of the worker behind an AI's engine, driven through the AI-liveness machine.
// Refused events are not errors and leave no trace.
struct AILivenessRecorder {
  using Time = std::chrono::system_clock::time_point;

  std::string machineState = LifecycleMachine::aiLiveness().initial;
  std::optional<Time> lastProvenContact;  // never cleared

  void recordProvenContact(Time at);
  void recordWorkerExit();
  void recordPause(bool ownedAI);
  void recordResume(bool workerAvailable);
  void recordConfigMissing();
  void recordConfigRestored();
  void recordDeviceHeartbeat();

  PresenceValue presence(Time at, double freshnessWindowSeconds) const;

  bool operator==(const AILivenessRecorder&) const = default;

 private:
  void apply(std::string_view event, const std::set<std::string, std::less<>>& guards);
};

// What became of one delivery.
struct DeliveryDisposition {
  // `stoppedBeforeStart`: the caller's stop came before the turn started; the entry waits, not started,
  // for a later delivery. `parkedInterrupted`: parked as `parkedAmbiguous` is, because the caller's
  // stop cut the running turn short.
  enum class Case { completed, heldPreInvoke, workerUnavailable, identityUnbound, refused, alreadyComplete, declined,
                    inFlight, parkedAmbiguous, stoppedBeforeStart, parkedInterrupted };

  Case kind = Case::refused;
  std::string payload;  // resultDigest for `completed`, the reason for the four reason cases, else empty

  static DeliveryDisposition completed(std::string resultDigest) { return {Case::completed, std::move(resultDigest)}; }
  static DeliveryDisposition heldPreInvoke(std::string reason) { return {Case::heldPreInvoke, std::move(reason)}; }
  static DeliveryDisposition workerUnavailable(std::string reason) {
    return {Case::workerUnavailable, std::move(reason)};
  }
  static DeliveryDisposition identityUnbound(std::string reason) { return {Case::identityUnbound, std::move(reason)}; }
  static DeliveryDisposition refused(std::string reason) { return {Case::refused, std::move(reason)}; }
  static DeliveryDisposition alreadyComplete() { return {Case::alreadyComplete, {}}; }
  static DeliveryDisposition declined() { return {Case::declined, {}}; }
  static DeliveryDisposition inFlight() { return {Case::inFlight, {}}; }
  static DeliveryDisposition parkedAmbiguous() { return {Case::parkedAmbiguous, {}}; }
  static DeliveryDisposition stoppedBeforeStart() { return {Case::stoppedBeforeStart, {}}; }
  static DeliveryDisposition parkedInterrupted() { return {Case::parkedInterrupted, {}}; }

  const char* caseName() const;

  bool operator==(const DeliveryDisposition&) const = default;
};

struct DeliveryOutcome {
  DeliveryDisposition disposition;
  std::optional<EngineResult> result;  // the engine's reply, only with `completed`

  bool operator==(const DeliveryOutcome&) const = default;
};

// The text a delivery gives a failed step: the binding reason, the ledger's refusal texts, or the
// name of the error's type for anything else.
std::string describeDeliveryError(const std::exception& error);

// Delivers one imported event to one engine at most once, keeping the ledger in step with every move:
// the start is on disk before the engine is invoked, every state but "PRE_INVOKE" ends the delivery
// without touching the engine, and a turn of unknown outcome is parked and never started again.
//
// The caller's stop (the application closing) never strands a message: one that comes before the turn
// starts leaves the entry "PRE_INVOKE" for a later delivery; a turn that runs keeps running for
// `stopGrace` after it, so that it can still end and be recorded, and one still running then is
// stopped and parked as interrupted. So is a turn that ends without completing after the stop, or
// within `lateStopWait` before it: at a session's end the worker gets its signal with the caller.
class BackgroundSessionRunner {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using HumanGate = std::function<bool(std::string_view reason)>;

  BackgroundSessionRunner(std::shared_ptr<InvocationLedger> ledger, std::shared_ptr<ModelEngine> engine,
                          DizevuSessionIdentity session, double turnTimeout,
                          std::set<std::string, std::less<>> compatiblePriorEngineNames,
                          std::shared_ptr<DeliveryStateReporting> deliveryReports, HumanGate isHumanGate,
                          Clock now = std::chrono::system_clock::now,
                          std::chrono::duration<double> stopGrace = std::chrono::duration<double>::zero(),
                          std::chrono::duration<double> lateStopWait = std::chrono::duration<double>::zero());

  // Never throws: every outcome, ledger errors included, comes back as a disposition. `stop` is handed
  // to the engine's preflight as it is, and to its invoke `stopGrace` late.
  DeliveryOutcome deliver(const ImportedEventRecord& event, std::string_view prompt, std::stop_token stop = {});

  // Parks every "INVOKING" entry of every session whose starter is gone; rethrows the ledger's error.
  RecoveryReport recoverAtStartup();
  // Records a person's decline of a not-yet-started event; throws WatcherBindingError or LedgerError.
  void decline(std::string_view eventHash);
  CorrelationRecord correlationRecord(std::string_view eventHash);

  WatcherIdentity identity(const ImportedEventRecord& event) const;
  AILivenessRecorder liveness() const;

 private:
  void checkBinding(const ImportedEventRecord& event, bool ignoreEngineLeg);
  void report(void (DeliveryStateReporting::*method)(std::string_view), std::string_view eventID);
  DeliveryOutcome run(const ImportedEventRecord& event, std::string_view prompt, std::stop_token stop);

  std::shared_ptr<InvocationLedger> ledger_;
  std::shared_ptr<ModelEngine> engine_;
  DizevuSessionIdentity session_;
  Clock now_;
  double turnTimeout_;
  std::chrono::duration<double> stopGrace_;
  std::chrono::duration<double> lateStopWait_;
  std::set<std::string, std::less<>> compatiblePriorEngineNames_;
  std::shared_ptr<DeliveryStateReporting> deliveryReports_;
  HumanGate isHumanGate_;
  mutable std::mutex livenessMutex_;  // guards liveness_ only; never held across a call out
  AILivenessRecorder liveness_;
};

}  // namespace DevavuzIdevadid
