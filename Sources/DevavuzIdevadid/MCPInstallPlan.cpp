/*
 * Works out the change one assistant's JSON configuration needs to receive the server entry. A
 * target selects the file path and the entry's shape, and the planner combines both with what the
 * file holds now. The prior state is derived from the same bytes the plan keeps, so the two
 * describe one moment. Content that cannot take the entry stops the plan with an exception.
 */
#include "DevavuzIdevadid/MCPInstallPlan.hpp"

#include "DevavuzIdevadid/MCPInstallError.hpp"

namespace DevavuzIdevadid {

std::string_view rawValue(MCPConfigTarget target) {
  switch (target) {
    case MCPConfigTarget::claudeCodeUserScope: return "claudeCodeUserScope";
    case MCPConfigTarget::claudeDesktop: return "claudeDesktop";
  }
  // Reached only if the value is none of the enumerators, since every case above returns.
  return "claudeCodeUserScope";
}

std::optional<MCPConfigTarget> mcpConfigTarget(std::string_view text) {
  // Searching through rawValue keeps both directions in agreement. The match is exact:
  // "claudeDesktop" is found, "claudedesktop" gives nothing.
  for (const MCPConfigTarget target : allMCPConfigTargets) {
    if (rawValue(target) == text) return target;
  }
  return std::nullopt;
}

std::filesystem::path configFile(MCPConfigTarget target, const AssistantHome& home) {
  switch (target) {
    case MCPConfigTarget::claudeCodeUserScope: return home.home / ".claude.json";
    case MCPConfigTarget::claudeDesktop: return home.configurationRoot / "Claude" / "claude_desktop_config.json";
  }
  return home.home / ".claude.json";
}

JSONValue entryValue(MCPConfigTarget target, const MCPShimRegistration& registration) {
  JSONValue::Array arguments;
  for (const auto& argument : registration.arguments) arguments.push_back(JSONValue::string(argument));
  JSONValue::Object members{{"command", JSONValue::string(registration.shimExecutable)},
                            {"args", JSONValue::array(std::move(arguments))}};
  // Only the Claude Code entry carries a type; the desktop entry stays at command and args.
  if (target == MCPConfigTarget::claudeCodeUserScope) members.emplace("type", JSONValue::string("stdio"));
  return JSONValue::object(std::move(members));
}

std::string MCPInstallPlan::mutationSummary() const {
  std::string change;
  switch (prior.kind) {
    case PriorState::Case::fileAbsent: change = "create the file and add"; break;
    case PriorState::Case::entryAbsent: change = "add"; break;
    case PriorState::Case::entry: change = "replace"; break;
  }
  return configFile.string() + ": " + change + " mcpServers." + entryName;
}

MCPInstallPlan MCPInstallPlanner::plan(MCPConfigTarget target, const MCPShimRegistration& registration,
                                       const AssistantHome& home) const {
  MCPInstallPlan plan;
  plan.target = target;
  plan.configFile = configFile(target, home);
  // The file is read once, and the next line judges these bytes. A second read could see different
  // content and leave prior and priorBytes contradicting each other.
  plan.priorBytes = store_->read(plan.configFile);
  plan.prior = priorState(plan.priorBytes);
  plan.entry = entryValue(target, registration);
  plan.entryName = std::string(MCPShimRegistration::entryName);
  return plan;
}

MCPInstallPlan::PriorState MCPInstallPlanner::priorState(const std::optional<std::string>& bytes) {
  if (!bytes) return MCPInstallPlan::PriorState::fileAbsent();
  JSONValue root;
  try {
    root = JSONValue::parse(*bytes);
  } catch (const JSONSerializationError&) {
    // Both exception types end in the same error, so callers handle one kind for unparsable
    // content.
    throw MCPInstallError::corruptConfiguration("existing file is not JSON");
  } catch (const MCPInstallError&) {
    throw MCPInstallError::corruptConfiguration("existing file is not JSON");
  }
  const auto* members = root.objectValue();
  if (members == nullptr) throw MCPInstallError::corruptConfiguration("existing file is not a JSON object");
  const JSONValue* servers = root.member("mcpServers");
  // An object without "mcpServers", such as {} or {"theme": "dark"}, is a normal starting point.
  // The null check must come before servers is dereferenced below.
  if (members->empty() || servers == nullptr) return MCPInstallPlan::PriorState::entryAbsent();
  // A value such as "mcpServers": [] is refused, because a named member cannot be added to it
  // without discarding what is there.
  if (servers->objectValue() == nullptr) throw MCPInstallError::corruptConfiguration("mcpServers is not an object");
  const JSONValue* entry = servers->member(std::string(MCPShimRegistration::entryName));
  if (entry == nullptr) return MCPInstallPlan::PriorState::entryAbsent();
  // The value is taken as found, whatever its JSON type, so an uninstall can later put back
  // exactly what was replaced.
  return MCPInstallPlan::PriorState::entry(*entry);
}

}  // namespace DevavuzIdevadid
