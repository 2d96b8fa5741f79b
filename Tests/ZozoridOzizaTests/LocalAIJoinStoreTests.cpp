#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TestSupport/FileModes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/LocalAIJoinStore.hpp"

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::AIProvider;

std::string id(int n, std::size_t length = 32) {
  std::string text = std::to_string(n);
  return std::string(length - text.size(), 'a') + text;
}

PendingLocalAIJoin join(int token, int ai, AIProvider provider = AIProvider::codex) {
  return {id(token, 64), id(ai), id(900), "Equipo J9", provider, 4'000'000'000};
}

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The same rules for the file store and its in-memory twin: a join is kept once per invitation and
// provider, dropped by its AI, and a removal is told once, whatever form of the name asks for it.
TEST(LocalAIJoinStore, KeepsOneJoinPerInvitationAndTellsARemovalOnce) {
  CorvaneTesting::TemporaryDirectory temp("corvane-joins");
  const struct {
    const char* name;
    std::function<std::shared_ptr<LocalAIJoinStoring>()> make;
  } stores[] = {
      {"file", [&] { return std::make_shared<FileLocalAIJoinStore>(temp.path() / "file"); }},
      {"memory", [] { return std::make_shared<InMemoryLocalAIJoinStore>(); }},
  };
  for (const auto& row : stores) {
    SCOPED_TRACE(row.name);
    const auto store = row.make();
    EXPECT_TRUE(store->pending().empty());
    EXPECT_NO_THROW(store->drop(id(1)));

    store->keep(join(1, 1));
    store->keep(join(1, 2));                      // the same invitation again: replaced
    store->keep(join(1, 3, AIProvider::claude));  // another provider's join of it: its own
    store->keep(join(2, 4));
    EXPECT_EQ(store->pending(), (std::vector{join(1, 2), join(1, 3, AIProvider::claude), join(2, 4)}));
    // Once accepted, the roster epoch it was signed on is kept with it; a record without one reads as
    // none.
    PendingLocalAIJoin accepted = join(2, 4);
    accepted.acceptedOnEpoch = 7;
    store->keep(accepted);
    EXPECT_EQ(store->pending(), (std::vector{join(1, 2), join(1, 3, AIProvider::claude), accepted}));
    // So is a join whose roster moved on without it.
    accepted.overtaken = true;
    store->keep(accepted);
    EXPECT_EQ(store->pending(), (std::vector{join(1, 2), join(1, 3, AIProvider::claude), accepted}));
    store->drop(id(2));
    EXPECT_EQ(store->pending(), (std::vector{join(1, 3, AIProvider::claude), accepted}));

    // "é" precomposed is noted; the name with a combining accent takes it, once.
    const LocalAIRemovedElsewhere removal{id(5), id(900), "Caf\u00e9", AIProvider::codex};
    store->noteRemoval(removal);
    EXPECT_EQ(store->takeRemoval("Cafe\u0301", AIProvider::claude), std::nullopt);
    EXPECT_EQ(store->takeRemoval("Cafe\u0301", AIProvider::codex), removal);
    EXPECT_EQ(store->takeRemoval("Caf\u00e9", AIProvider::codex), std::nullopt);
    EXPECT_TRUE(store->removedElsewhere().empty());

    // What breaks the layout is refused before anything is kept.
    PendingLocalAIJoin bad = join(3, 6);
    bad.tokenDigest = "not a digest";
    EXPECT_THROW(store->keep(bad), LocalAIJoinStoreError);
    EXPECT_EQ(store->pending().size(), 2u);
  }
}

// The file is the owner's alone, in a folder of the owner's alone; it holds the token's digest,
// never a token.
TEST(LocalAIJoinStore, TheFileIsPrivateAndHoldsNoToken) {
  CorvaneTesting::TemporaryDirectory temp("corvane-joins");
  const auto root = temp.path() / "joins";
  FileLocalAIJoinStore store(root);
  store.keep(join(1, 1));
  EXPECT_EQ(CorvaneTesting::modeOf(root), 0700u);
  EXPECT_EQ(CorvaneTesting::modeOf(store.path()), 0600u);
  const std::string written = readAll(store.path());
  EXPECT_NE(written.find("\"token_sha256\":\"" + id(1, 64) + "\""), std::string::npos) << written;
  EXPECT_EQ(written.find("\"token\""), std::string::npos) << written;
  EXPECT_TRUE(store.takeSetAside().empty());
}

// What the file holds helps a join and never stands in its way: a file that cannot be read as the
// owner's private record is set aside beside it, kept as it was, and the store goes on empty,
// whichever call meets it first. The set-aside file is named once.
TEST(LocalAIJoinStore, ADamagedFileIsSetAsideAndTheStoreGoesOn) {
  const auto write = [](const std::filesystem::path& file, const std::string& bytes, mode_t mode) {
    std::filesystem::remove(file);
    std::ofstream(file, std::ios::binary) << bytes;
    ::chmod(file.c_str(), mode);
  };
  const std::string intact = "{\"pending\":[],\"removed_elsewhere\":[],\"version\":1}";
  const struct {
    const char* name;
    std::function<bool(const std::filesystem::path& file)> damage;  // false: cannot be made here
  } cases[] = {
      {"not JSON", [&](const auto& file) { write(file, "{\"pending\":[", 0600); return true; }},
      {"empty", [&](const auto& file) { write(file, "", 0600); return true; }},
      {"a version that is not a number",
       [&](const auto& file) { write(file, "{\"pending\":[],\"removed_elsewhere\":[],\"version\":\"1\"}", 0600); return true; }},
      {"another version", [&](const auto& file) { write(file, "{\"pending\":[],\"removed_elsewhere\":[],\"version\":2}", 0600); return true; }},
      {"an entry that breaks the layout",
       [&](const auto& file) {
         write(file, "{\"pending\":[{\"ai_id\":\"x\"}],\"removed_elsewhere\":[],\"version\":1}", 0600);
         return true;
       }},
      {"not an object", [&](const auto& file) { write(file, "[]", 0600); return true; }},
      {"readable by others", [&](const auto& file) { write(file, intact, 0644); return true; }},
      {"a FIFO", [](const auto& file) {
         std::filesystem::remove(file);
         return ::mkfifo(file.c_str(), 0600) == 0;
       }},
      {"a link to a private file", [&](const auto& file) {
         write(file.parent_path() / "elsewhere.json", intact, 0600);
         std::filesystem::remove(file);
         std::filesystem::create_symlink(file.parent_path() / "elsewhere.json", file);
         return true;
       }},
      {"another user's", [&](const auto& file) {
         write(file, intact, 0600);
         return ::chown(file.c_str(), ::geteuid() + 1000, static_cast<gid_t>(-1)) == 0;
       }},
  };
  // Each call the store offers, as the first to meet the damage.
  const struct {
    const char* name;
    std::function<void(FileLocalAIJoinStore&)> call;
    std::vector<PendingLocalAIJoin> pendingAfter;
  } calls[] = {
      {"pending", [](auto& store) { EXPECT_TRUE(store.pending().empty()); }, {}},
      {"removedElsewhere", [](auto& store) { EXPECT_TRUE(store.removedElsewhere().empty()); }, {}},
      {"takeRemoval",
       [](auto& store) { EXPECT_EQ(store.takeRemoval("Equipo J9", AIProvider::codex), std::nullopt); }, {}},
      {"drop", [](auto& store) { store.drop(id(1)); }, {}},
      {"keep", [](auto& store) { store.keep(join(2, 2)); }, {join(2, 2)}},
      {"noteRemoval", [](auto& store) { store.noteRemoval({id(5), id(900), "Equipo", AIProvider::codex}); }, {}},
  };
  for (const auto& damaged : cases) {
    for (const auto& first : calls) {
      SCOPED_TRACE(std::string(damaged.name) + ", met by " + first.name);
      CorvaneTesting::TemporaryDirectory temp("corvane-joins");
      FileLocalAIJoinStore store(temp.path() / "joins");
      store.keep(join(1, 1));
      // Giving a file to another user needs the privilege to.
      if (!damaged.damage(store.path())) continue;
      struct stat before {};
      ASSERT_EQ(::lstat(store.path().c_str(), &before), 0);

      first.call(store);
      EXPECT_EQ(store.pending(), first.pendingAfter);
      const auto aside = store.takeSetAside();
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(aside[0].parent_path(), store.path().parent_path());
      EXPECT_EQ(aside[0].filename().string().rfind("local-ai-joins.json.damaged-", 0), 0u) << aside[0];
      // The very file, untouched.
      struct stat kept {};
      ASSERT_EQ(::lstat(aside[0].c_str(), &kept), 0);
      EXPECT_EQ(kept.st_ino, before.st_ino);
      EXPECT_EQ(kept.st_mode, before.st_mode);
      EXPECT_TRUE(store.takeSetAside().empty());

      // From then on it keeps and drops as ever.
      store.keep(join(3, 3));
      const auto pending = store.pending();
      EXPECT_NE(std::find(pending.begin(), pending.end(), join(3, 3)), pending.end());
      EXPECT_EQ(CorvaneTesting::modeOf(store.path()), 0600u);
      EXPECT_TRUE(store.takeSetAside().empty());
    }
  }
}

}  // namespace
}  // namespace ZozoridOziza
