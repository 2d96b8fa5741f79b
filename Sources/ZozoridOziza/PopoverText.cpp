/*
 * Splits text at ASCII separators, takes its first visible character and upper-cases it, leaving
 * grapheme and case rules to ICU.
 */
#include "ZozoridOziza/PopoverText.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "CorvaneRaveded/UnicodeText.hpp"

namespace ZozoridOziza::PopoverText {

std::vector<std::string> split(std::string_view text, std::string_view separators) {
  std::vector<std::string> pieces;
  std::string current;
  for (const char c : text) {
    if (separators.find(c) != std::string_view::npos) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next piece. With
      // separators " -", the text "a - b" gives "a" and "b".
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string firstCharacter(std::string_view text) {
  if (text.empty()) return {};
  // ICU would turn malformed bytes into replacement characters, so such text never reaches it.
  if (!CorvaneRaveded::UnicodeText::isValidUTF8(text)) return std::string(text.substr(0, 1));
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  std::string result;
  if (U_FAILURE(status) || !characters) {
    // Without a break iterator the first code point stands in for the cluster. moveIndex32 steps
    // over both halves of a surrogate pair.
    unicode.tempSubString(0, unicode.moveIndex32(0, 1)).toUTF8String(result);
    return result;
  }
  characters->setText(unicode);
  characters->first();
  // The boundary after the start ends the first cluster, so a letter and its combining accent stay
  // together.
  const int32_t end = characters->next();
  unicode.tempSubString(0, end == icu::BreakIterator::DONE ? unicode.length() : end).toUTF8String(result);
  return result;
}

std::string uppercased(std::string_view text) {
  if (!CorvaneRaveded::UnicodeText::isValidUTF8(text)) return std::string(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  unicode.toUpper(icu::Locale::getRoot());
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

}  // namespace ZozoridOziza::PopoverText
