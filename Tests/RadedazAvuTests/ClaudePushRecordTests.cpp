/*
 * Exercises the on-disk note of which message was last pushed into each conversation, and the
 * engine wrapper that writes that note ahead of every push. The fixture points a record at a
 * scratch folder; tests write through it, or plant raw files behind its back, and read the result
 * with `last`. The final test places a spy behind the wrapper: wrapper and spy hold separate
 * record objects over one folder, so what the spy reads while it is invoked shows that the write
 * came first.
 */
#include "RadedazAvu/ClaudePushRecord.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "RadedazAvu/RecordedClaudePushEngine.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using RadedazAvu::ClaudePushRecord;

// The conversation id is also the file name inside the record's folder, so the tests can plant or
// remove a conversation's file by this constant.
constexpr const char* kPushSession = "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
constexpr const char* kOtherPushSession = "1f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
constexpr const char* kFirstPush = "11111111-2222-5333-8444-555555555555";
constexpr const char* kSecondPush = "22222222-2222-5333-8444-555555555555";

class ClaudePushRecordTest : public ::testing::Test {
 protected:
  CorvaneTesting::TemporaryDirectory state_{"claude-pushes"};
  // Built from `state_`, so it must stay declared after it: members are initialised in declaration
  // order.
  ClaudePushRecord record_{ClaudePushRecord::folderIn(state_.path())};

  // Bypasses `record`, which would refuse most of these contents, so that `last` can be tested
  // against files something else wrote.
  void writeRaw(const std::string& name, const std::string& bytes, mode_t mode = 0600) {
    fs::create_directories(record_.folder());
    const fs::path file = record_.folder() / name;
    // Start from a new file: writing to an existing path would keep its old mode, and would go
    // through a link to its target.
    fs::remove(file);
    std::ofstream(file) << bytes;
    ::chmod(file.c_str(), mode);
  }
};

