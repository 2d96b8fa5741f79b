/*
 * Builds the argument lists of the tool's version, login and turn calls. Command, options and
 * values each stay an element of their own, and nothing here quotes or joins them, so a command
 * path with spaces remains one argument.
 */
#include "DevavuzIdevadid/ClaudeCodeCLI.hpp"

namespace DevavuzIdevadid::ClaudeCodeCLI {

std::vector<std::string> versionArguments(const std::string& command) { return {command, "--version"}; }

std::vector<std::string> authenticationStatusArguments(const std::string& command) {
  return {command, "auth", "status", "--json"};
}

std::vector<std::string> headlessTurnArguments(const std::string& command, std::string_view sessionID) {
  return {command,
          "--print",
          "--input-format",
          "text",
          "--output-format",
          "text",
          "--session-id",
          std::string(sessionID),
          "--no-session-persistence",
          "--disable-slash-commands",
          "--no-chrome",
          "--safe-mode",
          "--setting-sources",
          "",
          "--permission-mode",
          "dontAsk",
          "--tools",
          ""};
}

}  // namespace DevavuzIdevadid::ClaudeCodeCLI
