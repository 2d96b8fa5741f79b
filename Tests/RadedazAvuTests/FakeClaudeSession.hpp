#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include "DevavuzIdevadid/Digest.hpp"

extern char** environ;

namespace RadedazAvuTesting {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& bytes, mode_t mode) {
  fs::create_directories(path.parent_path());
  fs::remove(path);
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

// An interactive Claude Code session as the registry shows it, played by a real process: a small
// script named `claude` (so that it carries Claude Code's code identity by path) that starts one
// child and waits. Beside it: a listening messaging socket in a private folder, a peer key file and
// a registry record, written the way Claude Code writes them on Linux. Everything lives below the
// given home directory; the process group is killed when the object goes away.
class FakeClaudeSession {
 public:
  static constexpr const char* token = "0123456789abcdef0123456789abcdef";

  FakeClaudeSession(fs::path home, std::string sessionID, const std::string& scriptName = "claude")
      : home_(std::move(home)), sessionID_(std::move(sessionID)) {
    fs::create_directories(registry());
    ::chmod((home_ / ".claude").c_str(), 0700);
    ::chmod(registry().c_str(), 0700);
    const fs::path script = home_ / "bin" / scriptName;
    if (!fs::exists(script)) writeFile(script, "#!/bin/sh\nsleep 60 &\necho $!\nwait\n", 0755);
    start(script);
    fs::create_directories(socketDirectory());
    ::chmod(socketDirectory().c_str(), 0700);
    listen();
    writeKey(token);
    writeRecord(record());
  }
  ~FakeClaudeSession() {
    stop();
    if (socket_ >= 0) ::close(socket_);
  }
  FakeClaudeSession(const FakeClaudeSession&) = delete;
  FakeClaudeSession& operator=(const FakeClaudeSession&) = delete;

  pid_t pid() const { return pid_; }
  pid_t childPID() const { return child_; }  // the session's own child, as a tool it runs would be
  const std::string& sessionID() const { return sessionID_; }
  fs::path registry() const { return home_ / ".claude" / "sessions"; }
  fs::path socketDirectory() const { return home_ / "cc-socks"; }
  fs::path socketPath() const { return socketDirectory() / (std::to_string(pid_) + ".sock"); }
  fs::path keyPath() const { return keyPathFor(socketPath()); }
  fs::path keyPathFor(const fs::path& standardizedSocket) const {
    return registry() /
           (std::to_string(pid_) + "." + DevavuzIdevadid::sha256Hex(standardizedSocket.string()) + ".key");
  }
  fs::path recordPath() const { return registry() / (std::to_string(pid_) + ".json"); }

  // The start time as Claude Code writes it on Linux (clock ticks after boot) ...
  std::string ticks() const {
    return std::to_string(CorvaneProcessRunner::RunningProcessStartIdentity::startTicks(pid_).value_or(0));
  }
  // ... and as the date text of the other form.
  std::string dateText() const {
    const auto started = CorvaneProcessRunner::RunningProcessStartIdentity::startUTCSeconds(pid_);
    const std::time_t seconds = started ? *started : 0;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y", &utc);
    return buffer;
  }

  nlohmann::json record() const {
    return {{"pid", pid_},
            {"sessionId", sessionID_},
            {"cwd", "/home/ana/proyecto"},
            {"name", "Refactor"},
            {"kind", "interactive"},
            {"messagingSocketPath", socketPath().string()},
            {"procStart", ticks()},
            {"status", "idle"},
            {"version", "2.1.346"}};
  }

  void writeRecord(const nlohmann::json& record, const std::string& fileName = "") const {
    writeFile(fileName.empty() ? recordPath() : registry() / fileName, record.dump(), 0644);
  }

  void writeKey(const std::string& peerToken) const {
    writeFile(keyPath(), nlohmann::json{{"peerToken", peerToken}, {"createdAt", 1}}.dump(), 0600);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -pid_;  // keeps the number for records that outlive the process
  }
  pid_t formerPID() const { return pid_ < 0 ? -pid_ : pid_; }

 private:
  void start(const fs::path& script) {
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string path = script.string();
    char* argv[] = {path.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(output[1]);
    ASSERT_EQ(spawned, 0);
    // The script names its child on its first line; reading it also means the script is running.
    std::string line;
    char c = 0;
    while (::read(output[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(output[0]);
    child_ = static_cast<pid_t>(std::stol(line));
  }

  void listen() {
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath().string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(path.c_str(), 0600);
    ASSERT_EQ(::listen(socket_, 4), 0);
  }

  fs::path home_;
  std::string sessionID_;
  pid_t pid_ = -1;
  pid_t child_ = -1;
  int socket_ = -1;
};

}  // namespace RadedazAvuTesting
