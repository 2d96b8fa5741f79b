#include "RadedazAvu/QuitSignals.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <stdexcept>

#include <QSocketNotifier>

#include "CorvaneProcessRunner/UniqueFd.hpp"

namespace RadedazAvu {

namespace {

constexpr std::array<int, 3> quitSignals = {SIGTERM, SIGINT, SIGHUP};

// The pipe's writing end for the handler; -1 while no QuitSignals lives.
std::atomic<int> wakeDescriptor = -1;

// Async-signal-safe: one write of one byte, errno kept. A full pipe already holds a request.
extern "C" void requestQuit(int) {
  const int saved = errno;
  const int descriptor = wakeDescriptor.load(std::memory_order_relaxed);
  if (descriptor >= 0) {
    const char byte = 1;
    (void)!::write(descriptor, &byte, 1);
  }
  errno = saved;
}

}  // namespace

struct QuitSignals::State {
  CorvaneProcessRunner::UniqueFd readEnd;
  CorvaneProcessRunner::UniqueFd writeEnd;
  std::unique_ptr<QSocketNotifier> notifier;
  std::array<struct sigaction, quitSignals.size()> previous{};
};

QuitSignals::QuitSignals(std::function<void()> onQuit) : state_(std::make_unique<State>()) {
  int ends[2];
  // Both ends close on exec, so no child inherits them, and neither blocks: the handler must never
  // wait, and the reader drains what is there.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("quit signal pipe");
  state_->readEnd.reset(ends[0]);
  state_->writeEnd.reset(ends[1]);
  int expected = -1;
  if (!wakeDescriptor.compare_exchange_strong(expected, state_->writeEnd.get())) {
    throw std::logic_error("quit signals are already handled");
  }

  state_->notifier = std::make_unique<QSocketNotifier>(state_->readEnd.get(), QSocketNotifier::Read);
  QObject::connect(state_->notifier.get(), &QSocketNotifier::activated,
                   [readEnd = state_->readEnd.get(), onQuit = std::move(onQuit)] {
                     char bytes[64];
                     while (::read(readEnd, bytes, sizeof bytes) > 0) {
                     }
                     if (onQuit) onQuit();
                   });

  struct sigaction action {};
  action.sa_handler = requestQuit;
  ::sigemptyset(&action.sa_mask);
  // Calls that the signal interrupts on other threads go on as if nothing had happened.
  action.sa_flags = SA_RESTART;
  for (std::size_t index = 0; index < quitSignals.size(); ++index) {
    ::sigaction(quitSignals[index], &action, &state_->previous[index]);
  }
}

QuitSignals::~QuitSignals() {
  for (std::size_t index = 0; index < quitSignals.size(); ++index) {
    ::sigaction(quitSignals[index], &state_->previous[index], nullptr);
  }
  wakeDescriptor.store(-1);
  state_->notifier.reset();
}

}  // namespace RadedazAvu
