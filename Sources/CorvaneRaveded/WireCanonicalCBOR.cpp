/*
 * Builds CBOR values, writes them in canonical form and reads them back strictly. A value is a
 * variant whose active index is its kind, and arrays and maps hold further values, so encoding and
 * decoding both recurse. Encoding appends to a single buffer, while a Decoder carries one read
 * position and one item count through the whole tree. decodeCanonical joins the two: it decodes,
 * requires that no input is left over, encodes the result again and compares that with the input.
 */
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "CorvaneRaveded/CBORHead.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"

namespace CorvaneRaveded {

// MARK: - Values

CBOR::CBOR() : storage_(std::in_place_index<0>, std::uint64_t{0}) {}

// Each factory starts from the default value and replaces the alternative by its index, which must
// match the position of that kind in Kind.
CBOR CBOR::uint(std::uint64_t value) { CBOR result;
  result.storage_.emplace<0>(value);
  return result; }
CBOR CBOR::bytes(Bytes value) { CBOR result;
  result.storage_.emplace<1>(std::move(value));
  return result; }
CBOR CBOR::text(std::string utf8) { CBOR result;
  result.storage_.emplace<2>(std::move(utf8));
  return result; }
CBOR CBOR::array(std::vector<CBOR> elements) { CBOR result;
  result.storage_.emplace<3>(std::move(elements));
  return result; }
CBOR CBOR::map(Map entries) { CBOR result;
  result.storage_.emplace<4>(std::move(entries));
  return result; }

// Holds only while Kind and Storage list their cases in the same order, from uint at 0 to map at
// 4. Reordering one alone would mislabel values.
CBOR::Kind CBOR::kind() const { return static_cast<Kind>(storage_.index()); }

std::optional<Bytes> CBOR::byteString() const {
  if (const auto* value = std::get_if<1>(&storage_)) return *value;
  return std::nullopt;
}

std::optional<std::uint64_t> CBOR::uintValue() const {
  if (const auto* value = std::get_if<0>(&storage_)) return *value;
  return std::nullopt;
}

std::optional<std::string> CBOR::textValue() const {
  if (const auto* value = std::get_if<2>(&storage_)) return *value;
  return std::nullopt;
}

// The pointers reach into this value, so they end with it and must not be kept across an
// assignment to it.
const Bytes* CBOR::bytesPayload() const { return std::get_if<1>(&storage_); }
const std::string* CBOR::textPayload() const { return std::get_if<2>(&storage_); }
const std::vector<CBOR>* CBOR::arrayElements() const { return std::get_if<3>(&storage_); }
const CBOR::Map* CBOR::mapEntries() const { return std::get_if<4>(&storage_); }

std::set<std::uint64_t> CBOR::mapIntKeys() const {
  std::set<std::uint64_t> keys;
  if (const auto* entries = mapEntries()) {
    // The map yields its keys in ascending order, so the hint at the end is right for each
    // insertion and spares a search.
    for (const auto& [key, value] : *entries) keys.insert(keys.end(), key);
  }
  return keys;
}

std::optional<CBOR> CBOR::valueForIntKey(std::uint64_t key) const {
  const auto* entries = mapEntries();
  if (entries == nullptr) return std::nullopt;
  const auto found = entries->find(key);
  if (found == entries->end()) return std::nullopt;
  return found->second;
}

CBOR CBOR::mapDropping(std::uint64_t key) const {
  const auto* entries = mapEntries();
  if (entries == nullptr) return *this;
  Map copy = *entries;
  // Erasing an absent key does nothing, so the result then equals the original map.
  copy.erase(key);
  return CBOR::map(std::move(copy));
}

// The variant compares the active index before the payload, so uint(0) and an empty byte string
// are unequal.
bool CBOR::operator==(const CBOR& other) const { return storage_ == other.storage_; }

// MARK: - Encoding

using CBORHead::appendHead;

Bytes CBOR::head(std::uint8_t major, std::uint64_t value) {
  Bytes out;
  appendHead(out, major, value);
  return out;
}

// When a text is refused partway, out keeps what was appended before it. encoded() drops that
// along with its local buffer.
void CBOR::encode(Bytes& out) const { encodeInto(out, true); }

void CBOR::encodeInto(Bytes& out, bool checkText) const {
  switch (kind()) {
    case Kind::uint:
      appendHead(out, 0, std::get<0>(storage_));
      break;
    case Kind::bytes: {
      const auto& bytes = std::get<1>(storage_);
      // The head carries the major type in its top three bits and the length after it, so three
      // bytes are written as 0x43 and then the bytes themselves.
      appendHead(out, 2, bytes.size());
      append(out, bytes);
      break;
    }
    case Kind::text: {
      const auto& text = std::get<2>(storage_);
      // A text string that is not UTF-8 is not CBOR text; no decoder, this one included, takes it.
      if (checkText && !UnicodeText::isValidUTF8(text)) throw CBORDecodeError("invalid utf-8");
      appendHead(out, 3, text.size());
      append(out, viewOf(text));
      break;
    }
    case Kind::array: {
      const auto& elements = std::get<3>(storage_);
      appendHead(out, 4, elements.size());
      for (const auto& element : elements) element.encodeInto(out, checkText);
      break;
    }
    case Kind::map: {
      // The table is ordered by key, which for unsigned keys is also the byte-wise order of
      // their encodings.
      const auto& entries = std::get<4>(storage_);
      // The head counts pairs, not items: a map from 1 to uint(2) is written as A1 01 02.
      appendHead(out, 5, entries.size());
      for (const auto& [key, value] : entries) {
        appendHead(out, 0, key);
        value.encodeInto(out, checkText);
      }
      break;
    }
  }
}

Bytes CBOR::encoded() const {
  Bytes out;
  encode(out);
  return out;
}

bool CBOR::lexLess(ByteView a, ByteView b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// MARK: - Decoding

namespace {

// Lengths from 2^63 up are refused under a reason of their own, before they are compared with the
// input that is left.
constexpr std::uint64_t addressableLimit = std::uint64_t{1} << 63;

// Reads from a borrowed view, which must outlive it. offset_ never passes the end of the input, so
// remaining() cannot wrap around. Leftover input is for the caller to check through offset().
class Decoder {
 public:
  explicit Decoder(ByteView input) : input_(input) {}

  std::size_t offset() const { return offset_; }

  CBOR decode(std::size_t depth) {
    // The outermost value has depth 0, so depth 32 is still accepted and 33 fails. Checking on
    // entry bounds the recursion, and with it the stack.
    if (depth > CBORLimits::maxDepth) fail("nesting deeper than the profile allows");
    // Containers, elements, map keys and map values each count as one item across the whole input.
    // The 65536th is accepted and the next one fails.
    if (++items_ > CBORLimits::maxItems) fail("too many items");
    if (offset_ >= input_.size()) fail("truncated");
    const std::uint8_t initial = input_[offset_++];
    // The top three bits are the major type and the low five describe the argument: 0x43 gives
    // major type 2 and 3.
    const std::uint8_t major = initial >> 5;
    const std::uint64_t argument = readValue(initial & 0x1F);

    switch (major) {
      case 0:
        return CBOR::uint(argument);
      case 2: {
        const ByteView raw = takeString(argument);
        return CBOR::bytes(Bytes(raw.begin(), raw.end()));
      }
      case 3: {
        const ByteView raw = takeString(argument);
        std::string text(raw.begin(), raw.end());
        // This check is what allows decodeCanonical to encode again without testing each text a
        // second time.
        if (!UnicodeText::isValidUTF8(text)) fail("invalid utf-8");
        return CBOR::text(std::move(text));
      }
      case 4: {
        // Each element needs at least one byte, which bounds the count before anything is kept.
        if (argument >= addressableLimit) fail("length exceeds addressable range");
        if (argument > remaining()) fail("length exceeds remaining input");
        std::vector<CBOR> elements;
        for (std::uint64_t i = 0; i < argument; ++i) elements.push_back(decode(depth + 1));
        return CBOR::array(std::move(elements));
      }
      case 5:
        return decodeMap(argument, depth);
      default:  // 1, 6 and 7: negative integers, tags, simple values and floats
        fail("major type " + std::to_string(major) + " outside profile");
    }
  }

 private:
  [[noreturn]] static void fail(std::string reason) { throw CBORDecodeError(std::move(reason)); }

  std::size_t remaining() const { return input_.size() - offset_; }

  CBOR decodeMap(std::uint64_t count, std::size_t depth) {
    // Each entry needs at least two bytes, a key and a value.
    if (count >= addressableLimit) fail("length exceeds addressable range");
    // The division rounds up, so with 3 bytes left a count of 2 passes and 3 fails. When the
    // second entry then has a key but no value, decode reports it as truncated.
    if (count > (remaining() + 1) / 2) fail("length exceeds remaining input");
    CBOR::Map entries;
    std::optional<std::uint64_t> previous;
    for (std::uint64_t i = 0; i < count; ++i) {
      const CBOR key = decode(depth + 1);
      const auto number = key.uintValue();
      if (!number) fail("map key is not an unsigned integer");
      // Keys must rise strictly, so 1, 3, 3 fails at the third. This also means the hinted
      // insertion below never meets an existing key and drops its value.
      if (previous && *number <= *previous) fail("map keys out of order or duplicated");
      previous = number;
      entries.emplace_hint(entries.end(), *number, decode(depth + 1));
    }
    return CBOR::map(std::move(entries));
  }

  std::uint64_t readValue(std::uint8_t info) {
    // The callback chooses the exception for each head problem, so failures in shared head reading
    // carry this profile's error type and reasons.
    return CBORHead::readArgument(input_, offset_, info, [](CBORHead::Problem problem) {
      switch (problem) {
        case CBORHead::Problem::truncated: return CBORDecodeError("truncated payload");
        case CBORHead::Problem::nonMinimal: return CBORDecodeError("non-minimal integer");
        case CBORHead::Problem::reserved: break;
      }
      return CBORDecodeError("reserved length encoding");
    });
  }

  ByteView takeString(std::uint64_t length) {
    if (length >= addressableLimit) fail("length exceeds addressable range");
    return take(length, "length exceeds remaining input");
  }

  ByteView take(std::uint64_t count, const char* shortReason) {
    // The count is compared with what is left before it is added to offset_, so the sum cannot
    // overflow, and a refused read leaves the position where it was.
    if (count > remaining()) fail(shortReason);
    const ByteView taken = input_.subspan(offset_, static_cast<std::size_t>(count));
    offset_ += static_cast<std::size_t>(count);
    return taken;
  }

  ByteView input_;
  std::size_t offset_ = 0;
  std::size_t items_ = 0;
};

}  // namespace

CBOR CBOR::decodeCanonical(ByteView bytes) {
  // The size cap comes before any parsing, so oversized input costs no decoding work.
  if (bytes.size() > CBORLimits::maxBytes) throw CBORDecodeError("input exceeds byte cap");
  Decoder decoder(bytes);
  CBOR value = decoder.decode(0);
  // Exactly one value is allowed: the input 00 00 decodes as uint(0) and then fails here.
  if (decoder.offset() != bytes.size()) throw CBORDecodeError("trailing bytes");
  Bytes reencoded;
  reencoded.reserve(bytes.size());
  // Every text was proved UTF-8 as it was read.
  value.encodeInto(reencoded, false);
  // Given both end iterators, std::equal compares the lengths too, so a shorter or longer encoding
  // is refused like a differing byte.
  if (!std::equal(reencoded.begin(), reencoded.end(), bytes.begin(), bytes.end())) {
    throw CBORDecodeError("non-canonical encoding");
  }
  return value;
}

}  // namespace CorvaneRaveded
