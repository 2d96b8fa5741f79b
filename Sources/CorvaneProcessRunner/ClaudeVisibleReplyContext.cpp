#include "CorvaneProcessRunner/ClaudeVisibleReplyContext.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "CorvaneProcessRunner/OwnerFileChecks.hpp"
#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "DevavuzIdevadid/JSONFields.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"

namespace CorvaneProcessRunner::ClaudeVisibleReplyContext {

namespace {

using DevavuzIdevadid::member;
using DevavuzIdevadid::textMemberEquals;
using nlohmann::json;

enum class TopLevelUserRecord { notUserMessage, providerNoise, userMessage };

bool canonicalLowercaseUUID(std::string_view text) {
  const auto uuid = DevavuzIdevadid::UUID::parse(text);
  return uuid && uuid->lowercaseString() == text;
}

// The last min(size, cap) bytes of a private transcript, read with positioned reads; none when the
// file is not the user's private regular file or holds nothing.
std::optional<std::string> transcriptTail(const std::filesystem::path& transcript) {
  UniqueFd fd(::open(transcript.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !OwnerFileChecks::ownerPrivateRegular(info) || info.st_size < 1) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t length = std::min(size, maximumTailBytes);
  std::string tail(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < tail.size()) {
    const ssize_t count = ::pread(fd.get(), tail.data() + done, tail.size() - done,
                                  static_cast<off_t>(size - length + done));
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  if (done < 1) return std::nullopt;
  tail.resize(done);
  return tail;
}

// Visits the records of the session from the newest to the oldest until `visit` returns an answer.
template <class Answer, class Visit>
std::optional<Answer> newestDeciding(std::string_view tail, std::string_view sessionID, Visit visit) {
  std::size_t end = tail.size();
  while (end > 0) {
    const std::size_t newline = tail.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    const std::string_view piece(tail.data() + begin, end - begin);
    end = newline == std::string::npos ? 0 : newline;
    if (piece.empty()) continue;
    const json record = json::parse(piece, nullptr, false);
    // A torn line (the cut first piece of a partial tail, a line still being written) is no object.
    if (record.is_discarded() || !record.is_object() || !textMemberEquals(record, "sessionId", sessionID)) continue;
    if (auto answer = visit(record)) return answer;
  }
  return std::nullopt;
}

// A command the person queued while the session was busy; it carries its own origin.
bool isQueuedCommand(const json& record) {
  if (!textMemberEquals(record, "type", "attachment")) return false;
  const json* attachment = member(record, "attachment");
  return attachment != nullptr && attachment->is_object() && textMemberEquals(*attachment, "type", "queued_command");
}

// The user message of a "user" record with role "user", or null.
const json* userMessage(const json& record) {
  if (!textMemberEquals(record, "type", "user")) return nullptr;
  const json* message = member(record, "message");
  if (message == nullptr || !message->is_object() || !textMemberEquals(*message, "role", "user")) return nullptr;
  return message;
}

TopLevelUserRecord topLevelUserRecord(const json& message) {
  const json* content = member(message, "content");
  if (content == nullptr) return TopLevelUserRecord::notUserMessage;
  if (content->is_string()) {
    return isProviderTranscriptNoise(content->get_ref<const std::string&>()) ? TopLevelUserRecord::providerNoise
                                                                              : TopLevelUserRecord::userMessage;
  }
  if (!content->is_array()) return TopLevelUserRecord::notUserMessage;
  // Only a list of objects is a message's content; a list holding anything else is of another shape.
  for (const auto& item : *content) {
    if (!item.is_object()) return TopLevelUserRecord::notUserMessage;
  }
  std::vector<const json*> remaining;
  for (const auto& item : *content) {
    if (textMemberEquals(item, "type", "tool_result")) continue;
    remaining.push_back(&item);
  }
  if (remaining.empty()) return TopLevelUserRecord::notUserMessage;
  for (const json* item : remaining) {
    const json* text = member(*item, "text");
    const bool textItem = !item->empty() && textMemberEquals(*item, "type", "text") &&
                          text != nullptr && text->is_string();
    if (!textItem) return TopLevelUserRecord::userMessage;
    if (!isProviderTranscriptNoise(text->get_ref<const std::string&>())) return TopLevelUserRecord::userMessage;
  }
  return TopLevelUserRecord::providerNoise;
}

// The id of a message that Claude Code received over its messaging socket from a process it
// verified; none for anything typed by the person or not fully verified.
std::optional<std::string> authenticatedPeerMessageID(const json* origin) {
  if (origin == nullptr || !origin->is_object() || origin->empty()) return std::nullopt;
  if (!textMemberEquals(*origin, "kind", "peer")) return std::nullopt;
  const json* messageID = member(*origin, "msg_id");
  if (messageID == nullptr || !messageID->is_string() ||
      !canonicalLowercaseUUID(messageID->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  const json* peer = member(*origin, "verifiedPeerPid");
  const auto peerPID = peer != nullptr ? DevavuzIdevadid::truncatedInt32(*peer) : std::nullopt;
  if (!peerPID || *peerPID <= 1) return std::nullopt;
  const json* from = member(*origin, "from");
  if (from == nullptr || !from->is_string() || !from->get_ref<const std::string&>().starts_with("uds:")) {
    return std::nullopt;
  }
  return messageID->get<std::string>();
}

// A record that decides which message the session answers: a queued command or a user message of
// real text. The outer optional says it decides; the inner one is the verified peer message id it
// carries (none for the person's own).
std::optional<std::optional<std::string>> deciding(const json& record) {
  if (isQueuedCommand(record)) return authenticatedPeerMessageID(member(*member(record, "attachment"), "origin"));
  if (const json* message = userMessage(record)) {
    if (topLevelUserRecord(*message) == TopLevelUserRecord::userMessage) {
      return authenticatedPeerMessageID(member(record, "origin"));
    }
  }
  return std::nullopt;
}

// The transcript of a valid session id below a private registry root, or none.
std::optional<std::filesystem::path> locateTranscript(std::string_view sessionID,
                                                      const std::filesystem::path& sessionRegistryRoot) {
  if (!canonicalLowercaseUUID(sessionID)) return std::nullopt;
  if (!OwnerFileChecks::ownerPrivateDirectory(sessionRegistryRoot)) return std::nullopt;
  std::filesystem::path registry = sessionRegistryRoot;
  if (!registry.has_filename()) registry = registry.parent_path();  // a trailing separator
  const auto transcript = transcriptURL(sessionID, registry.parent_path() / "projects");
  if (!transcript) return std::nullopt;
  const auto info = OwnerFileChecks::entryStatus(*transcript);
  if (!info || !OwnerFileChecks::ownerPrivateRegular(*info)) return std::nullopt;
  return transcript;
}

}  // namespace

bool isProviderTranscriptNoise(std::string_view raw) {
  const std::string_view text = DevavuzIdevadid::trimmingWhitespaceAndNewlines(raw);
  if (text == "[Request interrupted by user]" || text == "[Request interrupted by user for tool use]") return true;
  if (text.starts_with("<command-name>") && text.ends_with("</command-name>")) return true;
  if (text.starts_with("<local-command-")) {
    const auto close = text.find('>');
    if (close == std::string_view::npos) return false;
    const std::string_view tag = text.substr(1, close - 1);
    return !tag.empty() && text.ends_with("</" + std::string(tag) + ">");
  }
  return false;
}

std::optional<std::filesystem::path> transcriptURL(std::string_view sessionID, const std::filesystem::path& projectsRoot) {
  const std::string target = std::string(sessionID) + ".jsonl";
  // Depth first, entries of each directory in name order; links are never followed, so a loop of
  // links cannot trap the walk.
  std::vector<std::filesystem::path> pending{projectsRoot};
  while (!pending.empty()) {
    const std::filesystem::path directory = pending.back();
    pending.pop_back();
    const auto names = OwnerFileChecks::sortedNames(directory);
    if (!names) continue;
    std::vector<std::filesystem::path> subdirectories;
    for (const auto& name : *names) {
      if (name.starts_with(".")) continue;
      const std::filesystem::path entry = directory / name;
      if (name == target) return entry;
      const auto info = OwnerFileChecks::entryStatus(entry);
      if (info && S_ISDIR(info->st_mode)) subdirectories.push_back(entry);
    }
    // Subdirectories are visited before later siblings of their parent, first name first.
    pending.insert(pending.end(), subdirectories.rbegin(), subdirectories.rend());
  }
  return std::nullopt;
}

std::optional<std::string> currentMessageID(const std::filesystem::path& transcript, std::string_view sessionID) {
  const auto tail = transcriptTail(transcript);
  if (!tail) return std::nullopt;
  return currentMessageIDInTail(*tail, sessionID);
}

std::optional<std::string> currentMessageIDInTail(std::string_view tail, std::string_view sessionID) {
  // The outer optional says a record decided; the inner one is its answer.
  const auto decided = newestDeciding<std::optional<std::string>>(tail, sessionID, deciding);
  return decided ? *decided : std::nullopt;
}

PushedMessageReading pushedMessageReadingInTail(std::string_view tail, std::string_view sessionID,
                                                std::string_view messageID) {
  // From the newest record back: the first deciding record tells whether the session answers the
  // message now; an older one that names it tells that the session has moved on since.
  bool newest = true;
  const auto found = newestDeciding<PushedMessageReading>(
      tail, sessionID, [&](const json& record) -> std::optional<PushedMessageReading> {
        const auto decided = deciding(record);
        if (!decided) return std::nullopt;
        const bool names = *decided == messageID;
        if (std::exchange(newest, false)) {
          if (names) return PushedMessageReading::answering;
        } else if (names) {
          return PushedMessageReading::passed;
        }
        return std::nullopt;
      });
  return found.value_or(PushedMessageReading::notYet);
}

PushedMessageReading pushedMessageReading(std::string_view sessionID, std::string_view messageID,
                                          const std::filesystem::path& sessionRegistryRoot) {
  const auto transcript = locateTranscript(sessionID, sessionRegistryRoot);
  if (!transcript) return PushedMessageReading::notYet;
  const auto tail = transcriptTail(*transcript);
  if (!tail) return PushedMessageReading::notYet;
  return pushedMessageReadingInTail(*tail, sessionID, messageID);
}

bool conversationIsIdle(const std::filesystem::path& transcript, std::string_view sessionID) {
  const auto tail = transcriptTail(transcript);
  return tail && conversationIsIdleInTail(*tail, sessionID);
}

bool conversationIsIdleInTail(std::string_view tail, std::string_view sessionID) {
  const auto decided = newestDeciding<bool>(tail, sessionID, [](const json& record) -> std::optional<bool> {
    if (isQueuedCommand(record)) return false;
    if (const json* message = userMessage(record)) {
      if (topLevelUserRecord(*message) == TopLevelUserRecord::userMessage) return false;
      return std::nullopt;
    }
    if (textMemberEquals(record, "type", "assistant")) {
      const json* message = member(record, "message");
      if (message != nullptr && message->is_object() && textMemberEquals(*message, "role", "assistant")) {
        const json* stopReason = member(*message, "stop_reason");
        return stopReason != nullptr && stopReason->is_string() &&
               stopReason->get_ref<const std::string&>() != "tool_use";
      }
    }
    return std::nullopt;
  });
  return decided.value_or(false);
}

std::optional<std::string> currentMessageID(std::string_view sessionID, const std::filesystem::path& sessionRegistryRoot) {
  const auto transcript = locateTranscript(sessionID, sessionRegistryRoot);
  if (!transcript) return std::nullopt;
  return currentMessageID(*transcript, sessionID);
}

bool conversationIsIdle(std::string_view sessionID, const std::filesystem::path& sessionRegistryRoot) {
  const auto transcript = locateTranscript(sessionID, sessionRegistryRoot);
  return transcript && conversationIsIdle(*transcript, sessionID);
}

}  // namespace CorvaneProcessRunner::ClaudeVisibleReplyContext
