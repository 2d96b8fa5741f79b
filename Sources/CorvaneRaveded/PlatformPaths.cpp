/*
 * Finds the user's home and the base directories for data, configuration and runtime files. An XDG
 * variable counts only when it holds an absolute path; otherwise data and configuration fall back
 * to fixed places under the home directory, while the runtime directory has no fallback.
 */
#include "CorvaneRaveded/PlatformPaths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace CorvaneRaveded::PlatformPaths {

namespace {

std::optional<std::filesystem::path> absoluteEnvironmentPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path databaseHome() {
  // sysconf gives -1 when it knows no limit, hence the 16384; ERANGE below doubles whatever size
  // was too small.
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  for (;;) {
    int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A return code of 0 with a null result means that the user has no entry.
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/') {
      throw std::runtime_error("no home directory for the effective user");
    }
    return std::filesystem::path(result->pw_dir);
  }
}

}  // namespace

std::filesystem::path homeDirectory(const char* environmentHome) {
  std::filesystem::path home;
  if (environmentHome != nullptr && environmentHome[0] == '/') {
    home = environmentHome;
  } else {
    home = databaseHome();
  }
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(home, error);
  // A home that cannot be resolved, such as one that does not exist, is returned as given.
  return error ? home : resolved;
}

std::filesystem::path homeDirectory() {
  static std::mutex mutex;
  static std::optional<std::filesystem::path> home;
  const std::lock_guard lock(mutex);
  // Later changes to HOME go unnoticed once this is set. If the lookup throws, home stays empty
  // and the next call tries again.
  if (!home) home = homeDirectory(std::getenv("HOME"));
  return *home;
}

std::filesystem::path applicationSupportDirectory(const std::optional<std::filesystem::path>& home) {
  // A home passed in by the caller takes precedence over the XDG variable.
  if (!home) {
    if (auto xdg = absoluteEnvironmentPath("XDG_DATA_HOME")) return *xdg;
  }
  return (home ? *home : homeDirectory()) / ".local" / "share";
}

std::filesystem::path configurationDirectory(const std::optional<std::filesystem::path>& home) {
  if (!home) {
    if (auto xdg = absoluteEnvironmentPath("XDG_CONFIG_HOME")) return *xdg;
  }
  return (home ? *home : homeDirectory()) / ".config";
}

std::optional<std::filesystem::path> runtimeDirectory() { return absoluteEnvironmentPath("XDG_RUNTIME_DIR"); }

}  // namespace CorvaneRaveded::PlatformPaths
