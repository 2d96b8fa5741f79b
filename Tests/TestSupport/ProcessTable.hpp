#pragma once

// What /proc says of a process: its parent, its state and when it started (which, with its id, names
// one process: a freed id soon belongs to another), and its environment.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace CorvaneTesting {

struct ProcessStatus {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;  // its process group
  char state = '?';  // 'Z': ended, not reaped yet
  unsigned long long startTime = 0;  // clock ticks after boot

  bool ended() const { return state == 'Z' || state == 'X'; }
};

// The whole of a file in /proc, read at once (its size is unknown ahead); empty when it cannot be read.
inline std::string procFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(count));
  ::close(fd);
  return text;
}

// Nothing once the process is gone.
inline std::optional<ProcessStatus> processStatus(pid_t pid) {
  const std::string text = procFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold spaces and parentheses itself ("tmux: server").
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  ProcessStatus status;
  status.pid = pid;
  std::string skipped;
  fields >> status.state >> status.parent >> status.group;
  // Fields 6 to 21 lie between the process group (5) and the start time (22).
  for (int field = 6; field < 22; ++field) fields >> skipped;
  fields >> status.startTime;
  if (!fields) return std::nullopt;
  return status;
}

// Whether the process that started at `startTime` with this id still runs (not ended, not another
// process that was given the freed id).
inline bool processRuns(pid_t pid, unsigned long long startTime) {
  const auto status = processStatus(pid);
  return status && status->startTime == startTime && !status->ended();
}

// Every process this one may see.
inline std::vector<ProcessStatus> allProcesses() {
  std::vector<ProcessStatus> processes;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc", error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (const auto status = processStatus(static_cast<pid_t>(std::atoi(name.c_str())))) processes.push_back(*status);
  }
  return processes;
}

// Its environment as it started (entries separated by NUL); empty when it cannot be read (another
// user's process, an ended one).
inline std::string processEnvironment(pid_t pid) { return procFile("/proc/" + std::to_string(pid) + "/environ"); }

// Whether an environment (as processEnvironment gives it) names `folder` or a path inside it, in any
// entry: a value, or an item of a list such as PATH.
inline bool environmentNames(const std::string& environment, const std::string& folder) {
  if (folder.empty()) return false;
  for (auto at = environment.find(folder); at != std::string::npos; at = environment.find(folder, at + 1)) {
    const std::size_t end = at + folder.size();
    if (end == environment.size() || environment[end] == '\0' || environment[end] == '/' || environment[end] == ':') {
      return true;
    }
  }
  return false;
}

}  // namespace CorvaneTesting
