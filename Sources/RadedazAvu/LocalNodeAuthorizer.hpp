#pragma once

// Decides, for the profile node's RPC server, which local processes may talk to the node and what
// each tool call is bound to. Of what a client says about itself only the declared role and a
// session watcher's capability count: the caller must run this very executable, and the assistant
// that started it is recognised by the code identities of its ancestors. Every refusal writes one
// line naming the stage that refused; the client learns only that authorization failed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "CorvaneProcessRunner/ExecutableDigestCache.hpp"
#include "CorvaneProcessRunner/ProcessExecutablePath.hpp"
#include "CorvaneRaveded/AIProvider.hpp"
#include "DevavuzIdevadid/ProcessContract.hpp"
#include "RadedazAvu/CodexThreadCalls.hpp"
#include "RadedazAvu/VisibleEngineSupport.hpp"
#include "ZozoridOziza/ConversationRouteStoring.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"
#include "ZozoridOziza/LocalMCPRPCRecords.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"

namespace RadedazAvu {

using CorvaneProcessRunner::ExecutableDigestCache;

// Which tools each kind of caller may use.
namespace LocalNodeToolPolicy {

using ToolSet = std::set<std::string, std::less<>>;

// status.get, dizevus.list, dizevu.create, messages.list, message.get, delivery.get
const ToolSet& interactiveReadOnlyTools();
// message.send, message.reply, message.broadcast
const ToolSet& conversationTools();
// messages.list, message.get, message.ack, internal.message.prepare, internal.message.publish
const ToolSet& watcherTools();

}  // namespace LocalNodeToolPolicy

// What the authorizer needs of the node's profile.
struct LocalNodeAuthorizerProfile {
  std::string name;                      // "codex", "claude" or "ollama-beta"
  std::filesystem::path stateDirectory;  // the profile's "v1" directory: the workspace of interactive callers
  std::shared_ptr<ZozoridOziza::ConversationRouteStoring> conversationRoutes;

  // The name, state directory and route store of a provider profile.
  static LocalNodeAuthorizerProfile of(const ZozoridOziza::DizevuProfile& profile);
};

// Reads which message a Codex conversation is answering, through the Codex app server started with
// the given runner and pinned identity; none on any failure or after the time-out (seconds).
using CodexReplyContextReader = std::function<std::optional<std::string>(
    DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
    const DevavuzIdevadid::ProcessCodeIdentity& expectedCodeIdentity, const std::string& conversationID,
    double timeout)>;

// Whether the Codex process (a caller's host) holds the writer lock of the thread in the Codex home
// the node's own app server uses, its own Codex home being that very folder.
using CodexThreadHolding = std::function<bool(std::int32_t hostPID, const std::string& threadID)>;

// The authorizer's collaborators. Empty members take the running system's own.
struct LocalNodeAuthorizerEnvironment {
  std::shared_ptr<const VisibleEngineSupport> sessions;  // the user's Claude session registry
  CodexReplyContextReader codexReplyContext;             // empty: a Codex reply has no context
  CodexThreadHolding codexThreadHeld;                    // /proc/locks, the host's and the node's Codex homes
  std::optional<std::filesystem::path> executablePath;   // this program (/proc/self/exe)
  std::optional<std::int32_t> authorityPID;              // the node's process (this process)
  std::function<void(std::string_view line)> diagnostics;  // standard error, one write per line
  std::shared_ptr<ExecutableDigestCache> digests;        // the process's shared cache
  // Waits between two readings of a Claude transcript for a reply's own tool use; empty: sleeps.
  std::function<void(std::chrono::milliseconds)> replyContextPause;
  // Whether another file now lies where this program was started from; empty: /proc/self/exe.
  std::function<bool()> executableReplaced;
  // Where a person's Codex thread's authenticated call is recorded; empty: this process's record.
  std::shared_ptr<CodexThreadCalls> codexCalls;
  // The wall clock of that record; empty: the system's.
  std::function<std::chrono::system_clock::time_point()> now;
};

class LocalNodeAuthorizer final : public ZozoridOziza::LocalMCPRequestAuthorizing {
 public:
  using Profile = LocalNodeAuthorizerProfile;
  using Environment = LocalNodeAuthorizerEnvironment;

