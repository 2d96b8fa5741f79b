#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
  // The tests' temporary folder ($TMPDIR), which the test command removes with the run however it ends.
  std::string path = (std::filesystem::temp_directory_path() / "corvane-probe-input-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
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
    // Byte for byte: the output may hold a zero byte.
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, count);
    const int status = ::pclose(pipe);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::unlink(path.c_str());
  return result;
}

}  // namespace ProbeRun
