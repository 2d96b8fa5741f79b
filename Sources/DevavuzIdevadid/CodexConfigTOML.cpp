/*
 * Turns a TOML configuration file into a JSON document. The bounded file read comes first, then
 * toml++ parses the text, then the parsed tree is copied node by node into nlohmann::json. A
 * refused file and invalid TOML both end as the unknown state with an empty object, so a caller
 * must look at the state before it relies on an empty document.
 */
#include "DevavuzIdevadid/CodexConfigTOML.hpp"

#include <sstream>

#include <toml++/toml.h>

#include "DevavuzIdevadid/OutsideFile.hpp"

namespace DevavuzIdevadid::CodexConfigTOML {

namespace {

template <typename Value>
std::string tomlText(const Value& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Recurses through tables and arrays, so the depth of the calls follows the nesting of the
// document.
nlohmann::json jsonOf(const toml::node& node) {
  // The explicit return type is needed because the branches yield different types: JSON objects
  // and arrays, plain values and text.
  return node.visit([](const auto& value) -> nlohmann::json {
    using Type = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<Type, toml::table>) {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [key, member] : value) object[std::string(key.str())] = jsonOf(member);
      return object;
    } else if constexpr (std::is_same_v<Type, toml::array>) {
      nlohmann::json array = nlohmann::json::array();
      for (const auto& element : value) array.push_back(jsonOf(element));
      return array;
    } else if constexpr (std::is_same_v<Type, toml::value<std::string>> ||
                         std::is_same_v<Type, toml::value<std::int64_t>> ||
                         std::is_same_v<Type, toml::value<double>> || std::is_same_v<Type, toml::value<bool>>) {
      return *value;
    } else {
      // A date, a time or both: their TOML text.
      return tomlText(*value);
    }
  });
}

}  // namespace

std::optional<nlohmann::json> parse(std::string_view text) {
  try {
    const toml::table document = toml::parse(text);
    return jsonOf(document);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

File read(const std::filesystem::path& path) {
  const auto reading = OutsideFile::read(path, readLimit, OutsideFile::Links::follow);
  switch (reading.outcome) {
    // The default File is already the absent state with an empty object.
    case OutsideFile::Reading::Outcome::absent: return {};
    case OutsideFile::Reading::Outcome::refused: return {File::State::unknown, nlohmann::json::object()};
    case OutsideFile::Reading::Outcome::read: break;
  }
  auto document = parse(reading.content);
  if (!document) return {File::State::unknown, nlohmann::json::object()};
  return {File::State::read, std::move(*document)};
}

}  // namespace DevavuzIdevadid::CodexConfigTOML
