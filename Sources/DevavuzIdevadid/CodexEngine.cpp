/*
 * Runs one Codex turn as a child process and maps what came back to an outcome. preflight probes
 * the version, then the login, and stops at the first probe that fails; it sends no prompt. invoke
 * builds the argument list, feeds the prompt on standard input and checks exit code, encoding,
 * emptiness and custody in that order before it reports completion. Both use the configured
 * command and expected code identity, so the probes and the turn ask for the same executable.
 */
#include "DevavuzIdevadid/CodexEngine.hpp"

#include <variant>

#include "DevavuzIdevadid/UTF8Text.hpp"

namespace DevavuzIdevadid {

CodexEngine::CodexEngine(EngineIdentity identity, std::shared_ptr<ProcessRunning> processes,
                         Configuration configuration)
    : identity_(std::move(identity)), processes_(std::move(processes)), configuration_(std::move(configuration)) {}

std::vector<std::string> CodexEngine::turnArguments(const std::string& codexCommand,
                                                    const std::string& workingDirectory) {
  // Each --disable takes the element after it as its value, so these pairs must stay together when
  // the list is edited. The escaped quotes in approval_policy are part of the argument, as the
  // value after -c is TOML and a string there is quoted.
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
  const auto probe = [&](std::vector<std::string> argv) {
    return runPreflightProbe(*processes_, request(std::move(argv)), stop, "codex preflight",
                             "codex executable is not release-pinned");
  };
  const auto versionProbe = probe({configuration_.codexCommand, "--version"});
  if (const auto* decided = std::get_if<EnginePreflight>(&versionProbe)) return *decided;
  const auto& version = std::get<ProcessResult>(versionProbe);
  const auto trimmed = trimmingWhitespaceAndNewlines(version.standardOutput);
  // An exit code of 0 is not enough: output that is blank or not UTF-8 gives no version text to
  // compare with the pin.
  if (version.exitCode != 0 || !version.standardOutputIsValidUTF8 || trimmed.empty()) {
    return EnginePreflight::unavailable("codex version probe was not usable");
  }
  // The comparison is exact and uses the trimmed output, so a pinned text that ends in a newline
  // can't match.
  if (configuration_.expectedVersionOutput && *configuration_.expectedVersionOutput != trimmed) {
    return EnginePreflight::unavailable("codex version is not release-pinned");
  }
  const auto loginProbe = probe({configuration_.codexCommand, "login", "status"});
  if (const auto* decided = std::get_if<EnginePreflight>(&loginProbe)) return *decided;
  if (std::get<ProcessResult>(loginProbe).exitCode != 0) {
    return EnginePreflight::unavailable("codex" + std::string(notAuthenticatedWords));
  }
  return EnginePreflight::ready();
}

EngineInvocationOutcome CodexEngine::invoke(const BackgroundInvocationRequest& request, std::stop_token stop) {
  // The turn is bound by the request's own timeout, not by probeTimeout.
  auto turn = runHeadlessTurn(*processes_,
                              {.argv = turnArguments(configuration_.codexCommand, configuration_.workingDirectory),
                               .timeout = request.timeout,
                               .standardInput = request.prompt,
                               .expectedCodeIdentity = configuration_.expectedCodeIdentity},
                              stop, "codex");
  if (auto* ended = std::get_if<EngineInvocationOutcome>(&turn)) return std::move(*ended);
  const ProcessResult& result = std::get<ProcessResult>(turn);
  // From here on the child has run, so a bad result is indeterminate rather than not started: the
  // model may already have worked on the prompt.
  if (result.exitCode != 0) return EngineInvocationOutcome::indeterminate("codex exited " + std::to_string(result.exitCode));
  if (!result.standardOutputIsValidUTF8) return EngineInvocationOutcome::indeterminate("codex output was not valid UTF-8");
  const std::string reply(trimmingWhitespaceAndNewlines(result.standardOutput));
  if (reply.empty()) return EngineInvocationOutcome::indeterminate("codex produced no final answer");
  if (auto refused = custodyRefusal(configuration_.resultCustodian, reply)) return std::move(*refused);
  return EngineInvocationOutcome::completed(EngineResult(reply));
}

}  // namespace DevavuzIdevadid
