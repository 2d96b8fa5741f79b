/*
 * Runs the assistant installer against a scratch home and checks what it leaves on disk: bytes,
 * modes, link destinations and journal records. The fixture builds a home and an application
 * folder, and install() passes both to the installer, so a run works on temporary paths. A run
 * writes the skill folder first, then the links under .codex and .claude, and for the claude
 * provider the two JSON configurations with a journal record each. The refusal tests lean on that
 * order: what comes before the refused step stays, and what comes after it must not exist.
 * Refusals by the installer arrive as AIIntegrationInstallError, those of the file writer as
 * POSIXError.
 */
#include "DevavuzIdevadid/AIIntegrationInstall.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/MCPInstall.hpp"
#include "Helpers/InstallFixtures.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace DevavuzIdevadid {
namespace {

using CorvaneTesting::TemporaryDirectory;
using DevavuzIdevadidTesting::makeExecutable;
using DevavuzIdevadidTesting::makeFolder;
using DevavuzIdevadidTesting::modeOf;
using DevavuzIdevadidTesting::parseFile;
using DevavuzIdevadidTesting::readFile;
using DevavuzIdevadidTesting::writeFile;

const std::string skillText = "---\nname: corvane\ndescription: test skill\n---\nUse the corvane tools.\n";

// A scratch home, the application's data folder and an installed executable with its skill beside it.
class AIIntegrationInstallTest : public ::testing::Test {
 protected:
  // The home gets 0750 because the installer uses other modes for what it creates (0700 and 0755),
  // so a run that changed the home's own mode would show. Nothing is created below the home here,
  // which lets a test demand that it is still empty after a refused run.
  AIIntegrationInstallTest() {
    ::chmod(home_.path().c_str(), 0750);
    executable_ = makeExecutable(app_ / "bin" / "RadedazAvu");
    // Needs executable_ to be set first, since the source path is derived from it:
    // app/bin/RadedazAvu gives app/share/corvane-zedi/corvane-skill/SKILL.md.
    skill_ = AIIntegrationInstaller::bundledSkillSource(executable_);
    std::filesystem::create_directories(skill_.parent_path());
    writeFile(skill_, skillText);
  }

  AIIntegrationInstallReport install(AIIntegrationProvider provider) {
    return AIIntegrationInstaller().install(provider, skill_, executable_, where_, support_);
  }
  // Turns a refusal into a value, with nullopt for an action that ran to its end. Only
  // AIIntegrationInstallError is caught; a POSIXError or MCPInstallError passes through and fails
  // the test, so tests that expect those catch them themselves.
  template <typename Action>
  std::optional<AIIntegrationInstallError> installError(Action action) {
    try {
      action();
    } catch (const AIIntegrationInstallError& error) {
      return error;
    }
    return std::nullopt;
  }

  // Members are initialised in the order they are declared, and the paths below are built from
  // home_ and support_. Moving either one below its users would read an object that does not exist
  // yet.
  TemporaryDirectory home_;
  TemporaryDirectory app_{"corvane-app"};
  AssistantHome where_ = AssistantHome::at(home_.path());
  std::filesystem::path support_ = home_ / ".local" / "share" / "Corvane";
  std::filesystem::path executable_;
  std::filesystem::path skill_;
  std::filesystem::path skillFolder_ = home_ / ".agents" / "skills" / "corvane";
  std::filesystem::path claudeCode_ = home_ / ".claude.json";
  std::filesystem::path desktop_ = home_ / ".config" / "Claude" / "claude_desktop_config.json";
  std::filesystem::path journal_ = support_ / "mcp-install-journal";
};

// Every regular file and link below the home folder with its bytes (or link destination) and mode.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  // Keyed by relative path in a sorted map, so two snapshots compare equal whatever order the
  // folder is walked in. The iterator does not descend into linked folders, so the skill's files
  // appear once, under .agents, and the two links appear only as links.
  std::map<std::string, std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const auto relative = std::filesystem::relative(it->path(), root).string();
    // Must come first: is_regular_file follows a link, so a link to a file would otherwise be
    // recorded with its target's bytes and mode. Modes are written in decimal, so 0644 reads as
    // 420.
    if (it->is_symlink()) {
      files[relative] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      files[relative] = std::to_string(modeOf(it->path())) + " " + readFile(it->path());
    } else {
      files[relative] = "dir " + std::to_string(modeOf(it->path()));
    }
  }
  return files;
}

