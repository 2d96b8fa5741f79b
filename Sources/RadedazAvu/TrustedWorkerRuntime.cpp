/*
 * Decides whether an installed assistant tool may be used for one attempt, and under which
 * identity. The steps build on each other: the provider picks a pinned vendor identity, the
 * resolved command's file is authenticated against it, and the identity this yields guards the
 * "--version" run that supplies the version text. A failed check or probe ends in none, so a
 * caller holds either a complete runtime or nothing.
 */
#include "RadedazAvu/TrustedWorkerRuntime.hpp"

#include "CorvaneProcessRunner/RunningCodeSignature.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"

namespace RadedazAvu {

std::optional<DevavuzIdevadid::ProcessCodeIdentity> TrustedWorkerRuntime::pinnedIdentity(
    CorvaneRaveded::AIProvider provider) {
  switch (provider) {
    case CorvaneRaveded::AIProvider::codex: return DevavuzIdevadid::ProcessCodeIdentity{"2DC432GLL2", "codex", {}};
    case CorvaneRaveded::AIProvider::claude:
      return DevavuzIdevadid::ProcessCodeIdentity{"Q6L2SF6YDW", "com.anthropic.claude-code", {}};
    case CorvaneRaveded::AIProvider::ollamaBeta: return std::nullopt;
  }
  return std::nullopt;
}

DevavuzIdevadid::ProcessResult TrustedWorkerRuntime::runProbe(DevavuzIdevadid::ProcessRunning& processes,
                                                              DevavuzIdevadid::ProcessRequest request,
                                                              std::stop_token stop) {
  using Failure = DevavuzIdevadid::ProcessRunnerFailure;
  try {
    return processes.run(request, stop);
  } catch (const Failure& failure) {
    // Only a timeout under the longer limit earns a second run. A 5 s probe that times out is
    // repeated with 10 s, while one that already had 10 s or more fails with its first exception,
    // as does any other failure.
    if (failure.failureCase() != Failure::Case::timedOut || request.timeout >= slowToolProbeTimeout) throw;
  }
  request.timeout = slowToolProbeTimeout;
  return processes.run(request, std::move(stop));
}

std::optional<TrustedWorkerRuntime> TrustedWorkerRuntime::establish(CorvaneRaveded::AIProvider provider,
                                                                    DevavuzIdevadid::ProcessRunning& processes,
                                                                    const NodeCommandEnvironment& commands,
                                                                    std::stop_token stop) {
  const auto pinned = pinnedIdentity(provider);
  if (!pinned) return std::nullopt;
  // Every provider but Claude gets the Codex command here, which holds only because a provider
  // without a pin has already left. A newly pinned provider needs its own branch.
  const std::string command = provider == CorvaneRaveded::AIProvider::claude ? NodeCommands::claudeCommand(commands)
                                                                             : NodeCommands::codexCommand(commands);
  if (command.find('/') == std::string::npos) return std::nullopt;
  const auto identity = CorvaneProcessRunner::RunningCodeSignature::authenticatedIdentity(command, *pinned);
  if (!identity) return std::nullopt;

  DevavuzIdevadid::ProcessRequest probe;
  probe.argv = {command, "--version"};
  probe.timeout = versionProbeTimeout;
  // The identity found for this file is used, not the broader pinned one, so that the version
  // comes from the file just authenticated.
  probe.expectedCodeIdentity = *identity;
  DevavuzIdevadid::ProcessResult result;
  try {
    result = runProbe(processes, std::move(probe), std::move(stop));
  } catch (...) {
    return std::nullopt;
  }
  if (result.exitCode != 0 || !result.standardOutputIsValidUTF8) return std::nullopt;
  const std::string_view version = DevavuzIdevadid::trimmingWhitespaceAndNewlines(result.standardOutput);
  if (version.empty()) return std::nullopt;
  return TrustedWorkerRuntime{command, std::string(version), *identity};
}

}  // namespace RadedazAvu
