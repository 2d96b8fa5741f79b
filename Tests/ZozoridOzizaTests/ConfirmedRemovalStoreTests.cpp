#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/FileModes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/ConfirmedRemovalStore.hpp"

namespace ZozoridOziza::ConfirmedRemovalStoreTesting {
namespace {

using CorvaneTesting::modeOf;

std::string id(char c) { return std::string(32, c); }

// A removal that Ana's device (account 'a', device 'd') confirmed of the AI `ai` of dizevu `dizevu`.
ConfirmedRemoval anas(char dizevu, char ai, std::string aiName = "Codex") {
  return {id('a'), id('d'), id(dizevu), id(ai), "Equipo", std::move(aiName)};
}

std::optional<ConfirmedRemovalStoreError::Case> failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ConfirmedRemovalStoreError& error) {
    return error.kind();
  }
  return std::nullopt;
}

// The same rules for the file store and its in-memory twin: removals come back in the order
// confirmed, one per AI (confirmed again, it keeps its place with what was seen last), only to the
// account and device that confirmed them, and go one by one.
TEST(ConfirmedRemovalStore, KeepsEachOwnersRemovalsInTheOrderConfirmed) {
  CorvaneTesting::TemporaryDirectory temp("corvane-confirmed-removals");
  const struct {
    const char* name;
    std::function<std::shared_ptr<ConfirmedRemovalStoring>()> make;
  } stores[] = {
      {"file", [&] { return std::make_shared<FileConfirmedRemovalStore>(temp.path() / "file"); }},
      {"memory", [] { return std::make_shared<InMemoryConfirmedRemovalStore>(); }},
  };
  for (const auto& row : stores) {
    SCOPED_TRACE(row.name);
    const auto store = row.make();
    EXPECT_TRUE(store->confirmed(id('a'), id('d')).empty());
    store->record(anas('e', '2'));
    store->record(anas('e', '3'));
    store->record(anas('f', '2'));
    // The next account on this computer, and Ana's account on the device she signed in as afresh.
    const ConfirmedRemoval nexts{id('b'), id('c'), id('e'), id('4'), "Equipo", "Claude"};
    const ConfirmedRemoval newDevice{id('a'), id('c'), id('e'), id('5'), "Equipo", "Codex"};
    store->record(nexts);
    store->record(newDevice);
    store->record(anas('e', '2', "Codex de Bruno"));
    EXPECT_EQ(store->confirmed(id('a'), id('d')),
              (std::vector<ConfirmedRemoval>{anas('e', '2', "Codex de Bruno"), anas('e', '3'), anas('f', '2')}));
    EXPECT_EQ(store->confirmed(id('b'), id('c')), std::vector<ConfirmedRemoval>{nexts});
    EXPECT_EQ(store->confirmed(id('a'), id('c')), std::vector<ConfirmedRemoval>{newDevice});

    store->forget(id('b'), id('c'), id('e'), id('2'));  // another owner's key: Ana's stays
    store->forget(id('a'), id('d'), id('e'), id('2'));
    store->forget(id('a'), id('d'), id('e'), id('9'));  // none such: nothing changes
    EXPECT_EQ(store->confirmed(id('a'), id('d')), (std::vector<ConfirmedRemoval>{anas('e', '3'), anas('f', '2')}));
    EXPECT_EQ(store->confirmed(id('b'), id('c')), std::vector<ConfirmedRemoval>{nexts});

    ConfirmedRemoval notAnID = anas('e', '2');
    notAnID.aiID = "Bruno";
    EXPECT_EQ(failureOf([&] { store->record(notAnID); }), ConfirmedRemovalStoreError::Case::malformed);
  }
}

// What a quit leaves is what the next launch reads: the file outlives the store that wrote it, is the
// owner's alone in a private folder, and a file that is not such a list is refused, never rewritten.
TEST(ConfirmedRemovalStore, TheFileOutlivesItsWriterAndAForeignFileIsRefused) {
  CorvaneTesting::TemporaryDirectory temp("corvane-confirmed-removals");
  const auto root = temp.path() / "confirmed-removals";
  FileConfirmedRemovalStore(root).record(anas('e', '2'));
  FileConfirmedRemovalStore(root).record(anas('e', '3'));
  FileConfirmedRemovalStore reader(root);
  EXPECT_EQ(reader.confirmed(id('a'), id('d')), (std::vector<ConfirmedRemoval>{anas('e', '2'), anas('e', '3')}));
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(reader.path()), 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    EXPECT_EQ(entry.path().filename(), "confirmed-removals.json") << "no temporary file is left";
  }

  const struct {
    const char* name;
    std::string text;
    mode_t mode;
  } foreign[] = {
      {"not JSON", "{", 0600},
      {"another version", R"({"version":2,"removals":[]})", 0600},
      {"an entry without its AI", R"({"version":1,"removals":[{"account_id":")" + id('a') + R"("}]})", 0600},
      {"readable by others", R"({"version":1,"removals":[]})", 0644},
  };
  for (const auto& c : foreign) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream(reader.path(), std::ios::binary | std::ios::trunc) << c.text;
    }
    ::chmod(reader.path().c_str(), c.mode);
    EXPECT_EQ(failureOf([&] { reader.confirmed(id('a'), id('d')); }), ConfirmedRemovalStoreError::Case::malformed);
    EXPECT_EQ(failureOf([&] { reader.record(anas('e', '4')); }), ConfirmedRemovalStoreError::Case::malformed);
    std::ifstream in(reader.path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text) << "left as it was";
  }
}

}  // namespace
}  // namespace ZozoridOziza::ConfirmedRemovalStoreTesting
