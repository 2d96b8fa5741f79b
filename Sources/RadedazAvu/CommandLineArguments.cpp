/*
 * Copies the process's arguments into strings, answers lookups on them, finds the first argument
 * that is not recognised and picks the one mode to run in. Lookups compare whole arguments and
 * take an option's value from the argument after it, so "--profile=work" is not read as
 * "--profile". ModeFlags first records which mode flags are present, then `mode` settles on one by
 * a fixed precedence. The two name tables serve only the check for unknown arguments: a flag
 * looked up elsewhere but not listed there is still reported as unknown.
 */
#include "RadedazAvu/CommandLineArguments.hpp"

#include <algorithm>
#include <span>

namespace RadedazAvu {

CommandLineArguments::CommandLineArguments(int argc, const char* const* argv) {
  // A negative `argc` would turn into a huge size in the cast, so it reserves nothing; the loop
  // then adds nothing either.
  arguments_.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  // A null entry becomes an empty string, since building a std::string from null is undefined, and
  // every later argument keeps its index.
  for (int index = 0; index < argc; ++index) arguments_.emplace_back(argv[index] ? argv[index] : "");
}

bool CommandLineArguments::has(std::string_view flag) const {
  return std::any_of(arguments_.begin(), arguments_.end(), [&](const std::string& item) { return item == flag; });
}

std::optional<std::string> CommandLineArguments::option(std::string_view flag) const {
  for (std::size_t index = 0; index < arguments_.size(); ++index) {
    // The first occurrence decides: when it is the last argument, the result is none.
    if (arguments_[index] != flag) continue;
    if (index + 1 < arguments_.size()) return arguments_[index + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The flags and modifiers, which stand alone, and the options, which take the argument after them.
constexpr std::string_view knownFlags[] = {
    "--tool-call-stdin", "--connect-local-ai", "--install-ai-integration", "--conversation-here", "--ack-message",
    "--send-stdin",      "--health-check",     "--session-watcher",        "--dizevu-node",       "--mcp-stdio",
    "--stdio",           "--background-worker", "--hook",                  "--help",              "-h",
};
constexpr std::string_view knownOptions[] = {
    "--profile",    "--provider",        "--dizevu-name-base64", "--invitation-token", "--session-id",
    "--message-id", "--payload-hash",    "--dizevu-id",          "--recipient-ai-id",  "--reply-to",
    "--workspace",
};

bool among(std::string_view argument, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), argument) != names.end();
}

}  // namespace

std::optional<std::string> CommandLineArguments::firstUnknown() const {
  // Starts at 1 because index 0 holds the program's name. With "prog --profile work extra",
  // "--profile" skips "work" and "extra" is returned.
  for (std::size_t index = 1; index < arguments_.size(); ++index) {
    const std::string& argument = arguments_[index];
    if (among(argument, knownFlags)) continue;
    if (among(argument, knownOptions)) {
      // Its value is whatever follows, also a text that begins with "-" (an invitation token may).
      // A value that is itself an option counts as one too, and takes the argument after it.
      if (index + 1 < arguments_.size() && !among(arguments_[index + 1], knownOptions)) ++index;
      continue;
    }
    return argument;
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

// The order of the tests is the precedence when several flags are given: "--mcp-stdio
// --send-stdin" gives `send`. `backgroundWorker` is not consulted, so alone it gives
// `application`.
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
  // The default also applies when "--profile" is the last argument and has no value.
  return arguments.option("--profile").value_or(std::string(defaultProfileName));
}

}  // namespace RadedazAvu
