#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "DevavuzIdevadid/OwnedThread.hpp"

namespace RadedazAvu {

// SIGTERM, SIGINT and SIGHUP as the end of a command-line mode that otherwise runs until it fails:
// the profile node, the session watcher and the MCP server. A service manager, a terminal's Ctrl-C or
// the assistant that started the MCP server ends them this way, and expects the end of a normal exit:
// its exit status, its clean-up (records and sockets removed, workers stopped) and, in a build with
// LeakSanitizer, its leak check. The first signal requests `stop`, which the mode's work ends on;
// when the mode has not ended `limit` after it, or a second signal comes, `forcedEnd` runs on the
// watching thread (it ends the process). Built on QuitSignalPipe: at most one lives at a time.
class CommandLineQuitSignals {
 public:
  CommandLineQuitSignals(std::stop_source stop, std::chrono::milliseconds limit, std::function<void()> forcedEnd);
  ~CommandLineQuitSignals();

  CommandLineQuitSignals(const CommandLineQuitSignals&) = delete;
  CommandLineQuitSignals& operator=(const CommandLineQuitSignals&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  DevavuzIdevadid::OwnedThread watcher_;
};

}  // namespace RadedazAvu
