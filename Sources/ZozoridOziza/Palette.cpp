/*
 * Turns the hexadecimal colour texts of the design tokens into RGB values and settles which
 * scheme, contrast and type scale a view draws with. A role method picks a token pair, color()
 * picks the text for the scheme, and colorFromHex() parses it by cutting off the first character
 * with ICU and scanning the rest. Each parsing step that yields nothing ends in magenta, so
 * callers have no error to handle. The functions here keep no state between calls.
 */
#include "ZozoridOziza/Palette.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <memory>
#include <optional>
#include <vector>

#include "CorvaneRaveded/UnicodeText.hpp"

namespace ZozoridOziza {

namespace {

namespace Tokens = CorvaneDesignTokens::DesignTokens;

// Byte length of the first user-perceived character of well-formed UTF-8.
std::optional<std::size_t> firstCharacterLength(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 needs bytes, so the text's size is enough; the extra
  // element leaves room for the terminator.
  std::vector<UChar> utf16(text.size() + 1);
  int32_t length = 0;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  UBreakIterator* raw = ubrk_open(UBRK_CHARACTER, "", utf16.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // The iterator reads the utf16 buffer in place, so the buffer must outlive it; being declared
  // earlier, it is destroyed later.
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(raw, &ubrk_close);
  // Finds the first boundary after offset 0; an empty text has none and gives no length.
  const int32_t end16 = ubrk_following(breaks.get(), 0);
  if (end16 == UBRK_DONE) return std::nullopt;
  // Walk the UTF-8 text to the same code-point boundary.
  std::size_t bytes = 0;
  // The boundary is counted in UTF-16 units but the caller cuts bytes, so both are advanced
  // together: "e" plus a combining acute accent is 2 units and 3 bytes.
  int32_t units = 0;
  while (units < end16 && bytes < text.size()) {
    UChar32 scalar = 0;
    int32_t offset = static_cast<int32_t>(bytes);
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), scalar);
    bytes = static_cast<std::size_t>(offset);
    units += U16_LENGTH(scalar);
  }
  return bytes;
}

// The characters a text scanner skips before a number: white space and line breaks.
bool scannerSkips(char32_t scalar) {
  // These are control characters, which the separator categories below don't cover; the ordinary
  // space is caught there.
  if (scalar == U'\t' || (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85) return true;
  const auto category = CorvaneRaveded::UnicodeText::generalCategory(scalar);
  using Category = CorvaneRaveded::UnicodeText::GeneralCategory;
  return category == Category::spaceSeparator || category == Category::lineSeparator ||
         category == Category::paragraphSeparator;
}

int hexDigit(char32_t scalar) {
  if (scalar >= U'0' && scalar <= U'9') return static_cast<int>(scalar - U'0');
  if (scalar >= U'a' && scalar <= U'f') return static_cast<int>(scalar - U'a') + 10;
  if (scalar >= U'A' && scalar <= U'F') return static_cast<int>(scalar - U'A') + 10;
  return -1;
}

// A hexadecimal scan: skips leading white space, accepts "0x" or "0X", reads digits until the first
// other character. A lone "0" before a non-digit counts as the digit it is.
std::optional<std::uint64_t> scanHex(const std::u32string& scalars) {
  std::size_t index = 0;
  while (index < scalars.size() && scannerSkips(scalars[index])) ++index;
  std::uint64_t value = 0;
  bool readDigit = false;
  if (index < scalars.size() && scalars[index] == U'0') {
    // This zero adds nothing to the value, but it must count as a digit: "0x" followed by no digit
    // gives 0, not a failed scan.
    readDigit = true;
    ++index;
    if (index < scalars.size() && (scalars[index] == U'x' || scalars[index] == U'X')) ++index;
  }
  for (; index < scalars.size(); ++index) {
    const int digit = hexDigit(scalars[index]);
    if (digit < 0) break;
    readDigit = true;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  if (!readDigit) return std::nullopt;
  return value;
}

}  // namespace

RGBColor colorFromHex(std::string_view text) {
  const auto characters = CorvaneRaveded::UnicodeText::characterCount(text);
  // Seven counts characters, not bytes, so a first character of several bytes still passes.
  if (!characters || *characters != 7) return RGBColor::magenta();
  const auto first = firstCharacterLength(text);
  if (!first) return RGBColor::magenta();
  const auto rest = CorvaneRaveded::UnicodeText::scalars(text.substr(*first));
  if (!rest) return RGBColor::magenta();
  // For "#0F6E6E" the scan yields 0x0F6E6E, split below into 15, 110 and 110. A scan that stops
  // early fills the low bits first: "#12 456" yields 0x12, so red and green are 0 and blue is 18.
  const auto value = scanHex(*rest);
  if (!value) return RGBColor::magenta();
  return {static_cast<std::uint8_t>((*value >> 16) & 0xFF), static_cast<std::uint8_t>((*value >> 8) & 0xFF),
          static_cast<std::uint8_t>(*value & 0xFF)};
}

RGBColor Palette::color(const Tokens::ThemePair& pair) const {
  return colorFromHex(scheme == ColorScheme::dark ? pair.dark : pair.light);
}

RGBColor Palette::surface() const { return color(Tokens::WarmSlate::surface); }
RGBColor Palette::surfaceRaised() const { return color(Tokens::WarmSlate::surfaceRaised); }
RGBColor Palette::textPrimary() const { return color(Tokens::WarmSlate::textPrimary); }
RGBColor Palette::textSecondary() const { return color(Tokens::WarmSlate::textSecondary); }
RGBColor Palette::tertiaryReadable() const {
  return color(increasedContrast ? Tokens::WarmSlate::textSecondary : Tokens::WarmSlate::textTertiary);
}
RGBColor Palette::outline() const { return color(Tokens::WarmSlate::outline); }
RGBColor Palette::wash() const { return color(Tokens::WarmSlate::wash); }
RGBColor Palette::accent() const {
  return color(increasedContrast ? Tokens::WarmSlate::accentIncreased : Tokens::WarmSlate::accent);
}
RGBColor Palette::good() const { return color(Tokens::WarmSlate::good); }
RGBColor Palette::danger() const { return color(Tokens::WarmSlate::danger); }

double TypeScale::factor(DynamicTypeSize size) { return typeScale(size); }

ResolvedAppearance ResolvedAppearance::resolve(const AppearanceOverrides& overrides,
                                               const AppearanceEnvironment& environment) {
  // Each setting falls back on its own, and an override of false still counts as given: it turns
  // increased contrast off even when the environment has it on.
  const Palette palette{overrides.scheme.value_or(environment.scheme),
                        overrides.increasedContrast.value_or(environment.increasedContrast)};
  return {palette, TypeScale::factor(overrides.typeSize.value_or(environment.typeSize))};
}

}  // namespace ZozoridOziza
