// A module with a thread-local variable, loaded by the preloaded library of the leak-check test
// (ThreadLocalBlockPlacer.cpp) after the program has started: the dynamic linker allocates each
// thread's block of it from the heap when the thread first touches the variable.
#include <cstdint>

extern "C" void* corvaneThreadLocalBlock() {
  static thread_local std::uint64_t value = 0;
  value += 1;
  return &value;
}
