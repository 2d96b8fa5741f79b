#include "DevavuzIdevadid/OutsideFile.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "DevavuzIdevadid/CodexConfigTOML.hpp"
#include "DevavuzIdevadid/ConfigFileStore.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace DevavuzIdevadid {
namespace {

namespace fs = std::filesystem;
using Outcome = OutsideFile::Reading::Outcome;

// Whatever lies at a path someone else names: only a regular file is read, and only up to the limit;
// a FIFO with no writer and a device are never opened (opening the FIFO would wait for a writer for
// good), a link only where links are followed.
TEST(OutsideFileTest, OnlyARegularFileIsReadAndNothingElseIsOpened) {
  CorvaneTesting::TemporaryDirectory temp;
  std::ofstream(temp / "file", std::ios::binary) << "twelve bytes";
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  fs::create_directory(temp / "folder");
  fs::create_symlink(temp / "file", temp / "link");
  fs::create_symlink(temp / "fifo", temp / "link-to-fifo");
  struct Row {
    const char* name;
    fs::path path;
    std::size_t limit;
    OutsideFile::Links links;
    Outcome outcome;
    std::string content;
  };
  const auto follow = OutsideFile::Links::follow;
  const auto refuse = OutsideFile::Links::refuse;
  const std::vector<Row> rows = {
      {"a regular file", temp / "file", 100, refuse, Outcome::read, "twelve bytes"},
      {"exactly the limit", temp / "file", 12, refuse, Outcome::read, "twelve bytes"},
      {"one byte past the limit", temp / "file", 11, refuse, Outcome::refused, ""},
      {"nothing there", temp / "absent", 100, follow, Outcome::absent, ""},
      {"no folder there", temp / "absent" / "file", 100, follow, Outcome::absent, ""},
      {"a path through a file", temp / "file" / "below", 100, follow, Outcome::absent, ""},
      {"a FIFO with no writer", temp / "fifo", 100, follow, Outcome::refused, ""},
      {"a link to a FIFO", temp / "link-to-fifo", 100, follow, Outcome::refused, ""},
      {"a folder", temp / "folder", 100, follow, Outcome::refused, ""},
      {"a device", "/dev/zero", 100, follow, Outcome::refused, ""},
      {"a link, followed", temp / "link", 100, follow, Outcome::read, "twelve bytes"},
      {"a link, where links are refused", temp / "link", 100, refuse, Outcome::refused, ""},
  };
  for (const auto& row : rows) {
    const auto reading = OutsideFile::read(row.path, row.limit, row.links);
    EXPECT_EQ(reading.outcome, row.outcome) << row.name;
    EXPECT_EQ(reading.content, row.content) << row.name;
  }
  errno = 0;
  EXPECT_EQ(OutsideFile::openRegular(temp / "fifo", follow), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(OutsideFile::openRegular(temp / "link", refuse), -1);
  EXPECT_EQ(errno, ELOOP);
  const int fd = OutsideFile::openRegular(temp / "file", refuse);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(fd);

  // The assistants' configuration files as the installer reads them: a FIFO or a folder in a file's
  // place fails the read at once instead of holding it.
  RealConfigFileStore store;
  EXPECT_EQ(store.read(temp / "link"), std::string("twelve bytes"));
  for (const fs::path& path : {temp / "fifo", temp / "folder"}) {
    try {
      (void)store.read(path);
      ADD_FAILURE() << path << " was read";
    } catch (const POSIXError& error) {
      EXPECT_EQ(error.code(), EINVAL) << path;
    }
  }
  // A file far larger than any configuration is not read (its size says so; it is sparse here).
  {
    std::ofstream(temp / "large.json") << "";
  }
  fs::resize_file(temp / "large.json", RealConfigFileStore::maximumFileSize + 1);
  try {
    (void)store.read(temp / "large.json");
    ADD_FAILURE() << "a file past the limit was read";
  } catch (const POSIXError& error) {
    EXPECT_EQ(error.code(), EFBIG);
  }
}

// Codex's configuration as TOML: what each value reads as, and files Codex would refuse.
TEST(CodexConfigTOMLTest, TheDocumentReadsAsJSON) {
  const auto document = CodexConfigTOML::parse(
      "title = \"t\"\ncount = 3\nratio = 0.5\non = true\nlist = [1, \"a\"]\n"
      "when = 1979-05-27T07:32:00Z\n[a.b]\nc = { d = 'e' }\n");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(*document, nlohmann::json::parse(R"({"title":"t","count":3,"ratio":0.5,"on":true,"list":[1,"a"],)"
                                             R"("when":"1979-05-27T07:32:00Z","a":{"b":{"c":{"d":"e"}}}})"));
  for (const char* refused : {"a = 1\na = 2\n", "a = \"open\n", "[t]\n[t]\n", "a = \n", "= 1\n"}) {
    EXPECT_EQ(CodexConfigTOML::parse(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(CodexConfigTOML::parse(""), nlohmann::json::object());

  CorvaneTesting::TemporaryDirectory temp;
  using State = CodexConfigTOML::File::State;
  EXPECT_EQ(CodexConfigTOML::read(temp / "absent.toml").state, State::absent);
  std::ofstream(temp / "bad.toml") << "a = 1\na = 2\n";
  EXPECT_EQ(CodexConfigTOML::read(temp / "bad.toml").state, State::unknown);
  ASSERT_EQ(::mkfifo((temp / "fifo.toml").c_str(), 0600), 0);
  EXPECT_EQ(CodexConfigTOML::read(temp / "fifo.toml").state, State::unknown);
  std::ofstream(temp / "good.toml") << "a = 1\n";
  const auto good = CodexConfigTOML::read(temp / "good.toml");
  EXPECT_EQ(good.state, State::read);
  EXPECT_EQ(good.document, nlohmann::json::parse(R"({"a":1})"));
}

}  // namespace
}  // namespace DevavuzIdevadid
