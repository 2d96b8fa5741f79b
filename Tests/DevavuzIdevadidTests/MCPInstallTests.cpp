/*
 * Runs installs, rollbacks and crash recovery against real files in a temporary home, with a store
 * that counts reads and writes and can interfere before either. An install plans all targets
 * first, then for each one journals a prepared record, writes the entry, reads the file back to
 * verify it and marks the record committed. The tests hit the gaps between these steps by acting
 * on a chosen read or write count. The journal record is what later tells our entry from a foreign
 * one, so most cases check the file and the record together.
 */
#include "DevavuzIdevadid/MCPInstall.hpp"

#include <gtest/gtest.h>

#include "DevavuzIdevadid/AtomicFile.hpp"

#include "Helpers/InstallFixtures.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace DevavuzIdevadid {
namespace {

using CorvaneTesting::TemporaryDirectory;
using DevavuzIdevadidTesting::FaultInjectingConfigFileStore;
using DevavuzIdevadidTesting::InjectedWriteFailure;
using DevavuzIdevadidTesting::parseFile;
using DevavuzIdevadidTesting::readFile;
using DevavuzIdevadidTesting::writeFile;
using Prior = MCPInstallPlan::PriorState;

using DevavuzIdevadidTesting::registration;
using DevavuzIdevadidTesting::movedRegistration;
// Order matters: the Claude Code file is installed first, so the tests below make the desktop
// target fail when they need a first target that has to be rolled back.
const std::vector<MCPConfigTarget> bothTargets{MCPConfigTarget::claudeCodeUserScope, MCPConfigTarget::claudeDesktop};

// Members are initialised in the order they are declared. home_ has to come first because the
// paths and the journal are built from it, and store_ and journal_ have to precede the session
// that receives them.
class MCPInstallTest : public ::testing::Test {
 protected:
  TemporaryDirectory home_;
  AssistantHome where_ = AssistantHome::at(home_.path());
  std::shared_ptr<FaultInjectingConfigFileStore> store_ = std::make_shared<FaultInjectingConfigFileStore>();
  MCPInstallJournal journal_{home_ / "support" / "mcp-install-journal"};
  MCPInstallSession session_{store_, journal_};
  std::filesystem::path claudeCode_ = home_ / ".claude.json";
  std::filesystem::path desktop_ = home_ / ".config" / "Claude" / "claude_desktop_config.json";

  JSONValue codeEntry(const MCPShimRegistration& r = registration) const {
    return entryValue(MCPConfigTarget::claudeCodeUserScope, r);
  }
  JSONValue desktopEntry(const MCPShimRegistration& r = registration) const {
    return entryValue(MCPConfigTarget::claudeDesktop, r);
  }
  // Planning alone counts as one read of the target's file, which matters to hooks that compare
  // the read count.
  MCPInstallPlan plan(MCPConfigTarget target, const MCPShimRegistration& r = registration) const {
    return session_.planner().plan(target, r, where_);
  }
  // Reads from disk directly, not through the store, so checks made with it leave the read counts
  // alone.
  std::optional<JSONValue> fileEntry(const std::filesystem::path& file) const {
    return MCPInstaller::entry("corvane", DevavuzIdevadidTesting::readFile(file));
  }
  // Returns the error so that a test can compare kind and text together. When nothing is thrown
  // the failure is recorded first, and the stalePlan("none") value is there because the function
  // must return something. Exceptions of other types pass through.
  template <typename Action>
  MCPInstallError installError(Action action) const {
    try {
      action();
    } catch (const MCPInstallError& error) {
      return error;
    }
    ADD_FAILURE() << "no MCPInstallError";
    return MCPInstallError::stalePlan("none");
  }
};

TEST_F(MCPInstallTest, AFreshHomeGetsBothFilesAndCommittedRecordsWithNoPrior) {
  const MCPInstallReport report = session_.installAll(bothTargets, registration, where_);
  EXPECT_EQ(report.applied, (std::map<MCPConfigTarget, MCPInstallOutcome>{
                                {MCPConfigTarget::claudeCodeUserScope, MCPInstallOutcome::installed},
                                {MCPConfigTarget::claudeDesktop, MCPInstallOutcome::installed}}));
  EXPECT_EQ(parseFile(claudeCode_), JSONValue::object({{"mcpServers", JSONValue::object({{"corvane", codeEntry()}})}}));
  EXPECT_EQ(parseFile(desktop_), JSONValue::object({{"mcpServers", JSONValue::object({{"corvane", desktopEntry()}})}}));
  for (const MCPConfigTarget target : bothTargets) {
    const auto record = journal_.record(target);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, MCPInstallPhase::committed);
    // No prior entry is recorded, which later makes an uninstall take the entry out instead of
    // putting a value back.
    EXPECT_EQ(record->priorEntry, std::nullopt);
    EXPECT_EQ(record->configFile, configFile(target, where_).string());
  }
}