TEST_F(AIIntegrationInstallTest, CodexGetsTheSkillAndBothLinksButNoConfiguration) {
  const auto report = install(AIIntegrationProvider::codex);
  EXPECT_EQ(report, (AIIntegrationInstallReport{AIIntegrationProvider::codex, (skillFolder_ / "SKILL.md").string(), false}));
  EXPECT_EQ(readFile(skillFolder_ / "SKILL.md"), skillText);
  EXPECT_EQ(modeOf(skillFolder_), 0755u);
  EXPECT_EQ(modeOf(skillFolder_ / "SKILL.md"), 0644u);
  EXPECT_EQ(modeOf(home_ / ".agents"), 0755u);
  EXPECT_EQ(modeOf(home_ / ".codex" / "skills"), 0755u);
  // Both links are made for either provider, and each names the skill folder directly by an
  // absolute path.
  for (const auto* link : {".codex/skills/corvane", ".claude/skills/corvane"}) {
    ASSERT_TRUE(std::filesystem::is_symlink(home_ / link)) << link;
    const auto destination = std::filesystem::read_symlink(home_ / link);
    EXPECT_TRUE(destination.is_absolute()) << link;
    EXPECT_EQ(destination, skillFolder_) << link;
  }
  EXPECT_FALSE(std::filesystem::exists(claudeCode_));
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config"));
  // The journal lives in the support folder, so a run that configures nothing must not create even
  // that.
  EXPECT_FALSE(std::filesystem::exists(support_));
  EXPECT_EQ(modeOf(home_.path()), 0750u);
}

TEST_F(AIIntegrationInstallTest, ClaudeGetsBothMCPEntriesWithCommittedRecords) {
  const auto report = install(AIIntegrationProvider::claude);
  EXPECT_TRUE(report.configuredMCP);
  const JSONValue args = JSONValue::array(
      {JSONValue::string("--mcp-stdio"), JSONValue::string("--profile"), JSONValue::string("claude")});
  // The two entries differ: the one in .claude.json carries a type of stdio, while the desktop one
  // has only the command and its arguments.
  EXPECT_EQ(*parseFile(claudeCode_).member("mcpServers")->member("corvane"),
            JSONValue::object({{"type", JSONValue::string("stdio")},
                               {"command", JSONValue::string(executable_.string())},
                               {"args", args}}));
  EXPECT_EQ(*parseFile(desktop_).member("mcpServers")->member("corvane"),
            JSONValue::object({{"command", JSONValue::string(executable_.string())}, {"args", args}}));
  EXPECT_EQ(modeOf(claudeCode_), 0600u);
  EXPECT_EQ(modeOf(desktop_), 0600u);
  EXPECT_EQ(modeOf(desktop_.parent_path()), 0700u);
  EXPECT_EQ(modeOf(journal_), 0700u);
  // .claude.json lies directly in the home, so the home is the parent folder of a written file,
  // and its mode must survive that write.
  EXPECT_EQ(modeOf(home_.path()), 0750u);

  // A journal opened on the folder after the run, so the records checked are the ones the install
  // left on disk.
  const MCPInstallJournal journal(journal_);
  for (const MCPConfigTarget target : allMCPConfigTargets) {
    const auto record = journal.record(target);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, MCPInstallPhase::committed);
    // Neither configuration file existed before the run, so there was no earlier entry to
    // remember.
    EXPECT_EQ(record->priorEntry, std::nullopt);
    EXPECT_EQ(modeOf(journal.fileFor(target)), 0600u);
  }
}

