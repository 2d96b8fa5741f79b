#pragma once

// What both ends of the local RPC share: the peer roles, the errors, the identity of a process run,
// the node's questions to its authorizer, and the three JSON records that travel in frames or sit
// beside the socket (request, response, ready record).

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ZozoridOziza/LocalConversationEndpoint.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"
#include "ZozoridOziza/ReplyAnsweredNotice.hpp"

namespace ZozoridOziza {

// Who is calling the node, as the client declares it.
enum class LocalMCPPeerRole { provider, sessionWatcher, backgroundWorker, command };

std::string_view rawValue(LocalMCPPeerRole role);  // "provider", "sessionWatcher", "backgroundWorker", "command"
// Exact and case-sensitive: "watcher" is no role.
std::optional<LocalMCPPeerRole> localMCPPeerRoleFromRaw(std::string_view text);

// The failures of the local RPC.
class LocalMCPRPCError : public std::exception {
 public:
  enum class Case { unavailable, timedOut, rejected, dispatchFailed, malformed };

  // The fixed name a log line gives this type.
  static constexpr std::string_view typeName = "ZozoridOziza.LocalMCPRPCError";

  // Why a call was refused before the node answered, where this process can tell more than the
  // case. Ordered by what the person is told first when two nodes refuse for different reasons.
  enum class Reason {
    none,
    // `dispatchFailed`: a message was addressed to an AI that the dizevu's latest roster does not list
    // (removed from it, or never in it).
    recipientNotInDizevu,
    // `dispatchFailed`: the node was being stopped (the application quitting, or its session closing)
    // while it carried the call out.
    nodeStopping,
    // `dispatchFailed`: the relay could not be reached (the network, a connection or a time-out).
    relayUnreachable,
    // `dispatchFailed`: the relay answered with an HTTP status that refused the call (`relayStatus`).
    relayRefused,
    // `dispatchFailed`: the call failed after the request that makes its change began to leave the
    // device; whether the change was made is not known.
    outcomeUnknown,
    // `rejected`: the node's executable could not be seen from this process, as the node runs in
    // another user namespace than its caller (a caller started in a container or a sandbox).
    anotherUserNamespace,
    // `rejected`: the node runs an earlier copy of this very executable, replaced since (the
    // application was installed again while it ran); it must be started again.
    applicationReplaced,
    // `rejected`: this process runs a copy of this application whose file was removed or moved since
    // it started (an assistant conversation's MCP server from before a move), while the node runs
    // another file: only a new conversation, which starts the copy its entry names now, reaches it.
    callerRemoved,
    // `rejected`: the node runs another copy of this application than this process does, both files
    // in place (a copy installed for oneself and one for everyone): the assistant's entry names the
    // copy the application does not run.
    anotherCopy,
    // `rejected` by the node's authorization: the caller's Codex runs a file replaced since it started
    // (an update while it ran) that the node cannot vouch for; only a new start of Codex (and of its
    // daemon) can be checked.
    codexReplaced,
    // `rejected` by the node: a reply that cannot be bound to a message waiting for its answer in the
    // caller's conversation (its turn's record does not show one in time, the turn answers the
    // person's own prompt, or that message waits no more with no answer the node knows of). Nothing
    // left. It may name the messages that do wait there (`waitingEventIDs`).
    replyUnbound,
    // `rejected` by the node: a reply to a message that has its answer already (`earlierReply`). Nothing
    // left.
    replyAnswered,
    // `unavailable` at the connection, or `rejected` at the node's identity: the sandbox this process
    // runs in refuses to connect to the node's socket (a seccomp filter) or hides the node's process
    // (a process namespace of its own), so the node can be neither reached nor checked from here.
    // Outside that sandbox the same command would reach it.
    sandbox,
  };

