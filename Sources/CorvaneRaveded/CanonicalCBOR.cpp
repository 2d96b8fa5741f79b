/*
 * Builds CBOR values, writes them in one canonical form and reads back only that form. Encoding
 * walks a value recursively and sorts map entries by their encoded keys. Strict decoding parses
 * the input under size, depth and item limits, then runs the result through the same encoder and
 * compares the bytes, so any change to the encoder also changes what the decoder accepts. Both
 * directions share the key buffer, which the encoder uses for sorting and the parser for finding
 * duplicates.
 */
#include "CorvaneRaveded/CanonicalCBOR.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>
#include <utility>

#include "CorvaneRaveded/CBORHead.hpp"
#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"

namespace CorvaneRaveded {

// MARK: - CBORValue

CBORValue::CBORValue() : storage_(std::monostate{}) {}

// The factories pick the variant alternative by index, so each number here must match the position
// of its type in Storage.
CBORValue CBORValue::uint(std::uint64_t value) { CBORValue result;
  result.storage_.emplace<0>(value);
  return result; }
CBORValue CBORValue::bytes(Bytes value) { CBORValue result;
  result.storage_.emplace<1>(std::move(value));
  return result; }
CBORValue CBORValue::text(std::string utf8) { CBORValue result;
  result.storage_.emplace<2>(std::move(utf8));
  return result; }
CBORValue CBORValue::array(std::vector<CBORValue> elements) {
  CBORValue result;
  result.storage_.emplace<3>(std::move(elements));
  return result;
}
CBORValue CBORValue::map(std::vector<CBOREntry> entries) {
  CBORValue result;
  result.storage_.emplace<4>(std::move(entries));
  return result;
}
CBORValue CBORValue::boolean(bool value) { CBORValue result;
  result.storage_.emplace<5>(value);
  return result; }
CBORValue CBORValue::null() { CBORValue result;
  result.storage_.emplace<6>();
  return result; }

// The variant index is cast straight to Kind, so the enumerators and the Storage alternatives must
// stay in the same order; null is last in both, at index 6.
CBORValue::Kind CBORValue::kind() const { return static_cast<Kind>(storage_.index()); }

std::optional<std::uint64_t> CBORValue::uintValue() const {
  if (const auto* value = std::get_if<0>(&storage_)) return *value;
  return std::nullopt;
}

std::optional<Bytes> CBORValue::byteValue() const {
  if (const auto* value = std::get_if<1>(&storage_)) return *value;
  return std::nullopt;
}

std::optional<std::string> CBORValue::textValue() const {
  if (const auto* value = std::get_if<2>(&storage_)) return *value;
  return std::nullopt;
}

std::optional<bool> CBORValue::boolValue() const {
  if (const auto* value = std::get_if<5>(&storage_)) return *value;
  return std::nullopt;
}

bool CBORValue::isNull() const { return storage_.index() == 6; }

// This pointer and the three below point into the variant, so they hold only while this value
// lives and is not assigned to.
const Bytes* CBORValue::bytesPayload() const { return std::get_if<1>(&storage_); }

const std::string* CBORValue::textPayload() const { return std::get_if<2>(&storage_); }

const std::vector<CBORValue>* CBORValue::arrayElements() const { return std::get_if<3>(&storage_); }

const std::vector<CBOREntry>* CBORValue::mapEntries() const { return std::get_if<4>(&storage_); }

// A linear scan. A key of another kind gives an empty optional, which never equals the number
// asked for, so mixed-key maps can be searched too. The result is a copy of the entry's value.
std::optional<CBORValue> CBORValue::uintKeyed(std::uint64_t key) const {
  const auto* entries = mapEntries();
  if (entries == nullptr) return std::nullopt;
  for (const auto& entry : *entries) {
    if (entry.key.uintValue() == key) return entry.value;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint64_t>> CBORValue::uintKeys() const {
  const auto* entries = mapEntries();
  if (entries == nullptr) return std::nullopt;
  std::vector<std::uint64_t> keys;
  keys.reserve(entries->size());
  for (const auto& entry : *entries) {
    const auto key = entry.key.uintValue();
    // One key of another kind voids the whole answer, so a caller never mistakes a partial list
    // for the full key set. Repeated keys stay repeated.
    if (!key) return std::nullopt;
    keys.push_back(*key);
  }
  // For unsigned integers the byte-wise order of the encodings is the numeric order.
  std::stable_sort(keys.begin(), keys.end());
  return keys;
}

bool CBORValue::operator==(const CBORValue& other) const { return storage_ == other.storage_; }

// In the initialisers, the names inside std::move are the parameters, which hide the members of
// the same name.
CBOREntry::CBOREntry(CBORValue key, CBORValue value) : key(std::move(key)), value(std::move(value)) {}

// MARK: - CanonicalCBORError

const char* CanonicalCBORError::caseName() const noexcept {
  switch (case_) {
    case Case::inputTooLarge: return "inputTooLarge";
    case Case::depthLimit: return "depthLimit";
    case Case::itemLimit: return "itemLimit";
    case Case::truncated: return "truncated";
    case Case::nonMinimal: return "nonMinimal";
    case Case::indefiniteOrReserved: return "indefiniteOrReserved";
    case Case::invalidUTF8: return "invalidUTF8";
    case Case::duplicateKey: return "duplicateKey";
    case Case::unsupportedType: return "unsupportedType";
    case Case::trailingBytes: return "trailingBytes";
    case Case::nonCanonical: return "nonCanonical";
  }
  return "unknown";
}

// MARK: - Encoding

namespace {

using CBORHead::appendHead;

// Whether text must be proved UTF-8 as it is written. Text read by the decoder was proved as it was
// read, so its re-encoding need not look again; everything else is checked.
enum class TextCheck { check, alreadyChecked };

// Declared ahead because the recursion runs both ways: encoding a map encodes its keys through
// KeyEncodings, and a key may itself be a map.
void encodeInto(Bytes& out, const CBORValue& value, TextCheck textCheck);

// The encodings of a map's keys, written one after another into one buffer.
class KeyEncodings {
 public:
  // The start is noted before the key is written. Keys 1 and "a" encode as 01 and 61 61, giving
  // starts 0 and 1 in a three-byte buffer.
  void add(const CBORValue& key, TextCheck textCheck) {
    starts_.push_back(buffer_.size());
    encodeInto(buffer_, key, textCheck);
  }
  std::size_t count() const { return starts_.size(); }
  // A key ends where the next one starts, and the last ends with the buffer. The view points into
  // the buffer, which the next add may reallocate, so views must not be kept across an add.
  ByteView operator[](std::size_t index) const {
    const std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] : buffer_.size();
    return ByteView(buffer_.data() + starts_[index], end - starts_[index]);
  }

 private:
  Bytes buffer_;
  std::vector<std::size_t> starts_;
};

// Writes a map's entries in canonical order: each key is encoded once, the encodings sorted
// byte-wise (stably), and every entry written as its key encoding then its value.
void encodeMapEntries(Bytes& out, const std::vector<CBOREntry>& entries, TextCheck textCheck) {
  // All keys are added before any view is taken, so the views used for sorting and writing stay
  // valid.
  KeyEncodings keys;
  for (const auto& entry : entries) keys.add(entry.key, textCheck);
  // Positions are sorted instead of entries, which leaves the caller's map untouched. Keys 24, 1
  // and "a" encode as 18 18, 01 and 61 61, so the order becomes 1, 0, 2.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto precedes = [&](std::size_t a, std::size_t b) {
    return CanonicalCBOR::lexicographicallyPrecedes(keys[a], keys[b]);
  };
  // Decoded and hand-built records are usually in order already.
  if (!std::is_sorted(order.begin(), order.end(), precedes)) std::stable_sort(order.begin(), order.end(), precedes);
  for (const auto index : order) {
    append(out, keys[index]);
    encodeInto(out, entries[index].value, textCheck);
  }
}

void encodeInto(Bytes& out, const CBORValue& value, TextCheck textCheck) {
  switch (value.kind()) {
    case CBORValue::Kind::uint:
      // The second argument of appendHead is the major type, which fills the top three bits of the
      // first byte. The integer 500 is written as 19 01 F4: major type 0, additional information
      // 25, then two bytes.
      appendHead(out, 0, *value.uintValue());
      break;
    case CBORValue::Kind::bytes: {
      const auto* bytes = value.bytesPayload();
      appendHead(out, 2, bytes->size());
      append(out, *bytes);
      break;
    }
    case CBORValue::Kind::text: {
      const auto* text = value.textPayload();
      // A text string that is not UTF-8 is not CBOR text; no decoder, this one included, takes it.
      if (textCheck == TextCheck::check && !UnicodeText::isValidUTF8(*text)) {
        throw CanonicalCBORError(CanonicalCBORError::Case::invalidUTF8);
      }
      // The length counts UTF-8 bytes, not characters: a single é is written as 62 C3 A9.
      appendHead(out, 3, text->size());
      append(out, viewOf(*text));
      break;
    }
    case CBORValue::Kind::array: {
      const auto& elements = *value.arrayElements();
      appendHead(out, 4, elements.size());
      for (const auto& element : elements) encodeInto(out, element, textCheck);
      break;
    }
    case CBORValue::Kind::map: {
      const auto& entries = *value.mapEntries();
      appendHead(out, 5, entries.size());
      encodeMapEntries(out, entries, textCheck);
      break;
    }
    case CBORValue::Kind::boolean:
      // Booleans and null are major type 7 with the values 20, 21 and 22 in the low five bits,
      // hence F4, F5 and F6.
      out.push_back(*value.boolValue() ? 0xF5 : 0xF4);
      break;
    case CBORValue::Kind::null:
      out.push_back(0xF6);
      break;
  }
}

// MARK: - Decoding

class Parser {
 public:
  explicit Parser(ByteView input) : input_(input) {}

  std::size_t offset() const { return offset_; }

  CBORValue parse(std::size_t depth) {
    // The outermost value has depth 0 and a depth of 16 still passes, so 17 levels can nest. The
    // check also bounds the recursion of this parser.
    if (depth > CanonicalCBOR::maxDepth) fail(CanonicalCBORError::Case::depthLimit);
    // The count runs over the whole input, and map keys and values each count. A map of 2047
    // integer pairs uses 4095 items and passes; one of 2048 pairs would need 4097 and fails.
    if (++items_ > CanonicalCBOR::maxItems) fail(CanonicalCBORError::Case::itemLimit);
    if (offset_ >= input_.size()) fail(CanonicalCBORError::Case::truncated);
    const std::uint8_t initial = input_[offset_++];
    const std::uint8_t major = initial >> 5;
    const std::uint8_t info = initial & 0x1F;

    // Simple values and floats are refused before any argument is read.
    if (major == 7) {
      if (initial == 0xF4) return CBORValue::boolean(false);
      if (initial == 0xF5) return CBORValue::boolean(true);
      if (initial == 0xF6) return CBORValue::null();
      fail(CanonicalCBORError::Case::indefiniteOrReserved);
    }

    // For an integer the argument is the value itself, for strings a byte length, for arrays the
    // number of elements and for maps the number of pairs.
    const std::uint64_t argument = readArgument(info);
    switch (major) {
      case 0:
        return CBORValue::uint(argument);
      case 2:
        return CBORValue::bytes(readRaw(argument));
      case 3: {
        Bytes raw = readRaw(argument);
        std::string text(raw.begin(), raw.end());
        if (!UnicodeText::isValidUTF8(text)) fail(CanonicalCBORError::Case::invalidUTF8);
        return CBORValue::text(std::move(text));
      }
      case 4: {
        // Checked before the reserve, since a head of nine bytes can declare a count up to 2^64 -
        // 1 with no elements behind it.
        if (argument > CanonicalCBOR::maxItems) fail(CanonicalCBORError::Case::itemLimit);
        std::vector<CBORValue> elements;
        elements.reserve(static_cast<std::size_t>(argument));
        for (std::uint64_t i = 0; i < argument; ++i) elements.push_back(parse(depth + 1));
        return CBORValue::array(std::move(elements));
      }
      case 5:
        return parseMap(argument, depth);
      default:  // 1 (negative integer) and 6 (tag)
        fail(CanonicalCBORError::Case::unsupportedType);
    }
  }

 private:
  // Being noreturn, it lets parse end a branch with a failure without returning a value.
  [[noreturn]] static void fail(CanonicalCBORError::Case errorCase) { throw CanonicalCBORError(errorCase); }

  CBORValue parseMap(std::uint64_t count, std::size_t depth) {
    if (count > CanonicalCBOR::maxItems) fail(CanonicalCBORError::Case::itemLimit);
    std::vector<CBOREntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    KeyEncodings keys;
    // While the key encodings strictly ascend, a new key that sorts after the last one cannot
    // equal any earlier key; only once the order breaks must every earlier key be compared.
    bool ascending = true;
    for (std::uint64_t i = 0; i < count; ++i) {
      CBORValue key = parse(depth + 1);
      CBORValue value = parse(depth + 1);
      // The key is encoded before it is moved into the entry below. Comparison therefore works on
      // canonical encodings, so two map keys that differ only in the order of their entries count
      // as duplicates.
      keys.add(key, TextCheck::alreadyChecked);
      const std::size_t last = keys.count() - 1;
      // Equal keys also end the ascending run. With keys 1, 3, 2 the third breaks it and is
      // compared with both earlier keys; no match is found, and the wrong order is left for
      // decodeStrict to refuse.
      if (last > 0 && ascending && !CanonicalCBOR::lexicographicallyPrecedes(keys[last - 1], keys[last])) {
        ascending = false;
      }
      if (!ascending) {
        for (std::size_t earlier = 0; earlier < last; ++earlier) {
          // Duplicates must be caught here, because the stable sort writes equal keys back in
          // their given order and the later byte comparison could then succeed.
          if (sameBytes(keys[earlier], keys[last])) fail(CanonicalCBORError::Case::duplicateKey);
        }
      }
      entries.emplace_back(std::move(key), std::move(value));
    }
    return CBORValue::map(std::move(entries));
  }

  std::uint64_t readArgument(std::uint8_t info) {
    // The shared reader advances offset_ itself and throws whatever this lambda returns. The bytes
    // 18 05 give nonMinimal, because 5 fits in the first byte.
    return CBORHead::readArgument(input_, offset_, info, [](CBORHead::Problem problem) {
      switch (problem) {
        case CBORHead::Problem::truncated: return CanonicalCBORError(CanonicalCBORError::Case::truncated);
        case CBORHead::Problem::nonMinimal: return CanonicalCBORError(CanonicalCBORError::Case::nonMinimal);
        case CBORHead::Problem::reserved: break;
      }
      return CanonicalCBORError(CanonicalCBORError::Case::indefiniteOrReserved);
    });
  }

  Bytes readRaw(std::uint64_t length) {
    if (length > CanonicalCBOR::maxBytes) fail(CanonicalCBORError::Case::inputTooLarge);
    // The length is compared with what remains, not added to the offset, so the test cannot
    // overflow. offset_ never passes the end, which keeps the subtraction from wrapping.
    if (input_.size() - offset_ < length) fail(CanonicalCBORError::Case::truncated);
    const auto start = input_.begin() + static_cast<std::ptrdiff_t>(offset_);
    offset_ += static_cast<std::size_t>(length);
    return Bytes(start, start + static_cast<std::ptrdiff_t>(length));
  }

  // A borrowed view: the input must outlive the parser. The offset and item count below are shared
  // by all recursion levels, so nested values read on from where the last one ended.
  ByteView input_;
  std::size_t offset_ = 0;
  std::size_t items_ = 0;
};

}  // namespace

// MARK: - CanonicalCBOR

Bytes CanonicalCBOR::encode(const CBORValue& value) {
  Bytes out;
  // Values from callers carry no proof of valid text, so every string is checked. If one fails,
  // the partly filled buffer is dropped with the exception.
  encodeInto(out, value, TextCheck::check);
  return out;
}

CBORValue CanonicalCBOR::decodeStrict(ByteView bytes) {
  if (bytes.size() > maxBytes) throw CanonicalCBORError(CanonicalCBORError::Case::inputTooLarge);
  Parser parser(bytes);
  CBORValue value = parser.parse(0);
  // Exactly one value must fill the input; empty input has already failed as truncated.
  if (parser.offset() != bytes.size()) throw CanonicalCBORError(CanonicalCBORError::Case::trailingBytes);
  Bytes reencoded;
  reencoded.reserve(bytes.size());
  encodeInto(reencoded, value, TextCheck::alreadyChecked);
  // The parser has already refused long heads, so what can still differ is map order. A2 02 00 01
  // 00 parses, but is written back as A2 01 00 02 00 and is refused.
  if (!std::equal(reencoded.begin(), reencoded.end(), bytes.begin(), bytes.end())) {
    throw CanonicalCBORError(CanonicalCBORError::Case::nonCanonical);
  }
  return value;
}

std::vector<CBOREntry> CanonicalCBOR::sortedEntries(std::span<const CBOREntry> entries) {
  std::vector<Bytes> keys;
  keys.reserve(entries.size());
  // Only the keys are encoded, so invalid UTF-8 in a key throws here while values are copied
  // unchecked.
  for (const auto& entry : entries) keys.push_back(encode(entry.key));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return lexicographicallyPrecedes(keys[a], keys[b]); });
  std::vector<CBOREntry> sorted;
  sorted.reserve(entries.size());
  for (const auto index : order) sorted.push_back(entries[index]);
  return sorted;
}

// Bytes compare as unsigned numbers and length matters only for prefixes: 18 64 (the integer 100)
// comes before 60 (empty text), though it is longer.
bool CanonicalCBOR::lexicographicallyPrecedes(ByteView a, ByteView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace CorvaneRaveded
