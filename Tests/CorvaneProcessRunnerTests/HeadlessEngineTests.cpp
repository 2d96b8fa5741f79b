// The headless engines against small fake CLIs run through the real process runner: the fakes
// record every call's arguments (one "[argument]" line each) and the turn's standard input.
#include <gtest/gtest.h>

#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "CorvaneProcessRunner/RunningCodeSignature.hpp"
#include "DevavuzIdevadid/ClaudeCapability.hpp"
#include "DevavuzIdevadid/ClaudeCodeEngine.hpp"
#include "DevavuzIdevadid/CodexEngine.hpp"
#include "ProcessTestSupport.hpp"

namespace {

using namespace DevavuzIdevadid;
using CorvaneProcessRunner::RealProcessRunner;
using ProcessTestSupport::readFile;
using ProcessTestSupport::kClaude;
using ProcessTestSupport::kCodex;
using CorvaneTesting::TemporaryDirectory;
using ProcessTestSupport::writeScript;

// The product's runner: its graces decide whether a stopped group counts as gone ("turn exceeded its
// time limit") or as left running, and how long the outputs of an ended fake are read, so a loaded
// machine's slow scheduling must not be taken for a survivor or cut the output short. No fake here
// ignores SIGTERM, so the graces cost no time.
std::shared_ptr<ProcessRunning> realRunner() {
  return std::make_shared<RealProcessRunner>(RealProcessRunner::Configuration::standard());
}

// The probes' time limit of the product (10 s), so that a loaded machine's slow start of the stand-in
// is not taken for a hang; only the rows that hang wait for a short one. Turns that answer get the
// same room.
const double kProbeTimeout = ClaudeCodeEngine::Configuration{}.probeTimeout;
constexpr double kTurnTimeout = 10;
// Far below the fakes' sleep of 10 seconds, so the limit is what ends the call.
constexpr double kHangingTimeout = 0.5;

// A fake CLI: records the call, then runs `behaviour` (a shell `case "$1"` body).
std::filesystem::path writeFakeCLI(const std::filesystem::path& path, const std::filesystem::path& records,
                                   const std::string& behaviour, mode_t mode = 0755) {
  // The path is placed between single quotes in the script, so it must not contain one itself.
  const std::string calls = (records / "calls").string();
  // "---" opens a call and each argument follows in brackets, so an empty argument still leaves a
  // line, "[]". The record is written before the behaviour runs, so even a call that hangs or is
  // killed leaves its trace. A first argument that no case arm matches ends with status 0 and no
  // output.
  const std::string body = "echo '---' >> '" + calls + "'\n" +
                           "for argument in \"$@\"; do printf '[%s]\\n' \"$argument\" >> '" + calls + "'; done\n" +
                           "case \"$1\" in\n" + behaviour + "\nesac\n";
  return writeScript(path, body, mode);
}

// Turns the record back into one argument list per call: the lines "---", "[--tools]", "[]" give
// {"--tools", ""}. A missing record reads as empty and gives no calls. Arguments must not contain
// line breaks, since each line is taken for a whole argument.
std::vector<std::vector<std::string>> callsIn(const std::filesystem::path& records) {
  std::vector<std::vector<std::string>> calls;
  std::istringstream lines(readFile(records / "calls"));
  for (std::string line; std::getline(lines, line);) {
    if (line == "---") {
      calls.emplace_back();
    } else if (!calls.empty() && line.size() >= 2) {
      // Strips the two brackets. The check before it keeps back() from being called while no call
      // has been opened.
      calls.back().push_back(line.substr(1, line.size() - 2));
    }
  }
  return calls;
}

// Drops the program's own path, which the fake does not record because "$@" starts after it. The
// list must not be empty.
std::vector<std::string> tail(std::vector<std::string> argv) {
  argv.erase(argv.begin());
  return argv;
}

BackgroundInvocationRequest turnRequest(double timeout = kTurnTimeout) {
  BackgroundInvocationRequest request;
  request.invocationKey = std::string(64, 'e');
  // Derived from the key, so the key has to be set first.
  request.stableMessageID = InvocationIdentity::stableMessageID(request.invocationKey);
  // Line breaks, accents and a final newline are there so that a prompt trimmed or recoded on its
  // way to standard input fails the comparison.
  request.prompt = "Mensaje de Ana:\nHola, ¿puedes revisar el informe?\n";
  request.timeout = timeout;
  return request;
}

// The --print arm finds the records through $0, so the fake must lie in a directory next to
// "records", as the fixtures place it. It reads standard input to the end before it answers, so
// the whole prompt is on file when the turn completes.
const std::string kClaudeBehaviour = R"(
  --version) echo '2.1.25 (Claude Code)' ;;
  auth) echo '{"loggedIn":true,"authMethod":"claude.ai"}' ;;
  --print) cat > "$(dirname "$0")/../records/stdin"; printf 'Claro, lo reviso.\n' ;;
)";

