#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace DevavuzIdevadid {

// Fields of JSON that other programs write (session registries, transcripts, socket messages).

// The member of an object, or nothing (also when the value is not an object).
const nlohmann::json* member(const nlohmann::json& object, const char* name);

// Whether the object has a text member of that name equal to `expected`, byte for byte.
bool textMemberEquals(const nlohmann::json& object, const char* name, std::string_view expected);

// Process ids and similar small integers as other programs write them in JSON. Integers must lie in
// the signed 32-bit range; anything that is not a number is none.

// A floating-point number counts only when it is a whole number within range.
std::optional<std::int32_t> wholeInt32(const nlohmann::json& value);

// A floating-point number has its fraction dropped (towards zero) and then must lie within range.
std::optional<std::int32_t> truncatedInt32(const nlohmann::json& value);

}  // namespace DevavuzIdevadid
