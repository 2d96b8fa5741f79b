#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CorvaneRaveded {

// Byte strings travel as plain vectors; views at function boundaries use ByteView.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string stringOf(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

inline ByteView viewOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Appends `tail` to `head`; the common way labels, zero bytes and records are joined before hashing.
inline void append(Bytes& head, ByteView tail) { head.insert(head.end(), tail.begin(), tail.end()); }

}  // namespace CorvaneRaveded
