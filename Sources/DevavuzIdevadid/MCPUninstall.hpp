#pragma once

#include <map>
#include <memory>
#include <vector>

#include "DevavuzIdevadid/AssistantHome.hpp"
#include "DevavuzIdevadid/ConfigFileStore.hpp"
#include "DevavuzIdevadid/MCPInstallError.hpp"
#include "DevavuzIdevadid/MCPInstallJournal.hpp"
#include "DevavuzIdevadid/MCPInstallPlan.hpp"

namespace DevavuzIdevadid {

struct MCPUninstallOutcome {
  enum class Case {
    removed,            // the entry was taken out (and the value it replaced put back when there was one)
    notPresent,         // no entry, or the journal shows the install never took effect
    presentButUnowned,  // an entry without a journal record: not provably ours, left alone
  };

  Case kind = Case::notPresent;
  bool restoredPriorEntry = false;  // for `removed`

  static MCPUninstallOutcome removed(bool restoredPriorEntry) { return {Case::removed, restoredPriorEntry}; }
  static MCPUninstallOutcome notPresent() { return {Case::notPresent, false}; }
  static MCPUninstallOutcome presentButUnowned() { return {Case::presentButUnowned, false}; }

  bool operator==(const MCPUninstallOutcome&) const = default;
};

struct MCPUninstallReport {
  std::map<MCPConfigTarget, MCPUninstallOutcome> removed;
  std::vector<MCPRestoreFailure> failures;

  bool operator==(const MCPUninstallReport&) const = default;
};

// Removes the MCP server entry, but only one that the journal proves this system installed; where the
// install replaced an earlier value, that value is put back.
class MCPUninstaller {
 public:
  MCPUninstaller(std::shared_ptr<ConfigFileStore> store, MCPInstallJournal journal)
      : store_(std::move(store)), journal_(std::move(journal)) {}

  // Throws MCPInstallError::unprovenEntry for an entry that differs from the one installed, the
  // configuration's corruptConfiguration errors, and store and journal errors; nothing is written then.
  MCPUninstallOutcome removeCorvaneEntry(MCPConfigTarget target, const AssistantHome& home) const;
  // Every target in order; a target's failure is listed and the next one is still processed.
  MCPUninstallReport removeCorvaneEntryEverywhere(const std::vector<MCPConfigTarget>& targets,
                                                  const AssistantHome& home) const;

 private:
  std::shared_ptr<ConfigFileStore> store_;
  MCPInstallJournal journal_;
};

}  // namespace DevavuzIdevadid
