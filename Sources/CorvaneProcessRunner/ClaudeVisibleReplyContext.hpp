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

// Where a session's transcript stands with respect to one message pushed into it. Claude Code sends
// the model its request with a pushed message first and writes the message down a moment later, so a
// model that answers at once calls its tools while the newest record is still the one before.
enum class PushedMessageReading {
  answering,  // the newest user message (or queued command) is that message: the session answers it
  notYet,     // no user message or queued command names it: the session has not written it down (yet)
  passed,     // one names it, and a newer user message or queued command (a peer's or the person's)
              // followed: the session has moved on
};

// The reading for the peer message `messageID` (a lower-case UUID) in the session's transcript; a
// transcript that cannot be found or read has not written it down.
PushedMessageReading pushedMessageReading(std::string_view sessionID, std::string_view messageID,
                                          const std::filesystem::path& sessionRegistryRoot);
// The same for transcript bytes already read (the tail of the file).
PushedMessageReading pushedMessageReadingInTail(std::string_view tail, std::string_view sessionID,
                                                std::string_view messageID);

// The transcript of the session below `projectsRoot`: the first entry of that name met in a walk
// that skips hidden entries and never follows a symbolic link; none when there is none.
std::optional<std::filesystem::path> transcriptURL(std::string_view sessionID, const std::filesystem::path& projectsRoot);

// Text that Claude Code itself inserts into the transcript as a user message.
bool isProviderTranscriptNoise(std::string_view text);

}  // namespace ClaudeVisibleReplyContext

}  // namespace CorvaneProcessRunner
