#include "RadedazAvu/CommandLineOutcome.hpp"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

// LeakSanitizer checks a process when it exits normally; a command-line mode ends through _Exit,
// which skips that check, so a build with LeakSanitizer runs it here instead.
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_LEAK_CHECK_AT_FINISH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define CORVANE_LEAK_CHECK_AT_FINISH 1
#endif
#endif
#if defined(CORVANE_LEAK_CHECK_AT_FINISH)
#include <sanitizer/lsan_interface.h>
#endif

namespace RadedazAvu {

namespace {

// The status standalone LeakSanitizer ends a leaking process with; no mode ends with it by itself.
[[maybe_unused]] constexpr int leakFoundStatus = 23;

}  // namespace

void finishProcess(const CommandLineOutcome& outcome) {
  // A mode that ends by a signal's forced end may meet its own normal end: the first to come ends
  // the process, and the other waits for that.
  static std::atomic<bool> finishing{false};
  if (finishing.exchange(true)) {
    while (true) ::pause();
  }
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
  int status = outcome.status;
#if defined(CORVANE_LEAK_CHECK_AT_FINISH)
  // The same check, report and failure as at a normal exit (and, like it, none when the run's
  // options turn leak detection off). Threads still running keep what they reach.
  if (__lsan_do_recoverable_leak_check() != 0) status = leakFoundStatus;
#endif
  std::_Exit(status);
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
