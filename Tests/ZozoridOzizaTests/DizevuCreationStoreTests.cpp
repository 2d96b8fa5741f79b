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
    EXPECT_FALSE(store->pending("Caf\u00e9", AIProvider::codex));
    EXPECT_NO_THROW(store->drop(aiID(1)));

    store->keep({aiID(1), "Caf\u00e9", AIProvider::codex});
    store->keep({aiID(2), "Cafe\u0301", AIProvider::codex});  // the same name, its other form: replaced
    store->keep({aiID(3), "Caf\u00e9", AIProvider::claude});
    EXPECT_EQ(store->pending("Caf\u00e9", AIProvider::codex), (PendingDizevuCreation{aiID(2), "Cafe\u0301", AIProvider::codex}));
    EXPECT_EQ(store->pending("Cafe\u0301", AIProvider::claude)->aiID, aiID(3));
    EXPECT_FALSE(store->pending("Otro", AIProvider::codex));

    store->drop(aiID(2));
    EXPECT_FALSE(store->pending("Caf\u00e9", AIProvider::codex));
    EXPECT_EQ(store->pending("Caf\u00e9", AIProvider::claude)->aiID, aiID(3));
    EXPECT_THROW(store->keep({"not an id", "Caf\u00e9", AIProvider::codex}), DizevuCreationStoreError);
  }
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
    store.keep({aiID(1), "Equipo", AIProvider::codex});
    fs::remove(store.path());
    row.spoil(store.path());

    EXPECT_FALSE(store.pending("Equipo", AIProvider::codex));
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.path().filename().string().rfind("dizevu-creations.json.damaged-", 0) == 0) ++aside;
    }
    EXPECT_EQ(aside, 1u);
    store.keep({aiID(2), "Equipo", AIProvider::codex});
    EXPECT_EQ(store.pending("Equipo", AIProvider::codex)->aiID, aiID(2));
  }
}

}  // namespace
}  // namespace ZozoridOziza
