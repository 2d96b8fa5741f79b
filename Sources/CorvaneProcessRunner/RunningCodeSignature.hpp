#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "CorvaneProcessRunner/ExecutableDigestCache.hpp"
#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "DevavuzIdevadid/ProcessContract.hpp"

namespace CorvaneProcessRunner {

// Code identity of executables and running processes. Linux has no vendor signatures, so an
// identity's team and signing identifiers name a tool profile recognised by path, the file must
// be one that only root or this user can have written, and the "cdhash" is the first 20 bytes of
// the file's SHA-256 as 40 lower-case hex digits. Digests come from the digest cache given, or the
// process's shared one, so a file is read whole once until it changes. Every failure answers no;
// nothing throws.
namespace RunningCodeSignature {

using DevavuzIdevadid::ProcessCodeIdentity;

// Whether a running process carries an identity.
enum class Carrying {
  carries,    // its executable is a trusted file of the identity's profile, or a trusted script interpreter
              // (`isScriptInterpreter`) running a trusted "#!" script of that profile
  lacks,      // anything else, a process that is gone included
  unvouched,  // it would carry it, but its file was removed since it started together with folders that
              // lay in a folder others may write to: what made them cannot be told, and only a new start
              // of the program can be checked
};

// A process whose file was replaced or removed since it started (an update while it runs) is judged by
// the file it runs (the open descriptor of /proc/<pid>/exe: its owner and mode, its digest) and by the
// path it was started from: the deepest of that path's folders that is still there must be trusted.
Carrying carrying(std::int32_t pid, const ProcessCodeIdentity& identity);
// carrying(...) == Carrying::carries
bool satisfies(std::int32_t pid, const ProcessCodeIdentity& identity);

// Whether the file is a script interpreter that takes the script to run as its first argument that is
// not an option, by its name: "node", "nodejs", "bun", "sh", "bash", "dash", "zsh", "python" with or
// without a version ("python3", "python3.11"). Only such a process's arguments are read as a path: any
// other program's may name anything (a FIFO that `tail -f` reads).
bool isScriptInterpreter(const std::filesystem::path& file);

// The trusted identity pinned to the file the path resolves to (symbolic links followed), or
// nothing when the trusted identity already carries a hash, is malformed, or the file is not a
// trusted file of its profile.
std::optional<ProcessCodeIdentity> authenticatedIdentity(
    const std::filesystem::path& file, const ProcessCodeIdentity& trustedBy,
    ExecutableDigestCache& digests = *ExecutableDigestCache::shared());

// The requirement the identity stands for, written as a code requirement text (for logs).
std::string requirement(const ProcessCodeIdentity& identity);

// A trusted file: a regular file owned by root or the effective user, not writable by group or
// others, every ancestor directory owned by root or the user and not writable by group or
// others (a root-owned sticky directory such as /tmp passes). `resolved` must be free of
// symbolic links; with `openFile` the check also requires that the path still names that file.
bool isTrustedFile(const std::filesystem::path& resolved, int openFile = -1);

// Whether a symbolic-link-free path belongs to the identity's tool profile.
bool belongsToProfile(const std::filesystem::path& resolved, const ProcessCodeIdentity& identity);

// First 20 bytes of the SHA-256 of the whole open file, as 40 lower-case hex digits, read now.
std::optional<std::string> fileDigest(int fd);

// An executable that passed every check, kept open so that exactly this file is started.
struct VerifiedExecutable {
  UniqueFd file;
  std::filesystem::path path;
  bool isScript = false;  // starts with "#!": must be started through `path`
};

// Opens and checks the symbolic-link-free path against the identity: trusted, of the profile,
// equal to the pinned digest; a "#!" script's interpreter must be a trusted file as well.
std::optional<VerifiedExecutable> openVerified(const std::filesystem::path& resolved,
                                               const ProcessCodeIdentity& identity,
                                               ExecutableDigestCache& digests = *ExecutableDigestCache::shared());

}  // namespace RunningCodeSignature

}  // namespace CorvaneProcessRunner
