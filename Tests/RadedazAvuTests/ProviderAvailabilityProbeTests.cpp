/*
 * Checks how a probe finds the Codex and Claude command-line tools, asks them for their version
 * and login state, and decides whether they are available. Shell scripts written into a temporary
 * folder stand in for the tools and append their arguments to a call log, so a test can tell a
 * cached answer from a real run. Tests either call measure and then record by hand, or go through
 * providerIsAvailable, which answers from the stored entry while it is fresh. Time and reports
 * pass through the fixture: a test moves the clock by changing now and reads the probe's messages
 * from lines.
 */
#include "RadedazAvu/ProviderAvailabilityProbe.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "ShellControllerFixture.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace RadedazAvu {
namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::AIProvider;
using ShellTesting::writeScript;

// Probes built by make hold callbacks that point back at this fixture, so a probe must not outlive
// the test that created it.
class ProviderProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The modes are set explicitly after creation, so they do not depend on the umask of the
    // account running the tests.
    fs::create_directories(home);
    fs::create_directories(tools);
    ::chmod(home.c_str(), 0700);
    ::chmod(tools.c_str(), 0700);
  }

  // Leaving out searchPath means the tools folder, not an unset PATH. A test that needs PATH to be
  // unset has to fill in an Environment itself.
  ProviderAvailabilityProbe make(std::optional<std::string> searchPath = std::nullopt, std::stop_token stop = {}) {
    ProviderAvailabilityProbe::Environment environment;
    environment.home = home;
    // With no fixed directories, the lookup is left to the temporary home and the search path.
    environment.fixedDirectories = {};
  environment.systemCodexConfiguration = temp / "no-system-config.toml";
    // The machine's own Codex settings are not the test's.
    environment.systemCodexConfiguration = temp / "no-system-config.toml";
    environment.searchPath = searchPath ? searchPath : std::optional<std::string>(tools.string());
    environment.log = [this](std::string_view line) { lines.emplace_back(line); };
    // The clock is read through the fixture at each call, so changing now also affects a probe
    // that already exists.
    environment.now = [this] { return now; };
    environment.stop = std::move(stop);
    return ProviderAvailabilityProbe(environment);
  }

  // A fake tool that records each run and answers the version and login probes.
  fs::path tool(const fs::path& folder, const std::string& name, const std::string& version,
                const std::string& loginOutput, int loginStatus = 0, mode_t mode = 0755) {
    // The arguments are logged before the script answers, one line per run. A first argument of
    // --version gets the version and status 0; other arguments get the login output and
    // loginStatus. Both texts are placed between single quotes in the script, so they must not
    // contain a single quote. printf '%s' adds no newline, so the output ends in one just when the
    // text passed in does.
    return writeScript(folder / name,
                       "echo \"$*\" >> '" + calls.string() + "'\n"
                       "if [ \"$1\" = --version ]; then printf '%s' '" + version + "'; exit 0; fi\n"
                       "printf '%s' '" + loginOutput + "'\n"
                       "exit " + std::to_string(loginStatus) + "\n",
                       mode);
  }
  // If no tool has run, the log does not exist, the stream fails to open and the list is empty.
  // That is how a test shows that nothing was started.
  std::vector<std::string> recordedCalls() const {
    std::vector<std::string> list;
    std::ifstream in(calls);
    for (std::string line; std::getline(in, line);) list.push_back(line);
    return list;
  }

  // Must stay the first member: the initialisers of home, tools and calls use it, and members are
  // initialised in declaration order.
  CorvaneTesting::TemporaryDirectory temp{"corvane-probe"};
  fs::path home = temp / "home";
  fs::path tools = temp / "tools";
  fs::path calls = temp / "calls.log";
  std::vector<std::string> lines;
  // Stands still unless a test adds to it, so cache ages are exact and do not depend on the speed
  // of the machine.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

