/*
 * Checks helpers that work on raw UTF-8 bytes: repairing, validating, trimming and splitting.
 * White space goes by Unicode and not just ASCII, so a space several bytes long must be matched as
 * a whole.
 */
#include "DevavuzIdevadid/UTF8Text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace DevavuzIdevadid;

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(UTF8TextTest, RepairReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string input;
    std::string repaired;
    bool valid;
  };
  // E2 82 is a proper start of a three-byte character and becomes one replacement. ED may not be
  // followed by A0, so there each of the three bytes gets its own. F4 90 would pass U+10FFFF,
  // which gives four.
  const std::vector<Case> cases = {
      {"", "", true},
      {"plain", "plain", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"a\xFF" "b", "a" + kReplacement + "b", false},
      {"\xC3", kReplacement, false},                     // truncated two-byte sequence
      {"\xE2\x82", kReplacement, false},                 // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", kReplacement + "A", false},
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement, false},  // surrogate
      {"\xC0\xAF", kReplacement + kReplacement, false},  // overlong
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8Repaired(c.input), c.repaired);
    EXPECT_EQ(isValidUTF8(c.input), c.valid);
  }
}

TEST(UTF8TextTest, TrimsWhitespaceAndNewlinesAtBothEndsOnly) {
  struct Case {
    std::string input;
    std::string trimmed;
  };
  // E2 80 A8 is trimmed while E2 80 8B stays, though they share two bytes, so a check of single
  // bytes would not do.
  const std::vector<Case> cases = {
      {"", ""},
      {" \n\t\r\v\f", ""},
      {"\nhello\n", "hello"},
      {"  two words  ", "two words"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},             // no-break space, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},             // line separator, next line
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},         // zero-width space is not white space
      {"caf\xC3\xA9\n", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmingWhitespaceAndNewlines(c.input), c.trimmed);
}

}  // namespace

namespace {

TEST(UTF8TextTest, SplitsAtRunsOfWhitespace) {
  using DevavuzIdevadid::splitAtWhitespace;
  EXPECT_TRUE(splitAtWhitespace("").empty());
  EXPECT_TRUE(splitAtWhitespace(" \n ").empty());
  // The double space yields no empty piece. The pieces are views, not copies, and here they point
  // into a literal that outlives them.
  EXPECT_EQ(splitAtWhitespace("  Mon Jan  5\t09:07:03 2026\n"),
            (std::vector<std::string_view>{"Mon", "Jan", "5", "09:07:03", "2026"}));
  EXPECT_EQ(splitAtWhitespace("a\xC2\xA0" "b"), (std::vector<std::string_view>{"a", "b"}));
}

}  // namespace
