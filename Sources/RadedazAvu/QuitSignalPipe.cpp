#include "RadedazAvu/QuitSignalPipe.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <initializer_list>
#include <stdexcept>

#include "CorvaneProcessRunner/UniqueFd.hpp"

namespace RadedazAvu {

namespace {

constexpr std::array<int, 3> quitSignalNumbers = {SIGTERM, SIGINT, SIGHUP};

// The pipe's writing end for the handler; -1 while no QuitSignalPipe lives.
std::atomic<int> quitSignalWakeDescriptor = -1;
// A second descriptor the handler also writes to (`alsoWake`); -1 when none.
std::atomic<int> quitSignalSecondDescriptor = -1;

// Async-signal-safe: one write of one byte to each descriptor, errno kept. A full pipe already holds
// a request.
extern "C" void writeQuitSignalByte(int) {
  const int saved = errno;
  const char byte = 1;
  for (const std::atomic<int>* wake : {&quitSignalWakeDescriptor, &quitSignalSecondDescriptor}) {
    const int descriptor = wake->load(std::memory_order_relaxed);
    if (descriptor >= 0) (void)!::write(descriptor, &byte, 1);
  }
  errno = saved;
}

}  // namespace

struct QuitSignalPipe::State {
  CorvaneProcessRunner::UniqueFd readEnd;
  CorvaneProcessRunner::UniqueFd writeEnd;
  std::array<struct sigaction, quitSignalNumbers.size()> previous{};
};

QuitSignalPipe::QuitSignalPipe() : state_(std::make_unique<State>()) {
  int ends[2];
  // Both ends close on exec, so no child inherits them, and neither blocks: the handler must never
  // wait, and the reader drains what is there.
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("quit signal pipe");
  state_->readEnd.reset(ends[0]);
  state_->writeEnd.reset(ends[1]);
  int expected = -1;
  if (!quitSignalWakeDescriptor.compare_exchange_strong(expected, state_->writeEnd.get())) {
    throw std::logic_error("quit signals are already handled");
  }

  struct sigaction action {};
  action.sa_handler = writeQuitSignalByte;
  ::sigemptyset(&action.sa_mask);
  // Calls that the signal interrupts on other threads go on as if nothing had happened.
  action.sa_flags = SA_RESTART;
  for (std::size_t index = 0; index < quitSignalNumbers.size(); ++index) {
    ::sigaction(quitSignalNumbers[index], &action, &state_->previous[index]);
  }
}

QuitSignalPipe::~QuitSignalPipe() {
  for (std::size_t index = 0; index < quitSignalNumbers.size(); ++index) {
    ::sigaction(quitSignalNumbers[index], &state_->previous[index], nullptr);
  }
  quitSignalWakeDescriptor.store(-1);
}

int QuitSignalPipe::readEnd() const { return state_->readEnd.get(); }

void QuitSignalPipe::alsoWake(int descriptor) { quitSignalSecondDescriptor.store(descriptor); }

int QuitSignalPipe::drain() const {
  int count = 0;
  char bytes[64];
  while (true) {
    const ssize_t read = ::read(state_->readEnd.get(), bytes, sizeof bytes);
    if (read > 0) {
      count += static_cast<int>(read);
      continue;
    }
    if (read < 0 && errno == EINTR) continue;
    return count;
  }
}

}  // namespace RadedazAvu
