#pragma once

#include <memory>

namespace RadedazAvu {

// SIGTERM, SIGINT and SIGHUP (a logout or a service manager's stop, `kill`, Ctrl-C, a closed
// terminal) as bytes on a descriptor that its owner watches on a thread of its own choice. The handler
// only writes one byte to a close-on-exec, non-blocking pipe, because nothing else is safe inside a
// handler, and it works whichever thread the signal reaches: unlike `signalfd` or `sigwait`, it needs
// no signal blocked in threads started before (Qt's own among them), and no child inherits a blocked
// mask. At most one lives at a time; while it lives those signals no longer end the process at once,
// and its destruction gives them back their previous actions.
class QuitSignalPipe {
 public:
  // Throws std::logic_error while another one lives, std::runtime_error when no pipe can be made.
  QuitSignalPipe();
  ~QuitSignalPipe();

  QuitSignalPipe(const QuitSignalPipe&) = delete;
  QuitSignalPipe& operator=(const QuitSignalPipe&) = delete;

  // Readable once a signal has come and until `drain` has read it.
  int readEnd() const;
  // A non-blocking descriptor that the handler writes one byte to as well, whatever this pipe's owner
  // does meanwhile, whether a QuitSignalPipe lives or not; -1 for none. The caller keeps it open for as
  // long as it is named here.
  static void alsoWake(int descriptor);
  // Reads what is there without waiting; how many signals came since the last call (a full pipe
  // counts as its size, which is enough to tell one from more).
  int drain() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace RadedazAvu