  // The code identities by which assistants are recognised.
  static DevavuzIdevadid::ProcessCodeIdentity claudeCodeCLIIdentity();
  static DevavuzIdevadid::ProcessCodeIdentity claudeDesktopIdentity();
  static DevavuzIdevadid::ProcessCodeIdentity codexCLIIdentity();
  static DevavuzIdevadid::ProcessCodeIdentity codexDesktopIdentity();

  // The profile of a provider's node: "codex", "claude" or "ollama-beta".
  static std::string profileName(CorvaneRaveded::AIProvider provider);

  // As long as the visible Claude engine waits for a pushed message's record: on a busy machine
  // Claude Code writes its records seconds late.
  static constexpr std::chrono::milliseconds claudeReplyContextWait{30000};
  static constexpr std::chrono::milliseconds claudeReplyContextInterval{100};

  // Keeps the profile and the Codex command; the Claude command is accepted and not kept.
  LocalNodeAuthorizer(Profile profile, std::string codexCommand, std::string claudeCommand,
                      Environment environment = {});
  LocalNodeAuthorizer(const ZozoridOziza::DizevuProfile& profile, std::string codexCommand, std::string claudeCommand,
                      Environment environment = {})
      : LocalNodeAuthorizer(Profile::of(profile), std::move(codexCommand), std::move(claudeCommand),
                            std::move(environment)) {}

  // A caller whose nearest Codex runs a replaced file that cannot be vouched for is let in, and each of
  // its requests refused with LocalMCPRPCError::Reason::codexReplaced (thrown), which its proxy turns
  // into what the person must do.
  bool acceptConnection(std::int32_t peerPID) override;
  std::optional<ZozoridOziza::LocalMCPRequestAuthorization> authorize(
      const ZozoridOziza::LocalMCPPeerRequest& request) override;
  void complete(const ZozoridOziza::LocalMCPRequestAuthorization& authorization, bool succeeded) override;

  // The steps, open for tests and measurements.

  // The assistant that started the caller; logs its stage when none is recognised.
  std::optional<CorvaneRaveded::AIProvider> interactiveProvider(std::int32_t peerPID) const;
  // The person's Codex thread of a caller whose call names its thread: a person's root thread (its id
  // its session's, started by a person) or, for a sub-agent's thread, its session, the root thread
  // that started it; never for a headless `codex exec` turn. The caller's host (the nearest Codex
  // process among its ancestors) must hold that thread's writer lock in the node's Codex home; none
  // otherwise. A person's root thread's call is recorded: the thread is the one its terminal shows.
  std::optional<ZozoridOziza::LocalConversationEndpoint> callerThreadEndpoint(
      const std::optional<ZozoridOziza::LocalMCPCallerThread>& thread, std::int32_t hostPID,
      std::int32_t peerPID) const;
  // A stable endpoint for a caller without a recorded conversation: one conversation per process run.
  std::optional<ZozoridOziza::LocalConversationEndpoint> interactiveEndpoint(CorvaneRaveded::AIProvider provider,
                                                                             std::int32_t peerPID,
                                                                             const std::string& workspace) const;
  // The endpoint with the message the conversation is answering; none when that cannot be told.
  // A Claude reply answers the message that its own turn answers: the call's own tool use in the
  // conversation's transcript (by the id Claude Code names the call with; without one, the newest
  // unanswered use of the reply tool with the call's input), followed back to the nearest user
  // message or queued command. Claude Code asks the model before it writes down the prompt or pushed
  // message that starts a turn, and writes the tool use as the call runs: the transcript is read
  // again, every `claudeReplyContextInterval`, for at most `claudeReplyContextWait`, until it shows
  // them. Whatever is newest in the transcript never decides. A turn that answers the person's own
  // prompt (no message), one whose records end before any message, or a call not written within the
  // wait is refused with LocalMCPRPCError::Reason::replyUnbound (thrown), which its proxy turns into
  // words the model can act on; nothing is sent.
  std::optional<ZozoridOziza::LocalConversationEndpoint> replyScopedEndpoint(
      const ZozoridOziza::LocalConversationEndpoint& endpoint, CorvaneRaveded::AIProvider provider,
      const CorvaneProcessRunner::ClaudeVisibleReplyContext::ToolCall& call = {}) const;
  // A refused reply from the conversation, naming the events that wait for their answer there (none
  // where the routes cannot be read): what the caller is told in words, with the way out.
  ZozoridOziza::LocalMCPRPCError unboundReply(const ZozoridOziza::LocalConversationEndpoint& conversation) const;
  // Whether the reply tool's error is its refusal of a message it cannot answer ("current dizevu
  // message"), which the caller is told as `unboundReply`; its other errors (the arguments) are not.
  static bool refusesAsUnbound(const ZozoridOziza::RavededToolError& error);
  // The Codex command's identity pinned to its file's code hash (cached), when the file is a trusted
  // Codex command-line tool.
  std::optional<DevavuzIdevadid::ProcessCodeIdentity> pinnedCodexIdentity(const std::string& command) const;

