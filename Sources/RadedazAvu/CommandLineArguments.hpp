#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RadedazAvu {

// The process arguments as the entry point received them, the program's own path first. A flag is
// present when any argument equals it byte for byte; its position does not matter.
class CommandLineArguments {
 public:
  explicit CommandLineArguments(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}
  CommandLineArguments(int argc, const char* const* argv);

  bool has(std::string_view flag) const;

  // The argument that follows the first occurrence of `flag`, unchanged (also when it begins with
  // "--"); nothing when the flag is absent or is the last argument. The scan starts at the program's
  // own path.
  std::optional<std::string> option(std::string_view flag) const;

  const std::vector<std::string>& all() const { return arguments_; }

  // The first argument after the program's path that is neither a flag, nor an option, nor the
  // value that follows an option: a mistyped mode ("--send" for "--send-stdin") is named, not taken
  // for no mode at all.
  std::optional<std::string> firstUnknown() const;

 private:
  std::vector<std::string> arguments_;
};

// The one mode a process runs, in the order of precedence.
enum class CommandLineMode {
  toolCall,             // "--tool-call-stdin"
  connectLocalAI,       // "--connect-local-ai"
  installIntegration,   // "--install-ai-integration"
  conversationHere,     // "--conversation-here"
  acknowledge,          // "--ack-message"
  send,                 // "--send-stdin"
  healthCheck,          // "--health-check"
  sessionWatcher,       // "--session-watcher"
  dizevuNode,           // "--dizevu-node"
  mcpStdio,             // "--mcp-stdio" or "--stdio"
  application,          // none of them: the tray application
};

// The flags read once, before any mode starts, and kept for the life of the process.
struct ModeFlags {
  bool dizevuNode = false;
  bool sessionWatcher = false;
  bool healthCheck = false;
  bool sendStdin = false;
  bool ackMessage = false;
  bool conversationHere = false;
  bool mcpStdio = false;  // "--mcp-stdio", or "--stdio" when that is absent
  bool backgroundWorker = false;
  bool installIntegration = false;
  bool connectLocalAI = false;
  bool toolCallStdin = false;

  static ModeFlags read(const CommandLineArguments& arguments);

  // The first present flag in the order of precedence; a second mode flag has no effect.
  CommandLineMode mode() const;

  bool operator==(const ModeFlags&) const = default;
};

// "codex", the profile when "--profile" is absent.
inline constexpr std::string_view defaultProfileName = "codex";

// `option("--profile")`, else "codex".
std::string profileName(const CommandLineArguments& arguments);

}  // namespace RadedazAvu
