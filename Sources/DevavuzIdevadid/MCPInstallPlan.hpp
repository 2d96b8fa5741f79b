#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DevavuzIdevadid/AssistantHome.hpp"
#include "DevavuzIdevadid/ConfigFileStore.hpp"
#include "DevavuzIdevadid/JSONValue.hpp"

namespace DevavuzIdevadid {

// The configuration files that receive the MCP server entry, in install order.
enum class MCPConfigTarget { claudeCodeUserScope, claudeDesktop };

inline constexpr std::array<MCPConfigTarget, 2> allMCPConfigTargets{MCPConfigTarget::claudeCodeUserScope,
                                                                    MCPConfigTarget::claudeDesktop};

// "claudeCodeUserScope", "claudeDesktop".
std::string_view rawValue(MCPConfigTarget target);
std::optional<MCPConfigTarget> mcpConfigTarget(std::string_view rawValue);

// How an assistant starts this executable as its MCP server.
struct MCPShimRegistration {
  static constexpr std::string_view entryName = "corvane";  // the member under "mcpServers"

  std::string shimExecutable;
  std::vector<std::string> arguments;

  bool operator==(const MCPShimRegistration&) const = default;
};

// ".claude.json" in the home folder; "Claude/claude_desktop_config.json" in the configuration root.
std::filesystem::path configFile(MCPConfigTarget target, const AssistantHome& home);
// {"type": "stdio", "command", "args"} for Claude Code; {"command", "args"} for the desktop app.
JSONValue entryValue(MCPConfigTarget target, const MCPShimRegistration& registration);

// What one configuration file is to receive, and what it held under the entry's name when planned.
struct MCPInstallPlan {
  struct PriorState {
    enum class Case { entry, fileAbsent, entryAbsent };

    Case kind = Case::fileAbsent;
    JSONValue value;  // for `entry`: the value found under "mcpServers" -> name

    static PriorState entry(JSONValue value) { return {Case::entry, std::move(value)}; }
    static PriorState fileAbsent() { return {Case::fileAbsent, {}}; }
    static PriorState entryAbsent() { return {Case::entryAbsent, {}}; }

    bool operator==(const PriorState& other) const {
      return kind == other.kind && (kind != Case::entry || value == other.value);
    }
  };

  MCPConfigTarget target = MCPConfigTarget::claudeCodeUserScope;
  std::filesystem::path configFile;
  std::string entryName;
  JSONValue entry;
  PriorState prior;
  std::optional<std::string> priorBytes;  // the whole file as read for the plan; nothing without a file

  // "<path>: create the file and add mcpServers.corvane" (or "add", "replace").
  std::string mutationSummary() const;

  bool operator==(const MCPInstallPlan&) const = default;
};

// Computes plans; writes nothing.
class MCPInstallPlanner {
 public:
  explicit MCPInstallPlanner(std::shared_ptr<ConfigFileStore> store) : store_(std::move(store)) {}

  // Throws the store's read error or MCPInstallError::corruptConfiguration.
  MCPInstallPlan plan(MCPConfigTarget target, const MCPShimRegistration& registration,
                      const AssistantHome& home) const;

  // The entry's state in a file's content (nothing: no file). Throws corruptConfiguration with
  // "existing file is not JSON", "existing file is not a JSON object" or "mcpServers is not an object".
  static MCPInstallPlan::PriorState priorState(const std::optional<std::string>& bytes);

 private:
  std::shared_ptr<ConfigFileStore> store_;
};

}  // namespace DevavuzIdevadid
