#include "RadedazAvu/DizevuNode.hpp"

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "RadedazAvu/LiveDeliveryEngines.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"
#include "RadedazAvu/NodeDispatcher.hpp"
#include "RadedazAvu/NodeTaskGroup.hpp"
#include "RadedazAvu/RememberedToolAnswers.hpp"
#include "RadedazAvu/SessionWatcherLease.hpp"
#include "RadedazAvu/VisibleConversationEngines.hpp"
#include "RadedazAvu/WorkerSandbox.hpp"
#include "ZozoridOziza/LocalMCPProxy.hpp"

namespace RadedazAvu {

DizevuNodeEnvironment DizevuNodeEnvironment::commandLine(MessageSoundFeedback& sounds) {
  DizevuNodeEnvironment environment;
  environment.loop.sounds = [&sounds](MessageDirection direction, std::chrono::system_clock::time_point at,
                                      std::stop_token) {
    sounds.play(direction == MessageDirection::outgoing ? MessageSoundFeedback::Direction::outgoing
                                                        : MessageSoundFeedback::Direction::incoming,
                at);
  };
  return environment;
}

DizevuNode::DizevuNode(ZozoridOziza::DizevuProfile profile, std::string workspace, DizevuNodeEnvironment environment)
    : profile_(std::move(profile)), workspace_(std::move(workspace)), environment_(std::move(environment)) {}

DevavuzIdevadid::DizevuSessionIdentity DizevuNode::sessionIdentity(
    std::string_view profileName, const CorvaneRaveded::StoredMCPRegistration& registration) {
  return {registration.dizevuID + ":" + std::string(profileName), registration.aiID, registration.deviceID};
}

bool DizevuNode::isOutgoingMessageTool(std::string_view tool) {
  return tool == "corvane.message.send" || tool == "corvane.message.reply" || tool == "corvane.message.broadcast";
}

CorvaneProcessRunner::RealProcessRunner::Configuration DizevuNode::processConfiguration() {
  return CorvaneProcessRunner::RealProcessRunner::Configuration(std::nullopt, std::nullopt, processTerminationGrace,
                                                                processDrainGrace);
}

std::shared_ptr<DevavuzIdevadid::ProcessRunning> DizevuNode::makeProcesses() const {
  if (environment_.processes) return environment_.processes(processConfiguration());
  // The tool's version and login, asked on every message's road, are read again only when their files
  // change.
  return std::make_shared<RememberedToolAnswers>(
      std::make_shared<CorvaneProcessRunner::RealProcessRunner>(processConfiguration()),
      RememberedToolAnswers::sharedStore(), std::nullopt, environment_.loop.diagnostics);
}

InboxLoopEnvironment DizevuNode::loopEnvironment() const {
  InboxLoopEnvironment loop = environment_.loop;
  if (!loop.engines) {
    loop.engines = std::make_shared<LiveDeliveryEngines>(environment_.commands, VisibleEngineSupport(),
                                                         std::make_shared<CodexControlSocketClient>(),
                                                         CodexThreadCalls::shared(), loop.diagnostics);
  }
  return loop;
}

ZozoridOziza::LocalMCPRPCServer::CompletionObserver DizevuNode::completionObserver(MessageSoundPlayer sounds,
                                                                                   std::stop_token stop) {
  return [sounds = std::move(sounds), stop = std::move(stop)](const std::string& tool) {
    if (!sounds || !isOutgoingMessageTool(tool)) return;
    try {
      sounds(MessageDirection::outgoing, std::chrono::system_clock::now(), stop);
    } catch (...) {
      // A sound that cannot play changes nothing of the call.
    }
  };
}

void DizevuNode::run(std::stop_token stop) const {
  const auto coordinator = profile_.coordinator(
      [](const std::string& text) { writeStandardErrorLine("raveded diagnostic: " + text); },
      environment_.runtimeOptions);
  ZozoridOziza::ActiveRavededRuntime runtime = coordinator->resumePersistedAuthority();
  const auto registration = runtime.registrationStore()->load(CorvaneRaveded::Hex::encode(runtime.accountID()),
                                                              CorvaneRaveded::Hex::encode(runtime.deviceID()));
  run(std::move(runtime), {registration}, std::move(stop));
}

// A turn removes its own sandbox; one cut off by a crash or a quit cannot. Before its loops start, no
// turn of this node runs, and the ledger tells which messages no turn will run again, and which turn's
// starter is gone (its claim free). A gone starter's worker is gone too: the process runner ends a
// child's whole group with the process that runs it, so no worker still works in a removed sandbox.
void DizevuNode::removeEndedSandboxes(DevavuzIdevadid::InvocationLedger& ledger) const {
  std::vector<DevavuzIdevadid::DeliveryTruthRow> entries;
  try {
    entries = ledger.deliveryTruth();
  } catch (...) {
    return;  // a ledger that cannot be read tells nothing ended
  }
  const auto turnRunning = [&ledger](std::string_view key) {
    try {
      return ledger.turnInFlight(key);
    } catch (...) {
      return true;  // what cannot be told may still run
    }
  };
  for (const auto& name : WorkerSandbox::removeEnded(profile_.stateRoot(), entries, turnRunning)) {
    emitDiagnostic(environment_.loop.diagnostics, "worker sandbox of an ended turn removed name=" + name);
  }
}

void DizevuNode::run(ZozoridOziza::ActiveRavededRuntime runtime,
                     std::vector<CorvaneRaveded::StoredMCPRegistration> registrations, std::stop_token stop) const {
  for (const auto& registration : registrations) {
    if (ZozoridOziza::DizevuProfile::name(registration.provider) != profile_.name()) {
      throw DizevuNodeError::unsupportedProvider();
    }
  }
  const auto ledger = std::make_shared<DevavuzIdevadid::InvocationLedger>(profile_.ledgerRoot());
  removeEndedSandboxes(*ledger);
  // Before any call is taken: a preparation a killed node left unpublished sent nothing, and would
  // hold back the corrected call under its request id until the same words came again.
  try {
    const std::size_t released = profile_.outboundRequests()->releaseAbandonedPreparations();
    if (released > 0) {
      emitDiagnostic(environment_.loop.diagnostics,
                     "outbound preparations left unpublished released count=" + std::to_string(released));
    }
  } catch (const std::exception& failure) {
    emitDiagnostic(environment_.loop.diagnostics,
                   std::string("outbound preparations left unpublished not released error=") + failure.what());
  }
  const std::string codexCommand = NodeCommands::codexCommand(environment_.commands);

  LocalNodeAuthorizerEnvironment authorizerEnvironment = environment_.authorizer;
  if (!authorizerEnvironment.codexReplyContext) {
    // A person's prompt is told from a message by this node's own record of the messages it took up.
    authorizerEnvironment.codexReplyContext = [messages = CodexVisibleReplyContext::ledgerMessages(ledger)](
                                                  DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
                                                  const DevavuzIdevadid::ProcessCodeIdentity& identity,
                                                  const std::string& conversationID, double timeout) {
      return CodexVisibleReplyContext::currentMessageID(processes, command, identity, conversationID, timeout,
                                                        messages);
    };
  }
  const auto authorizer = std::make_shared<LocalNodeAuthorizer>(
      profile_, codexCommand, NodeCommands::claudeCommand(environment_.commands), std::move(authorizerEnvironment));

  // What a conversation's calls left behind outlives this node: the next one reads it.
  ZozoridOziza::LocalMCPRPCServer::Options serverOptions = environment_.server;
  if (serverOptions.unansweredCallsRoot.empty()) serverOptions.unansweredCallsRoot = profile_.unansweredCallsRoot();
  const ZozoridOziza::LocalMCPRPCServer server(
      profile_.rpcRoot(),
      [runtime, authorizer](std::string_view name, const ZozoridOziza::ToolArgumentObject& arguments,
                            const std::optional<ZozoridOziza::LocalConversationEndpoint>& conversation,
                            std::stop_token stop) {
        try {
          return runtime.dispatch(name, arguments, conversation, std::move(stop));
        } catch (const ZozoridOziza::RavededToolError& refusal) {
          // The reply tool found no message of the conversation that waits for this answer (wants
          // none, was not addressed here, or waits no more with no answer this node knows of): the
          // caller is told so in words, with the messages that do wait. A message whose answer the
          // node knows is refused by the tool itself, naming that answer.
          if (name != "corvane.message.reply" || !conversation || !LocalNodeAuthorizer::refusesAsUnbound(refusal)) throw;
          throw authorizer->unboundReply(*conversation);
        }
      },
      authorizer,
      completionObserver(environment_.loop.sounds, stop),
      std::move(serverOptions));
  const NodeDispatcher dispatcher = NodeDispatcher::overRuntime(runtime);

  std::vector<NodeTask> children;
  children.emplace_back([&server](std::stop_token childStop) { server.run(std::move(childStop)); });
  const InboxLoopEnvironment loopEnvironment = this->loopEnvironment();
  for (const auto& registration : registrations) {
    InboxLoopInputs inputs{dispatcher, registration, ledger, sessionIdentity(profile_.name(), registration),
                           makeProcesses(), std::nullopt};
    children.emplace_back([this, inputs = std::move(inputs), loopEnvironment](std::stop_token childStop) {
      InboxLoop(profile_, inputs, loopEnvironment).run(std::move(childStop));
    });
  }
  runNodeTaskGroup(std::move(children), std::move(stop));
}

void DizevuNode::runClaudeSessionWatcher(const std::string& conversationID, std::stop_token stop) const {
  if (profile_.name() != "claude" || !ZozoridOziza::isCanonicalLowercaseUUID(conversationID)) {
    throw DizevuNodeError::unsupportedProvider();
  }
  const auto registration = profile_.coordinator({}, environment_.runtimeOptions)->persistedRegistration();
  if (registration.provider != CorvaneRaveded::AIProvider::claude) throw DizevuNodeError::unsupportedProvider();

  // The lease comes first: a second watcher of the conversation stops before it touches the routes.
  const SessionWatcherLease lease(profile_.watchersRoot(), conversationID);
  const auto context =
      environment_.detection ? environment_.detection() : ZozoridOziza::ConversationDetectionContext::current();
  const auto endpoint = ZozoridOziza::CurrentConversationDetector::detect(profile_.name(), std::nullopt, context);
  if (!endpoint || endpoint->provider() != ZozoridOziza::LocalConversationProvider::claude ||
      endpoint->conversationID() != conversationID) {
    throw DizevuNodeError::workerStopped();
  }
  InboxLoopEnvironment loopEnvironment = this->loopEnvironment();
  if (loopEnvironment.routes) {
    loopEnvironment.routes()->bindLatest(*endpoint, stop);
  } else {
    profile_.conversationRoutes()->bindLatest(*endpoint, stop);
  }

  const auto ledger = std::make_shared<DevavuzIdevadid::InvocationLedger>(profile_.ledgerRoot());
  const NodeDispatcher dispatcher = NodeDispatcher::overProxy(ZozoridOziza::LocalMCPProxy(
      profile_.rpcRoot(), environment_.watcherCallTimeout, ZozoridOziza::LocalMCPPeerRole::sessionWatcher,
      conversationID));
  InboxLoopInputs inputs{dispatcher,      registration, ledger, sessionIdentity(profile_.name(), registration),
                         makeProcesses(), conversationID};
  InboxLoop(profile_, std::move(inputs), std::move(loopEnvironment)).run(std::move(stop));
}

}  // namespace RadedazAvu
