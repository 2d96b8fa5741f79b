// What a running process's executable path says once the file was installed again under it: the path
// it was started from, while another file lies there; nothing while the file is still the same, when
// it was removed and nothing took its place, or when its own name ends in " (deleted)".
#include "CorvaneProcessRunner/ProcessExecutablePath.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "ProcessTestSupport.hpp"

namespace {

namespace fs = std::filesystem;

// The child has exec'd once its executable is the copy.
bool runs(pid_t pid, const fs::path& program) {
  for (int i = 0; i < 6000; ++i) {
    const auto path = CorvaneProcessRunner::processExecutablePath(pid);
    if (path && fs::path(*path) == program) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(ProcessExecutablePathTest, AFileInstalledAgainUnderARunningProcessIsTold) {
  CorvaneTesting::TemporaryDirectory dir("corvane-exe");
  const fs::path program = fs::canonical(dir.path()) / "bin" / "sleeper";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sleep", program);
  ProcessTestSupport::SpawnedProcess running({program.string(), "600"});
  ASSERT_TRUE(runs(running.pid(), program));
  EXPECT_EQ(CorvaneProcessRunner::replacedExecutablePath(running.pid()), std::nullopt) << "still the same file";

  // Removed, nothing in its place: nothing was installed.
  fs::remove(program);
  EXPECT_EQ(CorvaneProcessRunner::replacedExecutablePath(running.pid()), std::nullopt);

  // Installed again, byte for byte the same: another file at the same path.
  fs::copy_file("/bin/sleep", program);
  EXPECT_EQ(CorvaneProcessRunner::replacedExecutablePath(running.pid()), program.string());
  EXPECT_EQ(CorvaneProcessRunner::replacedExecutablePath(0), std::nullopt);
}

// The kernel marks a deleted file's name with " (deleted)"; a file that is really called so, with
// another file at the name without the mark, is still the running file and was not installed again.
TEST(ProcessExecutablePathTest, AFileWhoseOwnNameEndsInTheMarkIsNotTakenForReplaced) {
  CorvaneTesting::TemporaryDirectory dir("corvane-exe");
  const fs::path program = fs::canonical(dir.path()) / "sleeper (deleted)";
  fs::copy_file("/bin/sleep", program);
  fs::copy_file("/bin/sleep", fs::canonical(dir.path()) / "sleeper");
  ProcessTestSupport::SpawnedProcess running({program.string(), "600"});
  ASSERT_TRUE(runs(running.pid(), program));
  EXPECT_EQ(CorvaneProcessRunner::replacedExecutablePath(running.pid()), std::nullopt);

  // Deleted in its turn, its name carries the mark twice, and the file without one is another.
  fs::remove(program);
  fs::copy_file("/bin/sleep", program);
  EXPECT_EQ(CorvaneProcessRunner::replacedExecutablePath(running.pid()), program.string());
}

}  // namespace
