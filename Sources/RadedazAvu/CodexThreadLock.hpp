#pragma once

// Whether a Codex thread is loaded by a given Codex process. Codex keeps an exclusive `flock` on
// "<Codex home>/thread-writer-locks/<thread id>.lock" while a process hosts the thread, and the kernel
// lists every such lock with its holder's process id in /proc/locks. That is the one fact about a
// thread that a caller's word cannot make up: its holder must be the caller's own Codex process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace RadedazAvu::CodexThreadLock {

// The Codex home of a process with this environment (NUL-separated "NAME=value" entries, as
// /proc/<pid>/environ holds them): $CODEX_HOME when it is an absolute path, else "<home>/.codex" with
// the home by the rule Codex follows ($HOME when absolute, else the password database's).
std::optional<std::filesystem::path> codexHomeOf(std::string_view environment);
// The same for a running process; none when its environment cannot be read.
std::optional<std::filesystem::path> codexHome(std::int32_t pid);

// "<home>/thread-writer-locks/<thread id>.lock"
std::filesystem::path lockFile(const std::filesystem::path& codexHome, std::string_view threadID);

// Whether `locks` (the text of /proc/locks) lists an exclusive `flock` held by the process on the
// file, which must be a regular file (a symbolic link is not followed). Waiting requests ("->") do
// not count.
bool heldBy(std::int32_t pid, const std::filesystem::path& file, std::string_view locks);

// Whether the process holds the writer lock of the thread in its own Codex home, by /proc/locks now.
bool threadHeldBy(std::int32_t pid, std::string_view threadID);

}  // namespace RadedazAvu::CodexThreadLock
