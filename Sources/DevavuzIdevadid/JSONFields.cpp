/*
 * Reads single fields out of a parsed JSON tree; an unexpected shape gives null, false or nullopt.
 * The object lookup returns a pointer into the caller's tree, and the text comparison is built on
 * it. Both number readers send integers through one range check and differ only in how they treat
 * a fraction.
 */
#include "DevavuzIdevadid/JSONFields.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace DevavuzIdevadid {

namespace {

std::optional<std::int32_t> integerInt32(const nlohmann::json& value) {
  // The library keeps unsigned integers as a kind of their own; read as signed,
  // 18446744073709551615 would wrap to -1 and pass the range check below.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
    return static_cast<std::int32_t>(number);
  }
  const auto number = value.get<std::int64_t>();
  if (number < INT32_MIN || number > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(number);
}

}  // namespace

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool textMemberEquals(const nlohmann::json& object, const char* name, std::string_view expected) {
  const nlohmann::json* value = member(object, name);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

std::optional<std::int32_t> wholeInt32(const nlohmann::json& value) {
  if (value.is_number_integer()) return integerInt32(value);
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The negated test also turns away NaN, and it comes first because casting an out-of-range
    // double is undefined. 3.5 casts to 3 and is refused.
    if (!(number >= INT32_MIN && number <= INT32_MAX) || number != static_cast<double>(static_cast<std::int32_t>(number))) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(number);
  }
  return std::nullopt;
}

std::optional<std::int32_t> truncatedInt32(const nlohmann::json& value) {
  if (value.is_number_integer()) return integerInt32(value);
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // Truncation has already happened, so 2147483647.9 is accepted as 2147483647.
    if (!(number >= INT32_MIN && number <= INT32_MAX)) return std::nullopt;
    return static_cast<std::int32_t>(number);
  }
  return std::nullopt;
}

}  // namespace DevavuzIdevadid
