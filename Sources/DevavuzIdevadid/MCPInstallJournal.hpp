#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/JSONValue.hpp"
#include "DevavuzIdevadid/MCPInstallPlan.hpp"

namespace DevavuzIdevadid {

enum class MCPInstallPhase { prepared, committed };

std::string_view rawValue(MCPInstallPhase phase);  // "prepared", "committed"

// What one install wrote into one configuration target, and what it replaced.
struct MCPInstallRecord {
  static constexpr std::string_view schema = "dev.corvane.mcp-install-journal.v2";

  MCPConfigTarget target = MCPConfigTarget::claudeCodeUserScope;
  std::string configFile;
  std::string entryName;
  MCPInstallPhase phase = MCPInstallPhase::prepared;
  JSONValue installedEntry;
  std::optional<JSONValue> priorEntry;  // nothing: there was no file or no such member

  // {"schema", "target", "config_file", "entry_name", "phase", "installed_entry",
  //  "prior": {"kind": "entry", "value"} or {"kind": "absent"}}.
  JSONValue serialisable() const;
  // A record only when every member above has its type; other members are ignored.
  static std::optional<MCPInstallRecord> parse(const JSONValue& value);

  bool operator==(const MCPInstallRecord&) const = default;
};

// One owner-only file per target ("<target raw value>.json") in the journal folder.
class MCPInstallJournal {
 public:
  // A record is a few hundred bytes; a larger file is not one of ours and is refused unread.
  static constexpr std::size_t maximumRecordSize = 1024 * 1024;

  explicit MCPInstallJournal(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& rootDirectory() const { return root_; }
  std::filesystem::path fileFor(MCPConfigTarget target) const;

  // The target's record, or nothing (no file, or a file that is not a record). The file is opened
  // without following a link and must be a regular file of the user without group or other
  // permission bits and at most `maximumRecordSize` bytes; otherwise POSIXError (ELOOP, EACCES, EFBIG)
  // is thrown, as is any read error.
  std::optional<MCPInstallRecord> record(MCPConfigTarget target) const;
  // Replaces the target's record (sorted, pretty-printed) through the atomic writer; the folder is
  // made owner-only.
  void write(const MCPInstallRecord& record) const;
  // Deletes the target's record; a missing one is not an error.
  void forget(MCPConfigTarget target) const;

 private:
  std::filesystem::path root_;
};

}  // namespace DevavuzIdevadid
