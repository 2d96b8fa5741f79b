#pragma once

// The client end of the local RPC. Every process that needs the running profile node and is not the
// node itself calls through it: it finds the node by its ready record, proves that the process behind
// the socket is that node running this same executable, sends one request and returns the result
// text. `serveStdio` wraps the same call in an MCP server, so that an assistant sees the tools as its
// own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneProcessRunner/ProcessExecutablePath.hpp"
#include "ZozoridOziza/LocalMCPRPCRecords.hpp"
#include "ZozoridOziza/MCPServer.hpp"
#include "ZozoridOziza/MCPTransport.hpp"

namespace ZozoridOziza {

// A call that `callAwaitingNode` would have made again for a node that came back, ended instead: the
// account and device signed in when it began are signed in no more (a sign-out came while it waited).
class LocalMCPCallSignedOut : public std::runtime_error {
 public:
  LocalMCPCallSignedOut() : std::runtime_error("signed out during the call") {}
};

// A call that changes something, sent to a node that never answered it (the node died or stopped
// after it may have read it, or the answer did not come in time): whether it was carried out is not
// known here. `requestID` is the one a repeat of the same call carries, so that the relay takes the
// repeat as the same request; none where the call names none of its own.
struct LocalMCPOutcomeUnknown : LocalMCPRPCError {
  LocalMCPOutcomeUnknown(const LocalMCPRPCError& failure, std::optional<std::string> requestID)
      : LocalMCPRPCError(failure), requestID(std::move(requestID)) {}
  std::optional<std::string> requestID;
  // What the assistant reads: the outcome is unknown, how to learn it, and the request id that
  // repeats the call safely. `relayAnswerLost`: the node answered, its request to the relay having
  // left with no answer back, rather than the node going silent.
  static std::string text(const std::string& tool, const std::optional<std::string>& requestID,
                          bool relayAnswerLost = false);
};

// A call that changes something, not carried out because calls its conversation left unanswered
// (cancelled, or gone) took effect all the same: `text` tells the model which, before it changes
// anything more.
struct LocalMCPEarlierCallTookEffect : LocalMCPRPCError {
  LocalMCPEarlierCallTookEffect(const LocalMCPRPCError& failure, std::string text)
      : LocalMCPRPCError(failure), text(std::move(text)) {}
  std::string text;
};

// A plain value; copies share nothing, and calls of one value may run at once (each is one
// connection).
struct LocalMCPProxy {
  // A process's current start time, or none.
  using ProcessIdentityReader = std::function<std::optional<LocalMCPProcessIdentity>(std::int32_t pid)>;
  // Receives each diagnostic line without its line feed; by default it goes to standard error.
  using DiagnosticSink = std::function<void(std::string_view line)>;

  // The tools an assistant sees through `serveStdio`, in this order; nothing else is forwarded.
  static const std::vector<std::string>& advertisedTools();

  // Stores the values and the default process identity reader; touches nothing.
  LocalMCPProxy(std::filesystem::path root, double timeout, LocalMCPPeerRole role,
                std::optional<std::string> capability);

  // The node's result text for the tool. Errors: LocalMCPRPCError (with a stage line for the checks
  // the proxy makes itself, "node-readiness" for a missing rpc directory; `unavailable` without one
  // for an unsafe rpc directory: the proxy never creates or changes it), LocalMCPRPCJSONError for a
  // request that cannot be written or a response that cannot be read.
  // `callerThread` is what the assistant said of its own thread, passed on for the node to check.
  // `toolUseID` is the Claude Code tool use the call carries out, passed on for the node to read.
  std::string call(const std::string& tool, const nlohmann::json& arguments,
                   const std::optional<LocalMCPCallerThread>& callerThread = std::nullopt,
                   const std::optional<std::string>& toolUseID = std::nullopt) const;

