/*
 * Pins down a set of Unicode text helpers: UTF-8 validation, counting, NFC comparison, trimming,
 * scalar classes and caseless ordering. Each test passes literal bytes straight to the helpers and
 * shares no state with the others. Malformed input recurs throughout, because each helper given it
 * has to report it in its own return type.
 */
#include "CorvaneRaveded/UnicodeText.hpp"

#include <gtest/gtest.h>

namespace CorvaneRaveded::UnicodeText {
namespace {

TEST(UnicodeTextTest, ValidatesUTF8) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The NUL case needs an explicit length, since building the string from a bare literal would
  // stop at the zero byte and test only "a".
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},                 // é
      {"\xf0\x9f\x98\x80", true},         // emoji
      {"\xc0\xaf", false},                // overlong "/"
      {"\xed\xa0\x80", false},            // surrogate U+D800
      {"\xf4\x90\x80\x80", false},        // past U+10FFFF
      {"\xc3", false},                    // truncated
      {std::string("a\0b", 3), true},     // NUL is well-formed
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUTF8(c.text), c.valid) << c.text;
}

TEST(UnicodeTextTest, CountsScalarsAndCharacters) {
  // "e" + combining acute: two scalars, one character; family emoji: several scalars, one character.
  EXPECT_EQ(scalarCount("e\xcc\x81"), 2u);
  EXPECT_EQ(characterCount("e\xcc\x81"), 1u);
  // Three four-byte emoji joined by two three-byte U+200D joiners make 18 bytes and 5 scalars, yet
  // one character.
  const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
  EXPECT_EQ(scalarCount(family), 5u);
  EXPECT_EQ(characterCount(family), 1u);
  EXPECT_EQ(characterCount(""), 0u);
  // Malformed text gives nullopt and not 0, so callers can tell it apart from the empty string.
  EXPECT_EQ(scalarCount("\xff"), std::nullopt);
  EXPECT_EQ(characterCount("\xff"), std::nullopt);
}

TEST(UnicodeTextTest, NormalisesAndComparesCanonically) {
  EXPECT_TRUE(isNFC("caf\xc3\xa9"));
  EXPECT_FALSE(isNFC("cafe\xcc\x81"));
  EXPECT_EQ(toNFC("cafe\xcc\x81"), "caf\xc3\xa9");
  EXPECT_TRUE(canonicallyEqual("cafe\xcc\x81", "caf\xc3\xa9"));
  EXPECT_FALSE(canonicallyEqual("cafe", "caf\xc3\xa9"));
  EXPECT_FALSE(isNFC("\xff"));
}

TEST(UnicodeTextTest, TrimsWhitespaceAndNewlines) {
  EXPECT_EQ(trimWhitespaceAndNewlines("  hola\n\t"), "hola");
  // The plain space between x and y stays, because trimming touches only the ends.
  EXPECT_EQ(trimWhitespaceAndNewlines("\xc2\xa0x y\xe2\x80\xa8"), "x y");  // NBSP and LINE SEPARATOR
  EXPECT_EQ(trimWhitespaceAndNewlines(" \n "), "");
  EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
  EXPECT_EQ(trimWhitespaceAndNewlines("a"), "a");
}

TEST(UnicodeTextTest, ClassifiesScalars) {
  EXPECT_EQ(generalCategory(U'A'), GeneralCategory::uppercaseLetter);
  EXPECT_EQ(generalCategory(U'7'), GeneralCategory::decimalNumber);
  EXPECT_EQ(generalCategory(0x200D), GeneralCategory::format);
  EXPECT_EQ(generalCategory(0xE000), GeneralCategory::privateUse);
  EXPECT_TRUE(isControl(0x00));
  EXPECT_TRUE(isControl(0x7F));
  EXPECT_TRUE(isControl(0x85));
  EXPECT_FALSE(isControl(U' '));
  EXPECT_TRUE(containsControl("a\tb"));
  EXPECT_FALSE(containsControl("a b"));
  // Malformed bytes count as containing a control, so a caller that rejects controls also rejects
  // broken UTF-8.
  EXPECT_TRUE(containsControl("\xff"));
}

TEST(UnicodeTextTest, ComparesCaseInsensitively) {
  EXPECT_EQ(compareCaseInsensitive("Ana", "ana"), 0);
  // Plain byte order would put "Bea" first, as B is 0x42 and a is 0x61.
  EXPECT_LT(compareCaseInsensitive("ana", "Bea"), 0);
  EXPECT_GT(compareCaseInsensitive("zoe", "Ana"), 0);
}

}  // namespace
}  // namespace CorvaneRaveded::UnicodeText
