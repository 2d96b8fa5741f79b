#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/ProcessContract.hpp"

namespace DevavuzIdevadid {

// The filesystem as the capability detection sees it, so that tests can stand in for it.
class FileSystemFacts {
public:
  virtual ~FileSystemFacts() = default;
  // Something exists at the path and it is a directory (symbolic links followed).
  virtual bool directoryExists(const std::filesystem::path& path) const = 0;
  // Anything exists at the path, a directory included.
  virtual bool fileExists(const std::filesystem::path& path) const = 0;
  // The whole file; throws when it cannot be read (the real one reads regular files only, up to 16 MiB).
  virtual std::string readData(const std::filesystem::path& path) const = 0;
};

class RealFileSystemFacts final : public FileSystemFacts {
public:
  bool directoryExists(const std::filesystem::path& path) const override;
  bool fileExists(const std::filesystem::path& path) const override;
  std::string readData(const std::filesystem::path& path) const override;
};

enum class ClaudeClient { claudeCode, claudeDesktop };
// "Claude Code" / "Claude Desktop".
std::string_view rawValue(ClaudeClient client);

// Whether a client is installed and which version it has.
struct RuntimeDetection {
  enum class Case { detected, unknown, notDetected };

  Case kind = Case::notDetected;
  std::string text;  // the version for `detected`, the English reason for `unknown`

  static RuntimeDetection detected(std::string version) { return {Case::detected, std::move(version)}; }
  static RuntimeDetection unknown(std::string reason) { return {Case::unknown, std::move(reason)}; }
  static RuntimeDetection notDetected() { return {Case::notDetected, {}}; }

  bool operator==(const RuntimeDetection&) const = default;
};

enum class CapabilityStanding { supported, unsupported, unknown };
std::string_view rawValue(CapabilityStanding standing);
// Exactly "supported", "unsupported" or "unknown".
std::optional<CapabilityStanding> capabilityStanding(std::string_view raw);

enum class VisualChatInjection { notGuaranteed, sessionDependent };
std::string_view rawValue(VisualChatInjection injection);  // "Not guaranteed" / "Session-dependent"

enum class MatrixRowState { candidate, supported };
std::string_view rawValue(MatrixRowState state);  // "Candidate" / "Supported"

// What the system may do with one client, frozen as data.
struct FrozenMatrixRow {
  ClaudeClient client;
  std::string interactiveHostGate;
  std::string backgroundWorkerGate;
  VisualChatInjection visualChatInjection;
  MatrixRowState state;

  bool claimsClosedDesktopInjection() const { return false; }

  static FrozenMatrixRow claudeCode();
  static FrozenMatrixRow claudeDesktop();

  bool operator==(const FrozenMatrixRow&) const = default;
};

struct ClientCapability {
  ClaudeClient client;
  RuntimeDetection runtime;
  FrozenMatrixRow matrixRow;

  // Detected and supported: supported; detected candidate or unknown runtime: unknown; not
  // detected: unsupported.
  CapabilityStanding standing() const;

  bool operator==(const ClientCapability&) const = default;
};

struct ClaudeCapabilityReport {
  ClientCapability claudeCode;
  ClientCapability claudeDesktop;

  // Without a Claude Code tool of its own the desktop app can only be used interactively.
  bool desktopIsInteractiveOnly() const { return claudeCode.runtime.kind != RuntimeDetection::Case::detected; }
  // Unattended turns of either client run through the Claude Code tool.
  RuntimeDetection backgroundWorkerRuntime() const { return claudeCode.runtime; }

  bool operator==(const ClaudeCapabilityReport&) const = default;
};

// Finds out whether the Claude clients are present and how each stands against the matrix.
class ClaudeCapabilityDetector {
public:
  struct Configuration {
    std::string claudeCommand;                 // element 0 of the version probe
    std::filesystem::path applicationsRoot;    // where desktop applications would be installed
    double probeTimeout = 10;
  };

  ClaudeCapabilityDetector(std::shared_ptr<ProcessRunning> processes, std::shared_ptr<const FileSystemFacts> files,
                           Configuration configuration);

  // Claude Code first, then the desktop app. Never throws.
  ClaudeCapabilityReport detect(std::stop_token stop = {}) const;
  // Runs "--version" without an expected identity. Never throws.
  RuntimeDetection detectClaudeCode(std::stop_token stop = {}) const;
  // The Claude desktop app has no Linux build: never detected. Never throws.
  RuntimeDetection detectClaudeDesktop() const;

  // The first whitespace-separated piece made of 2 to 4 non-empty dot-separated parts of numeric
  // characters (any script), unchanged; nothing when no piece is one.
  static std::optional<std::string> parseVersion(std::string_view output);

private:
  std::shared_ptr<ProcessRunning> processes_;
  std::shared_ptr<const FileSystemFacts> files_;
  Configuration configuration_;
};

}  // namespace DevavuzIdevadid
