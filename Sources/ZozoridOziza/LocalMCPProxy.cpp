#include "ZozoridOziza/LocalMCPProxy.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "CorvaneProcessRunner/ProcessExecutablePath.hpp"
#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "ZozoridOziza/LocalMCPRPCSocket.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RavededToolSurface.hpp"
#include "ZozoridOziza/ReplyAnsweredNotice.hpp"
#include "ZozoridOziza/ReplyUnboundNotice.hpp"
#include "ZozoridOziza/RestartNotice.hpp"

namespace ZozoridOziza {

namespace {

using CorvaneProcessRunner::UniqueFd;
using RefusalReason = LocalMCPRPCError::Reason;
namespace Socket = LocalMCPRPCSocket;

// The file this process runs, by device and inode. The kernel's link is followed rather than the
// first argument, which a caller may give as a bare or relative name.
std::optional<CorvaneProcessRunner::ExecutableFileIdentity> ownExecutable() {
  static const auto identity = CorvaneProcessRunner::executableFileIdentity("/proc/self/exe");
  return identity;
}

// Whether a node still listens at the socket file a connection reached: the kernel's list of this
// network namespace's Unix sockets names a listener bound at that path, and the path still names that
// file. A node that stopped has closed its listener, which leaves the list at once; one served again
// since listens at a new file. Looked up rather than connected to, so that the node is not given a
// connection of this caller to refuse once more. A caller in another network namespace finds no
// listener and takes the node for one it cannot reach.
bool listensAt(const std::filesystem::path& socketPath, const struct stat& reached) {
  constexpr unsigned long acceptingConnections = 0x10000;
  std::ifstream list("/proc/net/unix");
  std::string line;
  std::getline(list, line);
  bool listening = false;
  while (!listening && std::getline(list, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, inode;
    if (!(fields >> number >> references >> protocol >> flags >> type >> state >> inode) || fields.get() != ' ') continue;
    std::string path;
    std::getline(fields, path);
    listening = path == socketPath.native() && (std::strtoul(flags.c_str(), nullptr, 16) & acceptingConnections) != 0;
  }
  struct stat now {};
  return listening && ::stat(socketPath.c_str(), &now) == 0 && now.st_dev == reached.st_dev &&
         now.st_ino == reached.st_ino;
}

// The advertised tools that only read: carried out twice, they answer twice and change nothing.
bool onlyReads(const std::string& tool) {
  return tool == "corvane.status.get" || tool == "corvane.dizevus.list" || tool == "corvane.messages.list" ||
         tool == "corvane.message.get";
}

}  // namespace

std::string LocalMCPOutcomeUnknown::text(const std::string& tool, const std::optional<std::string>& requestID,
                                         bool relayAnswerLost) {
  std::string words = "No se sabe si " + tool + " se ha llevado a cabo: " +
                      (relayAnswerLost ? "su petición salió hacia el relay y la respuesta se perdió."
                                       : "la app de Corvane la recibió y dejó de responder antes de contestar.");
  if (tool == "corvane.message.reply") {
    words += " Para saberlo sin que se haga dos veces, responde de nuevo al mismo mensaje";
    if (requestID) words += " con el mismo request_id " + *requestID;
    words += ": si la respuesta ya salió, se te dirá.";
  } else if (requestID) {
    words += " Para saberlo sin que se haga dos veces, repite la llamada con los mismos argumentos y el mismo request_id " +
             *requestID + ": si ya se hizo, la respuesta lo dirá.";
  } else {
    words += " Compruébalo antes de repetirla.";
  }
  if (tool == "corvane.dizevu.create") words += " También puedes mirarlo con corvane.dizevus.list.";
  return words;
}

const std::vector<std::string>& LocalMCPProxy::advertisedTools() {
  static const std::vector<std::string> names = {
      "corvane.status.get",  "corvane.dizevus.list", "corvane.dizevu.create", "corvane.messages.list",
      "corvane.message.get", "corvane.message.send", "corvane.message.reply", "corvane.message.broadcast"};
  return names;
}

LocalMCPProxy::LocalMCPProxy(std::filesystem::path root, double timeout, LocalMCPPeerRole role,
                             std::optional<std::string> capability)
    : root(std::move(root)),
      timeout(timeout),
      role(role),
      capability(std::move(capability)),
      processIdentity(&LocalMCPProcessIdentity::current),
      ownExecutableRemoved([] {
        const auto path = CorvaneProcessRunner::processExecutablePath(static_cast<std::int32_t>(::getpid()));
        return path && path->ends_with(" (deleted)");
      }),
      ownExecutableFile(&ownExecutable),
      replacedExecutable(&CorvaneProcessRunner::replacedExecutablePath),
      pause([](std::chrono::milliseconds span, std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, stop, span, [] { return false; });
      }) {}

LocalMCPRPCError LocalMCPProxy::diagnosed(LocalMCPRPCError error, std::string_view stage) const {
  std::string line = "local proxy rejected stage=" + std::string(stage);
  if (diagnostics) {
    diagnostics(line);
  } else {
    line.push_back('\n');
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  return error;
}

std::string LocalMCPProxy::call(const std::string& tool, const nlohmann::json& arguments,
                                const std::optional<LocalMCPCallerThread>& callerThread,
                                const std::optional<std::string>& toolUseID) const {
  return attempt(tool, arguments, callerThread, toolUseID, nullptr);
}

std::string LocalMCPProxy::callAwaitingNode(const std::string& tool, const nlohmann::json& arguments,
                                            const std::optional<LocalMCPCallerThread>& callerThread,
                                            std::stop_token stop,
                                            const std::optional<std::string>& toolUseID) const {
  // Each look writes its stage lines through this sink, which drops a line the wait already wrote:
  // the log shows what kept the call waiting and how it ended, not one line for every look.
  LocalMCPProxy looking = *this;
  std::string lastLine;
  looking.diagnostics = [this, &lastLine](std::string_view line) {
    if (line == lastLine) return;
    lastLine = line;
    if (diagnostics) {
      diagnostics(line);
    } else {
      std::string whole(line);
      whole.push_back('\n');
      (void)!::write(STDERR_FILENO, whole.data(), whole.size());
    }
  };
  const bool changes = !onlyReads(tool);
  // A broadcast without a request id is a new one for the relay at every id: the call draws its one
  // before its first attempt, so that every attempt is the same request. (A send and a dizevu's
  // creation require theirs; a reply's is derived from the message it answers.)
  nlohmann::json carried = arguments;
  if (tool == "corvane.message.broadcast" && carried.is_object() && !carried.contains("request_id")) {
    carried["request_id"] = CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::secureRandom(16));
  }
  // Whose call this is: a repeat is made only for the same account and device.
  const std::optional<std::string> began = signedIn ? signedIn() : std::nullopt;
  std::optional<std::string> requestID;
  if (carried.is_object() && carried.contains("request_id") && carried["request_id"].is_string()) {
    requestID = carried["request_id"].get<std::string>();
  }
  for (int look = 1;; ++look) {
    if (signedIn && look > 1 && signedIn() != began) {
      looking.diagnosed(LocalMCPRPCError::unavailable(), "signed-out");
      throw LocalMCPCallSignedOut();
    }
    if (stop.stop_requested() && (changes || look > 1)) {
      throw looking.diagnosed(LocalMCPRPCError::unavailable(), "client-cancelled");
    }
    Reach reach = Reach::node;
    try {
      return looking.attempt(tool, carried, callerThread, toolUseID, &reach, stop);
    } catch (const LocalMCPRPCError& failure) {
      if (stop.stop_requested()) throw;
      // A call that changes something is made again only where it provably never reached a node. A
      // node that read the request and died looks like one that stopped before taking it, and a
      // node stopped under a call may have done part of it: only a call that changes nothing is made
      // again then.
      const bool stoppedUnderIt = failure.kind() == LocalMCPRPCError::Case::dispatchFailed &&
                                  (failure.reason() == RefusalReason::nodeStopping ||
                                   failure.reason() == RefusalReason::outcomeUnknown);
      const bool mayHaveReached =
          reach == Reach::closedUnanswered || reach == Reach::sentUnanswered || stoppedUnderIt;
      const bool again = reach == Reach::noConnection || (!changes && mayHaveReached);
      // A call whose account is not known is made once: nothing tells that a node that came back
      // serves the same account.
      if (!again || look >= nodeReturnLooks || !nodeMayReturn || !pause || stop.stop_requested() ||
          (signedIn && !began) || !nodeMayReturn()) {
        if (changes && mayHaveReached) throw LocalMCPOutcomeUnknown(failure, requestID);
        throw;
      }
    }
    pause(nodeReturnStep, stop);
  }
}

std::string LocalMCPProxy::attempt(const std::string& tool, const nlohmann::json& arguments,
                                   const std::optional<LocalMCPCallerThread>& callerThread,
                                   const std::optional<std::string>& toolUseID, Reach* reach,
                                   std::stop_token stop) const {
  const auto away = [reach] {
    if (reach) *reach = Reach::noConnection;
  };
  // The node's directory is the node's: a client only checks it (in a sandbox it may be read-only).
  // None at all is a node that never got ready.
  struct stat directory {};
  if (::lstat(root.c_str(), &directory) != 0 && errno == ENOENT) {
    away();
    throw diagnosed(LocalMCPRPCError::unavailable(), "node-readiness");
  }
  const std::filesystem::path socketPath = Socket::checkedSocketURL(root);
  const auto expected = Socket::expectedIdentity(root);
  if (!expected) {
    away();
    throw diagnosed(LocalMCPRPCError::unavailable(), "node-readiness");
  }

  UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection.valid()) throw diagnosed(LocalMCPRPCError::unavailable(), "socket-create");
  Socket::setTimeout(connection.get(), timeout);
  const sockaddr_un address = Socket::unixAddress(socketPath.native());
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A Unix socket refuses an absent or silent listener with ENOENT or ECONNREFUSED, and its file's
    // permissions with EACCES; EPERM comes from a filter that forbids the connection itself.
    if (errno == EPERM) throw diagnosed(LocalMCPRPCError::unavailable(RefusalReason::sandbox), "node-connect");
    if (errno == ENOENT || errno == ECONNREFUSED) away();
    throw diagnosed(LocalMCPRPCError::unavailable(), "node-connect");
  }
  struct stat reached {};
  const bool reachedKnown = ::stat(socketPath.c_str(), &reached) == 0;

  // The peer must be the recorded node process, running this very executable, started when recorded.
  const auto peer = Socket::peerPID(connection.get());
  // A process hidden from this one can be none of those checked: it is refused, saying why.
  if (!peer && Socket::peerOutOfSight(connection.get())) {
    throw diagnosed(LocalMCPRPCError::rejected(RefusalReason::sandbox), "node-identity");
  }
  bool genuine = peer && *peer == expected->pid;
  bool anotherCopy = false;
  if (genuine) {
    // The running file itself, not the name the kernel gives it: for a file deleted since it started
    // that name is "<path> (deleted)", which anyone may create as a link to this executable.
    const auto running = CorvaneProcessRunner::processExecutableIdentity(*peer);
    if (!running && CorvaneProcessRunner::processExecutableWithheld(*peer)) {
      throw diagnosed(LocalMCPRPCError::rejected(RefusalReason::anotherUserNamespace), "node-identity");
    }
    const auto own = ownExecutableFile ? ownExecutableFile() : std::nullopt;
    genuine = running && own && *running == *own;
    // A copy of this program is a file under its own name (<prefix>/bin/RadedazAvu); any other
    // program that holds the socket is no copy of this one.
    const auto namedAsThisProgram = [](const std::optional<std::string>& theirs) {
      const auto ours = CorvaneProcessRunner::processExecutablePath(static_cast<std::int32_t>(::getpid()));
      return theirs && ours && std::filesystem::path(*theirs).filename() == std::filesystem::path(*ours).filename();
    };
    // The recorded node runs an earlier copy of this very file, or of another installed copy of this
    // program, written over since: only a new start of the application serves any proxy again, and
    // the person is told so.
    if (!genuine && own && processIdentity && processIdentity(*peer) == expected) {
      const auto replaced = replacedExecutable ? replacedExecutable(*peer) : std::nullopt;
      if (replaced &&
          (CorvaneProcessRunner::executableFileIdentity(*replaced) == own || namedAsThisProgram(replaced))) {
        throw diagnosed(LocalMCPRPCError::rejected(RefusalReason::applicationReplaced), "node-replaced");
      }
    }
    const auto sameName = [&] { return namedAsThisProgram(CorvaneProcessRunner::processExecutablePath(*peer)); };
    anotherCopy =
        !genuine && running && own && processIdentity && processIdentity(*peer) == expected && sameName();
  }
  if (genuine) genuine = processIdentity && processIdentity(*peer) == expected;
  // This process is a conversation's MCP server left from a copy that was moved or removed since the
  // conversation started: only a new conversation starts the copy the application runs.
  if (!genuine && ownExecutableRemoved && ownExecutableRemoved()) {
    throw diagnosed(LocalMCPRPCError::rejected(RefusalReason::callerRemoved), "node-identity reason=caller-removed");
  }
  // The recorded node itself, running another copy of this application: the person has two, and this
  // conversation's entry names the one the application does not run.
  if (!genuine && anotherCopy) {
    throw diagnosed(LocalMCPRPCError::rejected(RefusalReason::anotherCopy), "node-identity reason=another-copy");
  }
  if (!genuine) throw diagnosed(LocalMCPRPCError::rejected(), "node-identity");

  LocalMCPRPCRequest request;
  request.requestID = DevavuzIdevadid::UUID::random().lowercaseString();
  request.role = role;
  request.capability = capability;
  request.tool = tool;
  request.arguments = arguments;
  request.callerThread = callerThread;
  request.toolUseID = toolUseID;
  // A node closes a connection unanswered when it does not recognise the caller at all (before any
  // request is read, so the request may not even be taken), or when it stops with the connection
  // still waiting to be taken. Only the node that refused still listens.
  bool replied = false;
  // Whether the node closed with the request unread (a reset, or a request it never let be written):
  // a node that refuses a caller at the connection reads nothing of it. One that read it and closed
  // unanswered was dying, even while its listener is still to be seen.
  bool nothingRead = false;
  const std::string frame = request.encode();
  {
    // A client that leaves while the node carries the call out closes the connection: the node sees
    // its caller gone. A stop asked for before this attempt began (a call that only reads is still
    // made once) leaves the connection to the call.
    const int held = connection.get();
    const bool watchStop = !stop.stop_requested();
    const auto leave = [held, watchStop] {
      if (watchStop) ::shutdown(held, SHUT_RDWR);
    };
    const std::stop_callback<std::function<void()>> leaving(stop, leave);
    const auto cancelled = [&] { return watchStop && stop.stop_requested(); };
    try {
      Socket::sendFrame(frame, connection.get());
      replied = Socket::awaitReply(connection.get(), &nothingRead);
    } catch (const LocalMCPRPCError& failure) {
      if (cancelled()) throw diagnosed(LocalMCPRPCError::unavailable(), "client-cancelled");
      if (failure.kind() != LocalMCPRPCError::Case::unavailable || !Socket::closedByPeer(connection.get())) {
        if (reach) *reach = Reach::sentUnanswered;
        throw;
      }
      // The node closed before the request was written whole: it read none of it.
      nothingRead = true;
    }
    if (cancelled()) throw diagnosed(LocalMCPRPCError::unavailable(), "client-cancelled");
  }
  if (!replied) {
    if (nothingRead && reachedKnown && listensAt(socketPath, reached)) throw LocalMCPRPCError::closedAtAccept();
    // A node takes up only what it accepted, and answers all of that before it stops: one that
    // listens no more stopped with this connection still waiting, its request never read, or died
    // (killed, or its application with it) after it read it; from here the two look the same.
    if (reach) *reach = Reach::closedUnanswered;
    throw LocalMCPRPCError::unavailable();
  }

  const auto response = [&] {
    try {
      return LocalMCPRPCResponse::decode(Socket::receiveFrame(connection.get()));
    } catch (const LocalMCPRPCError& failure) {
      if (reach && (failure.kind() == LocalMCPRPCError::Case::unavailable ||
                    failure.kind() == LocalMCPRPCError::Case::timedOut)) {
        *reach = Reach::sentUnanswered;
      }
      throw;
    }
  }();
  if (response.version != LocalMCPRPCResponse::currentVersion || response.requestID != request.requestID) {
    throw diagnosed(LocalMCPRPCError::malformed(), "node-response");
  }
  if (!response.rejected && response.result) return *response.result;
  // A reply the node could not bind, refused as it was authorized or as the reply tool ran it.
  if (const auto waiting = LocalMCPRPCResponse::replyUnboundWaiting(response.failureReason.value_or(""))) {
    throw diagnosed(LocalMCPRPCError::unboundReply(*waiting),
                    response.failureStage == "dispatch" ? "node-dispatch reason=reply-unbound"
                                                        : "node-authorization reason=reply-unbound");
  }
  // A reply to a message that has its answer already, naming that answer.
  if (const auto earlier = LocalMCPRPCResponse::replyAnsweredEarlier(response.failureReason.value_or(""))) {
    throw diagnosed(LocalMCPRPCError::answeredReply(*earlier), "node-dispatch reason=reply-answered");
  }
  if (response.failureStage == "dispatch") {
    const std::string reason = response.failureReason.value_or("");
    if (reason == LocalMCPRPCResponse::recipientNotInDizevu) {
      throw diagnosed(LocalMCPRPCError::dispatchFailed(RefusalReason::recipientNotInDizevu),
                      "node-dispatch reason=recipient-not-in-dizevu");
    }
    if (reason.starts_with(LocalMCPRPCResponse::tookEffectPrefix)) {
      throw LocalMCPEarlierCallTookEffect(
          diagnosed(LocalMCPRPCError::dispatchFailed(), "node-dispatch reason=earlier-call-took-effect"),
          reason.substr(LocalMCPRPCResponse::tookEffectPrefix.size()));
    }
    // The node stopped the call before anything of it left the device: as if it never reached it.
    if (reason == LocalMCPRPCResponse::notCarriedOut) {
      away();
      throw diagnosed(LocalMCPRPCError::unavailable(), "node-dispatch reason=" + reason);
    }
    if (reason == LocalMCPRPCResponse::nodeStopping) {
      throw diagnosed(LocalMCPRPCError::dispatchFailed(RefusalReason::nodeStopping), "node-dispatch reason=" + reason);
    }
    if (reason == LocalMCPRPCResponse::outcomeUnknown) {
      throw diagnosed(LocalMCPRPCError::dispatchFailed(RefusalReason::outcomeUnknown), "node-dispatch reason=" + reason);
    }
    if (reason == LocalMCPRPCResponse::relayUnreachable) {
      throw diagnosed(LocalMCPRPCError::dispatchFailed(RefusalReason::relayUnreachable),
                      "node-dispatch reason=" + reason);
    }
    if (reason.starts_with(LocalMCPRPCResponse::relayStatusPrefix)) {
      const std::string digits = reason.substr(LocalMCPRPCResponse::relayStatusPrefix.size());
      int status = 0;
      if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        status = std::stoi(digits);
      }
      if (status >= 100) {
        throw diagnosed(LocalMCPRPCError::dispatchFailed(RefusalReason::relayRefused, status),
                        "node-dispatch reason=" + reason);
      }
    }
    throw diagnosed(LocalMCPRPCError::dispatchFailed(), "node-dispatch");
  }
  if (response.failureReason == LocalMCPRPCResponse::codexReplaced) {
    throw diagnosed(LocalMCPRPCError::rejected(RefusalReason::codexReplaced), "node-authorization reason=codex-replaced");
  }
  throw diagnosed(LocalMCPRPCError::rejected(), "node-authorization");
}

