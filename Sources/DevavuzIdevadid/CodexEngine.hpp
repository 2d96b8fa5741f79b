#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DevavuzIdevadid/HeadlessEngineSupport.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"
#include "DevavuzIdevadid/ProcessContract.hpp"

namespace DevavuzIdevadid {

// Answers one relay message by running the Codex command-line tool's "exec" once, headless, in a
// private working directory, with the prompt on standard input and the trimmed standard output as
// the reply. The preflight runs "--version" (usable, and equal to the pinned text when one is
// pinned) and "login status" (must succeed). Every child runs through the injected `ProcessRunning`.
class CodexEngine final : public ModelEngine {
public:
  struct Configuration {
    std::string codexCommand;
    std::string workingDirectory;  // passed after "--cd"
    double probeTimeout = 10;
    std::optional<std::string> expectedVersionOutput;
    std::optional<ProcessCodeIdentity> expectedCodeIdentity;
    ResultCustodian resultCustodian;
  };

  CodexEngine(EngineIdentity identity, std::shared_ptr<ProcessRunning> processes, Configuration configuration);

  EngineIdentity identity() const override { return identity_; }
  EnginePreflight preflight(const BackgroundInvocationRequest& request, std::stop_token stop = {}) override;
  EngineInvocationOutcome invoke(const BackgroundInvocationRequest& request, std::stop_token stop = {}) override;

  const Configuration& configuration() const noexcept { return configuration_; }

  // The 37 arguments of one headless turn; the last, "-", reads the prompt from standard input.
  static std::vector<std::string> turnArguments(const std::string& codexCommand, const std::string& workingDirectory);

private:
  EngineIdentity identity_;
  std::shared_ptr<ProcessRunning> processes_;
  Configuration configuration_;
};

}  // namespace DevavuzIdevadid
