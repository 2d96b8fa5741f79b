#include "ZozoridOziza/DizevuCreationStore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "TestSupport/TemporaryDirectory.hpp"

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::AIProvider;
namespace fs = std::filesystem;

std::string aiID(int n) {
  std::string text = std::to_string(n);
  return std::string(32 - text.size(), 'a') + text;
}

const AccountRecordsOwner anaCreator{std::string(32, '1'), std::string(32, '2')};

// The same rules for the file store and its in-memory twin: one creation per name (whatever form of
// it) and provider, the later replacing the earlier, dropped by its AI.
TEST(DizevuCreationStore, KeepsOneCreationPerNameAndProvider) {
  CorvaneTesting::TemporaryDirectory temp("corvane-creations");
  const struct {
    const char* name;
    std::function<std::shared_ptr<DizevuCreationStoring>()> make;
  } stores[] = {
      {"file", [&] { return std::make_shared<FileDizevuCreationStore>(temp.path() / "file"); }},
      {"memory", [] { return std::make_shared<InMemoryDizevuCreationStore>(); }},
  };
  for (const auto& row : stores) {
    SCOPED_TRACE(row.name);
    const auto store = row.make();
    EXPECT_FALSE(store->pending("Caf\u00e9", AIProvider::codex, anaCreator));
    EXPECT_NO_THROW(store->drop(aiID(1)));

    store->keep({aiID(1), "Caf\u00e9", AIProvider::codex, anaCreator});
    store->keep({aiID(2), "Cafe\u0301", AIProvider::codex, anaCreator});  // the same name, its other form: replaced
    store->keep({aiID(3), "Caf\u00e9", AIProvider::claude, anaCreator});
    EXPECT_EQ(store->pending("Caf\u00e9", AIProvider::codex, anaCreator), (PendingDizevuCreation{aiID(2), "Cafe\u0301", AIProvider::codex, anaCreator}));
    EXPECT_EQ(store->pending("Cafe\u0301", AIProvider::claude, anaCreator)->aiID, aiID(3));
    EXPECT_FALSE(store->pending("Otro", AIProvider::codex, anaCreator));

    store->drop(aiID(2));
    EXPECT_FALSE(store->pending("Caf\u00e9", AIProvider::codex, anaCreator));
    EXPECT_EQ(store->pending("Caf\u00e9", AIProvider::claude, anaCreator)->aiID, aiID(3));
    EXPECT_THROW(store->keep({"not an id", "Caf\u00e9", AIProvider::codex, anaCreator}), DizevuCreationStoreError);
  }
}

// A creation is the account's and device's that began it: another account, or the same account on
// the device it became after signing in again, of the same name and provider never takes it up (it
// would finish, or collide with, a dizevu of the first account), and keeps its own beside it. A
// record kept before creations named their owner is nobody's, and a creation without an owner is
// not kept.
TEST(DizevuCreationStore, AnotherAccountOrDeviceNeverTakesUpACreation) {
  CorvaneTesting::TemporaryDirectory temp("corvane-creations");
  const AccountRecordsOwner brunoCreator{std::string(32, '3'), std::string(32, '4')};
  const AccountRecordsOwner anaCreatorAgain{anaCreator.accountID, std::string(32, '5')};
  const struct {
    const char* name;
    std::function<std::shared_ptr<DizevuCreationStoring>()> make;
  } stores[] = {
      {"file", [&] { return std::make_shared<FileDizevuCreationStore>(temp.path() / "file"); }},
      {"memory", [] { return std::make_shared<InMemoryDizevuCreationStore>(); }},
  };
  for (const auto& row : stores) {
    SCOPED_TRACE(row.name);
    const auto store = row.make();
    store->keep({aiID(1), "Equipo", AIProvider::codex, anaCreator});
    EXPECT_FALSE(store->pending("Equipo", AIProvider::codex, brunoCreator));
    EXPECT_FALSE(store->pending("Equipo", AIProvider::codex, anaCreatorAgain));
    EXPECT_FALSE(store->pending("Equipo", AIProvider::codex, {}));
    store->keep({aiID(2), "Equipo", AIProvider::codex, brunoCreator});
    EXPECT_EQ(store->pending("Equipo", AIProvider::codex, anaCreator)->aiID, aiID(1)) << "not replaced by another's";
    EXPECT_EQ(store->pending("Equipo", AIProvider::codex, brunoCreator)->aiID, aiID(2));
    EXPECT_THROW(store->keep({aiID(3), "Otro", AIProvider::codex, {}}), DizevuCreationStoreError);
    EXPECT_THROW(store->keep({aiID(3), "Otro", AIProvider::codex, {"x", anaCreator.deviceID}}), DizevuCreationStoreError);
  }

  // Written by a build that kept no owner: read, kept, and taken up by nobody.
  const fs::path root = temp.path() / "legacy";
  FileDizevuCreationStore store(root);
  store.keep({aiID(9), "Otro", AIProvider::codex, anaCreator});
  std::ofstream(store.path(), std::ios::trunc)
      << R"({"creations":[{"ai_id":")" << aiID(1) << R"(","dizevu_name":"Equipo","provider":"CODEX"}],"version":1})";
  EXPECT_FALSE(store.pending("Equipo", AIProvider::codex, anaCreator));
  store.keep({aiID(2), "Equipo", AIProvider::codex, anaCreator});
  EXPECT_EQ(store.pending("Equipo", AIProvider::codex, anaCreator)->aiID, aiID(2));
  store.drop(aiID(2));
  EXPECT_FALSE(store.pending("Equipo", AIProvider::codex, anaCreator));
  std::ifstream file(store.path());
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(aiID(1)), std::string::npos) << "the ownerless record stays, untouched: " << text;
}

// A file that is not what the store writes (damaged, not private, not a regular file) stands in the
// way of nothing: it is set aside, kept beside for a look, and read as holding no creation.
TEST(DizevuCreationStore, AFileThatIsNotTheStoresIsSetAsideAndReadAsEmpty) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"not JSON", [](const fs::path& file) { std::ofstream(file) << "{\"creations\":["; }},
      {"another version",
       [](const fs::path& file) { std::ofstream(file) << R"({"creations":[],"version":"1"})"; }},
      {"an id that is none",
       [](const fs::path& file) {
         std::ofstream(file) << R"({"creations":[{"ai_id":"x","dizevu_name":"Equipo","provider":"CODEX"}],"version":1})";
       }},
      {"readable by others",
       [](const fs::path& file) {
         std::ofstream(file) << R"({"creations":[],"version":1})";
         fs::permissions(file, fs::perms::others_read, fs::perm_options::add);
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    CorvaneTesting::TemporaryDirectory temp("corvane-creations");
    const fs::path root = temp.path() / "store";
    FileDizevuCreationStore store(root);
    store.keep({aiID(1), "Equipo", AIProvider::codex, anaCreator});
    fs::remove(store.path());
    row.spoil(store.path());

    EXPECT_FALSE(store.pending("Equipo", AIProvider::codex, anaCreator));
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.path().filename().string().rfind("dizevu-creations.json.damaged-", 0) == 0) ++aside;
    }
    EXPECT_EQ(aside, 1u);
    store.keep({aiID(2), "Equipo", AIProvider::codex, anaCreator});
    EXPECT_EQ(store.pending("Equipo", AIProvider::codex, anaCreator)->aiID, aiID(2));
  }
}

}  // namespace
}  // namespace ZozoridOziza