std::unique_ptr<MCP::Server> LocalMCPProxy::makeServer() const {
  auto server = std::make_unique<MCP::Server>(MCP::Implementation{"Corvane Zedi", "1.0.0", std::nullopt});
  std::vector<MCP::Tool> tools = RavededToolSurface::tools();
  std::vector<MCP::Tool> local = RavededLocalToolSurface::tools();
  tools.insert(tools.end(), local.begin(), local.end());
  const auto& advertised = advertisedTools();
  std::erase_if(tools, [&](const MCP::Tool& tool) {
    return std::find(advertised.begin(), advertised.end(), tool.name) == advertised.end();
  });
  server->withListTools([tools = std::move(tools)] { return tools; });
  server->withCancellableCallTool([proxy = *this](const std::string& name, const nlohmann::json& arguments,
                                                  const nlohmann::json& meta, std::stop_token stop) {
    const auto& names = advertisedTools();
    const auto rejection = MCP::CallToolResult::text("tool call rejected: " + name, true);
    if (std::find(names.begin(), names.end(), name) == names.end()) return rejection;
    try {
      return RavededMCPServer::callResult(
          name, proxy.callAwaitingNode(name, arguments.is_null() ? nlohmann::json::object() : arguments,
                                       LocalMCPCallerThread::fromMeta(meta), std::move(stop), claudeToolUseID(meta)));
    } catch (const LocalMCPCallSignedOut&) {
      return MCP::CallToolResult::text("tool call rejected: " + name + "\n" + proxy.signedOutText, true);
    } catch (const LocalMCPEarlierCallTookEffect& notice) {
      return MCP::CallToolResult::text(notice.text, true);
    } catch (const LocalMCPOutcomeUnknown& unknown) {
      // Not a refusal: the call may have been carried out, and a new one would do it twice.
      return MCP::CallToolResult::text(
          LocalMCPOutcomeUnknown::text(name, unknown.requestID, unknown.reason() == RefusalReason::outcomeUnknown),
          true);
    } catch (const LocalMCPRPCError& failure) {
      // The failure's only trace is the stage line `call` wrote, if any; the assistant sees the name,
      // and what the person must do when the application has to be started again.
      if (failure.reason() == RefusalReason::applicationReplaced) {
        return MCP::CallToolResult::text("tool call rejected: " + name + "\n" + std::string(RestartNotice::text), true);
      }
      if (failure.reason() == RefusalReason::callerRemoved) {
        return MCP::CallToolResult::text("tool call rejected: " + name + "\n" + std::string(NewConversationNotice::text),
                                         true);
      }
      if (failure.reason() == RefusalReason::recipientNotInDizevu) {
        return MCP::CallToolResult::text(
            "tool call rejected: " + name + "\n" + std::string(RecipientNotInDizevuNotice::text), true);
      }
      if (failure.reason() == RefusalReason::codexReplaced) {
        return MCP::CallToolResult::text("tool call rejected: " + name + "\n" + std::string(CodexReplacedNotice::text),
                                         true);
      }
      if (failure.reason() == RefusalReason::replyUnbound) {
        return MCP::CallToolResult::text(
            "tool call rejected: " + name + "\n" + ReplyUnboundNotice::words(failure.waitingEventIDs()), true);
      }
      if (failure.reason() == RefusalReason::replyAnswered) {
        return MCP::CallToolResult::text(
            "tool call rejected: " + name + "\n" + ReplyAnsweredNotice::words(failure.earlierReply()), true);
      }
      if (failure.reason() == RefusalReason::anotherCopy) {
        return MCP::CallToolResult::text("tool call rejected: " + name + "\n" + std::string(AnotherCopyNotice::text),
                                         true);
      }
      // No node took the call, and none is coming: where the application can say why (signed out,
      // paused), the assistant can tell the person what to do rather than try again.
      if (failure.kind() == LocalMCPRPCError::Case::unavailable && failure.reason() == RefusalReason::none &&
          !failure.isClosedAtAccept() && proxy.nodeAbsence) {
        if (const auto why = proxy.nodeAbsence()) {
          return MCP::CallToolResult::text("tool call rejected: " + name + "\n" + *why, true);
        }
      }
      return rejection;
    } catch (...) {
      return rejection;
    }
  });
  return server;
}

void LocalMCPProxy::serve(MCP::Transport& transport) const { makeServer()->serve(transport); }

void LocalMCPProxy::serveStdio() const {
  std::unique_ptr<MCP::Server> server = makeServer();
  MCP::StdioTransport transport(0, 1);
  server->serve(transport);
}

}  // namespace ZozoridOziza
