#pragma once

// A program run as a person or an assistant runs it: a child process with its own environment
// (scratch home, data and configuration folders), standard input from the caller, and standard
// output and error kept apart. The executable takes its home from HOME, so a scratch HOME keeps the
// real home untouched. What HOME cannot reach (the password database's home, used when HOME is unset
// or relative) is run in a private mount namespace in which a scratch folder is mounted over that
// home; the folder of the home that holds the program stays reachable at its place.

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

// Without root, the right to mount comes from a user namespace that maps the user to itself. The
// test process makes one, once, and every child that needs mounts of its own enters it before it
// makes its own mount namespace, so that the processes of a test share one user namespace as a
// person's processes share theirs. One each would not do: a process may not read /proc/<pid>/exe of
// a process of the same user in a sibling or parent user namespace, so the local proxy, started by
// an assistant, could never check the node that the application started.
struct TestUserNamespace {
  int descriptor = -1;     // the namespace (its /proc/<pid>/ns/user, kept open); -1 as root or when none
  std::string failedStep;  // when there is none: the step that failed, with `error` its error number
  int error = 0;
};

// The test process's user namespace, made on first use (before a fork: it forks itself). A process
// that enters the namespace, and nothing else, holds it; the descriptor keeps it for later children.
inline const TestUserNamespace& testUserNamespace() {
  static const TestUserNamespace made = []() -> TestUserNamespace {
    TestUserNamespace result;
    if (::geteuid() == 0) return result;
    const std::string uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    const std::string gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    static constexpr const char* steps[] = {"", "unshare(CLONE_NEWUSER)", "writing /proc/self/setgroups",
                                            "writing /proc/self/uid_map", "writing /proc/self/gid_map"};
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t holder = ::fork();
    if (holder < 0) throw std::runtime_error("fork");
    if (holder == 0) {
      // System calls only: the test process may have threads. The answer is the failed step and its
      // error number; then the holder waits until the test process has opened the namespace (its end
      // of `release` closed, as this copy of it is).
      ::close(ready[0]);
      ::close(release[1]);
      int answer[2] = {0, 0};
      const auto write = [](const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return written;
      };
      if (::unshare(CLONE_NEWUSER) != 0) {
        answer[0] = 1;
      } else if (!write("/proc/self/setgroups", "deny")) {
        answer[0] = 2;
      } else if (!write("/proc/self/uid_map", uidMap)) {
        answer[0] = 3;
      } else if (!write("/proc/self/gid_map", gidMap)) {
        answer[0] = 4;
      }
      answer[1] = answer[0] == 0 ? 0 : errno;
      [[maybe_unused]] const auto sent = ::write(ready[1], answer, sizeof answer);
      char byte = 0;
      [[maybe_unused]] const auto ended = ::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    int answer[2] = {-1, 0};
    ssize_t got = 0;
    while ((got = ::read(ready[0], answer, sizeof answer)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof answer)) {
      result.failedStep = "making the user namespace (its process ended first)";
    } else if (answer[0] != 0) {
      result.failedStep = steps[answer[0]];
      result.error = answer[1];
    } else {
      const std::string link = "/proc/" + std::to_string(holder) + "/ns/user";
      result.descriptor = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
      if (result.descriptor < 0) {
        result.failedStep = "open " + link;
        result.error = errno;
      }
    }
    ::close(ready[0]);
    ::close(release[1]);
    // A child forked meanwhile by another thread may hold `release` open until it execs.
    ::kill(holder, SIGKILL);
    while (::waitpid(holder, nullptr, 0) < 0 && errno == EINTR) {
    }
    return result;
  }();
  return made;
}

// In a child between fork and exec (system calls only): a mount namespace of its own, with / private
// so that what it mounts stays its own. Another user than root first enters `shared`
// (testUserNamespace(), asked for before the fork).
inline void enterPrivateMountNamespace(const TestUserNamespace& shared) {
  if (::geteuid() != 0) {
    if (shared.descriptor < 0) {
      errno = shared.error;
      detail::childStepFailed(shared.failedStep.c_str());
    }
    if (::setns(shared.descriptor, CLONE_NEWUSER) != 0) detail::childStepFailed("setns(CLONE_NEWUSER)");
  }
  if (::unshare(CLONE_NEWNS) != 0) detail::childStepFailed("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    detail::childStepFailed("making / private (mount MS_REC | MS_PRIVATE)");
  }
}

// A folder mounted over another in a child's private mount namespace.
struct BindMount {
  std::filesystem::path source;
  std::filesystem::path target;
};

// Where `overlay` is mounted over `home`, what keeps each of `folders` that lies inside `home` (a
// checkout, its build, an installed tool in a person's home) reachable at its place: the folder
// mounted over the same path in the overlay, whose mount point is made here. A folder outside the
// home needs nothing, and one that the overlay holds itself (a program installed into the scratch
// home, found there through the overlay) is the overlay's.
inline std::vector<BindMount> keptReachable(const std::vector<std::filesystem::path>& folders,
                                            const std::filesystem::path& home, const std::filesystem::path& overlay) {
  namespace fs = std::filesystem;
  std::vector<BindMount> binds;
  std::error_code error;
  const fs::path realHome = fs::weakly_canonical(home, error);
  if (error || home.empty()) return binds;
  for (const fs::path& folder : folders) {
    const fs::path real = fs::weakly_canonical(folder, error);
    if (error) continue;
    const fs::path relative = real.lexically_relative(realHome);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") continue;
    if (!fs::is_directory(real, error)) continue;
    // An empty folder there is a mount point made for an earlier child.
    if (fs::exists(overlay / relative, error) && !fs::is_empty(overlay / relative, error)) continue;
    fs::create_directories(overlay / relative);
    binds.push_back({real, overlay / relative});
  }
  return binds;
}

// The folders of the checkout that a program started by the harness reads: the program's own (its
// bin and share folders, where its build or installation put them) and the leak check's suppressions.
inline std::vector<std::filesystem::path> harnessFolders(const std::filesystem::path& program) {
  return {program.parent_path().parent_path(), std::filesystem::path(leakSuppressionsFile()).parent_path()};
}

// In a child in its private mount namespace, before exec: `overlay` over `home`, after each of `kept`
// (keptReachable) is mounted in its place inside the overlay.
inline void mountHomeOverlay(const std::vector<BindMount>& kept, const std::filesystem::path& overlay,
                             const std::filesystem::path& home) {
  for (const auto& [source, target] : kept) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      detail::childStepFailed("bind mount over", target.c_str());
    }
  }
  if (::mount(overlay.c_str(), home.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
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
  const TestUserNamespace* shared = options.homeOverlay ? &testUserNamespace() : nullptr;
  const std::vector<BindMount> kept =
      options.homeOverlay ? keptReachable(harnessFolders(program), home, *options.homeOverlay) : std::vector<BindMount>();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::dup2(errors[1], 2);
    if (options.homeOverlay) {
      enterPrivateMountNamespace(*shared);
      mountHomeOverlay(kept, *options.homeOverlay, home);
    }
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
