/*
 * Remembers which creations are still pending, either in a JSON file or in memory, so that one can
 * be found again by name, provider and owner and dropped by its identifier. Both stores share the
 * same matching, replacing and dropping helpers over a plain list, so they follow the same rules.
 * The file store makes its changes through one routine that takes a lock file, reads the list,
 * applies a change and replaces the file by renaming a temporary one. Lookups read without the
 * lock and turn to that routine when the content is damaged.
 */
#include "ZozoridOziza/DizevuCreationStore.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace IO = StoreFileIO;
using CorvaneRaveded::AIProvider;
using Creations = std::vector<PendingDizevuCreation>;

namespace {

// Handed to the file reader as its size limit by both read and drop, so that the two judge the
// same file alike.
constexpr std::int64_t kCreationFileMaximumBytes = 64 * 1024;
constexpr const char* kCreationLockName = ".dizevu-creations.lock";

// A record read back may have no owner (kept before creations named one); one kept now must.
bool validCreation(const PendingDizevuCreation& creation) {
  return IO::lowerHex(creation.aiID, 32) && CorvaneRaveded::MCPRegistrationRules::validDizevuName(creation.dizevuName) &&
         (creation.owner == AccountRecordsOwner{} || creation.owner.valid());
}

// Two records are the same creation when name, provider and owner agree; the identifier is left
// out, so a new attempt replaces the old one. Names compare by canonical equivalence: "é" as one
// code point equals "e" plus a combining accent.
bool sameCreation(const PendingDizevuCreation& creation, const std::string& dizevuName, AIProvider provider,
                  const AccountRecordsOwner& owner) {
  return creation.provider == provider && creation.owner == owner &&
         CorvaneRaveded::UnicodeText::canonicallyEqual(creation.dizevuName, dizevuName);
}

// The kept creations, or none when the text is not in the layout.
std::optional<Creations> decodeCreations(const std::string& bytes) {
  const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  const auto version = document.find("version");
  const auto list = document.find("creations");
  // A list longer than the limit is refused whole rather than cut, since kept() holds a written
  // list within that limit.
  if (version == document.end() || !version->is_number_integer() || *version != 1 || list == document.end() ||
      !list->is_array() || list->size() > maximumPendingDizevuCreations) {
    return std::nullopt;
  }
  Creations creations;
  for (const nlohmann::json& item : *list) {
    // One bad item rejects the whole file. Skipping it would lose it for good at the next write,
    // whereas a rejected file is set aside by read().
    if (!item.is_object()) return std::nullopt;
    const auto text = [&item](const char* name) -> std::optional<std::string> {
      const auto found = item.find(name);
      if (found == item.end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    const auto aiID = text("ai_id");
    const auto name = text("dizevu_name");
    const auto providerText = text("provider");
    const auto provider = providerText ? CorvaneRaveded::aiProviderFromRaw(*providerText) : std::nullopt;
    if (!aiID || !name || !provider) return std::nullopt;
    PendingDizevuCreation creation{*aiID, *name, *provider, {}};
    const auto accountID = text("account_id");
    const auto deviceID = text("device_id");
    // The two owner members belong together: both present or both absent. With just one, it is
    // unclear whose record it is.
    if (accountID.has_value() != deviceID.has_value()) return std::nullopt;
    if (accountID) creation.owner = {*accountID, *deviceID};
    if (!validCreation(creation)) return std::nullopt;
    creations.push_back(std::move(creation));
  }
  return creations;
}

// The owner members are written for a valid owner and omitted otherwise, which decodeCreations
// reads back as a record without an owner. The layout written here must stay acceptable there, or
// the store would set aside its own file.
std::string encode(const Creations& creations) {
  nlohmann::json list = nlohmann::json::array();
  for (const PendingDizevuCreation& creation : creations) {
    nlohmann::json item{{"ai_id", creation.aiID},
                        {"dizevu_name", creation.dizevuName},
                        {"provider", std::string(CorvaneRaveded::rawValue(creation.provider))}};
    if (creation.owner.valid()) {
      item["account_id"] = creation.owner.accountID;
      item["device_id"] = creation.owner.deviceID;
    }
    list.push_back(std::move(item));
  }
  return nlohmann::json{{"creations", std::move(list)}, {"version", 1}}.dump();
}

// Returns a copy, so the result outlives the list and, in the memory store, the mutex under which
// it was searched.
std::optional<PendingDizevuCreation> found(const Creations& creations, const std::string& dizevuName,
                                           AIProvider provider, const AccountRecordsOwner& owner) {
  // No owner finds nothing: a record without one is nobody's to take up.
  if (!owner.valid()) return std::nullopt;
  const auto match = std::find_if(creations.begin(), creations.end(), [&](const PendingDizevuCreation& creation) {
    return sameCreation(creation, dizevuName, provider, owner);
  });
  if (match == creations.end()) return std::nullopt;
  return *match;
}

// The list runs from the oldest kept to the newest. Keeping a creation again moves it to the end,
// and when the limit is passed the front one goes. A call adds at most one record, so erasing one
// is enough.
void kept(Creations& creations, const PendingDizevuCreation& creation) {
  std::erase_if(creations, [&](const PendingDizevuCreation& other) {
    return sameCreation(other, creation.dizevuName, creation.provider, creation.owner);
  });
  creations.push_back(creation);
  if (creations.size() > maximumPendingDizevuCreations) creations.erase(creations.begin());
}

// Tells whether anything was removed, which lets update() skip rewriting the file when the
// identifier is not in it.
bool dropped(Creations& creations, const std::string& aiID) {
  return std::erase_if(creations, [&](const PendingDizevuCreation& creation) { return creation.aiID == aiID; }) > 0;
}

}  // namespace

// MARK: File store

FileDizevuCreationStore::FileDizevuCreationStore(std::filesystem::path root) : root_(std::move(root)) {}

// An absent file is an empty list, while a failed read throws, so that a passing disk error is not
// mistaken for "nothing pending" and then overwritten. The caller must pass `locked` as true only
// while holding the lock, because that permits moving the file.
Creations FileDizevuCreationStore::read(bool locked) const {
  IO::PrivateFileRead file = IO::readPrivateFile(path(), kCreationFileMaximumBytes);
  switch (file.kind) {
    case IO::PrivateFileRead::Kind::absent:
      return {};
    case IO::PrivateFileRead::Kind::failed:
      throw DizevuCreationStoreError::storage(file.error);
    case IO::PrivateFileRead::Kind::refused:
      break;
    case IO::PrivateFileRead::Kind::content:
      if (auto creations = decodeCreations(file.bytes)) return std::move(*creations);
      break;
  }
  // Damaged: kept aside for a look, and read as holding nothing. Only a holder of the lock moves it,
  // so that a file a writer is replacing right now is never taken for a damaged one.
  if (!locked) throw DizevuCreationStoreError::malformed();
  // The unique suffix keeps an earlier damaged copy from being overwritten. If the file has
  // vanished in the meantime, there is nothing left to move and the result is the same.
  const std::filesystem::path aside = path().string() + ".damaged-" + IO::uuidText();
  if (::rename(path().c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    throw DizevuCreationStoreError::storage(errno);
  }
  return {};
}

// Runs one read, change and write cycle under the lock. `change` edits the list in place and
// returns whether to write it; on false the file is left as read() left it.
template <typename Change>
void FileDizevuCreationStore::update(Change&& change) {
  // The lock file lives inside the root, so the folder has to exist before the lock can be opened.
  if (const int error = IO::preparePrivateRoot(root_)) throw DizevuCreationStoreError::storage(error);
  IO::ExclusiveFileLock lock;
  if (const int error = lock.open(root_ / kCreationLockName)) throw DizevuCreationStoreError::storage(error);
  if (const int error = lock.lock()) throw DizevuCreationStoreError::storage(error);
  // Read after taking the lock: a list read earlier could miss another writer's change, and
  // writing it back would undo that change.
  Creations creations = read(/*locked=*/true);
  if (!change(creations)) return;
  // Created in the same folder as the target, so the rename stays within one file system and
  // replaces the file in one step. A reader without the lock sees either the old content or the
  // new, not a half-written file.
  IO::TemporaryFile temporary(root_ / (".dizevu-creations-" + IO::uuidText() + ".tmp"));
  if (const int error = temporary.write(encode(creations))) throw DizevuCreationStoreError::storage(error);
  if (::rename(temporary.path().c_str(), path().c_str()) != 0) throw DizevuCreationStoreError::storage(errno);
  // Comes after the rename, to make the new directory entry last through a crash. If this step
  // fails the error is thrown although the new content is already in place.
  if (const int error = IO::syncDirectory(root_)) throw DizevuCreationStoreError::storage(error);
}

// The first attempt takes no lock and creates no folder, which suffices for an absent or sound
// file. Only the malformed error leads to the second attempt; storage errors reach the caller.
std::optional<PendingDizevuCreation> FileDizevuCreationStore::pending(const std::string& dizevuName,
                                                                     AIProvider provider,
                                                                     const AccountRecordsOwner& owner) {
  try {
    return found(read(/*locked=*/false), dizevuName, provider, owner);
  } catch (const DizevuCreationStoreError& error) {
    if (error.kind() != DizevuCreationStoreError::Case::malformed) throw;
  }
  // A damaged file is set aside under the lock, and nothing is pending.
  std::optional<PendingDizevuCreation> creation;
  // Reads again under the lock, since a writer may have replaced the file since the first attempt;
  // a sound one is then searched as usual. Returning false avoids writing an unchanged list.
  update([&](Creations& creations) {
    creation = found(creations, dizevuName, provider, owner);
    return false;
  });
  return creation;
}

void FileDizevuCreationStore::keep(const PendingDizevuCreation& creation) {
  // Stricter than validCreation alone, which tolerates a missing owner in old records. It runs
  // before update(), so a refused creation touches neither the folder nor the lock.
  if (!validCreation(creation) || !creation.owner.valid()) throw DizevuCreationStoreError::malformed();
  update([&](Creations& creations) {
    kept(creations, creation);
    return true;
  });
}

void FileDizevuCreationStore::drop(const std::string& aiID) {
  // A file never written keeps no creation: nothing to take off, and no folder is made for it.
  if (IO::readPrivateFile(path(), kCreationFileMaximumBytes).kind == IO::PrivateFileRead::Kind::absent) return;
  // An identifier that is not in the list makes dropped() return false, so the file is not
  // rewritten and dropping twice does no harm.
  update([&](Creations& creations) { return dropped(creations, aiID); });
}

// MARK: In memory

std::optional<PendingDizevuCreation> InMemoryDizevuCreationStore::pending(const std::string& dizevuName,
                                                                         AIProvider provider,
                                                                         const AccountRecordsOwner& owner) {
  std::lock_guard lock(mutex_);
  return found(creations_, dizevuName, provider, owner);
}

void InMemoryDizevuCreationStore::keep(const PendingDizevuCreation& creation) {
  // The same check as in the file store, so a creation refused by one is refused by the other.
  if (!validCreation(creation) || !creation.owner.valid()) throw DizevuCreationStoreError::malformed();
  std::lock_guard lock(mutex_);
  kept(creations_, creation);
}

void InMemoryDizevuCreationStore::drop(const std::string& aiID) {
  std::lock_guard lock(mutex_);
  // The result is not needed here: there is no file whose rewriting it could spare.
  dropped(creations_, aiID);
}

}  // namespace ZozoridOziza
