#include "RadedazAvu/CodexThreadLock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "CorvaneProcessRunner/ProcFile.hpp"
#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace RadedazAvu {
namespace {

namespace fs = std::filesystem;
using CorvaneProcessRunner::UniqueFd;

std::string locksNow() { return CorvaneProcessRunner::readProcFile("/proc/locks"); }

TEST(CodexThreadLockTest, TheCodexHomeIsCodexHomeOrTheDotCodexFolderOfHome) {
  using namespace std::string_literals;
  EXPECT_EQ(CodexThreadLock::codexHomeOf("A=1\0CODEX_HOME=/srv/codex\0HOME=/home/ana\0"s), fs::path("/srv/codex"));
  EXPECT_EQ(CodexThreadLock::codexHomeOf("HOME=/home/ana\0CODEX_HOME=relative\0"s), fs::path("/home/ana/.codex"));
  EXPECT_EQ(CodexThreadLock::codexHomeOf("XHOME=/nowhere\0HOME=/home/ana"s), fs::path("/home/ana/.codex"));
  EXPECT_EQ(CodexThreadLock::lockFile("/home/ana/.codex", "019b2c4e-1111-7222-8333-444455556666"),
            fs::path("/home/ana/.codex/thread-writer-locks/019b2c4e-1111-7222-8333-444455556666.lock"));
  // This very process's environment, as the kernel keeps it.
  EXPECT_TRUE(CodexThreadLock::codexHome(::getpid()).has_value());
  EXPECT_EQ(CodexThreadLock::codexHome(1), std::nullopt);
}

TEST(CodexThreadLockTest, OnlyTheHoldersExclusiveFlockCounts) {
  CorvaneTesting::TemporaryDirectory scratch{"thread-lock"};
  const fs::path file = scratch / "thread.lock";
  std::ofstream(file) << "";
  const std::int32_t self = ::getpid();
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, locksNow())) << "nobody holds it yet";
  {
    UniqueFd shared(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(shared.get(), LOCK_SH), 0);
    EXPECT_FALSE(CodexThreadLock::heldBy(self, file, locksNow())) << "a shared lock is no writer's";
  }
  {
    UniqueFd posix(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(posix.get(), F_SETLK, &range), 0);
    EXPECT_FALSE(CodexThreadLock::heldBy(self, file, locksNow())) << "a record lock is not Codex's";
  }
  UniqueFd held(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  EXPECT_TRUE(CodexThreadLock::heldBy(self, file, locksNow()));
  EXPECT_FALSE(CodexThreadLock::heldBy(self + 1, file, locksNow())) << "another process is no holder";
  EXPECT_FALSE(CodexThreadLock::heldBy(self, scratch / "other.lock", locksNow())) << "no such file";

  // A link to the held file names no lock of its own.
  fs::create_symlink(file, scratch / "link.lock");
  EXPECT_FALSE(CodexThreadLock::heldBy(self, scratch / "link.lock", locksNow()));

  // The listing's own form, by table: a waiter's line and a malformed one never count.
  struct stat entry {};
  ASSERT_EQ(::stat(file.c_str(), &entry), 0);
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x:", ::major(entry.st_dev), ::minor(entry.st_dev));
  const std::string inode = device + std::to_string(entry.st_ino);
  const std::string pid = std::to_string(self);
  EXPECT_TRUE(CodexThreadLock::heldBy(self, file, "7: FLOCK  ADVISORY  WRITE " + pid + " " + inode + " 0 EOF\n"));
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, "7: -> FLOCK  ADVISORY  WRITE " + pid + " " + inode + " 0 EOF\n"));
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, "7: FLOCK  ADVISORY  READ " + pid + " " + inode + " 0 EOF\n"));
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, "7: FLOCK  ADVISORY  WRITE " + pid + "x " + inode + " 0 EOF\n"));
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, "7: FLOCK  ADVISORY  WRITE " + pid + " " + inode + "1 0 EOF\n"));
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, "garbage\n\n7: FLOCK\n"));

  ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, locksNow())) << "released";
}

}  // namespace
}  // namespace RadedazAvu
