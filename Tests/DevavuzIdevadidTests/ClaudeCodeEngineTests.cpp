/*
 * Checks how the Claude engine turns child-process results into preflight answers and turn
 * outcomes, without starting a real process. Each test queues answers on a scripted runner, builds
 * an engine around it, makes one call, and compares the answer with the requests the runner
 * recorded. Answers are used in the order they were queued, so the version answer has to go in
 * before the authentication answer. Preflight turns a runner error into an unavailable reason,
 * while a turn separates "may have run" from "not started" and lets foreign errors escape. A reply
 * counts as completed only if the custodian, when there is one, accepts it without throwing.
 */
#include "DevavuzIdevadid/ClaudeCodeEngine.hpp"

#include <gtest/gtest.h>

#include "ScriptedProcessRunner.hpp"

namespace {

using namespace DevavuzIdevadid;
using EngineTestSupport::exited;
using EngineTestSupport::ScriptedProcessRunner;

// Requests from the pinned engines are compared against this whole value, so an engine that drops
// the identity from one probe or from the turn fails the test.
const ProcessCodeIdentity kPinnedClaude{"Q6L2SF6YDW", "com.anthropic.claude-code", std::string(40, 'b')};

// The invocation key has to be set before the message ID, which is derived from it. The timeout of
// 600 differs on purpose from the probe timeout of 10 used below, so a comparison shows which of
// the two a request carried. The prompt has non-ASCII characters, which must reach the child
// unchanged.
BackgroundInvocationRequest claudeTurnRequest() {
  BackgroundInvocationRequest request;
  request.invocationKey = std::string(64, 'a');
  request.stableMessageID = InvocationIdentity::stableMessageID(request.invocationKey);
  request.importedEventID = std::string(32, 'c');
  request.dizevuSessionID = "session";
  request.prompt = "Hola, ¿qué tal?";
  request.timeout = 600;
  return request;
}

// The runner is shared with the engine, so a test can still read the recorded requests after the
// call. The custodian captures this fixture by pointer: the fixture must outlive the engines it
// makes and must not be copied or moved while they are in use.
struct ClaudeFixture {
  std::shared_ptr<ScriptedProcessRunner> runner = std::make_shared<ScriptedProcessRunner>();
  std::vector<std::string> custody;

