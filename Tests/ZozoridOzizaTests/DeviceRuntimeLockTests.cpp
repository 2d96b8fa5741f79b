#include "ZozoridOziza/DeviceRuntimeLock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TestSupport/TemporaryDirectory.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;

using CorvaneTesting::TemporaryDirectory;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

DeviceRuntimeLockError::Case failureOf(FileDeviceRuntimeLock& lock) {
  try {
    lock.acquire();
  } catch (const DeviceRuntimeLockError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "acquire succeeded";
  return DeviceRuntimeLockError::Case::unavailable;
}

TEST(DeviceRuntimeLockTest, SecondAcquireIsRefusedUntilTheLeaseIsReleased) {
  TemporaryDirectory temp;
  FileDeviceRuntimeLock lock(temp.path() / "authority");
  auto lease = lock.acquire();
  ASSERT_TRUE(lease);

  FileDeviceRuntimeLock again(temp.path() / "authority");
  EXPECT_EQ(failureOf(again), DeviceRuntimeLockError::Case::alreadyActive);
  // The refused attempt did not disturb the held lease or free its port.
  EXPECT_EQ(failureOf(again), DeviceRuntimeLockError::Case::alreadyActive);

  auto copy = lease;
  lease.reset();
  EXPECT_EQ(failureOf(again), DeviceRuntimeLockError::Case::alreadyActive) << "a copy still holds it";
  copy.reset();
  EXPECT_TRUE(again.acquire());
}

TEST(DeviceRuntimeLockTest, PortNameFollowsTheStandardizedPath) {
  const std::string a = FileDeviceRuntimeLock::processPortName("/tmp/x/./profiles/authority");
  const std::string b = FileDeviceRuntimeLock::processPortName("/tmp/x/profiles/authority");
  const std::string c = FileDeviceRuntimeLock::processPortName("/tmp/x/profiles/authority/");
  const std::string d = FileDeviceRuntimeLock::processPortName("/tmp/y/profiles/authority");
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);
  EXPECT_NE(b, d);
  EXPECT_EQ(b.rfind("dev.corvane.zedi.device-session-runtime.", 0), 0u);
  EXPECT_EQ(b.size(), std::string("dev.corvane.zedi.device-session-runtime.").size() + 64);
}

TEST(DeviceRuntimeLockTest, CreatesAndRepairsThePrivateDirectoryAndLockFile) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "a" / "authority";
  {
    FileDeviceRuntimeLock lock(root);
    auto lease = lock.acquire();
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root / "device-session.lock"), 0600u);
    EXPECT_EQ(fs::file_size(root / "device-session.lock"), 0u);
  }
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root / "device-session.lock").c_str(), 0644), 0);
  FileDeviceRuntimeLock lock(root);
  auto lease = lock.acquire();
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root / "device-session.lock"), 0600u);
  lease.reset();
  EXPECT_TRUE(fs::exists(root / "device-session.lock")) << "the lock file stays on disk";
}

TEST(DeviceRuntimeLockTest, RefusesLinkedRootsAndLockFiles) {
  TemporaryDirectory temp;
  const fs::path real = temp.path() / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, temp.path() / "linked");
  FileDeviceRuntimeLock linkedRoot(temp.path() / "linked");
  EXPECT_EQ(failureOf(linkedRoot), DeviceRuntimeLockError::Case::unavailable);

  const fs::path root = temp.path() / "authority";
  fs::create_directory(root);
  std::ofstream(temp.path() / "elsewhere").put('x');
  fs::create_symlink(temp.path() / "elsewhere", root / "device-session.lock");
  FileDeviceRuntimeLock linkedFile(root);
  EXPECT_EQ(failureOf(linkedFile), DeviceRuntimeLockError::Case::unavailable);

  // Nothing the failed attempts created blocks a later one.
  fs::remove(root / "device-session.lock");
  EXPECT_TRUE(linkedFile.acquire());
}

// A child process takes the lock; while it lives the parent is refused; after SIGKILL the kernel
// has dropped both the file lock and the port, and the parent acquires.
TEST(DeviceRuntimeLockConcurrencyTest, OneRuntimePerRootAcrossProcessesAndRecoveryAfterKill) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "authority";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    try {
      FileDeviceRuntimeLock lock(root);
      auto lease = lock.acquire();
      char ok = 'y';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    } catch (...) {
      char failed = 'n';
      (void)!::write(ready[1], &failed, 1);
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');

  FileDeviceRuntimeLock lock(root);
  EXPECT_EQ(failureOf(lock), DeviceRuntimeLockError::Case::alreadyActive);

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(lock.acquire());
}

}  // namespace
}  // namespace ZozoridOziza
