#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RadedazAvu {

// What Codex's app-server daemon says of one thread it hosts.
struct CodexDaemonThreadStatus {
  // The `httpOrigin` of the thread's "codex_tui" MCP server: the loopback address that the terminal
  // which opened or last resumed the thread serves. The daemon keeps it after that terminal closed.
  std::optional<std::string> terminalOrigin;
  // The thread's turn waits for a person's approval ("active" with "waitingOnApproval").
  bool waitingOnApproval = false;
  // The thread runs no turn ("idle"), or runs one ("active", waiting or not); neither for a thread
  // that is not loaded or in error.
  bool idle = false;
  bool active = false;

  bool operator==(const CodexDaemonThreadStatus&) const = default;
};

// Asks the app-server daemon of a Codex home about a thread, through its control socket.
class CodexDaemonAsking {
 public:
  virtual ~CodexDaemonAsking() = default;

  // None when the daemon cannot be asked (no daemon, no answer in time, an answer that is no answer).
  virtual std::optional<CodexDaemonThreadStatus> threadStatus(const std::filesystem::path& codexHome,
                                                              std::string_view threadID) = 0;
  // The ids of every thread the daemon keeps loaded (every terminal's, a closed one's for a while, and
  // threads of its own such as a title's); none when it cannot be asked.
  virtual std::optional<std::vector<std::string>> loadedThreads(const std::filesystem::path& codexHome) = 0;
};

// What the node sees of a person's Codex thread when it is about to give it a message.
struct CodexThreadSight {
  // A terminal shows the thread: the terminal the daemon names as the thread's own runs and holds
  // its origin, and no other loaded thread names that terminal (after `/new` both the old thread and
  // the new one name it, and only the new one is on the screen).
  bool shown = false;
  // The daemon's word on the thread's turn (false where it was not asked or could not be).
  bool idle = false;
  bool active = false;
  bool waitingOnApproval = false;
  // A live Codex holds the thread, but its daemon could not be asked (stopped, or no answer in time):
  // nothing is known of the thread's turn.
  bool unanswered = false;

  // A message goes into the thread only now: shown, and no turn of the person's runs or waits.
  bool takesInput() const { return shown && idle; }

  bool operator==(const CodexThreadSight&) const = default;
};

}  // namespace RadedazAvu
