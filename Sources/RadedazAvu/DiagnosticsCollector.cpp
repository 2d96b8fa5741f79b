/*
 * Builds the support report's picture of the installation purely from files under the data folder.
 * The snapshot function fixes one list of profiles first, then passes that same list to the ledger
 * scan, the heartbeat scan and the node probe, so the parts of the report cover the same profiles.
 * The small helpers list folders, read files and decode entries, and give back an empty optional
 * on failure, which the callers turn into an unreadable record, an unmeasurable probe or a
 * default. No state is kept between calls.
 */
#include "RadedazAvu/DiagnosticsCollector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include <nlohmann/json.hpp>

namespace RadedazAvu::DiagnosticsCollector {

using ZozoridOziza::DiagnosticsLedgerRecord;
using ZozoridOziza::DiagnosticsProbe;

namespace {

// The comparisons are on plain ASCII bytes, so capitals, dots and slashes are refused and an
// accepted name is always a single path component. The position matters only for the hyphen: "a-1"
// passes, while "-a" fails at index 0.
bool isProfileName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!allowed) return false;
  }
  return true;
}

// The names in a directory, or nothing when it cannot be listed.
std::optional<std::vector<std::string>> listing(const std::filesystem::path& directory) {
  // The error-code overloads keep a missing or forbidden folder from throwing.
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) return std::nullopt;
  std::vector<std::string> names;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) return std::nullopt;
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Testing again here keeps a partial listing from passing as a complete
  // one.
  if (error) return std::nullopt;
  return names;
}

// The length is compared first because the subtraction is unsigned and would wrap for a text
// shorter than the suffix.
bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<std::string> readWhole(const std::filesystem::path& file) {
  // Non-blocking mode keeps the open from hanging when the name belongs to a FIFO that has no
  // writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  // Ledger entries are a few kilobytes; a file far larger is not one.
  constexpr std::size_t limit = std::size_t{16} << 20;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The sign is tested before the cast, so an error's -1 never becomes a huge size. The limit is
    // 16 x 1048576 = 16777216 bytes: a file of exactly that size is still returned, one byte more
    // gives nothing.
    if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The dates stay as raw text here; ledgerRecords picks one and parses it.
struct LedgerEntry {
  std::string state;
  std::optional<std::string> updatedAt;
  std::optional<std::string> createdAt;
};

// The three members the report reads; every other member is ignored. An optional member that is
// present must be a text (null counts as absent).
std::optional<LedgerEntry> decodeEntry(const std::string& bytes) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so fails the next check.
  const auto json = nlohmann::json::parse(bytes, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto state = json.find("state");
  if (state == json.end() || !state->is_string()) return std::nullopt;
  LedgerEntry entry{state->get<std::string>(), std::nullopt, std::nullopt};
  for (const auto& [key, field] : {std::pair{"updated_at", &entry.updatedAt}, std::pair{"created_at", &entry.createdAt}}) {
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) continue;
    if (!found->is_string()) return std::nullopt;
    *field = found->get<std::string>();
  }
  return entry;
}


}  // namespace

Bundle currentBundle(const std::filesystem::path& home) {
  Bundle bundle;
#ifdef CORVANE_VERSION
  bundle.shortVersion = CORVANE_VERSION;
#endif
#ifdef CORVANE_BUILD_NUMBER
  bundle.version = CORVANE_BUILD_NUMBER;
#endif
  // When the executable's path cannot be found, the flag keeps its default of false.
  if (const auto executable = currentExecutable()) bundle.installedInApplications = isInstalledInApplications(*executable, home);
  return bundle;
}

