#pragma once

// Codex's configuration files ("config.toml" in the Codex home, "/etc/codex/config.toml"), read as
// Codex reads them: as TOML documents. Inline tables, dotted keys, quoted keys and multi-line strings
// mean what TOML says they mean; a key inside a string is none. A file Codex would refuse to read (not
// TOML, a key given twice) gives no value at all.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace DevavuzIdevadid::CodexConfigTOML {

// A configuration file is a few kilobytes; one larger than this is not read (nothing it says is taken).
inline constexpr std::size_t readLimit = std::size_t{1} << 20;

// The document as JSON: tables as objects, arrays as arrays, strings, integers, floats and booleans as
// such, dates and times as their TOML text. None when the text is not a valid TOML document.
std::optional<nlohmann::json> parse(std::string_view text);

// What a file of Codex's configuration says, read without blocking and up to `readLimit`.
struct File {
  enum class State {
    absent,   // no file: it says nothing
    read,     // `document` holds what it says
    unknown,  // something lies there that cannot be read as Codex would (no regular file, too large,
              // unreadable, not TOML): nothing can be told of what Codex takes from it
  };
  State state = State::absent;
  nlohmann::json document = nlohmann::json::object();
};
File read(const std::filesystem::path& path);

}  // namespace DevavuzIdevadid::CodexConfigTOML
