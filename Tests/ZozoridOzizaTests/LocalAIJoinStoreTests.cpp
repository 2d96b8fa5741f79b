#include <gtest/gtest.h>
#include <sys/stat.h>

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
    store->drop(id(2));
    EXPECT_EQ(store->pending(), (std::vector{join(1, 3, AIProvider::claude), join(2, 4)}));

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
// never a token. A file that is not the owner's private file, or breaks the layout, is refused and
// left as it is.
TEST(LocalAIJoinStore, TheFileIsPrivateAndRefusedWhenItIsNot) {
  CorvaneTesting::TemporaryDirectory temp("corvane-joins");
  const auto root = temp.path() / "joins";
  FileLocalAIJoinStore store(root);
  store.keep(join(1, 1));
  EXPECT_EQ(CorvaneTesting::modeOf(root), 0700u);
  EXPECT_EQ(CorvaneTesting::modeOf(store.path()), 0600u);
  const std::string written = readAll(store.path());
  EXPECT_NE(written.find("\"token_sha256\":\"" + id(1, 64) + "\""), std::string::npos) << written;
  EXPECT_EQ(written.find("\"token\""), std::string::npos) << written;

  ::chmod(store.path().c_str(), 0644);
  EXPECT_THROW(store.pending(), LocalAIJoinStoreError);
  EXPECT_THROW(store.keep(join(2, 2)), LocalAIJoinStoreError);
  ::chmod(store.path().c_str(), 0600);
  EXPECT_EQ(store.pending(), std::vector{join(1, 1)});

  for (const char* broken : {"{\"version\":2,\"pending\":[],\"removed_elsewhere\":[]}",
                             "{\"version\":1,\"pending\":[{\"ai_id\":\"x\"}],\"removed_elsewhere\":[]}", "[]"}) {
    SCOPED_TRACE(broken);
    {
      std::ofstream(store.path(), std::ios::binary | std::ios::trunc) << broken;
    }
    const auto failure = [&]() -> std::optional<LocalAIJoinStoreError> {
      try {
        store.noteRemoval({id(5), id(900), "Equipo", AIProvider::codex});
      } catch (const LocalAIJoinStoreError& error) {
        return error;
      }
      return std::nullopt;
    }();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), LocalAIJoinStoreError::Case::malformed);
    EXPECT_EQ(readAll(store.path()), broken);
  }
}

}  // namespace
}  // namespace ZozoridOziza
