#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace DevavuzIdevadid {

// This library links no other of the project, so it keeps its own small byte helpers.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using SHA256Digest = std::array<std::uint8_t, 32>;

inline ByteView viewOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hexLower(ByteView bytes);

SHA256Digest sha256(ByteView bytes);
inline SHA256Digest sha256(std::string_view text) { return sha256(viewOf(text)); }

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256Hex(ByteView bytes);
inline std::string sha256Hex(std::string_view text) { return sha256Hex(viewOf(text)); }

// Fills `out` from the system random source; throws std::runtime_error when it fails.
void secureRandomBytes(std::span<std::uint8_t> out);

// A 16-byte UUID; byte 0 is the most significant byte of the first group.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // A random (version 4) UUID from the system random source.
  static UUID random();

  // The 36-character text form (8-4-4-4-12 hexadecimal digits, either letter case, hyphens in
  // place, nothing around it); nothing for any other text.
  static std::optional<UUID> parse(std::string_view text);

  // Canonical 8-4-4-4-12 text.
  std::string lowercaseString() const;
  std::string uppercaseString() const;

  bool operator==(const UUID&) const = default;
};

}  // namespace DevavuzIdevadid
