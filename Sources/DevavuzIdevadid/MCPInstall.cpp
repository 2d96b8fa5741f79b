/*
 * Puts a server entry under "mcpServers" in JSON configuration files, checks the result by reading
 * the file back, and can undo it. For one target, applyVerified writes a `prepared` journal
 * record, lets apply change the file, has verify compare it with the plan, and then writes
 * `committed`. The record is the evidence that recover later uses to settle an interrupted
 * install. installAll plans every target first, collects a receipt for each file written, and
 * hands the receipts to rollBackEverything when a target fails.
 */
#include "DevavuzIdevadid/MCPInstall.hpp"

namespace DevavuzIdevadid {

namespace {

using PriorState = MCPInstallPlan::PriorState;

std::string lastComponent(const std::filesystem::path& file) { return file.filename().string(); }

}  // namespace

// --- Document operations ---

JSONValue MCPInstaller::rootObject(const std::optional<std::string>& bytes) {
  // A missing file counts as an empty document, so that a first install can go through the same
  // path as an update.
  if (!bytes) return JSONValue::object();
  JSONValue root = JSONValue::parse(*bytes);
  if (root.objectValue() == nullptr) throw MCPInstallError::corruptConfiguration("existing file is not a JSON object");
  return root;
}

JSONValue MCPInstaller::setting(const JSONValue& entry, const std::string& name, const JSONValue& root) {
  if (root.objectValue() == nullptr) return root;
  JSONValue result = root;
  JSONValue::Object& members = *result.objectValue();
  // The other servers are copied first, so only `name` changes: {"a": 1, "b": 2} with "b" set to 3
  // gives {"a": 1, "b": 3}.
  JSONValue::Object servers;
  if (const JSONValue* existing = root.member("mcpServers"); existing != nullptr && existing->objectValue() != nullptr) {
    servers = *existing->objectValue();
  }
  servers[name] = entry;
  members["mcpServers"] = JSONValue::object(std::move(servers));
  return result;
}

JSONValue MCPInstaller::removing(const std::string& name, const JSONValue& root) {
  const JSONValue* existing = root.member("mcpServers");
  if (existing == nullptr || existing->objectValue() == nullptr) return root;
  JSONValue result = root;
  JSONValue::Object servers = *existing->objectValue();
  // Erasing a name that is not there changes nothing.
  servers.erase(name);
  (*result.objectValue())["mcpServers"] = JSONValue::object(std::move(servers));
  return result;
}

std::optional<JSONValue> MCPInstaller::entry(const std::string& name, const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  const JSONValue root = JSONValue::parse(*bytes);
  const auto* members = root.objectValue();
  if (members == nullptr) throw MCPInstallError::corruptConfiguration("the file is not a JSON object");
  const JSONValue* servers = root.member("mcpServers");
  // A root without "mcpServers" simply has no entry; one whose "mcpServers" has another shape
  // throws below, so that it is not mistaken for an absent entry.
  if (members->empty() || servers == nullptr) return std::nullopt;
  if (servers->objectValue() == nullptr) throw MCPInstallError::corruptConfiguration("mcpServers is not an object");
  const JSONValue* found = servers->member(name);
  if (found == nullptr) return std::nullopt;
  return *found;
}

// --- One target ---

void MCPInstaller::writeRoot(const JSONValue& root, const std::filesystem::path& file) const {
  store_->replaceContents(root.serialized(), file);
}

// Reads the file again, because it may have changed since planning. `stage` tells the caller how
// far the write got, also when this throws.
MCPInstallOutcome MCPInstaller::apply(const MCPInstallPlan& plan, WriteStage& stage) const {
  const auto bytes = store_->read(plan.configFile);
  const PriorState current = MCPInstallPlanner::priorState(bytes);
  // Tested before the stale check: a file that already holds the planned entry is accepted even if
  // its state differs from the one planned for.
  if (current.kind == PriorState::Case::entry && current.value == plan.entry) return MCPInstallOutcome::alreadyInstalled;
  if (!(current == plan.prior)) {
    throw MCPInstallError::stalePlan(lastComponent(plan.configFile) + " changed since the plan was computed");
  }
  const JSONValue root = setting(plan.entry, plan.entryName, rootObject(bytes));
  // Serialised before the stage moves on, so a failure here still counts as `notStarted`.
  const std::string serialized = root.serialized();
  // Set before the call: if replaceContents throws, the stage stays `writing`, which tells
  // applyVerified that the file's content is uncertain.
  stage = WriteStage::writing;
  store_->replaceContents(serialized, plan.configFile);
  stage = WriteStage::written;
  return MCPInstallOutcome::installed;
}

// Works on the bytes now in the file, not on the document apply built. The first half checks our
// entry, the second that the members read at planning time are still there with equal values.
void MCPInstaller::verify(const MCPInstallPlan& plan) const {
  const std::string path = plan.configFile.string();
  const auto failed = [&](std::string detail) { return MCPInstallError::verificationFailed(path, std::move(detail)); };

  const auto bytes = store_->read(plan.configFile);
  if (!bytes) throw failed("the file is not there after the write");
  JSONValue root;
  try {
    root = JSONValue::parse(*bytes);
  } catch (const std::exception&) {
    throw failed("it does not parse after the write");
  }
  const auto* members = root.objectValue();
  const JSONValue* servers = root.member("mcpServers");
  if (members == nullptr || members->empty() || servers == nullptr || servers->objectValue() == nullptr) {
    throw failed("it lost its shape");
  }
  const JSONValue* installed = servers->member(plan.entryName);
  if (installed == nullptr || !(*installed == plan.entry)) {
    throw failed("mcpServers." + plan.entryName + " is not what the plan installed");
  }

  // Without earlier content there are no members of others to compare.
  if (!plan.priorBytes) return;
  JSONValue priorRoot;
  try {
    priorRoot = JSONValue::parse(*plan.priorBytes);
  } catch (const std::exception&) {
    // Earlier content that does not parse gives no baseline, so only our entry has been checked.
    return;
  }
  const auto* priorMembers = priorRoot.objectValue();
  if (priorMembers == nullptr) return;
  for (const auto& [name, value] : *priorMembers) {
    if (name == "mcpServers") continue;
    const JSONValue* now = root.member(name);
    if (now == nullptr || !(*now == value)) throw failed("the write changed " + name + ", which is not ours");
  }
  const JSONValue* priorServers = priorRoot.member("mcpServers");
  if (priorServers == nullptr || priorServers->objectValue() == nullptr) return;
  // "mcpServers" was skipped above because our entry in it may differ; its other servers are
  // compared one by one here.
  for (const auto& [server, value] : *priorServers->objectValue()) {
    if (server == plan.entryName) continue;
    const JSONValue* now = servers->member(server);
    if (now == nullptr || !(*now == value)) {
      throw failed("the write changed mcpServers." + server + ", which is not ours");
    }
  }
}

// Decides the `writing` stage, where the store threw but may have replaced the file already.
bool MCPInstaller::holdsPlannedEntry(const MCPInstallPlan& plan) const {
  try {
    const auto found = entry(plan.entryName, store_->read(plan.configFile));
    return found && *found == plan.entry;
  } catch (const std::exception&) {
    // Unknown: keep the proof rather than lose it.
    return true;
  }
}

void MCPInstaller::restoreRecord(MCPConfigTarget target, const std::optional<MCPInstallRecord>& previous) const {
  // Without an earlier record the current one is deleted, since leaving it would claim an entry
  // that this install no longer has in place.
  if (previous) {
    journal_.write(*previous);
  } else {
    journal_.forget(target);
  }
}

MCPInstallResult MCPInstaller::applyVerified(const MCPInstallPlan& plan) const {
  // Read before the write below, which replaces the target's only journal file; the failure path
  // and the receipt both need the earlier record.
  const auto existing = journal_.record(plan.target);

  MCPInstallRecord record;
  record.target = plan.target;
  record.configFile = plan.configFile.string();
  record.entryName = plan.entryName;
  record.phase = MCPInstallPhase::prepared;
  record.installedEntry = plan.entry;
  // Example: the file held A, an earlier install replaced it with B, and this plan installs C. The
  // plan's prior value is B, but the earlier record shows B as installed over A, so the new record
  // keeps A.
  if (plan.prior.kind == PriorState::Case::entry) {
    record.priorEntry = plan.prior.value;
    // The entry in the file is one that an earlier install of ours wrote: what that install replaced
    // is still the value to give back, not our own earlier entry.
    if (existing && existing->installedEntry == plan.prior.value) record.priorEntry = existing->priorEntry;
  }
  // Journalled before the file is touched, so an interruption after this point leaves a record
  // that recover can settle.
  journal_.write(record);

  WriteStage stage = WriteStage::notStarted;
  MCPInstallOutcome outcome = MCPInstallOutcome::installed;
  try {
    outcome = apply(plan, stage);
    // Also runs when apply wrote nothing. The stage is then still `notStarted`, so a failed check
    // puts the earlier record back.
    verify(plan);
  } catch (...) {
    // Once our entry may be in the file, the `prepared` record is its only proof of ownership.
    const bool entryMayBeOurs =
        stage == WriteStage::written || (stage == WriteStage::writing && holdsPlannedEntry(plan));
    if (!entryMayBeOurs) {
      try {
        restoreRecord(plan.target, existing);
      } catch (...) {
        // The failure of the install is what the caller needs to see.
      }
    }
    // Rethrows the install's own error; one from restoreRecord has already been swallowed above.
    throw;
  }

  // Committed only after verify has passed, because recover does not look into the file of a
  // committed record.
  record.phase = MCPInstallPhase::committed;
  journal_.write(record);

  MCPInstallResult result;
  result.outcome = outcome;
  // A target that was already installed gets no receipt, so a session rollback leaves its file
  // alone.
  if (outcome == MCPInstallOutcome::installed) result.receipt = MCPInstallReceipt{plan, existing};
  return result;
}

// Compares the file's present state with the plan before writing, so that an entry changed by
// someone else is refused rather than overwritten.
MCPRollbackOutcome MCPInstaller::rollbackPlan(const MCPInstallPlan& plan) const {
  const auto bytes = store_->read(plan.configFile);
  const PriorState current = MCPInstallPlanner::priorState(bytes);
  const auto foreign = [&] {
    return MCPInstallError::foreignEntry("mcpServers." + plan.entryName + " is not the entry this plan installed");
  };
  switch (current.kind) {
    case PriorState::Case::fileAbsent:
      if (plan.prior.kind == PriorState::Case::fileAbsent) return MCPRollbackOutcome::alreadyRolledBack;
      throw foreign();
    case PriorState::Case::entryAbsent:
      // Covers a plan made without a file as well: undoing it removes the entry but does not
      // delete the file, so a file without the entry is already the end state.
      if (plan.prior.kind != PriorState::Case::entry) return MCPRollbackOutcome::alreadyRolledBack;
      throw foreign();
    case PriorState::Case::entry:
      break;
  }
  // Comes before the ownership check: a file holding the prior entry again needs no write,
  // although that entry is not the planned one.
  if (plan.prior.kind == PriorState::Case::entry && current.value == plan.prior.value) {
    return MCPRollbackOutcome::alreadyRolledBack;
  }
  if (!(current.value == plan.entry)) throw foreign();
  // Starts from the current content, not the plan's prior bytes, so changes made to other members
  // since the install survive.
  const JSONValue root = rootObject(bytes);
  if (plan.prior.kind == PriorState::Case::entry) {
    writeRoot(setting(plan.prior.value, plan.entryName, root), plan.configFile);
  } else {
    writeRoot(removing(plan.entryName, root), plan.configFile);
  }
  return MCPRollbackOutcome::rolledBack;
}

MCPRollbackOutcome MCPInstaller::rollback(const MCPInstallReceipt& receipt) const {
  // The file goes first: if this throws, the journal record of the install stays in place.
  const MCPRollbackOutcome outcome = rollbackPlan(receipt.plan);
  restoreRecord(receipt.plan.target, receipt.previousRecord);
  return outcome;
}

// Only `prepared` records need a look at the configuration file. A read or parse error there ends
// the whole run with an exception.
std::vector<MCPRecoveryResolution> MCPInstaller::recover(const AssistantHome& home) const {
  std::vector<MCPRecoveryResolution> resolutions;
  for (const MCPConfigTarget target : allMCPConfigTargets) {
    auto record = journal_.record(target);
    if (!record) continue;
    if (record->phase == MCPInstallPhase::committed) {
      resolutions.push_back(MCPRecoveryResolution::alreadySettled(target));
      continue;
    }
    const std::filesystem::path file = configFile(target, home);
    const auto found = entry(record->entryName, store_->read(file));
    // Checked first, so an installed entry equal to the prior one settles as committed.
    if (found && *found == record->installedEntry) {
      record->phase = MCPInstallPhase::committed;
      journal_.write(*record);
      resolutions.push_back(MCPRecoveryResolution::committed(target));
    } else if (found == record->priorEntry) {
      // The file holds the prior entry, or none where none was recorded, so there is nothing of
      // ours left to prove.
      journal_.forget(target);
      resolutions.push_back(MCPRecoveryResolution::abandoned(target));
    } else {
      // Neither value matches. The record stays `prepared`, so the next recovery examines the
      // target again.
      resolutions.push_back(MCPRecoveryResolution::conflicted(target, file.string()));
    }
  }
  return resolutions;
}

// --- Several targets ---

MCPInstallReport MCPInstallSession::installAll(const std::vector<MCPConfigTarget>& targets,
                                               const MCPShimRegistration& registration,
                                               const AssistantHome& home) const {
  std::vector<MCPInstallPlan> plans;
  plans.reserve(targets.size());
  for (const MCPConfigTarget target : targets) plans.push_back(planner_.plan(target, registration, home));

  MCPInstallReport report;
  std::vector<MCPInstallReceipt> receipts;
  for (const MCPInstallPlan& plan : plans) {
    try {
      MCPInstallResult result = installer_.applyVerified(plan);
      report.applied[plan.target] = result.outcome;
      if (result.receipt) receipts.push_back(std::move(*result.receipt));
    } catch (...) {
      const std::exception_ptr cause = std::current_exception();
      // The failing target has no receipt and is not undone here. With targets A, B and C where C
      // fails, B is rolled back, then A.
      auto failures = rollBackEverything(receipts);
      if (failures.empty()) std::rethrow_exception(cause);
      throw MCPInstallError::rollbackIncomplete(describeError(cause), std::move(failures));
    }
  }
  return report;
}

std::vector<MCPRestoreFailure> MCPInstallSession::rollBackEverything(const std::vector<MCPInstallReceipt>& receipts) const {
  std::vector<MCPRestoreFailure> failures;
  for (auto it = receipts.rbegin(); it != receipts.rend(); ++it) {
    // Each receipt has its own try, so one failure does not keep the remaining files from being
    // restored.
    try {
      installer_.rollback(*it);
    } catch (...) {
      failures.push_back({it->plan.configFile.string(), describeError(std::current_exception())});
    }
  }
  return failures;
}

}  // namespace DevavuzIdevadid
