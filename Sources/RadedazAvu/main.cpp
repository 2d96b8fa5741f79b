#include <cstdio>
#include <cstring>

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
  // The modes are not wired yet: say so instead of pretending to run one.
  std::fputs(kUsage, stdout);
  return 0;
}
