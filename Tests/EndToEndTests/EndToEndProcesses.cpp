/*
 * Starts real programs for tests and talks to them through pipes: the constructor prepares pipes,
 * arguments and mounts, forks, and lets the child enter its private mounts before it executes the
 * program. Reads go through one poll-and-read step that fills a buffer per stream, so text left
 * over by one call is there for the next. The status is stored once the child is reaped, and from
 * then on its process number is no longer signalled. Becoming the subreaper has to come before the
 * processes whose orphans the final sweep should find.
 */
#include "EndToEndProcesses.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "TestSupport/ExecutableRun.hpp"
#include "TestSupport/LeftoverSweep.hpp"

namespace EndToEnd {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait for ever"; zero makes it look
// once and return. A part of a millisecond is cut off, so 0.9 ms left gives 0.
int remainingMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Follows the shell's convention: exit code 3 gives 3, an end by SIGKILL (9) gives 137.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  // The error pipe stays at -1 when standard error goes to a file; the closes below and `fill`
  // take a negative descriptor as "there is none".
  int input[2], output[2], errors[2] = {-1, -1};
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int errorFile = -1;
  if (options.standardErrorFile) {
    errorFile = ::open(options.standardErrorFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (errorFile < 0) throw std::runtime_error("cannot open " + options.standardErrorFile->string());
  } else if (::pipe2(errors, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }

  std::vector<std::string> argv{options.program.string()};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argPointers = CorvaneTesting::execPointers(argv);
  std::vector<std::string> environment = options.environment;
  std::vector<char*> envPointers = CorvaneTesting::execPointers(environment);
  const std::filesystem::path home = databaseHome();
  const pid_t parent = ::getpid();
  // Everything the child mounts is prepared here: between fork and exec it only makes system calls.
  const bool isolated = !options.binds.empty() || options.systemConfigurationLayer.has_value();
  std::vector<std::pair<std::string, std::string>> binds;
  for (const auto& [source, target] : options.binds) binds.emplace_back(source.string(), target.string());
  // In overlayfs the leftmost lower folder is on top, so a layer /tmp/l gives
  // "lowerdir=/tmp/l:/etc" and its files hide those of the same name in /etc.
  const std::string layer = options.systemConfigurationLayer
                                ? "lowerdir=" + options.systemConfigurationLayer->string() + ":/etc"
                                : std::string();
  // Without root the processes of a test share one user namespace, which gives them the right to mount.
  const CorvaneTesting::TestUserNamespace* shared =
      isolated || options.homeOverlay ? &CorvaneTesting::testUserNamespace() : nullptr;
  const std::vector<CorvaneTesting::BindMount> kept =
      options.homeOverlay ? CorvaneTesting::keptReachable(CorvaneTesting::harnessFolders(options.program), home,
                                                          *options.homeOverlay)
                          : std::vector<CorvaneTesting::BindMount>();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The child dies with the test, however the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended between fork and prctl, the death signal would never come; a changed
    // parent number shows that case.
    if (::getppid() != parent) ::_exit(126);
    // A group of its own keeps what it starts findable after its end (LeftoverSweep.hpp), and out
    // of the reach of a Ctrl-C meant for the test.
    ::setpgid(0, 0);
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::dup2(errorFile >= 0 ? errorFile : errors[1], 2);
    // The signal mask and ignored signals survive exec. This process ignores SIGPIPE once it has
    // built a first child, so without the reset later children would ignore it too.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    using CorvaneTesting::detail::childStepFailed;
    if (shared != nullptr) {
      CorvaneTesting::enterPrivateMountNamespace(*shared);
      for (const auto& [source, target] : binds) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
          childStepFailed("bind mount over", target.c_str());
        }
      }
      if (!layer.empty() && ::mount("overlay", "/etc", "overlay", MS_RDONLY, layer.c_str()) != 0) {
        childStepFailed("overlay mount over", "/etc");
      }
      if (options.homeOverlay) CorvaneTesting::mountHomeOverlay(kept, *options.homeOverlay, home);
    }
    // Changed after the mounts, so that a folder below the home or a bind target resolves to what
    // is mounted there, not to what lies underneath.
    if (options.workingDirectory && ::chdir(options.workingDirectory->c_str()) != 0) {
      childStepFailed("chdir to", options.workingDirectory->c_str());
    }
    ::execve(argPointers[0], argPointers.data(), envPointers.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  // Parent and child both call setpgid, so the group exists by now whichever of them ran first.
  CorvaneTesting::sweepProcessWhenThisProcessEnds(pid_);
  ::close(input[0]);
  ::close(output[1]);
  // The child's ends must be closed here: while this process held a write end, reading would never
  // reach the end of output.
  if (errors[1] >= 0) ::close(errors[1]);
  if (errorFile >= 0) ::close(errorFile);
  input_ = input[1];
  output_ = output[0];
  errors_ = errors[0];
  ::signal(SIGPIPE, SIG_IGN);
}

// A stored status means the child is already reaped and its number may belong to another process,
// so it is neither signalled nor waited for again.
ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {input_, output_, errors_}) {
    if (fd >= 0) ::close(fd);
  }
}

