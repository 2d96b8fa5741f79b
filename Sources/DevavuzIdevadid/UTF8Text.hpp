#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace DevavuzIdevadid {

// Bytes as UTF-8 text: every maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8Repaired(std::string_view bytes);

bool isValidUTF8(std::string_view bytes);

// The text without white space and newlines at either end: U+0009 to U+000D, U+0085 and the
// Unicode separators (Zs, Zl, Zp). The text is expected to be valid UTF-8.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

// The pieces of the text between runs of those same white-space characters, empty pieces dropped.
std::vector<std::string_view> splitAtWhitespace(std::string_view text);

// Text equality as the assistants' own tools see it: two valid UTF-8 texts are equal when their NFC
// forms are; bytes that are not valid UTF-8 are equal only to the same bytes.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

}  // namespace DevavuzIdevadid
