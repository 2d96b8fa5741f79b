#include "TestSupport/LeakChecking.hpp"

#include <regex>
#include <sstream>

#include "CorvaneBuildPaths.hpp"

// Test code is compiled without the sanitizers even in their build (Tests/CMakeLists.txt), but a
// program built from it links the sanitizer's runtime there, which defines this; elsewhere it is
// absent and the weak reference stays null.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace CorvaneTesting {

// A leak the file suppresses is no finding: its table of the suppressions used is not printed either,
// or a program that loads one of those libraries (the session bus's, beside a tray) would leave a
// report that holds nothing else.
std::string leakSuppressionsOption() {
  return std::string("LSAN_OPTIONS=print_suppressions=0:suppressions=") + CORVANE_LEAK_SUPPRESSIONS;
}

std::string leakSuppressionsFile() { return CORVANE_LEAK_SUPPRESSIONS; }

int statusAfterLeakCheck(int status) {
  if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) return 23;
  return status;
}

bool holdsSanitizerFinding(const std::string& logText) {
  static const std::regex cutOff(R"(==[0-9]+==Unable to get registers from thread [0-9]+\.)");
  std::istringstream lines(logText);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && !std::regex_match(line, cutOff)) return true;
  }
  return false;
}

}  // namespace CorvaneTesting
