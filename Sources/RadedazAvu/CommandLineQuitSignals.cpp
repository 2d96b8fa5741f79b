/*
 * One watching thread polls two pipes, one for signals and one for the destructor's closing byte,
 * and turns signals into a stop request and then a forced end. The constructor fills the shared
 * State before it starts the thread, because watch() reads those fields without a lock. The
 * destructor writes its byte before releasing the thread, which may otherwise be waiting without a
 * time-out.
 */
#include "RadedazAvu/CommandLineQuitSignals.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "RadedazAvu/QuitSignalPipe.hpp"

namespace RadedazAvu {

struct CommandLineQuitSignals::State {
  QuitSignalPipe signals;
  // Written once when the handling ends, so that the watching thread leaves its wait.
  CorvaneProcessRunner::UniqueFd closingRead;
  CorvaneProcessRunner::UniqueFd closingWrite;
  std::stop_source stop;
  std::chrono::milliseconds limit;
  std::function<void()> forcedEnd;

  static void run(State& state, std::stop_token) { state.watch(); }

  void watch() {
    using Clock = std::chrono::steady_clock;
    int received = 0;
    std::optional<Clock::time_point> deadline;
    while (true) {
      int timeout = -1;
      if (deadline) {
        // Rounded up: 0.4 ms left waits 1 ms, where rounding down would poll with 0 and spin until
        // the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
      }
      pollfd watched[2] = {{signals.readEnd(), POLLIN, 0}, {closingRead.get(), POLLIN, 0}};
      const int ready = ::poll(watched, 2, timeout);
      if (ready < 0 && errno != EINTR) return;
      // Tested before the signals, so a signal that arrives together with the closing byte forces
      // nothing.
      if (watched[1].revents != 0) return;
      if (ready > 0 && watched[0].revents != 0) received += signals.drain();
      if (received > 0 && !deadline) {
        stop.request_stop();
        deadline = Clock::now() + limit;
      }
      // When one drain returns 2, the stop request above is followed by the forced end at once,
      // without waiting for the limit.
      if (received > 1 || (deadline && Clock::now() >= *deadline)) {
        if (forcedEnd) forcedEnd();
        return;
      }
    }
  }
};

CommandLineQuitSignals::CommandLineQuitSignals(std::stop_source stop, std::chrono::milliseconds limit,
                                               std::function<void()> forcedEnd)
    : state_(std::make_shared<State>()) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("quit signal watch pipe");
  state_->closingRead.reset(ends[0]);
  state_->closingWrite.reset(ends[1]);
  state_->stop = std::move(stop);
  state_->limit = limit;
  state_->forcedEnd = std::move(forcedEnd);
  watcher_ = DevavuzIdevadid::OwnedThread(state_, &State::run);
}

CommandLineQuitSignals::~CommandLineQuitSignals() {
  const char byte = 1;
  (void)!::write(state_->closingWrite.get(), &byte, 1);
  watcher_.release();
}

}  // namespace RadedazAvu
