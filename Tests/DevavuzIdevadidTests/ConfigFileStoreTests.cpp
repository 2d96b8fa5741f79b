/*
 * Runs the real configuration file store against actual files, with a fresh temporary directory
 * for each test. Reads must tell a missing file from an empty one and follow a symbolic link,
 * while a replacement must refuse a link. The remaining tests check permission bits: new folders
 * and written files are private to the owner, and folders that already exist keep their mode.
 */
#include "DevavuzIdevadid/ConfigFileStore.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "Helpers/InstallFixtures.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace DevavuzIdevadid {
namespace {

using CorvaneTesting::TemporaryDirectory;
using DevavuzIdevadidTesting::makeFolder;
using DevavuzIdevadidTesting::modeOf;
using DevavuzIdevadidTesting::readFile;
using DevavuzIdevadidTesting::writeFile;

TEST(RealConfigFileStoreTest, ReadsNothingForAMissingFileAndEmptyBytesForAnEmptyOne) {
  TemporaryDirectory home;
  RealConfigFileStore store;
  EXPECT_EQ(store.read(home / "absent.json"), std::nullopt);
  EXPECT_EQ(store.read(home / "no-folder" / "absent.json"), std::nullopt);
  writeFile(home / "empty.json", "");
  // The expected value is an optional holding an empty string, so a store that reported an empty
  // file as nullopt would fail here.
  EXPECT_EQ(store.read(home / "empty.json"), std::string());
  writeFile(home / "target.json", "{}");
  ::symlink((home / "target.json").c_str(), (home / "link.json").c_str());
  EXPECT_EQ(store.read(home / "link.json"), std::string("{}"));
}

TEST(RealConfigFileStoreTest, RefusesToReplaceALinkAndLeavesBothUnchanged) {
  TemporaryDirectory home;
  RealConfigFileStore store;
  writeFile(home / "real.json", "{\"keep\":true}");
  ::symlink((home / "real.json").c_str(), (home / ".claude.json").c_str());
  try {
    // A return without an exception reaches FAIL(), which leaves the test at once. Only a
    // POSIXError is caught, so another exception type also fails the test.
    store.replaceContents("{}", home / ".claude.json");
    FAIL() << "a linked configuration file was replaced";
  } catch (const POSIXError& error) {
    EXPECT_EQ(error.code(), EACCES);
  }
  // The two checks catch different mistakes: writing through the link would change the target, and
  // renaming a new file over it would turn the link into a plain file.
  EXPECT_EQ(readFile(home / "real.json"), "{\"keep\":true}");
  EXPECT_EQ(std::filesystem::read_symlink(home / ".claude.json"), home / "real.json");
}

TEST(RealConfigFileStoreTest, CreatesAMissingFolderPrivateAndTheFileOwnerOnly) {
  TemporaryDirectory home;
  RealConfigFileStore store;
  const auto file = home / ".config" / "Claude" / "claude_desktop_config.json";
  store.replaceContents("{}", file);
  EXPECT_EQ(readFile(file), "{}");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  // Neither level existed before the call, so the intermediate folder must be created private as
  // well, not just the last one.
  EXPECT_EQ(modeOf(home / ".config"), 0700u);
}

TEST(RealConfigFileStoreTest, NeverChangesTheModeOfAnExistingFolder) {
  TemporaryDirectory home;
  makeFolder(home / ".claude", 0755);
  ::chmod(home.path().c_str(), 0751);
  RealConfigFileStore store;
  writeFile(home / ".claude.json", "{}");
  ::chmod((home / ".claude.json").c_str(), 0644);
  // The first call replaces an existing file and the second creates a new one, so both paths run
  // inside folders that already exist.
  store.replaceContents("{\"a\":1}", home / ".claude.json");
  store.replaceContents("{}", home / ".claude" / "settings.json");
  // 0751 differs from the 0700 the store gives new folders, so a reset of the mode would show.
  EXPECT_EQ(modeOf(home.path()), 0751u);
  EXPECT_EQ(modeOf(home / ".claude"), 0755u);
  // Unlike the folders, the file does not keep its old mode: it goes from 0644 to 0600.
  EXPECT_EQ(modeOf(home / ".claude.json"), 0600u);
  EXPECT_EQ(readFile(home / ".claude.json"), "{\"a\":1}");
}

}  // namespace
}  // namespace DevavuzIdevadid
