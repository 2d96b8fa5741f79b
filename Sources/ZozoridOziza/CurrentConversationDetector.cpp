/*
 * Turns what surrounds the calling process into a conversation endpoint, along one of two paths
 * picked by the profile name. One path needs only an id given by the caller or two matching
 * environment variables; the other collects the caller's ancestor process ids and looks for them
 * in the session files under the home directory. Both paths put the id through
 * `canonicalLowercaseUUID` and end in `makeEndpoint`, which turns a refused endpoint into none.
 * Nothing is kept between calls, and the context's functions are called unchecked, so a context
 * built by hand must set them.
 */
#include "ZozoridOziza/CurrentConversationDetector.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "CorvaneProcessRunner/OwnerFileChecks.hpp"
#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"
#include "DevavuzIdevadid/JSONFields.hpp"

namespace ZozoridOziza {

namespace {

namespace Inspection = CorvaneProcessRunner::OwnerFileChecks;

// What the detector reads of one registry record; lighter than the session registry's own record.
struct SessionRecord {
  std::string sessionId;
  std::int32_t pid = 0;
  std::optional<std::string> cwd;
  std::optional<std::string> name;
  std::optional<std::string> kind;
};

// An absent field and a null one both read as none and leave `ok` alone; any other non-string
// clears it. `ok` is never set back to true here, so one flag can gather the result of several
// calls.
std::optional<std::string> sessionOptionalText(const nlohmann::json& object, const char* name, bool& ok) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return found->get<std::string>();
}

// Parses without exceptions, so a half-written file simply gives none. A mistyped optional field
// rejects the whole record: with a valid id and pid, `"name": null` is accepted as no name, but
// `"name": 5` gives none.
std::optional<SessionRecord> decodeSessionRecord(const std::string& bytes) {
  const auto object = nlohmann::json::parse(bytes, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  const auto sessionId = object.find("sessionId");
  const auto pid = object.find("pid");
  if (sessionId == object.end() || !sessionId->is_string() || pid == object.end()) return std::nullopt;
  SessionRecord record;
  record.sessionId = sessionId->get<std::string>();
  const auto pidValue = DevavuzIdevadid::wholeInt32(*pid);
  if (!pidValue) return std::nullopt;
  record.pid = *pidValue;
  bool ok = true;
  record.cwd = sessionOptionalText(object, "cwd", ok);
  record.name = sessionOptionalText(object, "name", ok);
  record.kind = sessionOptionalText(object, "kind", ok);
  if (!ok) return std::nullopt;
  return record;
}

std::string currentDirectory() {
  // The error-code overload reports a failure, such as a working directory that was deleted,
  // without throwing; the caller then gets an empty path.
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::string() : path.string();
}

std::optional<LocalConversationEndpoint> makeEndpoint(LocalConversationProvider provider, const std::string& id,
                                                      std::string workspace, std::string label,
                                                      std::uint64_t observedAt) {
  try {
    return LocalConversationEndpoint(provider, id, std::move(workspace), std::move(label), observedAt, std::nullopt);
  } catch (const ConversationRouteError&) {
    return std::nullopt;
  }
}

std::optional<LocalConversationEndpoint> codex(const std::optional<std::string>& explicitConversationID,
                                               const ConversationDetectionContext& context) {
  // An explicit id skips the environment comparison but not the UUID check below; if it fails
  // there, the answer is none, with no second try from the environment.
  std::optional<std::string> candidate = explicitConversationID;
  if (!candidate) {
    const auto thread = context.environment("CODEX_THREAD_ID");
    const auto session = context.environment("CODEX_SESSION_ID");
    if (!thread || !session) return std::nullopt;
    // Both name the task that runs the command; anything else is a stale or forged environment.
    const auto lowered = [](std::string text) {
      // Folds ASCII letters only, whatever the locale, so ids that differ just in case count as
      // equal: 'C' becomes 67 - 65 + 97 = 99, 'c'.
      for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return text;
    };
    if (lowered(*thread) != lowered(*session)) return std::nullopt;
    candidate = thread;
  }
  const auto conversationID = canonicalLowercaseUUID(*candidate);
  if (!conversationID) return std::nullopt;
  const auto pwd = context.environment("PWD");
  // Only an unset PWD falls back to the process's own directory; one that is set but empty is
  // passed on as it is.
  std::string workspace = pwd ? *pwd : currentDirectory();
  return makeEndpoint(LocalConversationProvider::codex, *conversationID, std::move(workspace),
                      std::string(CurrentConversationDetector::defaultLabel), context.nowSeconds());
}

// The caller's parent, grandparent and so on; never the caller itself, 0 or 1.
std::vector<std::int32_t> parentChain(std::int32_t callingProcess, std::size_t limit) {
  std::vector<std::int32_t> chain;
  // Starting at the parent keeps the caller out of the chain. With caller 500, parent 420,
  // grandparent 300 and then 1, the result is {420, 300}.
  auto current = CorvaneProcessRunner::RunningProcessStartIdentity::parentProcessID(callingProcess);
  while (current && chain.size() < limit) {
    if (*current <= 1) break;
    chain.push_back(*current);
    current = CorvaneProcessRunner::RunningProcessStartIdentity::parentProcessID(*current);
  }
  return chain;
}

std::optional<LocalConversationEndpoint> claude(const ConversationDetectionContext& context) {
  const auto chain = parentChain(context.callingProcess, CurrentConversationDetector::ancestorLimit);
  // An empty home would make the registry path relative, and so searched for under the working
  // directory.
  if (chain.empty() || context.home.empty()) return std::nullopt;
  const std::filesystem::path registry = context.home / ".claude" / "sessions";
  const auto names = Inspection::sortedNames(registry);
  if (!names) return std::nullopt;
  // File order, not nearness in the chain, picks among several matches: if the first file names
  // the grandparent and the second the parent, the grandparent's session is taken.
  for (const auto& name : *names) {
    if (!name.ends_with(".json")) continue;
    const auto bytes = Inspection::readOwnerRegularFile(registry / name, CurrentConversationDetector::maximumRecordBytes);
    if (!bytes) continue;
    const auto record = decodeSessionRecord(*bytes);
    // A record without a kind compares unequal to the text and is skipped too.
    if (!record || record->kind != "interactive") continue;
    if (std::find(chain.begin(), chain.end(), record->pid) == chain.end()) continue;
    // The chain was read before the files, so an ancestor may have exited since.
    if (!Inspection::processAcceptsSignals(record->pid)) continue;
    const auto conversationID = canonicalLowercaseUUID(record->sessionId);
    if (!conversationID) continue;
    std::string workspace = record->cwd ? *record->cwd : currentDirectory();
    std::string label = record->name && !record->name->empty() ? *record->name
                                                                 : std::string(CurrentConversationDetector::defaultLabel);
    // The first matching record decides, even when its endpoint is refused.
    return makeEndpoint(LocalConversationProvider::claude, *conversationID, std::move(workspace), std::move(label),
                        context.nowSeconds());
  }
  return std::nullopt;
}

}  // namespace

ConversationDetectionContext ConversationDetectionContext::current() {
  ConversationDetectionContext context;
  // A failed home lookup must not stop the Codex path, which never uses the home; the Claude path
  // answers none for an empty one.
  try {
    context.home = CorvaneRaveded::PlatformPaths::homeDirectory();
  } catch (const std::exception&) {
    context.home.clear();
  }
  // Reads the variable at each call, so later changes to the environment are seen, while the
  // process id below is fixed when the context is made.
  context.environment = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  context.callingProcess = static_cast<std::int32_t>(::getpid());
  context.nowSeconds = [] {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count; cast directly, -1 would become the largest
    // 64-bit value and look later than every other observation.
    return seconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(seconds);
  };
  return context;
}

namespace CurrentConversationDetector {

std::optional<LocalConversationEndpoint> detect(std::string_view profileName,
                                                const std::optional<std::string>& explicitConversationID,
                                                const ConversationDetectionContext& context) {
  if (profileName == "codex") return codex(explicitConversationID, context);
  if (profileName == "claude") return claude(context);
  return std::nullopt;
}

}  // namespace CurrentConversationDetector

}  // namespace ZozoridOziza
