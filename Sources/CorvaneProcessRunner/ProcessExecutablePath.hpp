#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace CorvaneProcessRunner {

// The executable of a process (/proc/<pid>/exe), invalid UTF-8 repaired; none for an id below 1 or
// when the link cannot be read.
std::optional<std::string> processExecutablePath(std::int32_t pid);

// A file by what it is rather than by its name: its device and inode.
struct ExecutableFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const ExecutableFileIdentity&) const = default;
};

// The file a process runs: /proc/<pid>/exe followed to the running file, which stays that file when
// it was deleted or replaced since (its link text then ends in " (deleted)" and names nothing it
// runs). None for an id below 1 or when it cannot be read.
std::optional<ExecutableFileIdentity> processExecutableIdentity(std::int32_t pid);

// Whether the kernel withholds the executable of a process of this same user from this process: it
// does so for a process in another user namespace than the reader's own (one of the two started in a
// container or a sandbox), which a user's processes otherwise share.
bool processExecutableWithheld(std::int32_t pid);

// Where a process was started from when another file lies there now (an install over a running
// copy: the running file was deleted and a new one written at its path). None while the path still
// names the file the process runs, when nothing lies there, or when the link cannot be read.
std::optional<std::string> replacedExecutablePath(std::int32_t pid);

// The file a path names, symbolic links followed; none when it cannot be read.
std::optional<ExecutableFileIdentity> executableFileIdentity(const std::filesystem::path& path);

}  // namespace CorvaneProcessRunner
