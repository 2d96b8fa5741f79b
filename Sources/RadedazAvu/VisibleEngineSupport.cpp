/*
 * Answers questions about Claude Code sessions by reading the JSON records of an owner-private
 * registry folder and testing them against the process table and the file system. Questions about
 * a given conversation go through authenticatedClaudeSession, which adds start time, code identity
 * and token tests to the record that claudeSession picks; only then is the transcript reader
 * asked. claudeEndpoint starts from a calling process instead and matches records against its
 * ancestors, with fewer tests. The object's only state is the registry path set at construction,
 * so an answer holds just for the moment of the call.
 */
#include "RadedazAvu/VisibleEngineSupport.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "CorvaneProcessRunner/ClaudeVisibleReplyContext.hpp"
#include "CorvaneProcessRunner/OwnerFileChecks.hpp"
#include "CorvaneProcessRunner/ProcessExecutablePath.hpp"
#include "CorvaneProcessRunner/RunningCodeSignature.hpp"
#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "DevavuzIdevadid/JSONFields.hpp"
#include "RadedazAvu/LocalValues.hpp"

namespace RadedazAvu {

namespace {

namespace FileChecks = CorvaneProcessRunner::OwnerFileChecks;
namespace StartIdentity = CorvaneProcessRunner::RunningProcessStartIdentity;
using ZozoridOziza::ConversationRouteError;
using ZozoridOziza::LocalConversationEndpoint;
using ZozoridOziza::LocalConversationProvider;


// Changes only the bytes A to Z, whatever the locale, so UTF-8 text passes through intact: "3F-Ab"
// becomes "3f-ab". Session ids are folded this way before they are compared with conversation ids.
std::string asciiLowercased(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A registry record's file: a name ending in ".json" of an owner's regular file within the cap.
std::optional<ClaudeSessionRecord> readRecord(const std::filesystem::path& registry, const std::string& name) {
  // Peer key files lie in the same folder under names ending in ".key"; the suffix test skips them
  // before anything is opened.
  if (!name.ends_with(".json")) return std::nullopt;
  const auto bytes = FileChecks::readOwnerRegularFile(registry / name, VisibleEngineSupport::maximumRecordBytes);
  if (!bytes) return std::nullopt;
  return ClaudeSessionRecord::decode(*bytes);
}

std::string currentDirectory() {
  // The error_code overload reports a working directory that was deleted or can't be read without
  // throwing; the result is then empty.
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string() : path.string();
}

// The endpoint of a registry record; none when its session id is no UUID or the endpoint's rules
// refuse its texts.
std::optional<LocalConversationEndpoint> endpointOf(const ClaudeSessionRecord& record, std::uint64_t observedAt) {
  // Parsing also settles the spelling: the endpoint carries the lower-case form even if the record
  // wrote the id in capitals.
  const auto uuid = DevavuzIdevadid::UUID::parse(record.sessionId);
  if (!uuid) return std::nullopt;
  // Only an absent cwd falls back to this process's own directory; an empty one is passed on as it
  // is. An empty name, by contrast, is replaced by the default label.
  std::string workspace = record.cwd ? *record.cwd : currentDirectory();
  std::string label = record.name && !record.name->empty() ? *record.name
                                                             : std::string(VisibleEngineSupport::defaultConversationLabel);
  try {
    return LocalConversationEndpoint(LocalConversationProvider::claude, uuid->lowercaseString(), std::move(workspace),
                                     std::move(label), observedAt, std::nullopt);
  } catch (const ConversationRouteError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<ClaudeSessionRecord> ClaudeSessionRecord::decode(std::string_view text) {
  // The false argument turns off parse exceptions: malformed text, such as a half-written record,
  // comes back as a discarded value.
  const auto object = nlohmann::json::parse(text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  const auto sessionId = object.find("sessionId");
  const auto pid = object.find("pid");
  if (sessionId == object.end() || !sessionId->is_string() || pid == object.end()) return std::nullopt;
  ClaudeSessionRecord record;
  record.sessionId = sessionId->get<std::string>();
  const auto pidValue = DevavuzIdevadid::wholeInt32(*pid);
  if (!pidValue) return std::nullopt;
  record.pid = *pidValue;
  // The lambda returns nothing both for an absent member and for one of the wrong type, so this
  // flag tells them apart: {"cwd": null} leaves cwd unset, while {"cwd": 7} rejects the whole
  // record.
  bool usable = true;
  const auto optionalText = [&](const char* name) -> std::optional<std::string> {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) {
      usable = false;
      return std::nullopt;
    }
    return found->get<std::string>();
  };
  record.cwd = optionalText("cwd");
  record.name = optionalText("name");
  record.kind = optionalText("kind");
  record.messagingSocketPath = optionalText("messagingSocketPath");
  record.procStart = optionalText("procStart");
  if (!usable) return std::nullopt;
  return record;
}

DevavuzIdevadid::ProcessCodeIdentity VisibleEngineSupport::claudeCodeIdentity() {
  return {"Q6L2SF6YDW", "com.anthropic.claude-code", std::nullopt};
}

VisibleEngineSupport::VisibleEngineSupport() {
  try {
    registry_ = CorvaneRaveded::PlatformPaths::homeDirectory() / ".claude" / "sessions";
  } catch (const std::exception&) {
    // No home directory: no registry, so every question is answered with none.
    registry_.clear();
  }
}

VisibleEngineSupport::VisibleEngineSupport(std::filesystem::path home)
    : registry_(std::move(home) / ".claude" / "sessions") {}

// An empty path, left when the home directory lookup failed, counts as not private, so callers
// stop before listing anything.
bool VisibleEngineSupport::registryIsPrivate() const {
  return !registry_.empty() && FileChecks::ownerPrivateDirectory(registry_);
}

std::optional<std::filesystem::path> VisibleEngineSupport::standardizedSocketPath(std::string_view path) {
  const std::filesystem::path given(path);
  // A relative path would be taken relative to this process, not to the session that wrote it.
  if (path.empty() || !given.is_absolute()) return std::nullopt;
  // Purely textual: "/run/a/../b.sock" becomes "/run/b.sock" without touching the disk, and
  // symbolic links are not resolved.
  std::filesystem::path normal = given.lexically_normal();
  // "/run/s/" normalizes to a path with an empty last component; its parent is "/run/s". Both
  // spellings must end up equal because the text is hashed into the key file's name. The root
  // itself is left alone.
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

std::string VisibleEngineSupport::peerKeyFileName(std::int32_t pid, const std::filesystem::path& standardizedSocket) {
  // The digest covers the exact path text, so an unstandardized spelling of the same socket would
  // give another name and the key file would not be found.
  return std::to_string(pid) + "." + DevavuzIdevadid::sha256Hex(standardizedSocket.string()) + ".key";
}

std::optional<std::string> VisibleEngineSupport::claudeToken(const std::filesystem::path& keyFile) {
  const auto bytes = FileChecks::readOwnerRegularFile(keyFile, maximumKeyBytes);
  if (!bytes) return std::nullopt;
  return claudeTokenFromText(*bytes);
}

std::optional<std::string> VisibleEngineSupport::claudeTokenFromText(std::string_view keyFileText) {
  const auto object = nlohmann::json::parse(keyFileText, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  const auto token = object.find("peerToken");
  if (token == object.end() || !token->is_string()) return std::nullopt;
  const auto& text = token->get_ref<const std::string&>();
  if (text.size() != 32) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return text;
}

// Expects conversationID in lower case, since only the record's id is folded. A record that fails
// a test here is passed over and the next name is tried, unlike the later tests in
// authenticatedClaudeSession, which end the search.
std::optional<AuthenticatedClaudeSession> VisibleEngineSupport::claudeSession(std::string_view conversationID) const {
  if (!registryIsPrivate()) return std::nullopt;
  const auto names = FileChecks::sortedNames(registry_);
  if (!names) return std::nullopt;
  for (const auto& name : *names) {
    const auto record = readRecord(registry_, name);
    if (!record || asciiLowercased(record->sessionId) != conversationID) continue;
    // An absent kind compares unequal to the text, so such a record is skipped as well.
    if (record->kind != "interactive") continue;
    if (!FileChecks::processAcceptsSignals(record->pid)) continue;
    if (!record->messagingSocketPath || record->messagingSocketPath->empty()) continue;
    const auto socket = standardizedSocketPath(*record->messagingSocketPath);
    if (!socket || !FileChecks::ownerPrivateDirectory(socket->parent_path())) continue;
    const auto socketStatus = FileChecks::entryStatus(*socket);
    if (!socketStatus || socketStatus->st_uid != ::geteuid() || !S_ISSOCK(socketStatus->st_mode)) continue;
    // The name is derived from this record's pid and socket, so a key file left for another
    // process or socket does not match.
    const std::filesystem::path key = registry_ / peerKeyFileName(record->pid, *socket);
    if (!FileChecks::ownerRegularFile(key, maximumKeyBytes)) continue;
    return AuthenticatedClaudeSession{*record, *socket, key};
  }
  return std::nullopt;
}

std::optional<AuthenticatedClaudeSession> VisibleEngineSupport::authenticatedClaudeSession(
    std::string_view conversationID) const {
  auto session = claudeSession(conversationID);
  // Only the first record of the conversation counts: a stale or forged one is not passed over for a
  // later one.
  if (!session) return std::nullopt;
  const auto& record = session->record;
  if (!record.procStart || record.procStart->empty()) return std::nullopt;
  // The system can give a finished session's pid to a new process; the recorded start time ties
  // the record to the process it was written for.
  if (!StartIdentity::matches(record.pid, *record.procStart)) return std::nullopt;
  if (!CorvaneProcessRunner::RunningCodeSignature::satisfies(record.pid, claudeCodeIdentity())) return std::nullopt;
  // Only tests that the file holds a well-formed token. The token is not part of the result, which
  // carries just the key file's path.
  if (!claudeToken(session->key)) return std::nullopt;
  return session;
}

// Each interactive candidate is authenticated by its conversation id, which scans the registry
// again, so the work grows with the square of the number of records.
std::optional<LocalConversationEndpoint> VisibleEngineSupport::latestAuthenticatedClaudeEndpoint() const {
  if (!registryIsPrivate()) return std::nullopt;
  const auto names = FileChecks::sortedNames(registry_);
  if (!names) return std::nullopt;
  std::optional<LocalConversationEndpoint> best;
  for (const auto& name : *names) {
    if (!name.ends_with(".json") || !FileChecks::ownerRegularFile(registry_ / name, maximumRecordBytes)) continue;
    const auto status = FileChecks::entryStatus(registry_ / name);
    if (!status) continue;
    // A time before 1970 counts as 0; converted directly, -1 would wrap to the largest unsigned
    // value and win as the newest.
    const std::uint64_t modified = status->st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(status->st_mtim.tv_sec);
    const auto record = readRecord(registry_, name);
    if (!record || record->kind != "interactive") continue;
    if (!authenticatedClaudeSession(asciiLowercased(record->sessionId))) continue;
    const auto endpoint = endpointOf(*record, modified);
    if (!endpoint) continue;
    // Times are whole seconds, so ties are realistic. With both at 100, the id starting with "b"
    // beats the one starting with "a", whichever file name comes first.
    if (!best || endpoint->observedAt() > best->observedAt() ||
        (endpoint->observedAt() == best->observedAt() && endpoint->conversationID() > best->conversationID())) {
      best = endpoint;
    }
  }
  return best;
}

std::optional<std::string> VisibleEngineSupport::currentClaudeProviderMessageID(std::string_view conversationID) const {
  if (!authenticatedClaudeSession(conversationID)) return std::nullopt;
  return CorvaneProcessRunner::ClaudeVisibleReplyContext::currentMessageID(conversationID, registry_);
}

CorvaneProcessRunner::ClaudeVisibleReplyContext::CallTurnReading VisibleEngineSupport::claudeCallTurnReading(
    std::string_view conversationID, const CorvaneProcessRunner::ClaudeVisibleReplyContext::ToolCall& call) const {
  if (!authenticatedClaudeSession(conversationID)) return {};
  return CorvaneProcessRunner::ClaudeVisibleReplyContext::callTurnReading(conversationID, call, registry_);
}

CorvaneProcessRunner::ClaudeVisibleReplyContext::CallTurnReading VisibleEngineSupport::claudeHookTurnReading(
    std::string_view conversationID, const CorvaneProcessRunner::ClaudeVisibleReplyContext::ToolCall& call,
    const CorvaneProcessRunner::ClaudeVisibleReplyContext::PreToolUse& hook) const {
  if (!authenticatedClaudeSession(conversationID)) return {};
  return CorvaneProcessRunner::ClaudeVisibleReplyContext::hookTurnReading(conversationID, call, hook, registry_);
}

bool VisibleEngineSupport::claudeConversationIsIdle(std::string_view conversationID) const {
  // False therefore also covers a session that could not be authenticated; it does not prove that
  // the conversation is busy.
  if (!authenticatedClaudeSession(conversationID)) return false;
  return CorvaneProcessRunner::ClaudeVisibleReplyContext::conversationIsIdle(conversationID, registry_);
}

// The endpoint's observation time is the moment of this call, not the record's change time that
// latestAuthenticatedClaudeEndpoint uses.
std::optional<LocalConversationEndpoint> VisibleEngineSupport::claudeEndpoint(
    std::int32_t peerPID, const std::optional<std::string>& expectedSessionID,
    std::optional<std::int32_t> expectedProviderPID) const {
  const auto chain = parentChain(peerPID, claudeEndpointAncestorLimit);
  // The set drops the chain's order: among several matching ancestors the first record by file
  // name wins, not the nearest process.
  const std::set<std::int32_t> ancestors(chain.begin(), chain.end());
  if (!registryIsPrivate()) return std::nullopt;
  const auto names = FileChecks::sortedNames(registry_);
  if (!names) return std::nullopt;
  for (const auto& name : *names) {
    const auto record = readRecord(registry_, name);
    if (!record || record->kind != "interactive") continue;
    if (!ancestors.contains(record->pid)) continue;
    if (expectedProviderPID && record->pid != *expectedProviderPID) continue;
    if (!FileChecks::processAcceptsSignals(record->pid)) continue;
    if (expectedSessionID && asciiLowercased(record->sessionId) != *expectedSessionID) continue;
    if (!record->procStart || record->procStart->empty()) continue;
    if (!StartIdentity::matches(record->pid, *record->procStart)) continue;
    // endpointOf would refuse such an id too, but its answer is final; testing here lets the
    // search go on to the next record.
    if (!DevavuzIdevadid::UUID::parse(record->sessionId)) continue;
    // The first record that passes decides, even when its endpoint is refused.
    return endpointOf(*record, nowSeconds());
  }
  return std::nullopt;
}

std::optional<std::string> VisibleEngineSupport::processPath(std::int32_t pid) {
  return CorvaneProcessRunner::processExecutablePath(pid);
}

std::vector<std::int32_t> VisibleEngineSupport::parentChain(std::int32_t start, std::size_t limit) {
  std::vector<std::int32_t> chain;
  std::int32_t current = start;
  // The limit also ends the walk if processes exit and their ids are reused meanwhile, which could
  // otherwise lead it in a circle.
  for (std::size_t step = 0; step < limit; ++step) {
    // Tested before the push: with 900 started by 850 and 850 by 1, the chain is 900, 850. A start
    // of 1 or less gives an empty chain.
    if (current <= 1) break;
    chain.push_back(current);
    const auto parent = StartIdentity::parentProcessID(current);
    if (!parent) break;
    current = *parent;
  }
  return chain;
}

}  // namespace RadedazAvu
