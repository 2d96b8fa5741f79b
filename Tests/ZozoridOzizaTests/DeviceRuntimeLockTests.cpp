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

#include "TestSupport/FileModes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;

using CorvaneTesting::TemporaryDirectory;

using CorvaneTesting::modeOf;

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

  auto copy = lease;
  lease.reset();
  EXPECT_EQ(lockFailureOf(again), DeviceRuntimeLockError::Case::alreadyActive) << "a copy still holds it";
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
  EXPECT_EQ(lockFailureOf(linkedRoot), DeviceRuntimeLockError::Case::unavailable);

  const fs::path root = temp.path() / "authority";
  fs::create_directory(root);
  std::ofstream(temp.path() / "elsewhere").put('x');
  fs::create_symlink(temp.path() / "elsewhere", root / "device-session.lock");
  FileDeviceRuntimeLock linkedFile(root);
  EXPECT_EQ(lockFailureOf(linkedFile), DeviceRuntimeLockError::Case::unavailable);

  // Nothing the failed attempts created blocks a later one.
  fs::remove(root / "device-session.lock");
  EXPECT_TRUE(linkedFile.acquire());
}

// How a process of another user holds the runtime port's name.
enum class Squat { boundOnly, listening, fullBacklog };

// A child that drops to the user "nobody" and takes the abstract port name; it holds it until the
// parent closes its end of `hold`. Answers 'y' on `ready` once the name is held as asked.
pid_t startSquatter(const std::string& name, Squat squat, const int (&ready)[2], const int (&hold)[2]) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::close(ready[0]);
  ::close(hold[1]);
  char answer = 'n';
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const uid_t nobody = 65534;
  if (::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0 && ::geteuid() == nobody) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      answer = 'y';
      if (squat == Squat::listening && ::listen(fd, 16) != 0) answer = 'n';
      if (squat == Squat::fullBacklog) {
        // Fill the queue with connections nobody accepts, until the kernel refuses the next one.
        answer = 'n';
        if (::listen(fd, 0) == 0) {
          for (int attempt = 0; attempt < 64; ++attempt) {
            const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (client < 0) break;
            if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
              if (errno == EAGAIN) answer = 'y';
              break;
            }
          }
        }
      }
    }
  }
  (void)!::write(ready[1], &answer, 1);
  char ignored = 0;
  (void)!::read(hold[0], &ignored, 1);
  ::_exit(0);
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
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = startSquatter(lock.processPortName(), squat, ready, hold);
    ASSERT_GE(child, 0);
    ::close(ready[1]);
    ::close(hold[0]);
    char answer = 0;
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    if (answer == 'y') {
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
    } else {
      ADD_FAILURE() << "the squatter could not take the name";
    }
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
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
  EXPECT_EQ(lockFailureOf(lock), DeviceRuntimeLockError::Case::alreadyActive);

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(lock.acquire());
}

}  // namespace
}  // namespace ZozoridOziza
