#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded {

struct CBOREntry;

// A value of the general canonical CBOR profile: the device-authentication records and the DPoP
// proof. Any value may be a map key; a map keeps its entries in the order given, and the encoder
// puts them in canonical order on output.
class CBORValue {
 public:
  enum class Kind { uint, bytes, text, array, map, boolean, null };

  static CBORValue uint(std::uint64_t value);
  static CBORValue bytes(Bytes value);
  static CBORValue text(std::string utf8);
  static CBORValue array(std::vector<CBORValue> elements);
  static CBORValue map(std::vector<CBOREntry> entries);
  static CBORValue boolean(bool value);
  static CBORValue null();

  // A default value is null.
  CBORValue();

  Kind kind() const;

  // Each is empty for any other case.
  std::optional<std::uint64_t> uintValue() const;
  std::optional<Bytes> byteValue() const;
  std::optional<std::string> textValue() const;
  std::optional<bool> boolValue() const;
  bool isNull() const;
  // Borrowed views of the payloads, without copying; null for any other case.
  const Bytes* bytesPayload() const;
  const std::string* textPayload() const;
  const std::vector<CBORValue>* arrayElements() const;
  const std::vector<CBOREntry>* mapEntries() const;

  // For a map: the value of the first entry, in stored order, whose key is uint(key).
  std::optional<CBORValue> uintKeyed(std::uint64_t key) const;
  // For a map whose keys are all unsigned integers: those keys in canonical (ascending) order.
  std::optional<std::vector<std::uint64_t>> uintKeys() const;

  // Structural: same case and equal payloads; containers compare their elements in order, so
  // two maps holding the same entries in different orders are unequal.
  bool operator==(const CBORValue& other) const;

 private:
  using Storage = std::variant<std::uint64_t, Bytes, std::string, std::vector<CBORValue>,
                               std::vector<CBOREntry>, bool, std::monostate>;
  Storage storage_;
};

struct CBOREntry {
  CBORValue key;
  CBORValue value;

  CBOREntry(CBORValue key, CBORValue value);
  bool operator==(const CBOREntry&) const = default;
};

class CanonicalCBORError : public std::exception {
 public:
  enum class Case {
    inputTooLarge,
    depthLimit,
    itemLimit,
    truncated,
    nonMinimal,
    indefiniteOrReserved,
    invalidUTF8,
    duplicateKey,
    unsupportedType,
    trailingBytes,
    nonCanonical,
  };

  explicit CanonicalCBORError(Case errorCase) : case_(errorCase) {}
  Case errorCase() const { return case_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const CanonicalCBORError& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

// The general canonical profile (RFC 8949 deterministic encoding): shortest heads, definite
// lengths, map entries ordered byte-wise by their key encodings. It carries unsigned integers,
// byte and text strings, arrays, maps, Booleans and null, and nothing else.
struct CanonicalCBOR {
  CanonicalCBOR() = delete;

  // Input length, and the largest byte or text string accepted by decodeStrict.
  static constexpr std::size_t maxBytes = 262144;
  static constexpr std::size_t maxDepth = 16;
  // Data items in one input, and elements or entries declared by one head.
  static constexpr std::size_t maxItems = 4096;

  // The canonical encoding. Duplicate keys are written as given. Text that is not well-formed
  // UTF-8 cannot be written and throws CanonicalCBORError(invalidUTF8).
  static Bytes encode(const CBORValue& value);

  // Accepts only input that re-encodes to itself; throws CanonicalCBORError.
  static CBORValue decodeStrict(ByteView bytes);

  // The entries in canonical order (stable for keys that encode alike).
  static std::vector<CBOREntry> sortedEntries(std::span<const CBOREntry> entries);

  // Byte-wise order: the first differing byte decides; a proper prefix comes first.
  static bool lexicographicallyPrecedes(ByteView a, ByteView b);
};

}  // namespace CorvaneRaveded

template <>
struct std::hash<CorvaneRaveded::CanonicalCBORError> {
  std::size_t operator()(const CorvaneRaveded::CanonicalCBORError& error) const noexcept {
    return std::hash<int>()(static_cast<int>(error.errorCase()));
  }
};