// True means "call again", not that bytes arrived: an interrupted call adds nothing. False stands
// alike for the end of the stream, the deadline, an error and a missing descriptor.
bool ChildProcess::fill(int fd, std::string& buffer, Clock::time_point deadline) {
  if (fd < 0) return false;
  pollfd watched{fd, POLLIN, 0};
  const int ready = ::poll(&watched, 1, remainingMilliseconds(deadline));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t count = ::read(fd, chunk, sizeof chunk);
  if (count < 0 && errno == EINTR) return true;
  if (count <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(count));
  return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    // The buffer is searched before reading, as one read may bring several lines: "a\nbc" returns
    // "a" and keeps "bc". An unfinished last line stays buffered for `readAll`.
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (!fill(output_, pending_, deadline)) return std::nullopt;
  }
}

std::string ChildProcess::readAll(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (fill(output_, pending_, deadline)) {
  }
  return std::exchange(pending_, {});
}

// Returns an empty text at once when standard error goes to a file.
std::string ChildProcess::readAllErrors(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (fill(errors_, pendingErrors_, deadline)) {
  }
  return std::exchange(pendingErrors_, {});
}

// A pipe may take only part of the text, hence the loop. With SIGPIPE ignored by the constructor,
// a child that closed its input shows as a failed write and an exception. After `closeInput`
// nothing is written.
void ChildProcess::write(const std::string& text) {
  std::size_t offset = 0;
  while (input_ >= 0 && offset < text.size()) {
    const ssize_t count = ::write(input_, text.data() + offset, text.size() - offset);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw std::runtime_error("the child's standard input is closed");
    offset += static_cast<std::size_t>(count);
  }
}

void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  // Keeps the destructor from closing a descriptor number that may since have been reused.
  input_ = -1;
}

void ChildProcess::signal(int number) {
  if (!status_) ::kill(pid_, number);
}

// Checks at least once even with a zero limit. A stored status is returned again on later calls,
// since a child can be reaped only once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = Clock::now() + limit;
  while (true) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = statusOf(raw);
      return status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    // A child's end cannot be polled for on a descriptor here; a short step keeps the wait cheap.
    ::usleep(5000);
  }
}

RunResult runToEnd(ChildOptions options, const std::string& input, std::chrono::milliseconds limit) {
  // Forces the pipe, so that standard error can be collected; the options are a copy, so the
  // caller's stay as they were.
  options.standardErrorFile.reset();
  ChildProcess child(options);
  const auto deadline = Clock::now() + limit;
  // Inputs of the modes are small (a message body, one JSON object): a pipe holds them whole.
  child.write(input);
  // A child that reads its input to the end would otherwise wait until the limit.
  child.closeInput();
  RunResult result;
  // Standard error is read after standard output closes; the children write little to it.
  result.standardOutput = child.readAll(std::chrono::milliseconds(remainingMilliseconds(deadline)));
  // All steps share one deadline: if standard output took 50 of 60 seconds, 10 are left for this
  // and the wait.
  result.standardError = child.readAllErrors(std::chrono::milliseconds(remainingMilliseconds(deadline)));
  const auto status = child.wait(std::chrono::milliseconds(remainingMilliseconds(deadline)));
  result.status = status.value_or(-1);
  return result;
}

void becomeSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

void endLeftoverProcesses() {
  const pid_t self = ::getpid();
  // Killing a child hands its own children to this process when it is the subreaper, and the next
  // round finds them. Three rounds bound the work.
  for (int round = 0; round < 3; ++round) {
    std::vector<pid_t> children;
    if (DIR* proc = ::opendir("/proc")) {
      while (dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process can end while its status is read: read whole, a failed read is a short text.
        std::ifstream stat("/proc/" + name + "/stat");
        std::ostringstream whole;
        whole << stat.rdbuf();
        const std::string text = whole.str();
        // The name in parentheses may itself hold spaces and parentheses, so the last one counts:
        // "12 (a) b) S 7" leaves "S 7", state S and parent 7.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == self) children.push_back(static_cast<pid_t>(std::stoi(name)));
      }
      ::closedir(proc);
    }
    if (children.empty()) return;
    for (pid_t child : children) ::kill(child, SIGKILL);
    // Also reaps children that had already ended. A ChildProcess whose child is reaped here gets
    // nothing from `wait` afterwards.
    for (pid_t child : children) {
      int raw = 0;
      while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

std::filesystem::path databaseHome() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // Looks up the effective user and ignores HOME; a failed lookup or an unknown user gives an
  // empty path. The entry's strings lie in `buffer`, so the path is built before that goes away.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_dir;
}

bool devicesMountTheirHome() { return ::geteuid() == 0; }

}  // namespace EndToEnd