  // `call`, made again while no node took it and the node may come back, so that a call is carried
  // out once or not at all: one that changes something only where it never reached a node (no ready
  // record, no node's directory, nothing listening at the socket), one that only reads also where a
  // node closed its connection unanswered and listens no more, or stopped while it carried the call
  // out; each only while `nodeMayReturn` says the application serves its nodes again. Every
  // `nodeReturnStep`, at most `nodeReturnLooks` times; then the last failure is thrown as `call` threw
  // it. A stage line met again in the wait is written once. A broadcast without a request id gets one
  // here, the same for every attempt.
  // `stop` says the client no longer wants the call (it cancelled it, or is gone): the wait ends, and
  // a call that changes something starts no attempt afterwards (`unavailable`, stage
  // "client-cancelled"); one that only reads still makes its first. A stop that comes while a node
  // carries the call out closes the connection, which tells the node that its caller left: the node
  // sends nothing of the call to the relay afterwards, unless its change has left the device already.
  // A call that changes something and that a node may have carried out without its answer coming
  // (the node closed the connection unanswered, stopped under it, or the answer did not come in
  // time) is thrown as LocalMCPOutcomeUnknown.
  std::string callAwaitingNode(const std::string& tool, const nlohmann::json& arguments,
                               const std::optional<LocalMCPCallerThread>& callerThread = std::nullopt,
                               std::stop_token stop = {},
                               const std::optional<std::string>& toolUseID = std::nullopt) const;

  // An MCP server "Corvane Zedi" 1.0.0 listing the advertised tools and forwarding their calls
  // through `callAwaitingNode`, each with the thread and the tool use its "_meta" names
  // (`LocalMCPCallerThread::fromMeta`, `claudeToolUseID`) and the server's stop for it; configured, not started. A call
  // that reached no node reads, after its refusal, what `nodeAbsence` says. Raises the catalogue's error when it
  // cannot be built.
  std::unique_ptr<MCP::Server> makeServer() const;
  // Serves that server on the transport until its input ends.
  void serve(MCP::Transport& transport) const;
  // Serves it on standard input and output.
  void serveStdio() const;

  std::filesystem::path root;
  double timeout;
  LocalMCPPeerRole role;
  std::optional<std::string> capability;
  ProcessIdentityReader processIdentity;
  DiagnosticSink diagnostics;
  // Whether this process's own executable was removed since it started (its kernel link names a
  // deleted file): by default read from /proc/self/exe.
  std::function<bool()> ownExecutableRemoved;
  // The file this process runs, by device and inode: by default /proc/self/exe.
  std::function<std::optional<CorvaneProcessRunner::ExecutableFileIdentity>()> ownExecutableFile;
  // The path of the file a process ran, when that file was written over since it started (the
  // kernel's link names a deleted file and another file lies at its path): by default
  // CorvaneProcessRunner::replacedExecutablePath.
  std::function<std::optional<std::string>(std::int32_t pid)> replacedExecutable;
  // Whether the node that is away is being served again: unset, `callAwaitingNode` never waits.
  std::function<bool()> nodeMayReturn;
  // Why no node is there nor coming, in words the assistant can pass on to the person (the
  // application is signed out, or paused); none when there is nothing to say.
  std::function<std::optional<std::string>()> nodeAbsence;
  // The account and device signed in now, as one text (none: nobody, a sign-out under way, or it
  // cannot be read). A call belongs to those signed in when it began: `callAwaitingNode` makes it
  // again only while the same are signed in, and otherwise ends it with `signedOutText`, so that no
  // node of the next account carries it out. Unset: not checked.
  std::function<std::optional<std::string>()> signedIn;
  // What a call cut short by a sign-out answers, after its refusal.
  std::string signedOutText;
  // Waits the given span between two looks for a node that is away, or until the stop: by default a
  // wait that the stop ends.
  std::function<void(std::chrono::milliseconds, std::stop_token)> pause;

  // As long as the connect command waits for the nodes of a running application.
  static constexpr std::chrono::milliseconds nodeReturnStep{250};
  static constexpr int nodeReturnLooks = 80;

 private:
  // Writes the stage line and returns the error of the stage.
  LocalMCPRPCError diagnosed(LocalMCPRPCError error, std::string_view stage) const;
  // How far a failed attempt got.
  enum class Reach {
    node,              // a node took the connection (and answered, refused or timed out)
    noConnection,      // no node to connect to: none ready, none listening; nothing was sent
    closedUnanswered,  // the request was sent, and the connection closed unanswered by a node that
                       // listens no more: it stopped before it took the call, or died after reading it
    sentUnanswered,    // the request was sent, and no answer could be read (a time-out, a broken
                       // connection): the node may be carrying it out still
  };
  // One call on one connection; `reach`, when given, says how far a failure got. `stop`, requested
  // while the call is on the connection, closes it and ends the call (stage "client-cancelled").
  std::string attempt(const std::string& tool, const nlohmann::json& arguments,
                      const std::optional<LocalMCPCallerThread>& callerThread,
                      const std::optional<std::string>& toolUseID, Reach* reach,
                      std::stop_token stop = {}) const;
};

}  // namespace ZozoridOziza
