#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "RadedazAvu/TrustedWorkerRuntime.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::AIProvider;
using RadedazAvu::TrustedWorkerRuntime;

// A fake command-line tool in a scratch home's ~/.local/bin, the first place the node looks.
struct ToolFixture {
  CorvaneTesting::TemporaryDirectory temp{"corvane-tool"};
  CorvaneProcessRunner::RealProcessRunner processes{CorvaneProcessRunner::RealProcessRunner::Configuration::standard()};

  fs::path tool(const std::string& name, const std::string& script, mode_t mode = 0755) {
    const fs::path path = temp / "home/.local/bin" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << script;
    ::chmod(path.c_str(), mode);
    return path;
  }
  RadedazAvu::NodeCommandEnvironment commands() const { return {temp / "home", (temp / "empty").string()}; }
  std::optional<TrustedWorkerRuntime> establish(AIProvider provider) {
    return TrustedWorkerRuntime::establish(provider, processes, commands());
  }
};

TEST(TrustedWorkerRuntime, ATrustedToolIsPinnedToItsFileAndItsTrimmedVersion) {
  ToolFixture fixture;
  const fs::path codex = fixture.tool("codex", "echo '  codex-cli 0.171.0 '\n");
  const auto runtime = fixture.establish(AIProvider::codex);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->command, codex.string());
  EXPECT_EQ(runtime->version, "codex-cli 0.171.0");
  EXPECT_EQ(runtime->identity.teamIdentifier, "2DC432GLL2");
  EXPECT_EQ(runtime->identity.signingIdentifier, "codex");
  ASSERT_TRUE(runtime->identity.cdHash);
  EXPECT_EQ(runtime->identity.cdHash->size(), 40u);

  fixture.tool("claude", "echo 2.1.346 '(Claude Code)'\n");
  const auto claude = fixture.establish(AIProvider::claude);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->version, "2.1.346 (Claude Code)");
  EXPECT_EQ(claude->identity.signingIdentifier, "com.anthropic.claude-code");
}

TEST(TrustedWorkerRuntime, EveryFailedCheckAnswersNone) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"version on standard error only", "echo 1.0 >&2\n"},
      {"white space only", "printf '  \\n\\t\\n'\n"},
      {"exit status 1", "echo 1.0\nexit 1\n"},
      {"output that is not UTF-8", "printf '\\377\\376\\n'\n"},
  };
  for (const auto& [name, script] : rows) {
    ToolFixture fixture;
    fixture.tool("codex", script);
    EXPECT_FALSE(fixture.establish(AIProvider::codex)) << name;
  }
}

TEST(TrustedWorkerRuntime, AToolOthersCanWriteNeverRuns) {
  ToolFixture fixture;
  const fs::path ran = fixture.temp / "ran";
  fixture.tool("codex", "touch '" + ran.string() + "'\necho 1.0\n", 0777);
  EXPECT_FALSE(fixture.establish(AIProvider::codex));
  EXPECT_FALSE(fs::exists(ran));
}

TEST(TrustedWorkerRuntime, ABareCommandNameAndAProviderWithoutIdentityAreNeverTrusted) {
  ToolFixture fixture;
  // Nothing in the home folder or on the (empty) search path: the command stays the bare name.
  EXPECT_FALSE(fixture.establish(AIProvider::codex));
  EXPECT_FALSE(fixture.establish(AIProvider::ollamaBeta));
  EXPECT_FALSE(TrustedWorkerRuntime::pinnedIdentity(AIProvider::ollamaBeta));
}

}  // namespace
