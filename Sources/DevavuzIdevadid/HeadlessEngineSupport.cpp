/*
 * Wraps a process runner and a reply custodian so that the failures of a headless engine become
 * outcomes. The same runner failure is judged by stage: before a turn it makes the engine
 * unavailable, during a turn it leaves the outcome indeterminate, since the model may have seen
 * the prompt. custodyRefusal belongs after a turn that produced a reply.
 */
#include "DevavuzIdevadid/HeadlessEngineSupport.hpp"

#include "DevavuzIdevadid/Cancellation.hpp"

namespace DevavuzIdevadid {

ProbeOutcome runPreflightProbe(ProcessRunning& processes, const ProcessRequest& request, const std::stop_token& stop,
                               const std::string& probeName, const std::string& untrustedReason) {
  try {
    return processes.run(request, stop);
  } catch (const ProcessRunnerFailure& failure) {
    switch (failure.failureCase()) {
      case ProcessRunnerFailure::Case::executableNotFound:
        return EnginePreflight::unavailable(failure.text() + " is not installed");
      case ProcessRunnerFailure::Case::timedOut:
      // Surviving processes are not told apart here; runHeadlessTurn names the process group
      // instead.
      case ProcessRunnerFailure::Case::timedOutWithSurvivingProcesses:
        return EnginePreflight::unavailable(probeName + " timed out");
      case ProcessRunnerFailure::Case::interrupted:
        return EnginePreflight::unavailable(probeName + " interrupted: " + failure.text());
      case ProcessRunnerFailure::Case::untrustedExecutable:
        return EnginePreflight::unavailable(untrustedReason);
    }
  } catch (...) {
  }
  // Reached after any other exception, so a probe that throws still gives a verdict.
  return EnginePreflight::unavailable(probeName + " failed");
}

TurnRun runHeadlessTurn(ProcessRunning& processes, const ProcessRequest& request, std::stop_token stop,
                        const std::string& cliName) {
  try {
    return processes.run(request, std::move(stop));
  } catch (const CancellationError&) {
    // The runner refuses a stop it sees before the child exists: the assistant never had the message.
    return EngineInvocationOutcome::notStarted(cliName + " turn stopped before it started");
  } catch (const ProcessRunnerFailure& failure) {
    // Even a missing executable counts as indeterminate here; only CancellationError gives
    // notStarted.
    switch (failure.failureCase()) {
      case ProcessRunnerFailure::Case::executableNotFound:
        return EngineInvocationOutcome::indeterminate(cliName + " disappeared after preflight");
      case ProcessRunnerFailure::Case::timedOutWithSurvivingProcesses:
        return EngineInvocationOutcome::indeterminate("turn exceeded its time limit and left process group " +
                                                      std::to_string(failure.processGroup()) + " running");
      case ProcessRunnerFailure::Case::interrupted:
        return EngineInvocationOutcome::indeterminate("turn interrupted: " + failure.text());
      case ProcessRunnerFailure::Case::timedOut:
        return EngineInvocationOutcome::indeterminate("turn exceeded its time limit");
      case ProcessRunnerFailure::Case::untrustedExecutable:
        return EngineInvocationOutcome::indeterminate(cliName +
                                                      " executable changed after the release-pinned preflight");
    }
    // A failure case without a label above goes on to the caller, as do exceptions of other types.
    throw;
  }
}

std::optional<EngineInvocationOutcome> custodyRefusal(const ResultCustodian& custodian, std::string_view reply) {
  if (!custodian) return std::nullopt;
  try {
    // The custodian returns no value, so returning normally is the confirmation.
    custodian(reply);
  } catch (const CancellationError&) {
    // This handler has to precede the catch-all, or a kept reply would be reported as
    // indeterminate.
    return EngineInvocationOutcome::replyKept("the reply is kept; its hand-over to the dizevu was stopped");
  } catch (...) {
    return EngineInvocationOutcome::indeterminate("the dizevu could not confirm custody of the reply");
  }
  return std::nullopt;
}

}  // namespace DevavuzIdevadid
