#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace CorvaneRaveded::UnicodeText {

// Unicode rules shared by every record and argument check that counts, compares or trims text.
// Text is UTF-8 throughout; a "scalar" is a code point, a "character" a grapheme cluster.

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view text);

// The code points of well-formed UTF-8, or nothing for malformed input.
std::optional<std::u32string> scalars(std::string_view text);

// Number of code points; nothing for malformed UTF-8.
std::optional<std::size_t> scalarCount(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters); nothing for malformed UTF-8.
std::optional<std::size_t> characterCount(std::string_view text);

// The NFC form; nothing for malformed UTF-8.
std::optional<std::string> toNFC(std::string_view text);

// True when the text is well-formed and equals its own NFC form.
bool isNFC(std::string_view text);

// Canonical equivalence, the equality people expect of text: "é" precomposed equals "e" + U+0301.
// Malformed UTF-8 compares byte for byte.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Removes leading and trailing white space and newlines (every code point with the Unicode
// White_Space property). Malformed UTF-8 is returned unchanged.
std::string trimWhitespaceAndNewlines(std::string_view text);

// The Unicode general category of a code point.
enum class GeneralCategory {
  uppercaseLetter, lowercaseLetter, titlecaseLetter, modifierLetter, otherLetter,
  nonspacingMark, spacingMark, enclosingMark,
  decimalNumber, letterNumber, otherNumber,
  connectorPunctuation, dashPunctuation, openPunctuation, closePunctuation,
  initialPunctuation, finalPunctuation, otherPunctuation,
  mathSymbol, currencySymbol, modifierSymbol, otherSymbol,
  spaceSeparator, lineSeparator, paragraphSeparator,
  control, format, surrogate, privateUse, unassigned,
};

GeneralCategory generalCategory(char32_t scalar);

// Control characters: general category Cc (U+0000–U+001F, U+007F–U+009F).
bool isControl(char32_t scalar);

// True when any code point of the text is a control character; malformed UTF-8 counts as true.
bool containsControl(std::string_view text);

// Case-insensitive ordering for sorting names shown to people: negative, zero or positive.
int compareCaseInsensitive(std::string_view a, std::string_view b);

}  // namespace CorvaneRaveded::UnicodeText
