/*
 * Checks the Codex engine against a scripted runner: which commands it starts, and how it reads
 * their results. Preflight runs a version probe and then a login probe, and stops at the first
 * that fails. A turn runs one fixed command with the prompt on standard input, trims the output
 * and offers it to the custodian before it counts as completed. What the custodian or the runner
 * throws decides whether the outcome is indeterminate, kept, not started, or an error passed to
 * the caller.
 */
#include "DevavuzIdevadid/CodexEngine.hpp"

#include <gtest/gtest.h>

#include "ScriptedProcessRunner.hpp"

namespace {

using namespace DevavuzIdevadid;
using EngineTestSupport::exited;
using EngineTestSupport::ScriptedProcessRunner;

// Expected in both probes and in the turn, so leaving the identity out of one of them breaks a
// comparison.
const ProcessCodeIdentity kPinnedCodex{"2DC432GLL2", "codex", std::string(40, 'c')};

// The message ID is derived from the key, so the key is set first. The timeout of 600 belongs to
// the turn; probes must show the configured 10 instead.
BackgroundInvocationRequest codexTurnRequest() {
  BackgroundInvocationRequest request;
  request.invocationKey = std::string(64, 'd');
  request.stableMessageID = InvocationIdentity::stableMessageID(request.invocationKey);
  request.prompt = "Say hello";
  request.timeout = 600;
  return request;
}

// The custodian reads custodianFails through this pointer at the moment of the call, so a test can
// set the flag after creating the fixture. For the same reason the fixture has to stay in place
// for as long as its engine is used.
struct CodexFixture {
  std::shared_ptr<ScriptedProcessRunner> runner = std::make_shared<ScriptedProcessRunner>();
  std::vector<std::string> custody;
  bool custodianFails = false;

