/*
 * Collects a descriptor's bytes in chunks of up to 64 KiB into one string and takes over the
 * descriptor from its caller.
 */
#include "DevavuzIdevadid/DescriptorRead.hpp"

#include <unistd.h>

#include <cerrno>

#include "DevavuzIdevadid/AtomicFile.hpp"

namespace DevavuzIdevadid {

std::optional<std::string> readToEndAndClose(int fd, std::size_t limit) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw POSIXError(error);
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
    // Content of exactly limit bytes still passes.
    if (content.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return content;
}

}  // namespace DevavuzIdevadid
