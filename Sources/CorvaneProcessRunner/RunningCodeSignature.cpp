#include "CorvaneProcessRunner/RunningCodeSignature.hpp"

#include "CorvaneProcessRunner/ProcFile.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "DevavuzIdevadid/OutsideFile.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

namespace CorvaneProcessRunner::RunningCodeSignature {

namespace {

enum class ToolProfile { claudeCode, codex };

// The desktop applications of both vendors have no Linux build, so only the two command-line
// tools are profiles; any other pair of identifiers is never satisfied.
std::optional<ToolProfile> profileOf(const ProcessCodeIdentity& identity) {
  if (identity.teamIdentifier == "Q6L2SF6YDW" && identity.signingIdentifier == "com.anthropic.claude-code") {
    return ToolProfile::claudeCode;
  }
  if (identity.teamIdentifier == "2DC432GLL2" && identity.signingIdentifier == "codex") return ToolProfile::codex;
  return std::nullopt;
}

std::vector<std::string> componentsOf(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (!text.empty() && text != "/") parts.push_back(text);
  }
  return parts;
}

// Whether `first`/`second` appear as consecutive directories somewhere above the file.
bool insideFolderPair(const std::vector<std::string>& parts, std::string_view first, std::string_view second) {
  if (parts.size() < 3) return false;
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    if (parts[i] == first && parts[i + 1] == second) return true;
  }
  return false;
}

bool ownerIsTrusted(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// The first line of a "#!" script, or nothing for any other file.
std::optional<std::string> shebangLine(int fd) {
  std::array<char, 512> buffer{};
  const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), 0);
  if (count < 2 || buffer[0] != '#' || buffer[1] != '!') return std::nullopt;
  const std::string_view text(buffer.data() + 2, static_cast<std::size_t>(count) - 2);
  return std::string(text.substr(0, text.find('\n')));
}

// The interpreter a "#!" line names: its first word, which the kernel requires to be a path.
std::optional<std::filesystem::path> interpreterOf(const std::string& line) {
  const auto begin = line.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::nullopt;
  const auto end = line.find_first_of(" \t\r", begin);
  std::filesystem::path interpreter = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  if (!interpreter.is_absolute()) return std::nullopt;
  return interpreter;
}

std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code error;
  auto result = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return result;
}

// A path named by another process or by a person: a FIFO or a device there is never opened (it could
// block the opening for good), only a regular file.
UniqueFd openForReading(const std::filesystem::path& path) {
  return UniqueFd(DevavuzIdevadid::OutsideFile::openRegular(path, DevavuzIdevadid::OutsideFile::Links::refuse));
}

bool digestMatches(int fd, const ProcessCodeIdentity& identity, ExecutableDigestCache& digests) {
  if (!identity.cdHash) return true;
  const auto digest = digests.digest(fd);
  return digest && *digest == lowercased(*identity.cdHash);
}

std::optional<std::string> readLink(const std::string& path) {
  std::error_code error;
  auto target = std::filesystem::read_symlink(path, error);
  if (error) return std::nullopt;
  return target.string();
}

std::vector<std::string> commandLineOf(std::int32_t pid) {
  const std::string all = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (at < all.size()) {
    const auto end = all.find('\0', at);
    arguments.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return arguments;
}

// The script an interpreter process runs: its first argument that is not an option, resolved
// against the process's working directory.
std::optional<std::filesystem::path> scriptOf(std::int32_t pid) {
  const auto arguments = commandLineOf(pid);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i].empty() || arguments[i][0] == '-') continue;
    std::filesystem::path script = arguments[i];
    if (script.is_relative()) {
      const auto cwd = readLink("/proc/" + std::to_string(pid) + "/cwd");
      if (!cwd) return std::nullopt;
      script = std::filesystem::path(*cwd) / script;
    }
    return resolved(script);
  }
  return std::nullopt;
}

bool fileCarries(const std::filesystem::path& path, int fd, const ProcessCodeIdentity& identity,
                 ExecutableDigestCache& digests) {
  return isTrustedFile(path, fd) && belongsToProfile(path, identity) && digestMatches(fd, identity, digests);
}

