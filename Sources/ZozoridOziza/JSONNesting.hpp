#pragma once

#include <cstddef>
#include <string_view>

namespace ZozoridOziza::JSONNesting {

// How deep the values that reach the tools may nest. The JSON reader works iteratively, but copying,
// writing, comparing and converting a value recurse once per level, so a few kilobytes of "[" from a
// client would otherwise exhaust the stack of the thread that touches the value.
inline constexpr std::size_t maximumDepth = 64;

// Whether no array or object in the text opens deeper than `limit` levels (the outermost value is
// level 1). Brackets inside strings do not count. The text is only scanned, never parsed, so this
// is safe to ask of any bytes before a parser sees them; a text that is not JSON may pass.
bool withinLimit(std::string_view text, std::size_t limit = maximumDepth);

}  // namespace ZozoridOziza::JSONNesting