  // No version is pinned unless a test asks for it, so most tests pass the version step with any
  // output that is not blank.
  CodexEngine engine(std::optional<std::string> pinnedVersion = std::nullopt) {
    return CodexEngine({"codex-dizevu-worker", "1"}, runner,
                       {.codexCommand = "/usr/local/bin/codex",
                        .workingDirectory = "/tmp/sandbox-1",
                        .probeTimeout = 10,
                        .expectedVersionOutput = std::move(pinnedVersion),
                        .expectedCodeIdentity = kPinnedCodex,
                        .resultCustodian = [this](std::string_view reply) {
                          if (custodianFails) throw std::runtime_error("no custody");
                          custody.emplace_back(reply);
                        }});
  }
};

// The list is compared in full because a lost or reordered argument changes what the turn may do.
// Each --disable needs its own feature name right behind it. The final "-" goes with the prompt
// being sent on standard input, so the prompt text does not appear among the arguments.
TEST(CodexEngineTest, TurnArgumentsAreFixed) {
  const auto argv = CodexEngine::turnArguments("codex", "/work/sandbox");
  const std::vector<std::string> expected = {
      "codex",        "exec",         "--ephemeral",  "--ignore-user-config", "--ignore-rules", "--disable",
      "shell_tool",   "--disable",    "apps",         "--disable",            "browser_use",    "--disable",
      "computer_use", "--disable",    "hooks",        "--disable",            "skill_search",   "--disable",
      "plugins",      "--disable",    "memories",     "--disable",            "view_image",     "--disable",
      "image_generation", "--disable", "multi_agent", "--sandbox",            "read-only",      "-c",
      "approval_policy=\"never\"", "--cd", "/work/sandbox", "--skip-git-repo-check", "--color", "never", "-"};
  EXPECT_EQ(argv, expected);
  ASSERT_EQ(argv.size(), 37u);
  // The quotes around never are part of the argument, since no shell strips them: 15 characters
  // for the name, 1 for the equals sign and 7 for the quoted word make 23.
  EXPECT_EQ(argv[30].size(), 23u);
}

// The version output has to be usable before a pin is considered: exit status 0, valid text, and
// something other than blanks. This holds with nothing pinned too, whereas the Claude engine
// accepts a failing version probe in that case. The login probe is judged by its exit status, as
// the ready row with empty login output shows.
TEST(CodexEngineTest, PreflightProbesVersionThenLogin) {
  struct Row {
    std::optional<std::string> pinned;
    ProcessResult version;
    std::optional<ProcessResult> login;  // absent: the login probe must not run
    EnginePreflight answer;
  };
  const std::vector<Row> rows = {
      {std::nullopt, exited(0, "codex-cli 0.46.0\n"), exited(0, "Logged in using ChatGPT"), EnginePreflight::ready()},
      {std::nullopt, exited(0, ""), std::nullopt, EnginePreflight::unavailable("codex version probe was not usable")},
      {std::nullopt, exited(0, " \n"), std::nullopt, EnginePreflight::unavailable("codex version probe was not usable")},
      {std::nullopt, exited(1, "codex-cli 0.46.0"), std::nullopt,
       EnginePreflight::unavailable("codex version probe was not usable")},
      {std::nullopt, exited(0, "x", "", false), std::nullopt,
       EnginePreflight::unavailable("codex version probe was not usable")},
      {"codex-cli 0.46.0", exited(0, "codex-cli 0.46.0\n"), exited(0), EnginePreflight::ready()},
      {"codex-cli 0.46.0", exited(0, "codex-cli 0.47.0\n"), std::nullopt,
       EnginePreflight::unavailable("codex version is not release-pinned")},
      {std::nullopt, exited(0, "codex-cli 0.46.0"), exited(1, "Not logged in"),
       EnginePreflight::unavailable("codex is installed but not authenticated")},
  };
  for (const auto& row : rows) {
    CodexFixture fixture;
    fixture.runner->answer(row.version);
    // The login answer is queued only for rows that should get that far; the request count then
    // confirms whether the probe ran.
    if (row.login) fixture.runner->answer(*row.login);
    EXPECT_EQ(fixture.engine(row.pinned).preflight(codexTurnRequest()), row.answer) << row.version.standardOutput;
    const auto& requests = fixture.runner->requests();
    // Fatal, because the second request is indexed below.
    ASSERT_EQ(requests.size(), row.login ? 2u : 1u);
    EXPECT_EQ(requests[0], (ProcessRequest{.argv = {"/usr/local/bin/codex", "--version"},
                                           .timeout = 10,
                                           .expectedCodeIdentity = kPinnedCodex}));
    if (row.login) {
      EXPECT_EQ(requests[1], (ProcessRequest{.argv = {"/usr/local/bin/codex", "login", "status"},
                                             .timeout = 10,
                                             .expectedCodeIdentity = kPinnedCodex}));
    }
  }
}

// Each failure is tried at both probes and must give the same reason, because the texts name the
// preflight as a whole and not the probe. Process group 9 is left out of the reason, and a
// cancellation becomes a plain failure.
TEST(CodexEngineTest, ProbeFailuresBecomeUnavailableReasons) {
  const auto error = [](auto e) { return std::make_exception_ptr(e); };
  const std::vector<std::pair<std::exception_ptr, std::string>> rows = {
      {error(ProcessRunnerFailure::executableNotFound("codex")), "codex is not installed"},
      {error(ProcessRunnerFailure::timedOut()), "codex preflight timed out"},
      {error(ProcessRunnerFailure::timedOutWithSurvivingProcesses(9)), "codex preflight timed out"},
      {error(ProcessRunnerFailure::interrupted("turn cancelled")), "codex preflight interrupted: turn cancelled"},
      {error(ProcessRunnerFailure::untrustedExecutable()), "codex executable is not release-pinned"},
      {error(CancellationError()), "codex preflight failed"},
  };
  for (const auto& [failure, reason] : rows) {
    CodexFixture version;
    version.runner->fail(failure);
    EXPECT_EQ(version.engine().preflight(codexTurnRequest()), EnginePreflight::unavailable(reason));
    CodexFixture login;
    login.runner->answer(exited(0, "codex-cli 0.46.0"));
    login.runner->fail(failure);
    EXPECT_EQ(login.engine().preflight(codexTurnRequest()), EnginePreflight::unavailable(reason));
  }
}

// Blank lines and indentation around the answer are removed before it is handed on: "The answer."
// is 11 bytes. The custodian gets the same trimmed text as the result, so the two copies agree.
// The Claude engine, by contrast, keeps its reply untrimmed.
TEST(CodexEngineTest, TurnTakesTheTrimmedOutputAsTheReply) {
  CodexFixture fixture;
  fixture.runner->answer(exited(0, "\n\n  The answer.\n\n"));
  const auto request = codexTurnRequest();
  const auto outcome = fixture.engine().invoke(request);
  ASSERT_EQ(fixture.runner->requests().size(), 1u);
  EXPECT_EQ(fixture.runner->requests()[0],
            (ProcessRequest{.argv = CodexEngine::turnArguments("/usr/local/bin/codex", "/tmp/sandbox-1"),
                            .timeout = 600,
                            .standardInput = "Say hello",
                            .expectedCodeIdentity = kPinnedCodex}));
  EXPECT_EQ(outcome, EngineInvocationOutcome::completed(EngineResult("The answer.")));
  EXPECT_EQ(outcome.result->byteCount(), 11u);
  EXPECT_EQ(fixture.custody, (std::vector<std::string>{"The answer."}));
}

// Except for the last part, a failed turn is indeterminate, since the child may have done some
// work. The error text of a failed run is not interpreted: "Invalid API key" with exit 1 gives
// just the exit status, where the Claude engine names the authentication problem. Output that is
// only blanks trims to nothing and counts as no answer.
TEST(CodexEngineTest, TurnOutcomesThatAreNotAReply) {
  const auto error = [](auto e) { return std::make_exception_ptr(e); };
  struct Row {
    ScriptedProcessRunner::Answer answer;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {error(ProcessRunnerFailure::executableNotFound("codex")), "codex disappeared after preflight"},
      {error(ProcessRunnerFailure::timedOutWithSurvivingProcesses(31)),
       "turn exceeded its time limit and left process group 31 running"},
      {error(ProcessRunnerFailure::interrupted("child terminated by signal 9")),
       "turn interrupted: child terminated by signal 9"},
      {error(ProcessRunnerFailure::timedOut()), "turn exceeded its time limit"},
      {error(ProcessRunnerFailure::untrustedExecutable()), "codex executable changed after the release-pinned preflight"},
      {exited(1, "", "Invalid API key"), "codex exited 1"},
      {exited(0, "\xEF\xBF\xBD", "", false), "codex output was not valid UTF-8"},
      {exited(0, " \t\n "), "codex produced no final answer"},
  };
  for (const auto& row : rows) {
    CodexFixture fixture;
    fixture.runner->script(row.answer);
    EXPECT_EQ(fixture.engine().invoke(codexTurnRequest()), EngineInvocationOutcome::indeterminate(row.reason));
    // Nothing may be handed over when the turn has no reply.
    EXPECT_TRUE(fixture.custody.empty());
  }

  CodexFixture custody;
  // Set before the call and read during it, so the reply is produced first and its hand-over then
  // fails.
  custody.custodianFails = true;
  custody.runner->answer(exited(0, "reply"));
  EXPECT_EQ(custody.engine().invoke(codexTurnRequest()),
            EngineInvocationOutcome::indeterminate("the dizevu could not confirm custody of the reply"));

  // The custodian keeps the reply, but a stop cut its hand-over short.
  CodexFixture kept;
  kept.runner->answer(exited(0, "reply"));
  // Built by hand because the fixture's custodian can only throw a general error. The type decides
  // here: a general error leaves custody unknown, while a cancellation from the custodian means
  // that the reply was kept.
  CodexEngine keptEngine({"codex-dizevu-worker", "1"}, kept.runner,
                         {.codexCommand = "/usr/local/bin/codex",
                          .workingDirectory = "/tmp/sandbox-1",
                          .probeTimeout = 10,
                          .expectedCodeIdentity = kPinnedCodex,
                          .resultCustodian = [](std::string_view) { throw CancellationError(); }});
  EXPECT_EQ(keptEngine.invoke(codexTurnRequest()),
            EngineInvocationOutcome::replyKept("the reply is kept; its hand-over to the dizevu was stopped"));

  // A stop the runner saw before it started the child: nothing of the turn reached Codex.
  CodexFixture stopped;
  // The same cancellation type means something else when it comes from the runner: the turn did
  // not start, so there is no reply to keep.
  stopped.runner->fail(CancellationError());
  EXPECT_EQ(stopped.engine().invoke(codexTurnRequest()),
            EngineInvocationOutcome::notStarted("codex turn stopped before it started"));
  EXPECT_TRUE(stopped.custody.empty());

  CodexFixture foreign;
  foreign.runner->fail(std::runtime_error("not the runner's"));
  // An error that is not the runner's own is not turned into an outcome; the caller has to handle
  // it.
  EXPECT_THROW(foreign.engine().invoke(codexTurnRequest()), std::runtime_error);
}

}  // namespace
