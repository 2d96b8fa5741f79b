/*
 * Repairs, checks, trims, splits and compares UTF-8 text. All but the comparison step through the
 * bytes with one strict decoder, which reports either a scalar or how many bad bytes to pass over.
 * Trimming and splitting share one white-space set and return views into the caller's text, so
 * that text must outlive them. The comparison normalises with ICU, but only after cheaper tests
 * have failed to settle the answer.
 */
#include "DevavuzIdevadid/UTF8Text.hpp"

#include <cstdint>
#include <optional>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace DevavuzIdevadid {

namespace {

// Length of the well-formed sequence at `at`, or 0 with `consumed` set to the length of the
// maximal ill-formed subpart that must be replaced.
std::size_t decodeOne(std::string_view bytes, std::size_t at, std::size_t& consumed, char32_t& scalar) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    scalar = lead;
    return consumed = 1;
  }
  std::size_t length = 0;
  // Bounds for the second byte alone. The four special leads narrow them to shut out overlong
  // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte, or a lead that can begin no valid sequence (C0, C1, F5 and up),
    // is replaced by itself.
    consumed = 1;
    return 0;
  }
  // Keeps the payload bits of the lead; each further byte adds six. E2 82 AC runs 0x2, 0x82,
  // 0x20AC.
  char32_t value = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= bytes.size()) {
      consumed = i;
      return 0;
    }
    const std::uint8_t next = byte(at + i);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) {
      // The offending byte is not consumed, as it may start the next scalar: E2 82 41 gives one
      // replacement for two bytes and then "A". `i` is at least 1, so callers always advance.
      consumed = i;
      return 0;
    }
    value = (value << 6) | (next & 0x3F);
  }
  scalar = value;
  return consumed = length;
}

// Zero-width characters such as U+200B and U+FEFF are not in the set and stay in the text.
bool isTrimmable(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8Repaired(std::string_view bytes) {
  std::string out;
  // A first estimate only: one bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t consumed = 0;
    char32_t scalar = 0;
    if (decodeOne(bytes, at, consumed, scalar) > 0) {
      out.append(bytes.substr(at, consumed));
    } else {
      out += "\xEF\xBF\xBD";
    }
    at += consumed;
  }
  return out;
}

bool isValidUTF8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t consumed = 0;
    char32_t scalar = 0;
    if (decodeOne(bytes, at, consumed, scalar) == 0) return false;
    at += consumed;
  }
  return true;
}

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t consumed = 0;
    char32_t scalar = 0;
    // Ill-formed bytes are content, so trimming stops at them.
    if (decodeOne(text, begin, consumed, scalar) == 0 || !isTrimmable(scalar)) break;
    begin += consumed;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t consumed = 0;
    char32_t scalar = 0;
    // The sequence must end exactly at `end`. For 20 80 the step back lands on the space, which
    // decodes to one byte and leaves the stray 80 uncovered, so nothing is trimmed.
    if (decodeOne(text, start, consumed, scalar) == 0 || start + consumed != end || !isTrimmable(scalar)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> splitAtWhitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  std::size_t pieceStart = std::string_view::npos;
  while (at < text.size()) {
    std::size_t consumed = 0;
    char32_t scalar = 0;
    const bool space = decodeOne(text, at, consumed, scalar) > 0 && isTrimmable(scalar);
    if (space) {
      // The second space of a run finds no open piece, so "a  b" yields just "a" and "b".
      if (pieceStart != std::string_view::npos) pieces.push_back(text.substr(pieceStart, at - pieceStart));
      pieceStart = std::string_view::npos;
    } else if (pieceStart == std::string_view::npos) {
      pieceStart = at;
    }
    at += consumed;
  }
  if (pieceStart != std::string_view::npos) pieces.push_back(text.substr(pieceStart));
  return pieces;
}

namespace {

std::optional<std::string> nfcForm(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  // The normalizer is a shared instance owned by ICU and must not be deleted.
  if (U_FAILURE(status) || normalizer == nullptr) return std::nullopt;
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString normalized = normalizer->normalize(unicode, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

bool isASCII(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // ASCII text is its own NFC form, so two different ASCII texts cannot be equivalent.
  if (isASCII(a) && isASCII(b)) return false;
  // Must precede the conversion, which replaces bad bytes by U+FFFD: the single bytes FF and FE
  // would otherwise compare equal.
  if (!isValidUTF8(a) || !isValidUTF8(b)) return false;
  const auto left = nfcForm(a);
  const auto right = nfcForm(b);
  // A failed normalisation counts as not equal. C3 A9 and 65 CC 81, both "é", match here.
  return left && right && *left == *right;
}

}  // namespace DevavuzIdevadid
