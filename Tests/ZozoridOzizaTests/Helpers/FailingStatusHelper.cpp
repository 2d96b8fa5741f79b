// A process in which reading the status of one file fails: every lstat of a path whose last
// component is the given name fails with the given error number, as a file system in trouble would
// answer; every other status read is the system's own. It takes a snapshot of the route store over a
// directory and writes how that ended, in one line: "ok", the route error's case name ("storage"
// with its error number), "posix <number>" or "other".
//
//   zozorid-failing-status-helper <store directory> <file name> <error number>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "ZozoridOziza/FileConversationRouteStore.hpp"

namespace {

const char* failingName = nullptr;
int failingError = 0;

bool fails(const char* path) {
  if (failingName == nullptr || path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash == nullptr ? path : slash + 1, failingName) == 0;
}

}  // namespace

// Both spellings, whichever the libraries were built to call.
extern "C" int lstat(const char* path, struct stat* info) noexcept {
  if (fails(path)) {
    errno = failingError;
    return -1;
  }
  return ::fstatat(AT_FDCWD, path, info, AT_SYMLINK_NOFOLLOW);
}

extern "C" int lstat64(const char* path, struct stat64* info) noexcept {
  if (fails(path)) {
    errno = failingError;
    return -1;
  }
  return ::fstatat64(AT_FDCWD, path, info, AT_SYMLINK_NOFOLLOW);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <store directory> <file name> <error number>\n", argv[0]);
    return 2;
  }
  failingName = argv[2];
  failingError = std::atoi(argv[3]);
  try {
    ZozoridOziza::FileConversationRouteStore(argv[1], 4096, 65536).snapshot();
    std::printf("ok\n");
  } catch (const ZozoridOziza::ConversationRouteError& error) {
    std::printf("%s\n", error.what());
  } catch (const DevavuzIdevadid::POSIXError& error) {
    std::printf("posix %d\n", error.code());
  } catch (...) {
    std::printf("other\n");
  }
  return 0;
}
