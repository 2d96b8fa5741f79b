// Feeds arbitrary bytes to the readers of the assistants' "corvane" MCP entries, as the application
// reads the person's own files (Claude Code's ".claude.json", Codex's "config.toml"), both of which
// anyone with the person's rights, or the assistants themselves, may have written. Neither reader may
// crash, and a command either one finds must be found again, unchanged, in a file that holds just
// that entry as the assistant writes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "DevavuzIdevadid/MCPEntryCommand.hpp"

namespace {

using namespace DevavuzIdevadid;

// The command as a JSON string (a TOML basic string takes the same escapes); none for text that is
// not UTF-8, which neither format can carry in a basic string.
std::optional<std::string> quoted(const std::string& command) {
  try {
    return nlohmann::json(command).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void foundAgain(const std::string& command) {
  const auto text = quoted(command);
  if (!text) return;
  const std::string claude = R"({"mcpServers":{"corvane":{"type":"stdio","command":)" + *text + "}}}";
  if (MCPEntryCommand::claudeCode(claude) != command) std::abort();
  const std::string codex = "[mcp_servers.corvane]\ncommand = " + *text + "\nargs = [\"--mcp-stdio\"]\n";
  if (MCPEntryCommand::codex(codex) != command) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto command = MCPEntryCommand::claudeCode(input)) foundAgain(*command);
  if (const auto command = MCPEntryCommand::codex(input)) foundAgain(*command);
  return 0;
}