  static LocalMCPRPCError unavailable(Reason reason = Reason::none) {
    return LocalMCPRPCError(Case::unavailable, reason);
  }
  // `unavailable` as well for every caller that only asks whether the node took the call: the node
  // took the connection and closed it before any reply, and still listens on the same socket. That
  // is a node refusing, at the connection, a caller it does not recognise; a node that stopped under
  // the connection listens no more and is plain `unavailable`.
  static LocalMCPRPCError closedAtAccept() {
    LocalMCPRPCError error(Case::unavailable);
    error.closedAtAccept_ = true;
    return error;
  }
  static LocalMCPRPCError timedOut() { return LocalMCPRPCError(Case::timedOut); }
  static LocalMCPRPCError rejected(Reason reason = Reason::none) {
    return LocalMCPRPCError(Case::rejected, reason);
  }
  static LocalMCPRPCError dispatchFailed(Reason reason = Reason::none, int relayStatus = 0) {
    LocalMCPRPCError error(Case::dispatchFailed, reason);
    error.relayStatus_ = relayStatus;
    return error;
  }
  static LocalMCPRPCError malformed() { return LocalMCPRPCError(Case::malformed); }
  // `rejected` with `replyUnbound`, naming the events that wait for their answer in the conversation.
  static LocalMCPRPCError unboundReply(std::vector<std::string> waitingEventIDs) {
    LocalMCPRPCError error(Case::rejected, Reason::replyUnbound);
    error.waitingEventIDs_ = std::move(waitingEventIDs);
    return error;
  }

  // `rejected` with `replyAnswered`, naming the answer the message has.
  static LocalMCPRPCError answeredReply(EarlierReply earlier) {
    LocalMCPRPCError error(Case::rejected, Reason::replyAnswered);
    error.earlierReply_ = std::move(earlier);
    return error;
  }

  Case kind() const { return kind_; }
  Reason reason() const { return reason_; }
  // The relay's HTTP status for `relayRefused`; 0 otherwise.
  int relayStatus() const { return relayStatus_; }
  bool isClosedAtAccept() const { return closedAtAccept_; }
  // For `replyUnbound`: the events waiting for their answer in the caller's conversation, oldest first.
  const std::vector<std::string>& waitingEventIDs() const { return waitingEventIDs_; }
  // For `replyAnswered`: the answer the message already has.
  const EarlierReply& earlierReply() const { return earlierReply_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return caseName(); }
  // By case alone: the reason of a rejection is the caller's to tell, not a case of its own.
  bool operator==(const LocalMCPRPCError& other) const { return kind_ == other.kind_; }

 private:
  explicit LocalMCPRPCError(Case kind, Reason reason = Reason::none) : kind_(kind), reason_(reason) {}
  Case kind_;
  Reason reason_;
  int relayStatus_ = 0;
  bool closedAtAccept_ = false;
  std::vector<std::string> waitingEventIDs_;
  EarlierReply earlierReply_;
};

// A record that cannot be written as JSON (a text that is not UTF-8) or a frame that is not one of
// the records (not JSON, a member missing or of the wrong type).
class LocalMCPRPCJSONError : public std::exception {
 public:
  enum class Case { encoding, decoding };

  static constexpr std::string_view typeName = "ZozoridOziza.LocalMCPRPCJSONError";

  static LocalMCPRPCJSONError encoding(std::string reason) { return {Case::encoding, std::move(reason)}; }
  static LocalMCPRPCJSONError decoding(std::string reason) { return {Case::decoding, std::move(reason)}; }

  Case kind() const { return kind_; }
  // What was wrong, for example "keyNotFound: role"; never a value of the record.
  const std::string& reason() const { return reason_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  LocalMCPRPCJSONError(Case kind, std::string reason);
  Case kind_;
  std::string reason_;
  std::string what_;
};

// The fixed name by which a log line names an error's type ("ZozoridOziza.LocalMCPRPCError"), for the
// error types of this system; "std.exception" for another standard exception, "unknown" otherwise.
// Never a compiler's type name, so the lines stay the same across builds.
std::string localMCPErrorTypeName(const std::exception_ptr& error);

// One process run: a process id with its kernel start time, so that a reused id is told apart.
struct LocalMCPProcessIdentity {
  std::int32_t pid = 0;
  std::uint64_t startSeconds = 0;
  std::uint64_t startMicroseconds = 0;  // 0 to 999,999

  bool operator==(const LocalMCPProcessIdentity&) const = default;

  // The running process's identity from the process table; none for an id below 2 or a process
  // whose start time cannot be read.
  static std::optional<LocalMCPProcessIdentity> current(std::int32_t pid);
};

// The Codex thread a tool call names as its caller's, as the assistant's MCP client reports it in the
// call's "_meta": the thread and session ids (lower-case UUIDs) and, from its turn metadata, where the
// thread came from ("user", "subagent", …) and what started the turn ("user", "exec", …). A claim,
// not a proof: the node believes it only when the thread's host holds the thread's writer lock.
struct LocalMCPCallerThread {
  static constexpr std::size_t maximumWordLength = 64;

