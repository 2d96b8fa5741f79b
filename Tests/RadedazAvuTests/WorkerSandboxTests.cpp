/*
 * Checks the private folders in which workers run and the fixed endpoint that stands for
 * background work. prepare() makes a folder named after a message id plus a fresh UUID, and
 * remove() deletes one such folder. removeEnded() takes the message id back out of those names and
 * compares it with ledger entries and a callback that tells which turns still run. The last tests
 * cover how a background endpoint is derived from a registration and recognised again.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "NodeTestSupport.hpp"
#include "RadedazAvu/BackgroundEndpoint.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "RadedazAvu/WorkerSandbox.hpp"
#include "TestSupport/FileModes.hpp"
#include "TestSupport/Unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using namespace NodeTesting;
using RadedazAvu::DizevuNodeError;
namespace Sandbox = RadedazAvu::WorkerSandbox;

using CorvaneTesting::modeOf;

// Passes only when prepare() throws a DizevuNodeError of the case workerStopped. A normal return
// adds a failure, and an exception of another type escapes and fails the calling test.
void expectWorkerStopped(const fs::path& state) {
  try {
    Sandbox::prepare(state, hexID(1));
    ADD_FAILURE() << "prepared";
  } catch (const DizevuNodeError& error) {
    EXPECT_EQ(error.errorCase(), DizevuNodeError::Case::workerStopped);
  }
}

TEST(WorkerSandbox, EachAttemptGetsItsOwnPrivateFolderAndItIsRemovedWithItsContents) {
  CorvaneTesting::TemporaryDirectory temp;
  const fs::path state = temp / "profiles/codex/v1";  // nothing of it exists yet
  const fs::path first = Sandbox::prepare(state, hexID(1));
  // The same message id as before: a second attempt must not share or replace the first one's
  // folder.
  const fs::path second = Sandbox::prepare(state, hexID(1));
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), state / "worker-sandboxes");
  // Private at each level: the sandbox, the folder that holds them and the state folder, all of
  // which prepare() had to create here.
  EXPECT_EQ(modeOf(first), 0700u);
  EXPECT_EQ(modeOf(state / "worker-sandboxes"), 0700u);
  EXPECT_EQ(modeOf(state), 0700u);
  const std::string name = first.filename().string();
  // The message id has 32 characters and the dash is the 33rd, so the UUID starts at index 33.
  // removeEnded() depends on this shape to tell a sandbox from other entries.
  EXPECT_EQ(name.substr(0, 33), hexID(1) + "-");
  EXPECT_TRUE(ZozoridOziza::isCanonicalLowercaseUUID(name.substr(33)));

  // Nested content, because removing just an empty folder would not be enough after a worker has
  // run.
  fs::create_directories(first / "work/deep");
  std::ofstream(first / "work/deep/file") << "x";
  Sandbox::remove(first);
  Sandbox::remove(first);  // already gone: nothing happens
  EXPECT_FALSE(fs::exists(first));
  // It carries the same message id, so removal goes by the exact path and leaves the message's
  // other attempts alone.
  EXPECT_TRUE(fs::exists(second));
}

TEST(WorkerSandbox, AnOpenParentIsNarrowedToTheOwner) {
  CorvaneTesting::TemporaryDirectory temp;
  fs::create_directories(temp / "v1/worker-sandboxes");
  ::chmod((temp / "v1/worker-sandboxes").c_str(), 0755);
  // An existing folder of the right owner is corrected, not refused: 0755 becomes 0700.
  Sandbox::prepare(temp / "v1", hexID(1));
  EXPECT_EQ(modeOf(temp / "v1/worker-sandboxes"), 0700u);
}

TEST(WorkerSandbox, ALinkedParentIsRefusedAndItsTargetLeftUnchanged) {
  CorvaneTesting::TemporaryDirectory temp;
  fs::create_directories(temp / "elsewhere");
  ::chmod((temp / "elsewhere").c_str(), 0755);
  fs::create_directories(temp / "v1");
  fs::create_directory_symlink(temp / "elsewhere", temp / "v1/worker-sandboxes");
  expectWorkerStopped(temp / "v1");
  // An unchanged mode shows that the narrowing did not reach through the link, and the empty
  // folder below shows that no sandbox was made there either.
  EXPECT_EQ(modeOf(temp / "elsewhere"), 0755u);
  EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
}

TEST(WorkerSandbox, AParentThatIsAFileIsRefused) {
  CorvaneTesting::TemporaryDirectory temp;
  fs::create_directories(temp / "v1");
  std::ofstream(temp / "v1/worker-sandboxes") << "x";
  expectWorkerStopped(temp / "v1");
}

TEST(WorkerSandbox, AParentOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  CorvaneTesting::TemporaryDirectory temp;
  fs::create_directories(temp / "v1/worker-sandboxes");
  ASSERT_EQ(::chown((temp / "v1/worker-sandboxes").c_str(), CorvaneTesting::kNobody, CorvaneTesting::kNobody), 0);
  ::chmod((temp / "v1/worker-sandboxes").c_str(), 0755);
  expectWorkerStopped(temp / "v1");
  // Root could have changed this mode, so finding 0755 shows that the owner is checked before
  // anything is narrowed.
  EXPECT_EQ(modeOf(temp / "v1/worker-sandboxes"), 0755u);
}

TEST(WorkerSandbox, AMessageIdThatIsNoHexIdTouchesNothing) {
  CorvaneTesting::TemporaryDirectory temp;
  // In turn: a path that climbs out of the folder, an empty id, 33 digits, and 32 digits with one
  // in upper case. The id becomes part of a folder name, so it must have exactly the canonical
  // form.
  for (const std::string& bad : std::vector<std::string>{"../x", "", hexID(1) + "0", "0000000000000000000000000000000A"}) {
    try {
      Sandbox::prepare(temp / "v1", bad);
      ADD_FAILURE() << bad;
    } catch (const DizevuNodeError& error) {
      EXPECT_EQ(error.errorCase(), DizevuNodeError::Case::malformedLocalMessage) << bad;
    }
  }
  // Not even the state folder was created, so the id is checked before the disk is touched.
  EXPECT_FALSE(fs::exists(temp / "v1"));
}

TEST(WorkerSandbox, AParentThatCannotBeLookedAtStopsAndOneThatCannotBeCreatedPassesTheErrorOn) {
  CorvaneTesting::TemporaryDirectory temp;
  std::ofstream(temp / "file") << "a file where a folder belongs";
  // A regular file stands in the middle of this path, so looking at it fails with an error instead
  // of reporting that nothing is there.
  expectWorkerStopped(temp / "file/v1");

  fs::create_directories(temp / "locked");
  ::chmod((temp / "locked").c_str(), 0500);
  // Root is not held back by mode bits, so this part runs without privileges. Mode 0500 lets the
  // owner look inside `locked` but not create anything in it, so the lookup succeeds and the
  // creation fails with EACCES.
  CorvaneTesting::runUnprivileged({temp.path()}, [&] {
    try {
      Sandbox::prepare(temp / "locked/v1", hexID(1));
      ADD_FAILURE() << "prepared";
    } catch (const DevavuzIdevadid::POSIXError& error) {
      EXPECT_EQ(error.code(), EACCES);
    }
  });
}

// What a crash or a quit leaves behind: the sandboxes of messages whose turns have all ended (or were
// started by a process that is gone) go; one of a message whose turn may still run, or that the
// ledger does not know, stays, and so does anything else in the folder. A message reaches one entry
// per AI of the profile.
TEST(WorkerSandbox, OnlyTheSandboxesOfMessagesWhoseTurnsAllEndedAreRemoved) {
  CorvaneTesting::TemporaryDirectory temp;
  const fs::path state = temp / "v1";
  // "INVOKING-gone" exists only in this table. It is entered in the ledger as INVOKING, and what
  // marks it as gone is that its key is left out of `running`.
  struct Row {
    std::string name;
    std::vector<std::string> states;  // the message's ledger entries
    bool removed;
  };
  const std::vector<Row> rows{
      {"completed", {"COMPLETED"}, true},
      {"parked", {"AMBIGUOUS"}, true},
      {"declined", {"DECLINED"}, true},
      {"before its start", {"PRE_INVOKE"}, false},
      {"started, still running", {"INVOKING"}, false},
      {"started by a process that is gone", {"INVOKING-gone"}, true},
      {"one AI done, another's turn still running", {"COMPLETED", "INVOKING"}, false},
      {"one AI done, another's turn cut off", {"COMPLETED", "INVOKING-gone"}, true},
      {"both AIs done", {"COMPLETED", "AMBIGUOUS"}, true},
      {"unknown to the ledger", {}, false},
  };
  std::vector<DevavuzIdevadid::DeliveryTruthRow> entries;
  std::set<std::string> running;  // the keys whose turn's starter still holds its claim
  std::vector<fs::path> sandboxes;
  std::vector<std::string> expectedRemoved;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = hexID(0x100 + static_cast<int>(i));
    for (std::size_t j = 0; j < rows[i].states.size(); ++j) {
      // Reserves eight keys for each message so that none repeat: row 6 uses 0x130 and 0x131, and
      // row 7 starts at 0x138.
      const std::string key = hashOf(0x100 + static_cast<int>(i * 8 + j));
      const bool gone = rows[i].states[j] == "INVOKING-gone";
      // The ledger entry looks the same whether or not the starter lives, so the callback has to
      // tell the two apart.
      entries.push_back({id, key, gone ? "INVOKING" : rows[i].states[j], std::nullopt});
      if (rows[i].states[j] == "INVOKING") running.insert(key);
    }
    // Prepared for each row, including the one without ledger entries, so that a sandbox of an
    // unknown message exists and can be seen to stay.
    sandboxes.push_back(Sandbox::prepare(state, id));
    fs::create_directories(sandboxes.back() / "work");
    std::ofstream(sandboxes.back() / "work/notes.md") << "what the model wrote";
    if (rows[i].removed) expectedRemoved.push_back(sandboxes.back().filename().string());
  }
  // Not sandboxes, though some are named for a completed message: each stays as it is.
  const fs::path parent = state / "worker-sandboxes";
  // The first row's id, whose only turn is completed. Any entry that passed for a sandbox under
  // this name would be removed.
  const std::string completedID = hexID(0x100);
  fs::create_directories(parent / "notes");
  fs::create_directories(parent / (completedID + "-not-a-uuid"));
  // The name is fully valid here, so being a regular file is the only thing that keeps it.
  std::ofstream(parent / (completedID + "-00000000-0000-4000-8000-000000000001")) << "a file";
  fs::create_directories(temp / "elsewhere");
  std::ofstream(temp / "elsewhere/keep") << "x";
  // A valid name again, but a link to a folder. Following it would delete `keep`, which is checked
  // at the end.
  fs::create_directory_symlink(temp / "elsewhere", parent / (completedID + "-00000000-0000-4000-8000-000000000002"));

  // The callback gets a ledger key and says whether that turn's starter is still there. The view
  // is copied into a string because this set can only be searched with its own key type.
  std::vector<std::string> removed =
      Sandbox::removeEnded(state, entries, [&](std::string_view key) { return running.contains(std::string(key)); });

  // Folder entries are listed in no fixed order, so both lists are sorted before they are
  // compared.
  std::sort(removed.begin(), removed.end());
  std::sort(expectedRemoved.begin(), expectedRemoved.end());
  EXPECT_EQ(removed, expectedRemoved);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(fs::exists(sandboxes[i]), !rows[i].removed) << rows[i].name;
  EXPECT_TRUE(fs::exists(parent / "notes"));
  EXPECT_TRUE(fs::exists(parent / (completedID + "-not-a-uuid")));
  EXPECT_TRUE(fs::exists(parent / (completedID + "-00000000-0000-4000-8000-000000000001")));
  // Looks at the link itself; fs::exists would follow it and report on the target.
  EXPECT_TRUE(fs::is_symlink(parent / (completedID + "-00000000-0000-4000-8000-000000000002")));
  EXPECT_TRUE(fs::exists(temp / "elsewhere/keep"));

  // Nothing to look at: nothing happens. Without a way to tell, every started turn may still run.
  EXPECT_TRUE(Sandbox::removeEnded(temp / "nothing-here", entries).empty());
  // Index 4 is the row "started, still running", whose ledger entry is INVOKING. With no callback
  // given, such an entry must keep its sandbox.
  const fs::path cutOff = Sandbox::prepare(state, hexID(0x100 + 4));
  EXPECT_TRUE(Sandbox::removeEnded(state, entries).empty());
  EXPECT_TRUE(fs::exists(cutOff));
}

// One Codex AI's registration, the same AI as Claude, and another AI of the same dizevu.
struct BackgroundEndpointRegistrations {
  CorvaneRaveded::StoredMCPRegistration codex, claude, other;
};
BackgroundEndpointRegistrations backgroundEndpointRegistrations() {
  // The copies below each change one field, so a difference in the derived endpoint can be traced
  // to the provider or to the AI id.
  CorvaneRaveded::StoredMCPRegistration codex{hexID(1), hexID(2), hexID(3), hexID(4), "equipo",
                                              CorvaneRaveded::AIProvider::codex};
  auto claude = codex;
  claude.provider = CorvaneRaveded::AIProvider::claude;
  auto other = codex;
  other.aiID = hexID(5);
  return {codex, claude, other};
}

TEST(BackgroundEndpoint, OneFixedConversationPerAIInTheProfilesStateFolder) {
  const auto [codex, claude, other] = backgroundEndpointRegistrations();
  auto ollama = codex;
  ollama.provider = CorvaneRaveded::AIProvider::ollamaBeta;

  const auto endpoint = RadedazAvu::BackgroundEndpoint::make(codex, "/data/profiles/codex/v1", 1234);
  EXPECT_EQ(endpoint.provider(), ZozoridOziza::LocalConversationProvider::codex);
  EXPECT_EQ(endpoint.workspace(), "/data/profiles/codex/v1");
  EXPECT_EQ(endpoint.label(), "Automatic secure worker");
  EXPECT_EQ(endpoint.observedAt(), 1234u);
  EXPECT_FALSE(endpoint.providerMessageID());
  // Another folder and another time give the same conversation, so stored messages keep their
  // place when the profile moves.
  EXPECT_EQ(endpoint.conversationID(), RadedazAvu::BackgroundEndpoint::make(codex, "/x", 9).conversationID());
  // The provider does not enter the id either: one AI has the same conversation under Codex and
  // Claude, while another AI gets its own.
  EXPECT_EQ(endpoint.conversationID(), RadedazAvu::BackgroundEndpoint::make(claude, "/x", 9).conversationID());
  EXPECT_NE(endpoint.conversationID(), RadedazAvu::BackgroundEndpoint::make(other, "/x", 9).conversationID());
  EXPECT_EQ(RadedazAvu::BackgroundEndpoint::make(claude, "/x", 9).provider(),
            ZozoridOziza::LocalConversationProvider::claude);
  // An endpoint has no provider of its own for this one, so it is filed under codex.
  EXPECT_EQ(RadedazAvu::BackgroundEndpoint::make(ollama, "/x", 9).provider(),
            ZozoridOziza::LocalConversationProvider::codex);
  // Pins the derivation itself: the SHA-256 of "background:" and the AI id, turned into a stable
  // message id in lower case. Changing the prefix or a step would give each AI a new conversation,
  // and its stored endpoints would no longer be recognised.
  const std::string digest = DevavuzIdevadid::InvocationIdentity::sha256Hex("background:" + hexID(3));
  EXPECT_EQ(endpoint.conversationID(), DevavuzIdevadid::InvocationIdentity::stableMessageID(digest).lowercaseString());
  // A workspace of 5,000 characters is refused by the endpoint, and make() lets that error through
  // to its caller.
  EXPECT_THROW(RadedazAvu::BackgroundEndpoint::make(codex, std::string(5000, 'w'), 1),
               ZozoridOziza::ConversationRouteError);
}

// Recognised by provider and id, whatever folder, label and time it was stored with.
TEST(BackgroundEndpoint, TheAIsOwnEndpointIsRecognisedByProviderAndConversation) {
  const auto [codex, claude, other] = backgroundEndpointRegistrations();
  const auto own = RadedazAvu::BackgroundEndpoint::make(codex, "/data/profiles/codex/v1", 1234);
  using ZozoridOziza::LocalConversationEndpoint;
  using ZozoridOziza::LocalConversationProvider;
  // All rows are compared with the codex registration. The second changes folder, label and time
  // and still matches. The others change the provider, the AI or the conversation id, and one such
  // difference is enough to fail.
  const std::vector<std::pair<LocalConversationEndpoint, bool>> rows{
      {own, true},
      {LocalConversationEndpoint(LocalConversationProvider::codex, own.conversationID(), "/old/place/v1", "Otra", 9,
                                 std::nullopt),
       true},
      {LocalConversationEndpoint(LocalConversationProvider::claude, own.conversationID(), own.workspace(),
                                 own.label(), 9, std::nullopt),
       false},
      {RadedazAvu::BackgroundEndpoint::make(other, own.workspace(), 1234), false},
      {LocalConversationEndpoint(LocalConversationProvider::codex, "11111111-1111-4111-8111-111111111111",
                                 own.workspace(), own.label(), 1234, std::nullopt),
       false},
  };
  for (const auto& [endpoint, expected] : rows) {
    EXPECT_EQ(RadedazAvu::BackgroundEndpoint::isOf(endpoint, codex), expected) << endpoint.conversationID();
  }
  // The Claude endpoint shares its conversation id with the Codex one and is accepted here, so the
  // provider expected is the one in the registration passed in.
  EXPECT_TRUE(RadedazAvu::BackgroundEndpoint::isOf(RadedazAvu::BackgroundEndpoint::make(claude, "/x", 1), claude));
}

}  // namespace
