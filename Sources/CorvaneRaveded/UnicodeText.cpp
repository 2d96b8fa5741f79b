/*
 * Answers questions about UTF-8 text by handing it to ICU: validity, counting, normalization,
 * trimming, classification and caseless order. Text is checked by isValidUTF8 before it is
 * decoded, either through scalars, for work on code points, or through toUnicode, for work that
 * needs an ICU string. Because of that check, the later decoding loops do not test for errors
 * again. Each function settles for itself what malformed text means, so a caller sees nothing,
 * false, true, the input itself or a byte comparison. No state is kept between calls.
 */
#include "CorvaneRaveded/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <memory>

namespace CorvaneRaveded::UnicodeText {

namespace {

// Validity is checked first because fromUTF8 does not fail on bad bytes but replaces them with
// U+FFFD, which would make different broken texts look alike. The check also proves that the size
// fits int32_t, so the cast below cannot cut it short.
std::optional<icu::UnicodeString> toUnicode(std::string_view text) {
  if (!isValidUTF8(text)) return std::nullopt;
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The normalizer is a shared instance owned by ICU and must not be deleted. Null means ICU could
// not supply it, which toNFC reports as no result.
const icu::Normalizer2* nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  return U_FAILURE(status) ? nullptr : normalizer;
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  // ICU offsets are int32_t, so a longer text is refused rather than cut short. A text of 2^32 + 5
  // bytes would cast to 5, which differs from its size.
  if (static_cast<size_t>(length) != text.size()) return false;
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Moves i past one whole sequence and sets c negative when it is ill-formed. The length bound
    // stops a sequence cut off at the end from being read past the buffer. For the bytes C3 A9, i
    // goes from 0 to 2 in one step.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::u32string> scalars(std::string_view text) {
  if (!isValidUTF8(text)) return std::nullopt;
  std::u32string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::optional<std::size_t> scalarCount(std::string_view text) {
  auto all = scalars(text);
  if (!all) return std::nullopt;
  return all->size();
}

std::optional<std::size_t> characterCount(std::string_view text) {
  auto unicode = toUnicode(text);
  if (!unicode) return std::nullopt;
  if (unicode->isEmpty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  // The root locale keeps the count the same whatever locale the host is set to.
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return std::nullopt;
  // The iterator refers to this string while it walks, so the string must stay alive and unchanged
  // until the count is done.
  it->setText(*unicode);
  std::size_t count = 0;
  // The iterator starts at boundary 0 and each next() gives the end of one cluster, so the calls
  // before DONE are the count. For "e", U+0301, "x" the boundaries are 2 and 3, which gives 2.
  for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++count;
  return count;
}

std::optional<std::string> toNFC(std::string_view text) {
  auto unicode = toUnicode(text);
  const icu::Normalizer2* normalizer = nfc();
  if (!unicode || !normalizer) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString normalized = normalizer->normalize(*unicode, status);
  if (U_FAILURE(status)) return std::nullopt;
  return toUTF8(normalized);
}

bool isNFC(std::string_view text) {
  auto normalized = toNFC(text);
  return normalized && *normalized == text;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  // Settles identical bytes first, malformed ones included. Past this line the bytes differ, so a
  // malformed side can only mean unequal.
  if (a == b) return true;
  auto na = toNFC(a);
  auto nb = toNFC(b);
  if (!na || !nb) return false;
  return *na == *nb;
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
  auto all = scalars(text);
  if (!all) return std::string(text);
  // The kept scalars are the half-open range from first to last. For text that is all white space,
  // first runs up to last and the range is empty.
  std::size_t first = 0;
  std::size_t last = all->size();
  while (first < last && u_isUWhiteSpace(static_cast<UChar32>((*all)[first]))) ++first;
  while (last > first && u_isUWhiteSpace(static_cast<UChar32>((*all)[last - 1]))) --last;
  // Map scalar positions back to byte offsets.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  std::size_t index = 0;
  std::size_t startByte = text.size(), endByte = text.size();
  // Walks byte offset and scalar index in step. The end offset is visited too, since last may
  // equal the scalar count. For a space, "é" and a space (20 C3 A9 20), first is 1 and last is 2,
  // so startByte is 1, endByte is 3 and the two bytes of "é" are kept.
  while (offset <= length) {
    if (index == first) startByte = static_cast<std::size_t>(offset);
    if (index == last) {
      endByte = static_cast<std::size_t>(offset);
      break;
    }
    if (offset == length) break;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    ++index;
  }
  if (startByte >= endByte) return std::string();
  return std::string(text.substr(startByte, endByte - startByte));
}

// Mapped case by case because the two enumerations are ordered differently: ICU puts unassigned
// first and enclosing marks before spacing marks. A plain cast would give wrong categories.
GeneralCategory generalCategory(char32_t scalar) {
  switch (u_charType(static_cast<UChar32>(scalar))) {
    case U_UPPERCASE_LETTER: return GeneralCategory::uppercaseLetter;
    case U_LOWERCASE_LETTER: return GeneralCategory::lowercaseLetter;
    case U_TITLECASE_LETTER: return GeneralCategory::titlecaseLetter;
    case U_MODIFIER_LETTER: return GeneralCategory::modifierLetter;
    case U_OTHER_LETTER: return GeneralCategory::otherLetter;
    case U_NON_SPACING_MARK: return GeneralCategory::nonspacingMark;
    case U_COMBINING_SPACING_MARK: return GeneralCategory::spacingMark;
    case U_ENCLOSING_MARK: return GeneralCategory::enclosingMark;
    case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::decimalNumber;
    case U_LETTER_NUMBER: return GeneralCategory::letterNumber;
    case U_OTHER_NUMBER: return GeneralCategory::otherNumber;
    case U_CONNECTOR_PUNCTUATION: return GeneralCategory::connectorPunctuation;
    case U_DASH_PUNCTUATION: return GeneralCategory::dashPunctuation;
    case U_START_PUNCTUATION: return GeneralCategory::openPunctuation;
    case U_END_PUNCTUATION: return GeneralCategory::closePunctuation;
    case U_INITIAL_PUNCTUATION: return GeneralCategory::initialPunctuation;
    case U_FINAL_PUNCTUATION: return GeneralCategory::finalPunctuation;
    case U_OTHER_PUNCTUATION: return GeneralCategory::otherPunctuation;
    case U_MATH_SYMBOL: return GeneralCategory::mathSymbol;
    case U_CURRENCY_SYMBOL: return GeneralCategory::currencySymbol;
    case U_MODIFIER_SYMBOL: return GeneralCategory::modifierSymbol;
    case U_OTHER_SYMBOL: return GeneralCategory::otherSymbol;
    case U_SPACE_SEPARATOR: return GeneralCategory::spaceSeparator;
    case U_LINE_SEPARATOR: return GeneralCategory::lineSeparator;
    case U_PARAGRAPH_SEPARATOR: return GeneralCategory::paragraphSeparator;
    case U_CONTROL_CHAR: return GeneralCategory::control;
    case U_FORMAT_CHAR: return GeneralCategory::format;
    case U_SURROGATE: return GeneralCategory::surrogate;
    case U_PRIVATE_USE_CHAR: return GeneralCategory::privateUse;
    default: return GeneralCategory::unassigned;
  }
}

bool isControl(char32_t scalar) { return generalCategory(scalar) == GeneralCategory::control; }

// Tab, line feed and carriage return are control characters as well, so text of several lines
// gives true.
bool containsControl(std::string_view text) {
  auto all = scalars(text);
  if (!all) return true;
  for (char32_t c : *all) {
    if (isControl(c)) return true;
  }
  return false;
}

int compareCaseInsensitive(std::string_view a, std::string_view b) {
  auto ua = toUnicode(a);
  auto ub = toUnicode(b);
  if (!ua || !ub) return a < b ? -1 : (a == b ? 0 : 1);
  // Full case folding makes "Straße" and "STRASSE" equal. The order is that of code units, not of
  // a language, and nothing is normalized, so "é" precomposed and decomposed differ here although
  // canonicallyEqual joins them.
  const int8_t order = ua->caseCompare(*ub, U_FOLD_CASE_DEFAULT);
  return order;
}

}  // namespace CorvaneRaveded::UnicodeText
