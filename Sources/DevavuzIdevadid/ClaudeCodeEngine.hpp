#pragma once

#include <memory>
#include <optional>
#include <string>

#include "DevavuzIdevadid/ClaudeAuthProbe.hpp"
#include "DevavuzIdevadid/HeadlessEngineSupport.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"
#include "DevavuzIdevadid/ProcessContract.hpp"

namespace DevavuzIdevadid {

// Answers one relay message by running the Claude Code command-line tool once, headless, with the
// prompt on standard input and the reply taken whole from standard output. The preflight proves
// with short probe runs that the executable is the pinned build and that a session is logged in.
// Every child runs through the injected `ProcessRunning`.
class ClaudeCodeEngine final : public ModelEngine {
public:
  struct Configuration {
    std::string claudeCommand;
    double probeTimeout = 10;
    ClaudeAuthenticationProof authentication;
    // The pinned "--version" output; absent means the version probe only has to run.
    std::optional<std::string> expectedVersionOutput;
    // Required of the executable by every probe and by the turn.
    std::optional<ProcessCodeIdentity> expectedCodeIdentity;
    ResultCustodian resultCustodian;

    // The configuration the profile node uses: authentication by "auth status --json" with the
    // probe timeout and the expected identity.
    static Configuration production(std::string claudeCommand, double probeTimeout,
                                    std::optional<std::string> expectedVersionOutput,
                                    std::optional<ProcessCodeIdentity> expectedCodeIdentity,
                                    ResultCustodian resultCustodian);
  };

  ClaudeCodeEngine(EngineIdentity identity, std::shared_ptr<ProcessRunning> processes, Configuration configuration);
  // Nothing pinned: 10 s probes, authentication by "auth status --json", no custodian.
  ClaudeCodeEngine(EngineIdentity identity, std::shared_ptr<ProcessRunning> processes, std::string claudeCommand);

  EngineIdentity identity() const override { return identity_; }
  EnginePreflight preflight(const BackgroundInvocationRequest& request, std::stop_token stop = {}) override;
  EngineInvocationOutcome invoke(const BackgroundInvocationRequest& request, std::stop_token stop = {}) override;

  const Configuration& configuration() const noexcept { return configuration_; }

  // The preflight answer for the authentication probe's result.
  static EnginePreflight readAuthentication(const ProcessResult& result);

private:
  EngineIdentity identity_;
  std::shared_ptr<ProcessRunning> processes_;
  Configuration configuration_;
};

}  // namespace DevavuzIdevadid
