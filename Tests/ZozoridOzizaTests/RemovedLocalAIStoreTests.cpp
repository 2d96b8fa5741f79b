/*
 * Tests that the list of removed AIs behaves the same on disk and in memory, and that the disk
 * version survives interruption and refuses damaged files. Small helpers build well-formed ids,
 * write a list file with a chosen mode and turn a thrown store error into a value that can be
 * compared. The shared rules run through the common interface, while the file-only tests reopen
 * the same folder with a new store object, so that what they read comes from disk. Each test or
 * table row that needs files works in its own temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/RemovedLocalAIStore.hpp"

namespace ZozoridOziza {
namespace {

// Pads the decimal number with 'a' on the left to 32 characters, so id(12) is thirty 'a's followed
// by "12". Both parts are lowercase hex digits, which keeps the result a well-formed id; a
// negative number would not.
std::string id(int n) {
  std::string text = std::to_string(n);
  return std::string(32 - text.size(), 'a') + text;
}

RemovedLocalAI ai(int dizevu, int n) { return {id(dizevu), id(n)}; }

// Uses lstat, so a symbolic link reports its own mode and not its target's. A failed call gives 0,
// which cannot equal the 0600 or 0700 the tests expect.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
  std::filesystem::create_directories(path.parent_path());
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before chmod runs. The mode is set separately because a newly created file is
  // subject to the umask and an existing one keeps its old mode.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Returns the store's own error by value, or nullopt when the call succeeds. Another exception
// type passes through and fails the test, so nullopt cannot hide it.
std::optional<RemovedLocalAIStoreError> failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const RemovedLocalAIStoreError& error) {
    return error;
  }
  return std::nullopt;
}

// The same rules for the file store and its in-memory twin.
TEST(RemovedLocalAIStore, RecordsOnceForgetsAndKeepsTheNewestWhenFull) {
  CorvaneTesting::TemporaryDirectory temp("corvane-removed-ais");
  const struct {
    const char* name;
    std::function<std::shared_ptr<RemovedLocalAIStoring>()> make;
  } stores[] = {
      {"file", [&] { return std::make_shared<FileRemovedLocalAIStore>(temp.path() / "file"); }},
      {"memory", [] { return std::make_shared<InMemoryRemovedLocalAIStore>(); }},
  };
  for (const auto& row : stores) {
    SCOPED_TRACE(row.name);
    const auto store = row.make();
    EXPECT_TRUE(store->removed().empty());
    store->forget(ai(1, 1));  // nothing listed: nothing happens
    store->record(ai(1, 1));
    store->record(ai(2, 1));  // the same AI in another dizevu is another entry
    // A repeated record neither adds an entry nor moves the old one: moving it to the end would
    // give ai(2, 1), ai(1, 1) below.
    store->record(ai(1, 1));
    EXPECT_EQ(store->removed(), (std::vector<RemovedLocalAI>{ai(1, 1), ai(2, 1)}));
    store->forget(ai(1, 1));
    store->forget(ai(1, 3));
    EXPECT_EQ(store->removed(), std::vector<RemovedLocalAI>{ai(2, 1)});

    // One entry, ai(2, 1), is already listed, so these records make one more than the maximum.
    // Exactly that entry must be dropped, leaving ai(3, 0) in front.
    for (int n = 0; n < static_cast<int>(maximumRemovedLocalAIs); ++n) store->record(ai(3, n));
    const auto full = store->removed();
    ASSERT_EQ(full.size(), maximumRemovedLocalAIs);
    EXPECT_EQ(full.front(), ai(3, 0)) << "the oldest entry went";
    EXPECT_EQ(full.back(), ai(3, static_cast<int>(maximumRemovedLocalAIs) - 1));

    // The first pair has a 31-character id; the second has the right length but an upper-case
    // letter. Both forget and record must check ids, even though forget tolerates a well-formed
    // pair that is not listed.
    for (const RemovedLocalAI& wrong :
         {RemovedLocalAI{id(1).substr(1), id(2)}, RemovedLocalAI{id(1), "A" + id(2).substr(1)}}) {
      EXPECT_THROW(store->record(wrong), RemovedLocalAIStoreError);
      EXPECT_THROW(store->forget(wrong), RemovedLocalAIStoreError);
    }
  }
}

TEST(RemovedLocalAIStore, TheFileIsTheOwnersAloneAndAnotherStoreObjectReadsIt) {
  CorvaneTesting::TemporaryDirectory temp("corvane-removed-ais");
  const auto root = temp.path() / "profile" / "removed-ais";
  FileRemovedLocalAIStore store(root);
  store.forget(ai(1, 1));
  EXPECT_FALSE(std::filesystem::exists(root)) << "forgetting from no list makes no folder";
  store.record(ai(1, 1));
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(store.path()), 0600u);
  EXPECT_EQ(FileRemovedLocalAIStore(root).removed(), std::vector<RemovedLocalAI>{ai(1, 1)});
  // Only the list and its lock: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root))
    names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before comparison; '.' sorts
  // before 'r'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".removed-ais.lock", "removed-ais.json"}));
}

// A change cut off before it replaced the list (a crash, a full disk) leaves the earlier list whole.
TEST(RemovedLocalAIStore, AChangeCutOffBeforeItsReplacementLeavesTheEarlierList) {
  CorvaneTesting::TemporaryDirectory temp("corvane-removed-ais");
  FileRemovedLocalAIStore({temp.path()}).record(ai(1, 1));
  // The second argument is a hook the store runs before it replaces the list. Throwing there
  // stands for the interruption, and the exception must reach the caller unchanged.
  FileRemovedLocalAIStore failing(temp.path(), [] { throw std::runtime_error("cut off"); });
  EXPECT_THROW(failing.record(ai(1, 2)), std::runtime_error);
  EXPECT_THROW(failing.forget(ai(1, 1)), std::runtime_error);
  EXPECT_EQ(FileRemovedLocalAIStore(temp.path()).removed(), std::vector<RemovedLocalAI>{ai(1, 1)});
  // Two files are the list and its lock, so the interrupted changes left no temporary file.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(temp.path())) ++files;
  EXPECT_EQ(files, 2u);
}

// A list that is not what this device wrote is refused, naming its file, and never overwritten: an
// AI it names could otherwise lose its envelopes, or a removed one keep them. Taking an AI off it
// refuses nothing: its readers count no AI as removed, and a connection must not fail for it.
TEST(RemovedLocalAIStore, AFileThatIsNotAPrivateListOfIdPairsIsRefusedAndKept) {
  // The valid text for ai(1, 2). The group-readable case uses it unchanged, so only its mode can
  // be the reason for refusal.
  const std::string good =
      "{\"removed\":[{\"ai_id\":\"" + id(2) + "\",\"dizevu_id\":\"" + id(1) + "\"}],\"version\":1}";
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
  } cases[] = {
      {"readable by the group", good, 0640},
      {"not JSON", "{\"removed\":[", 0600},
      {"another version", "{\"removed\":[],\"version\":2}", 0600},
      {"an id in upper case",
       "{\"removed\":[{\"ai_id\":\"" + std::string(32, 'A') + "\",\"dizevu_id\":\"" + id(1) +
           "\"}],\"version\":1}",
       0600},
      {"an entry without its dizevu", "{\"removed\":[{\"ai_id\":\"" + id(2) + "\"}],\"version\":1}", 0600},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    CorvaneTesting::TemporaryDirectory temp("corvane-removed-ais");
    FileRemovedLocalAIStore store(temp.path());
    writeFile(store.path(), row.text, row.mode);
    for (const auto& failure : {failureOf([&] { store.removed(); }), failureOf([&] { store.record(ai(1, 3)); })}) {
      EXPECT_EQ(failure, RemovedLocalAIStoreError::malformed());
      // The conditional avoids reading an empty optional: if nothing was thrown, an empty path is
      // compared and the check fails normally.
      EXPECT_EQ(failure ? failure->file() : std::filesystem::path(), store.path());
    }
    // One pair is named in some of the texts and the other in none; neither call may throw or
    // alter the file.
    EXPECT_EQ(failureOf([&] { store.forget(ai(1, 2)); }), std::nullopt);
    EXPECT_EQ(failureOf([&] { store.forget(ai(1, 3)); }), std::nullopt);
    std::ifstream in(store.path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), row.text);
  }
}

}  // namespace
}  // namespace ZozoridOziza
