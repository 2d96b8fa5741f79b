#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded {

// The decoding limits of the integer-keyed profile.
struct CBORLimits {
  CBORLimits() = delete;
  static constexpr std::size_t maxBytes = 1048576;
  static constexpr std::size_t maxDepth = 32;
  static constexpr std::size_t maxItems = 65536;
};

// Every decoding failure of the integer-keyed profile; the reason is a fixed text such as
// "non-minimal integer" or "major type 7 outside profile". The encoder raises it too, for text that
// is not UTF-8 ("invalid utf-8").
class CBORDecodeError : public std::exception {
 public:
  explicit CBORDecodeError(std::string reason) : reason(std::move(reason)) {}
  const char* caseName() const noexcept { return "CBORDecodeError"; }
  const char* what() const noexcept override { return reason.c_str(); }
  bool operator==(const CBORDecodeError& other) const { return reason == other.reason; }

  std::string reason;
};

// A value of the integer-keyed canonical CBOR profile: sealed wire packages, wire identity records,
// rosters and the other numbered-field records. Maps are keyed by unsigned integers only; there
// are no Booleans, null, negative integers, tags or floats.
class CBOR {
 public:
  enum class Kind { uint, bytes, text, array, map };
  using Map = std::map<std::uint64_t, CBOR>;

  static CBOR uint(std::uint64_t value);
  static CBOR bytes(Bytes value);
  static CBOR text(std::string utf8);
  static CBOR array(std::vector<CBOR> elements);
  static CBOR map(Map entries);

  // A default value is uint(0).
  CBOR();

  Kind kind() const;

  // The canonical encoding: shortest heads, definite lengths, map keys ascending. Text that is not
  // well-formed UTF-8 cannot be written and throws CBORDecodeError("invalid utf-8"), the
  // profile's one error, with the reason its reader gives the same text.
  Bytes encoded() const;
  void encode(Bytes& out) const;

  // Reads one value within CBORLimits, accepting only input already in canonical form.
  // Throws CBORDecodeError.
  static CBOR decodeCanonical(ByteView bytes);

  // The shortest-form head for a major type (0 to 7) and argument.
  static Bytes head(std::uint8_t major, std::uint64_t value);

  // Byte-wise order: the first differing byte decides; a proper prefix is less; equal is not less.
  static bool lexLess(ByteView a, ByteView b);

  // The payload of `bytes`, else none.
  std::optional<Bytes> byteString() const;
  std::optional<std::uint64_t> uintValue() const;
  std::optional<std::string> textValue() const;
  // Borrowed views of the payloads, without copying; null for any other case.
  const Bytes* bytesPayload() const;
  const std::string* textPayload() const;
  const std::vector<CBOR>* arrayElements() const;
  const Map* mapEntries() const;

  // The keys of a map; empty for any other case.
  std::set<std::uint64_t> mapIntKeys() const;
  // The value under `key` of a map; none when absent or when this is not a map.
  std::optional<CBOR> valueForIntKey(std::uint64_t key) const;
  // A copy of a map without `key`; any other value is returned unchanged.
  CBOR mapDropping(std::uint64_t key) const;

  // Equal exactly when the canonical encodings are equal; for this profile that is structural
  // equality, so it is computed without encoding.
  bool operator==(const CBOR& other) const;

 private:
  using Storage = std::variant<std::uint64_t, Bytes, std::string, std::vector<CBOR>, Map>;
  Storage storage_;

  // `encode`, proving each text UTF-8 only when `checkText` (decoded text was proved as it was read).
  void encodeInto(Bytes& out, bool checkText) const;
};

}  // namespace CorvaneRaveded
