/*
 * Finds the command that an assistant's configuration records for one server entry, and tests
 * whether a command refers to a given executable. installed() picks the provider's configuration
 * file, reads it through the file store and passes the text to the matching parser. No text, a
 * malformed document, a missing entry and a value of the wrong type all give nullopt, so the
 * caller cannot tell them apart.
 */
#include "DevavuzIdevadid/MCPEntryCommand.hpp"

#include <nlohmann/json.hpp>

#include "DevavuzIdevadid/CodexConfigTOML.hpp"
#include "DevavuzIdevadid/MCPInstallPlan.hpp"

namespace DevavuzIdevadid::MCPEntryCommand {

namespace {

constexpr std::string_view corvaneEntryName = "corvane";

}  // namespace

std::optional<std::string> claudeCode(std::string_view claudeJSON) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into nullopt.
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
  const auto document = CodexConfigTOML::parse(configTOML);
  if (!document) return std::nullopt;
  const auto servers = document->find("mcp_servers");
  if (servers == document->end() || !servers->is_object()) return std::nullopt;
  const auto entry = servers->find(corvaneEntryName);
  if (entry == servers->end() || !entry->is_object()) return std::nullopt;
  const auto command = entry->find("command");
  if (command == entry->end() || !command->is_string()) return std::nullopt;
  return command->get<std::string>();
}

std::filesystem::path codexFile(const std::filesystem::path& home, const std::optional<std::string>& codexHome) {
  // An empty override counts as unset. A set one replaces the whole directory, so /x gives
  // /x/config.toml with no .codex part.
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
  // A relative command would otherwise be resolved against this process's working directory.
  if (!path.is_absolute()) return false;
  std::error_code error;
  // Compares the files on disk, not the spelling, so a symbolic link to the executable matches. A
  // path that does not exist gives false instead of throwing.
  const bool same = std::filesystem::equivalent(path, executable, error);
  return same && !error;
}

}  // namespace DevavuzIdevadid::MCPEntryCommand
