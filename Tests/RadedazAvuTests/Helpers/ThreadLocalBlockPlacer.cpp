// Preloaded into the executable by the leak-check test: when it loads it loads the module beside it
// (ThreadLocalModule.cpp) and touches the module's thread-local variable from one new thread after
// another until the block of one of them starts 16 bytes into a page, where the sanitizer's runtime
// would take a header of an old glibc to be; that thread then waits for the end of the process, so
// that the leak check at the end meets its block. It says on standard error whether it found one.
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr std::uintptr_t pageSize = 4096;
constexpr std::uintptr_t oldHeaderSize = 16;
constexpr int threadsTried = 20000;

using BlockOfThisThread = void* (*)();
BlockOfThisThread blockOfThisThread = nullptr;
sem_t placed;

void* touch(void*) {
  // Signals sent to the process are not this thread's.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  const auto block = reinterpret_cast<std::uintptr_t>(blockOfThisThread());
  if (block % pageSize != oldHeaderSize) return nullptr;
  ::sem_post(&placed);
  while (true) ::pause();
}

std::string moduleBesideThisLibrary() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&touch), &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string self = info.dli_fname;
  return self.substr(0, self.rfind('/') + 1) + "libcorvane-thread-local-module.so";
}

bool placeBlock() {
  void* module = ::dlopen(moduleBesideThisLibrary().c_str(), RTLD_NOW);
  if (module == nullptr) return false;
  blockOfThisThread = reinterpret_cast<BlockOfThisThread>(::dlsym(module, "corvaneThreadLocalBlock"));
  if (blockOfThisThread == nullptr || ::sem_init(&placed, 0, 0) != 0) return false;
  for (int tried = 0; tried < threadsTried; ++tried) {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, touch, nullptr) != 0) return false;
    // The thread either ends (its block fell elsewhere) or stays and says so.
    while (::pthread_tryjoin_np(thread, nullptr) != 0) {
      if (::sem_trywait(&placed) == 0) {
        ::pthread_detach(thread);
        return true;
      }
      ::usleep(100);
    }
  }
  return false;
}

__attribute__((constructor)) void start() {
  const char* line = placeBlock() ? "a thread-local block starts 16 bytes into a page\n"
                                  : "no thread-local block started 16 bytes into a page\n";
  const std::string text = line;
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace
