#pragma once

// Runs the Claude Code session double (Helpers/ClaudeSessionDouble.cpp) as a process of its own and
// talks to it over its standard streams: "ready <pid>" once it listens, "handled" after each push.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace CorvaneTesting {

class ClaudeSessionDouble {
 public:
  // `executable` is the helper itself or a copy of it (a copy named "claude" in a private folder
  // carries Claude Code's code identity); `options` are its name value arguments.
  ClaudeSessionDouble(const std::filesystem::path& executable,
                      const std::map<std::string, std::string>& options) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv{executable.string()};
    for (const auto& [name, value] : options) {
      argv.push_back(name);
      argv.push_back(value);
    }
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const int spawned = ::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    toChild_ = input[1];
    fromChild_ = output[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("could not start the Claude session double");
    }
    const std::string ready = readLine();
    if (ready != "ready " + std::to_string(pid_)) {
      end();
      ::close(fromChild_);
      throw std::runtime_error("Claude session double said: " + ready);
    }
  }
  ClaudeSessionDouble(const ClaudeSessionDouble&) = delete;
  ClaudeSessionDouble& operator=(const ClaudeSessionDouble&) = delete;
  ~ClaudeSessionDouble() {
    end();
    if (fromChild_ >= 0) ::close(fromChild_);
  }

  pid_t pid() const { return pid_; }

  // Blocks until the session has finished with one more connection.
  void awaitHandled() {
    const std::string line = readLine();
    if (line != "handled") throw std::runtime_error("Claude session double said: " + line);
  }

  // The session process is gone (and reaped) when this returns. Killed, not asked to end: what it
  // leaves behind is what a crashed session leaves.
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
  }

 private:
  std::string readLine() {
    std::string line;
    char c = 0;
    while (true) {
      const ssize_t count = ::read(fromChild_, &c, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

}  // namespace CorvaneTesting
