#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/OwnedThread.hpp"

namespace RadedazAvu {

// The quit's limit, kept on a thread of its own. From the moment a quit begins — a person's quit, or
// a quit signal as soon as it arrives, whatever the main thread is doing then — the process ends at
// `limit` with `line` on standard error and status 0, unless it has ended before. Nothing it does
// needs the event loop: a main thread held in a blocking call (a lock another process holds), a join
// that does not come, an end of the process that hangs cannot keep the application past the limit.
//
// What the end leaves: `_exit` runs no destructor and waits for no thread. Every store writes a
// whole new file and renames it over the old one (and `flock`s go with the process), so a write cut
// short leaves the previous file and a stray temporary one, never half a file; an operation that
// spans several files (a sign-out's clearing, a message's hand-over between two stores) may be left
// half done, as after a power cut, and is taken up as after one.
class QuitWatchdog {
 public:
  QuitWatchdog(std::chrono::milliseconds limit, std::string line);
  // Stops watching: the process ends by itself.
  ~QuitWatchdog();
  QuitWatchdog(const QuitWatchdog&) = delete;
  QuitWatchdog& operator=(const QuitWatchdog&) = delete;

  // The quit began: the limit counts from the first call or quit signal.
  void quitBegan();
  // Waits until every thread of the process but the watchdog's own has ended.
  void awaitEveryOtherThread() const;

  // Writes the line and ends the process with status 0, once: a second caller (the main thread
  // ending at the nodes' limit while the watchdog ends at its own) waits for the first one's end.
  [[noreturn]] static void endProcess(std::string_view line);

 private:
  struct State;
  std::shared_ptr<State> state_;
  DevavuzIdevadid::OwnedThread thread_;
};

}  // namespace RadedazAvu
