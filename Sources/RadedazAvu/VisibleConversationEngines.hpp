#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "CorvaneProcessRunner/ClaudeUnixPeerPush.hpp"
#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"
#include "DevavuzIdevadid/ProcessContract.hpp"
#include "RadedazAvu/CodexDaemonAsking.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"
#include "RadedazAvu/VisibleEngineSupport.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"

namespace RadedazAvu {

// Hands one inbound message to a Claude Code conversation open on the person's screen instead of
// running a headless turn: the preflight asks whether the linked session is open, genuine and idle;
// invoke pushes the message over the session's messaging socket. Every outcome of invoke other than a
// confirmed delivery is indeterminate, also a push that was certainly refused, so that the turn runner
// never offers the message to the session a second time on its own.
class ClaudeVisibleConversationEngine final : public DevavuzIdevadid::ModelEngine {
 public:
  // Claude Code confirms a pushed message by a receipt or, as the versions seen so far do, only by
  // writing it into its transcript as it takes it up. On a busy machine that comes seconds after
  // the push; a push given up on sooner parks a message the session did get, for good, and tells
  // the person that the task needs attention. The wait ends as soon as the confirmation is there.
  static constexpr std::int32_t receiptTimeoutMilliseconds = 30000;

  // The registry of the current user's home directory and the standard push.
  ClaudeVisibleConversationEngine(DevavuzIdevadid::EngineIdentity identity,
                                  ZozoridOziza::LocalConversationEndpoint endpoint);
  // Another registry (tests never reach the real one) and push settings.
  ClaudeVisibleConversationEngine(DevavuzIdevadid::EngineIdentity identity,
                                  ZozoridOziza::LocalConversationEndpoint endpoint,
                                  VisibleEngineSupport support,
                                  CorvaneProcessRunner::ClaudeUnixPeerPush::Settings pushSettings);

  DevavuzIdevadid::EngineIdentity identity() const override { return identity_; }
  const ZozoridOziza::LocalConversationEndpoint& endpoint() const { return endpoint_; }

  // Looks at no part of the request.
  DevavuzIdevadid::EnginePreflight preflight(const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                             std::stop_token stop = {}) override;
  // Never throws.
  DevavuzIdevadid::EngineInvocationOutcome invoke(const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                                  std::stop_token stop = {}) override;

 private:
  DevavuzIdevadid::EngineIdentity identity_;
  ZozoridOziza::LocalConversationEndpoint endpoint_;
  VisibleEngineSupport support_;
  CorvaneProcessRunner::ClaudeUnixPeerPush::Settings pushSettings_;
};

// Queues one inbound message as a user message in a linked Codex task's thread, tagged with the
// event's stable message id: one "thread/queue/add" exchange, handed to the app-server daemon that
// hosts the person's threads over its control socket, where that daemon starts the thread's turn at
// once. Only where the daemon provably got nothing of it (no socket, no listener, no answer to its
// greeting) does the same exchange go through the Codex command's own application server
// ("app-server --stdio"), which writes the input into the home's queue for the daemon to find at its
// next look, seconds later. A request the daemon may have read is never sent a second time: without
// its receipt the outcome is unknown. Every invoke failure is indeterminate: Codex may already hold
// the message. A confirmed queue receipt hands the message over: no model has it until a turn of the
// task takes it from the queue.
class CodexVisibleConversationEngine final : public DevavuzIdevadid::ModelEngine {
 public:
  static constexpr double versionTimeoutSeconds = 5;
  static constexpr double queueTimeoutSeconds = 30;
  static constexpr std::string_view handedOverReason = "queued in the linked Codex task";

  // The daemon that hosts the person's Codex threads, asked in the node's own Codex home (the home
  // whose threads the engine choice looked at).
  struct HostingDaemon {
    std::shared_ptr<CodexDaemonAsking> daemon;
    std::filesystem::path codexHome;
  };

  // Without a hosting daemon, every message goes through the application server. `diagnostics` say
  // which road a message took (standard error when empty).
  CodexVisibleConversationEngine(DevavuzIdevadid::EngineIdentity identity,
                                 ZozoridOziza::LocalConversationEndpoint endpoint,
                                 std::shared_ptr<DevavuzIdevadid::ProcessRunning> processes,
                                 std::string codexCommand, std::optional<std::string> expectedVersionOutput,
                                 std::optional<DevavuzIdevadid::ProcessCodeIdentity> expectedCodeIdentity,
                                 std::optional<HostingDaemon> hostingDaemon = std::nullopt,
                                 NodeDiagnosticSink diagnostics = {}, bool versionJustRead = false);