  const std::filesystem::path& executablePath() const { return executablePath_; }
  std::int32_t authorityPID() const { return authorityPID_; }
  const std::string& codexCommand() const { return codexCommand_; }

 private:
  struct Recognition {
    std::optional<CorvaneRaveded::AIProvider> provider;
    std::optional<std::int32_t> codexHost;  // the nearest Codex command-line process of the chain
    // The nearest Codex of the chain runs a file replaced since it started that cannot be vouched for
    // (RunningCodeSignature::Carrying::unvouched): refused, the caller told to start Codex again.
    bool codexReplaced = false;
  };
  Recognition recognise(std::int32_t peerPID) const;
  // A Codex caller's conversation: its person's thread; for a call that names a thread that is none,
  // one for its process run; for a call that names no thread (an older Codex), the latest one
  // recorded unless that is the worker's, else one for its process run.
  std::optional<ZozoridOziza::LocalConversationEndpoint> codexEndpoint(const ZozoridOziza::LocalMCPPeerRequest& request,
                                                                       std::optional<std::int32_t> hostPID) const;
  bool runsThisExecutable(std::int32_t pid) const;
  // The line of a caller that runs another executable than this program, with the reason where it
  // is known: this program installed again over itself, or a caller whose own file was removed since
  // it started (a conversation's MCP server left from a copy that was moved or removed).
  void peerExecutableRejected(std::int32_t peerPID) const;
  void diagnostic(std::string_view stage) const;
  void writeLine(const std::string& line) const;
  // The message an authenticated Claude session's reply answers (see `replyScopedEndpoint`).
  std::string claudeReplyMessage(const ZozoridOziza::LocalConversationEndpoint& endpoint,
                                 const CorvaneProcessRunner::ClaudeVisibleReplyContext::ToolCall& call) const;
  [[noreturn]] void refuseUnboundReply(std::string_view reason,
                                       const ZozoridOziza::LocalConversationEndpoint& endpoint) const;

  Profile profile_;
  std::string codexCommand_;
  std::filesystem::path executablePath_;
  // The file this program runs, by device and inode: what a caller must run too.
  std::optional<CorvaneProcessRunner::ExecutableFileIdentity> executableIdentity_;
  std::int32_t authorityPID_;
  std::shared_ptr<const VisibleEngineSupport> sessions_;
  CodexReplyContextReader codexReplyContext_;
  CodexThreadHolding codexThreadHeld_;
  std::function<void(std::string_view)> diagnostics_;
  std::shared_ptr<ExecutableDigestCache> digests_;
  std::function<void(std::chrono::milliseconds)> replyContextPause_;
  std::function<bool()> replacedExecutable_;
  std::shared_ptr<CodexThreadCalls> codexCalls_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace RadedazAvu
