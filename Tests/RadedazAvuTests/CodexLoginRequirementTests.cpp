// Whether Codex needs its OpenAI login, told from its configuration files as Codex 0.171.0 reads them
// (measured: a provider other than "openai" runs its turns without a login, though `codex login status`
// says "Not logged in"; `requires_openai_auth = true` uses the login).
#include "RadedazAvu/CodexLoginRequirement.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport/TemporaryDirectory.hpp"

namespace {

using RadedazAvu::CodexLoginRequirement;
namespace fs = std::filesystem;

TEST(CodexLoginRequirementTest, AValueIsReadFromItsTableAsAPersonWritesIt) {
  const std::string toml =
      "# my settings\n"
      "model = \"m\"   # the model\n"
      "model_provider = 'local'\n"
      "model_providers.dotted.requires_openai_auth = true\n"
      "[model_providers.local]\n"
      "name = \"Local\"\n"
      "  requires_openai_auth = false # no login\n"
      "[model_providers.\"with.dot\"]\n"
      "requires_openai_auth = true\n"
      "[[profiles_list]]\n"
      "model_provider = \"not this one\"\n"
      "[mcp_servers.corvane]\n"
      "command = \"/x\"\n";
  struct Case {
    std::string table;
    std::string key;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", "model_provider", "local"},
      {"", "model", "m"},
      {"model_providers.local", "requires_openai_auth", "false"},
      {"model_providers.dotted", "requires_openai_auth", "true"},
      {"model_providers.with.dot", "requires_openai_auth", "true"},
      {"model_providers.local", "model_provider", std::nullopt},
      {"", "requires_openai_auth", std::nullopt},
      {"mcp_servers.corvane", "command", "/x"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(CodexLoginRequirement::value(toml, item.table, item.key), item.expected) << item.table << " " << item.key;
  }
  // A number or an unterminated text is no value of these.
  EXPECT_EQ(CodexLoginRequirement::value("x = 3\n", "", "x"), std::nullopt);
  EXPECT_EQ(CodexLoginRequirement::value("x = \"open\n", "", "x"), std::nullopt);
}

TEST(CodexLoginRequirementTest, OnlyTheOpenAIProviderOrOneThatAsksForItNeedsTheLogin) {
  CorvaneTesting::TemporaryDirectory temp{"corvane-codex-login"};
  const CodexLoginRequirement::Files files{temp / "user.toml", temp / "system.toml"};
  const auto write = [](const fs::path& file, const std::string& text) {
    if (text.empty()) {
      fs::remove(file);
    } else {
      std::ofstream(file) << text;
    }
  };
  const std::string local = "model_provider = \"local\"\n[model_providers.local]\nbase_url = \"http://127.0.0.1:9/v1\"\n";
  struct Case {
    const char* name;
    std::string user;
    std::string system;
    bool needed;
  };
  const std::vector<Case> cases = {
      {"no configuration", "", "", true},
      {"the OpenAI provider named", "model_provider = \"openai\"\n", "", true},
      {"a provider of its own", local, "", false},
      {"one that says it needs no login", local + "requires_openai_auth = false\n", "", false},
      {"one that asks for the login", local + "requires_openai_auth = true\n", "", true},
      {"a built-in local provider", "model_provider = \"ollama\"\n", "", false},
      {"only the system's", "", local, false},
      {"the user's first", "model_provider = \"openai\"\n", local, true},
      {"a table the system file holds", "model_provider = \"local\"\n",
       "[model_providers.local]\nrequires_openai_auth = true\n", true},
      {"a provider set only in a table", "[profiles.p]\nmodel_provider = \"local\"\n", "", true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    write(files.user, item.user);
    write(files.system, item.system);
    EXPECT_EQ(CodexLoginRequirement::loginNeeded(files), item.needed);
  }
  EXPECT_EQ(CodexLoginRequirement::filesOf("/home/ana", std::nullopt).user, fs::path("/home/ana/.codex/config.toml"));
  EXPECT_EQ(CodexLoginRequirement::filesOf("/home/ana", fs::path("/srv/codex")).user,
            fs::path("/srv/codex/config.toml"));
  EXPECT_EQ(CodexLoginRequirement::filesOf("/home/ana", std::nullopt).system, fs::path("/etc/codex/config.toml"));
}

}  // namespace
