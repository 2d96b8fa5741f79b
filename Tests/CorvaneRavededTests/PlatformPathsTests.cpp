// The home folder: the one the assistants' command-line tools use ($HOME when it is absolute, else
// the password database), resolved to the real folder when it is a symbolic link.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CorvaneRaveded/PlatformPaths.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::PlatformPaths::homeDirectory;

fs::path passwordDatabaseHome() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  std::error_code error;
  const fs::path resolved = fs::canonical(found->pw_dir, error);
  return error ? fs::path(found->pw_dir) : resolved;
}

TEST(PlatformPathsTest, AnAbsoluteHOMEIsTheHomeElseThePasswordDatabase) {
  CorvaneTesting::TemporaryDirectory scratch("corvane-home");
  EXPECT_EQ(homeDirectory(scratch.path().c_str()), scratch.path());

  const fs::path database = passwordDatabaseHome();
  if (database.empty()) GTEST_SKIP() << "no password database entry for this user";
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home", "~/home"}) {
    EXPECT_EQ(homeDirectory(home), database) << (home ? home : "unset");
  }
}

TEST(PlatformPathsTest, AHomeThatIsASymbolicLinkIsTheFolderItNames) {
  CorvaneTesting::TemporaryDirectory scratch("corvane-home");
  fs::create_directories(scratch / "data/ana");
  fs::create_directory_symlink(scratch / "data/ana", scratch / "ana");
  // A link to a link, and a relative link, end at the same real folder.
  fs::create_directory_symlink("ana", scratch / "user");
  EXPECT_EQ(homeDirectory((scratch / "ana").c_str()), scratch / "data/ana");
  EXPECT_EQ(homeDirectory((scratch / "user").c_str()), scratch / "data/ana");
  EXPECT_EQ(homeDirectory((scratch.path().string() + "/ana/").c_str()), scratch / "data/ana");
  // A home that does not exist yet is taken as it is given.
  EXPECT_EQ(homeDirectory((scratch / "missing").c_str()), scratch / "missing");
  // A dangling link cannot be resolved either: the given path stays, and the link rules of whatever
  // is written below it still apply.
  fs::create_directory_symlink(scratch / "gone", scratch / "dangling");
  EXPECT_EQ(homeDirectory((scratch / "dangling").c_str()), scratch / "dangling");
}

TEST(PlatformPathsTest, TheProcessHomeIsWorkedOutOnceForTheWholeRun) {
  const fs::path first = homeDirectory();
  EXPECT_TRUE(first.is_absolute());
  CorvaneTesting::TemporaryDirectory other("corvane-home");
  const char* saved = std::getenv("HOME");
  const std::string savedHome = saved ? saved : "";
  ::setenv("HOME", other.path().c_str(), 1);
  const fs::path later = homeDirectory();
  if (saved) ::setenv("HOME", savedHome.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(later, first);
}

}  // namespace
