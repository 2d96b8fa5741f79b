#pragma once

#include <algorithm>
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

// The order of std::less<Bytes>, for maps keyed by bytes. std::less<Bytes> goes through vector's
// operator<=>, whose inlined memcmp GCC 12 at -O2 and above flags as reading past any object
// (-Wstringop-overread) whenever such a map inserts: a false warning that this spelling avoids.
struct BytesOrder {
  bool operator()(const Bytes& left, const Bytes& right) const {
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
  }
};

}  // namespace CorvaneRaveded
