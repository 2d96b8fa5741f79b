/*
 * Takes the entry back out of a configuration file by comparing three values: what the file holds
 * now, what the journal says was installed, and what stood there before. The journal record
 * decides ownership, and it is dropped once the entry is settled. The variant for several targets
 * runs the same steps for each and collects errors instead of stopping.
 */
#include "DevavuzIdevadid/MCPUninstall.hpp"

#include "DevavuzIdevadid/MCPInstall.hpp"

namespace DevavuzIdevadid {

MCPUninstallOutcome MCPUninstaller::removeCorvaneEntry(MCPConfigTarget target, const AssistantHome& home) const {
  const std::filesystem::path file = configFile(target, home);
  const std::string name(MCPShimRegistration::entryName);
  const auto found = MCPInstaller::entry(name, store_->read(file));
  const auto record = journal_.record(target);

  if (!record) return found ? MCPUninstallOutcome::presentButUnowned() : MCPUninstallOutcome::notPresent();
  if (!found) {
    journal_.forget(target);
    return MCPUninstallOutcome::notPresent();
  }
  // A record still in the prepared phase, with the earlier value in place, means the install did
  // not change the entry. The file is left alone and only the record goes.
  if (record->priorEntry && *found == *record->priorEntry && record->phase == MCPInstallPhase::prepared) {
    journal_.forget(target);
    return MCPUninstallOutcome::notPresent();
  }
  // The whole value is compared, so an entry with one edited argument is kept and reported.
  if (!(*found == record->installedEntry)) {
    throw MCPInstallError::unprovenEntry(file.string(),
                                         "mcpServers." + record->entryName + " is not the entry Corvane installed");
  }

  const auto bytes = store_->read(file);
  if (!bytes) return MCPUninstallOutcome::notPresent();
  const JSONValue root = JSONValue::parse(*bytes);
  const JSONValue changed = record->priorEntry ? MCPInstaller::setting(*record->priorEntry, record->entryName, root)
                                               : MCPInstaller::removing(record->entryName, root);
  // The file is replaced before the record is forgotten. If this write throws, the record survives
  // and a later attempt can still prove ownership.
  store_->replaceContents(changed.serialized(), file);
  journal_.forget(target);
  return MCPUninstallOutcome::removed(record->priorEntry.has_value());
}

MCPUninstallReport MCPUninstaller::removeCorvaneEntryEverywhere(const std::vector<MCPConfigTarget>& targets,
                                                                const AssistantHome& home) const {
  MCPUninstallReport report;
  for (const MCPConfigTarget target : targets) {
    try {
      // The map takes every outcome that did not throw, including notPresent and
      // presentButUnowned.
      report.removed[target] = removeCorvaneEntry(target, home);
    } catch (...) {
      report.failures.push_back({configFile(target, home).string(), describeError(std::current_exception())});
    }
  }
  return report;
}

}  // namespace DevavuzIdevadid
