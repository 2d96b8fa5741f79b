#include "DevavuzIdevadid/MCPInstallJournal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "Helpers/InstallFixtures.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace DevavuzIdevadid {
namespace {

using CorvaneTesting::TemporaryDirectory;
using DevavuzIdevadidTesting::makeFolder;
using DevavuzIdevadidTesting::modeOf;
using DevavuzIdevadidTesting::namesIn;
using DevavuzIdevadidTesting::readFile;
using DevavuzIdevadidTesting::writeFile;

MCPInstallRecord sampleRecord(std::optional<JSONValue> prior, MCPConfigTarget target = MCPConfigTarget::claudeDesktop) {
  MCPInstallRecord record;
  record.target = target;
  record.configFile = "/home/ana/.config/Claude/claude_desktop_config.json";
  record.entryName = "corvane";
  record.phase = MCPInstallPhase::committed;
  record.installedEntry = JSONValue::parse(R"({"command":"/x","args":["--mcp-stdio"]})");
  record.priorEntry = std::move(prior);
  return record;
}

int posixCode(const std::function<void()>& action) {
  try {
    action();
  } catch (const POSIXError& error) {
    return error.code();
  }
  return 0;
}

TEST(MCPInstallJournalTest, RecordsRoundTripThroughTheirJSONForm) {
  for (const auto& record : {sampleRecord(std::nullopt), sampleRecord(JSONValue::string("foreign"))}) {
    EXPECT_EQ(MCPInstallRecord::parse(record.serialisable()), record);
  }
  EXPECT_EQ(*sampleRecord(std::nullopt).serialisable().member("prior"), JSONValue::parse(R"({"kind":"absent"})"));
  EXPECT_EQ(*sampleRecord(JSONValue::integer(2)).serialisable().member("prior"),
            JSONValue::parse(R"({"kind":"entry","value":2})"));
}

TEST(MCPInstallJournalTest, WritesOneOwnerOnlyFilePerTarget) {
  TemporaryDirectory support;
  const MCPInstallJournal journal(support / "mcp-install-journal");
  journal.write(sampleRecord(std::nullopt, MCPConfigTarget::claudeCodeUserScope));
  journal.write(sampleRecord(JSONValue::null(), MCPConfigTarget::claudeDesktop));

  const auto names = namesIn(journal.rootDirectory());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"claudeCodeUserScope.json", "claudeDesktop.json"}));
  EXPECT_EQ(modeOf(journal.rootDirectory()), 0700u);
  EXPECT_EQ(modeOf(journal.fileFor(MCPConfigTarget::claudeDesktop)), 0600u);
  const std::string text = readFile(journal.fileFor(MCPConfigTarget::claudeDesktop));
  EXPECT_TRUE(text.starts_with("{\n  \"config_file\" : ")) << text;
  EXPECT_NE(text.find("\"schema\" : \"dev.corvane.mcp-install-journal.v2\""), std::string::npos);

  EXPECT_EQ(journal.record(MCPConfigTarget::claudeDesktop), sampleRecord(JSONValue::null(), MCPConfigTarget::claudeDesktop));
  journal.forget(MCPConfigTarget::claudeDesktop);
  EXPECT_EQ(journal.record(MCPConfigTarget::claudeDesktop), std::nullopt);
  EXPECT_EQ(journal.record(MCPConfigTarget::claudeCodeUserScope),
            sampleRecord(std::nullopt, MCPConfigTarget::claudeCodeUserScope));
  EXPECT_NO_THROW(journal.forget(MCPConfigTarget::claudeDesktop));
}

TEST(MCPInstallJournalTest, ContentThatIsNotARecordReadsAsNone) {
  TemporaryDirectory support;
  makeFolder(support / "j");
  const MCPInstallJournal journal(support / "j");
  const auto file = journal.fileFor(MCPConfigTarget::claudeCodeUserScope);
  JSONValue good = sampleRecord(std::nullopt, MCPConfigTarget::claudeCodeUserScope).serialisable();
  const auto variant = [&](const std::string& name, JSONValue value) {
    JSONValue copy = good;
    (*copy.objectValue())[name] = std::move(value);
    return copy.serialized();
  };
  const std::vector<std::string> contents = {
      "not json",
      "[]",
      "{}",
      variant("schema", JSONValue::string("dev.corvane.mcp-install-journal.v1")),
      variant("target", JSONValue::string("codex")),
      variant("phase", JSONValue::string("done")),
      variant("config_file", JSONValue::integer(1)),
      variant("prior", JSONValue::parse(R"({"kind":"entry"})")),
      variant("prior", JSONValue::parse(R"({"kind":"other"})")),
      variant("prior", JSONValue::string("absent")),
  };
  for (const auto& content : contents) {
    writeFile(file, content);
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(journal.record(MCPConfigTarget::claudeCodeUserScope), std::nullopt) << content;
  }
  writeFile(file, variant("extra", JSONValue::boolean(true)));
  EXPECT_NE(journal.record(MCPConfigTarget::claudeCodeUserScope), std::nullopt);
}

TEST(MCPInstallJournalTest, RefusesToReadALinkAForeignModeOrAnOversizedFile) {
  TemporaryDirectory support;
  makeFolder(support / "j");
  const MCPInstallJournal journal(support / "j");
  const auto file = journal.fileFor(MCPConfigTarget::claudeCodeUserScope);
  const std::string record = sampleRecord(std::nullopt, MCPConfigTarget::claudeCodeUserScope).serialisable().serialized();

  writeFile(support / "elsewhere.json", record);
  ::chmod((support / "elsewhere.json").c_str(), 0600);
  ::symlink((support / "elsewhere.json").c_str(), file.c_str());
  EXPECT_EQ(posixCode([&] { journal.record(MCPConfigTarget::claudeCodeUserScope); }), ELOOP);
  ::unlink(file.c_str());

  writeFile(file, record);
  ::chmod(file.c_str(), 0640);
  EXPECT_EQ(posixCode([&] { journal.record(MCPConfigTarget::claudeCodeUserScope); }), EACCES);

  writeFile(file, record + std::string(MCPInstallJournal::maximumRecordSize, ' '));
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(posixCode([&] { journal.record(MCPConfigTarget::claudeCodeUserScope); }), EFBIG);
}

}  // namespace
}  // namespace DevavuzIdevadid
