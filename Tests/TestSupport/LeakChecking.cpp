#include "TestSupport/LeakChecking.hpp"

#include "CorvaneBuildPaths.hpp"

namespace CorvaneTesting {

std::string leakSuppressionsOption() { return std::string("LSAN_OPTIONS=suppressions=") + CORVANE_LEAK_SUPPRESSIONS; }

}  // namespace CorvaneTesting
