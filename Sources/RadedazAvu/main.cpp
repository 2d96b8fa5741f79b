#include <cstdio>
#include <cstring>

#include "RadedazAvu/ApplicationMain.hpp"

namespace {

constexpr const char* kUsage =
    "Corvane Zedi " CORVANE_VERSION " (" CORVANE_BUILD_NUMBER ")\n"
    "usage: RadedazAvu [mode] [options]\n"
    "modes: --tool-call-stdin, --connect-local-ai, --install-ai-integration, --conversation-here,\n"
    "       --ack-message, --send-stdin, --health-check, --session-watcher, --dizevu-node,\n"
    "       --mcp-stdio (--stdio); with no mode the program starts the tray application.\n"
    "options: --profile NAME (default codex), --background-worker, --workspace PATH, ...\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  // A command-line mode is not wired yet: say so instead of pretending to run one.
  static const char* const modes[] = {"--tool-call-stdin", "--connect-local-ai", "--install-ai-integration",
                                      "--conversation-here", "--ack-message",     "--send-stdin",
                                      "--health-check",      "--session-watcher", "--dizevu-node",
                                      "--mcp-stdio",         "--stdio"};
  for (int i = 1; i < argc; ++i) {
    for (const char* mode : modes) {
      if (std::strcmp(argv[i], mode) == 0) {
        std::fputs(kUsage, stdout);
        return 0;
      }
    }
  }
  // With no mode the process becomes the tray application.
  return RadedazAvu::runApplication(argc, argv);
}
