/*
 * Tests the lock that admits one device runtime per root directory. Acquiring takes a process-wide
 * port name derived from the path and a lock on a file in the root, and returns a shared lease
 * that holds both until its last copy is gone. The tests set the two against each other: a name
 * taken by another user must not block, and two names for one directory must still meet at the
 * file. They also check the modes of what is created, the refusal of links, and release when the
 * owning process is killed.
 */
#include "ZozoridOziza/DeviceRuntimeLock.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestSupport/AnotherUsersName.hpp"
#include "TestSupport/FileModes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;

using CorvaneTesting::TemporaryDirectory;

using CorvaneTesting::modeOf;
using CorvaneTesting::AnotherUsersName;
using CorvaneTesting::Squat;

// Returns the reason for a refusal. If the lock is acquired instead, the lease is dropped at once
// and the test is marked as failed; the value returned then only completes the function.
DeviceRuntimeLockError::Case lockFailureOf(FileDeviceRuntimeLock& lock) {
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
  EXPECT_EQ(lockFailureOf(again), DeviceRuntimeLockError::Case::alreadyActive);
  // The refused attempt did not disturb the held lease or free its port.
  EXPECT_EQ(lockFailureOf(again), DeviceRuntimeLockError::Case::alreadyActive);

  // The copies share one hold. Resetting the first releases nothing; the lock is free when the
  // second goes too.
  auto copy = lease;
  lease.reset();
  EXPECT_EQ(lockFailureOf(again), DeviceRuntimeLockError::Case::alreadyActive) << "a copy still holds it";
  copy.reset();
  EXPECT_TRUE(again.acquire());
}

// The name comes from the text of the path: a "." step and a trailing slash make no difference,
// another folder does.
TEST(DeviceRuntimeLockTest, PortNameFollowsTheStandardizedPath) {
  const std::string a = FileDeviceRuntimeLock::processPortName("/tmp/x/./profiles/authority");
  const std::string b = FileDeviceRuntimeLock::processPortName("/tmp/x/profiles/authority");
  const std::string c = FileDeviceRuntimeLock::processPortName("/tmp/x/profiles/authority/");
  const std::string d = FileDeviceRuntimeLock::processPortName("/tmp/y/profiles/authority");
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);
  EXPECT_NE(b, d);
  // A search with rfind from position 0 can match only at the start, so 0 means that the name
  // begins with this prefix.
  EXPECT_EQ(b.rfind("dev.corvane.zedi.device-session-runtime.", 0), 0u);
  EXPECT_EQ(b.size(), std::string("dev.corvane.zedi.device-session-runtime.").size() + 64);
}

TEST(DeviceRuntimeLockTest, CreatesAndRepairsThePrivateDirectoryAndLockFile) {
  TemporaryDirectory temp;
  // The folder "a" does not exist either, so acquiring has to create the parent as well as the
  // root.
  const fs::path root = temp.path() / "a" / "authority";
  {
    FileDeviceRuntimeLock lock(root);
    auto lease = lock.acquire();
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(root / "device-session.lock"), 0600u);
    EXPECT_EQ(fs::file_size(root / "device-session.lock"), 0u);
  }
  // The lease of the block above is gone, so the next acquire starts anew. It tightens modes that
  // are too open instead of refusing them.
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
  EXPECT_EQ(lockFailureOf(linkedRoot), DeviceRuntimeLockError::Case::unavailable);

  const fs::path root = temp.path() / "authority";
  fs::create_directory(root);
  std::ofstream(temp.path() / "elsewhere").put('x');
  // The root itself is in order here, so the link in place of the lock file is what makes
  // acquiring fail.
  fs::create_symlink(temp.path() / "elsewhere", root / "device-session.lock");
  FileDeviceRuntimeLock linkedFile(root);
  EXPECT_EQ(lockFailureOf(linkedFile), DeviceRuntimeLockError::Case::unavailable);

  // Nothing the failed attempts created blocks a later one.
  fs::remove(root / "device-session.lock");
  // The same object can be used again after a refusal once the cause is removed.
  EXPECT_TRUE(linkedFile.acquire());
}

// The port name is predictable and abstract names are shared by every user of the machine: a
// process of another user holding it, in whatever way, must not keep this user's runtime from
// starting. Only the lock file decides then.
TEST(DeviceRuntimeLockTest, ANameHeldByAnotherUserDoesNotKeepTheRuntimeFromStarting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the squatter as the user nobody";
  for (const Squat squat : {Squat::boundOnly, Squat::listening, Squat::fullBacklog}) {
    SCOPED_TRACE(static_cast<int>(squat));
    TemporaryDirectory temp;
    const fs::path root = temp.path() / "authority";
    FileDeviceRuntimeLock lock(root);
    // The name is taken before the runtime starts, and held() confirms it; without that, a
    // successful acquire would prove nothing.
    const AnotherUsersName squatter(lock.processPortName(), squat);
    ASSERT_TRUE(squatter.held()) << "the squatter could not take the name";
    // Declared outside the try block so that the lease is still held when the second lock is
    // tried.
    std::shared_ptr<DeviceRuntimeLease> lease;
    try {
      lease = lock.acquire();
    } catch (const DeviceRuntimeLockError& error) {
      ADD_FAILURE() << "refused with " << error.caseName();
    }
    if (lease) {
      // The lock file still admits one runtime only.
      FileDeviceRuntimeLock again(root);
      EXPECT_EQ(lockFailureOf(again), DeviceRuntimeLockError::Case::alreadyActive);
      lease.reset();
      EXPECT_TRUE(again.acquire());
    }
  }
}

// The same root reached through a linked parent folder gives another port name; the one lock file
// still admits one runtime.
TEST(DeviceRuntimeLockTest, ARootReachedThroughALinkedFolderIsTheSameRuntime) {
  TemporaryDirectory temp;
  fs::create_directory(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "linked");
  FileDeviceRuntimeLock direct(temp.path() / "real" / "authority");
  FileDeviceRuntimeLock linked(temp.path() / "linked" / "authority");
  // If the names were equal, the port could cause the refusal below and the lock file would go
  // untested.
  ASSERT_NE(direct.processPortName(), linked.processPortName());
  auto lease = direct.acquire();
  EXPECT_EQ(lockFailureOf(linked), DeviceRuntimeLockError::Case::alreadyActive);
  lease.reset();
  EXPECT_TRUE(linked.acquire());
}

// A child process takes the lock; while it lives the parent is refused; after SIGKILL the kernel
// has dropped both the file lock and the port, and the parent acquires.
TEST(DeviceRuntimeLockConcurrencyTest, OneRuntimePerRootAcrossProcessesAndRecoveryAfterKill) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "authority";
  // The child reports through this pipe once it holds the lock, so the parent does not try too
  // early.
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
      // Keeps the lease alive until the kill. pause returns after a handled signal, hence the
      // loop.
      for (;;) ::pause();
    } catch (...) {
      char failed = 'n';
      (void)!::write(ready[1], &failed, 1);
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  char answer = 0;
  // Waits for the child's answer. The parent has closed its write end, so a child that dies
  // without answering gives 0 here and not an endless wait.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');

  FileDeviceRuntimeLock lock(root);
  EXPECT_EQ(lockFailureOf(lock), DeviceRuntimeLockError::Case::alreadyActive);

  ::kill(child, SIGKILL);
  int status = 0;
  // kill only sends the signal. Waiting for the child makes sure that it has ended, and its locks
  // with it, before the parent acquires.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(lock.acquire());
}

}  // namespace
}  // namespace ZozoridOziza
