#pragma once

// A program run as a person or an assistant runs it: a child process with its own environment
// (scratch home, data and configuration folders), standard input from the caller, and standard
// output and error kept apart. The executable takes its home from HOME, so a scratch HOME keeps the
// real home untouched. What HOME cannot reach (the password database's home, used when HOME is unset
// or relative) is run in a private mount namespace in which a scratch folder is mounted over that
// home.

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

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport/LeakChecking.hpp"
#include "TestSupport/LeftoverSweep.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace CorvaneTesting {

// The home folder of the password database, which the executable uses when HOME is unset or relative.
inline std::filesystem::path databaseHome() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir;
}

struct RunResult {
  int status = -1;  // the exit status, or -1 when the child did not exit normally
  std::string standardOutput;
  std::string standardError;
  bool signalled = false;  // the ending signal of RunOptions was sent
};

struct RunOptions {
  std::vector<std::string> arguments;  // after the executable's path
  std::vector<std::string> environment;
  std::string standardInput;
  bool closeStandardInput = true;  // false: keep it open until the child ends
  std::optional<std::filesystem::path> homeOverlay;  // mounted over the database home in the child
  std::chrono::seconds limit{60};
  // For a child that runs until it is told to end: `endingSignal` is sent to it once, as soon as
  // `readyToEnd` holds for what it has written so far (asked whenever it writes, and every 20 ms).
  int endingSignal = 0;
  std::function<bool(const RunResult& sofar)> readyToEnd;
};

namespace detail {

// In a child between fork and exec (system calls only): one line on standard error that names the
// step that failed and its error number, then the end with status 125.
[[noreturn]] inline void childStepFailed(const char* step, const char* object = nullptr) {
  const int code = errno;
  char line[1024];
  std::size_t length = 0;
  const auto append = [&](const char* text) {
    while (text != nullptr && *text != '\0' && length < sizeof line - 1) line[length++] = *text++;
  };
  char number[16];
  std::size_t digits = sizeof number;
  number[--digits] = '\0';
  unsigned value = static_cast<unsigned>(code);
  do {
    number[--digits] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && digits > 0);
  append("test harness: ");
  append(step);
  if (object != nullptr) {
    append(" ");
    append(object);
  }
  append(" failed: errno ");
  append(number + digits);
  append(" (");
  append(::strerrordesc_np(code));
  append(")");
  line[length++] = '\n';
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, length);
  ::_exit(125);
}

inline void writeMap(const char* file, const std::string& text) {
  const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) childStepFailed("open", file);
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) childStepFailed("write", file);
  ::close(fd);
}

// The status a child ends with when `childStepFailed` stopped it.
inline constexpr int childStepFailedStatus = 125;

}  // namespace detail

// The strings as the null-terminated pointer array execve takes; the strings must outlive it.
inline std::vector<char*> execPointers(std::vector<std::string>& items) {
  std::vector<char*> pointers;
  for (auto& item : items) pointers.push_back(item.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child, before exec: a mount namespace of its own with `overlay` over `home`. Without root
// a user namespace that maps the user to itself gives the right to mount.
inline void overlayHomeInChild(const std::filesystem::path& overlay, const std::filesystem::path& home) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) detail::childStepFailed("unshare(CLONE_NEWNS)");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      detail::childStepFailed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    }
    detail::writeMap("/proc/self/setgroups", "deny");
    detail::writeMap("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    detail::writeMap("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    detail::childStepFailed("making / private (mount MS_REC | MS_PRIVATE)");
  }
  if (::mount(overlay.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    detail::childStepFailed("bind mount over", home.c_str());
  }
}

