#pragma once

// The built executable of this system as a child process (see TestSupport/ExecutableRun.hpp).

#include <filesystem>

#include "TestSupport/ExecutableRun.hpp"

namespace RadedazAvuTesting {

using CorvaneTesting::databaseHome;
using CorvaneTesting::homeOverlayAvailable;
using CorvaneTesting::RunOptions;
using CorvaneTesting::RunResult;
using CorvaneTesting::ScratchHome;

inline const std::filesystem::path& executablePath() {
  static const std::filesystem::path path = std::filesystem::canonical(CORVANE_APPLICATION);
  return path;
}

inline RunResult runExecutable(const RunOptions& options) {
  return CorvaneTesting::runProgram(executablePath(), options);
}

}  // namespace RadedazAvuTesting
