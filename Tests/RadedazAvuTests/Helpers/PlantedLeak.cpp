// Preloaded into the executable by the leak-check test: when it loads it allocates one block of
// 4,321 bytes and drops the only pointer to it, so that every run of the program holds exactly one
// known leak for LeakSanitizer to find.
#include <cstdlib>

namespace {

void* volatile plantedBlock = nullptr;

__attribute__((constructor)) void plantLeak() {
  plantedBlock = std::malloc(4321);
  plantedBlock = nullptr;
}

}  // namespace
