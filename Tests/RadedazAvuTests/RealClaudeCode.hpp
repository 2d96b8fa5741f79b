#pragma once

// The real Claude Code CLI as a test peer. scripts/install-claude-cli.sh installs it at a pinned
// version into a cache folder outside the checkout; a real interactive session runs in a tmux
// terminal of its own, offline, against a stand-in for the model's HTTP API that runs in the test
// process, with a scratch home, working folder and temporary folder.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <httplib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "RadedazAvu/VisibleEngineSupport.hpp"
#include "TestSupport/ExecutableRun.hpp"
#include "TestSupport/LoopbackModelAPI.hpp"
#include "TestSupport/LeakChecking.hpp"
#include "TestSupport/LeftoverSweep.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace RealClaudeCode {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a real session may take for each step it is waited for. Generous: on a machine of two
// cores the whole suite runs beside it.
inline constexpr std::chrono::seconds patience{90};

// Polls `condition` until it holds or `limit` has passed; whether it held.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = patience) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The home folder of the password database: the one that the executable's own modes use.
inline fs::path databaseHome() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir;
}

// ---------------------------------------------------------------------------------------------
// The installed CLI

struct Installation {
  fs::path folder;      // the npm prefix
  fs::path launcher;    // node_modules/.bin/claude, what a person's PATH finds
  fs::path executable;  // the native executable the launcher links to
};

// The folder the install script fills, by the script's own rule.
inline fs::path installFolder() {
  fs::path cacheRoot;
  if (const char* tools = std::getenv("CORVANE_TOOL_CACHE"); tools != nullptr && *tools != '\0') {
    cacheRoot = tools;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
    cacheRoot = fs::path(cache) / "corvane-zedi";
  } else {
    const char* home = std::getenv("HOME");
    cacheRoot = fs::path(home != nullptr && *home != '\0' ? home : databaseHome().c_str()) / ".cache" / "corvane-zedi";
  }
  return cacheRoot / ("claude-code-" CORVANE_CLAUDE_CODE_VERSION);
}

// The installation, or why there is none: the install script's note when the registry could not
// be reached (the caller skips), otherwise an instruction (the caller fails).
struct Lookup {
  std::optional<Installation> installation;
  std::string unavailableReason;  // set when the registry was unreachable
  std::string missingReason;      // set when the CLI is simply not installed
};

inline Lookup findInstallation() {
  const fs::path folder = installFolder();
  Installation found{folder, folder / "node_modules" / ".bin" / "claude",
                     folder / "node_modules" / "@anthropic-ai" / "claude-code" / "bin" / "claude.exe"};
  std::error_code error;
  if (fs::is_regular_file(found.executable, error) && fs::exists(found.launcher, error)) {
    found.folder = fs::canonical(found.folder);
    found.executable = fs::canonical(found.executable);
    return {found, {}, {}};
  }
  const fs::path note = folder.string() + ".unavailable";
  if (fs::exists(note, error)) return {std::nullopt, readFile(note), {}};
  return {std::nullopt, {},
          "Claude Code " CORVANE_CLAUDE_CODE_VERSION " is not installed at " + folder.string() +
              "; run scripts/install-claude-cli.sh"};
}

// ---------------------------------------------------------------------------------------------
// Child processes

using Bind = CorvaneTesting::BindMount;

struct ChildOptions {
  std::vector<std::string> arguments;  // argv, the program's path first
  std::vector<std::string> environment;
  std::optional<fs::path> workingDirectory;
  // Mounted in this order, recursively, in a private mount namespace of the child (and of every
  // process it starts).
  std::vector<Bind> binds;
  std::chrono::seconds limit{60};
};

struct ChildResult {
  int status = -1;     // exit status, -1 when the child did not exit normally
  std::string output;  // standard output and error together
};

