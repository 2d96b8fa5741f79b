#include "DevavuzIdevadid/MCPEntryCommand.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport/TemporaryDirectory.hpp"

namespace DevavuzIdevadid {
namespace {

namespace fs = std::filesystem;

// The forms in which Codex's configuration may hold the entry, read as TOML as Codex reads it: as
// `codex mcp add` writes it (a literal string where the path holds a double quote), an inline table,
// dotted keys, a multi-line string, and what is not the entry.
TEST(MCPEntryCommandTest, CodexConfigurationForms) {
  const struct {
    const char* name;
    std::string toml;
    std::optional<std::string> command;
  } cases[] = {
      {"as codex mcp add writes it",
       "model = \"x\"\n\n[mcp_servers.corvane]\ncommand = \"/usr/local/bin/RadedazAvu\"\n"
       "args = [\"--mcp-stdio\", \"--profile\", \"codex\"]\n",
       "/usr/local/bin/RadedazAvu"},
      {"a literal string", "[mcp_servers.corvane]\ncommand = '/opt/a \"b\"/Radedaz Avu'\n", "/opt/a \"b\"/Radedaz Avu"},
      {"escapes", "[mcp_servers.corvane]\ncommand = \"/opt/\\\"q\\\"\\\\x\\u00e9\" # note\n", "/opt/\"q\"\\x\xc3\xa9"},
      {"quoted table keys and spaces", "[ mcp_servers . \"corvane\" ]\n  \"command\"  =  \"/a\"\r\n", "/a"},
      {"an inline table", "[mcp_servers]\ncorvane = { args = [\"x\", \"}\"], command = \"/b\" }\n", "/b"},
      {"dotted keys", "mcp_servers.corvane.command = \"/c\"\n", "/c"},
      {"dotted keys in the servers' table", "[mcp_servers]\ncorvane.command = \"/d\"\n", "/d"},
      {"another server", "[mcp_servers.other]\ncommand = \"/e\"\n[mcp_servers.corvane.env]\ncommand = \"/f\"\n",
       std::nullopt},
      {"a later table ends the entry", "[mcp_servers.corvane]\nargs = []\n[profiles.x]\ncommand = \"/g\"\n",
       std::nullopt},
      {"no entry", "model = \"x\"\n", std::nullopt},
      {"a multi-line string", "[mcp_servers.corvane]\ncommand = \"\"\"/h\"\"\"\n", "/h"},
      {"an entry written inside a multi-line string is text",
       "notes = \"\"\"\n[mcp_servers.corvane]\ncommand = \"/j\"\n\"\"\"\n", std::nullopt},
      {"every server in one inline table", "mcp_servers = { corvane = { command = \"/k\" } }\n", "/k"},
      // Codex refuses such a file altogether: no entry starts from it.
      {"an unterminated string", "[mcp_servers.corvane]\ncommand = \"/i\n", std::nullopt},
      {"a key given twice", "[mcp_servers.corvane]\ncommand = \"/l\"\ncommand = \"/m\"\n", std::nullopt},
      {"a command that is no text", "[mcp_servers.corvane]\ncommand = 7\n", std::nullopt},
  };
  for (const auto& item : cases) EXPECT_EQ(MCPEntryCommand::codex(item.toml), item.command) << item.name;
}

TEST(MCPEntryCommandTest, ClaudeCodeConfiguration) {
  EXPECT_EQ(MCPEntryCommand::claudeCode(
                R"({"projects":{},"mcpServers":{"corvane":{"type":"stdio","command":"/usr/bin/RadedazAvu","args":[]}}})"),
            "/usr/bin/RadedazAvu");
  for (const char* text : {"", "[]", "{}", R"({"mcpServers":[]})", R"({"mcpServers":{"other":{"command":"/x"}}})",
                           R"({"mcpServers":{"corvane":{"command":1}}})", "{not json"}) {
    EXPECT_EQ(MCPEntryCommand::claudeCode(text), std::nullopt) << text;
  }
}

TEST(MCPEntryCommandTest, TheInstalledEntryAndTheFileItNames) {
  CorvaneTesting::TemporaryDirectory temp;
  const fs::path home = temp / "home";
  RealConfigFileStore files;
  EXPECT_EQ(MCPEntryCommand::installed(AIIntegrationProvider::codex, home, std::nullopt, files), std::nullopt);
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".codex" / "config.toml") << "[mcp_servers.corvane]\ncommand = \"/from/home\"\n";
  fs::create_directories(temp / "codex-home");
  std::ofstream(temp / "codex-home" / "config.toml") << "[mcp_servers.corvane]\ncommand = \"/from/codex-home\"\n";
  std::ofstream(home / ".claude.json") << R"({"mcpServers":{"corvane":{"command":"/from/claude"}}})";
  EXPECT_EQ(MCPEntryCommand::installed(AIIntegrationProvider::codex, home, std::nullopt, files), "/from/home");
  EXPECT_EQ(MCPEntryCommand::installed(AIIntegrationProvider::codex, home, (temp / "codex-home").string(), files),
            "/from/codex-home");
  EXPECT_EQ(MCPEntryCommand::installed(AIIntegrationProvider::claude, home, std::nullopt, files), "/from/claude");

  const fs::path program = temp / "bin" / "RadedazAvu";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "";
  fs::create_symlink(program, temp / "link");
  std::ofstream(temp / "other") << "";
  EXPECT_TRUE(MCPEntryCommand::names(program.string(), program));
  EXPECT_TRUE(MCPEntryCommand::names((temp / "link").string(), program));
  EXPECT_TRUE(MCPEntryCommand::names((temp / "bin" / ".." / "bin" / "RadedazAvu").string(), program));
  EXPECT_FALSE(MCPEntryCommand::names((temp / "other").string(), program));
  EXPECT_FALSE(MCPEntryCommand::names((temp / "removed").string(), program));
  EXPECT_FALSE(MCPEntryCommand::names("RadedazAvu", program));
}

}  // namespace
}  // namespace DevavuzIdevadid
