// Whether Codex needs its OpenAI login, told from its configuration files as Codex 0.171.0 reads them
// (measured: a provider other than "openai" runs its turns without a login, though `codex login status`
// says "Not logged in"; `requires_openai_auth = true` uses the login).
#include "RadedazAvu/CodexLoginRequirement.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "DevavuzIdevadid/CodexConfigTOML.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace {

using RadedazAvu::CodexLoginRequirement;
namespace fs = std::filesystem;

const std::string localTable = "[model_providers.local]\nname = \"Local\"\nbase_url = \"http://127.0.0.1:9/v1\"\n";
const std::string local = "model_provider = \"local\"\n" + localTable;

void write(const fs::path& file, const std::optional<std::string>& text) {
  fs::remove_all(file);
  if (text) std::ofstream(file, std::ios::binary) << *text;
}

// Each row's note is what the real Codex 0.171.0's `config/read` answered for the very same files
// (`codex app-server --stdio` with a scratch CODEX_HOME holding the user's file, the system's laid over
// /etc/codex in a private mount namespace): facts of Codex, which the node's answer follows. Where
// Codex refuses the configuration, it runs no turn at all, and the node keeps "logged out".
TEST(CodexLoginRequirementTest, TheProviderIsReadAsCodexReadsTheFiles) {
  CorvaneTesting::TemporaryDirectory temp{"corvane-codex-login"};
  const CodexLoginRequirement::Files files{temp / "user.toml", temp / "system.toml"};
  struct Row {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> system;
    bool needed;
  };
  const std::vector<Row> rows = {
      // config/read: "model_provider": null (the default, "openai")
      {"no configuration", std::nullopt, std::nullopt, true},
      {"an empty file", "", std::nullopt, true},
      // "openai"
      {"the OpenAI provider named", "model_provider = \"openai\"\n", std::nullopt, true},
      // "local", "requires_openai_auth": false (absent and false alike), true
      {"a provider of its own", local, std::nullopt, false},
      {"one that says it needs no login", local + "requires_openai_auth = false\n", std::nullopt, false},
      {"one that asks for the login", local + "requires_openai_auth = true\n", std::nullopt, true},
      // "corp", "requires_openai_auth": true: the provider as an inline table of [model_providers]
      {"an inline table that asks for the login",
       "model_provider = \"corp\"\n[model_providers]\ncorp = { name = \"Corp\", base_url = \"http://127.0.0.1:9/v1\", "
       "requires_openai_auth = true }\n",
       std::nullopt, true},
      // "corp", "requires_openai_auth": false
      {"an inline table that does not",
       "model_provider = \"corp\"\n[model_providers]\ncorp = { name = \"Corp\", base_url = \"http://127.0.0.1:9/v1\" }\n",
       std::nullopt, false},
      // "corp", true
      {"every provider in one inline table",
       "model_providers = { corp = { name = \"Corp\", base_url = \"http://127.0.0.1:9/v1\", requires_openai_auth = "
       "true } }\nmodel_provider = \"corp\"\n",
       std::nullopt, true},
      // "corp", true
      {"dotted keys",
       "model_provider = \"corp\"\nmodel_providers.corp.name = \"Corp\"\nmodel_providers.corp.base_url = "
       "\"http://127.0.0.1:9/v1\"\nmodel_providers.corp.requires_openai_auth = true\n",
       std::nullopt, true},
      // "corp.eu", true
      {"a quoted id holding a dot",
       "model_provider = \"corp.eu\"\n[model_providers.\"corp.eu\"]\nname = \"Corp\"\nbase_url = "
       "\"http://127.0.0.1:9/v1\"\nrequires_openai_auth = true\n",
       std::nullopt, true},
      // "local", false
      {"lines ending in CR LF",
       "model_provider = \"local\"\r\n[model_providers.local]\r\nname = \"Local\"\r\nbase_url = \"http://127.0.0.1:9/v1\"\r\n",
       std::nullopt, false},
      // "model_provider": null: the line inside the multi-line string is text, not a key
      {"a provider named only inside a multi-line string",
       "instructions = \"\"\"\nmodel_provider = \"local\"\n\"\"\"\n" + localTable, std::nullopt, true},
      // "local", false: the literal string's line is text; the key after it counts
      {"a literal multi-line string before the key",
       "developer_instructions = '''\nmodel_provider = \"corp\"\n'''\n" + local +
           "[model_providers.corp]\nname = \"Corp\"\nbase_url = \"http://127.0.0.1:9/v1\"\nrequires_openai_auth = true\n",
       std::nullopt, false},
      // "model_provider": null: a profile's table is read only with `--profile`
      {"a provider set only in a profile's table", "[profiles.p]\n" + local, std::nullopt, true},
      // error -32603 "failed to resolve feature override precedence: legacy `profile = \"p\"` config is
      // no longer supported; use `--profile p` with `p.config.toml` instead", whatever the provider and
      // whether or not the profile's table exists; `profile = ""` the same
      {"the legacy profile key", "profile = \"p\"\n" + local, std::nullopt, true},
      {"the legacy profile key with its profile's table", "profile = \"p\"\n" + local + "[profiles.p]\nmodel = \"o3\"\n",
       std::nullopt, true},
      {"the legacy profile key, empty", "profile = \"\"\n" + local, std::nullopt, true},
      // error "invalid type: integer `5`, expected a string\nin `profile`"
      {"a legacy profile key that is no text", "profile = 5\n" + local, std::nullopt, true},
      // the app server exits 1 at its start: "Error: legacy `profile = \"p\"` config is no longer supported…"
      {"the legacy profile key in the system's file", local, "profile = \"p\"\n", true},
      // "local", false: a `profile` key inside another table is no legacy profile
      {"a profile key inside another table", "model_provider = \"local\"\n[tui]\nprofile = \"p\"\n" + localTable,
       std::nullopt, false},
      // "ollama", "lmstudio": Codex's own local providers, no table
      {"the built-in ollama", "model_provider = \"ollama\"\n", std::nullopt, false},
      {"the built-in lmstudio", "model_provider = \"lmstudio\"\n", std::nullopt, false},
      // error "model_providers contains reserved built-in provider IDs: `ollama`"
      {"a built-in provider defined again",
       "model_provider = \"ollama\"\n[model_providers.ollama]\nname = \"Mine\"\nbase_url = \"http://127.0.0.1:9/v1\"\n",
       std::nullopt, true},
      // error "Model provider `nowhere` not found"
      {"a provider no file defines", "model_provider = \"nowhere\"\n", std::nullopt, true},
      // error "invalid type: integer `5`, expected a string in `model_provider`"
      {"a provider id that is no text", "model_provider = 5\n", std::nullopt, true},
      // error "invalid type: string \"yes\", expected a boolean in `model_providers.local.requires_openai_auth`"
      {"a requirement that is no boolean", local + "requires_openai_auth = \"yes\"\n", std::nullopt, true},
      // error "duplicate key"
      {"a key given twice", "model_provider = \"local\"\nmodel_provider = \"openai\"\n" + localTable, std::nullopt, true},
      // error "invalid basic string, expected `\"`"
      {"an unterminated string", "model_provider = \"local\n", std::nullopt, true},
      // "local", false
      {"only the system's", std::nullopt, local, false},
      // "openai": the user's key over the system's
      {"the user's first", "model_provider = \"openai\"\n", local, true},
      // "local", true
      {"the table the system file holds", "model_provider = \"local\"\n", localTable + "requires_openai_auth = true\n",
       true},
      // "local", true: the layers merge key by key
      {"the user's table merged with the system's", local, localTable + "requires_openai_auth = true\n", true},
      // the app server exits 1 at its start: "TOML parse error at line 1, column 18"
      {"a system file that is no TOML", local, "model_provider = \n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write(files.user, row.user);
    write(files.system, row.system);
    EXPECT_EQ(CodexLoginRequirement::loginNeeded(files), row.needed);
  }
  write(files.user, local);
  write(files.system, std::nullopt);
  EXPECT_EQ(CodexLoginRequirement::selectedProvider(files), "local");
  write(files.user, "model_provider = 5\n");
  EXPECT_EQ(CodexLoginRequirement::selectedProvider(files), std::nullopt);

  EXPECT_EQ(CodexLoginRequirement::filesOf("/home/ana", std::nullopt).user, fs::path("/home/ana/.codex/config.toml"));
  EXPECT_EQ(CodexLoginRequirement::filesOf("/home/ana", fs::path("/srv/codex")).user,
            fs::path("/srv/codex/config.toml"));
  EXPECT_EQ(CodexLoginRequirement::filesOf("/home/ana", std::nullopt).system, fs::path("/etc/codex/config.toml"));
}

// What lies in a file's place that the node cannot read as Codex does leaves "logged out", at once: a
// FIFO (the real Codex's `config/read` gave no answer in 20 s: Codex itself waits on it), a folder
// (Codex: "path ... is not a file"), and a file past the node's limit (Codex read a 3 MB file whole and
// answered "corp", needing no login; the node does not read that far, and keeps "logged out").
TEST(CodexLoginRequirementTest, WhatCannotBeReadAsCodexReadsItKeepsLoggedOutWithoutWaiting) {
  CorvaneTesting::TemporaryDirectory temp{"corvane-codex-login-special"};
  const CodexLoginRequirement::Files files{temp / "user.toml", temp / "system.toml"};
  ASSERT_EQ(::mkfifo(files.user.c_str(), 0600), 0);
  EXPECT_TRUE(CodexLoginRequirement::loginNeeded(files));
  EXPECT_EQ(CodexLoginRequirement::selectedProvider(files), std::nullopt);
  fs::remove(files.user);
  write(files.user, local);
  ASSERT_EQ(::mkfifo(files.system.c_str(), 0600), 0);
  EXPECT_TRUE(CodexLoginRequirement::loginNeeded(files));
  fs::remove(files.system);

  fs::remove(files.user);
  fs::create_directory(files.user);
  EXPECT_TRUE(CodexLoginRequirement::loginNeeded(files));
  fs::remove(files.user);

  std::string huge = local;
  while (huge.size() <= DevavuzIdevadid::CodexConfigTOML::readLimit) huge += "# " + std::string(97, 'x') + "\n";
  write(files.user, huge);
  EXPECT_TRUE(CodexLoginRequirement::loginNeeded(files));
  // The same settings within the limit need no login.
  write(files.user, huge.substr(0, DevavuzIdevadid::CodexConfigTOML::readLimit - 200) + "\n");
  EXPECT_FALSE(CodexLoginRequirement::loginNeeded(files));

  // A link to the person's file elsewhere is followed, as Codex follows it.
  write(temp / "kept.toml", local);
  write(files.user, std::nullopt);
  fs::create_symlink(temp / "kept.toml", files.user);
  EXPECT_FALSE(CodexLoginRequirement::loginNeeded(files));
}

}  // namespace