  std::string threadID;
  std::string sessionID;
  std::optional<std::string> threadSource;
  std::optional<std::string> turnTrigger;

  bool operator==(const LocalMCPCallerThread&) const = default;

  // From a tools/call's "_meta": "threadId" and "sessionId" must be UUIDs (kept in lower case), the
  // turn metadata ("x-codex-turn-metadata", an object or the JSON text of one) is read only for
  // "thread_source" and "turn_trigger", each kept when it is a short word; when the metadata names
  // another thread or session than the ids, nothing is taken. None when there is no thread.
  static std::optional<LocalMCPCallerThread> fromMeta(const nlohmann::json& meta);
  // A frame member: the same checks as `fromMeta`, a violation is a decoding error.
  nlohmann::json encoded() const;
  static LocalMCPCallerThread decoded(const nlohmann::json& value);
};

// The id of the model's tool use that Claude Code names in a tools/call's "_meta"
// ("claudecode/toolUseId"): 1 to 128 letters, digits, "_" and "-"; none otherwise.
std::optional<std::string> claudeToolUseID(const nlohmann::json& meta);

// What the node asks its authorizer about one call.
struct LocalMCPPeerRequest {
  std::int32_t peerPID = 0;  // read from the socket, never from the request
  LocalMCPPeerRole role = LocalMCPPeerRole::command;
  std::optional<std::string> capability;
  std::string tool;
  ToolArgumentObject arguments;
  std::optional<LocalMCPCallerThread> callerThread;
  std::optional<std::string> toolUseID;
};

// What the authorizer grants for one call.
struct LocalMCPRequestAuthorization {
  std::string permitID;  // opaque to the node; handed back in `complete`
  std::optional<LocalConversationEndpoint> conversation;

  bool operator==(const LocalMCPRequestAuthorization&) const = default;
};

// The node's three questions about its callers. Called from the accept loop and from many connection
// threads at once; an implementation guards its own state. None of the operations throws.
class LocalMCPRequestAuthorizing {
 public:
  virtual ~LocalMCPRequestAuthorizing() = default;

  // Once per accepted connection whose peer could be read, before anything is read from it. False:
  // the connection is closed without an answer.
  virtual bool acceptConnection(std::int32_t peerPID) = 0;
  // Once per request that passed the request checks. None: refused at the stage "authorization".
  virtual std::optional<LocalMCPRequestAuthorization> authorize(const LocalMCPPeerRequest& request) = 0;
  // Exactly once after every dispatch that followed a grant: succeeded when the dispatch returned a
  // result (even when the answer could not be delivered), false when it failed.
  virtual void complete(const LocalMCPRequestAuthorization& authorization, bool succeeded) = 0;
};

// The request frame: one per connection, from the client.
struct LocalMCPRPCRequest {
  static constexpr std::int64_t currentVersion = 2;

  std::int64_t version = currentVersion;
  std::string requestID;
  LocalMCPPeerRole role = LocalMCPPeerRole::command;
  std::optional<std::string> capability;
  std::string tool;
  nlohmann::json arguments = nlohmann::json::object();
  // The caller's Codex thread as its stdio server read it; an older client sends none.
  std::optional<LocalMCPCallerThread> callerThread;
  // The id of the model's tool use that a Claude Code call names (`claudeToolUseID`), frame member
  // "toolUseId"; an older client, and any other assistant, sends none.
  std::optional<std::string> toolUseID;

