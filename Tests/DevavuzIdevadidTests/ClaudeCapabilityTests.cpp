/*
 * Checks how installed Claude clients are detected and how a detection combines with a fixed
 * matrix row into a standing. A scripted runner stands in for the real process, so a test chooses
 * the probe's result or exception and can then inspect the request that was made. The later tests
 * pin the rows' exact wording, the text form of the enums and the real filesystem helper, whose
 * /proc paths need Linux.
 */
#include "DevavuzIdevadid/ClaudeCapability.hpp"

#include <gtest/gtest.h>

#include "ScriptedProcessRunner.hpp"

namespace {

using namespace DevavuzIdevadid;
using EngineTestSupport::exited;
using EngineTestSupport::ScriptedProcessRunner;

// The caller keeps its own pointer to the runner, which lets it read the recorded requests after
// the detector has run. The timeout of 5 reappears in the request expected by the detection test.
ClaudeCapabilityDetector detectorWith(std::shared_ptr<ScriptedProcessRunner> runner) {
  return ClaudeCapabilityDetector(runner, std::make_shared<RealFileSystemFacts>(),
                                  {.claudeCommand = "claude", .applicationsRoot = "/Applications", .probeTimeout = 5});
}

TEST(ClaudeCapabilityTest, ParseVersionTakesTheFirstDottedNumber) {
  struct Row {
    std::string output;
    std::optional<std::string> version;
  };
  // Non-ASCII numerals come back with their original bytes, not converted to ASCII digits.
  const std::vector<Row> rows = {
      {"2.1.25 (Claude Code)", "2.1.25"},
      {"1.0", "1.0"},
      {"v2.1", std::nullopt},
      {"1.2.3.4.5 then 7.8", "7.8"},
      {"1..2", std::nullopt},
      {"", std::nullopt},
      {"claude\n  0.2.9\n", "0.2.9"},
      {"1.2.3.4", "1.2.3.4"},
      {"12", std::nullopt},
      {"\xD9\xA1.\xD9\xA2", "\xD9\xA1.\xD9\xA2"},  // Arabic-Indic digits are numeric too
      {"1.\xC2\xBD", "1.\xC2\xBD"},                // so is a vulgar fraction
      {"1.2a", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(ClaudeCapabilityDetector::parseVersion(row.output), row.version) << row.output;
}

// Only a missing executable counts as not detected. Timeouts, interruptions and other failures do
// not prove absence, so they become unknown with a reason. The exit code outranks the output: code
// 127 gives unknown even though the text holds a valid version.
TEST(ClaudeCapabilityTest, ClaudeCodeDetection) {
  // Taking the exception by value with its own type keeps that type inside the pointer, so the
  // detector can tell a ProcessRunnerFailure from a plain runtime_error.
  const auto error = [](auto e) { return std::make_exception_ptr(e); };
  struct Row {
    // Holds either the result the runner returns or the exception it raises.
    std::variant<ProcessResult, std::exception_ptr> answer;
    RuntimeDetection detection;
  };
  const std::vector<Row> rows = {
      {exited(0, "2.1.25 (Claude Code)\n"), RuntimeDetection::detected("2.1.25")},
      {exited(127, "2.1.25"), RuntimeDetection::unknown("version probe exited 127")},
      {exited(0, "Claude Code"), RuntimeDetection::unknown("version probe output not understood")},
      {error(ProcessRunnerFailure::executableNotFound("claude")), RuntimeDetection::notDetected()},
      {error(ProcessRunnerFailure::timedOutWithSurvivingProcesses(12)),
       RuntimeDetection::unknown("version probe timed out and left process group 12 running")},
      {error(ProcessRunnerFailure::interrupted("turn cancelled")),
       RuntimeDetection::unknown("version probe interrupted: turn cancelled")},
      {error(ProcessRunnerFailure::timedOut()), RuntimeDetection::unknown("version probe timed out")},
      {error(ProcessRunnerFailure::untrustedExecutable()),
       RuntimeDetection::unknown("detected executable did not match its code identity")},
      {error(std::runtime_error("disk on fire")), RuntimeDetection::unknown("version probe failed: disk on fire")},
  };
  for (const auto& row : rows) {
    auto runner = std::make_shared<ScriptedProcessRunner>();
    if (const auto* result = std::get_if<ProcessResult>(&row.answer)) {
      runner->answer(*result);
    } else {
      runner->fail(std::get<std::exception_ptr>(row.answer));
    }
    EXPECT_EQ(detectorWith(runner).detectClaudeCode(), row.detection) << row.detection.text;
    // The assertion stops the test on a wrong count, so the index below never reads an empty list.
    // It also shows that a failed probe is not retried.
    ASSERT_EQ(runner->requests().size(), 1u);
    // The command and its flag are separate arguments, and the whole request is compared, not just
    // argv.
    EXPECT_EQ(runner->requests()[0], (ProcessRequest{.argv = {"claude", "--version"}, .timeout = 5}));
  }
}

TEST(ClaudeCapabilityTest, ReportStandings) {
  auto missing = std::make_shared<ScriptedProcessRunner>();
  missing->fail(ProcessRunnerFailure::executableNotFound("claude"));
  const auto withoutTool = detectorWith(missing).detect();
  EXPECT_EQ(withoutTool.claudeCode.standing(), CapabilityStanding::unsupported);
  // With no Claude Code runtime the desktop client is interactive only; the second report below,
  // where one is detected, expects the opposite.
  EXPECT_TRUE(withoutTool.desktopIsInteractiveOnly());
  EXPECT_EQ(withoutTool.backgroundWorkerRuntime(), RuntimeDetection::notDetected());
  // The desktop app has no Linux build.
  EXPECT_EQ(withoutTool.claudeDesktop.runtime, RuntimeDetection::notDetected());
  EXPECT_EQ(withoutTool.claudeDesktop.standing(), CapabilityStanding::unsupported);
  EXPECT_EQ(withoutTool.claudeDesktop.matrixRow, FrozenMatrixRow::claudeDesktop());

  auto present = std::make_shared<ScriptedProcessRunner>();
  present->answer(exited(0, "2.1.25 (Claude Code)"));
  const auto withTool = detectorWith(present).detect();
  EXPECT_EQ(withTool.claudeCode.runtime, RuntimeDetection::detected("2.1.25"));
  EXPECT_EQ(withTool.claudeCode.standing(), CapabilityStanding::unknown);  // its row is only a candidate
  EXPECT_FALSE(withTool.desktopIsInteractiveOnly());

  // Built by hand because the frozen Claude Code row is a candidate, and a detected runtime with
  // that row stands only at unknown. Raising the row's state is what makes the supported standing
  // reachable.
  ClientCapability supported{ClaudeClient::claudeCode, RuntimeDetection::detected("1.0"), FrozenMatrixRow::claudeCode()};
  supported.matrixRow.state = MatrixRowState::supported;
  EXPECT_EQ(supported.standing(), CapabilityStanding::supported);
  // A supported row is not enough alone: when the runtime becomes unknown, the standing drops to
  // unknown, not to unsupported.
  supported.runtime = RuntimeDetection::unknown("probe failed");
  EXPECT_EQ(supported.standing(), CapabilityStanding::unknown);
}

// The gate texts are compared in full, so any rewording of a row has to be made here too.
TEST(ClaudeCapabilityTest, FrozenRowsAndRawValues) {
  const auto code = FrozenMatrixRow::claudeCode();
  const auto desktop = FrozenMatrixRow::claudeDesktop();
  EXPECT_EQ(code.interactiveHostGate, "The pinned Claude Code build discovers and executes MCP interactively");
  EXPECT_EQ(code.backgroundWorkerGate, "The same pinned binary passes the non-interactive/resumable adapter gate");
  EXPECT_EQ(desktop.interactiveHostGate,
            "The pinned Desktop build and supported extension/MCP mechanism pass a real tool call");
  EXPECT_EQ(desktop.backgroundWorkerGate,
            "A separately named, pinned Claude Code runtime is installed/authenticated and passes the unattended gate");
  EXPECT_EQ(rawValue(code.visualChatInjection), "Session-dependent");
  EXPECT_EQ(rawValue(desktop.visualChatInjection), "Not guaranteed");
  EXPECT_EQ(rawValue(code.state), "Candidate");
  EXPECT_EQ(rawValue(MatrixRowState::supported), "Supported");
  EXPECT_FALSE(code.claimsClosedDesktopInjection());
  EXPECT_FALSE(desktop.claimsClosedDesktopInjection());
  EXPECT_EQ(rawValue(ClaudeClient::claudeCode), "Claude Code");
  EXPECT_EQ(rawValue(ClaudeClient::claudeDesktop), "Claude Desktop");
  // Each standing must survive the trip to text and back.
  for (const auto standing : {CapabilityStanding::supported, CapabilityStanding::unsupported, CapabilityStanding::unknown}) {
    EXPECT_EQ(capabilityStanding(rawValue(standing)), standing);
  }
  // The lookup is exact: "Supported" is the text of a matrix row state, not of a standing, so the
  // two enums cannot be mixed up through their strings.
  EXPECT_FALSE(capabilityStanding("Supported"));
}

TEST(RealFileSystemFactsTest, AnswersAboutTheRealFilesystem) {
  RealFileSystemFacts files;
  const auto root = std::filesystem::temp_directory_path();
  EXPECT_TRUE(files.directoryExists(root));
  // The same directory passes both checks, so fileExists means that something is at the path, not
  // that it is a regular file.
  EXPECT_TRUE(files.fileExists(root));
  EXPECT_FALSE(files.directoryExists("/proc/self/status"));
  EXPECT_TRUE(files.fileExists("/proc/self/status"));
  EXPECT_FALSE(files.fileExists(root / "corvane-no-such-file"));
  // A missing file must raise an error, so callers can tell it from an empty one.
  EXPECT_THROW(files.readData(root / "corvane-no-such-file"), std::exception);
  // Files under /proc report a size of zero, so this passes only if the reader goes on to the end
  // of the stream without relying on the reported size.
  EXPECT_NE(files.readData("/proc/self/status").find("Pid:"), std::string::npos);
}

}  // namespace
