// A test process in miniature, for the test of the harness's watcher (EndToEndProcessesTests): it
// starts what the tests start and leaves all of it running, as a test stopped before its end does.
//
//   corvane-sweep-probe PARENT
//
// In a process group of its own (as a test under a terminal: a Ctrl-C reaches the whole group), it
// makes a folder in PARENT, registers it with the watcher, and starts, each in a process group of
// its own that it registers (as the harness starts its children):
//   - a program with the folder in its environment (a device's process);
//   - a tmux server with its socket in the folder, running a command (the server leaves its parent
//     and its group: a daemon);
//   - a shell that starts a program in the background with a cleared environment and ends (as an
//     assistant's daemon leaves its tool server);
//   - a program with no folder in its environment (Xvfb).
// It prints one line: the folder, then the ids of the first program, the tmux server, the command
// in it, the shell's program and the last program. Then it runs until its standard input ends (it
// returns, leaving all of it) or a signal ends it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport/ExecutableRun.hpp"
#include "TestSupport/LeftoverSweep.hpp"

namespace {

// A program started with that environment, its standard input empty, in a process group of its own;
// with `readOutput`, the first line of its standard output, read to its end (a program that stays
// closes it), else none.
std::pair<pid_t, std::string> start(std::vector<std::string> argv, std::vector<std::string> environment,
                                    bool readOutput) {
  std::vector<char*> args = CorvaneTesting::execPointers(argv);
  std::vector<char*> env = CorvaneTesting::execPointers(environment);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(readOutput ? output[1] : null, STDOUT_FILENO);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  // Done here as well, so that the group is there when it is registered.
  ::setpgid(pid, pid);
  CorvaneTesting::sweepProcessWhenThisProcessEnds(pid);
  ::close(output[1]);
  std::string text;
  char buffer[256];
  for (ssize_t count; readOutput && (count = ::read(output[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(output[0]);
  return {pid, text.substr(0, text.find('\n'))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ::setpgid(0, 0);
  std::string folder = std::string(argv[1]) + "/corvane-sweep-probe-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  CorvaneTesting::sweepWhenThisProcessEnds(folder);
  const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + folder + "/home",
                                                "TMUX_TMPDIR=" + folder};

  const pid_t child = start({"/bin/sleep", "600"}, environment, false).first;
  const std::string tmux = start({"/usr/bin/tmux", "-S", folder + "/tmux.sock", "-f", "/dev/null", "new-session",
                                  "-d", "-P", "-F", "#{pid} #{pane_pid}", "-s", "probe", "/bin/sleep", "600"},
                                 environment, true)
                               .second;
  const std::string shellChild = start({"/bin/sh", "-c", "env -i /bin/sleep 600 >/dev/null & echo $!"}, environment, true).second;
  const pid_t bare = start({"/bin/sleep", "600"}, {"PATH=/usr/bin:/bin"}, false).first;

  std::cout << folder << " " << child << " " << tmux << " " << shellChild << " " << bare << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
