#include "DevavuzIdevadid/MCPEntryCommand.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "DevavuzIdevadid/MCPInstallPlan.hpp"

namespace DevavuzIdevadid::MCPEntryCommand {

namespace {

constexpr std::string_view corvaneEntryName = "corvane";

// A reader of the few TOML forms that name a table's keys and string values, on one line each.
class TOMLLine {
 public:
  explicit TOMLLine(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t')) ++position_;
  }
  bool take(char c) {
    skipSpace();
    if (position_ < text_.size() && text_[position_] == c) {
      ++position_;
      return true;
    }
    return false;
  }
  bool atEnd() {
    skipSpace();
    return position_ == text_.size() || text_[position_] == '#';
  }
  char peek() {
    skipSpace();
    return position_ < text_.size() ? text_[position_] : '\0';
  }

  // A dotted key: bare parts and quoted parts joined by ".".
  std::optional<std::vector<std::string>> key() {
    std::vector<std::string> parts;
    do {
      skipSpace();
      if (peek() == '"' || peek() == '\'') {
        auto part = string();
        if (!part) return std::nullopt;
        parts.push_back(std::move(*part));
        continue;
      }
      const std::size_t start = position_;
      while (position_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[position_])) ||
                                           text_[position_] == '_' || text_[position_] == '-')) {
        ++position_;
      }
      if (position_ == start) return std::nullopt;
      parts.emplace_back(text_.substr(start, position_ - start));
    } while (take('.'));
    return parts;
  }

  // A basic or literal string on this line; multi-line strings are not read.
  std::optional<std::string> string() {
    skipSpace();
    if (text_.substr(position_, 3) == "\"\"\"" || text_.substr(position_, 3) == "'''") return std::nullopt;
    if (take('\'')) {
      const auto end = text_.find('\'', position_);
      if (end == std::string_view::npos) return std::nullopt;
      std::string value(text_.substr(position_, end - position_));
      position_ = end + 1;
      return value;
    }
    // A basic string's escapes are JSON's (TOML adds only "\U" and "\e", which no path needs): the
    // quoted text is read as a JSON string.
    skipSpace();
    if (position_ == text_.size() || text_[position_] != '"') return std::nullopt;
    const std::size_t start = position_++;
    while (position_ < text_.size() && text_[position_] != '"') position_ += text_[position_] == '\\' ? 2 : 1;
    if (position_ >= text_.size()) return std::nullopt;
    ++position_;
    const auto value = nlohmann::json::parse(text_.substr(start, position_ - start), nullptr, false);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

const std::vector<std::string>& corvaneEntryPath() {
  static const std::vector<std::string> path = {"mcp_servers", std::string(corvaneEntryName)};
  return path;
}

// The "command" of an inline table "{ command = "...", ... }" that the line is at.
std::optional<std::string> inlineTableCommand(TOMLLine& line) {
  if (!line.take('{')) return std::nullopt;
  while (!line.take('}')) {
    const auto key = line.key();
    if (!key || !line.take('=')) return std::nullopt;
    if (*key == std::vector<std::string>{"command"}) return line.string();
    // Any other value is skipped up to the next comma outside strings and brackets.
    int depth = 0;
    while (true) {
      const char c = line.peek();
      if (c == '\0') return std::nullopt;
      if (c == '"' || c == '\'') {
        if (!line.string()) return std::nullopt;
        continue;
      }
      if ((c == ',' || c == '}') && depth == 0) break;
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
      line.take(c);
    }
    line.take(',');
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> claudeCode(std::string_view claudeJSON) {
  const auto root = nlohmann::json::parse(claudeJSON, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const auto servers = root.find("mcpServers");
  if (servers == root.end() || !servers->is_object()) return std::nullopt;
  const auto entry = servers->find(corvaneEntryName);
  if (entry == servers->end() || !entry->is_object()) return std::nullopt;
  const auto command = entry->find("command");
  if (command == entry->end() || !command->is_string()) return std::nullopt;
  return command->get<std::string>();
}

std::optional<std::string> codex(std::string_view configTOML) {
  std::vector<std::string> table;
  std::optional<std::string> command;
  std::istringstream lines{std::string(configTOML)};
  std::string text;
  while (std::getline(lines, text)) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    TOMLLine line(text);
    if (line.atEnd()) continue;
    if (line.peek() == '[') {
      line.take('[');
      // An array of tables holds no entry of ours.
      if (line.take('[')) {
        table = {"[["};
        continue;
      }
      const auto key = line.key();
      table = key && line.take(']') ? *key : std::vector<std::string>{"?"};
      continue;
    }
    const auto key = line.key();
    if (!key || !line.take('=')) continue;
    std::vector<std::string> path = table;
    path.insert(path.end(), key->begin(), key->end());
    if (path.size() == 3 && std::equal(corvaneEntryPath().begin(), corvaneEntryPath().end(), path.begin()) && path[2] == "command") {
      command = line.string();
    } else if (path == corvaneEntryPath()) {
      command = inlineTableCommand(line);
    }
  }
  return command;
}

std::filesystem::path codexFile(const std::filesystem::path& home, const std::optional<std::string>& codexHome) {
  if (codexHome && !codexHome->empty()) return std::filesystem::path(*codexHome) / "config.toml";
  return home / ".codex" / "config.toml";
}

std::optional<std::string> installed(AIIntegrationProvider provider, const std::filesystem::path& home,
                                     const std::optional<std::string>& codexHome, ConfigFileStore& files) {
  if (provider == AIIntegrationProvider::claude) {
    const auto text = files.read(configFile(MCPConfigTarget::claudeCodeUserScope, AssistantHome::at(home)));
    return text ? claudeCode(*text) : std::nullopt;
  }
  const auto text = files.read(codexFile(home, codexHome));
  return text ? codex(*text) : std::nullopt;
}

bool names(const std::string& command, const std::filesystem::path& executable) {
  const std::filesystem::path path(command);
  if (!path.is_absolute()) return false;
  std::error_code error;
  const bool same = std::filesystem::equivalent(path, executable, error);
  return same && !error;
}

}  // namespace DevavuzIdevadid::MCPEntryCommand
