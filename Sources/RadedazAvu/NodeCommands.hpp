#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RadedazAvu {

// What command resolution reads of the process: the home directory and PATH.
// The system's fixed places for the assistants' tools, in order: "/usr/local/bin", "/usr/bin".
const std::vector<std::filesystem::path>& systemToolDirectories();

struct NodeCommandEnvironment {
  std::optional<std::filesystem::path> home;  // none: no home candidate is tried
  std::optional<std::string> path;            // PATH; none when unset
  // The system's fixed places, tried after the home's and before PATH.
  std::vector<std::filesystem::path> systemDirectories = systemToolDirectories();

  // The user's home directory (PlatformPaths::homeDirectory(); none when there is none) and this
  // process's PATH.
  static NodeCommandEnvironment current();
};

// Where the node finds the assistants' command-line tools. Nothing is cached: every call resolves
// afresh, so an updated or newly installed tool is found at the next attempt.
namespace NodeCommands {

// The fixed places tried first, in order: "<home>/.local/bin/<name>", then <name> in each system
// directory.
std::vector<std::filesystem::path> fixedCandidates(
    std::string_view name, const std::optional<std::filesystem::path>& home,
    const std::vector<std::filesystem::path>& systemDirectories = systemToolDirectories());

// PATH split at ":" with empty parts dropped; "/usr/bin:/bin" when PATH is unset.
std::vector<std::string> searchPath(const std::optional<std::string>& path);

// The first fixed candidate that resolves to an executable file, else the name on the search path,
// else the bare name. A resolved answer is absolute and free of symbolic links.
std::string resolve(std::string_view name, const NodeCommandEnvironment& environment);

std::string codexCommand(const NodeCommandEnvironment& environment = NodeCommandEnvironment::current());
std::string claudeCommand(const NodeCommandEnvironment& environment = NodeCommandEnvironment::current());

}  // namespace NodeCommands

}  // namespace RadedazAvu