// Runs a program to its end (killed past the limit), standard input empty. Everything the child
// needs is prepared before the fork: the child only makes system calls.
inline ChildResult runChild(const ChildOptions& options) {
  std::vector<std::string> argv = options.arguments;
  std::vector<char*> argPointers;
  for (auto& item : argv) argPointers.push_back(item.data());
  argPointers.push_back(nullptr);
  std::vector<std::string> environment = options.environment;
  std::vector<char*> envPointers;
  for (auto& item : environment) envPointers.push_back(item.data());
  envPointers.push_back(nullptr);
  std::vector<std::pair<std::string, std::string>> binds;
  for (const auto& bind : options.binds) binds.emplace_back(bind.source.string(), bind.target.string());
  const std::string directory = options.workingDirectory ? options.workingDirectory->string() : std::string();
  // Without root the processes of a test share one user namespace, which gives them the right to mount.
  const CorvaneTesting::TestUserNamespace* shared = binds.empty() ? nullptr : &CorvaneTesting::testUserNamespace();

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int input = ::open("/dev/null", O_RDONLY);
    ::dup2(input, 0);
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    ::setsid();
    // A step that fails writes the harness's line that names it (and its error number) and ends with
    // status 125.
    using CorvaneTesting::detail::childStepFailed;
    if (shared != nullptr) {
      CorvaneTesting::enterPrivateMountNamespace(*shared);
      for (const auto& [source, target] : binds) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
          childStepFailed("bind mount over", target.c_str());
        }
      }
    }
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
    ::execve(argPointers[0], argPointers.data(), envPointers.data());
    ::_exit(127);
  }
  ::close(output[1]);

  ChildResult result;
  const auto deadline = Clock::now() + options.limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd entry{output[0], POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[65536];
    const ssize_t count = ::read(output[0], buffer, sizeof buffer);
    if (count > 0) {
      result.output.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(output[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Why a child may not have a private mount namespace here (neither root nor unprivileged user
// namespaces, a chroot, a container), from the harness's line that names the step that failed; nothing
// when it may.
inline std::string mountNamespaceUnavailableReason() {
  static const std::string reason = []() -> std::string {
    CorvaneTesting::TemporaryDirectory probe("corvane-namespace-probe");
    fs::create_directories(probe.path() / "target");
    ChildOptions options;
    options.arguments = {"/bin/true"};
    options.binds = {{probe.path(), probe.path() / "target"}};
    const ChildResult result = runChild(options);
    if (result.status == 0) return {};
    return CorvaneTesting::mountNamespaceFailureReason(result.output, result.status);
  }();
  return reason;
}

// ---------------------------------------------------------------------------------------------
// The stand-in for the model's HTTP API

// Answers what an interactive session asks on loopback: "HEAD /api/hello", token counts, and
// "POST /v1/messages" with one short text answer, streamed as server-sent events when asked. An
// answer to a request that holds the text given to `holdAnswersMentioning` waits until `release`,
// so that a test can see the session busy for as long as it needs.
class StandInModelServer {
 public:
  static constexpr const char* answerText = "Hecho.";

  StandInModelServer()
      : api_({{"/v1/messages", [this](const httplib::Request& request, httplib::Response& response) {
                 answer(request, response);
               }}}) {}

  ~StandInModelServer() { release(); }

  StandInModelServer(const StandInModelServer&) = delete;
  StandInModelServer& operator=(const StandInModelServer&) = delete;

  std::string baseURL() const { return api_.baseURL(); }

  void holdAnswersMentioning(std::string text) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(text);
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_.reset();
    }
    changed_.notify_all();
  }

  // Model requests answered so far, and requests waiting in a hold now.
  int answered() const { return answered_.load(); }
  int waiting() const { return waiting_.load(); }

 private:
  void answer(const httplib::Request& request, httplib::Response& response) {
    {
      std::unique_lock lock(mutex_);
      if (hold_ && request.body.find(*hold_) != std::string::npos) {
        ++waiting_;
        changed_.wait(lock, [this] { return !hold_.has_value(); });
        --waiting_;
      }
    }
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    const std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                                  ? body["model"].get<std::string>()
                                  : std::string("claude-stand-in");
    const bool stream = body.is_object() && body.value("stream", false);
    const std::string id = "msg_standin" + std::to_string(++messages_);
    const nlohmann::json block = {{"type", "text"}, {"text", answerText}};
    if (!stream) {
      response.set_content(CorvaneTesting::messagesAnswer(id, model, block, "end_turn").dump(), "application/json");
      ++answered_;
      return;
    }
    response.set_chunked_content_provider(
        "text/event-stream", [this, frames = CorvaneTesting::messagesAnswerEvents(id, model, block, "end_turn")](
                                 std::size_t, httplib::DataSink& sink) {
          // One event per write, as a streaming API sends them.
          for (const auto& frame : frames) {
            if (!sink.write(frame.data(), frame.size())) return false;
          }
          sink.done();
          ++answered_;
          return true;
        });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> hold_;
  std::atomic<int> answered_{0};
  std::atomic<int> waiting_{0};
  std::atomic<int> messages_{0};
  CorvaneTesting::LoopbackModelAPI api_;  // last: serves once the rest is built, stops first
};

// ---------------------------------------------------------------------------------------------
// A real interactive session in tmux

// A scratch world: the home folder the session sees, its working folder, its temporary folder
// (where it puts its messaging socket), and the data, configuration and runtime folders of this
// system for the processes the session starts.
class ScratchWorld {
 public:
  static constexpr const char* apiKey = "sk-ant-api03-corvane-stand-in-key-0123456789abcdef";

  ScratchWorld() {
    // tmux's server and what runs in it are no children of the test: they end with the test however
    // it ends, by the world's folders in their environment.
    CorvaneTesting::sweepWhenThisProcessEnds(directory_.path());
    for (const char* folder : {"home", "work", "tmp", "data", "config", "runtime", "sanitizer"}) {
      fs::create_directories(directory_.path() / folder);
      ::chmod((directory_.path() / folder).c_str(), 0700);
    }
    ::chmod((directory_.path() / "work").c_str(), 0755);
    seedClaudeConfiguration();
  }

  const fs::path& root() const { return directory_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path workspace() const { return root() / "work"; }
  fs::path temporary() const { return root() / "tmp"; }
  fs::path data() const { return root() / "data"; }
  fs::path config() const { return root() / "config"; }
  fs::path runtime() const { return root() / "runtime"; }
  fs::path registry() const { return home() / ".claude" / "sessions"; }
  // Where the sanitizer build of this system's executable, started by Claude Code, writes its
  // reports: Claude Code keeps the standard error of what it starts to itself.
  fs::path sanitizerReports() const { return root() / "sanitizer"; }

  // Whether a process started with this world's environment still runs: Claude Code, tmux, and what
  // they started (this system's prompt hook and MCP server), which all carry its runtime folder.
  bool processesRunning() const {
    const std::string marker = "XDG_RUNTIME_DIR=" + runtime().string();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // An entry of its own, between the separators (a zombie has none).
      const std::string environment = '\0' + readFile(entry.path() / "environ") + '\0';
      if (environment.find('\0' + marker + '\0') != std::string::npos) return true;
    }
    return false;
  }

  // The reports left in `sanitizerReports()`, each with its file's name and opening text.
  std::vector<std::string> leftReports() const {
    std::vector<std::string> reports;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sanitizerReports(), error)) {
      const std::string text = readFile(entry.path());
      if (!CorvaneTesting::holdsSanitizerFinding(text)) continue;
      reports.push_back("a process of this system that Claude Code started left a sanitizer report (" +
                        entry.path().filename().string() + "):\n" + text.substr(0, 6000));
    }
    return reports;
  }

  // The environment of Claude Code and of everything it starts: `seenHome` as its home folder, the
  // stand-in at `modelURL` as its API, and this world's folders.
  std::vector<std::string> environment(const fs::path& seenHome, const std::string& modelURL) const {
    return {
        "PATH=/usr/bin:/bin",
        "HOME=" + seenHome.string(),
        "LANG=C.UTF-8",
        "TERM=xterm-256color",
        "TMPDIR=" + temporary().string(),
        "XDG_DATA_HOME=" + data().string(),
        "XDG_CONFIG_HOME=" + config().string(),
        "XDG_RUNTIME_DIR=" + runtime().string(),
        "ANTHROPIC_BASE_URL=" + modelURL,
        std::string("ANTHROPIC_API_KEY=") + apiKey,
        "DISABLE_AUTOUPDATER=1",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
        // The sanitizer build of this system's executable, started by Claude Code, reports its own
        // leaks, each process into a file of its own that the test reads at its end.
        std::string(CorvaneTesting::leakCheckOption) + ":log_path=" + (sanitizerReports() / "asan").string(),
        "UBSAN_OPTIONS=print_stacktrace=1:log_path=" + (sanitizerReports() / "ubsan").string(),
        CorvaneTesting::leakSuppressionsOption(),
    };
  }

 private:
  // What a person has once the first start is behind them: onboarding done, the API key of the
  // environment approved (Claude Code keeps its last 20 characters), the working folder trusted.
  void seedClaudeConfiguration() {
    const std::string key = apiKey;
    const nlohmann::json configuration = {
        {"hasCompletedOnboarding", true},
        {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", nlohmann::json::array()}}},
        {"projects", {{workspace().string(), {{"hasTrustDialogAccepted", true}}}}},
    };
    std::ofstream(home() / ".claude.json") << configuration.dump(2);
  }

  CorvaneTesting::TemporaryDirectory directory_{"corvane-real-claude"};
};

// Runs `claude` (the launcher) in a detached tmux session of a private tmux server. With
// `overDatabaseHome`, the session runs in a private mount namespace in which the scratch home is
// mounted over the password database's home folder, so that this system's executable, started by
// the session, reads the session registry there; the installed CLI stays reachable at its path.
class InteractiveSession {
 public:
  InteractiveSession(const Installation& installation, const ScratchWorld& world, const StandInModelServer& model,
                     bool overDatabaseHome = false)
      : world_(world), socket_(world.root() / "tmux.sock") {
    const fs::path seenHome = overDatabaseHome ? databaseHome() : world.home();
    std::vector<Bind> binds;
    if (overDatabaseHome) {
      // The install folder, and this system's executable that the session starts, may lie inside the
      // home folder that the scratch home hides.
      std::vector<fs::path> folders = CorvaneTesting::harnessFolders(fs::canonical(CORVANE_APPLICATION));
      folders.push_back(installation.folder);
      binds = CorvaneTesting::keptReachable(folders, seenHome, world.home());
      binds.push_back({world.home(), seenHome});
    }
    ChildOptions options;
    options.arguments = {tmux(),
                         "-S",
                         socket_.string(),
                         "-f",
                         "/dev/null",
                         "new-session",
                         "-d",
                         "-s",
                         "zedi",
                         "-x",
                         "200",
                         "-y",
                         "50",
                         "-c",
                         world.workspace().string(),
                         // Two words, so that tmux starts the launcher itself rather than through the
                         // login shell, which stays as the pane's process where that shell is a
                         // `sh` that does not replace itself (Debian's default for a new user): the
                         // pane's process is then the session's, whose record the test reads.
                         "/usr/bin/env",
                         installation.launcher.string()};
    options.environment = world.environment(seenHome, model.baseURL());
    options.binds = binds;
    const auto started = runChild(options);
    if (started.status != 0) throw std::runtime_error("tmux did not start: " + started.output);
    const auto pane = tmuxCommand({"display-message", "-p", "-t", "zedi", "#{pane_pid}"});
    pid_ = std::atoi(pane.c_str());
    if (pid_ <= 1) throw std::runtime_error("no session process: " + pane);
  }

  ~InteractiveSession() {
    tmuxCommand({"kill-server"});
    // The tmux server ends the session's process; one that outlives it is ended by its id.
    if (!eventually([this] { return !alive(); }, std::chrono::seconds(10))) ::kill(pid_, SIGKILL);
    eventually([this] { return !alive(); }, std::chrono::seconds(10));
  }

  InteractiveSession(const InteractiveSession&) = delete;
  InteractiveSession& operator=(const InteractiveSession&) = delete;

  std::int32_t pid() const { return pid_; }
  bool alive() const { return ::kill(pid_, 0) == 0 || errno != ESRCH; }

  // What the terminal shows now.
  std::string screen() const { return tmuxCommand({"capture-pane", "-p", "-J", "-t", "zedi"}); }

  // The session's registry record, once it has written one with a live messaging socket and key.
  std::optional<RadedazAvu::ClaudeSessionRecord> record() const {
    const auto text = readFile(world_.registry() / (std::to_string(pid_) + ".json"));
    auto decoded = RadedazAvu::ClaudeSessionRecord::decode(text);
    if (!decoded || !decoded->messagingSocketPath) return std::nullopt;
    std::error_code error;
    if (!fs::is_socket(*decoded->messagingSocketPath, error)) return std::nullopt;
    return decoded;
  }

  // Waits for the registry record and the prompt box; the record.
  RadedazAvu::ClaudeSessionRecord waitUntilReady() const {
    std::optional<RadedazAvu::ClaudeSessionRecord> found;
    const bool ready = eventually([&] {
      found = record();
      return found.has_value() && screen().find("\u276f") != std::string::npos;
    });
    if (!ready) throw std::runtime_error("the session did not become ready; screen:\n" + screen());
    return *found;
  }

  // Types a prompt and submits it: the text first, and Enter once the prompt box shows it.
  void submit(const std::string& text) const {
    tmuxCommand({"send-keys", "-t", "zedi", "-l", text});
    if (!eventually([&] { return screen().find(text) != std::string::npos; })) {
      throw std::runtime_error("the typed prompt did not appear; screen:\n" + screen());
    }
    tmuxCommand({"send-keys", "-t", "zedi", "Enter"});
  }

 private:
  static std::string tmux() { return "/usr/bin/tmux"; }

  std::string tmuxCommand(std::vector<std::string> arguments) const {
    ChildOptions options;
    options.arguments = {tmux(), "-S", socket_.string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    options.limit = std::chrono::seconds(20);
    return runChild(options).output;
  }

  const ScratchWorld& world_;
  fs::path socket_;
  std::int32_t pid_ = 0;
};

}  // namespace RealClaudeCode
