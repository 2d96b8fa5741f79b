#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace CorvaneProcessRunner {

// Examines files that another program of the user writes (the Claude Code session registry, its
// key files, sockets and transcripts) before they are trusted. No look follows a symbolic link, so a
// link never passes; every failure is an answer of no.
namespace OwnerFileChecks {

// lstat of the entry; none when it fails.
std::optional<struct stat> entryStatus(const std::filesystem::path& path);

// A directory of the effective user that gives nothing to group or others.
bool ownerPrivateDirectory(const std::filesystem::path& path);

// A regular file of the effective user that gives nothing to group or others, by its status.
bool ownerPrivateRegular(const struct stat& info);

// A regular file of the effective user of at most `maximumSize` bytes (permission bits not examined).
bool ownerRegularFile(const std::filesystem::path& path, std::int64_t maximumSize);

// The whole content of a file that passes `ownerRegularFile`; the opened file (no link followed)
// must be the one examined and still pass. None on any failure.
std::optional<std::string> readOwnerRegularFile(const std::filesystem::path& path, std::int64_t maximumSize);

// The entry names of a directory ("." and ".." left out) in the order the directory gives them into
// `names`; 0, or the error number of the listing that failed.
int listNames(const std::filesystem::path& directory, std::vector<std::string>& names);
// The same in ascending byte order; none when the directory cannot be listed.
std::optional<std::vector<std::string>> sortedNames(const std::filesystem::path& directory);

// Whether a process with the id exists and may be signalled by this user (a null signal).
bool processAcceptsSignals(std::int32_t pid);

}  // namespace OwnerFileChecks

}  // namespace CorvaneProcessRunner
