#include "TestSupport/LeakChecking.hpp"

#include "CorvaneBuildPaths.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define CORVANE_TEST_LEAK_CHECK 1
#endif
#endif
#if defined(CORVANE_TEST_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace CorvaneTesting {

std::string leakSuppressionsOption() { return std::string("LSAN_OPTIONS=suppressions=") + CORVANE_LEAK_SUPPRESSIONS; }

int statusAfterLeakCheck(int status) {
#if defined(CORVANE_TEST_LEAK_CHECK)
  if (__lsan_do_recoverable_leak_check() != 0) return 23;
#endif
  return status;
}

}  // namespace CorvaneTesting
