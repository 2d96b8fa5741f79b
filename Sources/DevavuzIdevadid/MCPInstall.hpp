#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DevavuzIdevadid/AssistantHome.hpp"
#include "DevavuzIdevadid/ConfigFileStore.hpp"
#include "DevavuzIdevadid/JSONValue.hpp"
#include "DevavuzIdevadid/MCPInstallError.hpp"
#include "DevavuzIdevadid/MCPInstallJournal.hpp"
#include "DevavuzIdevadid/MCPInstallPlan.hpp"

namespace DevavuzIdevadid {

enum class MCPInstallOutcome {
  installed,         // the file was written
  alreadyInstalled,  // the file already held exactly the planned entry; nothing written
};

// A target that an install wrote, so that a failing multi-target install can undo it.
struct MCPInstallReceipt {
  MCPInstallPlan plan;
  // The target's journal record from before this install; a rollback puts it back, so that an entry of
  // an earlier install that the rollback restores stays proven as ours.
  std::optional<MCPInstallRecord> previousRecord;

  MCPConfigTarget target() const { return plan.target; }
  const std::filesystem::path& configFile() const { return plan.configFile; }

  bool operator==(const MCPInstallReceipt&) const = default;
};

struct MCPInstallResult {
  MCPInstallOutcome outcome = MCPInstallOutcome::installed;
  std::optional<MCPInstallReceipt> receipt;  // present exactly when `installed`

  bool operator==(const MCPInstallResult&) const = default;
};

enum class MCPRollbackOutcome {
  rolledBack,         // the file was written back
  alreadyRolledBack,  // the file already held the prior state; nothing written
};

// How recovery settled one target's journal record.
struct MCPRecoveryResolution {
  enum class Case { committed, abandoned, conflicted, alreadySettled };

  Case kind = Case::alreadySettled;
  MCPConfigTarget target = MCPConfigTarget::claudeCodeUserScope;
  std::string path;  // for `conflicted`: the configuration file

  static MCPRecoveryResolution committed(MCPConfigTarget target) { return {Case::committed, target, {}}; }
  static MCPRecoveryResolution abandoned(MCPConfigTarget target) { return {Case::abandoned, target, {}}; }
  static MCPRecoveryResolution conflicted(MCPConfigTarget target, std::string path) {
    return {Case::conflicted, target, std::move(path)};
  }
  static MCPRecoveryResolution alreadySettled(MCPConfigTarget target) { return {Case::alreadySettled, target, {}}; }

  bool operator==(const MCPRecoveryResolution&) const = default;
};

struct MCPInstallReport {
  std::map<MCPConfigTarget, MCPInstallOutcome> applied;

  bool operator==(const MCPInstallReport&) const = default;
};

// Applies one plan to its configuration file: journalled, checked against the file as planned,
// verified, and reversible only while the file still holds the entry it installed.
class MCPInstaller {
 public:
  MCPInstaller(std::shared_ptr<ConfigFileStore> store, MCPInstallJournal journal)
      : store_(std::move(store)), journal_(std::move(journal)) {}

  const MCPInstallJournal& journal() const { return journal_; }

  // Journal `prepared`, write (unless the entry is already in place), verify, journal `committed`.
  // A failure before the write puts the target's earlier record back; once the file was written the
  // `prepared` record stays, so that recovery and uninstall can settle the entry.
  MCPInstallResult applyVerified(const MCPInstallPlan& plan) const;
  // Throws MCPInstallError::verificationFailed when the file does not hold the planned entry or any
  // member other than ours differs from what the plan read.
  void verify(const MCPInstallPlan& plan) const;
  // Puts the receipt's target back in its planned prior state, then its earlier journal record (or
  // none). Throws MCPInstallError::foreignEntry when the file holds an entry this install did not write.
  MCPRollbackOutcome rollback(const MCPInstallReceipt& receipt) const;
  // Settles every target's `prepared` record from what its configuration file holds.
  std::vector<MCPRecoveryResolution> recover(const AssistantHome& home) const;

  // The document operations on a configuration file's content.
  // No bytes: an empty object. Reader errors pass unchanged; a root that is not an object throws
  // corruptConfiguration("existing file is not a JSON object").
  static JSONValue rootObject(const std::optional<std::string>& bytes);
  // The root with "mcpServers" -> name set to `entry`; a non-object root is returned unchanged, a
  // non-object "mcpServers" is replaced.
  static JSONValue setting(const JSONValue& entry, const std::string& name, const JSONValue& root);
  // The root without "mcpServers" -> name; "mcpServers" stays, also when empty.
  static JSONValue removing(const std::string& name, const JSONValue& root);
  // The value under "mcpServers" -> name, or nothing. Throws corruptConfiguration with "the file is
  // not a JSON object" or "mcpServers is not an object".
  static std::optional<JSONValue> entry(const std::string& name, const std::optional<std::string>& bytes);

 private:
  enum class WriteStage { notStarted, writing, written };

  MCPInstallOutcome apply(const MCPInstallPlan& plan, WriteStage& stage) const;
  MCPRollbackOutcome rollbackPlan(const MCPInstallPlan& plan) const;
  void restoreRecord(MCPConfigTarget target, const std::optional<MCPInstallRecord>& previous) const;
  bool holdsPlannedEntry(const MCPInstallPlan& plan) const;
  void writeRoot(const JSONValue& root, const std::filesystem::path& file) const;

  std::shared_ptr<ConfigFileStore> store_;
  MCPInstallJournal journal_;
};

// Installs the entry into several targets as one unit: every target is planned before any is written,
// and a failure rolls back the targets already written, newest first.
class MCPInstallSession {
 public:
  MCPInstallSession(std::shared_ptr<ConfigFileStore> store, MCPInstallJournal journal)
      : planner_(store), installer_(store, std::move(journal)) {}

  const MCPInstallPlanner& planner() const { return planner_; }
  const MCPInstaller& installer() const { return installer_; }

  // Throws a planning error before anything is written; the failing target's error when every earlier
  // target was rolled back; MCPInstallError::rollbackIncomplete when some could not be.
  MCPInstallReport installAll(const std::vector<MCPConfigTarget>& targets, const MCPShimRegistration& registration,
                              const AssistantHome& home) const;
  // Rolls back from the last receipt to the first; one failure per receipt that could not be.
  std::vector<MCPRestoreFailure> rollBackEverything(const std::vector<MCPInstallReceipt>& receipts) const;

 private:
  MCPInstallPlanner planner_;
  MCPInstaller installer_;
};

}  // namespace DevavuzIdevadid
