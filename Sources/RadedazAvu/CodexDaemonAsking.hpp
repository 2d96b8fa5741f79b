#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace RadedazAvu {

// What Codex's app-server daemon says of one thread it hosts.
struct CodexDaemonThreadStatus {
  // The `httpOrigin` of the thread's "codex_tui" MCP server: the loopback address that the terminal
  // which opened or last resumed the thread serves. The daemon keeps it after that terminal closed.
  std::optional<std::string> terminalOrigin;
  // The thread's turn waits for a person's approval ("active" with "waitingOnApproval").
  bool waitingOnApproval = false;

  bool operator==(const CodexDaemonThreadStatus&) const = default;
};

// Asks the app-server daemon of a Codex home about a thread, through its control socket.
class CodexDaemonAsking {
 public:
  virtual ~CodexDaemonAsking() = default;

  // None when the daemon cannot be asked (no daemon, no answer in time, an answer that is no answer).
  virtual std::optional<CodexDaemonThreadStatus> threadStatus(const std::filesystem::path& codexHome,
                                                              std::string_view threadID) = 0;
};

}  // namespace RadedazAvu