TEST_F(MCPInstallTest, AnEmptyTargetListTouchesNothing) {
  EXPECT_TRUE(session_.installAll({}, registration, where_).applied.empty());
  EXPECT_TRUE(store_->writeLog.empty());
  // With no targets even the journal directory is not created.
  EXPECT_FALSE(std::filesystem::exists(journal_.rootDirectory()));
}

TEST_F(MCPInstallTest, APlanningFailureOfAnyTargetWritesNothing) {
  std::filesystem::create_directories(desktop_.parent_path());
  // The broken file belongs to the second target. That the first target's file is absent
  // afterwards shows that both plans are computed before the first write.
  writeFile(desktop_, "not json");
  const MCPInstallError error = installError([&] { session_.installAll(bothTargets, registration, where_); });
  EXPECT_EQ(error, MCPInstallError::corruptConfiguration("existing file is not JSON"));
  EXPECT_FALSE(std::filesystem::exists(claudeCode_));
  EXPECT_EQ(readFile(desktop_), "not json");
  EXPECT_FALSE(std::filesystem::exists(journal_.rootDirectory()));
}

TEST_F(MCPInstallTest, ForeignContentIsKeptWithItsKindsAndAForeignEntryComesBackOnRollback) {
  // The values are picked to expose a lossy rewrite: 1.0 next to the integer 3, a null inside an
  // array, a second server, and a foreign "corvane" entry with a member ours does not have.
  const std::string original =
      R"({"zeta":{"ratio":1.0,"n":3,"flags":[true,null]},"mcpServers":{"other":{"command":"o"},"corvane":{"command":"theirs","port":8080}}})";
  writeFile(claudeCode_, original);
  const MCPInstallPlan planned = plan(MCPConfigTarget::claudeCodeUserScope);
  const MCPInstallResult result = session_.installer().applyVerified(planned);
  ASSERT_TRUE(result.receipt);

  const std::string written = readFile(claudeCode_);
  // The input has "zeta" first and the output has "mcpServers" first, so member order is not kept.
  // This is why later checks compare parsed values and not text.
  EXPECT_LT(written.find("\"mcpServers\""), written.find("\"zeta\""));
  const JSONValue after = JSONValue::parse(written);
  // 1.0 has to stay a real number; written back as 1 it would be read as an integer and change
  // kind for the file's owner.
  EXPECT_EQ(after.member("zeta")->member("ratio")->kind(), JSONValue::Kind::real);
  EXPECT_EQ(after.member("zeta")->member("n")->kind(), JSONValue::Kind::integer);
  EXPECT_EQ(*after.member("zeta"), *JSONValue::parse(original).member("zeta"));
  EXPECT_EQ(*after.member("mcpServers")->member("corvane"), codeEntry());
  // The replaced value is kept whole in the journal, from where an uninstall in a later run can
  // restore it.
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope)->priorEntry,
            JSONValue::parse(R"({"command":"theirs","port":8080})"));

  EXPECT_EQ(session_.installer().rollback(*result.receipt), MCPRollbackOutcome::rolledBack);
  EXPECT_EQ(parseFile(claudeCode_), JSONValue::parse(original));
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope), std::nullopt);
  // Repeating a rollback with the same receipt is harmless: the file already holds the prior
  // value, so the outcome says so and nothing is thrown.
  EXPECT_EQ(session_.installer().rollback(*result.receipt), MCPRollbackOutcome::alreadyRolledBack);
}

