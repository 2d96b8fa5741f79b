#pragma once

// Small value helpers that several of the application's files share.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace RadedazAvu {

// Whole seconds since the Unix epoch by the wall clock; a clock set before 1970 reads as 0.
inline std::uint64_t nowSeconds() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// A local message id: 32 lower-case hexadecimal digits.
inline bool isLowercaseHexID(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace RadedazAvu
