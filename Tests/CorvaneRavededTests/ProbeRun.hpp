#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ProbeRun {

struct Result {
  std::string output;
  int exitStatus = -1;
};

// Runs corvane-probe with the given arguments and standard input. Arguments are single-quoted for the
// shell, and the input is passed through a private temporary file, so no text is interpreted.
inline Result run(const std::vector<std::string>& arguments, const std::string& input = "") {
  char path[] = "/tmp/corvane-probe-input-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  const bool written = ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(fd);
  std::string command = "'" + std::string(CORVANE_PROBE_PATH) + "'";
  for (const auto& argument : arguments) {
    std::string quoted = "'";
    for (const char c : argument) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  command += std::string(" < '") + path + "'";
  Result result;
  if (FILE* pipe = written ? ::popen(command.c_str(), "r") : nullptr) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
    const int status = ::pclose(pipe);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::unlink(path);
  return result;
}

}  // namespace ProbeRun
