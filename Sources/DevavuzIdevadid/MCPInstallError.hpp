#pragma once

#include <exception>
#include <string>
#include <vector>

namespace DevavuzIdevadid {

// One configuration file that a rollback or an uninstall could not put back, and why.
struct MCPRestoreFailure {
  std::string path;    // the configuration file
  std::string detail;  // the error's text

  bool operator==(const MCPRestoreFailure&) const = default;
};

// The failures of installing, rolling back and removing the MCP server entry.
class MCPInstallError : public std::exception {
 public:
  enum class Case { corruptConfiguration, stalePlan, foreignEntry, verificationFailed, rollbackIncomplete,
                    unprovenEntry };

  static MCPInstallError corruptConfiguration(std::string reason);
  static MCPInstallError stalePlan(std::string reason);
  static MCPInstallError foreignEntry(std::string reason);
  static MCPInstallError verificationFailed(std::string path, std::string detail);
  static MCPInstallError rollbackIncomplete(std::string cause, std::vector<MCPRestoreFailure> failures);
  static MCPInstallError unprovenEntry(std::string path, std::string detail);

  Case kind() const { return kind_; }
  const char* caseName() const;
  const char* what() const noexcept override { return text_.c_str(); }

  // Associated values; those a case does not carry stay empty.
  const std::string& reason() const { return reason_; }  // corruptConfiguration, stalePlan, foreignEntry
  const std::string& path() const { return path_; }      // verificationFailed, unprovenEntry
  const std::string& detail() const { return detail_; }  // verificationFailed, unprovenEntry
  const std::string& cause() const { return cause_; }    // rollbackIncomplete
  const std::vector<MCPRestoreFailure>& failures() const { return failures_; }  // rollbackIncomplete

  bool operator==(const MCPInstallError& other) const {
    return kind_ == other.kind_ && reason_ == other.reason_ && path_ == other.path_ &&
           detail_ == other.detail_ && cause_ == other.cause_ && failures_ == other.failures_;
  }

 private:
  explicit MCPInstallError(Case kind) : kind_(kind) {}
  void finish();

  Case kind_;
  std::string reason_;
  std::string path_;
  std::string detail_;
  std::string cause_;
  std::vector<MCPRestoreFailure> failures_;
  std::string text_;
};

// The text of a caught error for a rollback or uninstall report: its own description.
std::string describeError(const std::exception_ptr& error);

}  // namespace DevavuzIdevadid
