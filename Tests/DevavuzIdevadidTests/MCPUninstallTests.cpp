/*
 * Covers taking our entry out again, again with real files in a temporary home and a store that
 * can fail on demand. Each test sets up a file and a journal record, usually through a real
 * install, then calls the uninstaller and checks the outcome, the file and the record. The record
 * decides ownership: without one an entry is left alone, and with one the file must still hold
 * what was installed or what was there before. The file is written before the record is dropped,
 * so an interrupted uninstall can be repeated.
 */
#include "DevavuzIdevadid/MCPUninstall.hpp"

#include <gtest/gtest.h>

#include "DevavuzIdevadid/MCPInstall.hpp"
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
using UninstallOutcome = MCPUninstallOutcome;

using DevavuzIdevadidTesting::registration;
using DevavuzIdevadidTesting::movedRegistration;

// The session and the uninstaller share one store and one journal; this is how the uninstaller
// finds the records that the installs leave. The members they are built from must stay declared
// above them.
class MCPUninstallTest : public ::testing::Test {
 protected:
  TemporaryDirectory home_;
  AssistantHome where_ = AssistantHome::at(home_.path());
  std::shared_ptr<FaultInjectingConfigFileStore> store_ = std::make_shared<FaultInjectingConfigFileStore>();
  MCPInstallJournal journal_{home_ / "support" / "mcp-install-journal"};
  MCPInstallSession session_{store_, journal_};
  MCPUninstaller uninstaller_{store_, journal_};
  std::filesystem::path claudeCode_ = home_ / ".claude.json";
  std::filesystem::path desktop_ = home_ / ".config" / "Claude" / "claude_desktop_config.json";

  void install(MCPConfigTarget target, const MCPShimRegistration& r = registration) {
    session_.installAll({target}, r, where_);
  }
  UninstallOutcome remove(MCPConfigTarget target = MCPConfigTarget::claudeCodeUserScope) {
    return uninstaller_.removeCorvaneEntry(target, where_);
  }
};

TEST_F(MCPUninstallTest, AnEntryWithoutARecordIsLeftAlone) {
  writeFile(claudeCode_, R"({"mcpServers":{"corvane":"theirs"}})");
  // The outcome tells an entry that is not ours from no entry at all, and neither case writes
  // anything.
  EXPECT_EQ(remove(), UninstallOutcome::presentButUnowned());
  EXPECT_EQ(readFile(claudeCode_), R"({"mcpServers":{"corvane":"theirs"}})");
  EXPECT_EQ(remove(MCPConfigTarget::claudeDesktop), UninstallOutcome::notPresent());
  EXPECT_TRUE(store_->writeLog.empty());
}

TEST_F(MCPUninstallTest, PutsBackTheValueTheInstallReplaced) {
  writeFile(claudeCode_, R"({"n":1.5,"mcpServers":{"corvane":{"command":"theirs"}}})");
  install(MCPConfigTarget::claudeCodeUserScope);
  // The flag says whether an earlier value was put back: true here, false when the entry was
  // simply taken out.
  EXPECT_EQ(remove(), UninstallOutcome::removed(true));
  // Compared as parsed values, since the rewrite need not keep the text's layout.
  EXPECT_EQ(parseFile(claudeCode_), JSONValue::parse(R"({"n":1.5,"mcpServers":{"corvane":{"command":"theirs"}}})"));
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope), std::nullopt);
  // Again: no record now, and the restored value is not ours.
  EXPECT_EQ(remove(), UninstallOutcome::presentButUnowned());
}

TEST_F(MCPUninstallTest, RemovesAnEntryThatHadNoPredecessor) {
  install(MCPConfigTarget::claudeDesktop);
  EXPECT_EQ(remove(MCPConfigTarget::claudeDesktop), UninstallOutcome::removed(false));
  // The file that the install created stays, with an empty "mcpServers".
  EXPECT_EQ(parseFile(desktop_), JSONValue::parse(R"({"mcpServers":{}})"));
  const int writes = store_->writes(desktop_);
  EXPECT_EQ(remove(MCPConfigTarget::claudeDesktop), UninstallOutcome::notPresent());
  // With nothing to remove, the file is not rewritten.
  EXPECT_EQ(store_->writes(desktop_), writes);
}