TEST_F(MCPInstallTest, ReinstallingKeepsWhatTheFirstInstallReplaced) {
  writeFile(claudeCode_, R"({"mcpServers":{"corvane":"theirs"}})");
  session_.installAll({MCPConfigTarget::claudeCodeUserScope}, registration, where_);
  const std::string firstBytes = readFile(claudeCode_);
  // A baseline for the count, since the first install already wrote the file once.
  const int writesBefore = store_->writes(claudeCode_);

  // The same entry again: nothing written, and the record still names the foreign value.
  const auto again = session_.installAll({MCPConfigTarget::claudeCodeUserScope}, registration, where_);
  EXPECT_EQ(again.applied.at(MCPConfigTarget::claudeCodeUserScope), MCPInstallOutcome::alreadyInstalled);
  EXPECT_EQ(store_->writes(claudeCode_), writesBefore);
  EXPECT_EQ(readFile(claudeCode_), firstBytes);
  auto record = journal_.record(MCPConfigTarget::claudeCodeUserScope);
  EXPECT_EQ(record->phase, MCPInstallPhase::committed);
  EXPECT_EQ(record->priorEntry, JSONValue::string("theirs"));

  // The application moved: our own earlier entry is replaced, and the foreign value stays the prior.
  session_.installAll({MCPConfigTarget::claudeCodeUserScope}, movedRegistration, where_);
  record = journal_.record(MCPConfigTarget::claudeCodeUserScope);
  EXPECT_EQ(record->installedEntry, codeEntry(movedRegistration));
  // Had the second install recorded our own first entry as the prior, an uninstall would put that
  // stale entry back and "theirs" would be lost.
  EXPECT_EQ(record->priorEntry, JSONValue::string("theirs"));
}

TEST_F(MCPInstallTest, AnIdenticalEntryWithoutOurRecordStaysTheirs) {
  // The user's file already holds exactly the value we would install, and the journal is empty.
  writeFile(claudeCode_, JSONValue::object({{"mcpServers", JSONValue::object({{"corvane", codeEntry()}})}}).serialized());
  const auto report = session_.installAll({MCPConfigTarget::claudeCodeUserScope}, registration, where_);
  EXPECT_EQ(report.applied.at(MCPConfigTarget::claudeCodeUserScope), MCPInstallOutcome::alreadyInstalled);
  EXPECT_EQ(store_->writes(claudeCode_), 0);
  // The record names the equal value as its prior. An empty prior would claim that the entry was
  // absent before us, and removing it later would delete something the user had put there.
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope)->priorEntry, codeEntry());
}

TEST_F(MCPInstallTest, AnEntryChangedAfterPlanningMakesThePlanStaleAndLeavesTheJournalAsItWas) {
  writeFile(claudeCode_, R"({"theme":"dark"})");
  // In an install the first read of a file is the plan and the second is the check just before the
  // write. Changing the file at count 2 therefore lands between planning and writing.
  store_->beforeRead = [&](const std::filesystem::path& file, int count) {
    if (file == claudeCode_ && count == 2) writeFile(claudeCode_, R"({"theme":"dark","mcpServers":{"corvane":"late"}})");
  };
  const MCPInstallError error =
      installError([&] { session_.installAll({MCPConfigTarget::claudeCodeUserScope}, registration, where_); });
  EXPECT_EQ(error, MCPInstallError::stalePlan(".claude.json changed since the plan was computed"));
  EXPECT_EQ(readFile(claudeCode_), R"({"theme":"dark","mcpServers":{"corvane":"late"}})");
  // The staleness is found before our entry goes in, so no prepared record may remain to suggest
  // otherwise.
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope), std::nullopt);
}

TEST_F(MCPInstallTest, AStaleSecondTargetRollsTheFirstBack) {
  const std::string original = R"({"keep":1})";
  writeFile(claudeCode_, original);
  store_->beforeRead = [&](const std::filesystem::path& file, int count) {
    // The plan saw no desktop file. The one that appears now has no "corvane" entry, yet the plan
    // is stale, because fileAbsent and entryAbsent are different prior states.
    if (file == desktop_ && count == 2) {
      std::filesystem::create_directories(desktop_.parent_path());
      writeFile(desktop_, R"({"mcpServers":{}})");
    }
  };
  const MCPInstallError error = installError([&] { session_.installAll(bothTargets, registration, where_); });
  EXPECT_EQ(error, MCPInstallError::stalePlan("claude_desktop_config.json changed since the plan was computed"));
  // Rolling back takes out the entry but leaves the "mcpServers" object that the install had
  // added.
  EXPECT_EQ(parseFile(claudeCode_), JSONValue::parse(R"({"keep":1,"mcpServers":{}})"));
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope), std::nullopt);
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeDesktop), std::nullopt);
}

