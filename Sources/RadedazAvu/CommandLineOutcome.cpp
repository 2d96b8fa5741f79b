#include "RadedazAvu/CommandLineOutcome.hpp"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace RadedazAvu {

void finishProcess(const CommandLineOutcome& outcome) {
  if (outcome.stream != CommandLineOutcome::Stream::none) {
    const int fd = outcome.stream == CommandLineOutcome::Stream::standardOutput ? STDOUT_FILENO : STDERR_FILENO;
    const std::string line = outcome.text + "\n";
    // One write of the whole line; only an interrupted or short write of a large result goes on.
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t count = ::write(fd, line.data() + written, line.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      written += static_cast<std::size_t>(count);
    }
  }
  // Lines that other parts of the process wrote through stdio (none by design) are not lost.
  std::fflush(nullptr);
  std::_Exit(outcome.status);
}

std::string readAll(int fd, std::size_t limit) {
  std::string data;
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw StandardInputError::unreadable(errno);
    }
    if (count == 0) return data;
    if (data.size() + static_cast<std::size_t>(count) > limit) throw StandardInputError::tooLarge();
    data.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace RadedazAvu
