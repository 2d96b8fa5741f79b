#include "RadedazAvu/CodexLoginRequirement.hpp"

#include <fstream>
#include <sstream>
#include <vector>

namespace RadedazAvu {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The dotted parts of a key or a table header, each unquoted and trimmed; none when a quote is left
// open.
std::optional<std::vector<std::string>> keyParts(std::string_view text) {
  std::vector<std::string> parts;
  std::string current;
  char quote = 0;
  for (const char character : text) {
    if (quote) {
      if (character == quote) {
        quote = 0;
      } else {
        current += character;
      }
    } else if (character == '"' || character == '\'') {
      quote = character;
    } else if (character == '.') {
      parts.emplace_back(trimmed(current));
      current.clear();
    } else {
      current += character;
    }
  }
  if (quote) return std::nullopt;
  parts.emplace_back(trimmed(current));
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t index = from; index < to; ++index) {
    if (!text.empty()) text += '.';
    text += parts[index];
  }
  return text;
}

// A text or boolean value, without what follows it (a comment).
std::optional<std::string> scalar(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '"' || text.front() == '\'') {
    const auto end = text.find(text.front(), 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(1, end - 1));
  }
  const auto end = text.find_first_of(" \t#");
  const std::string_view word = text.substr(0, end);
  if (word == "true" || word == "false") return std::string(word);
  return std::nullopt;
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> CodexLoginRequirement::value(std::string_view toml, std::string_view table,
                                                         std::string_view key) {
  std::string currentTable;
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= toml.size()) {
    const auto end = toml.find('\n', start);
    std::string_view line = trimmed(toml.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                      : end - start));
    start = end == std::string_view::npos ? toml.size() + 1 : end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // An array of tables ("[[...]]") is no table of these keys.
      const bool array = line.starts_with("[[");
      const auto close = line.find(']');
      if (close == std::string_view::npos) continue;
      const auto parts = keyParts(line.substr(array ? 2 : 1, close - (array ? 2 : 1)));
      currentTable = array || !parts ? std::string("\n") : joined(*parts, 0, parts->size());
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto parts = keyParts(line.substr(0, equals));
    if (!parts || parts->empty()) continue;
    // A dotted key places its value in the table its leading parts name.
    std::string fullTable = currentTable;
    if (parts->size() > 1) {
      const std::string prefix = joined(*parts, 0, parts->size() - 1);
      fullTable = fullTable.empty() ? prefix : fullTable + "." + prefix;
    }
    if (fullTable == table && parts->back() == key) found = scalar(line.substr(equals + 1));
  }
  return found;
}

CodexLoginRequirement::Files CodexLoginRequirement::filesOf(const std::filesystem::path& home,
                                                            const std::optional<std::filesystem::path>& codexHome,
                                                            std::filesystem::path system) {
  const std::filesystem::path folder = codexHome && !codexHome->empty() ? *codexHome : home / ".codex";
  return {folder / "config.toml", std::move(system)};
}

std::string CodexLoginRequirement::selectedProvider(const Files& files) {
  for (const auto& file : {files.user, files.system}) {
    if (const auto provider = value(readFile(file), "", "model_provider"); provider && !provider->empty()) {
      return *provider;
    }
  }
  return "openai";
}

bool CodexLoginRequirement::loginNeeded(const Files& files) {
  const std::string provider = selectedProvider(files);
  if (provider == "openai") return true;
  // The provider's table, in the file that defines it (the user's first).
  for (const auto& file : {files.user, files.system}) {
    const std::string table = "model_providers." + provider;
    if (const auto required = value(readFile(file), table, "requires_openai_auth")) return *required == "true";
  }
  return false;
}

}  // namespace RadedazAvu
