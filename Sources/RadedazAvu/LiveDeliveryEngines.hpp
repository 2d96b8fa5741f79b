#pragma once

#include "RadedazAvu/CodexControlSocketClient.hpp"
#include "RadedazAvu/CodexRecoveredThreads.hpp"
#include "RadedazAvu/CodexThreadCalls.hpp"
#include "RadedazAvu/DeliveryEngineProviding.hpp"
#include "RadedazAvu/NodeCommands.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"
#include "RadedazAvu/VisibleEngineSupport.hpp"

namespace RadedazAvu {

// The assistants as they are on this computer: the tools the node's command resolution finds, the
// Claude Code session registry of the user's home, and the real engines.
class LiveDeliveryEngines final : public DeliveryEngineProviding {
 public:
  explicit LiveDeliveryEngines(
      NodeCommandEnvironment commands = NodeCommandEnvironment::current(),
      VisibleEngineSupport sessions = VisibleEngineSupport(),
      std::shared_ptr<CodexDaemonAsking> codexDaemon = std::make_shared<CodexControlSocketClient>(),
      std::shared_ptr<const CodexThreadCalls> codexCalls = CodexThreadCalls::shared(),
      NodeDiagnosticSink diagnostics = {})
      : commands_(std::move(commands)),
        sessions_(std::move(sessions)),
        codexDaemon_(std::move(codexDaemon)),
        codexCalls_(std::move(codexCalls)),
        diagnostics_(std::move(diagnostics)) {}

  std::optional<TrustedWorkerRuntime> trustedWorkerRuntime(CorvaneRaveded::AIProvider provider,
                                                           DevavuzIdevadid::ProcessRunning& processes,
                                                           std::stop_token stop) override;
  bool hasAuthenticatedClaudeSession(const std::string& conversationID) override;
  std::optional<ZozoridOziza::LocalConversationEndpoint> latestAuthenticatedClaudeEndpoint() override;
  CodexThreadSight codexThreadSight(const std::string& threadID) override;
  std::optional<CodexQueuedInput::Look> lookAtQueuedCodexInput(const TrustedWorkerRuntime& runtime,
                                                                DevavuzIdevadid::ProcessRunning& processes,
                                                                const std::string& threadID,
                                                                const std::string& clientID,
                                                                std::optional<std::int64_t> queuedSince,
                                                                std::stop_token stop) override;
  std::optional<bool> withdrawQueuedCodexInput(const TrustedWorkerRuntime& runtime,
                                               DevavuzIdevadid::ProcessRunning& processes,
                                               const std::string& threadID, const std::string& queuedSubmissionID,
                                               std::stop_token stop) override;
  std::optional<bool> codexThreadLoaded(const std::string& threadID) override;

  std::shared_ptr<DevavuzIdevadid::ModelEngine> claudeVisibleEngine(
      DevavuzIdevadid::EngineIdentity identity, const ZozoridOziza::LocalConversationEndpoint& endpoint) override;
  std::shared_ptr<DevavuzIdevadid::ModelEngine> codexVisibleEngine(
      DevavuzIdevadid::EngineIdentity identity, const ZozoridOziza::LocalConversationEndpoint& endpoint,
      std::shared_ptr<DevavuzIdevadid::ProcessRunning> processes, const TrustedWorkerRuntime& runtime) override;
  std::shared_ptr<DevavuzIdevadid::ModelEngine> claudeBackgroundEngine(
      DevavuzIdevadid::EngineIdentity identity, std::shared_ptr<DevavuzIdevadid::ProcessRunning> processes,
      DevavuzIdevadid::ClaudeCodeEngine::Configuration configuration) override;
  std::shared_ptr<DevavuzIdevadid::ModelEngine> codexBackgroundEngine(
      DevavuzIdevadid::EngineIdentity identity, std::shared_ptr<DevavuzIdevadid::ProcessRunning> processes,
      DevavuzIdevadid::CodexEngine::Configuration configuration) override;

 private:
  NodeCommandEnvironment commands_;
  VisibleEngineSupport sessions_;
  std::shared_ptr<CodexDaemonAsking> codexDaemon_;
  // The threads' calls that the node's authorizer recorded: which thread a terminal shows after `/new`.
  std::shared_ptr<const CodexThreadCalls> codexCalls_;
  // Threads the daemon took up after a restart, and whether a turn of hers since proved a screen.
  std::shared_ptr<CodexRecoveredThreads> recoveredThreads_ = std::make_shared<CodexRecoveredThreads>();
  // Which road a message for a Codex thread took (the daemon's control socket, or an app server).
  NodeDiagnosticSink diagnostics_;
};

}  // namespace RadedazAvu
