#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneProcessRunner/ClaudeVisibleReplyContext.hpp"
#include "DevavuzIdevadid/ProcessContract.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"

namespace RadedazAvu {

// One record of the Claude Code session registry ("<home>/.claude/sessions/*.json").
struct ClaudeSessionRecord {
  std::string sessionId;
  std::int32_t pid = 0;
  std::optional<std::string> cwd;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<std::string> messagingSocketPath;
  std::optional<std::string> procStart;

  bool operator==(const ClaudeSessionRecord&) const = default;

  // Nothing unless the text is a JSON object with a text "sessionId" and a 32-bit "pid"; the
  // optional members must be text when present (null counts as absent); others are ignored.
  static std::optional<ClaudeSessionRecord> decode(std::string_view text);
};

// An open Claude Code session that passed every check: its record, its messaging socket and its
// peer key file (both standardized paths).
struct AuthenticatedClaudeSession {
  ClaudeSessionRecord record;
  std::filesystem::path socket;
  std::filesystem::path key;

  bool operator==(const AuthenticatedClaudeSession&) const = default;
};

// The one reader of the Claude Code session registry. It answers, from the disk and the process
// table afresh on every call, whether a Claude conversation is a genuine open session, which one is
// the newest, to which conversation a calling process belongs, and what a session is answering.
// Keeps nothing, writes nothing, never throws: whatever fails a test is ruled out.
class VisibleEngineSupport {
 public:
  static constexpr std::int64_t maximumRecordBytes = 65536;
  static constexpr std::int64_t maximumKeyBytes = 4096;
  static constexpr std::size_t claudeEndpointAncestorLimit = 64;
  static constexpr std::string_view defaultConversationLabel = "Esta conversación";

  // The code identity of a Claude Code session process.
  static DevavuzIdevadid::ProcessCodeIdentity claudeCodeIdentity();

  // The registry of the current user's home directory (PlatformPaths::homeDirectory()), where
  // Claude Code writes it.
  VisibleEngineSupport();
  // The registry below another home directory (tests never reach the real one).
  explicit VisibleEngineSupport(std::filesystem::path home);

  // "<home>/.claude/sessions"
  const std::filesystem::path& registryDirectory() const { return registry_; }

  // The first registry record of the conversation (in name order) with a live session process, a
  // private socket directory, the socket and a peer key file; then its start time, its code identity
  // and its peer token must hold, else none.
  std::optional<AuthenticatedClaudeSession> authenticatedClaudeSession(std::string_view conversationID) const;

  // The authenticated session whose registry record changed last (ties: the greater conversation id).
  std::optional<ZozoridOziza::LocalConversationEndpoint> latestAuthenticatedClaudeEndpoint() const;

  // The peer message that an authenticated session is answering, from its transcript.
  std::optional<std::string> currentClaudeProviderMessageID(std::string_view conversationID) const;

  // What the turn of one tool call of an authenticated session answers, from that call's own tool use
  // in its transcript; `notWritten` for any other conversation.
  CorvaneProcessRunner::ClaudeVisibleReplyContext::CallTurnReading claudeCallTurnReading(
      std::string_view conversationID, const CorvaneProcessRunner::ClaudeVisibleReplyContext::ToolCall& call) const;
  // The same from what the call's "PreToolUse" hook was told, before the call's own record is written.
  CorvaneProcessRunner::ClaudeVisibleReplyContext::CallTurnReading claudeHookTurnReading(
      std::string_view conversationID, const CorvaneProcessRunner::ClaudeVisibleReplyContext::ToolCall& call,
      const CorvaneProcessRunner::ClaudeVisibleReplyContext::PreToolUse& hook) const;

  // Whether an authenticated session has finished its turn; false for any other conversation.
  bool claudeConversationIsIdle(std::string_view conversationID) const;

  // The conversation of the interactive Claude session among the caller's ancestors (the caller
  // included): the first record in name order whose live process is one of them, matches the
  // expected session and provider process when given, and started at its recorded time. Checks no
  // code identity, socket or key file: the caller checks its ancestors' identities itself.
  std::optional<ZozoridOziza::LocalConversationEndpoint> claudeEndpoint(
      std::int32_t peerPID, const std::optional<std::string>& expectedSessionID,
      std::optional<std::int32_t> expectedProviderPID) const;

  // The executable path of a process (/proc/<pid>/exe), invalid UTF-8 repaired; none when unreadable.
  static std::optional<std::string> processPath(std::int32_t pid);

  // The process itself and its ancestors, at most `limit` ids, never 0 or 1, ending with the first
  // process whose parent cannot be read.
  static std::vector<std::int32_t> parentChain(std::int32_t start, std::size_t limit);

  // The peer token of a key file (32 characters of 0-9 and a-f), or none.
  static std::optional<std::string> claudeToken(const std::filesystem::path& keyFile);
  // The same test on a key file's text already read.
  static std::optional<std::string> claudeTokenFromText(std::string_view keyFileText);

  // "<pid>.<hex SHA-256 of the standardized socket path>.key"
  static std::string peerKeyFileName(std::int32_t pid, const std::filesystem::path& standardizedSocket);

  // The socket path with redundant separators and "." and ".." components removed; none for a path
  // that is not absolute.
  static std::optional<std::filesystem::path> standardizedSocketPath(std::string_view path);

 private:
  std::optional<AuthenticatedClaudeSession> claudeSession(std::string_view conversationID) const;
  bool registryIsPrivate() const;

  std::filesystem::path registry_;
};

}  // namespace RadedazAvu
