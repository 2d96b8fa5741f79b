/*
 * Runs a deadline on a separate thread that sleeps in `poll` on a pipe. `quitBegan` and the quit
 * signals write a byte there, the first byte starts the countdown, and its expiry calls
 * `endProcess`. The same pipe wakes the thread for destruction, told apart by the stop token, so a
 * byte carries no meaning of its own.
 */
#include "RadedazAvu/QuitWatchdog.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>

#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"
#include "RadedazAvu/QuitSignalPipe.hpp"

namespace RadedazAvu {

struct QuitWatchdog::State {
  std::chrono::milliseconds limit;
  std::string line;
  // A byte on it: the quit began (written by `quitBegan` and by the quit signals' handler), or the
  // watch ends (its stop requested first).
  CorvaneProcessRunner::UniqueFd wakeRead;
  CorvaneProcessRunner::UniqueFd wakeWrite;

  static void watch(State& state, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    while (!stop.stop_requested()) {
      int timeout = -1;
      if (deadline) {
        // Rounded up, so a remainder of 0.4 ms waits 1 ms rather than polling with 0 over and over
        // until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = left > 0 ? static_cast<int>(left) : 0;
      }
      pollfd readable{state.wakeRead.get(), POLLIN, 0};
      const int ready = ::poll(&readable, 1, timeout);
      if (stop.stop_requested()) return;
      if (ready > 0) {
        char bytes[64];
        while (::read(state.wakeRead.get(), bytes, sizeof bytes) > 0) {
        }
        // Later bytes are drained but leave the deadline alone, so repeated signals cannot
        // postpone the end.
        if (!deadline) deadline = Clock::now() + state.limit;
      }
      if (deadline && Clock::now() >= *deadline) endProcess(state.line);
    }
  }

  void wake() const {
    const char byte = 1;
    (void)!::write(wakeWrite.get(), &byte, 1);
  }
};

QuitWatchdog::QuitWatchdog(std::chrono::milliseconds limit, std::string line) : state_(std::make_shared<State>()) {
  state_->limit = limit;
  state_->line = std::move(line);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("quit watchdog pipe");
  state_->wakeRead.reset(ends[0]);
  state_->wakeWrite.reset(ends[1]);
  thread_ = DevavuzIdevadid::OwnedThread(state_, &State::watch);
  QuitSignalPipe::alsoWake(state_->wakeWrite.get());
}

QuitWatchdog::~QuitWatchdog() {
  // The handler must let go of the descriptor before the state that owns it goes.
  QuitSignalPipe::alsoWake(-1);
  // Stop comes before the byte: the other way round, the thread could drain the byte, see no stop
  // and sleep again.
  thread_.requestStop();
  state_->wake();
  thread_.release();
}

void QuitWatchdog::quitBegan() { state_->wake(); }

void QuitWatchdog::awaitEveryOtherThread() const { DevavuzIdevadid::OwnedThread::awaitEveryOtherThread({&thread_}); }

void QuitWatchdog::endProcess(std::string_view line) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    // The other caller writes its line and ends the process.
    for (;;) ::pause();
  }
  writeStandardErrorLine(line);
  ::_exit(0);
}

}  // namespace RadedazAvu
