#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace RadedazAvu {

// SIGTERM, SIGINT and SIGHUP (a session's logout, `kill`, Ctrl-C in a terminal, a closed terminal)
// as a request to quit, answered on the main thread. The handler only writes one byte to a pipe; a
// notifier on the main thread's event loop reads it and calls `onQuit`, which may do anything the
// main thread may. Create it on the main thread once the application object exists; at most one
// lives at a time. While it lives those signals no longer end the process at once; its destruction
// gives them back their previous actions.
class QuitSignals {
 public:
  explicit QuitSignals(std::function<void()> onQuit);
  ~QuitSignals();

  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace RadedazAvu
