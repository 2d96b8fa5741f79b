#include "RadedazAvu/ProcessEntry.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "RadedazAvu/ApplicationMain.hpp"
#include "RadedazAvu/CommandLineModes.hpp"
#include "RadedazAvu/CommandLineQuitSignals.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"

namespace RadedazAvu {

namespace {

constexpr const char* kUsage =
    "Corvane Zedi " CORVANE_VERSION " (" CORVANE_BUILD_NUMBER ")\n"
    "usage: RadedazAvu [mode] [options]\n"
    "modes: --tool-call-stdin, --connect-local-ai, --install-ai-integration, --conversation-here,\n"
    "       --ack-message, --send-stdin, --health-check, --session-watcher, --dizevu-node,\n"
    "       --mcp-stdio (--stdio); with no mode the program starts the tray application.\n"
    "options: --profile NAME (default codex), --background-worker, --workspace PATH, ...\n";

void writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
}

}  // namespace

CommandLineOutcome runCommandLineMode(CommandLineMode mode, const CommandLineArguments& arguments,
                                      const ModeFlags& flags, const CommandLineServices& services,
                                      std::stop_token stop) {
  switch (mode) {
    case CommandLineMode::toolCall: return runToolCall(arguments, services);
    case CommandLineMode::connectLocalAI: return runConnectLocalAI(arguments, services);
    case CommandLineMode::installIntegration: return runInstallIntegration(arguments, services);
    case CommandLineMode::conversationHere: return runConversationHere(arguments, services);
    case CommandLineMode::acknowledge: return runAcknowledge(arguments, services);
    case CommandLineMode::send: return runSend(arguments, services);
    case CommandLineMode::healthCheck: return runHealthCheck(arguments, services);
    case CommandLineMode::sessionWatcher: return runSessionWatcher(arguments, services, std::move(stop));
    case CommandLineMode::dizevuNode: return runDizevuNode(arguments, services, std::move(stop));
    case CommandLineMode::mcpStdio: return runMCPStdio(arguments, flags, services);
    case CommandLineMode::application: break;
  }
  return CommandLineOutcome::silent(1);
}

int runProcess(int argc, char** argv) {
  const CommandLineArguments arguments(argc, argv);
  const ModeFlags flags = ModeFlags::read(arguments);
  const CommandLineMode mode = flags.mode();

  // A mistyped mode would otherwise start (or open) the tray application and report success.
  if (const auto unknown = arguments.firstUnknown()) {
    writeLine(STDERR_FILENO, "RadedazAvu: unknown argument " + *unknown);
    std::fputs(kUsage, stderr);
    return 2;
  }

  if (mode == CommandLineMode::application) {
    if (arguments.has("--help") || arguments.has("-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!ZozoridOziza::DizevuProfile::isValidName(profileName(arguments))) {
      writeLine(STDERR_FILENO, invalidApplicationProfileLine);
      return 1;
    }
    return runApplication(argc, argv);
  }

  // The MCP server writes its answers to standard output; an assistant that goes away must end
  // the write with an error, not the process with a signal.
  if (mode == CommandLineMode::mcpStdio) ::signal(SIGPIPE, SIG_IGN);
  // The modes that run until they fail end on a termination signal through their normal end. The
  // node and the watcher stop their work first; the MCP server has nothing to stop (it only forwards
  // calls) and ends at once, as when its input ends.
  std::stop_source stop;
  std::optional<CommandLineQuitSignals> quitSignals;
  if (mode == CommandLineMode::dizevuNode || mode == CommandLineMode::sessionWatcher ||
      mode == CommandLineMode::mcpStdio) {
    const std::chrono::milliseconds limit =
        mode == CommandLineMode::mcpStdio ? std::chrono::milliseconds(0) : commandLineQuitLimit;
    quitSignals.emplace(stop, limit, [] { finishProcess(CommandLineOutcome::silent(0)); });
  }
  // Every mode runs here on the main thread and ends the process once its one line is written.
  finishProcess(runCommandLineMode(mode, arguments, flags, CommandLineServices::system(), stop.get_token()));
}

}  // namespace RadedazAvu