// Runs `program` to its end (killed past the limit) and collects both output streams.
inline RunResult runProgram(const std::filesystem::path& program, const RunOptions& options) {
  int input[2], output[2], errors[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argPointers = execPointers(argv);
  std::vector<std::string> environment = options.environment;
  std::vector<char*> envPointers = execPointers(environment);
  const std::filesystem::path home = databaseHome();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::dup2(errors[1], 2);
    if (options.homeOverlay) overlayHomeInChild(*options.homeOverlay, home);
    ::execve(argPointers[0], argPointers.data(), envPointers.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  ::close(errors[1]);

  // Standard input is written from this thread while the outputs are drained, so a large input
  // cannot block against a child that is itself blocked on a full output pipe.
  std::size_t offset = 0;
  int inputFD = input[1];
  if (options.standardInput.empty() && options.closeStandardInput) {
    ::close(inputFD);
    inputFD = -1;
  }
  if (inputFD >= 0) ::fcntl(inputFD, F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  int streams[2] = {output[0], errors[0]};
  std::string* sinks[2] = {&result.standardOutput, &result.standardError};
  bool signalPending = options.endingSignal != 0;
  while (streams[0] >= 0 || streams[1] >= 0) {
    if (signalPending && (!options.readyToEnd || options.readyToEnd(result))) {
      ::kill(pid, options.endingSignal);
      signalPending = false;
      result.signalled = true;
    }
    // poll passes over negative descriptors, so a closed stream simply stays in the list.
    std::vector<pollfd> fds = {{streams[0], POLLIN, 0}, {streams[1], POLLIN, 0}};
    const bool writing = inputFD >= 0 && offset < options.standardInput.size();
    fds.push_back({writing ? inputFD : -1, POLLOUT, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const int wait = signalPending ? std::min<int>(20, static_cast<int>(left.count())) : static_cast<int>(left.count());
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;
    for (int index = 0; index < 2; ++index) {
      if (streams[index] < 0 || fds[index].revents == 0) continue;
      char buffer[65536];
      const ssize_t count = ::read(streams[index], buffer, sizeof buffer);
      if (count > 0) {
        sinks[index]->append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        ::close(streams[index]);
        streams[index] = -1;
      }
    }
    if (writing && fds[2].revents != 0) {
      const ssize_t count =
          ::write(inputFD, options.standardInput.data() + offset, options.standardInput.size() - offset);
      if (count > 0) offset += static_cast<std::size_t>(count);
      if (count < 0 && errno != EAGAIN && errno != EINTR) offset = options.standardInput.size();
      if (offset == options.standardInput.size() && options.closeStandardInput) {
        ::close(inputFD);
        inputFD = -1;
      }
    }
  }
  output[0] = streams[0];
  errors[0] = streams[1];
  for (int fd : {output[0], errors[0], inputFD}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Why a child could not get a private mount namespace, from what it printed (the harness's line that
// names the step that failed) and its status: the line itself, and what it means where it is not
// plain.
inline std::string mountNamespaceFailureReason(const std::string& childError, int status) {
  const std::string line = childError.substr(0, childError.find('\n'));
  if (line.empty()) return "no private mount namespace here: the probe ended with status " + std::to_string(status);
  std::string reason = "no private mount namespace here: " + line;
  if (line.find("making / private") != std::string::npos) {
    reason += "; the namespace was made, but / could not be made private in it: a chroot (whose / is no mount "
              "point) or a container does this";
  } else if (line.find("unshare(") != std::string::npos) {
    reason += "; this user may not make one: neither root nor unprivileged user namespaces here (a container "
              "or a chroot may forbid them)";
  }
  return reason;
}

// Why a child cannot get a private mount namespace with a folder over the home folder here (a
// chroot, a container without user namespaces), or nothing when it can.
inline std::string homeOverlayUnavailableReason() {
  static const std::string reason = []() -> std::string {
    if (databaseHome().empty()) return "no private mount namespace here: the user has no home folder";
    TemporaryDirectory overlay("corvane-overlay-probe");
    RunOptions options;
    options.homeOverlay = overlay.path();
    options.environment = {"PATH=/usr/bin:/bin"};
    const RunResult result = runProgram("/bin/true", options);
    if (result.status == 0) return {};
    return mountNamespaceFailureReason(result.standardError, result.status);
  }();
  return reason;
}

// A scratch world for one run: home, data, configuration and runtime folders of its own.
class ScratchHome {
 public:
  ScratchHome() {
    sweepWhenThisProcessEnds(directory_.path());
    for (const char* folder : {"home", "data", "config", "runtime"}) {
      std::filesystem::create_directories(directory_ / folder);
      ::chmod((directory_ / folder).c_str(), 0700);
    }
  }

  std::filesystem::path home() const { return directory_ / "home"; }
  std::filesystem::path data() const { return directory_ / "data"; }
  std::filesystem::path config() const { return directory_ / "config"; }
  std::filesystem::path profile(const std::string& name) const { return data() / "Corvane/profiles" / name; }

  std::vector<std::string> environment(std::vector<std::string> more = {}) const {
    std::vector<std::string> values = {
        "PATH=/usr/bin:/bin",
        "HOME=" + home().string(),
        "XDG_DATA_HOME=" + data().string(),
        "XDG_CONFIG_HOME=" + config().string(),
        "XDG_RUNTIME_DIR=" + (directory_ / "runtime").string(),
        // A sanitizer build of the executable reports its own leaks when it exits normally.
        leakCheckOption,
        leakSuppressionsOption(),
    };
    values.insert(values.end(), more.begin(), more.end());
    return values;
  }

 private:
  TemporaryDirectory directory_{"corvane-cli-run"};
};

}  // namespace CorvaneTesting
