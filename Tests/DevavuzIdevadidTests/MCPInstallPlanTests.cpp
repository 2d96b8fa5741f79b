/*
 * Pins down how a configuration file's bytes are classified before an install, and how the
 * "corvane" entry is merged into or taken out of the parsed document. Classification turns bytes
 * into a prior state or a corruptConfiguration error. The planner combines that state with the
 * target's path and entry value into a plan, whose summary wording follows from the state. The
 * document tests work on JSON values and strings in memory, while the planning test reads real
 * files in a temporary home and checks that the store logged no write.
 */
#include "DevavuzIdevadid/MCPInstallPlan.hpp"

#include <gtest/gtest.h>

#include "DevavuzIdevadid/MCPInstall.hpp"
#include "DevavuzIdevadid/MCPInstallError.hpp"
#include "Helpers/InstallFixtures.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace DevavuzIdevadid {
namespace {

using CorvaneTesting::TemporaryDirectory;
using DevavuzIdevadidTesting::writeFile;
using Prior = MCPInstallPlan::PriorState;

using DevavuzIdevadidTesting::registration;

// Turns the expected exception into its reason text, so a case fits on one line. "no error" comes
// back when the bytes were accepted, which then fails the comparison; an exception of another type
// escapes and fails the test.
std::string corruptReason(const std::optional<std::string>& bytes) {
  try {
    MCPInstallPlanner::priorState(bytes);
  } catch (const MCPInstallError& error) {
    EXPECT_EQ(error.kind(), MCPInstallError::Case::corruptConfiguration);
    return error.reason();
  }
  return "no error";
}

TEST(MCPInstallPlanTest, PriorStateOfEachKindOfFile) {
  EXPECT_EQ(MCPInstallPlanner::priorState(std::nullopt), Prior::fileAbsent());
  // A file without the entry counts as entryAbsent whether it is empty, has no "mcpServers", or
  // has one with other servers in it. An entry can be any JSON value, here a plain string.
  EXPECT_EQ(MCPInstallPlanner::priorState("{}"), Prior::entryAbsent());
  EXPECT_EQ(MCPInstallPlanner::priorState(R"({"theme":"dark"})"), Prior::entryAbsent());
  EXPECT_EQ(MCPInstallPlanner::priorState(R"({"mcpServers":{"other":{}}})"), Prior::entryAbsent());
  EXPECT_EQ(MCPInstallPlanner::priorState(R"({"mcpServers":{"corvane":"plain"}})"),
            Prior::entry(JSONValue::string("plain")));

  // An empty file differs from a missing one: std::nullopt gives fileAbsent, "" is corrupt.
  EXPECT_EQ(corruptReason(""), "existing file is not JSON");
  EXPECT_EQ(corruptReason("{"), "existing file is not JSON");
  // Well-formed as JSON text, but 99999999999999999999 is larger than a 64-bit integer can hold.
  // It is refused instead of rounded, since rewriting the file would otherwise alter a number that
  // belongs to someone else.
  EXPECT_EQ(corruptReason("[99999999999999999999]"), "existing file is not JSON");
  EXPECT_EQ(corruptReason("[]"), "existing file is not a JSON object");
  EXPECT_EQ(corruptReason(R"({"mcpServers":[]})"), "mcpServers is not an object");
}

TEST(MCPInstallPlanTest, EntriesAndFilesOfEachTarget) {
  const AssistantHome home{"/home/ana", "/home/ana/.cfg"};
  // The Claude Code file sits directly in the home directory and ignores the configuration root;
  // the desktop file sits below that root, so a root of /home/ana/.cfg moves just the second one.
  EXPECT_EQ(configFile(MCPConfigTarget::claudeCodeUserScope, home), "/home/ana/.claude.json");
  EXPECT_EQ(configFile(MCPConfigTarget::claudeDesktop, home), "/home/ana/.cfg/Claude/claude_desktop_config.json");
  EXPECT_EQ(AssistantHome::at("/home/ana").configurationRoot, "/home/ana/.config");

  // Both targets get the same command and arguments; the "type" member is what sets the Claude
  // Code entry apart.
  EXPECT_EQ(entryValue(MCPConfigTarget::claudeCodeUserScope, registration),
            JSONValue::parse(R"({"type":"stdio","command":"/opt/corvane/bin/RadedazAvu",
                                 "args":["--mcp-stdio","--profile","claude"]})"));
  EXPECT_EQ(entryValue(MCPConfigTarget::claudeDesktop, registration),
            JSONValue::parse(R"({"command":"/opt/corvane/bin/RadedazAvu",
                                 "args":["--mcp-stdio","--profile","claude"]})"));
  // Names match with their exact case, and an unknown one gives no value instead of an exception.
  EXPECT_EQ(mcpConfigTarget("claudeDesktop"), MCPConfigTarget::claudeDesktop);
  EXPECT_EQ(mcpConfigTarget("ClaudeDesktop"), std::nullopt);
}

TEST(MCPInstallPlanTest, PlansWithoutWritingAndSummarisesTheChange) {
  TemporaryDirectory home;
  auto store = std::make_shared<DevavuzIdevadidTesting::FaultInjectingConfigFileStore>();
  const MCPInstallPlanner planner(store);
  const AssistantHome where = AssistantHome::at(home.path());

  const MCPInstallPlan fresh = planner.plan(MCPConfigTarget::claudeCodeUserScope, registration, where);
  EXPECT_EQ(fresh.prior, Prior::fileAbsent());
  EXPECT_EQ(fresh.priorBytes, std::nullopt);
  EXPECT_EQ(fresh.entryName, "corvane");
  EXPECT_EQ(fresh.mutationSummary(), (home / ".claude.json").string() + ": create the file and add mcpServers.corvane");

  // The fixture's writeFile goes straight to disk, so it leaves no trace in the store's write log
  // checked at the end.
  writeFile(home / ".claude.json", R"({"mcpServers":{"corvane":1}})");
  const MCPInstallPlan replacing = planner.plan(MCPConfigTarget::claudeCodeUserScope, registration, where);
  EXPECT_EQ(replacing.prior, Prior::entry(JSONValue::integer(1)));
  // The plan keeps the bytes as read, next to the state derived from them.
  EXPECT_EQ(replacing.priorBytes, R"({"mcpServers":{"corvane":1}})");
  EXPECT_EQ(replacing.mutationSummary(), (home / ".claude.json").string() + ": replace mcpServers.corvane");

  writeFile(home / ".claude.json", "{}");
  EXPECT_EQ(planner.plan(MCPConfigTarget::claudeCodeUserScope, registration, where).mutationSummary(),
            (home / ".claude.json").string() + ": add mcpServers.corvane");
  // Three plans were computed by now, one for each prior state, and none wrote through the store
  // or created the configuration root.
  EXPECT_TRUE(store->writeLog.empty());
  EXPECT_FALSE(std::filesystem::exists(home / ".config"));
}

TEST(MCPInstallDocumentTest, SettingAndRemovingKeepEverythingElse) {
  const JSONValue root = JSONValue::parse(
      R"({"n":{"deep":[1,2.5,{"x":null}]},"count":7,"mcpServers":{"other":{"command":"x"},"corvane":"old"}})");
  const JSONValue set = MCPInstaller::setting(JSONValue::string("new"), "corvane", root);
  EXPECT_EQ(*set.member("n"), *root.member("n"));
  EXPECT_EQ(*set.member("count"), JSONValue::integer(7));
  EXPECT_EQ(*set.member("mcpServers")->member("other"), *root.member("mcpServers")->member("other"));
  EXPECT_EQ(*set.member("mcpServers")->member("corvane"), JSONValue::string("new"));

  // Removing the last server leaves an empty "mcpServers" object in place. The rollback and
  // uninstall tests expect the same leftover.
  const JSONValue removed = MCPInstaller::removing("corvane", MCPInstaller::removing("other", set));
  EXPECT_EQ(*removed.member("mcpServers"), JSONValue::object());
  EXPECT_EQ(*removed.member("n"), *root.member("n"));

  // A "mcpServers" that is not an object is replaced when setting and left alone when removing.
  const JSONValue odd = JSONValue::parse(R"({"mcpServers":[1]})");
  // A null entry is stored as a member, which is not the same as having no entry.
  EXPECT_EQ(MCPInstaller::setting(JSONValue::null(), "corvane", odd), JSONValue::parse(R"({"mcpServers":{"corvane":null}})"));
  EXPECT_EQ(MCPInstaller::removing("corvane", odd), odd);
  // A root that is not an object has no place for members and comes back as it was.
  EXPECT_EQ(MCPInstaller::setting(JSONValue::null(), "corvane", JSONValue::integer(3)), JSONValue::integer(3));
}

TEST(MCPInstallDocumentTest, RootAndEntryReading) {
  EXPECT_EQ(MCPInstaller::rootObject(std::nullopt), JSONValue::object());
  // Unparsable text surfaces here as the parser's own error, whereas priorState reports it as
  // corruptConfiguration.
  EXPECT_THROW(MCPInstaller::rootObject(std::string("nope")), JSONSerializationError);
  // EXPECT_THROW would check just the type; catching the error lets its kind and reason be
  // compared as a whole.
  try {
    MCPInstaller::rootObject(std::string("[]"));
    FAIL();
  } catch (const MCPInstallError& error) {
    EXPECT_EQ(error, MCPInstallError::corruptConfiguration("existing file is not a JSON object"));
  }

  EXPECT_EQ(MCPInstaller::entry("corvane", std::nullopt), std::nullopt);
  EXPECT_EQ(MCPInstaller::entry("corvane", std::string("{}")), std::nullopt);
  // An empty array is still an entry; std::nullopt is kept for a missing file or a missing member.
  EXPECT_EQ(MCPInstaller::entry("corvane", std::string(R"({"mcpServers":{"corvane":[]}})")), JSONValue::array());
  try {
    MCPInstaller::entry("corvane", std::string("3"));
    FAIL();
  } catch (const MCPInstallError& error) {
    EXPECT_EQ(error, MCPInstallError::corruptConfiguration("the file is not a JSON object"));
  }
  try {
    MCPInstaller::entry("corvane", std::string(R"({"mcpServers":"x"})"));
    FAIL();
  } catch (const MCPInstallError& error) {
    EXPECT_EQ(error, MCPInstallError::corruptConfiguration("mcpServers is not an object"));
  }
}

}  // namespace
}  // namespace DevavuzIdevadid
