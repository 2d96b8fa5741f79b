#pragma once

#include <filesystem>
#include <optional>

namespace CorvaneRaveded::PlatformPaths {

// The user's home directory from the password database (never $HOME, which a caller may have
// changed). Throws std::runtime_error when the database has no entry for the effective user.
std::filesystem::path homeDirectory();

// The per-user application data root that stands in for Application Support:
// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share. `home` replaces the
// password database's answer, so that tests never reach the real home directory.
std::filesystem::path applicationSupportDirectory(const std::optional<std::filesystem::path>& home = std::nullopt);

// The per-user configuration root: $XDG_CONFIG_HOME when absolute, else <home>/.config.
std::filesystem::path configurationDirectory(const std::optional<std::filesystem::path>& home = std::nullopt);

// $XDG_RUNTIME_DIR when it is an absolute path, else nothing.
std::optional<std::filesystem::path> runtimeDirectory();

}  // namespace CorvaneRaveded::PlatformPaths