// The first install recorded that no entry was there. The identical second one and the moved third
// one must keep that, or the uninstall would restore our own earlier entry and report
// removed(true).
TEST_F(MCPUninstallTest, ReinstallsDoNotMakeOurEntryPermanent) {
  install(MCPConfigTarget::claudeCodeUserScope);
  install(MCPConfigTarget::claudeCodeUserScope);
  install(MCPConfigTarget::claudeCodeUserScope, movedRegistration);
  EXPECT_EQ(remove(), UninstallOutcome::removed(false));
  EXPECT_EQ(parseFile(claudeCode_), JSONValue::parse(R"({"mcpServers":{}})"));
}

TEST_F(MCPUninstallTest, APreparedRecordWhoseInstallNeverHappenedIsCleared) {
  writeFile(claudeCode_, R"({"mcpServers":{"corvane":"p"}})");
  // Mimics a run that stopped after journaling and before writing: the record names "p" as the
  // prior, and the file still holds it.
  journal_.write({MCPConfigTarget::claudeCodeUserScope, claudeCode_.string(), "corvane", MCPInstallPhase::prepared,
                  entryValue(MCPConfigTarget::claudeCodeUserScope, registration), JSONValue::string("p")});
  // notPresent refers to our entry. The file does have a "corvane" member, but it is the recorded
  // prior, so the file stays as it is and just the record goes.
  EXPECT_EQ(remove(), UninstallOutcome::notPresent());
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope), std::nullopt);
  EXPECT_EQ(store_->writes(claudeCode_), 0);

  // A record whose entry is gone from the file is cleared as well.
  install(MCPConfigTarget::claudeDesktop);
  writeFile(desktop_, "{}");
  EXPECT_EQ(remove(MCPConfigTarget::claudeDesktop), UninstallOutcome::notPresent());
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeDesktop), std::nullopt);
}

TEST_F(MCPUninstallTest, AnEntryChangedSinceTheInstallIsNotRemoved) {
  install(MCPConfigTarget::claudeCodeUserScope);
  // The edited value is neither the one installed nor the recorded prior, so nothing shows whose
  // it is. Removing it could lose the user's change.
  writeFile(claudeCode_, R"({"mcpServers":{"corvane":{"command":"edited"}}})");
  const auto record = journal_.record(MCPConfigTarget::claudeCodeUserScope);
  try {
    remove();
    FAIL() << "a changed entry was removed";
  } catch (const MCPInstallError& error) {
    EXPECT_EQ(error, MCPInstallError::unprovenEntry(claudeCode_.string(),
                                                    "mcpServers.corvane is not the entry Corvane installed"));
  }
  EXPECT_EQ(readFile(claudeCode_), R"({"mcpServers":{"corvane":{"command":"edited"}}})");
  // The record survives the refusal, so the uninstall can still succeed if the installed entry is
  // put back.
  EXPECT_EQ(journal_.record(MCPConfigTarget::claudeCodeUserScope), record);
}

TEST_F(MCPUninstallTest, AFailedWriteKeepsTheRecordSoTheUninstallCanBeRepeated) {
  install(MCPConfigTarget::claudeCodeUserScope);
  store_->beforeWrite = [](const std::filesystem::path&, int) { throw InjectedWriteFailure(); };
  EXPECT_THROW(remove(), InjectedWriteFailure);
  // Had the record been dropped before the write, our entry would remain in the file as an unowned
  // one, and the second attempt would leave it there.
  EXPECT_NE(journal_.record(MCPConfigTarget::claudeCodeUserScope), std::nullopt);
  store_->beforeWrite = nullptr;
  EXPECT_EQ(remove(), UninstallOutcome::removed(false));
}

TEST_F(MCPUninstallTest, EverywhereGoesOnPastAFailingTarget) {
  install(MCPConfigTarget::claudeDesktop);
  // The broken file belongs to the first target in the list, so the desktop removal shows that the
  // loop carries on after a failure.
  writeFile(claudeCode_, "{not json");
  const MCPUninstallReport report = uninstaller_.removeCorvaneEntryEverywhere(
      {MCPConfigTarget::claudeCodeUserScope, MCPConfigTarget::claudeDesktop}, where_);
  // A failing target has no outcome in the map and appears in the failures instead.
  EXPECT_EQ(report.removed,
            (std::map<MCPConfigTarget, UninstallOutcome>{{MCPConfigTarget::claudeDesktop, UninstallOutcome::removed(false)}}));
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].path, claudeCode_.string());
  // The wording is left open; that some detail is given is enough.
  EXPECT_FALSE(report.failures[0].detail.empty());
  EXPECT_EQ(readFile(claudeCode_), "{not json");
}

}  // namespace
}  // namespace DevavuzIdevadid
