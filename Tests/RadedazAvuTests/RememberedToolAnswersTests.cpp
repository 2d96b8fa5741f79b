#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "DevavuzIdevadid/CodexEngine.hpp"
#include "RadedazAvu/RememberedToolAnswers.hpp"
#include "RadedazAvu/TrustedWorkerRuntime.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using RadedazAvu::RememberedToolAnswers;

// A fake Codex in a scratch home's ~/.local/bin that writes one line per run to a count file, as the
// real one answers: its version on standard output; its login on standard error, exit 0 once auth.json
// holds a login.
struct RememberedToolFixture {
  CorvaneTesting::TemporaryDirectory temp{"corvane-remembered"};
  fs::path codexHome = temp / "codex-home";
  fs::path runs = temp / "runs";
  std::vector<std::string> lines;
  std::shared_ptr<RememberedToolAnswers> processes;

  RememberedToolFixture() {
    fs::create_directories(codexHome);
    writeTool("codex-cli 0.171.0");
    processes = std::make_shared<RememberedToolAnswers>(
        std::make_shared<CorvaneProcessRunner::RealProcessRunner>(
            CorvaneProcessRunner::RealProcessRunner::Configuration::standard()),
        std::make_shared<RememberedToolAnswers::Store>(), codexHome,
        [this](std::string_view line) { lines.emplace_back(line); });
  }
  fs::path tool() const { return temp / "home/.local/bin/codex"; }
  void writeTool(const std::string& version) {
    fs::create_directories(tool().parent_path());
    const fs::path replacement = tool().string() + ".new";
    std::ofstream(replacement) << "#!/bin/sh\necho \"$*\" >> '" << runs.string() << "'\n"
                               << "if [ \"$1\" = login ]; then\n"
                               << "  if grep -q token '" << (codexHome / "auth.json").string()
                               << "' 2>/dev/null; then echo 'Logged in using ChatGPT' >&2; exit 0; fi\n"
                               << "  echo 'Not logged in' >&2; exit 1\nfi\necho '" << version << "'\n";
    ::chmod(replacement.c_str(), 0755);
    fs::rename(replacement, tool());  // as an update replaces the file
  }
  int runsOf(const std::string& arguments) const {
    std::ifstream in(runs);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == arguments;
    return count;
  }
  std::optional<RadedazAvu::TrustedWorkerRuntime> runtime() {
    return RadedazAvu::TrustedWorkerRuntime::establish(
        CorvaneRaveded::AIProvider::codex, *processes,
        {temp / "home", (temp / "empty").string(), {temp / "system"}});
  }
  DevavuzIdevadid::EnginePreflight workerPreflight(const RadedazAvu::TrustedWorkerRuntime& runtime) {
    DevavuzIdevadid::CodexEngine engine({"codex-dizevu-worker", runtime.version}, processes,
                                        {.codexCommand = runtime.command,
                                         .workingDirectory = temp.path().string(),
                                         .expectedVersionOutput = runtime.version,
                                         .expectedCodeIdentity = runtime.identity});
    return engine.preflight({});
  }
};

TEST(RememberedToolAnswers, AMessagesRoadAsksTheToolOnceUntilItsFilesChange) {
  RememberedToolFixture fixture;
  // Five messages, each establishing the runtime and the worker's preflight, as the road does.
  for (int message = 0; message < 5; ++message) {
    const auto runtime = fixture.runtime();
    ASSERT_TRUE(runtime) << message;
    EXPECT_EQ(runtime->version, "codex-cli 0.171.0");
    EXPECT_EQ(fixture.workerPreflight(*runtime).kind, DevavuzIdevadid::EnginePreflight::Case::unavailable)
        << "no one is logged in yet";
  }
  EXPECT_EQ(fixture.runsOf("--version"), 1);
  EXPECT_EQ(fixture.runsOf("login status"), 1);

  // She logs in: only the login is asked again, and its new answer holds.
  std::ofstream(fixture.codexHome / "auth.json") << "{\"tokens\":{}}";
  for (int message = 0; message < 3; ++message) EXPECT_TRUE(fixture.workerPreflight(*fixture.runtime()).isReady());
  EXPECT_EQ(fixture.runsOf("--version"), 1);
  EXPECT_EQ(fixture.runsOf("login status"), 2);

  // An update replaces the tool: its version is read again (and the login, which the tool answers).
  fixture.writeTool("codex-cli 0.172.0");
  for (int message = 0; message < 3; ++message) {
    const auto runtime = fixture.runtime();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->version, "codex-cli 0.172.0");
    EXPECT_TRUE(fixture.workerPreflight(*runtime).isReady());
  }
  EXPECT_EQ(fixture.runsOf("--version"), 2);
  EXPECT_EQ(fixture.runsOf("login status"), 3);

  // Each read is logged with its time and its reason.
  ASSERT_EQ(fixture.lines.size(), 5u);
  EXPECT_NE(fixture.lines[0].find("question=\"codex --version\" reason=first question"), std::string::npos)
      << fixture.lines[0];
  EXPECT_NE(fixture.lines[2].find("question=\"codex login status\" reason=its files changed"), std::string::npos)
      << fixture.lines[2];
  for (const auto& line : fixture.lines) EXPECT_NE(line.find("tool answer read at=20"), std::string::npos) << line;
}

TEST(RememberedToolAnswers, OnlyAPathsVersionAndLoginQuestionsAreKeptAndAFailedRunIsNot) {
  RememberedToolFixture fixture;
  const std::string tool = fixture.tool().string();
  struct Row {
    const char* name;
    DevavuzIdevadid::ProcessRequest request;
    bool kept;
  };
  const std::vector<Row> rows{
      {"version of a path", {.argv = {tool, "--version"}}, true},
      {"login of a path", {.argv = {tool, "login", "status"}}, true},
      {"a bare name", {.argv = {"codex", "--version"}}, false},
      {"another question", {.argv = {tool, "exec", "-"}}, false},
      {"a question with input", {.argv = {tool, "--version"}, .standardInput = "x"}, false},
  };
  for (const auto& row : rows) EXPECT_EQ(RememberedToolAnswers::remembered(row.request), row.kept) << row.name;

  // A tool that runs out of time is asked again the next time.
  const fs::path slow = fixture.temp / "slow";
  std::ofstream(slow) << "#!/bin/sh\necho x >> '" << fixture.runs.string() << "'\nsleep 5\n";
  ::chmod(slow.c_str(), 0755);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_ANY_THROW(fixture.processes->run({.argv = {slow.string(), "--version"}, .timeout = 0.2}));
  }
  EXPECT_EQ(fixture.runsOf("x"), 2);
}

}  // namespace
