#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ZozoridOziza::PopoverText {

// Small text rules of the popover, over UTF-8.

// The pieces of the text between any of the separator characters (ASCII), empty pieces dropped.
std::vector<std::string> split(std::string_view text, std::string_view separators);

// The first user-perceived character (a whole grapheme cluster); "" for "". Malformed UTF-8 gives its
// first byte.
std::string firstCharacter(std::string_view text);

// Locale-independent Unicode upper-casing ("ß" becomes "SS"). Malformed UTF-8 is returned unchanged.
std::string uppercased(std::string_view text);

}  // namespace ZozoridOziza::PopoverText
