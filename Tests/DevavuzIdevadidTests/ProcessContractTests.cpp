/*
 * Fixes how process requests, code identities and runner failures describe themselves and compare.
 * A request's text shows its arguments but only the size of its standard input, while equality
 * also sees the expected identity, which the text leaves out. Identities are checked for shape and
 * compared as exact text, and failures compare by case and payload. The expected texts are written
 * out whole, so a change of format fails here.
 */
#include "DevavuzIdevadid/ProcessContract.hpp"

#include <gtest/gtest.h>

namespace {

using DevavuzIdevadid::ProcessCodeIdentity;
using DevavuzIdevadid::ProcessRequest;
using DevavuzIdevadid::ProcessRunnerFailure;

TEST(ProcessRequestTest, DescriptionShowsSizesNeverContent) {
  struct Case {
    ProcessRequest request;
    std::string expected;
  };
  // Unset and empty input differ: the first prints none, the second <0 bytes on stdin>. A whole
  // timeout keeps a decimal, so 600 prints as 600.0. A text to wait for turns stdinEOF from
  // immediate to receipt without being shown itself. Quotes, backslashes and newlines in arguments
  // are escaped, which keeps the description on one line.
  const std::vector<Case> cases = {
      {{.argv = {"claude", "--version"}, .timeout = 600},
       R"(ProcessRequest(argv: ["claude", "--version"], timeout: 600.0, standardInput: none, stdinEOF: immediate))"},
      // Five characters, one of them two bytes long in UTF-8.
      {{.argv = {"cat"}, .timeout = 2.5, .standardInput = "h\xC3\xA9llo"},
       R"(ProcessRequest(argv: ["cat"], timeout: 2.5, standardInput: <6 bytes on stdin>, stdinEOF: immediate))"},
      {{.argv = {"cat"}, .timeout = 0.1, .standardInput = ""},
       R"(ProcessRequest(argv: ["cat"], timeout: 0.1, standardInput: <0 bytes on stdin>, stdinEOF: immediate))"},
      {{.argv = {"codex", "app-server"}, .timeout = 30, .closeStandardInputAfterOutputContains = "\"id\":2"},
       R"(ProcessRequest(argv: ["codex", "app-server"], timeout: 30.0, standardInput: none, stdinEOF: receipt))"},
      {{.argv = {"a \"b\"", "c\\d", "", "line\nbreak"}, .timeout = 1},
       R"(ProcessRequest(argv: ["a \"b\"", "c\\d", "", "line\nbreak"], timeout: 1.0, standardInput: none, stdinEOF: immediate))"},
      {{.argv = {}, .timeout = 0}, R"(ProcessRequest(argv: [], timeout: 0.0, standardInput: none, stdinEOF: immediate))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request.description(), c.expected);
}

TEST(ProcessRequestTest, RequestsDifferingOnlyInIdentityShareDescriptionButDiffer) {
  const ProcessRequest plain{.argv = {"claude"}, .timeout = 10, .standardInput = "secret prompt"};
  ProcessRequest pinned = plain;
  // The copy differs from the original in this field alone, so the inequality below can come from
  // nothing else.
  pinned.expectedCodeIdentity = ProcessCodeIdentity{"Q6L2SF6YDW", "com.anthropic.claude-code", std::nullopt};
  EXPECT_EQ(plain.description(), pinned.description());
  EXPECT_NE(plain, pinned);
  EXPECT_EQ(plain.description().find("secret"), std::string::npos);
}

TEST(ProcessCodeIdentityTest, WellFormedness) {
  const std::string hash40(40, 'a');
  struct Case {
    ProcessCodeIdentity identity;
    bool wellFormed;
  };
  // A hash, when present, needs exactly 40 hex digits of either case. An empty one is refused,
  // although no hash at all is accepted. The team identifier takes ASCII letters, digits,
  // underscore, hyphen and dot, and neither identifier may be empty. The literal with É is split
  // because the hex escape would otherwise swallow the A that follows.
  const std::vector<Case> cases = {
      {{"Q6L2SF6YDW", "com.anthropic.claude-code", std::nullopt}, true},
      {{"2DC432GLL2", "codex", hash40}, true},
      {{"2DC432GLL2", "codex", std::string(40, 'F')}, true},
      {{"2DC432GLL2", "codex", std::string(39, 'a')}, false},
      {{"2DC432GLL2", "codex", std::string(41, 'a')}, false},
      {{"2DC432GLL2", "codex", std::string(39, 'a') + "g"}, false},
      {{"2DC432GLL2", "codex", std::string()}, false},
      {{"TEAM ID", "codex", std::nullopt}, false},
      {{"T\xC3\x89" "AM", "codex", std::nullopt}, false},
      {{"", "codex", std::nullopt}, false},
      {{"2DC432GLL2", "", std::nullopt}, false},
      {{"A_b-c.9", "x", std::nullopt}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.identity.isWellFormed(), c.wellFormed)
        << c.identity.teamIdentifier << " / " << c.identity.signingIdentifier;
  }
}

// Both spellings of the hash are well formed by the test above, yet they are not equal, so hashes
// from two sources must agree on case before they are compared.
TEST(ProcessCodeIdentityTest, EqualityIsTextualSoHashCaseMatters) {
  const ProcessCodeIdentity lower{"T", "s", std::string(40, 'a')};
  const ProcessCodeIdentity upper{"T", "s", std::string(40, 'A')};
  EXPECT_NE(lower, upper);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(lower, (ProcessCodeIdentity{"T", "s", std::string(40, 'a')}));
}

TEST(ProcessRunnerFailureTest, CasesPayloadsAndTexts) {
  EXPECT_EQ(ProcessRunnerFailure::executableNotFound("").text(), "");
  // what() joins the case name and the payload with a colon and a space. A case without payload,
  // such as timedOut, gives its name alone.
  EXPECT_STREQ(ProcessRunnerFailure::executableNotFound("claude").what(), "executableNotFound: claude");
  EXPECT_STREQ(ProcessRunnerFailure::interrupted("turn cancelled").what(), "interrupted: turn cancelled");
  EXPECT_STREQ(ProcessRunnerFailure::timedOut().what(), "timedOut");
  EXPECT_STREQ(ProcessRunnerFailure::untrustedExecutable().caseName(), "untrustedExecutable");
  EXPECT_EQ(ProcessRunnerFailure::timedOutWithSurvivingProcesses(42).processGroup(), 42);
  EXPECT_EQ(ProcessRunnerFailure::timedOutWithSurvivingProcesses(42),
            ProcessRunnerFailure::timedOutWithSurvivingProcesses(42));
  EXPECT_FALSE(ProcessRunnerFailure::timedOutWithSurvivingProcesses(42) ==
               ProcessRunnerFailure::timedOutWithSurvivingProcesses(43));
  EXPECT_FALSE(ProcessRunnerFailure::interrupted("a") == ProcessRunnerFailure::interrupted("b"));
  EXPECT_FALSE(ProcessRunnerFailure::timedOut() == ProcessRunnerFailure::untrustedExecutable());
}

}  // namespace
