#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "CorvaneRaveded/AIProvider.hpp"
#include "DevavuzIdevadid/ProcessContract.hpp"
#include "RadedazAvu/NodeCommands.hpp"

namespace RadedazAvu {

// An assistant's command-line tool that passed the code-identity and version checks for one attempt.
// The identity carries the file's digest, so every later run of the turn is pinned to that very file.
struct TrustedWorkerRuntime {
  std::string command;  // an absolute path
  std::string version;  // the trimmed answer to "--version"
  DevavuzIdevadid::ProcessCodeIdentity identity;

  bool operator==(const TrustedWorkerRuntime&) const = default;

  static constexpr double versionProbeTimeout = 5;
  // The limit of a probe asked again after it ran out of time: as long as the worker's own probes get.
  static constexpr double slowToolProbeTimeout = 10;

  // Runs a probe of an assistant's tool. A busy machine can start even a sound tool more slowly than
  // the probe's limit allows: a probe that runs out of time is asked once more with
  // `slowToolProbeTimeout`. Throws as `ProcessRunning::run` does, the second run's failure after a
  // timeout.
  static DevavuzIdevadid::ProcessResult runProbe(DevavuzIdevadid::ProcessRunning& processes,
                                                 DevavuzIdevadid::ProcessRequest request, std::stop_token stop = {});

  // The vendor identity a provider's tool must carry: Codex ("2DC432GLL2", "codex"), Claude Code
  // ("Q6L2SF6YDW", "com.anthropic.claude-code"); none for a provider whose tool is never trusted.
  static std::optional<DevavuzIdevadid::ProcessCodeIdentity> pinnedIdentity(CorvaneRaveded::AIProvider provider);

  // Establishes the runtime afresh: the provider's command as the node resolves it (a bare name,
  // found only through a search path, is never trusted), its file authenticated against the pinned
  // identity, then "--version" run under that exact identity within 5 s (asked once more within 10 s
  // when it ran out of time); exit 0, UTF-8 and a non-empty trimmed output make the version. Every
  // failure answers none; nothing throws.
  static std::optional<TrustedWorkerRuntime> establish(CorvaneRaveded::AIProvider provider,
                                                       DevavuzIdevadid::ProcessRunning& processes,
                                                       const NodeCommandEnvironment& commands,
                                                       std::stop_token stop = {});
};

}  // namespace RadedazAvu
