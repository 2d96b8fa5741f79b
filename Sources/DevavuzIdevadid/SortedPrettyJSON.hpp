#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace DevavuzIdevadid {

// The pretty form of the platform writer that the system's own JSON files (ledger entries, journals)
// are written in: object members sorted by the bytes of their names, two spaces of indentation per
// level, " : " between a name and its value, "/" escaped as "\/", an empty array or object written
// as an opening line, one empty line and the closing bracket at the parent's indentation, no final
// newline.
std::string sortedPrettyJSON(const nlohmann::json& value);

// One JSON string literal with the quotes, escaped as the platform writer escapes ("/" as "\/").
std::string jsonStringLiteral(std::string_view text);

}  // namespace DevavuzIdevadid
