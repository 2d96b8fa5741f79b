#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DevavuzIdevadid/ProcessContract.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

extern char** environ;

namespace ProcessTestSupport {

// The code identities the signature checks expect of the assistants' CLIs.
inline const DevavuzIdevadid::ProcessCodeIdentity kClaude{"Q6L2SF6YDW", "com.anthropic.claude-code", std::nullopt};
inline const DevavuzIdevadid::ProcessCodeIdentity kCodex{"2DC432GLL2", "codex", std::nullopt};

inline void writeFile(const std::filesystem::path& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

inline std::filesystem::path writeScript(const std::filesystem::path& path, const std::string& body,
                                         mode_t mode = 0755) {
  writeFile(path, "#!/bin/sh\n" + body, mode);
  return path;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Waits up to `seconds` for a file to exist with content.
inline std::string awaitFile(const std::filesystem::path& path, double seconds = 3) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const std::string content = readFile(path);
    if (!content.empty() && content.back() == '\n') return content;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return readFile(path);
}

// Whether the file system's clock has moved past the file's last change, so that a change made now
// is stamped with other times: two writes within one tick of that clock are stamped alike, which a
// digest cache's own clock allows for and a test that sets that clock ahead must wait out. Waits up to
// five seconds, writing a probe file beside it.
inline bool awaitClockPast(const std::filesystem::path& file) {
  struct stat changed {};
  if (::stat(file.c_str(), &changed) != 0) return false;
  const auto probe = file.parent_path() / ".clock-probe";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    writeFile(probe, "tick");
    struct stat now {};
    ::stat(probe.c_str(), &now);
    if (now.st_ctim.tv_sec > changed.st_ctim.tv_sec ||
        (now.st_ctim.tv_sec == changed.st_ctim.tv_sec && now.st_ctim.tv_nsec > changed.st_ctim.tv_nsec)) {
      std::filesystem::remove(probe);
      return true;
    }
  }
  return false;
}

// A child started outside the runner, killed and reaped at the end.
class SpawnedProcess {
public:
  explicit SpawnedProcess(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ) != 0) pid_ = -1;
  }
  ~SpawnedProcess() { stop(); }
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

}  // namespace ProcessTestSupport
