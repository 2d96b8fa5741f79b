// What a signed-in tray application costs while nothing happens: two devices meet in one dizevu
// (each application with its Codex AI and its node), the applications settle, and then each one's
// processor time is read over a window in which nobody does anything. A measurement, not a test: it
// prints its figures and checks nothing against a bound. scripts/measure-idle-cost.sh runs it.
//
// CORVANE_IDLE_ASSISTANTS=claude gives each device a Claude Code AI whose tool is the real Claude Code
// that scripts/install-claude-cli.sh installs (its models a stand-in on loopback that nobody asks),
// instead of the stand-in tools: what an application pays for the real tool's checks and probes.
//
// CORVANE_IDLE_SETTLE_SECONDS (default 15) and CORVANE_IDLE_WINDOW_SECONDS (default 60) set the two
// periods; with CORVANE_IDLE_HOLD naming a file, the applications keep running after the window
// until that file exists, so that a profiler can be pointed at the pids that were printed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "../EndToEndFixture.hpp"
#include "../RealAssistants.hpp"

namespace EndToEnd {
namespace {

struct ProcessTimes {
  double own = 0;       // the process's threads
  double children = 0;  // its children that it has reaped
  double readBytes = 0;  // what its threads read through read(2) and its kin ("rchar"), files and pipes alike
};

ProcessTimes timesOf(pid_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  ProcessTimes times;
  if (close == std::string::npos) return times;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields 3 to 13, then utime, stime, cutime, cstime (14 to 17).
  for (int index = 3; index <= 13; ++index) fields >> field;
  long long user = 0, system = 0, childUser = 0, childSystem = 0;
  fields >> user >> system >> childUser >> childSystem;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  times.own = static_cast<double>(user + system) / tick;
  times.children = static_cast<double>(childUser + childSystem) / tick;
  std::istringstream io(readFile("/proc/" + std::to_string(pid) + "/io"));
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("rchar: ", 0) == 0) times.readBytes = std::strtod(line.c_str() + 7, nullptr);
  }
  return times;
}

long secondsFromEnvironment(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtol(value, nullptr, 10);
}

class IdleCost : public EndToEndTest {
 protected:
  // The meeting of the measurement: two Codex AIs of the stand-in tools, or two Claude Code AIs of the
  // real Claude Code.
  Meeting meet() {
    const char* assistants = std::getenv("CORVANE_IDLE_ASSISTANTS");
    if (assistants == nullptr || std::string(assistants).empty() || std::string(assistants) == "stand-ins") {
      std::printf("idle-cost assistants: the stand-in tools, a Codex AI on each device\n");
      return meetInOneDizevu();
    }
    if (std::string(assistants) != "claude") {
      ADD_FAILURE() << "CORVANE_IDLE_ASSISTANTS is \"stand-ins\" or \"claude\", not " << assistants;
      return {};
    }
    const ToolLookup claude = findClaudeCode();
    if (!claude.installation) {
      ADD_FAILURE() << claude.unavailableReason << claude.missingReason;
      return {};
    }
    tools_ = std::make_unique<RealTools>(*claude.installation, std::nullopt);
    Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/true, /*anaUsesClaude=*/true, [this](Device& device) {
      tools_->prepare(device, device.root().filename() == "ana" ? anaModel_ : brunoModel_);
    });
    tools_->useRealClaude(*meeting.ana);
    tools_->useRealClaude(*meeting.bruno);
    std::printf("idle-cost assistants: the real Claude Code %s, a Claude Code AI on each device\n",
                CORVANE_CLAUDE_CODE_VERSION);
    return meeting;
  }

  ScriptedModelServer anaModel_;
  ScriptedModelServer brunoModel_;
  std::unique_ptr<RealTools> tools_;
};

TEST_F(IdleCost, OfTwoSignedInApplicationsWithOneAIEach) {
  Meeting meeting = meet();
  if (!meeting.anaApp || !meeting.brunoApp) return;
  const long settle = secondsFromEnvironment("CORVANE_IDLE_SETTLE_SECONDS", 15);
  const long window = secondsFromEnvironment("CORVANE_IDLE_WINDOW_SECONDS", 60);
  std::this_thread::sleep_for(std::chrono::seconds(settle));

  struct Subject {
    const char* name;
    Application* app;
    std::string device;
    ProcessTimes before;
    std::size_t requestsBefore = 0;
  };
  const std::size_t allBefore = relay_.requests().size();
  Subject subjects[] = {{"ana", meeting.anaApp.get(), meeting.anaDevice, {}, 0},
                        {"bruno", meeting.brunoApp.get(), meeting.brunoDevice, {}, 0}};
  for (auto& subject : subjects) {
    subject.requestsBefore = relay_.requestsMatching(".*", ".*", subject.device).size();
    subject.before = timesOf(subject.app->pid());
  }
  std::printf("idle-cost window of %lds starts: ana pid=%d, bruno pid=%d\n", window,
              static_cast<int>(meeting.anaApp->pid()), static_cast<int>(meeting.brunoApp->pid()));
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& subject : subjects) {
    const ProcessTimes after = timesOf(subject.app->pid());
    const std::size_t requests = relay_.requestsMatching(".*", ".*", subject.device).size() - subject.requestsBefore;
    std::printf("idle-cost %s pid=%d window=%.1fs own=%.2fs (%.4f of a core) children=%.2fs read=%.1fMB "
                "relay-requests=%zu\n",
                subject.name, static_cast<int>(subject.app->pid()), elapsed, after.own - subject.before.own,
                (after.own - subject.before.own) / elapsed, after.children - subject.before.children,
                (after.readBytes - subject.before.readBytes) / 1e6, requests);
  }
  // What the relay was asked in the window, by method and path with its identifiers blanked.
  std::map<std::string, int> byKind;
  const json all = relay_.requests();
  const std::regex identifier("[0-9a-fA-F-]{16,}|[A-Za-z0-9_-]{40,}");
  for (std::size_t index = allBefore; index < all.size(); ++index) {
    const std::string path = all[index].at("path").get<std::string>();
    ++byKind[all[index].at("method").get<std::string>() + " " + std::regex_replace(path, identifier, "…")];
  }
  for (const auto& [kind, count] : byKind) std::printf("idle-cost relay %4d %s\n", count, kind.c_str());
  std::fflush(stdout);

  if (const char* hold = std::getenv("CORVANE_IDLE_HOLD"); hold != nullptr && *hold != '\0') {
    std::printf("idle-cost holding until %s exists\n", hold);
    std::fflush(stdout);
    while (!std::ifstream(hold)) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace EndToEnd
