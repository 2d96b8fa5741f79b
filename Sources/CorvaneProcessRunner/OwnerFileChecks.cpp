/*
 * Judges files and directories by their owner, type, mode and size, reads an accepted file whole
 * within a size cap, lists directories and probes process ids. `readOwnerRegularFile` applies the
 * same test to the name and then to the open descriptor. The functions share no state, so an
 * answer holds only for the moment of the call.
 */
#include "CorvaneProcessRunner/OwnerFileChecks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "CorvaneProcessRunner/UniqueFd.hpp"

namespace CorvaneProcessRunner::OwnerFileChecks {

namespace {

bool ownedRegular(const struct stat& info, std::int64_t maximumSize) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_size >= 0 && info.st_size <= maximumSize;
}

}  // namespace

std::optional<struct stat> entryStatus(const std::filesystem::path& path) {
  struct stat info {};
  // lstat reports a link at the end of the path as a link, so the callers' tests for a regular
  // file or directory fail on it.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

bool ownerPrivateRegular(const struct stat& info) {
  // The mask 0077 covers the group and other bits: 0600 passes, 0640 fails.
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

bool ownerPrivateDirectory(const std::filesystem::path& path) {
  const auto info = entryStatus(path);
  return info && info->st_uid == ::geteuid() && S_ISDIR(info->st_mode) && (info->st_mode & 0077) == 0;
}

bool ownerRegularFile(const std::filesystem::path& path, std::int64_t maximumSize) {
  const auto info = entryStatus(path);
  return info && ownedRegular(*info, maximumSize);
}

std::optional<std::string> readOwnerRegularFile(const std::filesystem::path& path, std::int64_t maximumSize) {
  const auto named = entryStatus(path);
  // A negative cap fails here for every file, so the buffer size below is never computed from one.
  if (!named || !ownedRegular(*named, maximumSize)) return std::nullopt;
  // O_NONBLOCK: a file swapped for a FIFO after the look must not hang the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat opened {};
  // The name may point to another file by now: device and inode tie the descriptor to the file
  // examined, and the repeated test catches a changed owner or size.
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != named->st_dev || opened.st_ino != named->st_ino ||
      !ownedRegular(opened, maximumSize)) {
    return std::nullopt;
  }
  // The writer may still be appending: read what is there, up to the cap.
  std::string bytes(static_cast<std::size_t>(maximumSize) + 1, '\0');
  std::size_t done = 0;
  // The buffer is one byte longer than the cap so that growth shows: with a cap of 10, 10 bytes
  // are returned and 11 refused. A read may give less than asked, hence the loop.
  while (done < bytes.size()) {
    const ssize_t count = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  if (done > static_cast<std::size_t>(maximumSize)) return std::nullopt;
  bytes.resize(done);
  return bytes;
}

int listNames(const std::filesystem::path& directory, std::vector<std::string>& names) {
  names.clear();
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) return errno;
  // readdir returns null at the end and on failure alike; only an errno cleared before each call
  // tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int error = errno;
  ::closedir(stream);
  return error;
}

std::optional<std::vector<std::string>> sortedNames(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  if (listNames(directory, names) != 0) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

// kill takes 0 and negative ids as process groups, so they are refused first.
bool processAcceptsSignals(std::int32_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace CorvaneProcessRunner::OwnerFileChecks
