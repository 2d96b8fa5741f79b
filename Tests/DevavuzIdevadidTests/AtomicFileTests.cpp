/*
 * Checks the atomic file writer through real files: a write makes missing folders private, puts
 * the data in a new 0600 file and swaps that in for the target. Tests of refused or failed writes
 * look at three things: the error number, the untouched old content and the absence of a leftover
 * temporary. errorOf and hasTemporary supply the first and the last. Some checks depend on the
 * user running them, so one drops root's rights and another runs only as root.
 */
#include "DevavuzIdevadid/AtomicFile.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "Helpers/TestFiles.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "TestSupport/Unprivileged.hpp"

namespace DevavuzIdevadid {
namespace {

using DevavuzIdevadidTesting::modeOf;
using DevavuzIdevadidTesting::namesIn;
using DevavuzIdevadidTesting::readFile;
using CorvaneTesting::TemporaryDirectory;
using DevavuzIdevadidTesting::writeFile;

// Recognises leftovers by the writer's own name rule, which TemporaryArtifactNames pins down
// below.
bool hasTemporary(const std::filesystem::path& directory) {
  const auto names = namesIn(directory);
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return AtomicFile::isTemporaryArtifact(n); });
}

// Returns 0 when the action threw nothing, which matches none of the error numbers the tests
// expect. Exceptions other than POSIXError pass through and fail the test.
int errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const POSIXError& error) {
    return error.code();
  }
  return 0;
}

TEST(AtomicFileTest, CreatesMissingDirectoriesPrivateAndWritesAPrivateFile) {
  TemporaryDirectory temp;
  // Two missing levels, because each folder created on the way must be private, not just the last.
  const auto target = temp.path() / "a" / "b" / "entry.json";
  AtomicFile::write(std::string_view("hello"), target);
  EXPECT_EQ(readFile(target), "hello");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(temp.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(temp.path() / "a" / "b"), 0700u);
  EXPECT_FALSE(hasTemporary(target.parent_path()));
}

TEST(AtomicFileTest, ReplacesAWiderFileWithANewPrivateInodeAndTightensTheSystemsDirectory) {
  TemporaryDirectory temp;
  const auto directory = temp.path() / "store";
  std::filesystem::create_directory(directory);
  ::chmod(directory.c_str(), 0755);
  const auto target = directory / "file";
  // Longer than the new data on purpose: overwriting in place without truncating would leave "new
  // content that is longer".
  writeFile(target, "old content that is longer");
  ::chmod(target.c_str(), 0644);
  struct stat before {};
  ::lstat(target.c_str(), &before);

  AtomicFile::write(std::string_view("new"), target);

  struct stat after {};
  ::lstat(target.c_str(), &after);
  // The old file still exists while its replacement is being written, so its inode number cannot
  // be reused; equal numbers would mean the file was changed in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(directory), 0700u);
}