TEST_F(MCPInstallTest, ANewMemberAfterPlanningIsFineButAChangedOneFailsVerification) {
  writeFile(claudeCode_, R"({"theme":"dark","mcpServers":{"other":{"command":"o"}}})");
  store_->beforeRead = [&](const std::filesystem::path& file, int count) {
    if (file == claudeCode_ && count == 2) {
      // The "corvane" entry is absent before and after this change, so the plan is not stale.
      // Verification accepts the extra member, as it looks for members the plan saw that have
      // since changed or gone.
      writeFile(claudeCode_, R"({"theme":"dark","added":true,"mcpServers":{"other":{"command":"o"}}})");
    }
  };
  EXPECT_NO_THROW(session_.installAll({MCPConfigTarget::claudeCodeUserScope}, registration, where_));
  journal_.forget(MCPConfigTarget::claudeCodeUserScope);

  struct Row {
    std::string before, during, detail;
  };
  // Each row alters something other than our entry: a changed value, a member that disappears, and
  // another server's command. The plan stays current in all three, so the change is first noticed
  // after the write. For a server the message gives the path inside the file, mcpServers.other.
  const std::vector<Row> rows = {
      {R"({"theme":"dark"})", R"({"theme":"light"})", "the write changed theme, which is not ours"},
      {R"({"theme":"dark"})", R"({})", "the write changed theme, which is not ours"},
      {R"({"mcpServers":{"other":{"command":"o"}}})", R"({"mcpServers":{"other":{"command":"p"}}})",
       "the write changed mcpServers.other, which is not ours"},
  };
  for (const Row& row : rows) {
    writeFile(claudeCode_, row.before);
    journal_.forget(MCPConfigTarget::claudeCodeUserScope);
    const MCPInstallPlan planned = plan(MCPConfigTarget::claudeCodeUserScope);
    // The store's count runs on through all rows, so the hook cannot use a fixed number. One more
    // than the reads so far is the read that applyVerified makes before writing.
    const int planReads = store_->reads(claudeCode_);
    store_->beforeRead = [&](const std::filesystem::path& file, int count) {
      if (file == claudeCode_ && count == planReads + 1) writeFile(claudeCode_, row.during);
    };
    const MCPInstallError error = installError([&] { session_.installer().applyVerified(planned); });
    EXPECT_EQ(error, MCPInstallError::verificationFailed(claudeCode_.string(), row.detail)) << row.during;
    // Our entry went in: the prepared record stays as its proof, and recovery settles it.
    const auto record = journal_.record(MCPConfigTarget::claudeCodeUserScope);
    ASSERT_TRUE(record) << row.during;
    EXPECT_EQ(record->phase, MCPInstallPhase::prepared);
    // The hook refers to planReads and row, which end with this pass of the loop, so it must be
    // cleared before then. Clearing it here also keeps it out of the recovery that follows.
    store_->beforeRead = nullptr;
    // The file holds our entry, so recovery marks the record committed although verification had
    // failed over a foreign member.
    EXPECT_EQ(session_.installer().recover(where_),
              std::vector<MCPRecoveryResolution>{MCPRecoveryResolution::committed(MCPConfigTarget::claudeCodeUserScope)});
  }
}