// A runner whose first run of each probe runs out of time (a tool slow to start on a busy machine)
// and whose second answers as the tool would.
class SlowStartRunner : public DevavuzIdevadid::ProcessRunning {
 public:
  DevavuzIdevadid::ProcessResult run(const DevavuzIdevadid::ProcessRequest& request, std::stop_token) override {
    // The limit is stored before the parity check, so the count includes the current run. Runs 1
    // and 3 time out, run 2 answers the version probe and run 4 the login probe. This pairing
    // holds as long as a timeout is followed by exactly one retry.
    limits.push_back(request.timeout);
    if (limits.size() % 2 == 1) throw DevavuzIdevadid::ProcessRunnerFailure::timedOut();
    const bool version = request.argv.at(1) == "--version";
    return {.exitCode = 0, .standardOutput = version ? "codex-cli 0.171.0\n" : "Logged in"};
  }
  std::vector<double> limits;
};

TEST_F(ProviderProbeTest, AProbeThatRunsOutOfTimeIsAskedOnceMoreBeforeTheToolCountsAsUnavailable) {
  tool(tools, "codex", "codex-cli 0.171.0", "Logged in");
  auto runner = std::make_shared<SlowStartRunner>();
  ProviderAvailabilityProbe::Environment environment;
  environment.home = home;
  environment.fixedDirectories = {};
  environment.systemCodexConfiguration = temp / "no-system-config.toml";
  environment.searchPath = tools.string();
  environment.runner = runner;
  environment.log = [this](std::string_view line) { lines.emplace_back(line); };
  ProviderAvailabilityProbe probe(environment);
  const auto measured = probe.measure(AIProvider::codex);
  EXPECT_TRUE(measured.available);
  EXPECT_EQ(measured.version, "codex-cli 0.171.0");
  // Two pairs, one for the version probe and one for the login probe: the first try gets a limit
  // of 5 and the retry gets 10.
  EXPECT_EQ(runner->limits, (std::vector<double>{5, 10, 5, 10}));
  EXPECT_TRUE(probe.record(AIProvider::codex, measured));
  // A timeout made good by the retry leaves no report.
  EXPECT_TRUE(lines.empty());
}

