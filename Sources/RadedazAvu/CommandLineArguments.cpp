#include "RadedazAvu/CommandLineArguments.hpp"

#include <algorithm>

namespace RadedazAvu {

CommandLineArguments::CommandLineArguments(int argc, const char* const* argv) {
  arguments_.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int index = 0; index < argc; ++index) arguments_.emplace_back(argv[index] ? argv[index] : "");
}

bool CommandLineArguments::has(std::string_view flag) const {
  return std::any_of(arguments_.begin(), arguments_.end(), [&](const std::string& item) { return item == flag; });
}

std::optional<std::string> CommandLineArguments::option(std::string_view flag) const {
  for (std::size_t index = 0; index < arguments_.size(); ++index) {
    if (arguments_[index] != flag) continue;
    if (index + 1 < arguments_.size()) return arguments_[index + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

ModeFlags ModeFlags::read(const CommandLineArguments& arguments) {
  ModeFlags flags;
  flags.dizevuNode = arguments.has("--dizevu-node");
  flags.sessionWatcher = arguments.has("--session-watcher");
  flags.healthCheck = arguments.has("--health-check");
  flags.sendStdin = arguments.has("--send-stdin");
  flags.ackMessage = arguments.has("--ack-message");
  flags.conversationHere = arguments.has("--conversation-here");
  flags.mcpStdio = arguments.has("--mcp-stdio") || arguments.has("--stdio");
  flags.backgroundWorker = arguments.has("--background-worker");
  flags.installIntegration = arguments.has("--install-ai-integration");
  flags.connectLocalAI = arguments.has("--connect-local-ai");
  flags.toolCallStdin = arguments.has("--tool-call-stdin");
  return flags;
}

CommandLineMode ModeFlags::mode() const {
  if (toolCallStdin) return CommandLineMode::toolCall;
  if (connectLocalAI) return CommandLineMode::connectLocalAI;
  if (installIntegration) return CommandLineMode::installIntegration;
  if (conversationHere) return CommandLineMode::conversationHere;
  if (ackMessage) return CommandLineMode::acknowledge;
  if (sendStdin) return CommandLineMode::send;
  if (healthCheck) return CommandLineMode::healthCheck;
  if (sessionWatcher) return CommandLineMode::sessionWatcher;
  if (dizevuNode) return CommandLineMode::dizevuNode;
  if (mcpStdio) return CommandLineMode::mcpStdio;
  return CommandLineMode::application;
}

std::string profileName(const CommandLineArguments& arguments) {
  return arguments.option("--profile").value_or(std::string(defaultProfileName));
}

}  // namespace RadedazAvu