TEST_F(MCPInstallTest, VerificationNamesAnEntryThatIsNotTheOnePlanned) {
  store_->beforeRead = [&](const std::filesystem::path& file, int count) {
    // Read 1 plans, read 2 checks before the write and read 3 verifies, so the swap happens after
    // our entry was written.
    if (file == claudeCode_ && count == 3) writeFile(claudeCode_, R"({"mcpServers":{"corvane":"swapped"}})");
  };
  const MCPInstallError error =
      installError([&] { session_.installAll({MCPConfigTarget::claudeCodeUserScope}, registration, where_); });
  EXPECT_EQ(error, MCPInstallError::verificationFailed(claudeCode_.string(),
                                                       "mcpServers.corvane is not what the plan installed"));
  // The commit comes after verification, so the record is still prepared and shows that the
  // outcome is open.
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope)->phase, MCPInstallPhase::prepared);

  // Text that does not parse is reported apart from text that parses into the wrong form. "{}"
  // belongs to the second group: after a write "mcpServers" must be there.
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"", "it does not parse after the write"},
      {"[]", "it lost its shape"},
      {"{}", "it lost its shape"},
      {R"({"mcpServers":7})", "it lost its shape"},
  };
  for (const auto& [content, detail] : shapes) {
    writeFile(claudeCode_, content);
    // A plan built by hand lets verify run alone on content that no install would have produced.
    // With no prior bytes there are no foreign members to compare.
    const MCPInstallPlan planned{MCPConfigTarget::claudeCodeUserScope, claudeCode_, "corvane", codeEntry(),
                                 Prior::fileAbsent(), std::nullopt};
    const MCPInstallError verifyError = installError([&] { session_.installer().verify(planned); });
    EXPECT_EQ(verifyError, MCPInstallError::verificationFailed(claudeCode_.string(), detail)) << content;
  }
  std::filesystem::remove(claudeCode_);
  const MCPInstallPlan planned{MCPConfigTarget::claudeCodeUserScope, claudeCode_, "corvane", codeEntry(),
                               Prior::fileAbsent(), std::nullopt};
  EXPECT_EQ(installError([&] { session_.installer().verify(planned); }),
            MCPInstallError::verificationFailed(claudeCode_.string(), "the file is not there after the write"));
}

TEST_F(MCPInstallTest, AFailedWritePutsTheEarlierRecordBack) {
  session_.installAll({MCPConfigTarget::claudeCodeUserScope}, registration, where_);
  const auto earlier = journal_.record(MCPConfigTarget::claudeCodeUserScope);
  const std::string bytes = readFile(claudeCode_);
  // The hook throws before the store writes, so the file keeps its bytes. By then the journal
  // could already hold a prepared record for the moved entry, and that must give way to the
  // earlier committed one.
  store_->beforeWrite = [](const std::filesystem::path&, int) { throw InjectedWriteFailure(); };
  EXPECT_THROW(session_.installAll({MCPConfigTarget::claudeCodeUserScope}, movedRegistration, where_),
               InjectedWriteFailure);
  // Without the earlier record the entry still in the file would count as unowned, and an
  // uninstall would leave it there.
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope), earlier);
  EXPECT_EQ(readFile(claudeCode_), bytes);

  // A refused write (a linked configuration file) changes nothing either.
  store_->beforeWrite = nullptr;
  // Dropping the record and the file brings back the state before a first install, so the right
  // result is no record at all instead of an earlier one.
  journal_.forget(MCPConfigTarget::claudeCodeUserScope);
  std::filesystem::remove(claudeCode_);
  writeFile(home_ / "dotfiles.json", "{}");
  // Planning reads through the link and succeeds; it is the write that refuses. Replacing the link
  // with a regular file would cut the user's configuration off from dotfiles.json.
  std::filesystem::create_symlink(home_ / "dotfiles.json", claudeCode_);
  EXPECT_THROW(session_.installAll({MCPConfigTarget::claudeCodeUserScope}, registration, where_), POSIXError);
  EXPECT_EQ(readFile(home_ / "dotfiles.json"), "{}");
  EXPECT_TRUE(std::filesystem::is_symlink(claudeCode_));
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope), std::nullopt);
}

TEST_F(MCPInstallTest, AFailingSecondTargetRollsTheFirstBackAndRemovesItsRecord) {
  writeFile(claudeCode_, R"({"mcpServers":{"corvane":"theirs"}})");
  store_->beforeWrite = [&](const std::filesystem::path& file, int) {
    if (file == desktop_) throw InjectedWriteFailure();
  };
  // The original exception reaches the caller because the rollback itself worked. If it fails too,
  // rollbackIncomplete takes its place, as a later test shows.
  EXPECT_THROW(session_.installAll(bothTargets, registration, where_), InjectedWriteFailure);
  EXPECT_EQ(parseFile(claudeCode_), JSONValue::parse(R"({"mcpServers":{"corvane":"theirs"}})"));
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope), std::nullopt);
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeDesktop), std::nullopt);
  // The desktop file was never written, so there is nothing to undo for it.
  EXPECT_FALSE(std::filesystem::exists(desktop_));
}

