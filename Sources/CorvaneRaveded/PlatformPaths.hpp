#pragma once

#include <filesystem>
#include <optional>

namespace CorvaneRaveded::PlatformPaths {

// The home folder by the rule the assistants' command-line tools follow (Node's os.homedir(), Rust's
// home_dir()): `environmentHome` ($HOME) when it is an absolute path, else the password database's
// entry for the effective user. A home that is a symbolic link is resolved to the real folder it
// names, so that the folders and files below it are real ones; a home that cannot be resolved (it
// does not exist yet) is taken as given. Throws std::runtime_error when neither gives a home.
std::filesystem::path homeDirectory(const char* environmentHome);

// homeDirectory($HOME) of this process, worked out once, at the first call, and the same for the
// whole run afterwards. Throws (and tries again at the next call) when there is no home.
std::filesystem::path homeDirectory();

// The per-user application data root that stands in for Application Support:
// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share. `home` replaces the
// home folder above, so that tests never reach the real one.
std::filesystem::path applicationSupportDirectory(const std::optional<std::filesystem::path>& home = std::nullopt);

// The per-user configuration root: $XDG_CONFIG_HOME when absolute, else <home>/.config.
std::filesystem::path configurationDirectory(const std::optional<std::filesystem::path>& home = std::nullopt);

// $XDG_RUNTIME_DIR when it is an absolute path, else nothing.
std::optional<std::filesystem::path> runtimeDirectory();

}  // namespace CorvaneRaveded::PlatformPaths
