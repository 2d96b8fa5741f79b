/*
 * Examines /proc/<pid>/exe in two ways: readlink gives the link's text, while stat follows it to
 * the running file's device and inode. `replacedExecutablePath` needs both, as the text tells
 * where the file lay and the identity tells whether another lies there now. Nothing is cached, and
 * a process that ends between two steps leads to an empty or false answer.
 */
#include "CorvaneProcessRunner/ProcessExecutablePath.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "DevavuzIdevadid/UTF8Text.hpp"

namespace CorvaneProcessRunner {

namespace {

constexpr std::size_t executablePathBuffer = 4096;

}  // namespace

std::optional<std::string> processExecutablePath(std::int32_t pid) {
  if (pid < 1) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(executablePathBuffer, '\0');
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length < 1) return std::nullopt;
  // readlink adds no terminating zero, so its count alone marks the end of the text.
  buffer.resize(static_cast<std::size_t>(length));
  return DevavuzIdevadid::utf8Repaired(buffer);
}

std::optional<ExecutableFileIdentity> executableFileIdentity(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return ExecutableFileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool processExecutableWithheld(std::int32_t pid) {
  if (pid < 1) return false;
  const std::string folder = "/proc/" + std::to_string(pid);
  struct stat status {};
  // Only a refusal counts as withheld: a process that has ended gives ENOENT and so false.
  if (::stat((folder + "/exe").c_str(), &status) == 0 || (errno != EACCES && errno != EPERM)) return false;
  // The process's folder belongs to the user it runs as, which is visible from any namespace.
  return ::stat(folder.c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

std::optional<ExecutableFileIdentity> processExecutableIdentity(std::int32_t pid) {
  if (pid < 1) return std::nullopt;
  return executableFileIdentity("/proc/" + std::to_string(pid) + "/exe");
}

std::optional<std::string> replacedExecutablePath(std::int32_t pid) {
  auto path = processExecutablePath(pid);
  static constexpr std::string_view deleted = " (deleted)";
  if (!path || !path->ends_with(deleted)) return std::nullopt;
  const auto running = processExecutableIdentity(pid);
  if (!running) return std::nullopt;
  // A file whose own name ends in " (deleted)" is named so while it lies there: that is no mark.
  if (executableFileIdentity(*path) == running) return std::nullopt;
  // "/opt/tool (deleted)" becomes "/opt/tool", the path to compare with the running file.
  path->resize(path->size() - deleted.size());
  const auto named = executableFileIdentity(*path);
  // An equal identity means the running file itself is back at its path, for example through a
  // hard link, so nothing replaced it.
  if (!named || *running == *named) return std::nullopt;
  return path;
}

}  // namespace CorvaneProcessRunner