// dir comes first because records is initialised from it. As members are destroyed in reverse
// order, the directory also outlasts the paths into it.
struct ClaudeFixture {
  TemporaryDirectory dir;
  std::filesystem::path records = dir / "records";
  std::filesystem::path command;

  explicit ClaudeFixture(const std::string& behaviour = kClaudeBehaviour, mode_t mode = 0755) {
    // The fake appends to a file in this directory but does not create the directory, so it must
    // exist before the first call.
    std::filesystem::create_directories(records);
    command = writeFakeCLI(dir / "bin/claude", records, behaviour, mode);
  }

  // Without a custody list the custodian stays empty. With one, each reply is copied out of its
  // view into the list, which must outlive the engine.
  ClaudeCodeEngine engine(std::optional<ProcessCodeIdentity> identity, std::vector<std::string>* custody = nullptr) {
    ResultCustodian custodian;
    if (custody) custodian = [custody](std::string_view reply) { custody->emplace_back(reply); };
    return ClaudeCodeEngine({"claude-dizevu-worker", "1"}, realRunner(),
                            ClaudeCodeEngine::Configuration::production(command.string(), kProbeTimeout,
                                                                        "2.1.25 (Claude Code)", identity, custodian));
  }
};

// Follows one turn from end to end: the identity is taken from the fake itself, preflight probes
// it, and invoke sends the prompt. The fake's records then show what really reached the command.
TEST(HeadlessEngineTest, ClaudeTurnWithPinnedBuild) {
  ClaudeFixture fixture;
  const auto pinned = CorvaneProcessRunner::RunningCodeSignature::authenticatedIdentity(fixture.command, kClaude);
  ASSERT_TRUE(pinned);
  std::vector<std::string> custody;
  auto engine = fixture.engine(pinned, &custody);
  const auto request = turnRequest();

  ASSERT_EQ(engine.preflight(request), EnginePreflight::ready());
  const auto outcome = engine.invoke(request);
  EXPECT_EQ(outcome, EngineInvocationOutcome::completed(EngineResult("Claro, lo reviso.\n")));
  // Exactly one entry: the reply was handed over once, with the same text as the outcome.
  EXPECT_EQ(custody, (std::vector<std::string>{"Claro, lo reviso.\n"}));
  EXPECT_EQ(readFile(fixture.records / "stdin"), request.prompt);

  const auto calls = callsIn(fixture.records);
  // Two probes from preflight and one turn: invoke does not repeat the probes.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--version"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"auth", "status", "--json"}));
  // The empty arguments reach the tool as arguments of their own.
  EXPECT_EQ(calls[2], (std::vector<std::string>{"--print", "--input-format", "text", "--output-format", "text",
                                                 "--session-id", request.stableMessageID.lowercaseString(),
                                                 "--no-session-persistence", "--disable-slash-commands", "--no-chrome",
                                                 "--safe-mode", "--setting-sources", "", "--permission-mode",
                                                 "dontAsk", "--tools", ""}));
}

