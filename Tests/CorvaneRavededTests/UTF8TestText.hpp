#pragma once

#include <string>
#include <vector>

// Byte texts shared by the tests of the writers that must refuse anything but well-formed UTF-8
// (the strict JSON writer and the two CBOR encoders).
namespace CorvaneRaveded::UTF8Testing {

struct TextCase {
  const char* name;
  std::string bytes;
};

// Byte sequences that are not UTF-8, each alone or inside otherwise valid text.
inline std::vector<TextCase> invalidTexts() {
  return {
      {"lone continuation byte", "\x80"},
      {"continuation byte between letters", "a\xBF" "b"},
      {"continuation byte after a long ASCII run", std::string(20, 'a') + "\x80"},
      {"overlong two-byte slash", "\xC0\xAF"},
      {"overlong two-byte DEL", "\xC1\xBF"},
      {"overlong three-byte slash", "\xE0\x80\xAF"},
      {"overlong three-byte U+07FF", "\xE0\x9F\xBF"},
      {"overlong four-byte slash", "\xF0\x80\x80\xAF"},
      {"overlong four-byte U+FFFF", "\xF0\x8F\xBF\xBF"},
      {"high surrogate U+D800", "\xED\xA0\x80"},
      {"low surrogate U+DFFF", "\xED\xBF\xBF"},
      {"surrogate pair written as two three-byte forms", "\xED\xA0\xBD\xED\xB8\x80"},
      {"two-byte form cut short at the end", "ok\xC3"},
      {"three-byte form cut short at the end", "\xE2\x82"},
      {"four-byte form cut short at the end", "\xF0\x9F\x98"},
      {"three-byte form cut short by a letter", "\xE2\x82x"},
      {"U+110000", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"lead byte F7", "\xF7\xBF\xBF\xBF"},
      {"byte FE", "\xFE"},
      {"byte FF", "valid \xC3\xA9 then \xFF"},
  };
}

// Well-formed text at the edges of each encoded length, written as given.
inline std::vector<TextCase> validTexts() {
  return {
      {"U+007F", "\x7F"},
      {"U+0080", "\xC2\x80"},
      {"U+07FF", "\xDF\xBF"},
      {"U+0800", "\xE0\xA0\x80"},
      {"U+D7FF, below the surrogates", "\xED\x9F\xBF"},
      {"U+E000, above the surrogates", "\xEE\x80\x80"},
      {"U+FFFF", "\xEF\xBF\xBF"},
      {"U+10000", "\xF0\x90\x80\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
      {"mixed text", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end"},
  };
}

}  // namespace CorvaneRaveded::UTF8Testing
