/*
 * Keeps a bounded list of removals, either as version 1 JSON in one private file or in memory.
 * Both stores run their input through the same helpers for validation, ownership and insertion, so
 * they accept, order and replace entries alike. The file store caches nothing: each call reads and
 * checks the whole list, and a change is then written back whole through a temporary file, a
 * rename and a folder sync. The memory store holds its mutex around each use of the list instead.
 */
#include "ZozoridOziza/ConfirmedRemovalStore.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace IO = StoreFileIO;

namespace {

// The names and ids of a full list come to 64 × (2 × 1024 + 4 × 32) = 139,264 bytes, before JSON
// keys, quotes and escapes.
constexpr std::int64_t kConfirmedRemovalsMaximumBytes = 256 * 1024;
// A shown name is kept to what a person reads; a longer one is no record of ours.
constexpr std::size_t kConfirmedRemovalNameMaximumBytes = 1024;

// Applied both to what is recorded and to what is read back, so an entry that breaks these limits
// is neither stored nor accepted from the file. Names are measured in bytes, not characters, and
// may be empty.
bool validConfirmedRemoval(const ConfirmedRemoval& removal) {
  return IO::lowerHex(removal.accountID, 32) && IO::lowerHex(removal.deviceID, 32) &&
         IO::lowerHex(removal.dizevuID, 32) && IO::lowerHex(removal.aiID, 32) &&
         removal.dizevuName.size() <= kConfirmedRemovalNameMaximumBytes &&
         removal.aiName.size() <= kConfirmedRemovalNameMaximumBytes;
}

// The names are left out of the identity: recording the same removal after a rename replaces the
// entry instead of adding a second one.
bool sameConfirmedRemoval(const ConfirmedRemoval& a, const ConfirmedRemoval& b) {
  return a.accountID == b.accountID && a.deviceID == b.deviceID && a.dizevuID == b.dizevuID &&
         a.aiID == b.aiID;
}

[[noreturn]] void confirmedRemovalsMalformed() {
  throw ConfirmedRemovalStoreError(ConfirmedRemovalStoreError::Case::malformed, 0);
}
[[noreturn]] void confirmedRemovalsStorage(int code) {
  throw ConfirmedRemovalStoreError(ConfirmedRemovalStoreError::Case::storage, code);
}

// All or nothing: one bad entry refuses the whole list, so a caller never works on, or writes
// back, a list with entries silently dropped.
std::vector<ConfirmedRemoval> decodeConfirmedRemovals(const std::string& bytes) {
  // With exceptions off, a parse failure gives a discarded value, which is not an object and so is
  // refused by the next check. A missing version reads as 0 and is refused too.
  const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (!document.is_object() || document.value("version", 0) != 1) confirmedRemovalsMalformed();
  const auto list = document.find("removals");
  // A list of 64 passes and one of 65 is refused, not trimmed; confirmedRemovalsWith keeps what is
  // written within this limit.
  if (list == document.end() || !list->is_array() || list->size() > maximumConfirmedRemovals)
    confirmedRemovalsMalformed();
  std::vector<ConfirmedRemoval> entries;
  for (const nlohmann::json& item : *list) {
    if (!item.is_object()) confirmedRemovalsMalformed();
    // The malformed helper does not return, so `found` is dereferenced only when it points at a
    // string. Keys not asked for here are ignored.
    const auto text = [&](const char* key) {
      const auto found = item.find(key);
      if (found == item.end() || !found->is_string()) confirmedRemovalsMalformed();
      return found->get<std::string>();
    };
    ConfirmedRemoval removal{text("account_id"), text("device_id"),   text("dizevu_id"),
                             text("ai_id"),      text("dizevu_name"), text("ai_name")};
    if (!validConfirmedRemoval(removal)) confirmedRemovalsMalformed();
    entries.push_back(std::move(removal));
  }
  return entries;
}

std::string encodeConfirmedRemovals(const std::vector<ConfirmedRemoval>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const ConfirmedRemoval& removal : entries) {
    list.push_back({{"account_id", removal.accountID},
                    {"device_id", removal.deviceID},
                    {"dizevu_id", removal.dizevuID},
                    {"ai_id", removal.aiID},
                    {"dizevu_name", removal.dizevuName},
                    {"ai_name", removal.aiName}});
  }
  return nlohmann::json{{"removals", std::move(list)}, {"version", 1}}.dump();
}

std::vector<ConfirmedRemoval> confirmedRemovalsOf(const std::vector<ConfirmedRemoval>& entries,
                                                  const std::string& accountID, const std::string& deviceID) {
  std::vector<ConfirmedRemoval> owned;
  for (const auto& removal : entries) {
    if (removal.accountID == accountID && removal.deviceID == deviceID) owned.push_back(removal);
  }
  return owned;
}