TEST_F(AIIntegrationInstallTest, ASecondRunChangesNoByte) {
  install(AIIntegrationProvider::claude);
  // Taken after the first run, so it includes the journal as well as the skill, links and
  // configurations. The codex run that follows must also leave the claude entries in place.
  const auto before = snapshot(home_.path());
  install(AIIntegrationProvider::claude);
  install(AIIntegrationProvider::codex);
  EXPECT_EQ(snapshot(home_.path()), before);
}

TEST_F(AIIntegrationInstallTest, ForeignContentKeepsItsKindsAndComesOutSorted) {
  // One value of each JSON kind, with the keys deliberately out of order, so both a changed kind
  // and an unsorted result would show. An integer such as 12 must not come back as a real.
  writeFile(claudeCode_,
            R"({"numStartups": 12, "tipsHistory": {"a": 1}, "ratio": 0.75, "flag": false, "none": null,)"
            R"( "mcpServers": {"github": {"type": "http", "url": "https://example.invalid/mcp"}}})");
  install(AIIntegrationProvider::claude);
  const std::string written = readFile(claudeCode_);
  const JSONValue root = JSONValue::parse(written);
  EXPECT_EQ(root.member("numStartups")->kind(), JSONValue::Kind::integer);
  EXPECT_EQ(root.member("ratio")->kind(), JSONValue::Kind::real);
  EXPECT_EQ(root.member("flag")->kind(), JSONValue::Kind::boolean);
  EXPECT_EQ(root.member("none")->kind(), JSONValue::Kind::null);
  EXPECT_EQ(*root.member("mcpServers")->member("github"),
            JSONValue::parse(R"({"type": "http", "url": "https://example.invalid/mcp"})"));
  // The keys are listed in sorted order, so their offsets in the written text must rise. The
  // quotes are part of the search so that a key is not found inside a longer word.
  std::vector<std::size_t> positions;
  for (const char* key : {"\"flag\"", "\"mcpServers\"", "\"none\"", "\"numStartups\"", "\"ratio\"", "\"tipsHistory\""}) {
    positions.push_back(written.find(key));
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << written;
}

TEST_F(AIIntegrationInstallTest, AFolderAtALinkPathIsRefusedAndLeftAsItIs) {
  // A real folder with a file of the person's own stands where the codex link belongs. That link
  // is handled before the .claude one and before the configurations, so neither of those may exist
  // afterwards.
  makeFolder(home_ / ".codex" / "skills" / "corvane", 0755);
  writeFile(home_ / ".codex" / "skills" / "corvane" / "mine.txt", "x");
  const auto error = installError([&] { install(AIIntegrationProvider::claude); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, AIIntegrationInstallError::conflictingSkillPath((home_ / ".codex/skills/corvane").string()));
  EXPECT_EQ(readFile(home_ / ".codex" / "skills" / "corvane" / "mine.txt"), "x");
  EXPECT_FALSE(std::filesystem::exists(home_ / ".claude" / "skills" / "corvane"));
  EXPECT_FALSE(std::filesystem::exists(claudeCode_));
  // The skill itself stays installed.
  EXPECT_EQ(readFile(skillFolder_ / "SKILL.md"), skillText);
}

// The skill folder's and file's modes never pass through a link onto what it names: a linked skill
// folder is refused before anything is written, and a linked skill file is refused by the writer.
TEST_F(AIIntegrationInstallTest, ModesAreNeverSetThroughALink) {
  const auto elsewhere = home_ / "private";
  makeFolder(elsewhere, 0700);
  writeFile(elsewhere / "notes", "mine");
  ::chmod((elsewhere / "notes").c_str(), 0600);
  // Only the parent is made, leaving the skill folder's own name free for the link.
  makeFolder(skillFolder_.parent_path(), 0755);
  ASSERT_EQ(::symlink(elsewhere.c_str(), skillFolder_.c_str()), 0);
  const auto error = installError([&] { install(AIIntegrationProvider::codex); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, AIIntegrationInstallError::conflictingSkillPath(skillFolder_.string()));
  EXPECT_EQ(modeOf(elsewhere), 0700u);
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "SKILL.md"));

  // Removes the link itself, not the folder it names. The second case then uses a real skill
  // folder whose SKILL.md is the link.
  std::filesystem::remove(skillFolder_);
  makeFolder(skillFolder_, 0700);
  ASSERT_EQ(::symlink((elsewhere / "notes").c_str(), (skillFolder_ / "SKILL.md").c_str()), 0);
  // This refusal comes from the file writer, so it is a POSIXError, which installError would not
  // catch.
  EXPECT_THROW(install(AIIntegrationProvider::codex), POSIXError);
  EXPECT_EQ(modeOf(elsewhere / "notes"), 0600u);
  EXPECT_EQ(readFile(elsewhere / "notes"), "mine");
  EXPECT_TRUE(std::filesystem::is_symlink(skillFolder_ / "SKILL.md"));

  // With the link gone the same call succeeds, which shows that the link alone caused the refusal.
  // It also widens the existing folder from 0700 to 0755.
  std::filesystem::remove(skillFolder_ / "SKILL.md");
  install(AIIntegrationProvider::codex);
  EXPECT_EQ(modeOf(skillFolder_ / "SKILL.md"), 0644u);
  EXPECT_EQ(modeOf(skillFolder_), 0755u);
}

TEST_F(AIIntegrationInstallTest, LinksElsewhereAreRefusedAndEquivalentSpellingsAccepted) {
  makeFolder(home_ / ".claude" / "skills", 0755);
  const auto claudeLink = home_ / ".claude" / "skills" / "corvane";
  struct Row {
    std::string destination;
    bool accepted;
  };
  // A destination is judged by where it leads, not by its spelling. From .claude/skills,
  // "../../.agents/skills/corvane" climbs two levels to the home and then reaches the skill
  // folder, so it is accepted; the same path without the last part stops at the parent and is
  // refused.
  const std::vector<Row> rows = {
      {(home_ / ".agents" / "skills" / "corvane").string() + "/", true},
      {(home_ / ".agents" / "." / "skills" / "corvane" / ".." / "corvane").string(), true},
      {"../../.agents/skills/corvane", true},  // relative to the link's own folder
      {(home_ / ".agents" / "skills").string(), false},
      {"../../.agents/skills", false},
      {"/tmp", false},
  };
  // The rows share one home, so the skill folder and the codex link from the first row remain and
  // are accepted again by each later run.
  for (const Row& row : rows) {
    std::filesystem::remove(claudeLink);
    ::symlink(row.destination.c_str(), claudeLink.c_str());
    const auto error = installError([&] { install(AIIntegrationProvider::codex); });
    if (row.accepted) {
      EXPECT_FALSE(error) << row.destination;
    } else {
      ASSERT_TRUE(error) << row.destination;
      EXPECT_EQ(*error, AIIntegrationInstallError::conflictingSkillPath(claudeLink.string()));
    }
    // Compares the raw link text: an accepted link is kept as spelled, not rewritten to the
    // absolute form.
    EXPECT_EQ(std::filesystem::read_symlink(claudeLink), row.destination);
  }
}

TEST_F(AIIntegrationInstallTest, ALinkToAMissingPlaceCountsAsAbsentAndCannotBeReplaced) {
  makeFolder(home_ / ".codex" / "skills", 0755);
  ::symlink("/nonexistent/corvane", (home_ / ".codex" / "skills" / "corvane").c_str());
  try {
    install(AIIntegrationProvider::codex);
    FAIL() << "a stale link was replaced";
  } catch (const POSIXError& error) {
    // Following the link finds nothing, so the installer goes on to create its own; creating a
    // link fails with EEXIST when the name is taken, even by a dangling link.
    EXPECT_EQ(error.code(), EEXIST);
  }
  EXPECT_EQ(std::filesystem::read_symlink(home_ / ".codex" / "skills" / "corvane"), "/nonexistent/corvane");
}

TEST_F(AIIntegrationInstallTest, ALinkedConfigurationFileIsRefusedAndLeftUnchanged) {
  writeFile(home_ / "dotfiles.json", R"({"theme":"dark"})");
  std::filesystem::create_symlink(home_ / "dotfiles.json", claudeCode_);
  try {
    install(AIIntegrationProvider::claude);
    FAIL() << "a linked configuration file was written";
  } catch (const POSIXError& error) {
    EXPECT_EQ(error.code(), EACCES);
  }
  EXPECT_EQ(readFile(home_ / "dotfiles.json"), R"({"theme":"dark"})");
  EXPECT_TRUE(std::filesystem::is_symlink(claudeCode_));
  // The refusal ends the run before the desktop configuration is reached, and the journal holds no
  // record for the refused file.
  EXPECT_FALSE(std::filesystem::exists(desktop_));
  const MCPInstallJournal journal(journal_);
  EXPECT_EQ(journal.record(MCPConfigTarget::claudeCodeUserScope), std::nullopt);
  EXPECT_EQ(modeOf(home_.path()), 0750u);
}

TEST_F(AIIntegrationInstallTest, APlanningFailureWritesNoConfiguration) {
  makeFolder(desktop_.parent_path());
  // Valid JSON, but an array cannot hold an mcpServers member. Since .claude.json must not exist
  // afterwards, both changes have to be worked out before either file is written.
  writeFile(desktop_, "[1,2]");
  EXPECT_THROW(install(AIIntegrationProvider::claude), MCPInstallError);
  EXPECT_FALSE(std::filesystem::exists(claudeCode_));
  EXPECT_EQ(readFile(desktop_), "[1,2]");
}

TEST_F(AIIntegrationInstallTest, ABadExecutableOrAMissingSkillTouchesNothing) {
  // Three ways to be unusable: nothing there, a file without an execute bit, and a folder whose
  // 0755 has the execute bits but which cannot be run.
  makeFolder(app_ / "folder.app", 0755);
  writeFile(app_ / "plain", "data");
  ::chmod((app_ / "plain").c_str(), 0644);
  for (const auto& executable : {app_ / "missing", app_ / "plain", app_ / "folder.app"}) {
    const auto error = installError(
        [&] { AIIntegrationInstaller().install(AIIntegrationProvider::claude, skill_, executable, where_, support_); });
    ASSERT_TRUE(error) << executable;
    EXPECT_EQ(*error, AIIntegrationInstallError::invalidExecutable());
  }
  const auto error = installError([&] {
    AIIntegrationInstaller().install(AIIntegrationProvider::codex, app_ / "none.md", executable_, where_, support_);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, AIIntegrationInstallError::missingSkill());
  // Not even the skill folder may exist, so both the executable and the skill source are checked
  // before the first write.
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

TEST_F(AIIntegrationInstallTest, SkillSourceLiesInTheDataFolderBesideTheExecutable) {
  EXPECT_EQ(AIIntegrationInstaller::bundledSkillSource("/usr/local/bin/RadedazAvu"),
            "/usr/local/share/corvane-zedi/corvane-skill/SKILL.md");
  EXPECT_EQ(aiIntegrationProvider("claude"), AIIntegrationProvider::claude);
  // Provider names match exactly, so a capital letter is enough to make one unknown.
  EXPECT_EQ(aiIntegrationProvider("Codex"), std::nullopt);
}

}  // namespace
}  // namespace DevavuzIdevadid
