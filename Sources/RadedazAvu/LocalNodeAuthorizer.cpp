#include "RadedazAvu/LocalNodeAuthorizer.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "CorvaneProcessRunner/ClaudePreToolUseStore.hpp"
#include "CorvaneProcessRunner/ProcessExecutablePath.hpp"
#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "CorvaneProcessRunner/RunningCodeSignature.hpp"
#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"
#include "RadedazAvu/BackgroundEndpoint.hpp"
#include "RadedazAvu/CodexThreadLock.hpp"
#include "RadedazAvu/LocalValues.hpp"

namespace RadedazAvu {

namespace {

using CorvaneRaveded::AIProvider;
using DevavuzIdevadid::ProcessCodeIdentity;
using ZozoridOziza::LocalConversationEndpoint;
using ZozoridOziza::LocalConversationProvider;
using ZozoridOziza::LocalMCPPeerRole;
using ZozoridOziza::LocalMCPRequestAuthorization;

constexpr std::size_t processChainLimit = 64;
constexpr double codexReplyContextTimeout = 15;

std::optional<std::filesystem::path> normalised(const std::filesystem::path& path) {
  std::error_code error;
  auto result = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return result;
}

bool contains(const std::vector<std::int32_t>& chain, std::int32_t pid) {
  return std::find(chain.begin(), chain.end(), pid) != chain.end();
}

// "Codex" for "CODEX": the first letter kept, the rest in lower case.
std::string capitalised(std::string_view wireName) {
  std::string text(wireName);
  for (std::size_t index = 1; index < text.size(); ++index) {
    if (text[index] >= 'A' && text[index] <= 'Z') text[index] = static_cast<char>(text[index] - 'A' + 'a');
  }
  return text;
}

// The JSON text of a call's arguments; "" (matching no input) where they cannot be written.
std::string argumentsText(const ZozoridOziza::ToolArgumentObject& arguments) {
  try {
    return CorvaneRaveded::StrictJSON::write(CorvaneRaveded::JSONValue::object(arguments));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

namespace LocalNodeToolPolicy {

const ToolSet& interactiveReadOnlyTools() {
  static const ToolSet tools = {"corvane.status.get",    "corvane.dizevus.list", "corvane.dizevu.create",
                                "corvane.messages.list", "corvane.message.get",  "corvane.delivery.get"};
  return tools;
}

const ToolSet& conversationTools() {
  static const ToolSet tools = {"corvane.message.send", "corvane.message.reply", "corvane.message.broadcast"};
  return tools;
}

const ToolSet& watcherTools() {
  static const ToolSet tools = {"corvane.messages.list", "corvane.message.get", "corvane.message.ack",
                                "corvane.internal.message.prepare", "corvane.internal.message.publish"};
  return tools;
}

}  // namespace LocalNodeToolPolicy

ProcessCodeIdentity LocalNodeAuthorizer::claudeCodeCLIIdentity() {
  return {"Q6L2SF6YDW", "com.anthropic.claude-code", std::nullopt};
}
ProcessCodeIdentity LocalNodeAuthorizer::claudeDesktopIdentity() {
  return {"Q6L2SF6YDW", "com.anthropic.claudefordesktop", std::nullopt};
}
ProcessCodeIdentity LocalNodeAuthorizer::codexCLIIdentity() { return {"2DC432GLL2", "codex", std::nullopt}; }
ProcessCodeIdentity LocalNodeAuthorizer::codexDesktopIdentity() {
  return {"2DC432GLL2", "com.openai.codex", std::nullopt};
}

std::string LocalNodeAuthorizer::profileName(AIProvider provider) {
  return std::string(ZozoridOziza::DizevuProfile::name(provider));
}

LocalNodeAuthorizerProfile LocalNodeAuthorizerProfile::of(const ZozoridOziza::DizevuProfile& profile) {
  return {profile.name(), profile.stateRoot(), profile.conversationRoutes()};
}

LocalNodeAuthorizer::LocalNodeAuthorizer(Profile profile, std::string codexCommand, std::string /*claudeCommand*/,
                                         Environment environment)
    : profile_(std::move(profile)),
      codexCommand_(std::move(codexCommand)),
      authorityPID_(environment.authorityPID.value_or(static_cast<std::int32_t>(::getpid()))),
      sessions_(environment.sessions ? std::move(environment.sessions)
                                     : std::make_shared<const VisibleEngineSupport>()),
      codexReplyContext_(std::move(environment.codexReplyContext)),
      codexThreadHeld_(environment.codexThreadHeld ? std::move(environment.codexThreadHeld)
                                                   : [](std::int32_t host, const std::string& thread) {
                                                       return CodexThreadLock::threadHeldBy(host, thread);
                                                     }),
      diagnostics_(std::move(environment.diagnostics)),
      digests_(environment.digests ? std::move(environment.digests) : ExecutableDigestCache::shared()),
      replyContextPause_(environment.replyContextPause
                             ? std::move(environment.replyContextPause)
                             : [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); }) {
  // The kernel's link rather than the first argument, which a caller may give as a bare or relative
  // name. An executable that cannot be resolved leaves an empty path that no caller matches.
  const std::filesystem::path own = environment.executablePath.value_or("/proc/self/exe");
  executablePath_ = normalised(own).value_or(std::filesystem::path());
  executableIdentity_ = CorvaneProcessRunner::executableFileIdentity(own);
  codexCalls_ = environment.codexCalls ? std::move(environment.codexCalls) : CodexThreadCalls::shared();
  now_ = environment.now ? std::move(environment.now) : [] { return std::chrono::system_clock::now(); };
  replacedExecutable_ = environment.executableReplaced
                            ? std::move(environment.executableReplaced)
                            : [] { return CorvaneProcessRunner::replacedExecutablePath(::getpid()).has_value(); };
}

void LocalNodeAuthorizer::writeLine(const std::string& line) const {
  if (diagnostics_) {
    diagnostics_(line);
    return;
  }
  std::string whole = line + "\n";
  (void)!::write(STDERR_FILENO, whole.data(), whole.size());
}

void LocalNodeAuthorizer::diagnostic(std::string_view stage) const {
  writeLine("local authorization rejected stage=" + std::string(stage));
}

bool LocalNodeAuthorizer::runsThisExecutable(std::int32_t pid) const {
  // The running file itself, not the name the kernel gives it: for a file deleted since it started
  // that name is "<path> (deleted)", which anyone may create as a link to this executable.
  if (!executableIdentity_) return false;
  const auto running = CorvaneProcessRunner::processExecutableIdentity(pid);
  return running && *running == *executableIdentity_;
}

void LocalNodeAuthorizer::peerExecutableRejected(std::int32_t peerPID) const {
  // A caller started from the file that now lies where this program was started from: the
  // application was installed again while it ran, and only a new start of it serves such callers.
  if (replacedExecutable_()) {
    writeLine("local authorization rejected stage=peer-executable reason=application-replaced (this application's "
              "executable was installed again while it ran; start the application again)");
    return;
  }
  // A caller whose own file is gone: an assistant's conversation still runs the MCP server of a copy
  // that was moved or removed since the conversation started, and only a new conversation starts the
  // copy its entry names now.
  if (const auto path = CorvaneProcessRunner::processExecutablePath(peerPID); path && path->ends_with(" (deleted)")) {
    writeLine("local authorization rejected stage=peer-executable reason=caller-removed (the caller runs a copy of "
              "this application that was removed or moved since it started; a new conversation of its assistant "
              "starts the installed copy)");
    return;
  }
  diagnostic("peer-executable");
}

bool LocalNodeAuthorizer::acceptConnection(std::int32_t peerPID) {
  if (!runsThisExecutable(peerPID)) {
    peerExecutableRejected(peerPID);
    return false;
  }
  // The node's own workers (a background turn's MCP server) may connect; what they may call is
  // decided per request.
  if (contains(VisibleEngineSupport::parentChain(peerPID, processChainLimit), authorityPID_)) return true;
  // A caller whose Codex cannot be vouched for is let in only to be told, at its request, why no call of
  // it is taken.
  const auto recognition = recognise(peerPID);
  return recognition.provider.has_value() || recognition.codexReplaced;
}

std::optional<AIProvider> LocalNodeAuthorizer::interactiveProvider(std::int32_t peerPID) const {
  return recognise(peerPID).provider;
}

LocalNodeAuthorizer::Recognition LocalNodeAuthorizer::recognise(std::int32_t peerPID) const {
  namespace Signature = CorvaneProcessRunner::RunningCodeSignature;
  const auto chain = VisibleEngineSupport::parentChain(peerPID, processChainLimit);
  if (contains(chain, authorityPID_)) {
    diagnostic("authority-descendant");
    return {};
  }
  std::optional<std::int32_t> codexCLI;
  std::optional<std::int32_t> claudeCLI;
  bool claudeDesktop = false;
  bool codexDesktop = false;
  bool codexReplaced = false;
  for (const auto pid : chain) {
    if (!codexCLI && !codexReplaced) {
      // The nearest Codex decides: a launcher above one that cannot be vouched for vouches for nothing.
      const auto carrying = Signature::carrying(pid, codexCLIIdentity());
      if (carrying == Signature::Carrying::carries) codexCLI = pid;
      codexReplaced = carrying == Signature::Carrying::unvouched;
    }
    if (!claudeCLI && Signature::satisfies(pid, claudeCodeCLIIdentity())) claudeCLI = pid;
    // The desktop apps have no Linux build: these identities are never carried.
    claudeDesktop = claudeDesktop || Signature::satisfies(pid, claudeDesktopIdentity());
    codexDesktop = codexDesktop || Signature::satisfies(pid, codexDesktopIdentity());
  }
  if (claudeCLI) {
    if (codexCLI) {
      diagnostic("provider-ambiguous");
      return {};
    }
    // The rule against programs run from inside the Claude desktop app's bundle has nothing to guard
    // on Linux, where that app and its bundle do not exist.
    if (sessions_->claudeEndpoint(peerPID, std::nullopt, *claudeCLI)) return {AIProvider::claude, std::nullopt};
    diagnostic("claude-registry-bind");
    return {};
  }
  // The Codex command-line tool is its own anchor on Linux: there is no desktop app to start it.
  if (codexCLI) return {AIProvider::codex, codexCLI};
  if (codexReplaced) {
    writeLine("local authorization rejected stage=provider-identity reason=codex-replaced (the caller's Codex runs "
              "a file replaced since it started that cannot be checked; Codex and its daemon must start again)");
    return {.codexReplaced = true};
  }
  if (claudeDesktop) {
    diagnostic("claude-cli-signature");
  } else if (codexDesktop) {
    diagnostic("codex-cli-signature");
  } else {
    diagnostic("provider-identity");
  }
  return {};
}

std::optional<LocalConversationEndpoint> LocalNodeAuthorizer::interactiveEndpoint(AIProvider provider,
                                                                                  std::int32_t peerPID,
                                                                                  const std::string& workspace) const {
  const auto start = CorvaneProcessRunner::RunningProcessStartIdentity::startTime(peerPID);
  if (peerPID < 2 || !start) return std::nullopt;
  const std::string wireName(CorvaneRaveded::rawValue(provider));
  const std::string text = wireName + ":" + std::to_string(peerPID) + ":" + std::to_string(start->seconds) + ":" +
                           std::to_string(start->microseconds);
  const std::string conversationID =
      DevavuzIdevadid::InvocationIdentity::stableMessageID(DevavuzIdevadid::InvocationIdentity::sha256Hex(text))
          .lowercaseString();
  const auto kind = provider == AIProvider::claude ? LocalConversationProvider::claude : LocalConversationProvider::codex;
  try {
    return LocalConversationEndpoint(kind, conversationID, workspace, "Interactive " + capitalised(wireName),
                                     nowSeconds(), std::nullopt);
  } catch (const ZozoridOziza::ConversationRouteError&) {
    return std::nullopt;
  }
}

std::optional<LocalConversationEndpoint> LocalNodeAuthorizer::callerThreadEndpoint(
    const std::optional<ZozoridOziza::LocalMCPCallerThread>& thread, std::int32_t hostPID, std::int32_t peerPID) const {
  // A headless turn's thread is no place a person reads. A person's own (root) thread is its session;
  // a sub-agent's thread is not, but its session is the person's thread that started it.
  if (!thread || thread->turnTrigger == "exec") return std::nullopt;
  std::string personThread;
  if (thread->threadID == thread->sessionID && thread->threadSource == "user") {
    personThread = thread->threadID;
  } else if (thread->threadID != thread->sessionID && thread->threadSource == "subagent") {
    personThread = thread->sessionID;
  } else {
    return std::nullopt;
  }
  const auto parsed = DevavuzIdevadid::UUID::parse(personThread);
  if (!parsed || parsed->lowercaseString() != personThread) return std::nullopt;
  // A thread the host does not hold, in the Codex home the node's app server uses, is no thread of
  // this caller's that the node could reach.
  if (!codexThreadHeld_(hostPID, personThread)) return std::nullopt;
  // A person's own thread that calls is the one on its terminal's screen: after `/new` the daemon
  // names that terminal for the old thread too, and this call tells them apart. A sub-agent's call
  // runs inside its session's turn and tells no more than that turn's start did.
  if (personThread == thread->threadID) codexCalls_->record(personThread, now_());
  // Codex starts the thread's MCP server in the thread's working folder.
  std::error_code error;
  auto workspace = std::filesystem::read_symlink("/proc/" + std::to_string(peerPID) + "/cwd", error).string();
  if (error || workspace.empty()) workspace = profile_.stateDirectory.string();
  try {
    return LocalConversationEndpoint(LocalConversationProvider::codex, personThread, workspace,
                                     std::string(VisibleEngineSupport::defaultConversationLabel), nowSeconds(),
                                     std::nullopt);
  } catch (const ZozoridOziza::ConversationRouteError&) {
    return std::nullopt;
  }
}

std::optional<LocalConversationEndpoint> LocalNodeAuthorizer::codexEndpoint(
    const ZozoridOziza::LocalMCPPeerRequest& request, std::optional<std::int32_t> hostPID) const {
  if (request.callerThread) {
    if (hostPID) {
      if (auto own = callerThreadEndpoint(request.callerThread, *hostPID, request.peerPID)) return own;
    }
    // The call names its thread, and it is none of a person's that the node can reach (a headless
    // turn, a thread of another Codex home, one not held): the profile's latest conversation is
    // another conversation, which would take this caller's answers. Its stand-in names no thread,
    // so what answers it is the worker's.
    return interactiveEndpoint(AIProvider::codex, request.peerPID, profile_.stateDirectory.string());
  }
  std::optional<LocalConversationEndpoint> latest;
  if (profile_.conversationRoutes) {
    try {
      latest = profile_.conversationRoutes->snapshot().latest;
    } catch (const std::exception&) {
      latest.reset();
    }
  }
  // Every Codex AI's worker replies in its own background endpoint, which then is the profile's
  // latest conversation: a person's caller that took it would send in the worker's name, and the
  // answer would go to a headless turn the person never sees.
  if (latest && latest->provider() == LocalConversationProvider::codex && latest->label() != BackgroundEndpoint::label) {
    return latest;
  }
  return interactiveEndpoint(AIProvider::codex, request.peerPID, profile_.stateDirectory.string());
}

std::optional<ProcessCodeIdentity> LocalNodeAuthorizer::pinnedCodexIdentity(const std::string& command) const {
  return CorvaneProcessRunner::RunningCodeSignature::authenticatedIdentity(command, codexCLIIdentity(), *digests_);
}

std::optional<LocalConversationEndpoint> LocalNodeAuthorizer::replyScopedEndpoint(
    const LocalConversationEndpoint& endpoint, AIProvider provider,
    const CorvaneProcessRunner::ClaudeVisibleReplyContext::ToolCall& call) const {
  std::optional<std::string> messageID;
  if (provider == AIProvider::claude) {
    const std::string& conversationID = endpoint.conversationID();
    if (!sessions_->authenticatedClaudeSession(conversationID)) return std::nullopt;
    messageID = claudeReplyMessage(endpoint, call);
  } else if (provider == AIProvider::codex) {
    // Only a command given as a path can be pinned to one file; a bare name could be anything on PATH.
    if (codexCommand_.find('/') == std::string::npos) return std::nullopt;
    const auto identity = pinnedCodexIdentity(codexCommand_);
    if (!identity || !codexReplyContext_) return std::nullopt;
    CorvaneProcessRunner::RealProcessRunner runner(
        CorvaneProcessRunner::RealProcessRunner::Configuration(std::vector<std::string>{}, std::nullopt, 2, 5));
    try {
      messageID = codexReplyContext_(runner, codexCommand_, *identity, endpoint.conversationID(),
                                     codexReplyContextTimeout);
    } catch (const std::exception&) {
      messageID.reset();
    }
    // The thread answers no message this node took up (the person's own prompt, or none could be
    // read): the model is told so, and how to answer a message by naming it.
    if (!messageID) refuseUnboundReply("no-answered-message", endpoint);
  }
  if (!messageID) return std::nullopt;
  try {
    return endpoint.withProviderMessageID(*messageID);
  } catch (const ZozoridOziza::ConversationRouteError&) {
    return std::nullopt;
  }
}

std::string LocalNodeAuthorizer::claudeReplyMessage(
    const LocalConversationEndpoint& endpoint, const CorvaneProcessRunner::ClaudeVisibleReplyContext::ToolCall& call) const {
  const std::string& conversationID = endpoint.conversationID();
  using Kind = CorvaneProcessRunner::ClaudeVisibleReplyContext::CallTurnReading::Kind;
  // The readings are counted as well as timed, so the wait stays bounded whatever a pause takes.
  const auto deadline = std::chrono::steady_clock::now() + claudeReplyContextWait;
  const auto readings = claudeReplyContextWait / claudeReplyContextInterval;
  for (auto reading = 0;; ++reading) {
    auto turn = sessions_->claudeCallTurnReading(conversationID, call);
    // Claude Code writes the call's own tool use only with its result when the model's answer goes on
    // after the tool block: what its "PreToolUse" hook was told before the call names the turn instead.
    if (turn.kind == Kind::notWritten && call.toolUseID) {
      const auto hook = CorvaneProcessRunner::ClaudePreToolUseStore::read(
          CorvaneProcessRunner::ClaudePreToolUseStore::folder(profile_.stateDirectory), *call.toolUseID);
      if (hook) turn = sessions_->claudeHookTurnReading(conversationID, call, *hook);
    }
    switch (turn.kind) {
      case Kind::answersMessage: return *turn.messageID;
      // The person's own prompt started the turn: whichever message waits, this reply answers none.
      case Kind::answersPerson: refuseUnboundReply("conversation-moved-on", endpoint);
      case Kind::unreadable: refuseUnboundReply("turn-unreadable", endpoint);
      case Kind::anotherCall: refuseUnboundReply("another-call", endpoint);
      case Kind::notWritten: break;
    }
    if (reading >= readings || std::chrono::steady_clock::now() >= deadline) refuseUnboundReply("call-not-written", endpoint);
    replyContextPause_(claudeReplyContextInterval);
  }
}

void LocalNodeAuthorizer::refuseUnboundReply(std::string_view reason, const LocalConversationEndpoint& endpoint) const {
  writeLine("local authorization rejected stage=reply-context reason=" + std::string(reason));
  throw unboundReply(endpoint);
}

bool LocalNodeAuthorizer::refusesAsUnbound(const ZozoridOziza::RavededToolError& error) {
  return error.kind() == ZozoridOziza::RavededToolError::Case::invalidArguments && error.text() == "current dizevu message";
}

ZozoridOziza::LocalMCPRPCError LocalNodeAuthorizer::unboundReply(const LocalConversationEndpoint& conversation) const {
  std::vector<std::string> waiting;
  if (profile_.conversationRoutes) {
    try {
      waiting = profile_.conversationRoutes->pendingInboundEvents(conversation);
    } catch (const std::exception&) {
      waiting.clear();
    }
  }
  return ZozoridOziza::LocalMCPRPCError::unboundReply(std::move(waiting));
}

std::optional<LocalMCPRequestAuthorization> LocalNodeAuthorizer::authorize(
    const ZozoridOziza::LocalMCPPeerRequest& request) {
  namespace Policy = LocalNodeToolPolicy;
  const std::int32_t peer = request.peerPID;
  if (!runsThisExecutable(peer)) {
    peerExecutableRejected(peer);
    return std::nullopt;
  }
  if (request.role == LocalMCPPeerRole::backgroundWorker) {
    diagnostic("background-role");
    return std::nullopt;
  }

  if (request.role == LocalMCPPeerRole::sessionWatcher) {
    const auto& capability = request.capability;
    const bool lowerCaseUUID = capability && DevavuzIdevadid::UUID::parse(*capability) &&
                               DevavuzIdevadid::UUID::parse(*capability)->lowercaseString() == *capability;
    if (!lowerCaseUUID) {
      diagnostic("watcher-capability");
      return std::nullopt;
    }
    const auto provider = interactiveProvider(peer);
    if (provider != AIProvider::claude) return std::nullopt;
    auto endpoint = sessions_->claudeEndpoint(peer, capability, std::nullopt);
    if (!endpoint) {
      diagnostic("watcher-registry-bind");
      return std::nullopt;
    }
    if (!Policy::watcherTools().contains(request.tool)) {
      diagnostic("watcher-scope");
      return std::nullopt;
    }
    return LocalMCPRequestAuthorization{"watcher:" + DevavuzIdevadid::UUID::random().uppercaseString(),
                                        std::move(endpoint)};
  }

  // The roles provider and command.
  const auto recognition = recognise(peer);
  if (recognition.codexReplaced) throw ZozoridOziza::LocalMCPRPCError::rejected(ZozoridOziza::LocalMCPRPCError::Reason::codexReplaced);
  const auto provider = recognition.provider;
  if (!provider) return std::nullopt;
  if (profile_.name != profileName(*provider)) {
    diagnostic("profile-mismatch");
    return std::nullopt;
  }
  std::optional<LocalConversationEndpoint> endpoint;
  if (*provider == AIProvider::claude) {
    endpoint = sessions_->claudeEndpoint(peer, std::nullopt, std::nullopt);
  } else {
    endpoint = codexEndpoint(request, recognition.codexHost);
  }
  if (!endpoint) {
    diagnostic("conversation-endpoint");
    return std::nullopt;
  }

  const std::string& tool = request.tool;
  if (tool == "corvane.internal.ai.connect") {
    if (request.role != LocalMCPPeerRole::command) {
      diagnostic("interactive-connect-scope");
      return std::nullopt;
    }
  } else if (Policy::interactiveReadOnlyTools().contains(tool)) {
  } else if (Policy::conversationTools().contains(tool)) {
    if (tool == "corvane.message.reply") {
      endpoint = replyScopedEndpoint(*endpoint, *provider,
                                     {request.toolUseID, tool, argumentsText(request.arguments),
                                      !request.toolUseID && request.role == LocalMCPPeerRole::command});
      if (!endpoint) {
        diagnostic("reply-context");
        return std::nullopt;
      }
    }
  } else {
    diagnostic("interactive-scope");
    return std::nullopt;
  }
  return LocalMCPRequestAuthorization{"interactive:" + DevavuzIdevadid::UUID::random().uppercaseString(),
                                      std::move(endpoint)};
}

void LocalNodeAuthorizer::complete(const LocalMCPRequestAuthorization& authorization, bool succeeded) {
  const auto colon = authorization.permitID.find(':');
  std::string route = colon == std::string::npos ? "unknown" : authorization.permitID.substr(0, colon);
  if (route != "interactive" && route != "watcher") route = "unknown";
  writeLine("local authorization route=" + route + " succeeded=" + (succeeded ? "true" : "false"));
}

}  // namespace RadedazAvu
