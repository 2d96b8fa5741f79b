#include "ZozoridOziza/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "TestSupport/TemporaryDirectory.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;

TEST(UserDefaultsTest, ReadsTextArraysAfreshAndNothingFromAnythingElse) {
  CorvaneTesting::TemporaryDirectory temp;
  const fs::path file = temp / "preferences.json";
  const UserDefaults defaults(file);
  const std::string key(UserDefaults::mutedDizevuIDsKey);
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };

  EXPECT_TRUE(defaults.stringArray(key).empty()) << "no file";
  write("{\"CorvaneZedi.mutedDizevuIDs\":[\"a\",\"b\"],\"CorvaneZedi.soundsMuted\":true}");
  EXPECT_EQ(defaults.stringArray(key), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(defaults.value("CorvaneZedi.soundsMuted"), nlohmann::json(true));
  EXPECT_FALSE(defaults.value("CorvaneZedi.dizevuPaused"));
  write("{\"CorvaneZedi.mutedDizevuIDs\":[\"c\"]}");
  EXPECT_EQ(defaults.stringArray(key), (std::vector<std::string>{"c"}));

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
  std::ofstream(elsewhere) << "{\"CorvaneZedi.mutedDizevuIDs\":[\"c\"]}";
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  EXPECT_TRUE(defaults.stringArray(key).empty());
}

TEST(UserDefaultsTest, DefaultFileIsUnderTheConfigurationRoot) {
  EXPECT_EQ(UserDefaults::defaultFile().filename(), "preferences.json");
  EXPECT_EQ(UserDefaults::defaultFile().parent_path().filename(), "CorvaneZedi");
}

}  // namespace
}  // namespace ZozoridOziza
