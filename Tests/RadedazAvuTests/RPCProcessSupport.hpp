#pragma once

// Real processes for the tests of the local RPC: a child with pipes on its three standard streams,
// the helper program that runs both ends of the RPC, and fake assistant command-line tools (trusted
// "#!" scripts named like the tools) that start whatever they are given.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace RadedazAvuTesting {

namespace fs = std::filesystem;

inline const fs::path& helperPath() {
  static const fs::path path = fs::canonical(RADEDAZ_RPC_HELPER);
  return path;
}

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int input[2], output[2], errors[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    std::vector<char*> pointers;
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    const int failed = ::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(errors[1]);
    input_ = input[1];
    output_ = output[0];
    errors_ = errors[0];
    if (failed != 0) {
      pid_ = -1;
      throw std::runtime_error("spawn " + argv[0]);
    }
  }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {input_, output_, errors_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output (without its line feed); empty at its end. Waits at most 30 s.
  std::string readLine() {
    while (true) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd watched{output_, POLLIN, 0};
      if (::poll(&watched, 1, 30000) <= 0) throw std::runtime_error("no output from the child");
      char chunk[4096];
      const ssize_t count = ::read(output_, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        std::string rest = buffer_;
        buffer_.clear();
        return rest;
      }
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

  void writeLine(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write to child");
    }
  }

  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  void signal(int number) { ::kill(pid_, number); }

  // Waits for the end; returns the exit status (-1 for a signal) and everything on standard error.
  std::pair<int, std::string> finish() {
    closeInput();
    std::string errors;
    char chunk[4096];
    for (ssize_t count; (count = ::read(errors_, chunk, sizeof chunk)) != 0;) {
      if (count < 0) {
        if (errno == EINTR) continue;
        break;
      }
      errors.append(chunk, static_cast<std::size_t>(count));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors};
  }

  int inputFD() const { return input_; }
  int outputFD() const { return output_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::string buffer_;
};

// A fake command-line tool: a script that runs its arguments as a child and waits for it, so that it
// stays among the ancestors of what it starts.
inline fs::path writeTool(const fs::path& directory, const std::string& name, mode_t mode = 0755) {
  fs::create_directories(directory);
  const fs::path path = directory / name;
  {
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n\"$@\"\nexit $?\n";
  }
  ::chmod(path.c_str(), mode);
  return path;
}

// The command line that runs `argv` detached from this process: a shell starts it in the background
// (standard input kept) and ends, so the command's ancestors are only what it starts itself, whatever
// runs the tests (an assistant's command-line tool among them).
inline std::vector<std::string> detached(const std::vector<std::string>& argv) {
  // A background command's input would be /dev/null; taking it from another descriptor keeps the pipe.
  std::vector<std::string> command = {"/bin/sh", "-c", "exec 3<&0; \"$@\" 0<&3 3<&- &", "sh"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    result.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

}  // namespace RadedazAvuTesting
