#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/AssistantHome.hpp"

namespace DevavuzIdevadid {

enum class AIIntegrationProvider { codex, claude };

std::string_view rawValue(AIIntegrationProvider provider);  // "codex", "claude"
std::optional<AIIntegrationProvider> aiIntegrationProvider(std::string_view rawValue);

struct AIIntegrationInstallReport {
  AIIntegrationProvider provider = AIIntegrationProvider::codex;
  std::string skillPath;       // the installed "SKILL.md", not its folder
  bool configuredMCP = false;  // true exactly for Claude: the MCP entries were installed

  bool operator==(const AIIntegrationInstallReport&) const = default;
};

class AIIntegrationInstallError : public std::exception {
 public:
  enum class Case { conflictingSkillPath, missingSkill, invalidExecutable };

  static AIIntegrationInstallError conflictingSkillPath(std::string path) {
    return {Case::conflictingSkillPath, std::move(path)};
  }
  static AIIntegrationInstallError missingSkill() { return {Case::missingSkill, {}}; }
  static AIIntegrationInstallError invalidExecutable() { return {Case::invalidExecutable, {}}; }

  Case kind() const { return kind_; }
  const char* caseName() const;
  const std::string& path() const { return path_; }  // conflictingSkillPath
  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const AIIntegrationInstallError& other) const {
    return kind_ == other.kind_ && path_ == other.path_;
  }

 private:
  AIIntegrationInstallError(Case kind, std::string path);

  Case kind_;
  std::string path_;
  std::string text_;
};

// Puts this system's integration into one local assistant: the shared skill folder in the home folder,
// a discovery link to it in each assistant's own skill folder, and for Claude the MCP server entry in
// the Claude Code user configuration and in the Claude desktop app's configuration. Codex gets no
// configuration write: its MCP server is registered with "codex mcp add", which the connection
// prompts print. Runs on the caller's thread; a failed step leaves the earlier steps in place.
class AIIntegrationInstaller {
 public:
  // The shared skill folder, below the home folder.
  static constexpr std::string_view skillFolder = ".agents/skills/corvane";
  static constexpr std::string_view codexLink = ".codex/skills/corvane";
  static constexpr std::string_view claudeLink = ".claude/skills/corvane";
  // Below the application's support folder.
  static constexpr std::string_view journalFolder = "mcp-install-journal";

  // The skill text shipped with an installed executable: "<prefix>/share/corvane-zedi/corvane-skill/
  // SKILL.md" for "<prefix>/bin/<executable>" (the build tree is laid out the same way).
  static std::filesystem::path bundledSkillSource(const std::filesystem::path& executable);

  // `skillSource`: the shipped skill text; `executable`: what the assistants are to start (registered
  // with "--mcp-stdio --profile claude"); `home`: the person's home and configuration root;
  // `supportRoot`: the application's data folder ("<data home>/Corvane"), which receives the install
  // journal. Throws AIIntegrationInstallError, POSIXError for file-system failures, and what the MCP
  // install throws (MCPInstallError and the rest).
  AIIntegrationInstallReport install(AIIntegrationProvider provider, const std::filesystem::path& skillSource,
                                     const std::filesystem::path& executable, const AssistantHome& home,
                                     const std::filesystem::path& supportRoot) const;
};

}  // namespace DevavuzIdevadid