// The application quits while a tool is slow to answer its version probe (a busy machine, a tool
// that hangs): the probe stops the tool, measures nothing and says nothing of it, instead of keeping
// the quit for the probes' whole time (30 s here, and as much again for the login probe).
TEST_F(ProviderProbeTest, AQuitStopsAProbeUnderWayWhichMeasuresNothing) {
  // Opening a named pipe for reading blocks until the script opens it for writing, so the test
  // waits for the tool to start without polling or sleeping.
  const fs::path started = temp / "started";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  writeScript(tools / "codex", "echo $$ > '" + started.string() + "'\nsleep 30\n");
  std::stop_source quit;
  const auto probe = make(std::nullopt, quit.get_token());
  // measure blocks while the tool runs, so it needs its own thread. The lambda uses probe by
  // reference; the future is declared after probe and is therefore destroyed first, and the
  // destructor of a std::async future waits for the task.
  auto measured = std::async(std::launch::async, [&] { return probe.measure(AIProvider::codex); });
  // The tool has started once it writes its process id.
  std::string pid;
  {
    std::ifstream fifo(started);
    std::getline(fifo, pid);
  }
  ASSERT_FALSE(pid.empty());
  quit.request_stop();
  // The limit of 20 s is shorter than the script's sleep of 30 s, so a result within it cannot
  // come from the tool ending by itself.
  ASSERT_EQ(measured.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the quit waited for the tool";
  const auto measurement = measured.get();
  // probed being false separates a measurement that was cut short from one that found the tool
  // unavailable.
  EXPECT_FALSE(measurement.probed);
  EXPECT_FALSE(measurement.available);
  // Signal 0 delivers nothing and just tests whether the process id exists. An ended child that
  // nobody has waited for would still be found, so -1 also shows that the tool was reaped.
  EXPECT_EQ(::kill(std::stoi(pid), 0), -1) << "the tool was stopped";
  EXPECT_TRUE(lines.empty());
}

TEST_F(ProviderProbeTest, CommandsAreFoundInTheHomeFirstThenOnTheSearchPath) {
  const auto other = temp / "other";
  fs::create_directories(other);
  ::chmod(other.c_str(), 0700);
  tool(other, "codex", "codex-cli 0.171.0", "");
  // The doubled colon puts an empty entry between the two folders; the search has to carry on past
  // it to reach codex in the last one.
  auto probe = make(tools.string() + "::" + other.string());
  EXPECT_EQ(probe.providerCommand(AIProvider::codex), other / "codex") << "found in a later PATH directory";
  EXPECT_FALSE(probe.providerCommand(AIProvider::claude));
  EXPECT_FALSE(probe.providerCommand(AIProvider::ollamaBeta));

  tool(tools, "claude", "1", "{}");
  // claude now exists both in the home and on the search path, and the copy in the home must win.
  tool(home / ".local" / "bin", "claude", "1", "{}");
  EXPECT_EQ(probe.providerCommand(AIProvider::claude), home / ".local" / "bin" / "claude");

  // A link in the home is resolved to its target.
  fs::create_symlink(other / "codex", home / ".local" / "bin" / "codex");
  EXPECT_EQ(probe.providerCommand(AIProvider::codex), other / "codex");

  // Without PATH only /usr/bin and /bin are searched.
  ProviderAvailabilityProbe::Environment environment;
  // This home does not exist and searchPath stays unset, so neither can supply a command.
  environment.home = temp / "nobody";
  environment.fixedDirectories = {};
  environment.systemCodexConfiguration = temp / "no-system-config.toml";
  const auto defaultSearch = ProviderAvailabilityProbe(environment).providerCommand(AIProvider::claude);
  // Whether claude is installed depends on the machine, so the folder is checked just when
  // something was found.
  if (defaultSearch) {
    EXPECT_TRUE(defaultSearch->parent_path() == "/usr/bin" || defaultSearch->parent_path() == "/bin");
  }
}

TEST_F(ProviderProbeTest, AvailableToolsAreCachedFor15Seconds) {
  tool(tools, "claude", "  2.1.346 (Claude Code)\n", "{\"loggedIn\": true, \"authMethod\": \"claude.ai\"}");
  tool(tools, "codex", "codex-cli 0.171.0\n", "Logged in using ChatGPT");
  auto probe = make();
  EXPECT_TRUE(probe.providerIsAvailable(AIProvider::claude));
  EXPECT_TRUE(probe.providerIsAvailable(AIProvider::codex));
  // Two runs per tool, version before login, in the order in which the providers were asked. The
  // login arguments differ between the tools.
  EXPECT_EQ(recordedCalls(), (std::vector<std::string>{"--version", "auth status --json", "--version", "login status"}));
  // White space around the version is trimmed, while the space inside it is kept.
  EXPECT_EQ(probe.entry(AIProvider::claude)->version, "2.1.346 (Claude Code)");
  EXPECT_EQ(probe.entry(AIProvider::claude)->checkedAt, now);
  EXPECT_TRUE(lines.empty());

  // The two steps add up to exactly 15 s (14900 ms + 100 ms), which pins the boundary: an entry
  // aged 15 s is already stale. Asking again costs two runs, version and login, so the count goes
  // from 4 to 6.
  now += std::chrono::milliseconds(14900);
  EXPECT_TRUE(probe.providerIsAvailable(AIProvider::claude));
  EXPECT_EQ(recordedCalls().size(), 4u) << "14.9 s later the cached answer comes without a run";
  now += std::chrono::milliseconds(100);
  EXPECT_TRUE(probe.providerIsAvailable(AIProvider::claude));
  EXPECT_EQ(recordedCalls().size(), 6u) << "at 15 s the tool is asked again";
}

TEST_F(ProviderProbeTest, AFileOthersCanWriteIsUnavailableWithoutBeingStarted) {
  // Mode 0775 adds group write to the usual 0755. The script would otherwise run and report a
  // login, so the permission bit is what makes it unavailable.
  tool(tools, "claude", "2.1.346", "{\"loggedIn\": true}", 0, 0775);
  auto probe = make();
  EXPECT_FALSE(probe.providerIsAvailable(AIProvider::claude));
  EXPECT_TRUE(recordedCalls().empty());
  EXPECT_TRUE(lines.empty()) << "a failed check is stored without a report";
  // The refusal is still stored with its time, but without a version because the tool was never
  // asked.
  EXPECT_EQ(probe.entry(AIProvider::claude), (ProviderAvailabilityProbe::Entry{now, false, std::nullopt}));

  // A file of another tool's name does not pass as Claude either.
  fs::remove(tools / "claude");
  tool(tools, "claude-code", "2.1.346", "{\"loggedIn\": true}");
  // A new probe has no stored entry, so this answer cannot come from the check above.
  EXPECT_FALSE(make().providerIsAvailable(AIProvider::claude));
  EXPECT_TRUE(recordedCalls().empty());
}

TEST_F(ProviderProbeTest, LoggedOutClaudeIsUnavailableAndKeepsItsVersion) {
  // The script exits 0 here, so the verdict has to come from loggedIn in the output and not from
  // the exit status.
  tool(tools, "claude", "2.1.346", "{\"loggedIn\": false}");
  auto probe = make();
  EXPECT_FALSE(probe.providerIsAvailable(AIProvider::claude));
  EXPECT_EQ(probe.entry(AIProvider::claude)->version, "2.1.346");
  EXPECT_EQ(lines, std::vector<std::string>{"worker unavailable provider=CLAUDE expected=valid CLAUDE vendor signature "
                                            "found=2.1.346 reason=not-logged-in"});
}

// A Codex whose configuration selects a provider that needs no OpenAI login says "Not logged in" all
// the same (measured with the real Codex 0.171.0): it is available, and not called logged out.
TEST_F(ProviderProbeTest, ACodexWhoseProviderNeedsNoLoginIsNotLoggedOut) {
  tool(tools, "codex", "codex-cli 0.171.0", "Not logged in", 1);
  const fs::path system = temp / "etc-codex-config.toml";
  // model_provider names the table that follows, and requires_openai_auth = false in that table is
  // what makes the "Not logged in" answer irrelevant.
  const std::string local = "model_provider = \"local\"\n[model_providers.local]\nrequires_openai_auth = false\n";
  struct Case {
    const char* name;
    std::optional<std::string> user;  // in the Codex folder used
    bool codexHome;                   // CODEX_HOME names another folder than <home>/.codex
    bool available;
  };
  const std::vector<Case> cases = {
      {"no configuration", std::nullopt, false, false},
      {"a provider without login", local, false, true},
      {"in CODEX_HOME", local, true, true},
      {"the OpenAI provider", std::string("model_provider = \"openai\"\n"), false, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const fs::path folder = item.codexHome ? temp / "codex-home" : home / ".codex";
    // Both folders are cleared for each case. Otherwise the configuration written under the home
    // by the second case would still be there in the third, which must find its settings through
    // codexHome alone.
    fs::remove_all(home / ".codex");
    fs::remove_all(temp / "codex-home");
    if (item.user) {
      fs::create_directories(folder);
      std::ofstream(folder / "config.toml") << *item.user;
    }
    ProviderAvailabilityProbe::Environment environment;
    environment.home = home;
    environment.fixedDirectories = {};
  environment.systemCodexConfiguration = temp / "no-system-config.toml";
    environment.searchPath = tools.string();
    environment.log = [this](std::string_view line) { lines.emplace_back(line); };
    environment.now = [this] { return now; };
    if (item.codexHome) environment.codexHome = temp / "codex-home";
    environment.systemCodexConfiguration = system;
    ProviderAvailabilityProbe probe(environment);
    const auto measured = probe.measure(AIProvider::codex);
    EXPECT_EQ(measured.available, item.available);
    // In these cases the tool is either available or logged out: the exit status of 1 must not be
    // taken for some other failure.
    EXPECT_EQ(measured.loggedOut, !item.available);
    EXPECT_EQ(measured.version, "codex-cli 0.171.0");
  }
}

// What the real tools answer when no one is logged in (measured in an empty home): `codex login
// status` prints "Not logged in" on standard error and exits 1; `claude auth status --json` prints
// its status with "loggedIn" false and exits 1. Those are told apart from a login probe that fails
// in another way, and the line says so.
TEST_F(ProviderProbeTest, ALoggedOutToolIsToldApartFromOtherFailuresOfItsLoginProbe) {
  struct Case {
    AIProvider provider;
    std::string loginScript;  // the part of the tool that answers the login probe
    bool loggedOut;
  };
  const std::vector<Case> cases = {
      {AIProvider::codex, "echo 'Not logged in' >&2; exit 1", true},
      {AIProvider::codex, "echo 'error: could not read auth.json' >&2; exit 1", false},
      {AIProvider::codex, "echo 'Logged in using ChatGPT'; exit 0", false},
      {AIProvider::claude, "printf '%s' '{\"loggedIn\": false, \"authMethod\": \"none\"}'; exit 1", true},
      {AIProvider::claude, "printf '%s' '{\"loggedIn\": false}'; exit 0", true},
      {AIProvider::claude, "echo 'unknown option' >&2; exit 1", false},
      {AIProvider::claude, "printf '%s' '{\"loggedIn\": true}'; exit 0", false},
  };
  for (const Case& row : cases) {
    const std::string name = row.provider == AIProvider::codex ? "codex" : "claude";
    // The version probe succeeds in each row, so a difference in the result comes from the login
    // part.
    writeScript(tools / name, "if [ \"$1\" = --version ]; then echo 1.0; exit 0; fi\n" + row.loginScript + "\n");
    // lines belongs to the fixture and is shared by the rows; clearing it lets the size check
    // below count the reports of one row.
    lines.clear();
    // A probe reports a repeated failure once, so each row gets a new one that remembers nothing
    // of the row before.
    auto probe = make();
    const auto measured = probe.measure(row.provider);
    EXPECT_EQ(measured.loggedOut, row.loggedOut) << row.loginScript;
    // Availability is derived from the row: not logged out, and a script that exits 0. The
    // unreadable auth.json row exits 1, so it is neither logged out nor available; the Claude row
    // with loggedIn false and exit 0 is logged out and so unavailable.
    EXPECT_EQ(measured.available, !row.loggedOut && row.loginScript.find("exit 0") != std::string::npos)
        << row.loginScript;
    probe.record(row.provider, measured);
    EXPECT_EQ(probe.entry(row.provider)->loggedOut, row.loggedOut);
    if (!measured.available) {
      ASSERT_EQ(lines.size(), 1u) << row.loginScript;
      EXPECT_EQ(lines[0].ends_with(" reason=not-logged-in"), row.loggedOut) << lines[0];
    }
  }
}

TEST_F(ProviderProbeTest, OneLinePerTurnToUnavailable) {
  tool(tools, "codex", "codex-cli 0.171.0", "Not logged in", 1);
  auto probe = make();
  // The clock moves by the full cache time before each question, so the stored entry is stale and
  // the current script is really run.
  const auto ask = [&] {
    now += std::chrono::seconds(15);
    return probe.providerIsAvailable(AIProvider::codex);
  };
  EXPECT_FALSE(ask());
  EXPECT_FALSE(ask());
  EXPECT_EQ(lines.size(), 1u) << "the same failure twice is reported once";
  // The script is replaced while the probe stays the same, because the test is about what the
  // probe remembers of its previous result.
  tool(tools, "codex", "codex-cli 0.171.0", "Logged in", 0);
  EXPECT_TRUE(ask());
  tool(tools, "codex", "codex-cli 0.171.0", "Not logged in", 1);
  EXPECT_FALSE(ask());
  // The sequence so far is fail, fail, available, fail, which gives 1, 1, 1 and 2 lines.
  EXPECT_EQ(lines.size(), 2u) << "failing again after being available is reported";
  // The tool stays logged out and just the version changes, from 0.171.0 to 0.172.0; that alone is
  // enough for a new line.
  tool(tools, "codex", "codex-cli 0.172.0", "Not logged in", 1);
  EXPECT_FALSE(ask());
  ASSERT_EQ(lines.size(), 3u) << "a changed version is reported";
  EXPECT_EQ(lines[2], "worker unavailable provider=CODEX expected=valid CODEX vendor signature found=codex-cli 0.172.0 "
                     "reason=not-logged-in");

  // The login probe would succeed, so the version decides. It trims to nothing, which leaves
  // found= empty in the report and adds no reason, since this is not a logout.
  tool(tools, "codex", " \n\t", "Logged in", 0);
  EXPECT_FALSE(ask()) << "a version of white space only";
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "worker unavailable provider=CODEX expected=valid CODEX vendor signature found=");
}

TEST_F(ProviderProbeTest, OllamaHasNoCommand) {
  auto probe = make();
  EXPECT_FALSE(probe.providerIsAvailable(AIProvider::ollamaBeta));
  // The answer is stored like that of a refused file: the time of the check, unavailable, no
  // version and no report.
  EXPECT_EQ(probe.entry(AIProvider::ollamaBeta), (ProviderAvailabilityProbe::Entry{now, false, std::nullopt}));
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace RadedazAvu