  DevavuzIdevadid::EngineIdentity identity() const override { return identity_; }
  const ZozoridOziza::LocalConversationEndpoint& endpoint() const { return endpoint_; }
  const std::string& codexCommand() const { return codexCommand_; }
  const std::optional<std::string>& expectedVersionOutput() const { return expectedVersionOutput_; }
  const std::optional<DevavuzIdevadid::ProcessCodeIdentity>& expectedCodeIdentity() const {
    return expectedCodeIdentity_;
  }

  // Uses only the request's timeout. Never answers held. An engine whose `expectedVersionOutput` was
  // read for this very message by a probe of the same command with the same identity
  // (`versionJustRead`) starts no second probe: each `codex --version` starts Node.js, seconds on a
  // loaded machine, on the message's road before its hand-over.
  DevavuzIdevadid::EnginePreflight preflight(const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                             std::stop_token stop = {}) override;
  // Uses the request's stable message id, prompt and timeout. Never throws. A stop before anything of
  // the message left is `notStarted`.
  DevavuzIdevadid::EngineInvocationOutcome invoke(const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                                  std::stop_token stop = {}) override;
  // Queues the message into the thread: the receipt of `thread/queue/add` may never come back.
  bool handsOver() const override { return true; }

  // The exchange for queueing, as the application server's standard input: "initialize",
  // "initialized" and request 2 "thread/queue/add", one compact line each with sorted keys; none when
  // the text has no JSON form. The daemon is given the same lines, one WebSocket message each.
  static std::optional<std::string> queueInput(std::string_view threadID,
                                               std::string_view clientUserMessageID, std::string_view prompt);

 private:
  // The app server's road, once the daemon provably got nothing; `timeout` in seconds.
  DevavuzIdevadid::EngineInvocationOutcome queueThroughAppServer(std::string input,
                                                                 const std::string& messageID, double timeout,
                                                                 std::stop_token stop);
  void note(const DevavuzIdevadid::BackgroundInvocationRequest& request, std::string_view what) const;

  DevavuzIdevadid::EngineIdentity identity_;
  ZozoridOziza::LocalConversationEndpoint endpoint_;
  std::shared_ptr<DevavuzIdevadid::ProcessRunning> processes_;
  std::string codexCommand_;
  std::optional<std::string> expectedVersionOutput_;
  std::optional<DevavuzIdevadid::ProcessCodeIdentity> expectedCodeIdentity_;
  std::optional<HostingDaemon> hostingDaemon_;
  NodeDiagnosticSink diagnostics_;
  bool versionJustRead_ = false;
};

// Which queued message a Codex task is answering now. The node queues each message into the thread
// tagged with its stable message id, and Codex lists it in the turn that takes it as a user message
// whose client id is that id. The thread's newest turn is the one that calls the reply tool:
// - one that took a message (its last user message's client id is a message's) answers that message;
// - one that Codex started to recover a turn its daemon's stop cut short (it has no user message and
//   names that turn as its root, "rootTurnId") answers the message of the turn it recovers;
// - a person's next prompt (a user message whose client id is no message's: the terminal gives each
//   typed prompt an id of its own) right after the turn that took a message, or right after a turn
//   that recovered one, answers that message: it was cut short, or its reply did not leave, and the
//   person asks again.
// Every message so found is one this very thread was given; anything else is none. Whether the
// message still waits for its answer is the reply tool's to check.
namespace CodexVisibleReplyContext {

// The thread's newest turns read for the answer: the calling turn, the one before it, and the turn a
// recovery names, a few recoveries back.
inline constexpr int turnsListed = 10;

// Whether a client id is a message the node handed to Codex, rather than a prompt a person typed.
// Empty: every client id counts as a message's.
using MessageRecognition = std::function<bool(std::string_view clientID)>;

// The messages of a ledger: the stable message id of any of its entries. A ledger that cannot be read
// counts every id as a message's, so that no prompt's reply is taken for another message's.
MessageRecognition ledgerMessages(std::shared_ptr<DevavuzIdevadid::InvocationLedger> ledger);

// Runs the application server once with "thread/turns/list"; none on any failure, and nothing is run
// unless the conversation id is a UUID in canonical lower-case text.
std::optional<std::string> currentMessageID(
    DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
    const std::optional<DevavuzIdevadid::ProcessCodeIdentity>& expectedCodeIdentity,
    std::string_view conversationID, double timeout, const MessageRecognition& isMessage = {},
    std::stop_token stop = {});

// The answer to request 2 in the server's standard output, read as described above.
std::optional<std::string> parseCurrentMessageID(std::string_view output, const MessageRecognition& isMessage = {});

// The standard input of the listing exchange; none when the text has no JSON form.
std::optional<std::string> turnsListInput(std::string_view conversationID);

}  // namespace CodexVisibleReplyContext

}  // namespace RadedazAvu
