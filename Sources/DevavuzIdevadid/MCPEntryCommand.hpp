#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/AIIntegrationInstall.hpp"
#include "DevavuzIdevadid/ConfigFileStore.hpp"

namespace DevavuzIdevadid {

// The executable that an assistant's "corvane" MCP entry starts, as the assistant reads its own
// configuration: "mcpServers.corvane.command" in Claude Code's ".claude.json", and the "command" of
// "mcp_servers.corvane" in Codex's "config.toml" (a table, as `codex mcp add` writes it, an inline
// table or dotted keys). The application compares it with its own file: an entry left by a copy that
// was moved or removed starts a proxy that the node refuses, or none.
namespace MCPEntryCommand {

// None when the content holds no such entry, or cannot be read in the assistant's format.
std::optional<std::string> claudeCode(std::string_view claudeJSON);
std::optional<std::string> codex(std::string_view configTOML);

// Codex's configuration file: "config.toml" in CODEX_HOME when that is given, else in "<home>/.codex".
std::filesystem::path codexFile(const std::filesystem::path& home, const std::optional<std::string>& codexHome);

// The command of the provider's entry in the person's own files (Claude Code's user configuration in
// the home folder, Codex's configuration file); none without a file or an entry. A failed read throws.
std::optional<std::string> installed(AIIntegrationProvider provider, const std::filesystem::path& home,
                                     const std::optional<std::string>& codexHome, ConfigFileStore& files);

// Whether an absolute command names the executable's file (a link to it counts); a missing file,
// another file and a relative command do not.
bool names(const std::string& command, const std::filesystem::path& executable);

}  // namespace MCPEntryCommand

}  // namespace DevavuzIdevadid
