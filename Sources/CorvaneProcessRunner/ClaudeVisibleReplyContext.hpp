#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace CorvaneProcessRunner {

// Reads the tail of a Claude Code session's transcript ("<session id>.jsonl" at any depth below
// "projects" beside the session registry directory) to tell which pushed peer message the session
// is answering and whether it has finished its turn. Only reads; every problem (a file, owner,
// permission, size or parse problem) answers none or false. Safe on any thread.
namespace ClaudeVisibleReplyContext {

// At most this many trailing bytes of a transcript are read.
inline constexpr std::uint64_t maximumTailBytes = 33554432;

// The id of the peer message (a lower-case UUID) that the session's newest user message or queued
// command carries in a verified peer origin; none for a message typed by the person.
std::optional<std::string> currentMessageID(std::string_view sessionID,
                                            const std::filesystem::path& sessionRegistryRoot);

// True only when the session's newest deciding record is a finished assistant answer (a text
// "stop_reason" other than "tool_use").
bool conversationIsIdle(std::string_view sessionID, const std::filesystem::path& sessionRegistryRoot);

// The same two answers for a transcript file already found (no registry or directory checks).
std::optional<std::string> currentMessageID(const std::filesystem::path& transcript, std::string_view sessionID);
bool conversationIsIdle(const std::filesystem::path& transcript, std::string_view sessionID);

// The same two answers for transcript bytes already read (the tail of the file).
std::optional<std::string> currentMessageIDInTail(std::string_view tail, std::string_view sessionID);
bool conversationIsIdleInTail(std::string_view tail, std::string_view sessionID);

// One tool call of the session's model, as its MCP server got it: Claude Code names the call by the id
// of the model's tool use ("claudecode/toolUseId" in the call's "_meta") and writes that tool use into
// the transcript as the call runs. A call that names no id is the newest tool use not answered yet
// whose tool (any server's entry name: "mcp__<entry>__<name with "_" for ".">) and input are the call's.
struct ToolCall {
  std::optional<std::string> toolUseID;
  std::string tool;   // as the server names it: "corvane.message.reply"
  std::string input;  // the JSON text of the call's arguments
  // Made by the command-line mode that a shell command of the turn runs (the way to the tools until
  // the tool server is loaded), not by the tool server: its own tool use is that shell command.
  bool throughCommandLine = false;
};

// What the turn that made a tool call answers, read from the call's own tool use in the transcript
// and the records it follows (each record names the one before it, "parentUuid"), back to the
// nearest user message or queued command.
struct CallTurnReading {
  enum class Kind {
    notWritten,      // the tool use, or a record it follows, is not in the transcript (yet)
    answersMessage,  // the turn answers the verified peer message `messageID`
    answersPerson,   // the turn answers the person's own prompt, no message
    unreadable,      // the records it follows end (a new start, a cut tail) before any message
    anotherCall,     // the tool use the call names is not its own: another tool or input, or answered
  };
  Kind kind = Kind::notWritten;
  std::optional<std::string> messageID;

  bool operator==(const CallTurnReading&) const = default;
};

// The reading for a call in the session's transcript; a transcript that cannot be found or read has
// not written the call.
CallTurnReading callTurnReading(std::string_view sessionID, const ToolCall& call,
                                const std::filesystem::path& sessionRegistryRoot);
// The same for transcript bytes already read (the tail of the file).
CallTurnReading callTurnReadingInTail(std::string_view tail, std::string_view sessionID, const ToolCall& call);

// What Claude Code's "PreToolUse" hook is told before it runs a tool call: the session, the tool use,
// the "promptId" of the user record that started the turn, and the call's tool and input.
struct PreToolUse {
  std::string sessionID;
  std::string toolUseID;
  std::string promptID;
  std::string toolName;   // as the model names it: "mcp__<entry>__corvane_message_reply"
  std::string toolInput;  // JSON text

  bool operator==(const PreToolUse&) const = default;
};

// The reading for a call from what its hook was told, before the call's own tool use is written: the
// hook's record must be of the call (its id, a use of the call's tool with the call's input, in this
// session), and the turn is the user record whose "promptId" the hook names. While that record is not
// written, or a message or queued command came after it (which the turn may have taken in), the hook
// does not decide: not written.
CallTurnReading hookTurnReadingInTail(std::string_view tail, std::string_view sessionID, const ToolCall& call,
                                      const PreToolUse& hook);
CallTurnReading hookTurnReading(std::string_view sessionID, const ToolCall& call, const PreToolUse& hook,
                                const std::filesystem::path& sessionRegistryRoot);

// The transcript of the session below `projectsRoot`: the first entry of that name met in a walk
// that skips hidden entries and never follows a symbolic link; none when there is none.
std::optional<std::filesystem::path> transcriptURL(std::string_view sessionID, const std::filesystem::path& projectsRoot);

// Text that Claude Code itself inserts into the transcript as a user message.
bool isProviderTranscriptNoise(std::string_view text);

}  // namespace ClaudeVisibleReplyContext

}  // namespace CorvaneProcessRunner