TEST_F(MCPInstallTest, RollsBackNewestFirst) {
  writeFile(claudeCode_, R"({"a":1})");
  const auto first = session_.installer().applyVerified(plan(MCPConfigTarget::claudeCodeUserScope));
  const auto second = session_.installer().applyVerified(plan(MCPConfigTarget::claudeDesktop));
  // Clears the two install writes, so that the log holds the rollback's writes alone.
  store_->writeLog.clear();
  // The receipts go in as install order, Claude Code and then desktop; the log below shows them
  // undone in reverse.
  const auto failures = session_.rollBackEverything({*first.receipt, *second.receipt});
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(store_->writeLog, (std::vector<std::filesystem::path>{desktop_, claudeCode_}));
  EXPECT_EQ(parseFile(claudeCode_), JSONValue::parse(R"({"a":1,"mcpServers":{}})"));
  // A file the install created stays, with an empty "mcpServers".
  EXPECT_EQ(parseFile(desktop_), JSONValue::parse(R"({"mcpServers":{}})"));
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope), std::nullopt);
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeDesktop), std::nullopt);
}

TEST_F(MCPInstallTest, AnIncompleteRollbackListsEveryFailure) {
  store_->beforeWrite = [&](const std::filesystem::path& file, int count) {
    // Write 1 of the Claude Code file is its install and write 2 is its rollback. The desktop
    // write fails in between, which starts the rollback that then fails as well.
    if (file == desktop_ || (file == claudeCode_ && count == 2)) throw InjectedWriteFailure();
  };
  const MCPInstallError error = installError([&] { session_.installAll(bothTargets, registration, where_); });
  // The error carries both parts: first the failure that started the rollback, then a list of the
  // files that could not be restored.
  EXPECT_EQ(error, MCPInstallError::rollbackIncomplete(
                       "injected write failure", {MCPRestoreFailure{claudeCode_.string(), "injected write failure"}}));
  // The target that could not be rolled back keeps its entry and its proof.
  EXPECT_EQ(fileEntry(claudeCode_), codeEntry());
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope)->phase, MCPInstallPhase::committed);

  // A foreign entry found during the rollback is a failure too, and is left alone.
  const auto receipt = MCPInstallReceipt{plan(MCPConfigTarget::claudeDesktop), std::nullopt};
  // The hand-built receipt says that we installed codeEntry(), but the file now holds another
  // value. Restoring the prior would delete that value.
  writeFile(claudeCode_, R"({"mcpServers":{"corvane":"someone else"}})");
  store_->beforeWrite = nullptr;
  const auto failures = session_.rollBackEverything(
      {MCPInstallReceipt{MCPInstallPlan{MCPConfigTarget::claudeCodeUserScope, claudeCode_, "corvane", codeEntry(),
                                        Prior::entryAbsent(), std::string("{}")},
                         std::nullopt},
       receipt});
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, claudeCode_.string());
  // Errors of this kind are listed as their case name with the reason in brackets.
  EXPECT_EQ(failures[0].detail, "foreignEntry(mcpServers.corvane is not the entry this plan installed)");
  EXPECT_EQ(parseFile(claudeCode_), JSONValue::parse(R"({"mcpServers":{"corvane":"someone else"}})"));
}

