/*
 * Turns a JSON tree into indented text by walking it recursively and appending to one string.
 * Objects and arrays lay out their own lines and call back for each child one level deeper.
 * Strings and member names share one escaping routine, which is also offered by itself for single
 * literals, while the remaining scalars use the JSON library's own text.
 */
#include "DevavuzIdevadid/SortedPrettyJSON.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace DevavuzIdevadid {

namespace {

void writeString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Writes from the current position: the caller has already indented the line, so a nested bracket
// stays on the line of its name. `depth` is the level of the closing bracket; children go one
// deeper.
void writeValue(std::string& out, const nlohmann::json& value, int depth) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += "{\n";
      // Sort explicitly: the tree may come from an ordered (insertion-order) source.
      std::vector<std::pair<std::string, const nlohmann::json*>> members;
      // Only the names are copied; the pointers lead into `value`, which must stay unchanged
      // during the walk.
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
      // Byte order, not alphabetical or numeric: "Z" comes before "a", and "a10" before "a9".
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i < members.size(); ++i) {
        indent(out, depth + 1);
        writeString(out, members[i].first);
        out += " : ";
        writeValue(out, *members[i].second, depth + 1);
        if (i + 1 < members.size()) out.push_back(',');
        out.push_back('\n');
      }
      // The loop wrote no line, so this adds the empty one: {} at depth 0 becomes "{\n\n}".
      if (members.empty()) out.push_back('\n');
      indent(out, depth);
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out += "[\n";
      for (std::size_t i = 0; i < value.size(); ++i) {
        indent(out, depth + 1);
        writeValue(out, value[i], depth + 1);
        if (i + 1 < value.size()) out.push_back(',');
        out.push_back('\n');
      }
      if (value.empty()) out.push_back('\n');
      indent(out, depth);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string:
      writeString(out, value.get_ref<const std::string&>());
      break;
    default:
      // Numbers, booleans and null. Strings are handled above because dump() would leave "/"
      // unescaped and by default throws on invalid UTF-8.
      out += value.dump();
      break;
  }
}

}  // namespace

std::string jsonStringLiteral(std::string_view text) {
  std::string out;
  writeString(out, text);
  return out;
}

std::string sortedPrettyJSON(const nlohmann::json& value) {
  std::string out;
  writeValue(out, value, 0);
  return out;
}

}  // namespace DevavuzIdevadid
