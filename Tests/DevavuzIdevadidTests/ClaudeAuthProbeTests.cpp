/*
 * Pins how the outcome of a claude authentication probe turns into an engine's answer, using
 * tables of input and expected value. The first test covers the JSON parser, the second the phrase
 * matching for failed runs, and the third the function whose answers reflect both. Exit code 0
 * leads to the JSON reading and any other tabled code to the phrases, so a change in either lower
 * step can also show up in the last table.
 */
#include "DevavuzIdevadid/ClaudeAuthProbe.hpp"

#include <gtest/gtest.h>

#include "DevavuzIdevadid/ClaudeCodeEngine.hpp"
#include "ScriptedProcessRunner.hpp"

namespace {

using namespace DevavuzIdevadid;
using EngineTestSupport::exited;

// Four rows of the last table expect this exact sentence: a non-boolean loggedIn, an array, an
// empty object and plain text.
const std::string kNotParsed = "authentication probe output did not parse; a session cannot be proven";

// Only loggedIn is strict. An optional field of the wrong type is dropped, so authMethod 7 still
// gives a status, yet a byte that is not valid UTF-8 inside that same field rejects the whole
// text.
TEST(ClaudeAuthenticationStatusTest, ParsesOnlyAnObjectWithABooleanLoggedIn) {
  struct Row {
    std::string text;
    // Empty means the text proved nothing, which must stay distinct from a status whose loggedIn
    // is false.
    std::optional<ClaudeAuthenticationStatus> status;
  };
  const std::vector<Row> rows = {
      {R"({"loggedIn":true})", ClaudeAuthenticationStatus{true, std::nullopt, std::nullopt}},
      {R"({"loggedIn":false,"authMethod":"claude.ai","apiProvider":"firstParty","extra":[1]})",
       ClaudeAuthenticationStatus{false, "claude.ai", "firstParty"}},
      {R"({"loggedIn":true,"authMethod":7,"apiProvider":null})", ClaudeAuthenticationStatus{true, {}, {}}},
      {R"( {"loggedIn": true} )", ClaudeAuthenticationStatus{true, {}, {}}},
      {R"({"loggedIn":"true"})", std::nullopt},
      {R"({"loggedIn":1})", std::nullopt},
      {R"([{"loggedIn":true}])", std::nullopt},
      {R"({})", std::nullopt},
      {"true", std::nullopt},
      {"Logged in as someone", std::nullopt},
      {"", std::nullopt},
      {"{\"loggedIn\":true,\"authMethod\":\"\xFF\"}", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(ClaudeAuthenticationStatus::parse(row.text), row.status) << row.text;
}

// Matching ignores case and looks in both output streams, and the diagnosis carries the phrase in
// lower case. "Invalid API KEY · Please run /login" holds two known phrases and reports "invalid
// api key".
TEST(ClaudeCLIDiagnosisTest, ClassifiesFailedRunsByPhrase) {
  struct Row {
    ProcessResult result;
    std::optional<ClaudeCLIDiagnosis> diagnosis;
  };
  // A failed run with no known phrase still gets a diagnosis, which keeps its exit code, as with
  // 137.
  const std::vector<Row> rows = {
      {exited(0, "", "Invalid API key"), std::nullopt},
      {exited(1, "", "Error: Invalid API KEY · Please run /login"), ClaudeCLIDiagnosis::notAuthenticated("invalid api key")},
      {exited(1, "Please run /login", ""), ClaudeCLIDiagnosis::notAuthenticated("please run /login")},
      {exited(1, "OAuth token has expired", ""), ClaudeCLIDiagnosis::notAuthenticated("oauth token has expired")},
      // The not-authenticated table wins whichever stream holds which phrase.
      {exited(1, "401 Unauthorized", "usage: claude [options]"), ClaudeCLIDiagnosis::notAuthenticated("unauthorized")},
      {exited(2, "", "error: Unknown Option '--safe-mode'"), ClaudeCLIDiagnosis::usageRefused("unknown option")},
      {exited(1, "Usage: claude", ""), ClaudeCLIDiagnosis::usageRefused("usage:")},
      {exited(2, "", ""), ClaudeCLIDiagnosis::unexplained(2)},
      {exited(137, "something else", "went wrong"), ClaudeCLIDiagnosis::unexplained(137)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ClaudeCLIDiagnosis::classify(row.result), row.diagnosis) << row.result.standardError;
  }
}

TEST(ClaudeAuthProbeTest, ReadAuthenticationAnswers) {
  struct Row {
    ProcessResult result;
    EnginePreflight answer;
  };
  // The invalid UTF-8 row has text that is not JSON either, so its separate message shows that
  // encoding is checked before parsing. A missing or non-string authMethod is reported as "none".
  const std::vector<Row> rows = {
      {exited(0, R"({"loggedIn":true})"), EnginePreflight::ready()},
      {exited(0, R"({"loggedIn":false})"),
       EnginePreflight::unavailable("claude is installed but not authenticated (authMethod=none)")},
      {exited(0, R"({"loggedIn":false,"authMethod":3})"),
       EnginePreflight::unavailable("claude is installed but not authenticated (authMethod=none)")},
      {exited(0, R"({"loggedIn":false,"authMethod":"oauth_token"})"),
       EnginePreflight::unavailable("claude is installed but not authenticated (authMethod=oauth_token)")},
      {exited(0, R"({"loggedIn":"yes"})"), EnginePreflight::unavailable(kNotParsed)},
      {exited(0, "[]"), EnginePreflight::unavailable(kNotParsed)},
      {exited(0, "{}"), EnginePreflight::unavailable(kNotParsed)},
      // An exit code of 0 is never diagnosed, even with a not-authenticated phrase.
      {exited(0, "Not logged in"), EnginePreflight::unavailable(kNotParsed)},
      {exited(0, "\xEF\xBF\xBD", "", false),
       EnginePreflight::unavailable("authentication probe output was not valid UTF-8; a session cannot be proven")},
      {exited(1, "", "Not logged in"),
       EnginePreflight::unavailable("claude is installed but not authenticated (not logged in)")},
      {exited(1, "", "error: UNKNOWN OPTION --json"),
       EnginePreflight::unavailable("this claude build does not support the authentication probe (unknown option)")},
      {exited(2, "", ""), EnginePreflight::unavailable("authentication probe exited 2")},
  };
  for (const auto& row : rows) {
    // The call is static, so these rows need neither an engine object nor a process.
    EXPECT_EQ(ClaudeCodeEngine::readAuthentication(row.result), row.answer) << row.result.standardOutput;
  }
}

}  // namespace
