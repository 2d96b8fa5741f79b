#include "CorvaneProcessRunner/ClaudeVisibleReplyContext.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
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

// Claude Code's record of a slash command the person ran: only "<command-name>", "<command-message>"
// and "<command-args>" elements, in either order, with whitespace between them
// ("<command-name>/mcp</command-name>\n            <command-message>mcp</command-message>\n ...").
bool isCommandRecordText(std::string_view text) {
  bool named = false;
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    if (at == text.size()) return named;
    bool matched = false;
    for (const std::string_view tag : {"command-name", "command-message", "command-args"}) {
      const std::string open = "<" + std::string(tag) + ">";
      if (!text.substr(at).starts_with(open)) continue;
      const std::string close = "</" + std::string(tag) + ">";
      const std::size_t end = text.find(close, at + open.size());
      if (end == std::string_view::npos) return false;
      named = named || tag == "command-name";
      at = end + close.size();
      matched = true;
      break;
    }
    if (!matched) return false;
  }
}

// Claude Code's output of a command it ran itself ("<local-command-stdout>…</local-command-stdout>").
bool isLocalCommandOutputText(std::string_view raw) {
  const std::string_view text = DevavuzIdevadid::trimmingWhitespaceAndNewlines(raw);
  if (!text.starts_with("<local-command-")) return false;
  const auto close = text.find('>');
  if (close == std::string_view::npos) return false;
  const std::string_view tag = text.substr(1, close - 1);
  return !tag.empty() && text.ends_with("</" + std::string(tag) + ">");
}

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

// What a "user" record with role "user" holds. The summary Claude Code writes after compacting
// ("This session is being continued from a previous conversation…", marked "isCompactSummary") is its
// own, not the person's prompt.
TopLevelUserRecord userRecordKind(const json& record, const json& message) {
  const json* summary = member(record, "isCompactSummary");
  if (summary != nullptr && summary->is_boolean() && summary->get<bool>()) return TopLevelUserRecord::providerNoise;
  return topLevelUserRecord(message);
}

// A record of Claude Code's output of a command it ran itself: a "user" record of such text, or a
// "system" record of subtype "local_command" (which also holds the command's own record).
bool isLocalCommandRecord(const json& record) {
  const json* content = nullptr;
  if (const json* message = userMessage(record)) {
    content = member(*message, "content");
  } else if (textMemberEquals(record, "type", "system") && textMemberEquals(record, "subtype", "local_command")) {
    content = member(record, "content");
  }
  return content != nullptr && content->is_string() && isLocalCommandOutputText(content->get_ref<const std::string&>());
}

