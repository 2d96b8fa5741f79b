/*
 * Checks how a command-line AI tool found in a home folder becomes a runtime with a pinned
 * identity and a version, or is refused. ToolFixture writes a shell script into a scratch home,
 * and its establish() passes the provider, a process runner and that home's search environment to
 * the code under test. Most tests run the script for real. The time-limit test swaps in a scripted
 * runner, which dictates how each version probe ends and keeps the requests for comparison.
 */
#include <sys/stat.h>

#include <fstream>
#include <variant>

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

  // Returns the full path, which is what an established runtime must report as its command. The
  // default mode lets the owner alone write; a test passes another mode to open the file to
  // others.
  fs::path tool(const std::string& name, const std::string& script, mode_t mode = 0755) {
    const fs::path path = temp / "home/.local/bin" / name;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the script is complete before
    // its mode is set and it is run. Linux refuses to execute a file that is still open for
    // writing.
    std::ofstream(path) << "#!/bin/sh\n" << script;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // No system folder either: a tool installed on the machine running the tests is not this one's.
  RadedazAvu::NodeCommandEnvironment commands() const {
    // Neither `empty` nor `system` is ever created, so a tool can only come from the scratch home.
    return {temp / "home", (temp / "empty").string(), {temp / "system"}};
  }
  std::optional<TrustedWorkerRuntime> establish(AIProvider provider) {
    return TrustedWorkerRuntime::establish(provider, processes, commands());
  }
};

TEST(TrustedWorkerRuntime, ATrustedToolIsPinnedToItsFileAndItsTrimmedVersion) {
  ToolFixture fixture;
  // The single quotes make the shell keep the outer spaces. The version expected below has lost
  // them and the newline, but keeps the space between name and number.
  const fs::path codex = fixture.tool("codex", "echo '  codex-cli 0.171.0 '\n");
  const auto runtime = fixture.establish(AIProvider::codex);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->command, codex.string());
  EXPECT_EQ(runtime->version, "codex-cli 0.171.0");
  EXPECT_EQ(runtime->identity.teamIdentifier, "2DC432GLL2");
  EXPECT_EQ(runtime->identity.signingIdentifier, "codex");
  ASSERT_TRUE(runtime->identity.cdHash);
  // Presence and length are all that is compared, so the script text can change without a new
  // expected digest.
  EXPECT_EQ(runtime->identity.cdHash->size(), 40u);

  // A second tool in the same home must not disturb the first provider's lookup. The quotes are
  // needed because bare parentheses are a syntax error in sh.
  fixture.tool("claude", "echo 2.1.346 '(Claude Code)'\n");
  const auto claude = fixture.establish(AIProvider::claude);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->version, "2.1.346 (Claude Code)");
  EXPECT_EQ(claude->identity.signingIdentifier, "com.anthropic.claude-code");
}

TEST(TrustedWorkerRuntime, EveryFailedCheckAnswersNone) {
  // Each row spoils one thing about the probe's answer, while the file keeps its accepted mode. In
  // the exit status row the output alone would do, so the status has to cause the refusal. In the
  // last row the shell's printf turns \377\376 into the bytes FF FE, which cannot occur in UTF-8.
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
  // The script creates this file as its first act, so its absence shows that the tool was refused
  // before it ran and not because of its output, which would have been acceptable.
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
  // The home holds no tool for this provider, so the line above could answer none for that reason
  // alone. Asking for the identity directly settles that there is none.
  EXPECT_FALSE(TrustedWorkerRuntime::pinnedIdentity(AIProvider::ollamaBeta));
}

// Answers each run from a list, in order: a result, or a failure to throw; records every request.
class ScriptedProbeRunner : public DevavuzIdevadid::ProcessRunning {
 public:
  using Answer = std::variant<DevavuzIdevadid::ProcessResult, DevavuzIdevadid::ProcessRunnerFailure>;
  explicit ScriptedProbeRunner(std::vector<Answer> answers) : answers_(std::move(answers)) {}

  // The request is recorded before an answer is chosen, so probes that end in a throw are counted
  // too.
  DevavuzIdevadid::ProcessResult run(const DevavuzIdevadid::ProcessRequest& request, std::stop_token) override {
    requests.push_back(request);
    // One probe too many gets a failure of another kind instead of reading the front of an empty
    // list, and it still shows up as an extra request.
    if (answers_.empty()) throw DevavuzIdevadid::ProcessRunnerFailure::interrupted("no answer left");
    // Taken as a copy, because the erase below would leave a reference pointing at the next answer
    // or past the end.
    Answer answer = answers_.front();
    answers_.erase(answers_.begin());
    if (auto* failure = std::get_if<DevavuzIdevadid::ProcessRunnerFailure>(&answer)) throw *failure;
    return std::get<DevavuzIdevadid::ProcessResult>(answer);
  }

  std::vector<DevavuzIdevadid::ProcessRequest> requests;

 private:
  std::vector<Answer> answers_;
};

TEST(TrustedWorkerRuntime, AVersionProbeThatRunsOutOfTimeIsAskedOnceMoreWithTheLongerLimit) {
  using DevavuzIdevadid::ProcessRunnerFailure;
  const DevavuzIdevadid::ProcessResult version{.exitCode = 0, .standardOutput = "codex-cli 0.171.0\n"};
  struct Case {
    std::string name;
    std::vector<ScriptedProbeRunner::Answer> answers;
    bool established;
    std::vector<double> limits;  // of the probes that ran
  };
  // The rows with a refusal or surviving processes still hold a good `version` answer. A wrong
  // second probe would therefore succeed and show twice: as an established runtime and as a second
  // limit.
  const std::vector<Case> cases{
      {"slow to start, then answering", {ProcessRunnerFailure::timedOut(), version}, true, {5, 10}},
      {"answering at once", {version}, true, {5}},
      {"out of time twice", {ProcessRunnerFailure::timedOut(), ProcessRunnerFailure::timedOut()}, false, {5, 10}},
      // Only a probe that ran out of time is asked again: a refused file or a tool that left
      // processes behind is not.
      {"refused", {ProcessRunnerFailure::untrustedExecutable(), version}, false, {5}},
      {"left processes running", {ProcessRunnerFailure::timedOutWithSurvivingProcesses(42), version}, false, {5}},
  };
  for (const auto& item : cases) {
    ToolFixture fixture;
    // The scripted runner never executes this file, but the lookup needs it: its path and digest
    // are expected in each request below.
    const fs::path codex = fixture.tool("codex", "echo codex-cli 0.171.0\n");
    ScriptedProbeRunner runner(item.answers);
    const auto runtime = TrustedWorkerRuntime::establish(AIProvider::codex, runner, fixture.commands());
    EXPECT_EQ(runtime.has_value(), item.established) << item.name;
    if (runtime) {
      EXPECT_EQ(runtime->version, "codex-cli 0.171.0") << item.name;
    }
    std::vector<double> limits;
    for (const auto& request : runner.requests) {
      limits.push_back(request.timeout);
      // The probe must name the file by its full path, so the search path has no say in what runs.
      EXPECT_EQ(request.argv, (std::vector<std::string>{codex.string(), "--version"})) << item.name;
      EXPECT_TRUE(request.expectedCodeIdentity && request.expectedCodeIdentity->cdHash) << item.name;
    }
    // Comparing whole lists checks the number, order and size of the limits at once: {5, 10} means
    // exactly two probes, the longer one last.
    EXPECT_EQ(limits, item.limits) << item.name;
  }
}

}  // namespace
