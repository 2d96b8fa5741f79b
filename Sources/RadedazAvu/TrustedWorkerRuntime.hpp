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

  // The vendor identity a provider's tool must carry: Codex ("2DC432GLL2", "codex"), Claude Code
  // ("Q6L2SF6YDW", "com.anthropic.claude-code"); none for a provider whose tool is never trusted.
  static std::optional<DevavuzIdevadid::ProcessCodeIdentity> pinnedIdentity(CorvaneRaveded::AIProvider provider);

  // Establishes the runtime afresh: the provider's command as the node resolves it (a bare name,
  // found only through a search path, is never trusted), its file authenticated against the pinned
  // identity, then "--version" run under that exact identity within 5 s; exit 0, UTF-8 and a
  // non-empty trimmed output make the version. Every failure answers none; nothing throws.
  static std::optional<TrustedWorkerRuntime> establish(CorvaneRaveded::AIProvider provider,
                                                       DevavuzIdevadid::ProcessRunning& processes,
                                                       const NodeCommandEnvironment& commands,
                                                       std::stop_token stop = {});
};

}  // namespace RadedazAvu
