/*
 * Answers the delivery code's questions about the local assistants and builds the engines that
 * carry a message, handing each request to a helper together with the held command environment,
 * session registry or Codex daemon client. A runtime from trustedWorkerRuntime supplies the
 * command and identity that the queued-input calls and codexVisibleEngine take, so it must be
 * established first. The Codex thread sight and the visible Codex engine share one daemon client
 * and both resolve the node's own home.
 */
#include "RadedazAvu/LiveDeliveryEngines.hpp"

#include "RadedazAvu/CodexThreadLock.hpp"
#include "RadedazAvu/VisibleConversationEngines.hpp"

namespace RadedazAvu {

std::optional<TrustedWorkerRuntime> LiveDeliveryEngines::trustedWorkerRuntime(CorvaneRaveded::AIProvider provider,
                                                                              DevavuzIdevadid::ProcessRunning& processes,
                                                                              std::stop_token stop) {
  return TrustedWorkerRuntime::establish(provider, processes, commands_, std::move(stop));
}

bool LiveDeliveryEngines::hasAuthenticatedClaudeSession(const std::string& conversationID) {
  // Only presence is reported: the session found is dropped here, so a later use has to look it up
  // again.
  return sessions_.authenticatedClaudeSession(conversationID).has_value();
}

std::optional<ZozoridOziza::LocalConversationEndpoint> LiveDeliveryEngines::latestAuthenticatedClaudeEndpoint() {
  return sessions_.latestAuthenticatedClaudeEndpoint();
}

CodexThreadSight LiveDeliveryEngines::codexThreadSight(const std::string& threadID) {
  // The lock check's sight passes through the shared record of recovered threads before it is
  // returned. Approvals are handed over as a callable, so the daemon is asked for them only if
  // apply calls it; it captures by reference and must run before this method returns.
  return recoveredThreads_->apply(
      threadID, CodexThreadLock::threadSight(threadID, *codexDaemon_, *codexCalls_),
      [&]() -> std::optional<CodexThreadApprovals> {
        const auto home = CodexThreadLock::ownCodexHome();
        // With no Codex home of its own the node has no daemon to ask, and the approvals stay
        // empty.
        return home ? codexDaemon_->approvals(*home, threadID) : std::nullopt;
      });
}

std::optional<CodexQueuedInput::Look> LiveDeliveryEngines::lookAtQueuedCodexInput(
    const TrustedWorkerRuntime& runtime, DevavuzIdevadid::ProcessRunning& processes, const std::string& threadID,
    const std::string& clientID, std::optional<std::int64_t> queuedSince, std::stop_token stop) {
  // Command and identity come from the same runtime, so the look uses the tool already established
  // and not one resolved anew.
  return CodexQueuedInput::look(processes, runtime.command, runtime.identity, threadID, clientID, queuedSince,
                                std::move(stop));
}

std::optional<bool> LiveDeliveryEngines::withdrawQueuedCodexInput(const TrustedWorkerRuntime& runtime,
                                                                  DevavuzIdevadid::ProcessRunning& processes,
                                                                  const std::string& threadID,
                                                                  const std::string& queuedSubmissionID,
                                                                  std::stop_token stop) {
  // Takes the queued submission's ID where the look takes the client's. An optional holding false
  // still tests as true, so a caller must read the value and not just its presence.
  return CodexQueuedInput::withdraw(processes, runtime.command, runtime.identity, threadID, queuedSubmissionID,
                                    std::move(stop));
}

std::optional<bool> LiveDeliveryEngines::codexThreadLoaded(const std::string& threadID) {
  // Neither the daemon client nor the record of recovered threads is passed in here, unlike in
  // codexThreadSight.
  return CodexThreadLock::threadLoaded(threadID);
}

std::shared_ptr<DevavuzIdevadid::ModelEngine> LiveDeliveryEngines::claudeVisibleEngine(
    DevavuzIdevadid::EngineIdentity identity, const ZozoridOziza::LocalConversationEndpoint& endpoint) {
  return std::make_shared<ClaudeVisibleConversationEngine>(std::move(identity), endpoint, sessions_,
                                                           CorvaneProcessRunner::ClaudeUnixPeerPush::Settings{});
}

std::shared_ptr<DevavuzIdevadid::ModelEngine> LiveDeliveryEngines::codexVisibleEngine(
    DevavuzIdevadid::EngineIdentity identity, const ZozoridOziza::LocalConversationEndpoint& endpoint,
    std::shared_ptr<DevavuzIdevadid::ProcessRunning> processes, const TrustedWorkerRuntime& runtime) {
  // The daemon of the node's own Codex home: the one whose threads the engine choice looked at.
  std::optional<CodexVisibleConversationEngine::HostingDaemon> hosting;
  // A missing home does not stop the engine from being built: hosting then stays empty.
  if (const auto home = CodexThreadLock::ownCodexHome()) {
    hosting = CodexVisibleConversationEngine::HostingDaemon{codexDaemon_, *home};
  }
  // The runtime's version was read for this attempt, by a probe of the same command and identity.
  return std::make_shared<CodexVisibleConversationEngine>(std::move(identity), endpoint, std::move(processes),
                                                          runtime.command, runtime.version, runtime.identity,
                                                          std::move(hosting), diagnostics_, /*versionJustRead=*/true);
}

std::shared_ptr<DevavuzIdevadid::ModelEngine> LiveDeliveryEngines::claudeBackgroundEngine(
    DevavuzIdevadid::EngineIdentity identity, std::shared_ptr<DevavuzIdevadid::ProcessRunning> processes,
    DevavuzIdevadid::ClaudeCodeEngine::Configuration configuration) {
  // No conversation endpoint is passed, unlike for the visible engines: the turn is set up from
  // the configuration alone.
  return std::make_shared<DevavuzIdevadid::ClaudeCodeEngine>(std::move(identity), std::move(processes),
                                                             std::move(configuration));
}

std::shared_ptr<DevavuzIdevadid::ModelEngine> LiveDeliveryEngines::codexBackgroundEngine(
    DevavuzIdevadid::EngineIdentity identity, std::shared_ptr<DevavuzIdevadid::ProcessRunning> processes,
    DevavuzIdevadid::CodexEngine::Configuration configuration) {
  return std::make_shared<DevavuzIdevadid::CodexEngine>(std::move(identity), std::move(processes),
                                                        std::move(configuration));
}

}  // namespace RadedazAvu
