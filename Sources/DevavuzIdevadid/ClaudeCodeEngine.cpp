/*
 * Runs the command-line tool for one message in two separate stages that share the configuration
 * and the process runner. The preflight runs the version probe, compares its output with the
 * pinned text if there is one, and then runs the authentication probe; the first step that fails
 * decides the answer. The invocation runs the turn and maps its result to a completed reply or to
 * an indeterminate outcome with a reason. It neither runs the preflight nor asks for its answer,
 * so a caller that wants those checks has to make them first.
 */
#include "DevavuzIdevadid/ClaudeCodeEngine.hpp"

#include <variant>

#include "DevavuzIdevadid/ClaudeCodeCLI.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"

namespace DevavuzIdevadid {

ClaudeCodeEngine::Configuration ClaudeCodeEngine::Configuration::production(
    std::string claudeCommand, double probeTimeout, std::optional<std::string> expectedVersionOutput,
    std::optional<ProcessCodeIdentity> expectedCodeIdentity, ResultCustodian resultCustodian) {
  Configuration configuration;
  // The probe request takes copies of the command and the identity, so it has to be built before
  // both are moved into the configuration below.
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
  const auto version = runPreflightProbe(*processes_,
                                         {.argv = ClaudeCodeCLI::versionArguments(configuration.claudeCommand),
                                          .timeout = configuration.probeTimeout,
                                          .expectedCodeIdentity = configuration.expectedCodeIdentity},
                                         stop, "version probe", "version probe executable is not release-pinned");
  // The probe gives either a finished answer, which is returned as it stands, or a process result
  // for the checks below.
  if (const auto* decided = std::get_if<EnginePreflight>(&version)) return *decided;
  if (configuration.expectedVersionOutput) {
    const auto& result = std::get<ProcessResult>(version);
    // Only the output is trimmed, not the pinned text: the output "1.2.3\n" matches the pin
    // "1.2.3", while a pin that itself ends in a newline could not match.
    if (result.exitCode != 0 || !result.standardOutputIsValidUTF8 ||
        trimmingWhitespaceAndNewlines(result.standardOutput) != *configuration.expectedVersionOutput) {
      return EnginePreflight::unavailable("claude version is not release-pinned");
    }
  }

  const auto& proof = configuration.authentication;
  // A proof without a request leaves nothing to run, so it ends the same way as one declared
  // unprovable. The check also guards the dereference of the request below.
  if (proof.kind == ClaudeAuthenticationProof::Case::unprovable || !proof.request) {
    return EnginePreflight::unavailable("this build cannot prove a Claude session before the boundary (" +
                                        proof.acknowledgedReason + ")");
  }
  const auto authentication = runPreflightProbe(*processes_, *proof.request, stop, "authentication probe",
                                                "authentication probe executable is not release-pinned");
  if (const auto* decided = std::get_if<EnginePreflight>(&authentication)) return *decided;
  return readAuthentication(std::get<ProcessResult>(authentication));
}

EngineInvocationOutcome ClaudeCodeEngine::invoke(const BackgroundInvocationRequest& request, std::stop_token stop) {
  // The session id comes from the stable message id, so invoking the same message again passes the
  // same id. The prompt travels on standard input and does not appear among the arguments.
  auto turn = runHeadlessTurn(*processes_,
                              {.argv = ClaudeCodeCLI::headlessTurnArguments(configuration_.claudeCommand,
                                                                            request.stableMessageID.lowercaseString()),
                               .timeout = request.timeout,
                               .standardInput = request.prompt,
                               .expectedCodeIdentity = configuration_.expectedCodeIdentity},
                              stop, "claude");
  if (auto* ended = std::get_if<EngineInvocationOutcome>(&turn)) return std::move(*ended);
  // A reference into the turn, not a copy, so that the reply can be moved out at the end.
  ProcessResult& result = std::get<ProcessResult>(turn);

  // With a diagnosis, each path through this block returns; the output is looked at only when
  // there is none.
  if (const auto diagnosis = ClaudeCLIDiagnosis::classify(result)) {
    switch (diagnosis->kind) {
      case ClaudeCLIDiagnosis::Case::notAuthenticated:
        return EngineInvocationOutcome::indeterminate("claude reported it is not authenticated (" +
                                                      diagnosis->evidence + ")");
      case ClaudeCLIDiagnosis::Case::usageRefused:
        return EngineInvocationOutcome::indeterminate("claude refused the command (" + diagnosis->evidence + ")");
      // Leaves the switch for the general answer after it, which names just the exit code.
      case ClaudeCLIDiagnosis::Case::unexplained:
        break;
    }
    return EngineInvocationOutcome::indeterminate("claude exited " + std::to_string(diagnosis->exitCode));
  }
  if (!result.standardOutputIsValidUTF8) {
    return EngineInvocationOutcome::indeterminate(std::string(reasonText(TurnOutputRefusal::notUTF8)));
  }
  // The trimmed text only decides whether there is a reply at all: output of nothing but newlines
  // is refused, while " hi\n" passes.
  if (trimmingWhitespaceAndNewlines(result.standardOutput).empty()) {
    return EngineInvocationOutcome::indeterminate(std::string(reasonText(TurnOutputRefusal::empty)));
  }
  // The reply is the whole output, untrimmed: its byte count and digest cover every byte.
  if (auto refused = custodyRefusal(configuration_.resultCustodian, result.standardOutput)) return std::move(*refused);
  // The output is moved only here, after the custodian's check has used it.
  return EngineInvocationOutcome::completed(EngineResult(std::move(result.standardOutput)));
}

}  // namespace DevavuzIdevadid