  // With custodian set to false the engine gets an empty callback and custody stays empty. With
  // custodianFails the callback throws before it records anything. A call builds a new engine on
  // the same runner, so queued answers and recorded requests carry over between engines of one
  // fixture.
  ClaudeCodeEngine engine(std::optional<std::string> pinnedVersion = "2.1.25 (Claude Code)", bool custodian = true,
                          bool custodianFails = false) {
    ResultCustodian take;
    if (custodian) {
      take = [this, custodianFails](std::string_view reply) {
        if (custodianFails) throw std::runtime_error("relay unreachable");
        custody.emplace_back(reply);
      };
    }
    return ClaudeCodeEngine({"claude-dizevu-worker", "1"}, runner,
                            ClaudeCodeEngine::Configuration::production("/opt/claude/bin/claude", 10, pinnedVersion,
                                                                        kPinnedClaude, take));
  }
};

TEST(ClaudeCodeEngineTest, ProductionConfigurationProbesVersionThenAuthentication) {
  ClaudeFixture fixture;
  fixture.runner->answer(exited(0, "2.1.25 (Claude Code)\n"));
  fixture.runner->answer(exited(0, R"({"loggedIn":true,"authMethod":"claude.ai"})"));
  auto engine = fixture.engine();
  EXPECT_EQ(engine.identity(), (EngineIdentity{"claude-dizevu-worker", "1"}));
  EXPECT_EQ(engine.preflight(claudeTurnRequest()), EnginePreflight::ready());

  const auto& requests = fixture.runner->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Whole requests are compared, so fields left out here must hold their defaults. A probe that
  // sent standard input would fail.
  EXPECT_EQ(requests[0], (ProcessRequest{.argv = {"/opt/claude/bin/claude", "--version"},
                                         .timeout = 10,
                                         .expectedCodeIdentity = kPinnedClaude}));
  EXPECT_EQ(requests[1], (ProcessRequest{.argv = {"/opt/claude/bin/claude", "auth", "status", "--json"},
                                         .timeout = 10,
                                         .expectedCodeIdentity = kPinnedClaude}));
}

// A pinned version needs three things at once: exit status 0, readable output, and trimmed output
// equal to the pinned text. "  2.1.25  " trims to "2.1.25" and matches. Pinned "2.1.25\n" cannot
// match, because the output has lost its newline by the time it is compared. In the last row text
// and exit status are right, but the false flag, which also marks the invalid UTF-8 turn further
// down, is enough to refuse it.
TEST(ClaudeCodeEngineTest, VersionPinning) {
  struct Row {
    std::optional<std::string> pinned;
    ProcessResult version;
    bool goesOnToAuthentication;
  };
  const std::vector<Row> rows = {
      {std::nullopt, exited(1, "", "boom"), true},  // nothing pinned: the probe only has to run
      {"2.1.25", exited(1, "2.1.25"), false},
      {"2.1.25", exited(0, "2.1.25\n"), true},  // the output is trimmed, the pinned text is not
      {"2.1.25", exited(0, "  2.1.25  "), true},
      {"2.1.25\n", exited(0, "2.1.25\n"), false},
      {"2.1.25", exited(0, "2.1.24\n"), false},
      {"2.1.25", exited(0, "2.1.25", "", false), false},
  };
  for (const auto& row : rows) {
    ClaudeFixture fixture;
    fixture.runner->answer(row.version);
    // The authentication answer is queued for refused versions too. The request count of 1 then
    // proves that the engine stopped by itself and not for lack of an answer.
    fixture.runner->answer(exited(0, R"({"loggedIn":true})"));
    const auto answer = fixture.engine(row.pinned).preflight(claudeTurnRequest());
    if (row.goesOnToAuthentication) {
      EXPECT_EQ(answer, EnginePreflight::ready()) << row.version.standardOutput;
      EXPECT_EQ(fixture.runner->requests().size(), 2u);
    } else {
      EXPECT_EQ(answer, EnginePreflight::unavailable("claude version is not release-pinned"))
          << row.version.standardOutput;
      EXPECT_EQ(fixture.runner->requests().size(), 1u);
    }
  }
}

// The same failure is raised once in the version probe and once in the authentication probe,
// because most reasons name the probe. A missing executable gives the same text in both. Process
// group 77 does not show up in the preflight reason, although a turn does report its surviving
// group. Cancellation and foreign errors both end as "failed" here, while a turn treats them
// differently.
TEST(ClaudeCodeEngineTest, ProbeFailuresBecomeUnavailableReasons) {
  struct Row {
    std::exception_ptr error;
    std::string versionReason;
    std::string authenticationReason;
  };
  // The argument is taken by value with its own type, so the exception pointer keeps the concrete
  // class that the engine's handlers tell apart.
  const auto error = [](auto e) { return std::make_exception_ptr(e); };
  const std::vector<Row> rows = {
      {error(ProcessRunnerFailure::executableNotFound("claude")), "claude is not installed", "claude is not installed"},
      {error(ProcessRunnerFailure::timedOut()), "version probe timed out", "authentication probe timed out"},
      {error(ProcessRunnerFailure::timedOutWithSurvivingProcesses(77)), "version probe timed out",
       "authentication probe timed out"},
      {error(ProcessRunnerFailure::interrupted("turn cancelled")), "version probe interrupted: turn cancelled",
       "authentication probe interrupted: turn cancelled"},
      {error(ProcessRunnerFailure::untrustedExecutable()), "version probe executable is not release-pinned",
       "authentication probe executable is not release-pinned"},
      {error(CancellationError()), "version probe failed", "authentication probe failed"},
      {error(std::runtime_error("other")), "version probe failed", "authentication probe failed"},
  };
  for (const auto& row : rows) {
    auto runner = std::make_shared<ScriptedProcessRunner>();
    runner->fail(row.error);
    // The three empty arguments leave version, code identity and custodian unset, so only the
    // runner's failure can decide the answer.
    ClaudeCodeEngine failingVersion({"claude-dizevu-worker", "1"}, runner,
                                    ClaudeCodeEngine::Configuration::production("claude", 10, {}, {}, {}));
    EXPECT_EQ(failingVersion.preflight(claudeTurnRequest()), EnginePreflight::unavailable(row.versionReason));

    auto second = std::make_shared<ScriptedProcessRunner>();
    // With nothing pinned this answer passes the version step, and the queued failure lands on the
    // second probe.
    second->answer(exited(0, "2.1.25"));
    second->fail(row.error);
    ClaudeCodeEngine failingAuthentication({"claude-dizevu-worker", "1"}, second,
                                           ClaudeCodeEngine::Configuration::production("claude", 10, {}, {}, {}));
    EXPECT_EQ(failingAuthentication.preflight(claudeTurnRequest()), EnginePreflight::unavailable(row.authenticationReason));
  }
}

// The version probe still runs first. The engine then refuses without starting a second process,
// and puts the configured explanation in parentheses inside its reason.
TEST(ClaudeCodeEngineTest, UnprovableAuthenticationIsAlwaysUnavailable) {
  auto runner = std::make_shared<ScriptedProcessRunner>();
  runner->answer(exited(0, "2.1.25"));
  ClaudeCodeEngine::Configuration configuration;
  configuration.claudeCommand = "claude";
  configuration.probeTimeout = 5;
  configuration.authentication = ClaudeAuthenticationProof::unprovable("no status command");
  ClaudeCodeEngine engine({"claude-dizevu-worker", "1"}, runner, configuration);
  EXPECT_EQ(engine.preflight(claudeTurnRequest()),
            EnginePreflight::unavailable(
                "this build cannot prove a Claude session before the boundary (no status command)"));
  EXPECT_EQ(runner->requests().size(), 1u);
}

// Passing just a command must still give an authentication probe built from that same command. The
// timeout of 10 has to appear both in the configuration and inside the probe.
TEST(ClaudeCodeEngineTest, CommandOnlyConfigurationPinsNothing) {
  auto runner = std::make_shared<ScriptedProcessRunner>();
  ClaudeCodeEngine engine({"claude-dizevu-worker", "1"}, runner, std::string("claude"));
  const auto& configuration = engine.configuration();
  EXPECT_EQ(configuration.probeTimeout, 10);
  EXPECT_FALSE(configuration.expectedVersionOutput);
  EXPECT_FALSE(configuration.expectedCodeIdentity);
  EXPECT_FALSE(configuration.resultCustodian);
  EXPECT_EQ(configuration.authentication,
            ClaudeAuthenticationProof::structuredProbe(
                {.argv = {"claude", "auth", "status", "--json"}, .timeout = 10}));
}

TEST(ClaudeCodeEngineTest, TurnRunsTheFixedArgumentsWithThePromptOnStandardInput) {
  ClaudeFixture fixture;
  fixture.runner->answer(exited(0, "  Hello\n"));
  auto engine = fixture.engine();
  const auto request = claudeTurnRequest();
  const auto outcome = engine.invoke(request);

  // The session ID is the stable message ID in lowercase, so the same invocation key gives the
  // same session argument. Its 36 characters are the 32 hex digits and 4 hyphens of a written
  // UUID.
  const auto sessionID = request.stableMessageID.lowercaseString();
  ASSERT_EQ(sessionID.size(), 36u);
  const std::vector<std::string> expected = {
      "/opt/claude/bin/claude", "--print",  "--input-format",           "text",
      "--output-format",        "text",     "--session-id",             sessionID,
      "--no-session-persistence", "--disable-slash-commands", "--no-chrome", "--safe-mode",
      "--setting-sources",      "",         "--permission-mode",        "dontAsk",
      "--tools",                ""};
  // One request means that a turn does not repeat the preflight probes. The check is fatal because
  // the next line indexes the list.
  ASSERT_EQ(fixture.runner->requests().size(), 1u);
  EXPECT_EQ(fixture.runner->requests()[0], (ProcessRequest{.argv = expected,
                                                           .timeout = 600,
                                                           .standardInput = request.prompt,
                                                           .expectedCodeIdentity = kPinnedClaude}));
  // The reply is kept untrimmed.
  EXPECT_EQ(outcome, EngineInvocationOutcome::completed(EngineResult("  Hello\n")));
  EXPECT_EQ(fixture.custody, (std::vector<std::string>{"  Hello\n"}));
}

// "hello" is 5 bytes and its newline makes 6, so a trimmed reply would show up in both the count
// and the digest. This engine has no custodian, and the turn still completes.
TEST(ClaudeCodeEngineTest, FiveLetterReplyKeepsItsNewline) {
  ClaudeFixture fixture;
  fixture.runner->answer(exited(0, "hello\n"));
  const auto outcome = fixture.engine(std::nullopt, false).invoke(claudeTurnRequest());
  // A fatal check, because the lines below dereference the result, which the outcomes without a
  // reply need not have.
  ASSERT_TRUE(outcome.isCompleted());
  EXPECT_EQ(outcome.result->byteCount(), 6u);
  EXPECT_EQ(outcome.result->digest(), EngineResult("hello\n").digest());
}

// A turn that may have reached the model ends as indeterminate, with a reason that tells the cases
// apart. "Invalid API Key" is recognised whatever its letter case and is quoted back in lowercase.
// Exit 3 discards "partial reply", since output from a failed run does not count. Output made only
// of blanks counts as no reply, even though real replies are kept untrimmed.
TEST(ClaudeCodeEngineTest, TurnOutcomesThatAreNotAReply) {
  struct Row {
    ScriptedProcessRunner::Answer answer;
    std::string reason;
  };
  const auto error = [](auto e) { return std::make_exception_ptr(e); };
  const std::vector<Row> rows = {
      {error(ProcessRunnerFailure::executableNotFound("claude")), "claude disappeared after preflight"},
      {error(ProcessRunnerFailure::timedOutWithSurvivingProcesses(4242)),
       "turn exceeded its time limit and left process group 4242 running"},
      {error(ProcessRunnerFailure::interrupted("turn cancelled")), "turn interrupted: turn cancelled"},
      {error(ProcessRunnerFailure::timedOut()), "turn exceeded its time limit"},
      {error(ProcessRunnerFailure::untrustedExecutable()),
       "claude executable changed after the release-pinned preflight"},
      {exited(1, "", "Invalid API Key"), "claude reported it is not authenticated (invalid api key)"},
      {exited(1, "", "error: unknown flag --tools"), "claude refused the command (unknown flag)"},
      {exited(3, "partial reply"), "claude exited 3"},
      {exited(0, "\xEF\xBF\xBD", "", false), "model output was not valid UTF-8"},
      {exited(0, "\n\n \n"), "the turn produced no output on stdout"},
  };
  for (const auto& row : rows) {
    ClaudeFixture fixture;
    // One call queues either kind of answer, a process result or an exception, so the rows can
    // share a column.
    fixture.runner->script(row.answer);
    EXPECT_EQ(fixture.engine().invoke(claudeTurnRequest()), EngineInvocationOutcome::indeterminate(row.reason));
    // None of these may reach the custodian, or it would hold a reply that the outcome denies.
    EXPECT_TRUE(fixture.custody.empty()) << row.reason;
  }
}

TEST(ClaudeCodeEngineTest, CustodyFailureAndForeignErrors) {
  ClaudeFixture failing;
  failing.runner->answer(exited(0, "reply"));
  // The child did answer, but a reply whose custody is unconfirmed is reported as indeterminate
  // and not as completed.
  EXPECT_EQ(failing.engine(std::nullopt, true, true).invoke(claudeTurnRequest()),
            EngineInvocationOutcome::indeterminate("the dizevu could not confirm custody of the reply"));

  // A stop the runner saw before it started the child: nothing of the turn reached Claude.
  ClaudeFixture stopped;
  stopped.runner->fail(CancellationError());
  EXPECT_EQ(stopped.engine().invoke(claudeTurnRequest()),
            EngineInvocationOutcome::notStarted("claude turn stopped before it started"));

  // An error that is not the runner's own passes through.
  ClaudeFixture foreign;
  foreign.runner->fail(std::runtime_error("not the runner's"));
  EXPECT_THROW(foreign.engine().invoke(claudeTurnRequest()), std::runtime_error);
}

}  // namespace
