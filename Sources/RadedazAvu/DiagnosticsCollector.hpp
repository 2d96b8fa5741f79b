#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "RadedazAvu/LaunchAtLoginPreference.hpp"
#include "ZozoridOziza/DiagnosticsSnapshot.hpp"

namespace RadedazAvu {

// Gathers what the support report needs into one snapshot: the application's version and build,
// whether it is installed, the launch-at-login state, and for every profile on disk its invocation
// ledger, its newest worker heartbeat and whether its node's ready record names a live process. It
// only reads: no file is created, changed, locked or removed, no node is contacted and the relay is
// not called. Every reading that fails becomes a fallback value or an unmeasurable probe; nothing
// throws or logs.
namespace DiagnosticsCollector {

// What the report says of the application itself.
struct Bundle {
  std::optional<std::string> shortVersion;  // absent: "desconocida"
  std::optional<std::string> version;       // the build number; absent: "desconocida"
  bool installedInApplications = false;
};

// The bundle of this build: the version and build number the build was made with, and whether the
// running executable is installed (isInstalledInApplications).
Bundle currentBundle(const std::filesystem::path& home);

// `root` is the application's data folder (the one holding "profiles"); ages are measured from `now`.
ZozoridOziza::DiagnosticsSnapshot snapshot(const std::filesystem::path& root, const Bundle& bundle,
                                           std::chrono::system_clock::time_point now,
                                           LaunchAtLoginService::Status loginItem);

// The entries of "profiles" whose names are profile names (1 to 32 of "a"-"z", "0"-"9" and "-", not
// beginning with "-"), ascending; "claude" and "codex" when there is none.
std::vector<std::string> knownProfiles(const std::filesystem::path& profilesRoot);

// One record per ledger entry file ("*.json" in each profile's "v1/invocations", profile by profile,
// file names ascending), or one unreadable record for a ledger directory that cannot be listed.
std::vector<ZozoridOziza::DiagnosticsLedgerRecord> ledgerRecords(const std::filesystem::path& profilesRoot,
                                                                 const std::vector<std::string>& profiles);

// Minutes since the newest "worker-liveness-*.json" file of each profile, by modification time.
std::map<std::string, ZozoridOziza::DiagnosticsProbe<std::int64_t>> heartbeats(
    const std::filesystem::path& profilesRoot, const std::vector<std::string>& profiles,
    std::chrono::system_clock::time_point now);

using DevavuzIdevadid::parseInternetDateTime;

}  // namespace DiagnosticsCollector

}  // namespace RadedazAvu
