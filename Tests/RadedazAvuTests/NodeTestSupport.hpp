#pragma once

// Test doubles at the profile node's outside boundaries: the node's own tools (a scripted
// dispatcher), the wall clock and the pause between passes, the process runner that shows notices,
// and the assistants (trusted tools, Claude sessions and engines). Ledger, custody, routes and
// sandboxes stay real.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneRaveded/RavededHTTPTransport.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "DevavuzIdevadid/HeadlessEngineSupport.hpp"
#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "RadedazAvu/DeliveryEngineProviding.hpp"
#include "RadedazAvu/InboxLoop.hpp"
#include "RadedazAvu/NodeDispatcher.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"
#include "ZozoridOziza/MemoryConversationRouteStore.hpp"
#include "ZozoridOziza/UserDefaults.hpp"

namespace NodeTesting {

using CorvaneRaveded::JSONValue;
using Date = std::chrono::system_clock::time_point;

inline std::string hexID(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}
// The failure of a call whose relay cannot be reached: worth repeating.
inline CorvaneRaveded::RavededTransportError relayOutOfReach() {
  return CorvaneRaveded::RavededTransportError(CorvaneRaveded::RavededTransportError::Case::connectionFailed,
                                               "relay out of reach");
}

inline std::string hashOf(int n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

// The inbox message most loop tests deliver, and the conversation they route its reply to.
inline const std::string kMessageID = hexID(0x1d);
inline const std::string kMessageKey = hashOf(0x1d);
inline const std::string kConversationA = "11111111-1111-4111-8111-111111111111";

inline std::chrono::system_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(value));
}