std::vector<std::string> knownProfiles(const std::filesystem::path& profilesRoot) {
  std::vector<std::string> names;
  if (const auto entries = listing(profilesRoot)) {
    for (const auto& name : *entries) {
      if (isProfileName(name)) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  // A folder that cannot be listed ends here just like an empty one, so callers always get at
  // least one name.
  if (names.empty()) return {"claude", "codex"};
  return names;
}

std::vector<DiagnosticsLedgerRecord> ledgerRecords(const std::filesystem::path& profilesRoot,
                                                   const std::vector<std::string>& profiles) {
  std::vector<DiagnosticsLedgerRecord> records;
  for (const auto& profile : profiles) {
    const auto directory = profilesRoot / (profile + "/v1/invocations");
    std::error_code error;
    // A profile without a ledger folder adds no record at all, which keeps it apart from one whose
    // folder exists but cannot be listed.
    if (!std::filesystem::exists(directory, error)) continue;
    auto names = listing(directory);
    if (!names) {
      records.push_back(DiagnosticsLedgerRecord::unreadable("invocations/", profile));
      continue;
    }
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      if (!endsWith(name, ".json")) continue;
      const auto bytes = readWhole(directory / name);
      // A failed read and a failed decode both end as one unreadable record under the file's name,
      // and the scan goes on with the next file.
      const auto entry = bytes ? decodeEntry(*bytes) : std::nullopt;
      if (!entry) {
        records.push_back(DiagnosticsLedgerRecord::unreadable(name, profile));
        continue;
      }
      // The creation date is used only when the update date is absent. An update date that is
      // present but does not parse does not fall back to it.
      const auto& dateText = entry->updatedAt ? entry->updatedAt : entry->createdAt;
      records.push_back(DiagnosticsLedgerRecord::decoded(
          entry->state, dateText ? parseInternetDateTime(*dateText) : std::nullopt, profile));
    }
  }
  return records;
}

std::map<std::string, DiagnosticsProbe<std::int64_t>> heartbeats(const std::filesystem::path& profilesRoot,
                                                                  const std::vector<std::string>& profiles,
                                                                  std::chrono::system_clock::time_point now) {
  std::map<std::string, DiagnosticsProbe<std::int64_t>> result;
  for (const auto& profile : profiles) {
    const auto directory = profilesRoot / (profile + "/v1");
    std::optional<std::chrono::system_clock::time_point> newest;
    // A folder that cannot be listed counts as one without heartbeat files, so the profile still
    // gets its entry in the result.
    for (const auto& name : listing(directory).value_or(std::vector<std::string>{})) {
      if (name.rfind("worker-liveness-", 0) != 0 || !endsWith(name, ".json")) continue;
      struct stat info {};
      // A link is judged by its own modification time, not its target's. A file that vanished
      // after the listing is skipped.
      if (::lstat((directory / name).c_str(), &info) != 0) continue;
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
      if (!newest || modified > *newest) newest = modified;
    }
    if (!newest) {
      result.emplace(profile, DiagnosticsProbe<std::int64_t>::unmeasurable("sin fichero de latido"));
    } else {
      result.emplace(profile, ZozoridOziza::DiagnosticsHeartbeat::age(*newest, now));
    }
  }
  return result;
}

ZozoridOziza::DiagnosticsSnapshot snapshot(const std::filesystem::path& root, const Bundle& bundle,
                                           std::chrono::system_clock::time_point now,
                                           LaunchAtLoginService::Status loginItem) {
  const auto profilesRoot = root / "profiles";
  const auto profiles = knownProfiles(profilesRoot);
  const auto summary = ZozoridOziza::DiagnosticsLedgerScan::summarize(ledgerRecords(profilesRoot, profiles), now);

  ZozoridOziza::DiagnosticsSnapshot snapshot;
  snapshot.appVersion = bundle.shortVersion.value_or("desconocida");
  snapshot.appBuild = bundle.version.value_or("desconocida");
  snapshot.installedInApplications = bundle.installedInApplications;
  using ZozoridOziza::DiagnosticsLoginItem;
  // An unregistered login item and one that was not found are both reported as disabled, as a
  // measured value and not as a failed probe.
  switch (loginItem) {
    case LaunchAtLoginService::Status::enabled:
      snapshot.loginItem = DiagnosticsProbe<DiagnosticsLoginItem>::measured(DiagnosticsLoginItem::enabled);
      break;
    case LaunchAtLoginService::Status::requiresApproval:
      snapshot.loginItem = DiagnosticsProbe<DiagnosticsLoginItem>::measured(DiagnosticsLoginItem::requiresApproval);
      break;
    case LaunchAtLoginService::Status::notRegistered:
    case LaunchAtLoginService::Status::notFound:
      snapshot.loginItem = DiagnosticsProbe<DiagnosticsLoginItem>::measured(DiagnosticsLoginItem::disabled);
      break;
  }
  for (const auto& profile : profiles) {
    snapshot.nodeReady.emplace(profile, ZozoridOziza::DiagnosticsNodeProbe::readyRecordMatchesLiveProcess(
                                            profilesRoot / (profile + "/v1/rpc/node-ready.json")));
  }
  snapshot.workerHeartbeatMinutes = heartbeats(profilesRoot, profiles, now);
  snapshot.pendingInvocations = summary.pending;
  snapshot.lastError = summary.lastError;
  return snapshot;
}

}  // namespace RadedazAvu::DiagnosticsCollector