TEST(HeadlessEngineTest, ClaudePreflightTexts) {
  struct Row {
    std::string behaviour;
    std::string reason;
    double timeout = kProbeTimeout;
  };
  // Each fake answers properly up to the probe its row is about and fails there, so the reason can
  // come from that step alone. The first row is one patch number away from the expected 2.1.25,
  // which shows that a near match is not enough.
  const std::vector<Row> rows = {
      {"--version) echo '2.1.24 (Claude Code)' ;;", "claude version is not release-pinned"},
      {"--version) echo '2.1.25 (Claude Code)' ;;\n auth) echo '{\"loggedIn\":false,\"authMethod\":\"none\"}' ;;",
       "claude is installed but not authenticated (authMethod=none)"},
      {"--version) echo '2.1.25 (Claude Code)' ;;\n auth) echo 'Not logged in' >&2; exit 1 ;;",
       "claude is installed but not authenticated (not logged in)"},
      {"--version) echo '2.1.25 (Claude Code)' ;;\n auth) echo 'error: unknown option --json' >&2; exit 1 ;;",
       "this claude build does not support the authentication probe (unknown option)"},
      {"--version) echo '2.1.25 (Claude Code)' ;;\n auth) echo 'Logged in' ;;",
       "authentication probe output did not parse; a session cannot be proven"},
      {"--version) echo '2.1.25 (Claude Code)' ;;\n auth) exit 4 ;;", "authentication probe exited 4"},
      {"--version) sleep 10 ;;", "version probe timed out", kHangingTimeout},
  };
  for (const auto& row : rows) {
    ClaudeFixture fixture(row.behaviour);
    // Built by hand rather than through the fixture, whose engine() has a fixed probe limit, while
    // the last row needs the short one.
    auto engine = ClaudeCodeEngine({"claude-dizevu-worker", "1"}, realRunner(),
                                   ClaudeCodeEngine::Configuration::production(fixture.command.string(), row.timeout,
                                                                               "2.1.25 (Claude Code)", kClaude, {}));
    EXPECT_EQ(engine.preflight(turnRequest()), EnginePreflight::unavailable(row.reason)) << row.behaviour;
  }

  auto missing = ClaudeCodeEngine({"claude-dizevu-worker", "1"}, realRunner(), std::string("/nonexistent/claude"));
  EXPECT_EQ(missing.preflight(turnRequest()), EnginePreflight::unavailable("/nonexistent/claude is not installed"));
}

TEST(HeadlessEngineTest, UntrustedClaudeNeverRuns) {
  // Mode 0775 differs from the usual 0755 only in the group's write permission, and that alone
  // must get the file refused.
  ClaudeFixture writable(kClaudeBehaviour, 0775);
  auto engine = writable.engine(kClaude);
  EXPECT_EQ(engine.preflight(turnRequest()),
            EnginePreflight::unavailable("version probe executable is not release-pinned"));
  // Called although preflight has refused: the turn checks the executable for itself and does not
  // rely on the caller having heeded the first answer.
  EXPECT_EQ(engine.invoke(turnRequest()),
            EngineInvocationOutcome::indeterminate("claude executable changed after the release-pinned preflight"));
  // A fake that had started would have created this file as its first act.
  EXPECT_FALSE(std::filesystem::exists(writable.records / "calls"));
}

TEST(HeadlessEngineTest, ClaudeReplacedAfterPinningIsRefusedAtTheTurn) {
  ClaudeFixture fixture;
  const auto pinned = CorvaneProcessRunner::RunningCodeSignature::authenticatedIdentity(fixture.command, kClaude);
  ASSERT_TRUE(pinned);
  auto engine = fixture.engine(pinned);
  ASSERT_EQ(engine.preflight(turnRequest()), EnginePreflight::ready());
  // Writes other content to the same path with the same mode, so what differs is the content that
  // the identity was taken from.
  writeFakeCLI(fixture.command, fixture.records, "--print) echo 'another build' ;;");
  // Removes what preflight recorded, so that a record found afterwards could only come from the
  // turn.
  std::filesystem::remove(fixture.records / "calls");
  EXPECT_EQ(engine.invoke(turnRequest()),
            EngineInvocationOutcome::indeterminate("claude executable changed after the release-pinned preflight"));
  EXPECT_FALSE(std::filesystem::exists(fixture.records / "calls"));
}

