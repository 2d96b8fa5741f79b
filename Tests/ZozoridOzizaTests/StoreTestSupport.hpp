#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport/TemporaryDirectory.hpp"
#include "TestSupport/FileModes.hpp"

namespace ZozoridOziza::StoreTesting {

namespace fs = std::filesystem;

using CorvaneTesting::TemporaryDirectory;

using CorvaneTesting::modeOf;

// Whole-buffer copy: a character iterator runs unoptimised in test code, and some stores here hold
// tens of thousands of records.
inline std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Writes a file with the given mode, as a foreign writer or a damaged disk would leave it.
inline void writeFile(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
  fs::remove(path);
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

// Names in a directory that begin with `prefix`.
inline std::vector<std::string> namesWithPrefix(const fs::path& directory, const std::string& prefix) {
  std::vector<std::string> names;
  if (!fs::exists(directory)) return names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// A 32-digit id from a small number, for readable fixtures.
inline std::string hexID(unsigned number, char fill = '0') {
  std::string digits = std::to_string(number);
  return std::string(32 - digits.size(), fill) + digits;
}

inline std::string hexHash(char digit) { return std::string(64, digit); }

// Runs `body` in `count` forked children, released together, and waits for all of them. Each child
// exits 0 when its body returns and 1 when it throws; returns the exit statuses.
inline std::vector<int> runInChildren(int count, const std::function<void(int)>& body) {
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int index = 0; index < count; ++index) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char go = 0;
      (void)::read(gate[0], &go, 1);
      int status = 0;
      try {
        body(index);
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // every child's read returns at once
  std::vector<int> statuses;
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return statuses;
}

// Expects `call` to throw `E` with the given case.
template <class E, class Call>
void expectCase(Call&& call, typename E::Case expected, const char* label = "") {
  try {
    call();
    ADD_FAILURE() << label << ": no error, expected case " << static_cast<int>(expected);
  } catch (const E& error) {
    EXPECT_EQ(error.kind(), expected) << label << ": " << error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << label << ": other error " << error.what();
  }
}

}  // namespace ZozoridOziza::StoreTesting
