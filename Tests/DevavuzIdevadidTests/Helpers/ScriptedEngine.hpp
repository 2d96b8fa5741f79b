/*
 * Provides test doubles for the model engine and the delivery reporter, both writing to one shared
 * event log. Because they share it, a test can check the order of calls across the two, for
 * example that "invoke" comes before "COMPLETED event-1". The engine counts and records each call
 * before running the test's hook, so a hook that throws still leaves its trace. Without any setup,
 * preflight answers ready and invoke completes with "reply".
 */
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DevavuzIdevadid/ModelEngine.hpp"

namespace DevavuzIdevadidTesting {

// A shared, ordered log of what the engine and the reporter saw.
class EventLog {
 public:
  void add(std::string line) {
    std::lock_guard guard(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so the caller can walk through it while other threads keep
  // adding lines.
  std::vector<std::string> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  // Mutable so that the const lines() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// An engine whose answers are set by the test.
class ScriptedEngine : public DevavuzIdevadid::ModelEngine {
 public:
  ScriptedEngine(DevavuzIdevadid::EngineIdentity identity, std::shared_ptr<EventLog> log)
      : identity_(std::move(identity)), log_(std::move(log)) {}

  DevavuzIdevadid::EnginePreflight preflightAnswer = DevavuzIdevadid::EnginePreflight::ready();
  // Runs inside invoke; its answer (or exception) is invoke's.
  std::function<DevavuzIdevadid::EngineInvocationOutcome(const DevavuzIdevadid::BackgroundInvocationRequest&)> onInvoke =
      [](const DevavuzIdevadid::BackgroundInvocationRequest&) {
        return DevavuzIdevadid::EngineInvocationOutcome::completed(DevavuzIdevadid::EngineResult("reply"));
      };
  // Optional, unlike onInvoke, which has a default and is called without a check. It runs before
  // preflightAnswer is read, so the hook may still change the answer, or throw in place of it.
  std::function<void(const DevavuzIdevadid::BackgroundInvocationRequest&)> onPreflight;

  std::atomic<int> preflightCalls{0};
  // Counts the preflight and invoke calls whose stop was already requested on entry; a stop that
  // arrives later in the call is not counted.
  std::atomic<int> stopRequestsSeen{0};
  std::atomic<int> invokeCalls{0};
  // Filled by both preflight and invoke in call order, so one preflight followed by one invoke
  // leaves two entries.
  std::vector<DevavuzIdevadid::BackgroundInvocationRequest> requests;
  // The stop that the last invoke was given, for `onInvoke` to look at.
  std::stop_token invokeStop;

  DevavuzIdevadid::EngineIdentity identity() const override { return identity_; }
  // The visible Codex engine queues the message into the person's thread.
  bool handsOver() const override { return identity_.name == "codex-visible-conversation"; }

  DevavuzIdevadid::EnginePreflight preflight(const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                             std::stop_token stop) override {
    ++preflightCalls;
    if (stop.stop_requested()) ++stopRequestsSeen;
    requests.push_back(request);
    log_->add("preflight");
    if (onPreflight) onPreflight(request);
    return preflightAnswer;
  }

  DevavuzIdevadid::EngineInvocationOutcome invoke(const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                                  std::stop_token stop) override {
    ++invokeCalls;
    if (stop.stop_requested()) ++stopRequestsSeen;
    // Stored before onInvoke runs, because the hook receives only the request and has to read the
    // stop from this field.
    invokeStop = stop;
    requests.push_back(request);
    log_->add("invoke");
    return onInvoke(request);
  }

 private:
  DevavuzIdevadid::EngineIdentity identity_;
  std::shared_ptr<EventLog> log_;
};

// Turns each report into one log line made of the state and the event ID, such as "DELIVERED
// event-1".
class RecordingReporter : public DevavuzIdevadid::DeliveryStateReporting {
 public:
  explicit RecordingReporter(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  // When set, each report throws, but only after its line is in the log, so a test can still see
  // which reports were tried.
  bool throwAfterRecording = false;

  void reportDelivered(std::string_view eventID) override { record("DELIVERED", eventID); }
  void reportCompleted(std::string_view eventID) override { record("COMPLETED", eventID); }
  void reportNeedsApproval(std::string_view eventID) override { record("NEEDS_APPROVAL", eventID); }
  void reportNotDelivered(std::string_view eventID) override { record("NOT_DELIVERED", eventID); }

 private:
  void record(const char* state, std::string_view eventID) {
    log_->add(std::string(state) + " " + std::string(eventID));
    if (throwAfterRecording) throw std::runtime_error("relay unreachable");
  }
  std::shared_ptr<EventLog> log_;
};

}  // namespace DevavuzIdevadidTesting