// A replaced entry keeps its place and the count. An added one goes last, and the first is dropped
// when the limit is passed: with 64 held, a new one makes 65 and the oldest goes. The limit counts
// the entries of all owners together, so the one dropped may belong to another account or device.
std::vector<ConfirmedRemoval> confirmedRemovalsWith(std::vector<ConfirmedRemoval> entries,
                                                    const ConfirmedRemoval& removal) {
  const auto held = std::find_if(entries.begin(), entries.end(), [&](const ConfirmedRemoval& entry) {
    return sameConfirmedRemoval(entry, removal);
  });
  if (held != entries.end()) {
    *held = removal;
  } else {
    entries.push_back(removal);
    if (entries.size() > maximumConfirmedRemovals) entries.erase(entries.begin());
  }
  return entries;
}

}  // namespace

// MARK: File store

FileConfirmedRemovalStore::FileConfirmedRemovalStore(std::filesystem::path root) : root_(std::move(root)) {}

// An absent file is an empty list, which lets the first record create it. The refused and failed
// cases need no break, because their helpers throw.
std::vector<ConfirmedRemoval> FileConfirmedRemovalStore::read() const {
  IO::PrivateFileRead file = IO::readPrivateFile(path(), kConfirmedRemovalsMaximumBytes);
  switch (file.kind) {
    case IO::PrivateFileRead::Kind::absent:
      return {};
    case IO::PrivateFileRead::Kind::refused:
      confirmedRemovalsMalformed();
    case IO::PrivateFileRead::Kind::failed:
      confirmedRemovalsStorage(file.error);
    case IO::PrivateFileRead::Kind::content:
      break;
  }
  return decodeConfirmedRemovals(file.bytes);
}

// The order matters: the temporary file is complete before the rename puts it in place, and the
// folder is synced last so that the rename itself is durable. The temporary sits in the same
// folder because a rename cannot cross file systems. An error from the final sync is thrown
// although the new list already has its name.
void FileConfirmedRemovalStore::write(const std::vector<ConfirmedRemoval>& entries) const {
  if (const int error = IO::preparePrivateRoot(root_)) confirmedRemovalsStorage(error);
  IO::TemporaryFile temporary(root_ / (".confirmed-removals-" + IO::uuidText() + ".tmp"));
  if (const int error = temporary.write(encodeConfirmedRemovals(entries))) confirmedRemovalsStorage(error);
  if (::rename(temporary.path().c_str(), path().c_str()) != 0) confirmedRemovalsStorage(errno);
  if (const int error = IO::syncDirectory(root_)) confirmedRemovalsStorage(error);
}

std::vector<ConfirmedRemoval> FileConfirmedRemovalStore::confirmed(const std::string& accountID,
                                                                   const std::string& deviceID) {
  return confirmedRemovalsOf(read(), accountID, deviceID);
}

// The entry is checked before the disk is touched, and read() throws on a malformed file before
// write() could replace it.
void FileConfirmedRemovalStore::record(const ConfirmedRemoval& removal) {
  if (!validConfirmedRemoval(removal)) confirmedRemovalsMalformed();
  write(confirmedRemovalsWith(read(), removal));
}

void FileConfirmedRemovalStore::forget(const std::string& accountID, const std::string& deviceID,
                                       const std::string& dizevuID, const std::string& aiID) {
  auto entries = read();
  // The names stay empty because sameConfirmedRemoval does not look at them.
  const ConfirmedRemoval key{accountID, deviceID, dizevuID, aiID, {}, {}};
  // When nothing matches, the file is not rewritten, nor created if absent, so forgetting twice is
  // harmless.
  if (std::erase_if(entries,
                    [&](const ConfirmedRemoval& entry) { return sameConfirmedRemoval(entry, key); }) == 0)
    return;
  write(entries);
}

// MARK: In memory

std::vector<ConfirmedRemoval> InMemoryConfirmedRemovalStore::confirmed(const std::string& accountID,
                                                                       const std::string& deviceID) {
  std::lock_guard lock(mutex_);
  return confirmedRemovalsOf(entries_, accountID, deviceID);
}

void InMemoryConfirmedRemovalStore::record(const ConfirmedRemoval& removal) {
  if (!validConfirmedRemoval(removal)) confirmedRemovalsMalformed();
  std::lock_guard lock(mutex_);
  entries_ = confirmedRemovalsWith(std::move(entries_), removal);
}

void InMemoryConfirmedRemovalStore::forget(const std::string& accountID, const std::string& deviceID,
                                           const std::string& dizevuID, const std::string& aiID) {
  std::lock_guard lock(mutex_);
  const ConfirmedRemoval key{accountID, deviceID, dizevuID, aiID, {}, {}};
  std::erase_if(entries_, [&](const ConfirmedRemoval& entry) { return sameConfirmedRemoval(entry, key); });
}

}  // namespace ZozoridOziza
