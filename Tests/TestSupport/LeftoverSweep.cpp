#include "TestSupport/LeftoverSweep.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "CorvaneBuildPaths.hpp"
#include "TestSupport/ProcessTable.hpp"

extern char** environ;

namespace CorvaneTesting {

namespace {

struct Watcher {
  std::mutex mutex;
  pid_t owner = 0;  // a forked child of the test starts a watcher of its own
  int socket = -1;  // the writing end; the watcher reads the other
};

Watcher& watcher() {
  static Watcher instance;
  return instance;
}

// Starts the watcher of this process. A test process that is the subreaper of what it starts would
// become the watcher's parent as well; it is not one while the watcher starts.
int startWatcher() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = CORVANE_TEST_SWEEPER;
  std::string self = std::to_string(::getpid());
  char* argv[] = {program.data(), self.data(), nullptr};
  int subreaper = 0;
  ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper);
  if (subreaper != 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  pid_t starter = 0;
  const int failed = ::posix_spawn(&starter, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ends[0]);
  int status = 0;
  // It leaves as soon as the watcher runs.
  while (failed == 0 && ::waitpid(starter, &status, 0) < 0 && errno == EINTR) {
  }
  if (subreaper != 0) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (failed != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(ends[1]);
    throw std::runtime_error(std::string("the test's watcher did not start: ") + CORVANE_TEST_SWEEPER);
  }
  return ends[1];
}

void tell(const std::string& line) {
  Watcher& state = watcher();
  std::lock_guard lock(state.mutex);
  if (state.owner != ::getpid()) {
    if (state.socket >= 0) ::close(state.socket);
    state.socket = startWatcher();
    state.owner = ::getpid();
  }
  // A watcher that is gone is no reason to end the test by SIGPIPE.
  for (std::size_t offset = 0; offset < line.size();) {
    const ssize_t sent = ::send(state.socket, line.data() + offset, line.size() - offset, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    offset += static_cast<std::size_t>(sent);
  }
}

}  // namespace

void sweepWhenThisProcessEnds(const std::filesystem::path& folder) {
  bool keep = false;
  if (const char* named = std::getenv("CORVANE_TEST_FOLDERS"); named != nullptr && *named != '\0') {
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::weakly_canonical(named, error);
    const std::filesystem::path inside = folder.lexically_normal().lexically_relative(parent);
    keep = !inside.empty() && *inside.begin() != ".." && inside != ".";
  }
  tell(std::string("folder ") + (keep ? "keep " : "remove ") + folder.lexically_normal().string() + "\n");
}

void sweepProcessWhenThisProcessEnds(pid_t pid) {
  const auto status = processStatus(pid);
  if (!status) return;
  tell((status->group == pid ? "group " : "process ") + std::to_string(pid) + " " + std::to_string(status->startTime) +
       "\n");
}

}  // namespace CorvaneTesting
