/*
 * Opens and reads files at paths that may hold anything. The path is examined first, then opened,
 * and the descriptor is compared with what was examined before a byte is read. The reader on top
 * turns errno into absent or refused and returns either the whole content or none.
 */
#include "DevavuzIdevadid/OutsideFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace DevavuzIdevadid::OutsideFile {

int openRegular(const std::filesystem::path& path, Links links) {
  struct stat looked {};
  const bool follow = links == Links::follow;
  // lstat describes a link itself, so a refused link shows up below as S_ISLNK; stat describes its
  // target.
  if ((follow ? ::stat(path.c_str(), &looked) : ::lstat(path.c_str(), &looked)) != 0) return -1;
  if (!S_ISREG(looked.st_mode)) {
    errno = S_ISLNK(looked.st_mode) ? ELOOP : EINVAL;
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  // What was opened may have been put there after the look.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != looked.st_dev ||
      opened.st_ino != looked.st_ino) {
    ::close(fd);
    // Set after close, which may itself change errno.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

Reading read(const std::filesystem::path& path, std::size_t limit, Links links) {
  const int fd = openRegular(path, links);
  if (fd < 0) {
    return {errno == ENOENT || errno == ENOTDIR ? Reading::Outcome::absent : Reading::Outcome::refused, {}};
  }
  Reading reading{Reading::Outcome::read, {}};
  // One byte more than the limit tells a file that is too large, whatever its size said.
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // The sign is tested first because -1 cast to size_t would be huge. With a limit of 10, a file
    // of 10 bytes passes and one of 11 is refused, dropping any part already read.
    if (count < 0 || reading.content.size() + static_cast<std::size_t>(count) > limit) {
      reading = {Reading::Outcome::refused, {}};
      break;
    }
    if (count == 0) break;
    reading.content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return reading;
}

}  // namespace DevavuzIdevadid::OutsideFile
