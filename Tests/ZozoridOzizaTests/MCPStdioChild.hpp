/*
 * Starts the helper program named by ZOZORID_MCP_STDIO_HELPER with three pipes as its standard
 * streams and gives the test an MCP transport over two of them. Pipe owns both descriptors of one
 * pipe; StdioChild keeps the parent's ends and closes the child's once the spawn has been tried. A
 * test exchanges lines through the transport and then calls finish, which ends the child's input
 * before it collects errors and exit status.
 */
#pragma once

// A helper process speaking MCP on its standard streams, joined to the test by pipes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ZozoridOziza/MCPTransport.hpp"

extern char** environ;

namespace ZozoridOziza::MCPTesting {

struct Pipe {
  int read = -1;
  int write = -1;
  // Both ends are close-on-exec. The copies that dup2 makes onto 0, 1 and 2 do not carry the flag,
  // so they alone survive into the child.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  // Resetting to -1 makes a second call do nothing, so the destructor can follow an explicit
  // close.
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// A helper process speaking MCP on its standard streams, joined to this one by pipes.
class StdioChild {
 public:
  explicit StdioChild(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild_.read, 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild_.write, 1);
    posix_spawn_file_actions_adddup2(&actions, errors_.write, 2);
    std::vector<std::string> argv = {ZOZORID_MCP_STDIO_HELPER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    if (::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // A copy of a write end left open here would keep reads from the child from ever reaching end
    // of file.
    toChild_.closeRead();
    fromChild_.closeWrite();
    errors_.closeWrite();
    transport_ = std::make_shared<MCP::StdioTransport>(fromChild_.read, toChild_.write);
  }
  ~StdioChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  std::shared_ptr<MCP::StdioTransport> transport() { return transport_; }
  void send(const std::string& line) { transport_->send(line); }

  // Ends the child's input; returns its exit status and everything it wrote to standard error.
  std::pair<int, std::string> finish() {
    toChild_.closeWrite();
    std::string errors;
    char buffer[4096];
    // Drained before waitpid: a child blocked on a full error pipe would never exit.
    for (ssize_t count; (count = ::read(errors_.read, buffer, sizeof buffer)) > 0;) errors.append(buffer, count);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling a pid that has already been collected.
    reaped_ = true;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors};
  }

 private:
  Pipe toChild_;
  Pipe fromChild_;
  Pipe errors_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::shared_ptr<MCP::StdioTransport> transport_;
};

}  // namespace ZozoridOziza::MCPTesting
