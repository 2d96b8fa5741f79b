/*
 * Makes a folder when it is missing, opens it and narrows it to its owner, with the open
 * descriptor as the result. From the open on, the checks and the mode change go through that
 * descriptor, not the path, so they all concern one folder.
 */
#include "RadedazAvu/PrivateFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"

namespace RadedazAvu {

namespace {

void createWithAncestors(const std::filesystem::path& directory) {
  std::filesystem::path current;
  for (const auto& part : directory) {
    current /= part;
    // The path "/a/b/" splits into "/", "a", "b" and an empty part, so only "/a" and "/a/b" reach
    // mkdir.
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) throw DevavuzIdevadid::POSIXError(errno);
  }
}

bool isOurs(int descriptor, bool privateMode) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
         (!privateMode || (status.st_mode & 077) == 0);
}

}  // namespace

CorvaneProcessRunner::UniqueFd openPrivateFolder(const std::filesystem::path& folder) {
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    if (errno != ENOENT) throw DizevuNodeError::workerStopped();
    createWithAncestors(folder);
  }
  CorvaneProcessRunner::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid() || !isOurs(directory.get(), false)) throw DizevuNodeError::workerStopped();
  // The mode is read back, so success means no group or other bits remain.
  if (::fchmod(directory.get(), 0700) != 0 || !isOurs(directory.get(), true)) throw DizevuNodeError::workerStopped();
  return directory;
}

}  // namespace RadedazAvu