TEST(AtomicFileTest, EmptyDataMakesAnEmptyFile) {
  TemporaryDirectory temp;
  const auto target = temp.path() / "empty";
  AtomicFile::write(ByteView{}, target);
  // Asserted first because file_size throws when the file is missing.
  ASSERT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST(AtomicFileTest, KeepExistingLeavesAForeignDirectoryModeAlone) {
  TemporaryDirectory temp;
  const auto directory = temp.path() / "config";
  std::filesystem::create_directory(directory);
  ::chmod(directory.c_str(), 0755);
  // keepExisting covers only the folder's mode; the file itself is still written as 0600.
  AtomicFile::write(std::string_view("{}"), directory / "settings.json", AtomicFile::DirectoryMode::keepExisting);
  EXPECT_EQ(modeOf(directory), 0755u);
  EXPECT_EQ(modeOf(directory / "settings.json"), 0600u);
  // A directory it has to create is still created private.
  AtomicFile::write(std::string_view("x"), directory / "new" / "f", AtomicFile::DirectoryMode::keepExisting);
  EXPECT_EQ(modeOf(directory / "new"), 0700u);
}

// The home directory is never made private, whatever the caller asks. $HOME is pointed at a temporary
// folder here; the real home is never touched.
TEST(AtomicFileTest, NeverTightensTheHomeDirectory) {
  TemporaryDirectory temp;
  const auto home = temp.path() / "home";
  std::filesystem::create_directory(home);
  ::chmod(home.c_str(), 0751);
  const char* saved = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards only whether
  // that pointer was null is used, to tell an unset HOME from an empty one.
  const std::string savedHome = saved ? saved : "";
  ::setenv("HOME", home.c_str(), 1);
  // Uses the default directory mode, which turns other folders of ours from 0755 to 0700, so only
  // the home rule can keep 0751 here.
  AtomicFile::write(std::string_view("{}"), home / ".assistant.json");
  if (saved) ::setenv("HOME", savedHome.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(modeOf(home), 0751u);
  EXPECT_EQ(readFile(home / ".assistant.json"), "{}");
  EXPECT_EQ(modeOf(home / ".assistant.json"), 0600u);
}

TEST(AtomicFileTest, RefusesUnsafeTargetsAndDirectoriesAndLeavesThemAlone) {
  TemporaryDirectory temp;
  const auto real = temp.path() / "real";
  std::filesystem::create_directory(real);
  writeFile(real / "victim", "victim");

  // Target is a symbolic link, a directory: EACCES; the link still points where it did.
  std::filesystem::create_symlink(real / "victim", real / "link");
  EXPECT_EQ(errorOf([&] { AtomicFile::write(std::string_view("x"), real / "link"); }), EACCES);
  EXPECT_EQ(std::filesystem::read_symlink(real / "link"), real / "victim");
  EXPECT_EQ(readFile(real / "victim"), "victim");
  std::filesystem::create_directory(real / "subdir");
  EXPECT_EQ(errorOf([&] { AtomicFile::write(std::string_view("x"), real / "subdir"); }), EACCES);

  // The directory itself is a symbolic link to a directory.
  std::filesystem::create_directory_symlink(real, temp.path() / "linked");
  // A linked folder gives ENOTDIR, unlike a linked target, which gives EACCES. The check after it
  // looks in the real folder, where a write through the link would have landed.
  EXPECT_EQ(errorOf([&] { AtomicFile::write(std::string_view("x"), temp.path() / "linked" / "new"); }), ENOTDIR);
  EXPECT_FALSE(std::filesystem::exists(real / "new"));

  // A path component that is a regular file.
  EXPECT_EQ(errorOf([&] { AtomicFile::write(std::string_view("x"), real / "victim" / "inner"); }), ENOTDIR);
  EXPECT_FALSE(hasTemporary(real));
}

TEST(AtomicFileTest, ErrorsCarryTheFailingCallsNumber) {
  TemporaryDirectory temp;
  // lstat of the target fails: its own number comes back, not a stale or zero one.
  errno = 0;
  // 300 characters exceed the usual limit of 255 bytes for one file name.
  EXPECT_EQ(errorOf([&] { AtomicFile::write(std::string_view("x"), temp.path() / std::string(300, 'n')); }),
            ENAMETOOLONG);
  EXPECT_TRUE(namesIn(temp.path()).empty());
  // A directory of ours that we may not write, left as it is (another program's folder): creating
  // the temporary fails with its own number. Permission bits do not bind root, so root runs this as
  // an ordinary user.
  const auto locked = temp.path() / "locked";
  // Mode 0500 lets the owner list and enter the folder but create nothing in it. The write below
  // needs keepExisting, since the default would first set the folder to 0700 and then succeed.
  std::filesystem::create_directory(locked);
  ::chmod(locked.c_str(), 0500);
  CorvaneTesting::runUnprivileged({temp.path()}, [&] {
    EXPECT_EQ(errorOf([&] {
                AtomicFile::write(std::string_view("x"), locked / "f", AtomicFile::DirectoryMode::keepExisting);
              }),
              EACCES);
    EXPECT_EQ(modeOf(locked), 0500u);
  });
  ::chmod(locked.c_str(), 0700);
  EXPECT_TRUE(namesIn(locked).empty());
  const POSIXError error(EACCES);
  EXPECT_STREQ(error.what(), "posix: EACCES");
  EXPECT_STREQ(error.caseName(), "posix");
}

TEST(AtomicFileTest, ForeignOwnedDirectoryOrTargetIsRefused) {
  // Only root can give a file to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  TemporaryDirectory temp;
  const uid_t other = 65534;
  const auto foreignDirectory = temp.path() / "foreign";
  std::filesystem::create_directory(foreignDirectory);
  ::chmod(foreignDirectory.c_str(), 0755);
  ASSERT_EQ(::chown(foreignDirectory.c_str(), other, other), 0);
  // Root is not stopped by permission bits, so EACCES here can only come from the writer's own
  // check of the owner. The mode must also stay 0755, though root could have changed it.
  EXPECT_EQ(errorOf([&] { AtomicFile::write(std::string_view("x"), foreignDirectory / "f"); }), EACCES);
  EXPECT_EQ(modeOf(foreignDirectory), 0755u);
  EXPECT_TRUE(namesIn(foreignDirectory).empty());

  const auto foreignFile = temp.path() / "theirs";
  writeFile(foreignFile, "theirs");
  ASSERT_EQ(::chown(foreignFile.c_str(), other, other), 0);
  EXPECT_EQ(errorOf([&] { AtomicFile::write(std::string_view("x"), foreignFile); }), EACCES);
  EXPECT_EQ(readFile(foreignFile), "theirs");
  EXPECT_FALSE(hasTemporary(temp.path()));
}

// A write that fails half-way (here: the file size limit) leaves the old content and no temporary.
TEST(AtomicFileTest, AFailedWriteLeavesTheTargetAndNoTemporary) {
  TemporaryDirectory temp;
  const auto target = temp.path() / "entry";
  writeFile(target, "old");
  // The size limit holds for a whole process, so it is set in a child and the rest of the tests
  // keep theirs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The data is 100000 bytes, so about the first 4096 reach the temporary before a write fails.
    // Because the signal is ignored, that failure arrives as EFBIG instead of ending the child.
    struct rlimit limit {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Stays 0 if the write succeeds, which makes the child exit with 1. It leaves through _exit,
    // so temp's destructor runs only in the parent, which still has to inspect the folder.
    int code = 0;
    try {
      AtomicFile::write(std::string(100000, 'x'), target);
    } catch (const POSIXError& error) {
      code = error.code();
    }
    ::_exit(code == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit, so a child killed by a signal has to
  // be ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with EFBIG";
  EXPECT_EQ(readFile(target), "old");
  EXPECT_FALSE(hasTemporary(temp.path()));
}

TEST(AtomicFileTest, TemporaryArtifactNames) {
  // The rule is a case-sensitive prefix at the very start of the name. The bare prefix counts and
  // the ending does not matter, while ".tmpx" fails for want of the dash.
  const std::pair<const char*, bool> cases[] = {
      {".tmp-", true},
      {".tmp-0A1B2C3D-0000-4000-8000-000000000000", true},
      {".tmp-x.json", true},
      {"tmp-x", false},
      {".tmpx", false},
      {"a.tmp-x", false},
      {".TMP-x", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(AtomicFile::isTemporaryArtifact(name), expected) << name;
  EXPECT_EQ(AtomicFile::temporaryPrefix, ".tmp-");
}

}  // namespace
}  // namespace DevavuzIdevadid
