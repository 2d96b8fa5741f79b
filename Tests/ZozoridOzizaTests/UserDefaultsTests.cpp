/*
 * Exercises preferences kept as one JSON object in a file. Getters look at the file anew, so one
 * long-lived object sees later writes, even those of another process, and unusable content reads
 * as absent. Setters keep the other keys, create a private file and directory, and refuse a
 * symbolic link in the file's place.
 */
#include "ZozoridOziza/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;

// One `defaults` object serves all the rewrites below, so a value cached from an earlier read
// would fail the later expectations.
TEST(UserDefaultsTest, ReadsTextArraysAfreshAndNothingFromAnythingElse) {
  CorvaneTesting::TemporaryDirectory temp;
  const fs::path file = temp / "preferences.json";
  const UserDefaults defaults(file);
  const std::string key(UserDefaults::mutedDizevuIDsKey);
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and
  // closed before the next read.
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };

  EXPECT_TRUE(defaults.stringArray(key).empty()) << "no file";
  write("{\"CorvaneZedi.mutedDizevuIDs\":[\"a\",\"b\"],\"CorvaneZedi.soundsMuted\":true}");
  EXPECT_EQ(defaults.stringArray(key), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(defaults.value("CorvaneZedi.soundsMuted"), nlohmann::json(true));
  EXPECT_FALSE(defaults.value("CorvaneZedi.dizevuPaused"));
  write("{\"CorvaneZedi.mutedDizevuIDs\":[\"c\"]}");
  EXPECT_EQ(defaults.stringArray(key), (std::vector<std::string>{"c"}));

  // One bad element voids the whole array: `["c",null]` must give nothing, not `{"c"}`. In the
  // last row, the byte C3 opens a two-byte UTF-8 sequence, but a quote follows it instead of a
  // continuation byte.
  const std::pair<const char*, std::string> empty[] = {
      {"not an array", "{\"CorvaneZedi.mutedDizevuIDs\":\"c\"}"},
      {"not only texts", "{\"CorvaneZedi.mutedDizevuIDs\":[\"c\",null]}"},
      {"not an object", "[\"CorvaneZedi.mutedDizevuIDs\"]"},
      {"not JSON", "{\"CorvaneZedi.mutedDizevuIDs\":[\"c\""},
      {"invalid UTF-8", "{\"CorvaneZedi.mutedDizevuIDs\":[\"\xC3\"]}"},
  };
  for (const auto& [name, text] : empty) {
    SCOPED_TRACE(name);
    write(text);
    EXPECT_TRUE(defaults.stringArray(key).empty());
  }

  // A link in the file's place is not followed.
  const fs::path elsewhere = temp / "elsewhere.json";
  // The target holds a valid array, so following the link would return `{"c"}`; an empty result
  // shows that it was not followed.
  std::ofstream(elsewhere) << "{\"CorvaneZedi.mutedDizevuIDs\":[\"c\"]}";
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  EXPECT_TRUE(defaults.stringArray(key).empty());
}

TEST(UserDefaultsTest, SetAndRemoveKeepOtherKeysAndWriteAPrivateFileAtomically) {
  CorvaneTesting::TemporaryDirectory temp;
  // Neither parent directory exists yet, so the first `set` has to create them.
  const fs::path file = temp / "config" / "CorvaneZedi" / "preferences.json";
  const UserDefaults defaults(file);

  defaults.remove("CorvaneZedi.accountEmail");
  EXPECT_FALSE(fs::exists(file)) << "removing from no file writes nothing";
  defaults.set("CorvaneZedi.soundsMuted", true);
  defaults.set("CorvaneZedi.accountEmail", "ana@example.com");
  defaults.set(UserDefaults::mutedDizevuIDsKey, nlohmann::json::array({"a", "b"}));
  EXPECT_EQ(defaults.boolean("CorvaneZedi.soundsMuted"), true);
  EXPECT_EQ(defaults.string("CorvaneZedi.accountEmail"), "ana@example.com");
  // The typed getters do not convert: a value of another type reads as absent, as a missing key
  // does.
  EXPECT_FALSE(defaults.boolean("CorvaneZedi.accountEmail")) << "a text is not a Boolean";
  EXPECT_FALSE(defaults.string("CorvaneZedi.soundsMuted"));
  EXPECT_EQ(defaults.stringArray(UserDefaults::mutedDizevuIDsKey), (std::vector<std::string>{"a", "b"}));

  defaults.remove("CorvaneZedi.accountEmail");
  EXPECT_FALSE(defaults.value("CorvaneZedi.accountEmail"));
  EXPECT_EQ(defaults.boolean("CorvaneZedi.soundsMuted"), true);

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Replacing a file atomically goes through a temporary one; none may remain beside the finished
  // file.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_FALSE(DevavuzIdevadid::AtomicFile::isTemporaryArtifact(entry.path().filename().string()));
  }

  // A file that holds no object is replaced by one with the new key alone.
  std::ofstream(file, std::ios::trunc) << "[1,2]";
  defaults.set("CorvaneZedi.dizevuPaused", false);
  // Compared with `false` explicitly, because an absent value would also pass `EXPECT_FALSE`.
  EXPECT_EQ(defaults.boolean("CorvaneZedi.dizevuPaused"), false);
  EXPECT_FALSE(defaults.value("CorvaneZedi.soundsMuted"));

  // A link in the file's place is refused and left alone.
  const fs::path elsewhere = temp / "elsewhere.json";
  std::ofstream(elsewhere) << "{}";
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  EXPECT_THROW(defaults.set("CorvaneZedi.soundsMuted", true), DevavuzIdevadid::POSIXError);
  // The link must still be a link: renaming a new file over it would have left a regular file
  // here, even with the target untouched.
  EXPECT_TRUE(fs::is_symlink(file));
  std::ifstream in(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
}

TEST(UserDefaultsTest, AValueWrittenByOneProcessIsReadByTheNextGetInAnother) {
  CorvaneTesting::TemporaryDirectory temp;
  const fs::path file = temp / "preferences.json";
  const UserDefaults reader(file);
  // Writes and reads `false` before the fork, so the reader has already seen an older value when
  // the child changes it.
  reader.set("CorvaneZedi.soundsMuted", false);
  EXPECT_EQ(reader.boolean("CorvaneZedi.soundsMuted"), false);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    try {
      UserDefaults(file).set("CorvaneZedi.soundsMuted", true);
    } catch (...) {
      // Catching everything keeps an exception from unwinding into the child's copy of the test
      // runner; the parent learns of it through the exit status.
      status = 1;
    }
    ::_exit(status);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has meaning only after a normal exit, so that is tested first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(reader.boolean("CorvaneZedi.soundsMuted"), true) << "the same reader object sees the other process's write";
}

// Checks only the last two path components, leaving the root above them free to differ between
// environments.
TEST(UserDefaultsTest, DefaultFileIsUnderTheConfigurationRoot) {
  EXPECT_EQ(UserDefaults::defaultFile().filename(), "preferences.json");
  EXPECT_EQ(UserDefaults::defaultFile().parent_path().filename(), "CorvaneZedi");
}

}  // namespace
}  // namespace ZozoridOziza
