#pragma once

#include <string_view>

#include "CorvaneRaveded/UnicodeText.hpp"

namespace ZozoridOziza::TextMatching {

// Whether two texts a person would read as the same: equal bytes, or canonically equivalent Unicode
// (a name typed with a composed "é" matches one stored with "e" and a combining accent).
inline bool sameText(std::string_view a, std::string_view b) {
  return a == b || CorvaneRaveded::UnicodeText::canonicallyEqual(a, b);
}

}  // namespace ZozoridOziza::TextMatching
