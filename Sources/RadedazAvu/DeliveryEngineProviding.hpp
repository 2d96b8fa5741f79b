#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "CorvaneRaveded/AIProvider.hpp"
#include "DevavuzIdevadid/ClaudeCodeEngine.hpp"
#include "DevavuzIdevadid/CodexEngine.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"
#include "DevavuzIdevadid/ProcessContract.hpp"
#include "RadedazAvu/CodexDaemonAsking.hpp"
#include "RadedazAvu/CodexQueuedInput.hpp"
#include "RadedazAvu/TrustedWorkerRuntime.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"

namespace RadedazAvu {

// What an inbox loop needs of the assistants themselves to choose and build the engine of a turn: the
// trusted command-line tool of a provider, the open Claude Code sessions, and the engines. Nothing of
// it is cached: every attempt asks afresh.
class DeliveryEngineProviding {
 public:
  virtual ~DeliveryEngineProviding() = default;

  // The provider's tool, authenticated and version-probed for this attempt; none on any failure.
  virtual std::optional<TrustedWorkerRuntime> trustedWorkerRuntime(CorvaneRaveded::AIProvider provider,
                                                                   DevavuzIdevadid::ProcessRunning& processes,
                                                                   std::stop_token stop) = 0;

  // Whether the Claude conversation is an authenticated open session.
  virtual bool hasAuthenticatedClaudeSession(const std::string& conversationID) = 0;
  // The most recent authenticated interactive Claude session, as an endpoint.
  virtual std::optional<ZozoridOziza::LocalConversationEndpoint> latestAuthenticatedClaudeEndpoint() = 0;
  // What a person's screen shows of the thread now: shown where a live Codex holds its writer lock in
  // the Codex home the node's own app server uses, the terminal that Codex's daemon names as the
  // thread's own (the one that opened or last resumed it) still runs there, and no other loaded
  // thread names that terminal; and whether its turn runs or waits for an approval.
  virtual CodexThreadSight codexThreadSight(const std::string& threadID) = 0;

  // A message queued into a person's Codex thread, until a turn takes it: what Codex did with it (none
  // when its app server cannot be asked; `queuedSince`, in Unix seconds, bounds the turns read),
  // taking it back out of the thread's queue (true when this call removed it; none when the server
  // cannot be asked), and whether a live Codex of the node's Codex home holds the thread loaded, with
  // or without a terminal (the daemon that may run it; none when a holder cannot be vouched for).
  virtual std::optional<CodexQueuedInput::Look> lookAtQueuedCodexInput(const TrustedWorkerRuntime& runtime,
                                                                        DevavuzIdevadid::ProcessRunning& processes,
                                                                        const std::string& threadID,
                                                                        const std::string& clientID,
                                                                        std::optional<std::int64_t> queuedSince,
                                                                        std::stop_token stop) = 0;
  virtual std::optional<bool> withdrawQueuedCodexInput(const TrustedWorkerRuntime& runtime,
                                                       DevavuzIdevadid::ProcessRunning& processes,
                                                       const std::string& threadID,
                                                       const std::string& queuedSubmissionID, std::stop_token stop) = 0;
  virtual std::optional<bool> codexThreadLoaded(const std::string& threadID) = 0;

  // The engines the loop chooses among.
  virtual std::shared_ptr<DevavuzIdevadid::ModelEngine> claudeVisibleEngine(
      DevavuzIdevadid::EngineIdentity identity, const ZozoridOziza::LocalConversationEndpoint& endpoint) = 0;
  virtual std::shared_ptr<DevavuzIdevadid::ModelEngine> codexVisibleEngine(
      DevavuzIdevadid::EngineIdentity identity, const ZozoridOziza::LocalConversationEndpoint& endpoint,
      std::shared_ptr<DevavuzIdevadid::ProcessRunning> processes, const TrustedWorkerRuntime& runtime) = 0;
  virtual std::shared_ptr<DevavuzIdevadid::ModelEngine> claudeBackgroundEngine(
      DevavuzIdevadid::EngineIdentity identity, std::shared_ptr<DevavuzIdevadid::ProcessRunning> processes,
      DevavuzIdevadid::ClaudeCodeEngine::Configuration configuration) = 0;
  virtual std::shared_ptr<DevavuzIdevadid::ModelEngine> codexBackgroundEngine(
      DevavuzIdevadid::EngineIdentity identity, std::shared_ptr<DevavuzIdevadid::ProcessRunning> processes,
      DevavuzIdevadid::CodexEngine::Configuration configuration) = 0;
};

}  // namespace RadedazAvu
