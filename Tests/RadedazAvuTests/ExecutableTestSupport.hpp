#pragma once

// The built executable of this system as a child process (see TestSupport/ExecutableRun.hpp).

#include <filesystem>
#include <string>

#include "TestSupport/ExecutableRun.hpp"

namespace RadedazAvuTesting {

using CorvaneTesting::databaseHome;
using CorvaneTesting::homeOverlayUnavailableReason;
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

// What a connecting command prints when the running application cannot authorise the conversation.
inline const std::string kConnectUnauthorised =
    "Corvane no puede autorizar esta conversación ahora. Comprueba que la app esté abierta y vuelve a intentarlo.\n";

}  // namespace RadedazAvuTesting