TEST(HeadlessEngineTest, ClaudeTurnOutcomesFromTheTool) {
  struct Row {
    std::string behaviour;
    EngineInvocationOutcome outcome;
    double timeout = kTurnTimeout;
  };
  // The fakes have only a --print arm, because invoke is called here without a preflight. Only a
  // clean exit with usable text completes the turn. Line breaks alone count as no output, and
  // octal 377 is the byte 0xFF, which occurs nowhere in valid UTF-8. In the last row the shell
  // kills itself, so the turn ends by a signal instead of an exit status.
  const std::vector<Row> rows = {
      {"--print) printf 'hello\\n' ;;", EngineInvocationOutcome::completed(EngineResult("hello\n"))},
      {"--print) printf '\\n\\n' ;;", EngineInvocationOutcome::indeterminate("the turn produced no output on stdout")},
      {"--print) printf 'ok\\377' ;;", EngineInvocationOutcome::indeterminate("model output was not valid UTF-8")},
      {"--print) echo 'Invalid API key' >&2; exit 1 ;;",
       EngineInvocationOutcome::indeterminate("claude reported it is not authenticated (invalid api key)")},
      {"--print) exit 7 ;;", EngineInvocationOutcome::indeterminate("claude exited 7")},
      {"--print) sleep 10 ;;", EngineInvocationOutcome::indeterminate("turn exceeded its time limit"), kHangingTimeout},
      {"--print) kill -9 $$ ;;",
       EngineInvocationOutcome::indeterminate("turn interrupted: child terminated by signal 9")},
  };
  for (const auto& row : rows) {
    ClaudeFixture fixture(row.behaviour);
    // The row's limit travels in the request and bounds the turn, while the engine keeps its usual
    // probe limit.
    EXPECT_EQ(fixture.engine(kClaude).invoke(turnRequest(row.timeout)), row.outcome) << row.behaviour;
  }
}

struct CodexFixture {
  TemporaryDirectory dir;
  std::filesystem::path records = dir / "records";
  std::filesystem::path sandbox = dir / "sandbox";
  std::filesystem::path command;

  explicit CodexFixture(const std::string& behaviour) {
    std::filesystem::create_directories(records);
    std::filesystem::create_directories(sandbox);
    command = writeFakeCLI(dir / "bin/codex", records, behaviour);
  }

  // Leaving out pinnedVersion leaves the expected version output unset, which suits the tests that
  // only invoke a turn.
  CodexEngine engine(std::optional<ProcessCodeIdentity> identity, std::optional<std::string> pinnedVersion = {}) {
    return CodexEngine({"codex-dizevu-worker", "1"}, realRunner(),
                       {.codexCommand = command.string(),
                        .workingDirectory = sandbox.string(),
                        .probeTimeout = kProbeTimeout,
                        .expectedVersionOutput = std::move(pinnedVersion),
                        .expectedCodeIdentity = std::move(identity)});
  }
};

TEST(HeadlessEngineTest, CodexTurnWithPinnedBuild) {
  CodexFixture fixture(R"(
  --version) echo 'codex-cli 0.46.0' ;;
  login) echo 'Logged in using ChatGPT' ;;
  exec) cat > "$(dirname "$0")/../records/stdin"; printf '\n\n  Revisado: todo bien.\n\n' ;;
)");
  const auto pinned = CorvaneProcessRunner::RunningCodeSignature::authenticatedIdentity(fixture.command, kCodex);
  ASSERT_TRUE(pinned);
  auto engine = fixture.engine(pinned, "codex-cli 0.46.0");
  const auto request = turnRequest();
  ASSERT_EQ(engine.preflight(request), EnginePreflight::ready());
  // The fake surrounds its answer with blank lines and two leading spaces, and the result comes
  // without them. The Claude engine, by contrast, keeps the final newline of its reply.
  EXPECT_EQ(engine.invoke(request), EngineInvocationOutcome::completed(EngineResult("Revisado: todo bien.")));
  EXPECT_EQ(readFile(fixture.records / "stdin"), request.prompt);

  const auto calls = callsIn(fixture.records);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"--version"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"login", "status"}));
  // The expected list comes from the engine's own turnArguments, so this shows that the arguments
  // arrive whole and in order, not that they are the right ones. The next two checks fix the
  // values of two of them.
  EXPECT_EQ(calls[2], tail(CodexEngine::turnArguments(fixture.command.string(), fixture.sandbox.string())));
  // Counted without the program's path, so this is element 30 of the full argument list.
  EXPECT_EQ(calls[2][29], "approval_policy=\"never\"");
  EXPECT_EQ(calls[2].back(), "-");
}