  // Compact JSON; "capability", "callerThread" and "toolUseId" left out when absent. Raises LocalMCPRPCJSONError::encoding for
  // arguments that are not an object or texts that are not UTF-8.
  std::string encode() const;
  // Every member required except "capability", "callerThread" and "toolUseId" (null reads as absent; a
  // tool use id not of `claudeToolUseID`'s form is a decoding error); "arguments" must be an
  // object; members not listed are ignored. Raises LocalMCPRPCJSONError::decoding.
  static LocalMCPRPCRequest decode(std::string_view bytes);
};

// The response frame: one per connection, from the node.
struct LocalMCPRPCResponse {
  static constexpr std::int64_t currentVersion = 2;
  // The request id of an answer to a request that could not be read.
  static constexpr std::string_view unreadableRequestID = "00000000-0000-0000-0000-000000000000";
  // The `failureReason` of a message addressed to an AI the dizevu does not list.
  static constexpr std::string_view recipientNotInDizevu = "recipient-not-in-dizevu";
  // The `failureReason`s of a call cut short by the node's stop, of a relay out of reach, and of a
  // relay that answered with a refusing HTTP status (this prefix, then the status in decimal).
  static constexpr std::string_view nodeStopping = "node-stopping";
  static constexpr std::string_view relayUnreachable = "relay-unreachable";
  static constexpr std::string_view relayStatusPrefix = "relay-status-";
  // The `failureReason` of a call the node stopped before anything of it left the device (its
  // caller left, or the node stops): nothing was done, and the same call may be made again.
  static constexpr std::string_view notCarriedOut = "not-carried-out";
  // The `failureReason` of a call that failed after the request that makes its change began to leave
  // the device (a cut connection, a time-out, a gateway's status): whether the change was made is not
  // known, and only the same request again can tell it without making it twice.
  static constexpr std::string_view outcomeUnknown = "outcome-unknown";
  // The `failureReason` of a call not carried out because calls its conversation left took effect
  // all the same: this prefix, then the words that tell the model so.
  static constexpr std::string_view tookEffectPrefix = "earlier-call-took-effect: ";
  // The `failureReason` of an authorization refused because the caller's Codex runs a replaced file
  // that cannot be vouched for.
  static constexpr std::string_view codexReplaced = "codex-replaced";
  // The `failureReason` of a reply refused because the node cannot tell which message it answers;
  // the events that wait in the conversation follow it as " waiting=<id>,<id>" (`replyUnboundReason`).
  static constexpr std::string_view replyUnbound = "reply-unbound";
  // At most this many waiting events are named.
  static constexpr std::size_t maximumWaitingEvents = 16;
  // "reply-unbound", then " waiting=" and the ids (32 lower-case hexadecimal characters each, at most
  // `maximumWaitingEvents`; any other is left out) separated by ",", when there are any.
  static std::string replyUnboundReason(const std::vector<std::string>& waitingEventIDs);
  // The waiting events a `failureReason` of that form names (none named: empty); none for any other
  // reason, or an id of another form.
  static std::optional<std::vector<std::string>> replyUnboundWaiting(std::string_view failureReason);
  // The `failureReason` of a reply refused because its message has an answer already: this, then
  // " request_id=<id>" and " resource_id=<id>" for the ids known (32 lower-case hexadecimal
  // characters; any other is left out), then " unseen" for an answer the node did not see leave.
  static constexpr std::string_view replyAnswered = "reply-answered";
  static std::string replyAnsweredReason(const EarlierReply& earlier);
  // The answer a `failureReason` of that form names; none for any other reason, or a part of
  // another form.
  static std::optional<EarlierReply> replyAnsweredEarlier(std::string_view failureReason);

  std::int64_t version = currentVersion;
  std::string requestID;
  std::optional<std::string> result;  // only on success
  bool rejected = false;
  std::optional<std::string> failureStage;  // only on failure: "request", "authorization", "dispatch"
  // Only on a failure the caller can act on: "recipient-not-in-dizevu", "node-stopping", "not-carried-out",
  // "relay-unreachable", "relay-status-" and the status, or "reply-answered" (dispatch); "codex-replaced"
  // or "reply-unbound" (authorization, or dispatch).
  // A caller ignores one it does not know.
  std::optional<std::string> failureReason;

  bool operator==(const LocalMCPRPCResponse&) const = default;

  std::string encode() const;
  static LocalMCPRPCResponse decode(std::string_view bytes);
};

// The content of "node-ready.json": which process run owns the node socket.
struct LocalMCPNodeReadyRecord {
  static constexpr std::int64_t currentVersion = 3;

  std::int64_t version = currentVersion;
  std::int32_t pid = 0;
  std::uint64_t processStartSeconds = 0;
  std::uint64_t processStartMicroseconds = 0;

  bool operator==(const LocalMCPNodeReadyRecord&) const = default;

  std::string encode() const;
  // Only the JSON shape is checked here; the readers decide which values they accept.
  static LocalMCPNodeReadyRecord decode(std::string_view bytes);
};

}  // namespace ZozoridOziza