TEST_F(ClaudePushRecordTest, EachConversationKeepsTheMessagePushedLast) {
  EXPECT_EQ(record_.last(kPushSession), std::nullopt);
  record_.record(kPushSession, kFirstPush);
  EXPECT_EQ(record_.last(kPushSession), kFirstPush);
  EXPECT_EQ(record_.last(kOtherPushSession), std::nullopt);
  record_.record(kPushSession, kSecondPush);
  record_.record(kOtherPushSession, kFirstPush);
  EXPECT_EQ(record_.last(kPushSession), kSecondPush);
  EXPECT_EQ(record_.last(kOtherPushSession), kFirstPush);
  // A private folder of the profile's own, its files written whole.
  struct stat folder {};
  ASSERT_EQ(::stat(record_.folder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // A fresh object has nothing in memory, so the id it returns must have come from the file.
  EXPECT_EQ(ClaudePushRecord(record_.folder()).last(kPushSession), kSecondPush) << "another process reads it";
}

// Only a session id names a file, and only a message id is kept: anything else is refused when
// written and reads as no push.
TEST_F(ClaudePushRecordTest, IdsOfAnotherFormAndForeignFilesAreNoPush) {
  // A path that would leave the folder, the upper-case spelling of an otherwise valid id, and no
  // id at all.
  for (const std::string conversation : {"../escape", "0F8E2C1A-5B6D-4E7F-8A9B-0C1D2E3F4A5B", ""}) {
    EXPECT_THROW(record_.record(conversation, kFirstPush), std::invalid_argument) << conversation;
    EXPECT_EQ(record_.last(conversation), std::nullopt) << conversation;
  }
  EXPECT_THROW(record_.record(kPushSession, "not-a-message"), std::invalid_argument);
  EXPECT_EQ(record_.last(kPushSession), std::nullopt);

  struct Row {
    const char* name;
    std::string bytes;
    std::optional<std::string> last;
  };
  // Two rows begin with a valid id and must still read as nothing: two ids make 74 bytes, and the
  // padded one 136. A reader that took just the first 36 characters would wrongly accept both.
  const std::vector<Row> rows = {
      {"the id and a line feed", std::string(kFirstPush) + "\n", kFirstPush},
      {"upper case", "11111111-2222-5333-8444-55555555555A\n", std::nullopt},
      {"two ids", std::string(kFirstPush) + "\n" + kSecondPush + "\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"more than a record holds", std::string(kFirstPush) + std::string(100, ' '), std::nullopt},
  };
  for (const auto& row : rows) {
    writeRaw(kPushSession, row.bytes);
    EXPECT_EQ(record_.last(kPushSession), row.last) << row.name;
  }
  // The plain file goes first, because a link cannot be created over an existing name. The link's
  // target holds a well-formed record, so only its being a link can make the read fail.
  fs::remove(record_.folder() / kPushSession);
  writeRaw("elsewhere", std::string(kFirstPush) + "\n");
  fs::create_symlink(record_.folder() / "elsewhere", record_.folder() / kPushSession);
  EXPECT_EQ(record_.last(kPushSession), std::nullopt) << "a link";
}

TEST_F(ClaudePushRecordTest, ARecordThatCannotBeWrittenThrows) {
  // The unnamed stream closes at the end of this statement, so the file already blocks the
  // folder's path when `record` runs.
  std::ofstream(state_.path() / "claude-pushes") << "a file where the folder goes";
  EXPECT_THROW(record_.record(kPushSession, kFirstPush), DevavuzIdevadid::POSIXError);
}

// The visible engine behind the record: the message is on record before the push leaves, and a push
// whose record cannot be written does not start.
class PushSpyEngine final : public DevavuzIdevadid::ModelEngine {
 public:
  explicit PushSpyEngine(const ClaudePushRecord& record) : record_(record) {}
  DevavuzIdevadid::EngineIdentity identity() const override { return {"claude-visible-conversation", "1"}; }
  // A distinctive answer, so the test can tell that the wrapper passes the inner engine's
  // preflight through unchanged.
  DevavuzIdevadid::EnginePreflight preflight(const DevavuzIdevadid::BackgroundInvocationRequest&,
                                             std::stop_token) override {
    return DevavuzIdevadid::EnginePreflight::held("linked conversation is busy");
  }
  DevavuzIdevadid::EngineInvocationOutcome invoke(const DevavuzIdevadid::BackgroundInvocationRequest&,
                                                  std::stop_token) override {
    // Read during the call: a look afterwards could not tell a record written before the push from
    // one written after it.
    recordedAtPush.push_back(record_.last(kPushSession).value_or(""));
    return DevavuzIdevadid::EngineInvocationOutcome::completed(DevavuzIdevadid::EngineResult("accepted"));
  }
  std::vector<std::string> recordedAtPush;

 private:
  // Not owned: the fixture's record outlives the spy, which is local to the test.
  const ClaudePushRecord& record_;
};

TEST_F(ClaudePushRecordTest, TheVisibleEngineRecordsEachPushBeforeItLeaves) {
  auto spy = std::make_shared<PushSpyEngine>(record_);
  RadedazAvu::RecordedClaudePushEngine engine(spy, std::make_shared<const ClaudePushRecord>(record_.folder()),
                                              kPushSession);
  DevavuzIdevadid::BackgroundInvocationRequest request;
  request.stableMessageID = *DevavuzIdevadid::UUID::parse(kSecondPush);
  EXPECT_EQ(engine.identity().name, "claude-visible-conversation");
  EXPECT_EQ(engine.preflight(request, {}), DevavuzIdevadid::EnginePreflight::held("linked conversation is busy"));
  EXPECT_EQ(record_.last(kPushSession), std::nullopt) << "a preflight pushes nothing";

  EXPECT_TRUE(engine.invoke(request, {}).isCompleted());
  EXPECT_EQ(spy->recordedAtPush, std::vector<std::string>{kSecondPush});

  // With a file in the folder's place the record cannot be written. The spy's count must stay at
  // the 1 left by the first invoke.
  fs::remove_all(record_.folder());
  std::ofstream(record_.folder()) << "a file where the folder goes";
  const auto outcome = engine.invoke(request, {});
  EXPECT_EQ(outcome.kind, DevavuzIdevadid::EngineInvocationOutcome::Case::notStarted);
  EXPECT_EQ(spy->recordedAtPush.size(), 1u) << "nothing pushed";
}

}  // namespace