// The decision rests on three comparisons. If the file holds our entry, the prior is put back; if
// it already matches the planned prior, there is nothing to do; anything else is refused as
// foreign.
TEST_F(MCPInstallTest, RollbackDependsOnWhatTheFileHoldsNow) {
  const JSONValue ours = codeEntry();
  const JSONValue prior = JSONValue::string("p");
  struct Row {
    std::optional<std::string> now;  // nothing: no file
    Prior planned;
    std::optional<MCPRollbackOutcome> outcome;  // nothing: foreignEntry
    std::optional<JSONValue> entryAfter;
  };
  const std::string withOurs = JSONValue::object({{"mcpServers", JSONValue::object({{"corvane", ours}})}}).serialized();
  const std::vector<Row> rows = {
      {std::nullopt, Prior::fileAbsent(), MCPRollbackOutcome::alreadyRolledBack, std::nullopt},
      {std::nullopt, Prior::entryAbsent(), std::nullopt, std::nullopt},
      {std::nullopt, Prior::entry(prior), std::nullopt, std::nullopt},
      {"{}", Prior::entryAbsent(), MCPRollbackOutcome::alreadyRolledBack, std::nullopt},
      {"{}", Prior::fileAbsent(), MCPRollbackOutcome::alreadyRolledBack, std::nullopt},
      {"{}", Prior::entry(prior), std::nullopt, std::nullopt},
      {R"({"mcpServers":{"corvane":"p"}})", Prior::entry(prior), MCPRollbackOutcome::alreadyRolledBack, prior},
      {withOurs, Prior::entry(prior), MCPRollbackOutcome::rolledBack, prior},
      {withOurs, Prior::entryAbsent(), MCPRollbackOutcome::rolledBack, std::nullopt},
      {withOurs, Prior::fileAbsent(), MCPRollbackOutcome::rolledBack, std::nullopt},
      {R"({"mcpServers":{"corvane":"q"}})", Prior::entry(prior), std::nullopt, JSONValue::string("q")},
      {R"({"mcpServers":{"corvane":"q"}})", Prior::entryAbsent(), std::nullopt, JSONValue::string("q")},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    std::filesystem::remove(claudeCode_);
    if (row.now) writeFile(claudeCode_, *row.now);
    MCPInstallRecord record{MCPConfigTarget::claudeCodeUserScope, claudeCode_.string(), "corvane",
                            MCPInstallPhase::committed, ours, std::nullopt};
    // A fresh committed record for each row shows whether the rollback dropped it or kept it.
    journal_.write(record);
    const MCPInstallReceipt receipt{{MCPConfigTarget::claudeCodeUserScope, claudeCode_, "corvane", ours, row.planned,
                                     std::nullopt},
                                    std::nullopt};
    if (row.outcome) {
      EXPECT_EQ(session_.installer().rollback(receipt), *row.outcome) << "row " << i;
      EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope), std::nullopt) << "row " << i;
    } else {
      EXPECT_EQ(installError([&] { session_.installer().rollback(receipt); }),
                MCPInstallError::foreignEntry("mcpServers.corvane is not the entry this plan installed"))
          << "row " << i;
      // A refused rollback keeps the record, since the question of what we installed is still
      // open.
      EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope), record) << "row " << i;
      if (row.now) {
        // Compared as text, because a refusal must not even reformat the file.
        EXPECT_EQ(readFile(claudeCode_), *row.now) << "row " << i;
      }
    }
    if (row.now) {
      EXPECT_EQ(fileEntry(claudeCode_), row.entryAfter) << "row " << i;
    } else {
      EXPECT_FALSE(std::filesystem::exists(claudeCode_)) << "row " << i;
    }
  }
}

TEST_F(MCPInstallTest, ARollbackOfAReinstallKeepsTheEarlierProof) {
  session_.installAll({MCPConfigTarget::claudeCodeUserScope}, registration, where_);
  const auto earlier = journal_.record(MCPConfigTarget::claudeCodeUserScope);
  // Installs the moved entry over our own earlier one, so the receipt's plan has our first entry
  // as its prior.
  const auto moved = session_.installer().applyVerified(plan(MCPConfigTarget::claudeCodeUserScope, movedRegistration));
  ASSERT_TRUE(moved.receipt);
  EXPECT_EQ(session_.installer().rollback(*moved.receipt), MCPRollbackOutcome::rolledBack);
  EXPECT_EQ(fileEntry(claudeCode_), codeEntry());
  // The first entry is back in the file and needs its committed record again, or a later uninstall
  // could not show that it is ours.
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope), earlier);
}

