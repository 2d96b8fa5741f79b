#include "DevavuzIdevadid/CodexEngine.hpp"

#include "DevavuzIdevadid/UTF8Text.hpp"

namespace DevavuzIdevadid {

namespace {

// Runs one probe; a thrown failure becomes the preflight's answer.
std::optional<EnginePreflight> probe(ProcessRunning& processes, const ProcessRequest& request,
                                     const std::stop_token& stop, ProcessResult& result) {
  try {
    result = processes.run(request, stop);
    return std::nullopt;
  } catch (const ProcessRunnerFailure& failure) {
    switch (failure.failureCase()) {
      case ProcessRunnerFailure::Case::executableNotFound:
        return EnginePreflight::unavailable(failure.text() + " is not installed");
      case ProcessRunnerFailure::Case::timedOut:
      case ProcessRunnerFailure::Case::timedOutWithSurvivingProcesses:
        return EnginePreflight::unavailable("codex preflight timed out");
      case ProcessRunnerFailure::Case::interrupted:
        return EnginePreflight::unavailable("codex preflight interrupted: " + failure.text());
      case ProcessRunnerFailure::Case::untrustedExecutable:
        return EnginePreflight::unavailable("codex executable is not release-pinned");
    }
  } catch (...) {
  }
  return EnginePreflight::unavailable("codex preflight failed");
}

}  // namespace

CodexEngine::CodexEngine(EngineIdentity identity, std::shared_ptr<ProcessRunning> processes,
                         Configuration configuration)
    : identity_(std::move(identity)), processes_(std::move(processes)), configuration_(std::move(configuration)) {}

std::vector<std::string> CodexEngine::turnArguments(const std::string& codexCommand,
                                                    const std::string& workingDirectory) {
  return {codexCommand,  "exec",         "--ephemeral",     "--ignore-user-config",
          "--ignore-rules", "--disable", "shell_tool",      "--disable",
          "apps",          "--disable",    "browser_use",     "--disable",
          "computer_use",  "--disable",    "hooks",           "--disable",
          "skill_search",  "--disable",    "plugins",         "--disable",
          "memories",      "--disable",    "view_image",      "--disable",
          "image_generation", "--disable", "multi_agent",     "--sandbox",
          "read-only",     "-c",           "approval_policy=\"never\"", "--cd",
          workingDirectory, "--skip-git-repo-check", "--color", "never",
          "-"};
}

EnginePreflight CodexEngine::preflight(const BackgroundInvocationRequest&, std::stop_token stop) {
  const auto request = [&](std::vector<std::string> argv) {
    return ProcessRequest{.argv = std::move(argv),
                          .timeout = configuration_.probeTimeout,
                          .expectedCodeIdentity = configuration_.expectedCodeIdentity};
  };
  ProcessResult version;
  if (auto decided = probe(*processes_, request({configuration_.codexCommand, "--version"}), stop, version)) {
    return *decided;
  }
  const auto trimmed = trimmingWhitespaceAndNewlines(version.standardOutput);
  if (version.exitCode != 0 || !version.standardOutputIsValidUTF8 || trimmed.empty()) {
    return EnginePreflight::unavailable("codex version probe was not usable");
  }
  if (configuration_.expectedVersionOutput && *configuration_.expectedVersionOutput != trimmed) {
    return EnginePreflight::unavailable("codex version is not release-pinned");
  }
  ProcessResult login;
  if (auto decided = probe(*processes_, request({configuration_.codexCommand, "login", "status"}), stop, login)) {
    return *decided;
  }
  if (login.exitCode != 0) return EnginePreflight::unavailable("codex is installed but not authenticated");
  return EnginePreflight::ready();
}

EngineInvocationOutcome CodexEngine::invoke(const BackgroundInvocationRequest& request, std::stop_token stop) {
  ProcessResult result;
  try {
    result = processes_->run({.argv = turnArguments(configuration_.codexCommand, configuration_.workingDirectory),
                              .timeout = request.timeout,
                              .standardInput = request.prompt,
                              .expectedCodeIdentity = configuration_.expectedCodeIdentity},
                             stop);
  } catch (const ProcessRunnerFailure& failure) {
    switch (failure.failureCase()) {
      case ProcessRunnerFailure::Case::executableNotFound:
        return EngineInvocationOutcome::indeterminate("codex disappeared after preflight");
      case ProcessRunnerFailure::Case::timedOutWithSurvivingProcesses:
        return EngineInvocationOutcome::indeterminate("turn exceeded its time limit and left process group " +
                                                      std::to_string(failure.processGroup()) + " running");
      case ProcessRunnerFailure::Case::interrupted:
        return EngineInvocationOutcome::indeterminate("turn interrupted: " + failure.text());
      case ProcessRunnerFailure::Case::timedOut:
        return EngineInvocationOutcome::indeterminate("turn exceeded its time limit");
      case ProcessRunnerFailure::Case::untrustedExecutable:
        return EngineInvocationOutcome::indeterminate("codex executable changed after the release-pinned preflight");
    }
    throw;
  }
  if (result.exitCode != 0) return EngineInvocationOutcome::indeterminate("codex exited " + std::to_string(result.exitCode));
  if (!result.standardOutputIsValidUTF8) return EngineInvocationOutcome::indeterminate("codex output was not valid UTF-8");
  const std::string reply(trimmingWhitespaceAndNewlines(result.standardOutput));
  if (reply.empty()) return EngineInvocationOutcome::indeterminate("codex produced no final answer");
  if (configuration_.resultCustodian) {
    try {
      configuration_.resultCustodian(reply);
    } catch (...) {
      return EngineInvocationOutcome::indeterminate("the dizevu could not confirm custody of the reply");
    }
  }
  return EngineInvocationOutcome::completed(EngineResult(reply));
}

}  // namespace DevavuzIdevadid