bool isCommandRecord(const json& record) {
  const json* content = nullptr;
  if (const json* message = userMessage(record)) {
    content = member(*message, "content");
  } else if (textMemberEquals(record, "type", "system") && textMemberEquals(record, "subtype", "local_command")) {
    content = member(record, "content");
  }
  return content != nullptr && content->is_string() &&
         isCommandRecordText(DevavuzIdevadid::trimmingWhitespaceAndNewlines(content->get_ref<const std::string&>()));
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
    if (userRecordKind(record, *message) == TopLevelUserRecord::userMessage) {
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

// The line of the tail that holds `position`: its first byte and its end (its newline or the tail's end).
std::pair<std::size_t, std::size_t> lineAround(std::string_view tail, std::size_t position) {
  const std::size_t before = position == 0 ? std::string_view::npos : tail.rfind('\n', position - 1);
  const std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
  const std::size_t newline = tail.find('\n', position);
  return {begin, newline == std::string_view::npos ? tail.size() : newline};
}

// The session's record on the line [begin, end), or null (a torn line, another session's record).
json sessionRecord(std::string_view tail, std::size_t begin, std::size_t end, std::string_view sessionID) {
  json record = json::parse(tail.substr(begin, end - begin), nullptr, false);
  if (record.is_discarded() || !record.is_object() || !textMemberEquals(record, "sessionId", sessionID)) return nullptr;
  return record;
}

// The content items of an "assistant" or "user" record's message, or null.
const json* messageItems(const json& record, std::string_view type) {
  if (!textMemberEquals(record, "type", type)) return nullptr;
  const json* message = member(record, "message");
  if (message == nullptr || !message->is_object()) return nullptr;
  const json* content = member(*message, "content");
  return content != nullptr && content->is_array() ? content : nullptr;
}

// The session's record whose "uuid" is `uuid`: looked for before the line starting at `from` (the
// record it is the parent of; a record is written after the ones it follows), then after that line.
// Sets `from` to the found record's line.
std::optional<json> recordWithUUID(std::string_view tail, std::string_view sessionID, std::string_view uuid,
                                   std::size_t& from) {
  const auto matching = [&](std::size_t begin, std::size_t end) -> std::optional<json> {
    json record = sessionRecord(tail, begin, end, sessionID);
    if (record.is_null() || !textMemberEquals(record, "uuid", uuid)) return std::nullopt;
    from = begin;
    return record;
  };
  // Searching back from the byte before a line finds only occurrences that start on earlier lines.
  for (std::size_t position = from; position > 0;) {
    position = tail.rfind(uuid, position - 1);
    if (position == std::string_view::npos) break;
    const auto [begin, end] = lineAround(tail, position);
    if (auto record = matching(begin, end)) return record;
    position = begin;
  }
  for (std::size_t position = lineAround(tail, from).second; position < tail.size();) {
    position = tail.find(uuid, position);
    if (position == std::string_view::npos) break;
    const auto [begin, end] = lineAround(tail, position);
    if (auto record = matching(begin, end)) return record;
    position = end;
  }
  return std::nullopt;
}

// "mcp__<entry>__corvane_message_reply" for "corvane.message.reply", whatever the entry's name.
bool namesTool(const json& name, std::string_view tool) {
  if (!name.is_string()) return false;
  std::string suffix = "__" + std::string(tool);
  std::replace(suffix.begin(), suffix.end(), '.', '_');
  const auto& text = name.get_ref<const std::string&>();
  return text.starts_with("mcp__") && text.size() > 5 + suffix.size() && text.ends_with(suffix);
}

// Claude Code's shell tool running the command-line tool call for `tool` ("… --tool-call-stdin …",
// the call's JSON naming the tool).
bool runsToolCallCommand(const json* name, const json* given, std::string_view tool) {
  if (name == nullptr || *name != "Bash" || given == nullptr || !given->is_object()) return false;
  const auto command = given->find("command");
  if (command == given->end() || !command->is_string()) return false;
  const auto& text = command->get_ref<const std::string&>();
  return text.find("--tool-call-stdin") != std::string::npos && text.find("\"" + std::string(tool) + "\"") != std::string::npos;
}

// Whether a tool use item is a use of the call's tool with the call's input (for a call through the
// command line, the shell command running that call).
bool usesTheCallsTool(const json& item, const ToolCall& call, const json& input) {
  const json* name = member(item, "name");
  const json* given = member(item, "input");
  if (call.throughCommandLine) return runsToolCallCommand(name, given, call.tool);
  return name != nullptr && namesTool(*name, call.tool) && given != nullptr && !input.is_discarded() && *given == input;
}

// Whether a result for the tool use `id` is written at or after the byte `from`.
bool answeredAfter(std::string_view tail, std::string_view sessionID, const std::string& id, std::size_t from) {
  for (std::size_t position = from; position < tail.size();) {
    position = tail.find(id, position);
    if (position == std::string_view::npos) return false;
    const auto [begin, end] = lineAround(tail, position);
    const json record = sessionRecord(tail, begin, end, sessionID);
    if (const json* items = record.is_null() ? nullptr : messageItems(record, "user")) {
      for (const auto& item : *items) {
        if (item.is_object() && textMemberEquals(item, "type", "tool_result") && textMemberEquals(item, "tool_use_id", id)) {
          return true;
        }
      }
    }
    position = end;
  }
  return false;
}

// Where the call's own tool use is written: the first byte of its line.
struct ToolUseLine {
  std::size_t begin = 0;
  // The id the call names is of another tool use: another tool, other input, or one already answered.
  bool another = false;
};

// The line of the call's own tool use, newest first; none when it is not written.
std::optional<ToolUseLine> toolUseLine(std::string_view tail, std::string_view sessionID, const ToolCall& call) {
  if (call.toolUseID) {
    if (call.toolUseID->empty()) return std::nullopt;
    const json input = json::parse(call.input, nullptr, false);
    for (std::size_t position = tail.size(); position > 0;) {
      position = tail.rfind(*call.toolUseID, position - 1);
      if (position == std::string_view::npos) break;
      const auto [begin, end] = lineAround(tail, position);
      const json record = sessionRecord(tail, begin, end, sessionID);
      if (const json* items = record.is_null() ? nullptr : messageItems(record, "assistant")) {
        for (const auto& item : *items) {
          if (item.is_object() && textMemberEquals(item, "type", "tool_use") &&
              textMemberEquals(item, "id", *call.toolUseID)) {
            // Any process beneath the session can name any id: only the call's own use binds.
            const bool another = !usesTheCallsTool(item, call, input) || answeredAfter(tail, sessionID, *call.toolUseID, end);
            return ToolUseLine{begin, another};
          }
        }
      }
      position = begin;
    }
    return std::nullopt;
  }
  // No id: the newest use of the tool with the call's input that no result answers yet; for a call
  // through the command line, the newest shell command running that call that no result answers yet.
  const json input = json::parse(call.input, nullptr, false);
  if (input.is_discarded()) return std::nullopt;
  std::set<std::string> answered;
  std::size_t end = tail.size();
  while (end > 0) {
    const std::size_t newline = tail.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    const std::size_t lineEnd = end;
    end = newline == std::string::npos ? 0 : newline;
    if (tail.substr(begin, lineEnd - begin).find("\"tool_") == std::string_view::npos) continue;
    const json record = sessionRecord(tail, begin, lineEnd, sessionID);
    if (record.is_null()) continue;
    if (const json* items = messageItems(record, "user")) {
      for (const auto& item : *items) {
        const json* id = item.is_object() ? member(item, "tool_use_id") : nullptr;
        if (textMemberEquals(item, "type", "tool_result") && id != nullptr && id->is_string()) answered.insert(id->get<std::string>());
      }
    } else if (const json* items = messageItems(record, "assistant")) {
      for (const auto& item : *items) {
        if (!item.is_object() || !textMemberEquals(item, "type", "tool_use")) continue;
        const json* id = member(item, "id");
        const json* name = member(item, "name");
        const json* given = member(item, "input");
        if (id == nullptr || !id->is_string() || answered.contains(id->get<std::string>())) continue;
        if (call.throughCommandLine) {
          if (runsToolCallCommand(name, given, call.tool)) return ToolUseLine{begin};
        } else if (name != nullptr && namesTool(*name, call.tool) && given != nullptr && *given == input) {
          return ToolUseLine{begin};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool isProviderTranscriptNoise(std::string_view raw) {
  const std::string_view text = DevavuzIdevadid::trimmingWhitespaceAndNewlines(raw);
  if (text == "[Request interrupted by user]" || text == "[Request interrupted by user for tool use]") return true;
  if (isCommandRecordText(text)) return true;
  return isLocalCommandOutputText(text);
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

CallTurnReading callTurnReadingInTail(std::string_view tail, std::string_view sessionID, const ToolCall& call) {
  using Kind = CallTurnReading::Kind;
  const auto callLine = toolUseLine(tail, sessionID, call);
  if (!callLine) return {};
  if (callLine->another) return {Kind::anotherCall, {}};
  std::size_t at = callLine->begin;
  const auto [begin, end] = lineAround(tail, at);
  json record = sessionRecord(tail, begin, end, sessionID);
  // Each step leaves a record the walk has not met: a loop of records ends it, unread.
  std::set<std::string> met;
  while (true) {
    if (const auto decided = deciding(record)) {
      return *decided ? CallTurnReading{Kind::answersMessage, *decided} : CallTurnReading{Kind::answersPerson, {}};
    }
    const json* parent = member(record, "parentUuid");
    // A record that follows none (the session's first, or a new start after a summary) ends the turn's
    // records before anything it answers.
    if (parent == nullptr || !parent->is_string() || parent->get_ref<const std::string&>().empty()) {
      return {Kind::unreadable, {}};
    }
    const std::string& uuid = parent->get_ref<const std::string&>();
    if (!met.insert(uuid).second) return {Kind::unreadable, {}};
    auto found = recordWithUUID(tail, sessionID, uuid, at);
    if (!found) return {};
    record = std::move(*found);
  }
}

CallTurnReading hookTurnReadingInTail(std::string_view tail, std::string_view sessionID, const ToolCall& call,
                                      const PreToolUse& hook) {
  using Kind = CallTurnReading::Kind;
  if (call.throughCommandLine || !call.toolUseID || *call.toolUseID != hook.toolUseID || hook.sessionID != sessionID ||
      hook.promptID.empty() || !namesTool(json(hook.toolName), call.tool)) {
    return {};
  }
  const json given = json::parse(hook.toolInput, nullptr, false);
  const json input = json::parse(call.input, nullptr, false);
  if (given.is_discarded() || input.is_discarded() || given != input) return {};
  // The newest deciding record must be the turn's own prompt.
  const auto decided = newestDeciding<CallTurnReading>(tail, sessionID, [&](const json& record) -> std::optional<CallTurnReading> {
    const auto decidedBy = deciding(record);
    if (!decidedBy) return std::nullopt;
    if (!userMessage(record) || !textMemberEquals(record, "promptId", hook.promptID)) return CallTurnReading{};
    return *decidedBy ? CallTurnReading{Kind::answersMessage, *decidedBy} : CallTurnReading{Kind::answersPerson, {}};
  });
  return decided.value_or(CallTurnReading{});
}

CallTurnReading hookTurnReading(std::string_view sessionID, const ToolCall& call, const PreToolUse& hook,
                                const std::filesystem::path& sessionRegistryRoot) {
  const auto transcript = locateTranscript(sessionID, sessionRegistryRoot);
  if (!transcript) return {};
  const auto tail = transcriptTail(*transcript);
  if (!tail) return {};
  return hookTurnReadingInTail(*tail, sessionID, call, hook);
}

CallTurnReading callTurnReading(std::string_view sessionID, const ToolCall& call,
                                const std::filesystem::path& sessionRegistryRoot) {
  const auto transcript = locateTranscript(sessionID, sessionRegistryRoot);
  if (!transcript) return {};
  const auto tail = transcriptTail(*transcript);
  if (!tail) return {};
  return callTurnReadingInTail(*tail, sessionID, call);
}

bool conversationIsIdle(const std::filesystem::path& transcript, std::string_view sessionID) {
  const auto tail = transcriptTail(transcript);
  return tail && conversationIsIdleInTail(*tail, sessionID);
}

bool conversationIsIdleInTail(std::string_view tail, std::string_view sessionID) {
  // A record Claude Code marks "isMeta" is either a command's output handed to the model ("/context"
  // writes one after its own output) or a prompt command's prompt ("/init"), which starts a turn: it
  // is read by the record it follows.
  std::optional<std::string> metaFollows;
  bool commandRan = false;
  const auto decided = newestDeciding<bool>(tail, sessionID, [&](const json& record) -> std::optional<bool> {
    if (metaFollows) {
      if (!textMemberEquals(record, "uuid", *metaFollows)) return std::nullopt;
      metaFollows.reset();
      if (!isLocalCommandRecord(record)) return false;
      commandRan = true;
      return std::nullopt;
    }
    if (isCommandRecord(record) || isLocalCommandRecord(record)) {
      commandRan = true;
      return std::nullopt;
    }
    if (isQueuedCommand(record)) return false;
    if (const json* message = userMessage(record)) {
      if (userRecordKind(record, *message) != TopLevelUserRecord::userMessage) return std::nullopt;
      const json* meta = member(record, "isMeta");
      const json* parent = member(record, "parentUuid");
      if (meta != nullptr && meta->is_boolean() && meta->get<bool>() && parent != nullptr && parent->is_string()) {
        metaFollows = parent->get<std::string>();
        return std::nullopt;
      }
      return false;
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
  // A meta record whose record before it is gone is read as the prompt it may be.
  if (metaFollows) return false;
  // Only Claude Code's own commands since the session began (a session "/clear" started): nothing runs.
  return decided.value_or(commandRan);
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