bool trustedMode(const struct stat& file) {
  return S_ISREG(file.st_mode) && ownerIsTrusted(file.st_uid) && (file.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder and every folder above it: owned by root or the user, and writable by no one else (a
// root-owned sticky folder such as /tmp excepted).
bool trustedFolders(std::filesystem::path directory) {
  while (true) {
    struct stat folder {};
    if (::lstat(directory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || !ownerIsTrusted(folder.st_uid)) {
      return false;
    }
    const bool writableByOthers = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool rootSticky = folder.st_uid == 0 && (folder.st_mode & S_ISVTX) != 0;
    if (writableByOthers && !rootSticky) return false;
    if (directory == directory.root_path() || directory.parent_path() == directory) return true;
    directory = directory.parent_path();
  }
}

enum class Place {
  trusted,    // a trusted file, at a trusted place
  untrusted,  // anything else
  unvouched,  // a trusted file that was removed from folders that are gone, below one that others may write
              // to: no one can tell who made those folders
};

// The file a process runs and where it was started from. The open descriptor of /proc/<pid>/exe is
// the running file even after it was replaced or removed; the link's text then reads "<path>
// (deleted)", and the path names another file or none. The running file is then judged by its own
// owner and mode, and the place by the deepest of its folders that is still there: the file's own
// folder when only the file was replaced (an installer that writes the new file beside the old one and
// renames it over), a folder above it when its package's folder went too (npm moves a package's
// folder aside, lays the new one in its place and removes the old one). Folders that are gone were made
// by root or the user only if no one else could write in the folder that held them.
std::optional<std::pair<std::filesystem::path, Place>> runningFileOf(const std::string& exeLink, int running) {
  const auto text = readLink(exeLink);
  if (!text || !std::filesystem::path(*text).is_absolute()) return std::nullopt;
  if (isTrustedFile(*text, running)) return std::pair{std::filesystem::path(*text), Place::trusted};
  static constexpr std::string_view deleted = " (deleted)";
  struct stat named {};
  struct stat opened {};
  if (::fstat(running, &opened) != 0) return std::nullopt;
  // A file whose own name ends in " (deleted)" is named so while it lies there.
  const bool stillThere = ::lstat(text->c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
                          named.st_ino == opened.st_ino;
  if (stillThere || !text->ends_with(deleted)) return std::pair{std::filesystem::path(*text), Place::untrusted};
  const std::filesystem::path original = text->substr(0, text->size() - deleted.size());
  if (!trustedMode(opened)) return std::pair{original, Place::untrusted};
  std::filesystem::path folder = original.parent_path();
  bool vanished = false;
  struct stat entry {};
  while (::lstat(folder.c_str(), &entry) != 0 && (errno == ENOENT || errno == ENOTDIR) &&
         folder.parent_path() != folder) {
    folder = folder.parent_path();
    vanished = true;
  }
  if (!trustedFolders(folder)) return std::pair{original, Place::untrusted};
  if (vanished && ::lstat(folder.c_str(), &entry) == 0 && (entry.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::pair{original, Place::unvouched};
  }
  return std::pair{original, Place::trusted};
}

}  // namespace

std::string requirement(const ProcessCodeIdentity& identity) {
  std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"" + identity.teamIdentifier +
                     "\" and identifier \"" + identity.signingIdentifier + "\"";
  if (identity.cdHash) text += " and cdhash H\"" + lowercased(*identity.cdHash) + "\"";
  return text;
}

bool isTrustedFile(const std::filesystem::path& resolvedPath, int openFile) {
  if (!resolvedPath.is_absolute()) return false;
  struct stat file {};
  if (::lstat(resolvedPath.c_str(), &file) != 0) return false;
  if (openFile >= 0) {
    struct stat opened {};
    if (::fstat(openFile, &opened) != 0) return false;
    if (opened.st_dev != file.st_dev || opened.st_ino != file.st_ino) return false;
    file = opened;
  }
  return trustedMode(file) && trustedFolders(resolvedPath.parent_path());
}

bool isScriptInterpreter(const std::filesystem::path& file) {
  static constexpr std::array<std::string_view, 7> names{"node", "nodejs", "bun", "sh", "bash", "dash", "zsh"};
  const std::string name = file.filename().string();
  if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  // "python", "python3", "python3.11"
  if (!name.starts_with("python")) return false;
  const std::string_view version = std::string_view(name).substr(6);
  return version.empty() || (std::isdigit(static_cast<unsigned char>(version.front())) &&
                             std::isdigit(static_cast<unsigned char>(version.back())) &&
                             version.find_first_not_of("0123456789.") == std::string_view::npos &&
                             version.find("..") == std::string_view::npos);
}

bool belongsToProfile(const std::filesystem::path& resolvedPath, const ProcessCodeIdentity& identity) {
  const auto profile = profileOf(identity);
  if (!profile) return false;
  const auto parts = componentsOf(resolvedPath);
  if (parts.empty()) return false;
  switch (*profile) {
    case ToolProfile::claudeCode:
      return parts.back() == "claude" || insideFolderPair(parts, "@anthropic-ai", "claude-code") ||
             insideFolderPair(parts, "claude", "versions");
    case ToolProfile::codex:
      return parts.back() == "codex" || insideFolderPair(parts, "@openai", "codex");
  }
  return false;
}

std::optional<std::string> fileDigest(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buffer(1 << 16);
  off_t offset = 0;
  while (true) {
    const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1) return std::nullopt;
    offset += count;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length < 20) return std::nullopt;
  return DevavuzIdevadid::hexLower(DevavuzIdevadid::ByteView(digest.data(), 20));
}

std::optional<VerifiedExecutable> openVerified(const std::filesystem::path& resolvedPath,
                                               const ProcessCodeIdentity& identity, ExecutableDigestCache& digests) {
  if (!identity.isWellFormed()) return std::nullopt;
  UniqueFd file = openForReading(resolvedPath);
  if (!file.valid() || !fileCarries(resolvedPath, file.get(), identity, digests)) return std::nullopt;
  const auto line = shebangLine(file.get());
  if (line) {
    const auto interpreter = interpreterOf(*line);
    if (!interpreter) return std::nullopt;
    const auto interpreterPath = resolved(*interpreter);
    if (!interpreterPath || !isTrustedFile(*interpreterPath)) return std::nullopt;
  }
  return VerifiedExecutable{std::move(file), resolvedPath, line.has_value()};
}

std::optional<ProcessCodeIdentity> authenticatedIdentity(const std::filesystem::path& file,
                                                         const ProcessCodeIdentity& trustedBy,
                                                         ExecutableDigestCache& digests) {
  if (trustedBy.cdHash) return std::nullopt;
  if (!ProcessCodeIdentity::validIdentifier(trustedBy.teamIdentifier) ||
      !ProcessCodeIdentity::validIdentifier(trustedBy.signingIdentifier)) {
    return std::nullopt;
  }
  const auto path = resolved(file);
  if (!path) return std::nullopt;
  const auto verified = openVerified(*path, trustedBy, digests);
  if (!verified) return std::nullopt;
  const auto digest = digests.digest(verified->file.get());
  if (!digest) return std::nullopt;
  return ProcessCodeIdentity{trustedBy.teamIdentifier, trustedBy.signingIdentifier, *digest};
}

Carrying carrying(std::int32_t pid, const ProcessCodeIdentity& identity) {
  if (pid < 2 || !identity.isWellFormed() || !profileOf(identity)) return Carrying::lacks;
  const std::string exeLink = "/proc/" + std::to_string(pid) + "/exe";
  // The open descriptor is the very file the process runs, even if its path was replaced since.
  UniqueFd running(::open(exeLink.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!running.valid()) return Carrying::lacks;
  const auto file = runningFileOf(exeLink, running.get());
  if (!file || file->second == Place::untrusted) return Carrying::lacks;
  const Carrying vouched = file->second == Place::trusted ? Carrying::carries : Carrying::unvouched;
  ExecutableDigestCache& digests = *ExecutableDigestCache::shared();
  if (belongsToProfile(file->first, identity)) {
    return digestMatches(running.get(), identity, digests) ? vouched : Carrying::lacks;
  }

  // An interpreter (node, sh, python) running the tool's "#!" script. Any other program's arguments
  // are not looked at: they may name anything (a FIFO that `tail -f` reads).
  if (!isScriptInterpreter(file->first)) return Carrying::lacks;
  const auto script = scriptOf(pid);
  if (!script) return Carrying::lacks;
  UniqueFd scriptFile = openForReading(*script);
  if (!scriptFile.valid() || !shebangLine(scriptFile.get())) return Carrying::lacks;
  return fileCarries(*script, scriptFile.get(), identity, digests) ? vouched : Carrying::lacks;
}

bool satisfies(std::int32_t pid, const ProcessCodeIdentity& identity) {
  return carrying(pid, identity) == Carrying::carries;
}

}  // namespace CorvaneProcessRunner::RunningCodeSignature