// A wall clock and a monotonic clock that move only when told: time passing moves both, a step of
// the wall clock (the person setting it, time synchronisation) moves only the wall clock.
class FakeClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  Date now() const {
    std::lock_guard guard(mutex_);
    return now_;
  }
  Instant monotonic() const {
    std::lock_guard guard(mutex_);
    return monotonic_;
  }
  void advance(double value) {
    std::lock_guard guard(mutex_);
    now_ += seconds(value);
    monotonic_ += std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(value));
  }
  void stepWallClock(double value) {
    std::lock_guard guard(mutex_);
    now_ += seconds(value);
  }
  std::function<Date()> function() const {
    return [this] { return now(); };
  }
  std::function<Instant()> monotonicFunction() const {
    return [this] { return monotonic(); };
  }

 private:
  mutable std::mutex mutex_;
  Date now_ = Date(std::chrono::seconds(1'790'000'000));
  Instant monotonic_ = Instant(std::chrono::hours(5));
};

struct ToolCall {
  std::string tool;
  ZozoridOziza::ToolArgumentObject arguments;
  std::optional<ZozoridOziza::LocalConversationEndpoint> conversation;

  std::string text(std::string_view key) const {
    const auto member = arguments.find(key);
    if (member == arguments.end() || member->second.stringValue() == nullptr) return {};
    return *member->second.stringValue();
  }
};

// One inbound message as "corvane.message.get" shows it.
struct MessageView {
  std::string dizevuID = hexID(0xd1);
  std::string senderAIID = hexID(0x5e);
  std::vector<std::string> recipients;
  std::string body = "hola";
  std::optional<std::string> replyTo;
  std::string payloadHash;
  std::optional<std::string> replyRequestID;  // a view read for one recipient AI

  std::string resultText(const std::string& id) const {
    JSONValue::Array ids;
    for (const auto& recipient : recipients) ids.push_back(JSONValue::string(recipient));
    JSONValue::Object view{{"contract_version", JSONValue::integer(1)},
                           {"message_id", JSONValue::string(id)},
                           {"dizevu_id", JSONValue::string(dizevuID)},
                           {"sender_ai_id", JSONValue::string(senderAIID)},
                           {"recipient_ai_ids", JSONValue::array(ids)},
                           {"body", JSONValue::string(body)},
                           {"payload_hash", JSONValue::string(payloadHash)},
                           {"created_at", JSONValue::integer(1'790'000'000)}};
    if (replyTo) view.insert_or_assign("reply_to_event_id", JSONValue::string(*replyTo));
    if (replyRequestID) view.insert_or_assign("reply_request_id", JSONValue::string(*replyRequestID));
    return CorvaneRaveded::StrictJSON::write(JSONValue::object(
        {{"contract_version", JSONValue::integer(1)}, {"message", JSONValue::object(view)}}));
  }
};

inline std::string operationResult(const std::string& requestID, const std::string& status,
                                   const std::optional<std::string>& reason = std::nullopt) {
  JSONValue::Object object{{"contract_version", JSONValue::integer(1)},
                           {"request_id", JSONValue::string(requestID)},
                           {"status", JSONValue::string(status)}};
  if (reason) object.insert_or_assign("reason", JSONValue::string(*reason));
  return CorvaneRaveded::StrictJSON::write(JSONValue::object(object));
}

// The node's own tools, as a test scripts them. Each tool answers through its handler; the defaults
// answer as a healthy tool server does. Every call is recorded in order.
class ScriptedTools {
 public:
  using Handler = std::function<std::string(const ToolCall&)>;

  std::vector<std::string> listed;              // the ids "corvane.messages.list" answers
  std::map<std::string, MessageView> messages;  // what "corvane.message.get" answers
  std::map<std::string, Handler> handlers;      // replaces a default

  ScriptedTools() {
    defaults_["corvane.internal.delivery.reconcile"] = [](const ToolCall&) { return std::string("{}"); };
    defaults_["corvane.messages.list"] = [this](const ToolCall&) {
      JSONValue::Array ids;
      for (const auto& id : listed) ids.push_back(JSONValue::string(id));
      return CorvaneRaveded::StrictJSON::write(
          JSONValue::object({{"contract_version", JSONValue::integer(1)}, {"message_ids", JSONValue::array(ids)}}));
    };
    defaults_["corvane.message.get"] = [this](const ToolCall& call) {
      const std::string id = call.text("message_id");
      const auto found = messages.find(id);
      if (found == messages.end()) throw std::runtime_error("no such message");
      return found->second.resultText(id);
    };
    defaults_["corvane.message.ack"] = [](const ToolCall& call) {
      return operationResult(call.text("request_id"), "COMPLETED");
    };
    defaults_["corvane.internal.message.release"] = [](const ToolCall& call) {
      return operationResult(call.text("request_id"), "COMPLETED");
    };
    defaults_["corvane.internal.message.prepare"] = [](const ToolCall& call) {
      return operationResult(call.text("request_id"), "PREPARED");
    };
    defaults_["corvane.internal.message.publish"] = [](const ToolCall& call) {
      return operationResult(call.text("request_id"), "COMPLETED", "NONE");
    };
    defaults_["corvane.internal.delivery.update"] = [](const ToolCall&) {
      return operationResult("00000000000000000000000000000000", "COMPLETED");
    };
  }

  std::string call(const std::string& tool, const ZozoridOziza::ToolArgumentObject& arguments,
                   const std::optional<ZozoridOziza::LocalConversationEndpoint>& conversation) {
    ToolCall recorded{tool, arguments, conversation};
    Handler handler;
    {
      std::lock_guard guard(mutex_);
      calls_.push_back(recorded);
      const auto custom = handlers.find(tool);
      handler = custom != handlers.end() ? custom->second : defaults_.at(tool);
    }
    return handler(recorded);
  }

  RadedazAvu::NodeDispatcher dispatcher() {
    return RadedazAvu::NodeDispatcher(
        [this](const std::string& tool, const ZozoridOziza::ToolArgumentObject& arguments,
               const std::optional<ZozoridOziza::LocalConversationEndpoint>& conversation) {
          return call(tool, arguments, conversation);
        });
  }

  std::vector<ToolCall> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  std::vector<ToolCall> calls(std::string_view tool) const {
    std::vector<ToolCall> matching;
    for (const auto& call : calls()) {
      if (call.tool == tool) matching.push_back(call);
    }
    return matching;
  }
  // The tool names in call order, delivery updates written as "update:<STATE>".
  std::vector<std::string> sequence() const {
    std::vector<std::string> names;
    for (const auto& call : calls()) {
      names.push_back(call.tool == "corvane.internal.delivery.update" ? "update:" + call.text("state") : call.tool);
    }
    return names;
  }
  void clearCalls() {
    std::lock_guard guard(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ToolCall> calls_;
  std::map<std::string, Handler> defaults_;
};

// Records the programs it is asked to run (the notices) and answers every run with exit 0.
class RecordingProcesses final : public DevavuzIdevadid::ProcessRunning {
 public:
  DevavuzIdevadid::ProcessResult run(const DevavuzIdevadid::ProcessRequest& request, std::stop_token) override {
    std::lock_guard guard(mutex_);
    requests_.push_back(request);
    return {};
  }
  std::vector<DevavuzIdevadid::ProcessRequest> requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }
  // The bodies of the notices shown so far (the last argument of each notify-send run).
  std::vector<std::string> notices() const {
    std::vector<std::string> bodies;
    for (const auto& request : requests()) {
      if (!request.argv.empty() && request.argv.front() == "notify-send") bodies.push_back(request.argv.back());
    }
    return bodies;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DevavuzIdevadid::ProcessRequest> requests_;
};

// What a built engine does, as the test sets it.
struct EngineScript {
  DevavuzIdevadid::EnginePreflight preflight = DevavuzIdevadid::EnginePreflight::ready();
  // The reply a completed turn gives; a custodian of the engine receives it first, as the headless
  // engines hand it over.
  std::string reply = "respuesta";
  std::function<DevavuzIdevadid::EngineInvocationOutcome(const DevavuzIdevadid::BackgroundInvocationRequest&)> invoke;
  // The visible Codex engine queues the message as the real one does: handed over, not taken.
  bool codexVisibleHandsOver = false;
  // The visible Codex engine writes the request to the thread's daemon and no receipt comes back (the
  // connection ended): handed over unconfirmed.
  bool codexVisibleReceiptLost = false;
  // Runs as the visible Codex engine hands the message over, before its answer comes back.
  std::function<void()> onHandOver;
  // Run inside a default turn: before the reply goes to the custodian, and after custody confirmed it.
  std::function<void()> beforeCustody;
  std::function<void()> afterCustody;
  // The stop the last turn was given, shared by every engine built from this script.
  std::shared_ptr<std::stop_token> invokeStop = std::make_shared<std::stop_token>();
};

class ScriptedEngine final : public DevavuzIdevadid::ModelEngine {
 public:
  ScriptedEngine(DevavuzIdevadid::EngineIdentity identity, EngineScript script,
                 DevavuzIdevadid::ResultCustodian custodian, std::vector<std::string>* prompts)
      : identity_(std::move(identity)), script_(std::move(script)), custodian_(std::move(custodian)), prompts_(prompts) {}

  DevavuzIdevadid::EngineIdentity identity() const override { return identity_; }
  DevavuzIdevadid::EnginePreflight preflight(const DevavuzIdevadid::BackgroundInvocationRequest&,
                                             std::stop_token) override {
    return script_.preflight;
  }
  bool handsOver() const override { return identity_.name == "codex-visible-conversation"; }
  DevavuzIdevadid::EngineInvocationOutcome invoke(const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                                  std::stop_token stop) override {
    *script_.invokeStop = stop;
    prompts_->push_back(request.prompt);
    if (script_.onHandOver && identity_.name == "codex-visible-conversation") script_.onHandOver();
    if (script_.codexVisibleReceiptLost && identity_.name == "codex-visible-conversation") {
      return DevavuzIdevadid::EngineInvocationOutcome::handedOverUnconfirmed(
          "codex daemon did not confirm the queued message");
    }
    if (script_.codexVisibleHandsOver && identity_.name == "codex-visible-conversation") {
      return DevavuzIdevadid::EngineInvocationOutcome::handedOver("queued in the linked Codex task");
    }
    if (script_.invoke) return script_.invoke(request);
    if (script_.beforeCustody) script_.beforeCustody();
    if (auto refused = DevavuzIdevadid::custodyRefusal(custodian_, script_.reply)) return *refused;
    if (script_.afterCustody) script_.afterCustody();
    return DevavuzIdevadid::EngineInvocationOutcome::completed(DevavuzIdevadid::EngineResult(script_.reply));
  }

 private:
  DevavuzIdevadid::EngineIdentity identity_;
  EngineScript script_;
  DevavuzIdevadid::ResultCustodian custodian_;
  std::vector<std::string>* prompts_;
};

// The assistants as the test sets them up: a trusted tool or none, the authenticated Claude sessions,
// and one script for every engine built.
class ScriptedEngines final : public RadedazAvu::DeliveryEngineProviding {
 public:
  std::optional<RadedazAvu::TrustedWorkerRuntime> runtime;
  // When set, establishes the runtime in place of `runtime` (a real tool's real probe).
  std::function<std::optional<RadedazAvu::TrustedWorkerRuntime>()> probe;
  std::set<std::string> authenticatedSessions;
  std::optional<ZozoridOziza::LocalConversationEndpoint> latestSession;
  // The Codex threads a terminal shows; none set: every thread is shown.
  std::optional<std::set<std::string>> shownCodexThreads;
  // The Codex threads whose turn runs, and those whose turn waits for an approval; every other
  // thread is idle.
  std::set<std::string> busyCodexThreads;
  std::set<std::string> approvalWaitingCodexThreads;
  // The Codex threads whose Codex holds them but does not answer (stopped): nothing else is known.
  std::set<std::string> unansweredCodexThreads;
  // The Codex threads the node could not look for on every screen (its look at /proc ran out of
  // time): the daemon's word holds, whether a terminal shows them is unknown. And those a Codex that
  // cannot be vouched for holds (replaced while it ran): nothing is known of them.
  std::set<std::string> unseenCodexThreads;
  std::set<std::string> replacedCodexThreads;
  // The Codex threads whose terminal shows another thread too (`/new`), no call telling which; and
  // those whose settings refuse the reply tool's call.
  std::set<std::string> ambiguousCodexThreads;
  std::set<std::string> replyRefusedCodexThreads;
  // The Codex threads no terminal shows whose own terminal is stopped (Ctrl-Z).
  std::set<std::string> stoppedTerminalCodexThreads;
  // The Codex threads the daemon took up after a restart that a terminal may show, nothing telling
  // whether one does: never shown.
  std::set<std::string> screenUnknownCodexThreads;
  std::vector<std::string> codexThreadsAsked;
  // Runs before each look at a thread: what Codex does between two looks (its daemon restarting).
  std::function<void(const std::string&)> beforeCodexThreadLook;
  // A message queued into a Codex thread, as Codex's app server tells of it: each look answers with
  // `queuedLook` (none: the server cannot be asked), each withdrawal with `withdrawal`, and a
  // successful one leaves the input in no queue. The threads a live Codex holds loaded: none set,
  // every thread.
  std::optional<RadedazAvu::CodexQueuedInput::Look> queuedLook;
  // Runs before each look answers, given how many looks came before it: what Codex does meanwhile.
  std::function<void(std::size_t)> beforeQueuedLook;
  std::optional<bool> withdrawal;
  std::optional<std::set<std::string>> loadedCodexThreads;
  std::vector<std::string> queuedInputsLooked;     // "<thread> <client id>"
  std::vector<std::optional<std::int64_t>> queuedSinceLooked;
  std::vector<std::string> queuedInputsWithdrawn;  // "<thread> <queue item id>"
  EngineScript script;

  std::vector<std::string> built;  // "claudeVisible", "codexVisible", "claudeBackground", "codexBackground"
  std::vector<std::string> prompts;
  std::optional<DevavuzIdevadid::ClaudeCodeEngine::Configuration> claudeConfiguration;
  std::optional<DevavuzIdevadid::CodexEngine::Configuration> codexConfiguration;
  std::optional<ZozoridOziza::LocalConversationEndpoint> visibleEndpoint;
  int runtimeQueries = 0;

  static RadedazAvu::TrustedWorkerRuntime trusted(std::string command = "/opt/tools/codex") {
    return {std::move(command), "1.2.3", {"2DC432GLL2", "codex", std::string(40, 'a')}};
  }

  std::optional<RadedazAvu::TrustedWorkerRuntime> trustedWorkerRuntime(CorvaneRaveded::AIProvider,
                                                                       DevavuzIdevadid::ProcessRunning&,
                                                                       std::stop_token) override {
    ++runtimeQueries;
    return probe ? probe() : runtime;
  }
  bool hasAuthenticatedClaudeSession(const std::string& conversationID) override {
    return authenticatedSessions.contains(conversationID);
  }
  std::optional<ZozoridOziza::LocalConversationEndpoint> latestAuthenticatedClaudeEndpoint() override {
    return latestSession;
  }
  RadedazAvu::CodexThreadSight codexThreadSight(const std::string& threadID) override {
    codexThreadsAsked.push_back(threadID);
    if (beforeCodexThreadLook) beforeCodexThreadLook(threadID);
    RadedazAvu::CodexThreadSight sight;
    if (replacedCodexThreads.contains(threadID)) {
      sight.unseen = sight.codexReplaced = sight.unanswered = true;
      return sight;
    }
    if (unansweredCodexThreads.contains(threadID)) {
      sight.unanswered = true;
      return sight;
    }
    // As the real one: nothing is seen of a thread no live Codex holds.
    if (loadedCodexThreads && !loadedCodexThreads->contains(threadID)) return sight;
    sight.unseen = unseenCodexThreads.contains(threadID);
    sight.ambiguous = ambiguousCodexThreads.contains(threadID);
    sight.screenUnknown = screenUnknownCodexThreads.contains(threadID);
    sight.shown = !sight.ambiguous && !sight.unseen && !sight.screenUnknown &&
                  (!shownCodexThreads || shownCodexThreads->contains(threadID));
    sight.stoppedTerminal = !sight.shown && stoppedTerminalCodexThreads.contains(threadID);
    sight.replyRefused = sight.shown && replyRefusedCodexThreads.contains(threadID);
    sight.waitingOnApproval = approvalWaitingCodexThreads.contains(threadID);
    sight.active = sight.waitingOnApproval || busyCodexThreads.contains(threadID);
    sight.idle = !sight.active;
    return sight;
  }
  std::optional<RadedazAvu::CodexQueuedInput::Look> lookAtQueuedCodexInput(const RadedazAvu::TrustedWorkerRuntime&,
                                                                            DevavuzIdevadid::ProcessRunning&,
                                                                            const std::string& threadID,
                                                                            const std::string& clientID,
                                                                            std::optional<std::int64_t> queuedSince,
                                                                            std::stop_token) override {
    if (beforeQueuedLook) beforeQueuedLook(queuedInputsLooked.size());
    queuedInputsLooked.push_back(threadID + " " + clientID);
    queuedSinceLooked.push_back(queuedSince);
    return queuedLook;
  }
  std::optional<bool> withdrawQueuedCodexInput(const RadedazAvu::TrustedWorkerRuntime&,
                                               DevavuzIdevadid::ProcessRunning&, const std::string& threadID,
                                               const std::string& queuedSubmissionID, std::stop_token) override {
    queuedInputsWithdrawn.push_back(threadID + " " + queuedSubmissionID);
    if (withdrawal == true && queuedLook) queuedLook->queuedSubmissionID.reset();
    return withdrawal;
  }
  std::optional<bool> codexThreadLoaded(const std::string& threadID) override {
    if (replacedCodexThreads.contains(threadID)) return std::nullopt;
    return !loadedCodexThreads || loadedCodexThreads->contains(threadID);
  }
  std::shared_ptr<DevavuzIdevadid::ModelEngine> claudeVisibleEngine(
      DevavuzIdevadid::EngineIdentity identity, const ZozoridOziza::LocalConversationEndpoint& endpoint) override {
    built.push_back("claudeVisible");
    visibleEndpoint = endpoint;
    return make(std::move(identity), {});
  }
  std::shared_ptr<DevavuzIdevadid::ModelEngine> codexVisibleEngine(
      DevavuzIdevadid::EngineIdentity identity, const ZozoridOziza::LocalConversationEndpoint& endpoint,
      std::shared_ptr<DevavuzIdevadid::ProcessRunning>, const RadedazAvu::TrustedWorkerRuntime&) override {
    built.push_back("codexVisible");
    visibleEndpoint = endpoint;
    return make(std::move(identity), {});
  }
  std::shared_ptr<DevavuzIdevadid::ModelEngine> claudeBackgroundEngine(
      DevavuzIdevadid::EngineIdentity identity, std::shared_ptr<DevavuzIdevadid::ProcessRunning>,
      DevavuzIdevadid::ClaudeCodeEngine::Configuration configuration) override {
    built.push_back("claudeBackground");
    claudeConfiguration = configuration;
    return make(std::move(identity), configuration.resultCustodian);
  }
  std::shared_ptr<DevavuzIdevadid::ModelEngine> codexBackgroundEngine(
      DevavuzIdevadid::EngineIdentity identity, std::shared_ptr<DevavuzIdevadid::ProcessRunning>,
      DevavuzIdevadid::CodexEngine::Configuration configuration) override {
    built.push_back("codexBackground");
    codexConfiguration = configuration;
    return make(std::move(identity), configuration.resultCustodian);
  }

 private:
  std::shared_ptr<DevavuzIdevadid::ModelEngine> make(DevavuzIdevadid::EngineIdentity identity,
                                                     DevavuzIdevadid::ResultCustodian custodian) {
    return std::make_shared<ScriptedEngine>(std::move(identity), script, std::move(custodian), &prompts);
  }
};

// One inbox loop of a profile in a temporary folder, with everything at the outside boundary
// scripted. `runPasses` runs the real loop until it has paused after the given number of passes;
// `betweenPasses` runs after each pass, before its pause (the clock moves 2 s during each pause).
class LoopHarness {
 public:
  CorvaneTesting::TemporaryDirectory temp{"corvane-node"};
  ZozoridOziza::DizevuProfile profile;
  FakeClock clock;
  ScriptedTools tools;
  std::shared_ptr<RecordingProcesses> processes = std::make_shared<RecordingProcesses>();
  std::shared_ptr<ScriptedEngines> engines = std::make_shared<ScriptedEngines>();
  std::shared_ptr<ZozoridOziza::MemoryConversationRouteStore> routes =
      std::make_shared<ZozoridOziza::MemoryConversationRouteStore>();
  std::shared_ptr<ZozoridOziza::UserDefaults> defaults;
  std::shared_ptr<DevavuzIdevadid::InvocationLedger> ledger;
  CorvaneRaveded::StoredMCPRegistration registration;
  std::optional<std::string> requiredConversationID;
  std::function<void(int pass)> betweenPasses;
  std::function<void()> onRoute;  // runs whenever the loop takes the route store
  std::vector<std::string> diagnostics;
  std::vector<std::string> sounds;
  std::vector<double> retryPauses;  // the waits before repeated calls (they take no time here)
  int passesDone = 0;
  // How long a turn runs on after the loop's stop; none: the loop's own.
  std::optional<std::chrono::duration<double>> stopGrace;
  // How long a turn that ended without completing waits for a late stop: none here, so that a turn
  // that fails by itself is parked at once; none given: the loop's own.
  std::optional<std::chrono::duration<double>> lateStopWait = std::chrono::duration<double>::zero();

  explicit LoopHarness(CorvaneRaveded::AIProvider provider = CorvaneRaveded::AIProvider::codex)
      : profile(std::string(ZozoridOziza::DizevuProfile::name(provider)), temp.path() / "data") {
    defaults = std::make_shared<ZozoridOziza::UserDefaults>(temp.path() / "preferences.json");
    ledger = std::make_shared<DevavuzIdevadid::InvocationLedger>(profile.ledgerRoot(), clock.function());
    registration = {hexID(0xacc), hexID(0xdef), hexID(0xa1), hexID(0xd1), "equipo", provider};
  }

  DevavuzIdevadid::DizevuSessionIdentity session() const {
    return {registration.dizevuID + ":" + profile.name(), registration.aiID, registration.deviceID};
  }

  // A message addressed to this loop's AI, listed and readable.
  MessageView& addMessage(const std::string& id, const std::string& payloadHash) {
    MessageView view;
    view.recipients = {registration.aiID};
    view.payloadHash = payloadHash;
    tools.listed.push_back(id);
    return tools.messages[id] = view;
  }

  RadedazAvu::InboxLoop& loop() {
    if (!loop_) {
      RadedazAvu::InboxLoopInputs inputs{tools.dispatcher(), registration, ledger, session(), processes,
                                         requiredConversationID};
      RadedazAvu::InboxLoopEnvironment environment;
      environment.now = clock.function();
      environment.monotonicNow = clock.monotonicFunction();
      environment.pause = [this](std::chrono::duration<double> interval, std::stop_token) {
        ++passesDone;
        if (betweenPasses) betweenPasses(passesDone);
        clock.advance(interval.count());
        if (passesDone >= target_) throw DevavuzIdevadid::CancellationError();
      };
      environment.retryPause = [this](std::chrono::duration<double> interval, std::stop_token stop) {
        retryPauses.push_back(interval.count());
        if (stop.stop_requested()) throw DevavuzIdevadid::CancellationError();
      };
      environment.engines = engines;
      environment.defaults = defaults;
      environment.sounds = [this](RadedazAvu::MessageDirection direction, Date, std::stop_token) {
        sounds.push_back(direction == RadedazAvu::MessageDirection::incoming ? "incoming" : "outgoing");
      };
      environment.diagnostics = [this](std::string_view line) { diagnostics.emplace_back(line); };
      environment.stopGrace = stopGrace;
      environment.lateStopWait = lateStopWait;
      environment.routes = [this] {
        if (onRoute) onRoute();
        return routes;
      };
      loop_ = std::make_unique<RadedazAvu::InboxLoop>(profile, std::move(inputs), std::move(environment));
    }
    return *loop_;
  }

  // Runs the loop from its start until it has paused after `count` passes. A loop runs once per
  // harness; tests of later passes change the script in `betweenPasses`.
  void runPasses(int count) {
    target_ = count;
    try {
      loop().run(stop_.get_token());
    } catch (const DevavuzIdevadid::CancellationError&) {
    }
  }

  std::vector<std::string> notices() const { return processes->notices(); }

  // Ends the loop at its next cancellation check, as a quitting application does.
  void requestStop() { stop_.request_stop(); }
  // The same profile, ledger and relay after the application started again: a fresh loop.
  void restart() {
    loop_.reset();
    stop_ = std::stop_source();
    passesDone = 0;
  }

  // The ledger entry of an event brought to a state under the given engine, as an earlier attempt of
  // this loop's session leaves it.
  void ledgerEntry(const std::string& id, const std::string& key, const std::string& state,
                   const DevavuzIdevadid::EngineIdentity& engine = {"codex-dizevu-worker", "1"}) {
    ledger->importEvent({id, key, registration.dizevuID}, session(), engine);
    if (state == "PRE_INVOKE") return;
    if (state == "DECLINED") {
      ledger->recordHumanDecline(key);
      return;
    }
    ledger->beginInvocation(key, true);
    if (state == "COMPLETED") {
      const DevavuzIdevadid::EngineResult result("respuesta");
      ledger->recordResult(key, result.digest(), static_cast<std::int64_t>(result.byteCount()));
    } else if (state == "AMBIGUOUS") {
      ledger->recordPossibleStartFailure(key, true);
    }
  }

  ZozoridOziza::ReplyCustodyStore custody() const { return ZozoridOziza::ReplyCustodyStore(profile.replyCustodyRoot()); }

  // The retry delay a message got in the pass that started at `passStart`; none without a deadline.
  std::optional<double> retryDelay(const std::string& id, Date passStart) {
    const auto deadline = retryDeadline(id);
    if (!deadline) return std::nullopt;
    return std::chrono::duration<double>(*deadline - passStart).count();
  }

  std::vector<std::string> updates(std::string_view state) const {
    std::vector<std::string> ids;
    for (const auto& call : tools.calls("corvane.internal.delivery.update")) {
      if (call.text("state") == state) ids.push_back(call.text("message_id"));
    }
    return ids;
  }

  // The message's retry deadline (kept on the monotonic clock) as a date of the wall clock now.
  std::optional<Date> retryDeadline(const std::string& id) {
    const auto& deadlines = loop().state().retryDeadlines;
    const auto found = deadlines.find(id);
    if (found == deadlines.end()) return std::nullopt;
    return clock.now() + std::chrono::duration_cast<Date::duration>(found->second - clock.monotonic());
  }

 private:
  std::unique_ptr<RadedazAvu::InboxLoop> loop_;
  std::stop_source stop_;
  int target_ = 0;
};

}  // namespace NodeTesting
