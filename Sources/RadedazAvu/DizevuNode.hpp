#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "RadedazAvu/InboxLoop.hpp"
#include "RadedazAvu/LocalNodeAuthorizer.hpp"
#include "RadedazAvu/MessageSoundFeedback.hpp"
#include "RadedazAvu/MessageSoundPlayer.hpp"
#include "RadedazAvu/NodeCommands.hpp"
#include "ZozoridOziza/CurrentConversationDetector.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"
#include "ZozoridOziza/LocalMCPRPCServer.hpp"
#include "ZozoridOziza/RavededRuntime.hpp"

namespace RadedazAvu {

// What a node takes from the world. Empty members take the running system's own.
struct DizevuNodeEnvironment {
  // Clocks, pause, engines, preferences, sounds, diagnostics and route store of every inbox loop;
  // without engines, the assistants of this computer as `commands` finds them.
  InboxLoopEnvironment loop;
  NodeCommandEnvironment commands = NodeCommandEnvironment::current();
  // The client factory, preferences and clock of the runtime that `run()` resumes.
  ZozoridOziza::DizevuProfile::RuntimeOptions runtimeOptions;
  // The process runner over the node's configuration; empty: a RealProcessRunner.
  std::function<std::shared_ptr<DevavuzIdevadid::ProcessRunning>(
      const CorvaneProcessRunner::RealProcessRunner::Configuration&)>
      processes;
  ZozoridOziza::LocalMCPRPCServerOptions server;
  LocalNodeAuthorizerEnvironment authorizer;
  // Where a session watcher looks for its conversation; empty: this process and the user's home.
  std::function<ZozoridOziza::ConversationDetectionContext()> detection;
  // The watcher's proxy time-out per call, seconds.
  double watcherCallTimeout = 30;

  // The environment of a node that a command-line mode runs in its own process ("--dizevu-node",
  // "--session-watcher"): the running system's own, with the message sounds of `sounds` played on
  // the node's own threads. Those modes have no main thread loop to post a sound to, and the
  // desktop's sound player may be called from any thread.
  static DizevuNodeEnvironment commandLine(MessageSoundFeedback& sounds);
};

// The profile node: for one provider profile, the local RPC server through which the assistants'
// MCP processes reach the running device runtime, and one inbox loop per local AI registration. The
// single place where these are put together, and the single place whose failure ends them all.
// Every entry blocks the calling thread and never returns: it throws the error that ended the node,
// or DevavuzIdevadid::CancellationError once `stop` was requested.
class DizevuNode {
 public:
  static constexpr double processTerminationGrace = 2;
  static constexpr double processDrainGrace = 5;

  DizevuNode(ZozoridOziza::DizevuProfile profile, std::string workspace, DizevuNodeEnvironment environment = {});

  const ZozoridOziza::DizevuProfile& profile() const { return profile_; }
  // The working folder the shell gives the node; nothing of the node reads it.
  const std::string& workspace() const { return workspace_; }

  // The "--dizevu-node" mode: resumes the profile's stored authority (taking its runtime lease for as
  // long as the node runs) and serves this device's primary registration.
  [[noreturn]] void run(std::stop_token stop) const;

  // Serves the runtime's local RPC and one inbox loop per registration, in the given order. A
  // registration of another provider is DizevuNodeError::unsupportedProvider before anything is
  // built. The first child that ends ends the node, after every other child has ended.
  [[noreturn]] void run(ZozoridOziza::ActiveRavededRuntime runtime,
                        std::vector<CorvaneRaveded::StoredMCPRegistration> registrations, std::stop_token stop) const;

  // The "--session-watcher" mode: one inbox loop, through the profile node's local RPC, for the
  // Claude Code conversation this process runs in, held by a lease on the conversation. A second
  // watcher of the conversation ends with DevavuzIdevadid::CancellationError.
  [[noreturn]] void runClaudeSessionWatcher(const std::string& conversationID, std::stop_token stop) const;

  // The dizevu session of a registration's inbox loop: "<dizevu id>:<profile name>", the AI and the
  // device. A node and a watcher of one profile record the same session for the same registration.
  static DevavuzIdevadid::DizevuSessionIdentity sessionIdentity(std::string_view profileName,
                                                                const CorvaneRaveded::StoredMCPRegistration& registration);

  // "corvane.message.send", "corvane.message.reply" and "corvane.message.broadcast": the completed
  // calls that play the outgoing sound.
  static bool isOutgoingMessageTool(std::string_view tool);

  static CorvaneProcessRunner::RealProcessRunner::Configuration processConfiguration();

  // What the RPC server is told after each call the runtime completed: the outgoing sound after a
  // sent, replied or broadcast message, nothing after any other tool.
  static ZozoridOziza::LocalMCPRPCServer::CompletionObserver completionObserver(MessageSoundPlayer sounds,
                                                                                std::stop_token stop);

 private:
  std::shared_ptr<DevavuzIdevadid::ProcessRunning> makeProcesses() const;
  InboxLoopEnvironment loopEnvironment() const;
  // Removes the worker sandboxes of turns that have ended, which only a crash or a quit leaves.
  void removeEndedSandboxes(DevavuzIdevadid::InvocationLedger& ledger) const;

  ZozoridOziza::DizevuProfile profile_;
  std::string workspace_;
  DizevuNodeEnvironment environment_;
};

}  // namespace RadedazAvu
