#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/ModelEngine.hpp"
#include "DevavuzIdevadid/ProcessContract.hpp"

namespace DevavuzIdevadid {

// How the Claude engine proves, before a turn, that a Claude session is logged in.
struct ClaudeAuthenticationProof {
  enum class Case { structuredProbe, unprovable };

  Case kind = Case::unprovable;
  std::optional<ProcessRequest> request;  // present exactly for `structuredProbe`
  std::string acknowledgedReason;         // for `unprovable`

  // Run this request and read its output as the tool's authentication status.
  static ClaudeAuthenticationProof structuredProbe(ProcessRequest request) {
    return {Case::structuredProbe, std::move(request), {}};
  }
  // A configuration that knowingly cannot prove a session; the preflight always refuses.
  static ClaudeAuthenticationProof unprovable(std::string acknowledgedReason) {
    return {Case::unprovable, std::nullopt, std::move(acknowledgedReason)};
  }

  bool operator==(const ClaudeAuthenticationProof&) const = default;
};

// What "auth status --json" printed.
struct ClaudeAuthenticationStatus {
  bool loggedIn = false;
  std::optional<std::string> authMethod;
  std::optional<std::string> apiProvider;

  // The status, or nothing when the text is not one JSON object with a boolean "loggedIn".
  // "authMethod" and "apiProvider" are taken only when they are strings; other keys are ignored.
  static std::optional<ClaudeAuthenticationStatus> parse(std::string_view text);

  bool operator==(const ClaudeAuthenticationStatus&) const = default;
};

// Why a run of the tool failed, read from what it printed.
struct ClaudeCLIDiagnosis {
  enum class Case { notAuthenticated, usageRefused, unexplained };

  Case kind = Case::unexplained;
  std::string evidence;       // the lower-case phrase that matched
  std::int32_t exitCode = 0;  // for `unexplained`

  static ClaudeCLIDiagnosis notAuthenticated(std::string evidence) { return {Case::notAuthenticated, std::move(evidence), 0}; }
  static ClaudeCLIDiagnosis usageRefused(std::string evidence) { return {Case::usageRefused, std::move(evidence), 0}; }
  static ClaudeCLIDiagnosis unexplained(std::int32_t exitCode) { return {Case::unexplained, {}, exitCode}; }

  // Nothing for exit code 0, whatever was printed. Otherwise standard error, a newline and
  // standard output, lower-cased, are searched for the not-authenticated phrases first, then the
  // usage phrases; no phrase gives `unexplained`.
  static std::optional<ClaudeCLIDiagnosis> classify(const ProcessResult& result);

  bool operator==(const ClaudeCLIDiagnosis&) const = default;
};

// The preflight answer for the result of an authentication probe: ready, or unavailable with the
// reason. Never held.
EnginePreflight claudeAuthenticationPreflight(const ProcessResult& result);

// The unavailable answer for a failed authentication probe's diagnosis.
EnginePreflight claudeAuthenticationUnavailable(const ClaudeCLIDiagnosis& diagnosis);

}  // namespace DevavuzIdevadid
