#include "CorvaneProcessRunner/RealProcessRunner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "CorvaneProcessRunner/ProcFile.hpp"
#include "CorvaneProcessRunner/RunningCodeSignature.hpp"
#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"

extern char** environ;

namespace CorvaneProcessRunner {

using DevavuzIdevadid::CancellationError;
using DevavuzIdevadid::ProcessRequest;
using DevavuzIdevadid::ProcessResult;
using DevavuzIdevadid::ProcessRunnerFailure;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStepMilliseconds = 50;
constexpr auto kStopPollInterval = std::chrono::milliseconds(20);
constexpr std::size_t kReadChunk = 16384;

Clock::time_point after(double seconds) {
  const auto now = Clock::now();
  if (!(seconds > 0)) return now;  // zero, negative and NaN all mean "now"
  if (seconds > 1e9) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void sleepStopInterval() { std::this_thread::sleep_for(kStopPollInterval); }

// Keeps a descriptor clear of 0 to 2 so that placing the pipes onto the child's standard streams
// can never overwrite one another; every descriptor is close-on-exec so that no other child
// started meanwhile inherits a pipe end of this run.
UniqueFd aboveStandardStreams(int fd) {
  if (fd > 2) return UniqueFd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return UniqueFd(moved);
}

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  readEnd = aboveStandardStreams(ends[0]);
  writeEnd = aboveStandardStreams(ends[1]);
  return readEnd.valid() && writeEnd.valid();
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// NULL-terminated argument or environment array over owned strings.
struct CStringArray {
  std::vector<std::string> storage;
  std::vector<char*> pointers;

  void finish() {
    pointers.clear();
    for (auto& text : storage) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
};

bool reap(pid_t pid, int& status) {
  int result;
  do {
    result = ::waitpid(pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  return result == pid;
}

bool groupGone(pid_t group) {
  if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
  return !RealProcessRunner::processGroupHasLiveMembers(group);
}

bool waitForExit(pid_t pid, int& status, bool& reaped, double seconds) {
  if (reaped) return true;
  const auto end = after(seconds);
  while (Clock::now() < end) {
    if (reap(pid, status)) return reaped = true;
    sleepStopInterval();
  }
  return reaped = reap(pid, status);
}

// Stops the child's whole group: SIGTERM, a grace window, SIGKILL, another window. Throws
// timedOutWithSurvivingProcesses when members remain, or when the child does not lead a group
// of its own so that its group cannot be vouched for.
void enforceDeadline(pid_t pid, bool ownsItsGroup, double grace, int& status, bool& reaped) {
  const auto reapQuietly = [&] {
    if (!reaped) reaped = reap(pid, status);
  };
  if (!ownsItsGroup) {
    ::kill(pid, SIGKILL);
    waitForExit(pid, status, reaped, grace);
    throw ProcessRunnerFailure::timedOutWithSurvivingProcesses(pid);
  }
  const auto waitForGroup = [&](double seconds) {
    const auto end = after(seconds);
    while (Clock::now() < end) {
      reapQuietly();
      if (groupGone(pid)) return true;
      sleepStopInterval();
    }
    reapQuietly();
    return groupGone(pid);
  };
  ::kill(-pid, SIGTERM);
  if (!waitForGroup(grace)) {
    ::kill(-pid, SIGKILL);
    waitForGroup(grace);
  }
  waitForExit(pid, status, reaped, grace);
  const auto end = after(grace);
  while (Clock::now() < end) {
    if (groupGone(pid)) return;
    sleepStopInterval();
  }
  if (groupGone(pid)) return;
  throw ProcessRunnerFailure::timedOutWithSurvivingProcesses(pid);
}

std::string overflowReason(std::size_t limit) {
  return "child output exceeded the limit of " + std::to_string(limit) + " bytes";
}

// The three pipes of one run, driven by poll.
class Pump {
public:
  Pump(UniqueFd stdinFd, UniqueFd stdoutFd, UniqueFd stderrFd, std::string payload,
       std::optional<std::string> marker, std::size_t outputLimit)
      : stdin_(std::move(stdinFd)),
        stdout_(std::move(stdoutFd)),
        stderr_(std::move(stderrFd)),
        payload_(std::move(payload)),
        marker_(std::move(marker)),
        outputLimit_(outputLimit) {}

  void prepare() {
    setNonBlocking(stdin_.get());
    setNonBlocking(stdout_.get());
    setNonBlocking(stderr_.get());
    if (payload_.empty() && !marker_) closeStandardInput();
  }

  void step(int timeoutMilliseconds) {
    std::array<pollfd, 3> list{};
    std::array<int, 3> roles{};
    nfds_t count = 0;
    if (stdin_.valid() && offset_ < payload_.size()) {
      list[count] = {stdin_.get(), POLLOUT, 0};
      roles[count++] = 0;
    }
    if (stdout_.valid()) {
      list[count] = {stdout_.get(), POLLIN, 0};
      roles[count++] = 1;
    }
    if (stderr_.valid()) {
      list[count] = {stderr_.get(), POLLIN, 0};
      roles[count++] = 2;
    }
    if (count == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMilliseconds));
      return;
    }
    if (::poll(list.data(), count, timeoutMilliseconds) < 1) return;
    for (nfds_t i = 0; i < count; ++i) {
      if (list[i].revents == 0) continue;
      switch (roles[i]) {
        case 0:
          writeSomeStandardInput();
          break;
        case 1: {
          const bool payloadWasComplete = stdin_.valid() && offset_ >= payload_.size();
          readSome(stdout_, standardOutput_);
          if (payloadWasComplete && marker_ && !marker_->empty()) closeIfMarkerSeen();
          break;
        }
        case 2:
          readSome(stderr_, standardError_);
          break;
      }
    }
  }

  void closeAll() {
    closeStandardInput();
    stdout_.reset();
    stderr_.reset();
  }

  bool outputsOpen() const { return stdout_.valid() || stderr_.valid(); }
  bool overflowed() const { return overflowed_; }
  const std::string& standardOutput() const { return standardOutput_; }
  const std::string& standardError() const { return standardError_; }

private:
  void closeStandardInput() { stdin_.reset(); }

  void writeSomeStandardInput() {
    if (offset_ >= payload_.size()) {
      if (!marker_) closeStandardInput();
      return;
    }
    const ssize_t written = ::write(stdin_.get(), payload_.data() + offset_, payload_.size() - offset_);
    if (written > 0) {
      offset_ += static_cast<std::size_t>(written);
      if (offset_ >= payload_.size() && !marker_) closeStandardInput();
    } else if (written == 0) {
      closeStandardInput();
    } else if (errno != EAGAIN && errno != EINTR) {
      // EPIPE when the child closed its input: the rest of the payload is dropped.
      closeStandardInput();
    }
  }

  // Reads until the pipe is empty; closes it at the end of file or once the limit is passed.
  void readSome(UniqueFd& fd, std::string& into) {
    std::array<char, kReadChunk> buffer;
    while (true) {
      const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
      if (count > 0) {
        if (into.size() + static_cast<std::size_t>(count) > outputLimit_) {
          overflowed_ = true;
          fd.reset();
          return;
        }
        into.append(buffer.data(), static_cast<std::size_t>(count));
      } else if (count == 0) {
        fd.reset();
        return;
      } else if (errno != EINTR) {
        return;
      }
    }
  }

  // Searches only what was not searched before, so a long output is scanned once; output that
  // arrived before the payload was complete is searched at the first chance after.
  void closeIfMarkerSeen() {
    const std::size_t overlap = marker_->size() - 1;
    const std::size_t from = markerSearchedUpTo_ > overlap ? markerSearchedUpTo_ - overlap : 0;
    if (standardOutput_.find(*marker_, from) != std::string::npos) closeStandardInput();
    markerSearchedUpTo_ = standardOutput_.size();
  }

  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::string payload_;
  std::size_t offset_ = 0;
  std::optional<std::string> marker_;
  std::size_t markerSearchedUpTo_ = 0;
  std::size_t outputLimit_;
  bool overflowed_ = false;
  std::string standardOutput_;
  std::string standardError_;
};

// Keeps SIGPIPE from killing the process while this thread writes to a child's standard input:
// the signal stays blocked for the run and one raised by the run is discarded afterwards.
class SigpipeGuard {
public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeSet_, &previous_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
  sigset_t pipeSet_{};
  sigset_t previous_{};
  bool wasPending_ = false;
};

// MARK: Starting a process without copying this one
//
// fork() copies the page tables of this whole process, and every page this process writes while the
// copy lives is copied once more; in a large process (an AddressSanitizer build most of all) that is
// milliseconds to tens of milliseconds a start, paid twice a run (the child and its guard) by every
// probe of an assistant's tool. A process started with clone(CLONE_VM | CLONE_VFORK) instead borrows
// this process's memory until its exec, while the thread that starts it waits: nothing is copied.
// What it runs before its exec is limited accordingly (as in glibc's own posix_spawn): it runs on a
// stack of its own, makes only raw system calls through syscall(2), which no sanitizer intercepts
// (their interceptors keep tables in this process's memory, which the borrowed memory is), and writes
// no memory of this process but the one result it leaves for the starter. Its code is left
// uninstrumented for the same reason.

#define CORVANE_UNINSTRUMENTED __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

// glibc's own name of clone(2), the same function. ThreadSanitizer intercepts clone() by that name and
// treats it as a fork: it locks its own tables before and resets them (its threads, its descriptors)
// in the started process, which with CLONE_VM are the starter's own. Under this name the call reaches
// glibc directly in every build.
extern "C" int __clone(int (*body)(void*), void* stack, int flags, void* argument, ...);

// The kernel's form of a signal action (x86-64 and AArch64, both with a restorer field), for
// rt_sigaction(2) called directly.
struct KernelSignalAction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  std::uint64_t mask = 0;
};
constexpr int kHighestSignal = 64;

// Every signal but SIGKILL and SIGSTOP gets `action`; what fails is left as it was.
CORVANE_UNINSTRUMENTED void setEverySignalAction(const KernelSignalAction& action) {
  for (int signal = 1; signal <= kHighestSignal; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
  }
}

// Starts `body(argument)` in a process that shares this one's memory until its exec or its end, and
// returns once it has done either (-1 when it could not be made). The caller's errno is kept: the
// started process's system calls set the starter thread's errno, which it shares.
pid_t startWithoutCopy(int (*body)(void*), void* argument) {
  constexpr std::size_t stackBytes = 64 * 1024;
  const std::unique_ptr<char[]> stack(new char[stackBytes]);
  auto top = reinterpret_cast<std::uintptr_t>(stack.get() + stackBytes);
  top &= ~std::uintptr_t{15};
  const int savedError = errno;
  // Bound here first, so that the started process never runs the dynamic linker's lazy binding of
  // the two functions it calls in borrowed memory.
  (void)::syscall(SYS_getpid);
  const pid_t pid = __clone(body, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
  errno = savedError;
  return pid;
}

// Where a loop over every possible descriptor ends, for a kernel without close_range: the soft limit
// on open files, at most 65536. Called between a start and its exec, by raw system calls alone.
CORVANE_UNINSTRUMENTED std::uint64_t descriptorTop() {
  struct {
    std::uint64_t current;
    std::uint64_t maximum;
  } limit{};
  std::uint64_t top = 65536;
  if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0 && limit.current < top) top = limit.current;
  return top;
}

// Ends the child's whole process group when this process dies while the run lasts, however it
// dies: also by SIGKILL or the out-of-memory killer, when no code of this process runs any more.
// The child and what it starts (an assistant's launcher, the executable it starts, that one's
// servers) live in a group of their own, which nothing else ends; and a turn cut off by the death
// of this process must really be over, or it answers into nothing from a sandbox that the next
// start removes as left behind by an ended turn.
//
// The guard is a small process of its own: the system shell running a fixed script of five lines
// (no input of anyone's reaches it but the group's number, which the script takes only as digits),
// with the read end of a pipe as its standard input, whose one lasting write end this process holds
// for the run. The kernel closes that end when this process ends, for whatever reason; the guard
// then reads the end of the file and kills the child's group. At the end of every run this process
// first kills the guard itself, so a group whose child exited by itself is never followed up
// afterwards (what it left behind keeps running, as every caller expects). The child tells the
// guard its group itself, right after it has made it and before its exec, so that no moment exists
// in which a started child is unguarded; a child that cannot tell it never runs. Not chosen: a
// parent-death signal, which reaches the direct child alone (its own children live on) and fires
// with the thread that forked, not the process; the group inheriting the turn's lock, which only
// lets the next start see the turn as running while it spends a whole turn answering no one; a fork
// of this process as the guard, which copies this process's page tables for every run; and a guard
// that shares this process's memory instead of running a program of its own, which the
// out-of-memory killer ends together with this process.
//
// The guard has memory of its own from its exec on. It holds no descriptor but the lifeline, so
// that it keeps no other run's pipe, lock or socket open; it leaves this process's group, so that a
// signal to that whole group does not end it together with this process; every signal is blocked
// and ignored in it, so that only SIGKILL ends it early; its outputs go to /dev/null and its
// environment is empty.
class GroupGuard {
public:
  GroupGuard() = default;
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;
  ~GroupGuard() {
    if (guard_ <= 0) return;
    // Killed before the lifeline closes: the guard never reads its end while this process lives.
    ::kill(guard_, SIGKILL);
    int status = 0;
    while (::waitpid(guard_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Creates the lifeline; false when the pipe cannot be made.
  bool prepare() { return makePipe(lifelineRead_, lifelineWrite_); }

  // Starts the guard; false when it cannot be started.
  bool start() {
    static char script[] =
        "read -r group || exit 0\n"
        "while read -r _; do :; done\n"
        "case $group in ''|*[!0-9]*) exit 0 ;; esac\n"
        "[ \"$group\" -gt 1 ] && kill -9 \"-$group\" 2>/dev/null\n"
        "exit 0\n";
    static char shellName[] = "sh";
    static char commandOption[] = "-c";
    char* arguments[] = {shellName, commandOption, script, nullptr};
    char* environment[] = {nullptr};
    Start plan{lifelineRead_.get(), "/bin/sh", arguments, environment, {}, 0};
    plan.ignore.handler = SIG_IGN;

    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = startWithoutCopy(&GroupGuard::become, &plan);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    lifelineRead_.reset();
    if (pid < 0) return false;
    if (plan.error != 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    guard_ = pid;
    return true;
  }

  // The end over which the child names its group; close-on-exec, so the child's copy closes with
  // its exec and this process's copy is the only one left.
  int lifeline() const noexcept { return lifelineWrite_.get(); }

  // Called in the child before its exec: writes its group's number as one line, in one write.
  CORVANE_UNINSTRUMENTED static bool announce(int lifeline, long group) noexcept {
    char line[24];
    char* end = line + sizeof line;
    char* begin = end;
    *--begin = '\n';
    do {
      *--begin = static_cast<char>('0' + group % 10);
      group /= 10;
    } while (group > 0);
    const long length = end - begin;
    long written;
    do {
      written = ::syscall(SYS_write, lifeline, begin, length);
    } while (written < 0 && errno == EINTR);
    if (written == length) return true;
    if (written >= 0) errno = EPIPE;
    return false;
  }

private:
  struct Start {
    int lifeline;
    const char* shell;
    char* const* arguments;
    char* const* environment;
    KernelSignalAction ignore;
    int error;  // set by the started process when its exec failed
  };

  CORVANE_UNINSTRUMENTED static int become(void* argument) {
    auto* plan = static_cast<Start*>(argument);
    setEverySignalAction(plan->ignore);
    // Every signal stays blocked as the starter's mask left it, through the exec as well.
    if (::syscall(SYS_setpgid, 0, 0) != 0 || ::syscall(SYS_dup3, plan->lifeline, 0, 0) < 0 ||
        !closeFrom(1)) {
      plan->error = errno != 0 ? errno : EBADF;
      return 127;
    }
    // Its outputs go nowhere (the lowest free descriptor is 1).
    if (::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY | O_NONBLOCK) == 1) ::syscall(SYS_dup3, 1, 2, 0);
    ::syscall(SYS_execve, plan->shell, plan->arguments, plan->environment);
    plan->error = errno != 0 ? errno : ENOEXEC;
    return 127;
  }

  CORVANE_UNINSTRUMENTED static bool closeFrom(unsigned int first) {
    if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return true;
    const std::uint64_t top = descriptorTop();
    for (std::uint64_t fd = first; fd < top; ++fd) ::syscall(SYS_close, static_cast<int>(fd));
    return true;
  }

  pid_t guard_ = -1;
  UniqueFd lifelineRead_;
  UniqueFd lifelineWrite_;
};

// What the child needs before its exec, all made ready by the starter.
struct ChildStart {
  int stdinRead;
  int stdoutWrite;
  int stderrWrite;
  int errorWrite;
  int lifeline;
  int verifiedFile;
  const char* path;
  char* const* argv;
  char* const* envp;
  KernelSignalAction defaults;
};

// Marks every descriptor from `first` on close-on-exec, in the child before its exec. Libraries of
// this process open descriptors without that flag (libcurl's kept relay connections and its wake-up
// socket pair among them), and a started program (an assistant that runs commands its model chooses)
// must hold none of them. Marked rather than closed: the verified executable's descriptor and the
// error pipe stay usable up to the exec itself.
CORVANE_UNINSTRUMENTED bool markCloseOnExecFrom(unsigned int first) {
  if (::syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  const std::uint64_t top = descriptorTop();
  for (std::uint64_t fd = first; fd < top; ++fd) ::syscall(SYS_fcntl, static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return true;
}

// The child between its start and its exec: default signal actions, a group of its own named to
// the guard, the pipes as its standard streams and no other descriptor through the exec, an empty
// signal mask, and the exec of the verified descriptor (or the path). A failure's error number goes
// back over the error pipe.
CORVANE_UNINSTRUMENTED int becomeChild(void* argument) {
  const auto* plan = static_cast<const ChildStart*>(argument);
  setEverySignalAction(plan->defaults);
  int error = 0;
  const long self = ::syscall(SYS_getpid);
  if (::syscall(SYS_setpgid, 0, 0) != 0 || !GroupGuard::announce(plan->lifeline, self) ||
      ::syscall(SYS_dup3, plan->stdinRead, 0, 0) < 0 || ::syscall(SYS_dup3, plan->stdoutWrite, 1, 0) < 0 ||
      ::syscall(SYS_dup3, plan->stderrWrite, 2, 0) < 0 || !markCloseOnExecFrom(3)) {
    error = errno;
  } else {
    const std::uint64_t empty = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty);
    if (plan->verifiedFile >= 0) {
      ::syscall(SYS_execveat, plan->verifiedFile, "", plan->argv, plan->envp, AT_EMPTY_PATH);
    } else {
      ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
    }
    error = errno;
  }
  while (::syscall(SYS_write, plan->errorWrite, &error, sizeof error) < 0 && errno == EINTR) {
  }
  return 127;
}

std::vector<std::string> splitSearchPath(const char* value) {
  std::vector<std::string> directories;
  std::string_view rest = value;
  while (true) {
    const auto colon = rest.find(':');
    const auto piece = rest.substr(0, colon);
    if (!piece.empty()) directories.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return directories;
}

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> canonicalExecutable(const std::filesystem::path& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  auto resolved = std::filesystem::canonical(absolute, error);
  if (error || !isExecutableFile(resolved)) return std::nullopt;
  return resolved;
}

ProcessResult execute(const ProcessRequest& request, const RealProcessRunner::Configuration& configuration,
                      const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
  if (request.argv.empty()) throw ProcessRunnerFailure::executableNotFound("");
  const std::string& given = request.argv.front();
  const auto resolved = RealProcessRunner::resolveExecutable(given, configuration.searchPath);
  if (!resolved) throw ProcessRunnerFailure::executableNotFound(given);

  // The file is checked before anything starts and then started from the very descriptor that
  // was checked, so a file swapped in between never runs.
  std::optional<RunningCodeSignature::VerifiedExecutable> verified;
  if (request.expectedCodeIdentity) {
    auto& digests = configuration.digests ? *configuration.digests : *ExecutableDigestCache::shared();
    verified = RunningCodeSignature::openVerified(*resolved, *request.expectedCodeIdentity, digests);
    if (!verified) throw ProcessRunnerFailure::untrustedExecutable();
  }

  UniqueFd stdoutRead, stdoutWrite, stderrRead, stderrWrite, stdinRead, stdinWrite, errorRead, errorWrite;
  if (!makePipe(stdoutRead, stdoutWrite) || !makePipe(stderrRead, stderrWrite) || !makePipe(stdinRead, stdinWrite)) {
    throw ProcessRunnerFailure::interrupted("could not create a pipe");
  }
  if (!makePipe(errorRead, errorWrite)) throw ProcessRunnerFailure::interrupted("could not create a pipe");
  GroupGuard guard;
  if (!guard.prepare()) throw ProcessRunnerFailure::interrupted("could not create a pipe");

  CStringArray arguments;
  arguments.storage.push_back(resolved->string());
  arguments.storage.insert(arguments.storage.end(), request.argv.begin() + 1, request.argv.end());
  arguments.finish();
  CStringArray environment;
  if (configuration.environment) {
    for (const auto& [key, value] : *configuration.environment) environment.storage.push_back(key + "=" + value);
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.storage.emplace_back(*entry);
  }
  environment.finish();
  const int verifiedFile = verified && !verified->isScript ? verified->file.get() : -1;
  const std::string path = resolved->string();

  if (!guard.start()) throw ProcessRunnerFailure::executableNotFound(given);

  // No signal handler of this process may run in the child before its dispositions are reset.
  ChildStart plan{stdinRead.get(), stdoutWrite.get(), stderrWrite.get(), errorWrite.get(), guard.lifeline(), verifiedFile,
                  path.c_str(), arguments.pointers.data(), environment.pointers.data(), {}};
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = startWithoutCopy(&becomeChild, &plan);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw ProcessRunnerFailure::executableNotFound(given);
  ::setpgid(pid, pid);  // may already be done by the child, or refused after its exec

  // The error pipe closes when the exec succeeds; an error number arrives when it failed.
  errorWrite.reset();
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(errorRead.get(), &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw ProcessRunnerFailure::executableNotFound(given);
  }
  const bool ownsItsGroup = ::getpgid(pid) == pid;

  stdinRead.reset();
  stdoutWrite.reset();
  stderrWrite.reset();
  Pump pump(std::move(stdinWrite), std::move(stdoutRead), std::move(stderrRead), request.standardInput.value_or(""),
            request.closeStandardInputAfterOutputContains, configuration.outputLimit);
  pump.prepare();

  int status = 0;
  bool reaped = false;
  enum class Stop { none, timeout, cancellation, overflow } stopReason = Stop::none;
  const auto deadline = after(request.timeout);
  while (true) {
    pump.step(kStepMilliseconds);
    if (pump.overflowed()) {
      stopReason = Stop::overflow;
      break;
    }
    if (reap(pid, status)) {
      reaped = true;
      break;
    }
    if (stop.stop_requested()) {
      stopReason = Stop::cancellation;
      break;
    }
    if (Clock::now() >= deadline) {
      stopReason = Stop::timeout;
      break;
    }
  }

  if (stopReason != Stop::none) {
    // The group is stopped before its input is closed: a child must never read the end of its
    // input, and take the request as whole, when it is being stopped for not finishing it.
    enforceDeadline(pid, ownsItsGroup, configuration.terminationGrace, status, reaped);
    pump.closeAll();
    switch (stopReason) {
      case Stop::timeout: throw ProcessRunnerFailure::timedOut();
      case Stop::cancellation: throw ProcessRunnerFailure::interrupted("turn cancelled");
      default: throw ProcessRunnerFailure::interrupted(overflowReason(configuration.outputLimit));
    }
  }

  // Descendants that keep an output open are left running; what they wrote within the drain
  // grace is kept.
  const auto drainEnd = after(configuration.drainGrace);
  while (pump.outputsOpen() && !pump.overflowed() && Clock::now() < drainEnd) pump.step(kStepMilliseconds);
  // What the child itself wrote was in the pipes when it was reaped: one last read without waiting
  // takes it, however late this thread got here (a busy machine can hold it past the grace).
  if (pump.outputsOpen() && !pump.overflowed()) pump.step(0);
  pump.closeAll();
  if (pump.overflowed()) throw ProcessRunnerFailure::interrupted(overflowReason(configuration.outputLimit));

  if (WIFSIGNALED(status)) {
    throw ProcessRunnerFailure::interrupted("child terminated by signal " + std::to_string(WTERMSIG(status)));
  }
  return ProcessResult{
      .exitCode = WEXITSTATUS(status),
      .standardOutput = DevavuzIdevadid::utf8Repaired(pump.standardOutput()),
      .standardError = DevavuzIdevadid::utf8Repaired(pump.standardError()),
      .standardOutputIsValidUTF8 = DevavuzIdevadid::isValidUTF8(pump.standardOutput()),
  };
}

}  // namespace

RealProcessRunner::Configuration::Configuration(std::optional<std::vector<std::string>> searchPath_,
                                                std::optional<std::map<std::string, std::string>> environment_,
                                                double terminationGrace_, double drainGrace_)
    : searchPath(searchPath_ ? std::move(*searchPath_) : inheritedSearchPath()),
      environment(std::move(environment_)),
      terminationGrace(terminationGrace_),
      drainGrace(drainGrace_) {}

// GCC 12 at -O2 and above says the empty environment's map "may be used uninitialized" when the
// constructor moves the std::optional holding it: a false warning, the move reads the map only when
// the optional holds one.
#if !defined(__clang__)  // clang (the fuzz build) has no such warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
RealProcessRunner::Configuration RealProcessRunner::Configuration::standard() {
  return Configuration(std::nullopt, std::nullopt, 2, 5);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::vector<std::string> RealProcessRunner::Configuration::inheritedSearchPath() {
  const char* path = std::getenv("PATH");
  return splitSearchPath(path != nullptr ? path : "/usr/bin:/bin");
}

RealProcessRunner::RealProcessRunner(Configuration configuration) : configuration_(std::move(configuration)) {}

ProcessResult RealProcessRunner::run(const ProcessRequest& request, std::stop_token stop) {
  SigpipeGuard guard;
  return execute(request, configuration_, stop);
}

std::optional<std::filesystem::path> RealProcessRunner::resolveExecutable(std::string_view name,
                                                                          const std::vector<std::string>& searchPath) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return canonicalExecutable(std::filesystem::path(name));
  for (const auto& directory : searchPath) {
    if (auto found = canonicalExecutable(std::filesystem::path(directory) / name)) return found;
  }
  return std::nullopt;
}

bool RealProcessRunner::processGroupHasLiveMembers(std::int32_t processGroup) {
  struct CloseDirectory {
    void operator()(DIR* directory) const { ::closedir(directory); }
  };
  std::unique_ptr<DIR, CloseDirectory> proc(::opendir("/proc"));
  if (!proc) return true;  // cannot vouch for the group
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string text = readProcFile("/proc/" + std::string(name) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state, parent, group;
    if (!(rest >> state >> parent >> group)) continue;
    if (group == std::to_string(processGroup) && state != "Z" && state != "X") return true;
  }
  return false;
}

}  // namespace CorvaneProcessRunner