TEST(HeadlessEngineTest, CodexPreflightAndTurnTexts) {
  struct Row {
    std::string behaviour;
    EnginePreflight preflight;
    double timeout = kProbeTimeout;
  };
  // The first fake exits with status 0 but prints nothing, which is a probe without a usable
  // answer, unlike the second, whose answer is readable but names another version.
  const std::vector<Row> rows = {
      {"--version) ;;", EnginePreflight::unavailable("codex version probe was not usable")},
      {"--version) echo 'codex-cli 0.47.0' ;;", EnginePreflight::unavailable("codex version is not release-pinned")},
      {"--version) echo 'codex-cli 0.46.0' ;;\n login) echo 'Not logged in'; exit 1 ;;",
       EnginePreflight::unavailable("codex is installed but not authenticated")},
      {"--version) sleep 10 ;;", EnginePreflight::unavailable("codex preflight timed out"), kHangingTimeout},
  };
  for (const auto& row : rows) {
    CodexFixture fixture(row.behaviour);
    auto engine = CodexEngine({"codex-dizevu-worker", "1"}, realRunner(),
                              {.codexCommand = fixture.command.string(),
                               .workingDirectory = fixture.sandbox.string(),
                               .probeTimeout = row.timeout,
                               .expectedVersionOutput = "codex-cli 0.46.0",
                               .expectedCodeIdentity = kCodex});
    EXPECT_EQ(engine.preflight(turnRequest()), row.preflight) << row.behaviour;
  }

  // Text printed before a failing exit is not taken for an answer: the status decides.
  CodexFixture failing("exec) echo 'partial'; exit 2 ;;");
  EXPECT_EQ(failing.engine(kCodex).invoke(turnRequest()), EngineInvocationOutcome::indeterminate("codex exited 2"));
  // Only a space, a tab and line breaks: nothing remains once the surrounding blanks are removed,
  // so a clean exit still gives no answer.
  CodexFixture silent("exec) printf ' \\n\\t\\n' ;;");
  EXPECT_EQ(silent.engine(kCodex).invoke(turnRequest()),
            EngineInvocationOutcome::indeterminate("codex produced no final answer"));
}

TEST(HeadlessEngineTest, CapabilityDetectionRunsTheVersionProbe) {
  ClaudeFixture fixture;
  const auto files = std::make_shared<RealFileSystemFacts>();
  // The applications root is the temporary directory, so a desktop application installed on the
  // machine running the test cannot turn up in the report.
  const ClaudeCapabilityDetector present(realRunner(), files,
                                         {.claudeCommand = fixture.command.string(),
                                          .applicationsRoot = fixture.dir.path(),
                                          .probeTimeout = kProbeTimeout});
  const auto report = present.detect();
  // The fake prints "2.1.25 (Claude Code)", and only the number in front is reported as the
  // version.
  EXPECT_EQ(report.claudeCode.runtime, RuntimeDetection::detected("2.1.25"));
  EXPECT_EQ(report.claudeDesktop.runtime, RuntimeDetection::notDetected());

  // A bare command name instead of a path, chosen so that no such command exists: its absence is
  // an ordinary result, not an error.
  const ClaudeCapabilityDetector absent(realRunner(), files,
                                        {.claudeCommand = "corvane-no-such-claude",
                                         .applicationsRoot = fixture.dir.path(),
                                         .probeTimeout = kProbeTimeout});
  EXPECT_EQ(absent.detectClaudeCode(), RuntimeDetection::notDetected());
}

}  // namespace
