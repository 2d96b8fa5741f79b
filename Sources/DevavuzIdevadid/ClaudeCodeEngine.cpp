#include "DevavuzIdevadid/ClaudeCodeEngine.hpp"

#include <variant>

#include "DevavuzIdevadid/ClaudeCodeCLI.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"

namespace DevavuzIdevadid {

namespace {

// A probe either ran (whatever its exit code) or already decided the preflight.
using ProbeOutcome = std::variant<ProcessResult, EnginePreflight>;

ProbeOutcome runProbe(ProcessRunning& processes, const ProcessRequest& request, const std::string& name,
                      const std::stop_token& stop) {
  try {
    return processes.run(request, stop);
  } catch (const ProcessRunnerFailure& failure) {
    switch (failure.failureCase()) {
      case ProcessRunnerFailure::Case::executableNotFound:
        return EnginePreflight::unavailable(failure.text() + " is not installed");
      case ProcessRunnerFailure::Case::timedOut:
      case ProcessRunnerFailure::Case::timedOutWithSurvivingProcesses:
        return EnginePreflight::unavailable(name + " timed out");
      case ProcessRunnerFailure::Case::interrupted:
        return EnginePreflight::unavailable(name + " interrupted: " + failure.text());
      case ProcessRunnerFailure::Case::untrustedExecutable:
        return EnginePreflight::unavailable(name + " executable is not release-pinned");
    }
  } catch (...) {
  }
  return EnginePreflight::unavailable(name + " failed");
}

}  // namespace

ClaudeCodeEngine::Configuration ClaudeCodeEngine::Configuration::production(
    std::string claudeCommand, double probeTimeout, std::optional<std::string> expectedVersionOutput,
    std::optional<ProcessCodeIdentity> expectedCodeIdentity, ResultCustodian resultCustodian) {
  Configuration configuration;
  configuration.authentication = ClaudeAuthenticationProof::structuredProbe(
      {.argv = ClaudeCodeCLI::authenticationStatusArguments(claudeCommand),
       .timeout = probeTimeout,
       .expectedCodeIdentity = expectedCodeIdentity});
  configuration.claudeCommand = std::move(claudeCommand);
  configuration.probeTimeout = probeTimeout;
  configuration.expectedVersionOutput = std::move(expectedVersionOutput);
  configuration.expectedCodeIdentity = std::move(expectedCodeIdentity);
  configuration.resultCustodian = std::move(resultCustodian);
  return configuration;
}

ClaudeCodeEngine::ClaudeCodeEngine(EngineIdentity identity, std::shared_ptr<ProcessRunning> processes,
                                   Configuration configuration)
    : identity_(std::move(identity)), processes_(std::move(processes)), configuration_(std::move(configuration)) {}

ClaudeCodeEngine::ClaudeCodeEngine(EngineIdentity identity, std::shared_ptr<ProcessRunning> processes,
                                   std::string claudeCommand)
    : ClaudeCodeEngine(std::move(identity), std::move(processes),
                       Configuration::production(std::move(claudeCommand), 10, std::nullopt, std::nullopt, {})) {}

EnginePreflight ClaudeCodeEngine::readAuthentication(const ProcessResult& result) {
  return claudeAuthenticationPreflight(result);
}

EnginePreflight ClaudeCodeEngine::preflight(const BackgroundInvocationRequest&, std::stop_token stop) {
  const auto& configuration = configuration_;
  const auto version = runProbe(*processes_,
                                {.argv = ClaudeCodeCLI::versionArguments(configuration.claudeCommand),
                                 .timeout = configuration.probeTimeout,
                                 .expectedCodeIdentity = configuration.expectedCodeIdentity},
                                "version probe", stop);
  if (const auto* decided = std::get_if<EnginePreflight>(&version)) return *decided;
  if (configuration.expectedVersionOutput) {
    const auto& result = std::get<ProcessResult>(version);
    if (result.exitCode != 0 || !result.standardOutputIsValidUTF8 ||
        trimmingWhitespaceAndNewlines(result.standardOutput) != *configuration.expectedVersionOutput) {
      return EnginePreflight::unavailable("claude version is not release-pinned");
    }
  }

  const auto& proof = configuration.authentication;
  if (proof.kind == ClaudeAuthenticationProof::Case::unprovable || !proof.request) {
    return EnginePreflight::unavailable("this build cannot prove a Claude session before the boundary (" +
                                        proof.acknowledgedReason + ")");
  }
  const auto authentication = runProbe(*processes_, *proof.request, "authentication probe", stop);
  if (const auto* decided = std::get_if<EnginePreflight>(&authentication)) return *decided;
  return readAuthentication(std::get<ProcessResult>(authentication));
}

EngineInvocationOutcome ClaudeCodeEngine::invoke(const BackgroundInvocationRequest& request, std::stop_token stop) {
  ProcessResult result;
  try {
    result = processes_->run(
        {.argv = ClaudeCodeCLI::headlessTurnArguments(configuration_.claudeCommand,
                                                      request.stableMessageID.lowercaseString()),
         .timeout = request.timeout,
         .standardInput = request.prompt,
         .expectedCodeIdentity = configuration_.expectedCodeIdentity},
        stop);
  } catch (const ProcessRunnerFailure& failure) {
    switch (failure.failureCase()) {
      case ProcessRunnerFailure::Case::executableNotFound:
        return EngineInvocationOutcome::indeterminate("claude disappeared after preflight");
      case ProcessRunnerFailure::Case::timedOutWithSurvivingProcesses:
        return EngineInvocationOutcome::indeterminate("turn exceeded its time limit and left process group " +
                                                      std::to_string(failure.processGroup()) + " running");
      case ProcessRunnerFailure::Case::interrupted:
        return EngineInvocationOutcome::indeterminate("turn interrupted: " + failure.text());
      case ProcessRunnerFailure::Case::timedOut:
        return EngineInvocationOutcome::indeterminate("turn exceeded its time limit");
      case ProcessRunnerFailure::Case::untrustedExecutable:
        return EngineInvocationOutcome::indeterminate("claude executable changed after the release-pinned preflight");
    }
    throw;
  }

  if (const auto diagnosis = ClaudeCLIDiagnosis::classify(result)) {
    switch (diagnosis->kind) {
      case ClaudeCLIDiagnosis::Case::notAuthenticated:
        return EngineInvocationOutcome::indeterminate("claude reported it is not authenticated (" +
                                                      diagnosis->evidence + ")");
      case ClaudeCLIDiagnosis::Case::usageRefused:
        return EngineInvocationOutcome::indeterminate("claude refused the command (" + diagnosis->evidence + ")");
      case ClaudeCLIDiagnosis::Case::unexplained:
        break;
    }
    return EngineInvocationOutcome::indeterminate("claude exited " + std::to_string(diagnosis->exitCode));
  }
  if (!result.standardOutputIsValidUTF8) {
    return EngineInvocationOutcome::indeterminate(std::string(reasonText(TurnOutputRefusal::notUTF8)));
  }
  if (trimmingWhitespaceAndNewlines(result.standardOutput).empty()) {
    return EngineInvocationOutcome::indeterminate(std::string(reasonText(TurnOutputRefusal::empty)));
  }
  // The reply is the whole output, untrimmed: its byte count and digest cover every byte.
  if (configuration_.resultCustodian) {
    try {
      configuration_.resultCustodian(result.standardOutput);
    } catch (...) {
      return EngineInvocationOutcome::indeterminate("the dizevu could not confirm custody of the reply");
    }
  }
  return EngineInvocationOutcome::completed(EngineResult(std::move(result.standardOutput)));
}

}  // namespace DevavuzIdevadid