TEST_F(MCPInstallTest, RecoverySettlesPreparedRecordsFromTheFiles) {
  const JSONValue ours = codeEntry();
  // Writes a record in the phase passed in, so the name fits just some of the calls: committed
  // records are made with it too.
  const auto prepared = [&](MCPConfigTarget target, std::optional<JSONValue> prior, MCPInstallPhase phase) {
    journal_.write({target, configFile(target, where_).string(), "corvane", phase, ours, std::move(prior)});
  };
  // Writes the file directly, which stands for whatever an interrupted run left behind. Without an
  // entry the file still has an empty "mcpServers".
  const auto fileWith = [&](const std::filesystem::path& file, std::optional<JSONValue> entry) {
    std::filesystem::create_directories(file.parent_path());
    JSONValue::Object servers;
    if (entry) servers.emplace("corvane", *entry);
    writeFile(file, JSONValue::object({{"mcpServers", JSONValue::object(std::move(servers))}}).serialized());
  };
  struct Row {
    std::optional<JSONValue> inFile;
    std::optional<JSONValue> prior;
    MCPInstallPhase phase;
    MCPRecoveryResolution::Case resolution;
    bool recordAfter;
  };
  // A prepared record is settled by comparing the file with both sides of the change. Our entry
  // means that the write happened, the recorded prior means that it did not, and anything else is
  // a conflict whose record stays. For example, "x" in the file with "p" as prior is a conflict.
  const std::vector<Row> rows = {
      {ours, std::nullopt, MCPInstallPhase::prepared, MCPRecoveryResolution::Case::committed, true},
      {std::nullopt, std::nullopt, MCPInstallPhase::prepared, MCPRecoveryResolution::Case::abandoned, false},
      {JSONValue::string("p"), JSONValue::string("p"), MCPInstallPhase::prepared, MCPRecoveryResolution::Case::abandoned,
       false},
      {JSONValue::string("x"), JSONValue::string("p"), MCPInstallPhase::prepared,
       MCPRecoveryResolution::Case::conflicted, true},
      {std::nullopt, JSONValue::string("p"), MCPInstallPhase::prepared, MCPRecoveryResolution::Case::conflicted, true},
      {JSONValue::string("x"), std::nullopt, MCPInstallPhase::committed, MCPRecoveryResolution::Case::alreadySettled,
       true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    fileWith(desktop_, row.inFile);
    journal_.forget(MCPConfigTarget::claudeCodeUserScope);
    // Replaces the desktop record that the previous row may have left.
    prepared(MCPConfigTarget::claudeDesktop, row.prior, row.phase);
    const auto resolutions = session_.installer().recover(where_);
    ASSERT_EQ(resolutions.size(), 1u) << "row " << i;
    EXPECT_EQ(resolutions[0].kind, row.resolution) << "row " << i;
    EXPECT_EQ(resolutions[0].target, MCPConfigTarget::claudeDesktop) << "row " << i;
    // The path is checked just for conflicts, the one outcome here that someone has to look into.
    if (row.resolution == MCPRecoveryResolution::Case::conflicted) {
      EXPECT_EQ(resolutions[0].path, desktop_.string());
    }
    const auto record = journal_.record(MCPConfigTarget::claudeDesktop);
    EXPECT_EQ(record.has_value(), row.recordAfter) << "row " << i;
    if (row.resolution == MCPRecoveryResolution::Case::committed) {
      EXPECT_EQ(record->phase, MCPInstallPhase::committed);
    }
  }

  // Both targets in their fixed order; a target without a record gives nothing.
  journal_.forget(MCPConfigTarget::claudeDesktop);
  EXPECT_TRUE(session_.installer().recover(where_).empty());
  // The desktop file still holds "x" from the last row, which does not matter because its record
  // is committed.
  fileWith(claudeCode_, ours);
  prepared(MCPConfigTarget::claudeCodeUserScope, std::nullopt, MCPInstallPhase::prepared);
  prepared(MCPConfigTarget::claudeDesktop, std::nullopt, MCPInstallPhase::committed);
  EXPECT_EQ(session_.installer().recover(where_),
            (std::vector<MCPRecoveryResolution>{MCPRecoveryResolution::committed(MCPConfigTarget::claudeCodeUserScope),
                                                MCPRecoveryResolution::alreadySettled(MCPConfigTarget::claudeDesktop)}));
}

}  // namespace
}  // namespace DevavuzIdevadid
