/*
 * Turns the finished run of an authentication probe into an engine preflight answer. The exit code
 * decides the route: a non-zero exit is explained by searching the printed text for known phrases,
 * while a zero exit has its standard output read as a JSON status. Ready has one path, a parsed
 * status whose login flag is true; everything else becomes unavailable with a reason. The
 * functions share only constant phrase tables, so each call depends on its arguments alone.
 */
#include "DevavuzIdevadid/ClaudeAuthProbe.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "DevavuzIdevadid/UTF8Text.hpp"

namespace DevavuzIdevadid {

namespace {

// Entries must stay lower-case, because they are compared with lower-cased output; a capital
// letter here would never match. Order matters too, since the first entry found becomes the
// evidence.
constexpr std::array<std::string_view, 10> kNotAuthenticatedPhrases = {
    "invalid api key",       "please run /login",       "not logged in",           "not authenticated",
    "authentication_error",  "authentication error",    "unauthorized",            "oauth token has expired",
    "credentials are invalid", "login required"};

constexpr std::array<std::string_view, 4> kUsagePhrases = {"unknown option", "unknown flag", "invalid option",
                                                           "usage:"};

// Works byte by byte without the locale: 'A' (65) becomes 'a' (97), and bytes above 127 pass
// unchanged, so multi-byte UTF-8 text stays intact.
std::string asciiLowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

}  // namespace

std::optional<ClaudeAuthenticationStatus> ClaudeAuthenticationStatus::parse(std::string_view text) {
  if (!isValidUTF8(text)) return std::nullopt;
  // With exceptions off, malformed JSON comes back as a discarded value, which the next line must
  // test before any lookup.
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto loggedIn = value.find("loggedIn");
  if (loggedIn == value.end() || !loggedIn->is_boolean()) return std::nullopt;
  ClaudeAuthenticationStatus status;
  status.loggedIn = loggedIn->get<bool>();
  // A missing or non-string value leaves the optional empty instead of failing the whole parse.
  if (const auto method = value.find("authMethod"); method != value.end() && method->is_string()) {
    status.authMethod = method->get<std::string>();
  }
  if (const auto provider = value.find("apiProvider"); provider != value.end() && provider->is_string()) {
    status.apiProvider = provider->get<std::string>();
  }
  return status;
}

std::optional<ClaudeCLIDiagnosis> ClaudeCLIDiagnosis::classify(const ProcessResult& result) {
  if (result.exitCode == 0) return std::nullopt;
  // Only ASCII letters matter: every phrase is ASCII.
  const std::string text = asciiLowercased(result.standardError + "\n" + result.standardOutput);
  // Output holding both "Usage:" and "Unauthorized" ends here with "unauthorized", never reaching
  // the usage phrases.
  for (const auto phrase : kNotAuthenticatedPhrases) {
    if (text.find(phrase) != std::string::npos) return notAuthenticated(std::string(phrase));
  }
  for (const auto phrase : kUsagePhrases) {
    if (text.find(phrase) != std::string::npos) return usageRefused(std::string(phrase));
  }
  return unexplained(result.exitCode);
}

EnginePreflight claudeAuthenticationUnavailable(const ClaudeCLIDiagnosis& diagnosis) {
  switch (diagnosis.kind) {
    case ClaudeCLIDiagnosis::Case::notAuthenticated:
      return EnginePreflight::unavailable("claude" + std::string(notAuthenticatedWords) + " (" + diagnosis.evidence +
                                          ")");
    case ClaudeCLIDiagnosis::Case::usageRefused:
      return EnginePreflight::unavailable("this claude build does not support the authentication probe (" +
                                          diagnosis.evidence + ")");
    case ClaudeCLIDiagnosis::Case::unexplained:
      break;
  }
  return EnginePreflight::unavailable("authentication probe exited " + std::to_string(diagnosis.exitCode));
}

EnginePreflight claudeAuthenticationPreflight(const ProcessResult& result) {
  if (const auto diagnosis = ClaudeCLIDiagnosis::classify(result)) return claudeAuthenticationUnavailable(*diagnosis);
  // Tested ahead of the parse so that bad bytes get their own reason rather than the general parse
  // one.
  if (!result.standardOutputIsValidUTF8) {
    return EnginePreflight::unavailable("authentication probe output was not valid UTF-8; a session cannot be proven");
  }
  const auto status = ClaudeAuthenticationStatus::parse(result.standardOutput);
  if (!status) {
    return EnginePreflight::unavailable("authentication probe output did not parse; a session cannot be proven");
  }
  if (status->loggedIn) return EnginePreflight::ready();
  // Reached on a zero exit with the login flag false; without a method the text ends in
  // "(authMethod=none)".
  return EnginePreflight::unavailable("claude" + std::string(notAuthenticatedWords) + " (authMethod=" +
                                      status->authMethod.value_or("none") + ")");
}

}  // namespace DevavuzIdevadid
