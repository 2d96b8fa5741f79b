/*
 * Finds the command lines of the two assistants' tools. An environment snapshot supplies the home
 * directory, the system directories and PATH; the fixed candidates built from the first two are
 * tried before PATH is searched. With no match the bare name comes back, so a failed lookup shows
 * only in the answer's form, not as an error.
 */
#include "RadedazAvu/NodeCommands.hpp"

#include <cstdlib>

#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"

namespace RadedazAvu {

const std::vector<std::filesystem::path>& systemToolDirectories() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const std::vector<std::filesystem::path> directories{"/usr/local/bin", "/usr/bin"};
  return directories;
}

NodeCommandEnvironment NodeCommandEnvironment::current() {
  NodeCommandEnvironment environment;
  try {
    environment.home = CorvaneRaveded::PlatformPaths::homeDirectory();
  } catch (const std::exception&) {
    // With no home, lookup goes on with the system directories and PATH instead of failing.
    environment.home.reset();
  }
  if (const char* path = std::getenv("PATH")) environment.path = std::string(path);
  return environment;
}

namespace NodeCommands {

std::vector<std::filesystem::path> fixedCandidates(std::string_view name,
                                                   const std::optional<std::filesystem::path>& home,
                                                   const std::vector<std::filesystem::path>& systemDirectories) {
  std::vector<std::filesystem::path> candidates;
  // An empty home would give the relative path ".local/bin/<name>", which depends on the working
  // directory, so it counts as no home.
  if (home && !home->empty()) candidates.push_back(*home / ".local/bin" / name);
  for (const auto& directory : systemDirectories) candidates.push_back(directory / name);
  return candidates;
}

std::vector<std::string> searchPath(const std::optional<std::string>& path) {
  const std::string text = path ? *path : std::string("/usr/bin:/bin");
  std::vector<std::string> directories;
  std::size_t start = 0;
  while (start <= text.size()) {
    // With no further colon, find gives npos and the minimum turns it into the text's end.
    // "/a::/b" gives "/a" from 0 to 2, an empty part at 3 that is dropped, then "/b" from 4 to 6.
    // A PATH that is set but empty gives no directories, not the default ones.
    const std::size_t end = std::min(text.find(':', start), text.size());
    if (end > start) directories.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return directories;
}

std::string resolve(std::string_view name, const NodeCommandEnvironment& environment) {
  for (const auto& candidate : fixedCandidates(name, environment.home, environment.systemDirectories)) {
    if (auto resolved = CorvaneProcessRunner::RealProcessRunner::resolveExecutable(candidate.string(), {})) {
      return resolved->string();
    }
  }
  if (auto resolved = CorvaneProcessRunner::RealProcessRunner::resolveExecutable(name, searchPath(environment.path))) {
    return resolved->string();
  }
  return std::string(name);
}

std::string codexCommand(const NodeCommandEnvironment& environment) { return resolve("codex", environment); }
std::string claudeCommand(const NodeCommandEnvironment& environment) { return resolve("claude", environment); }

}  // namespace NodeCommands

}  // namespace RadedazAvu
