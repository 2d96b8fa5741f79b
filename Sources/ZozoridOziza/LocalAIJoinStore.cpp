/*
 * Keeps two short lists between runs, pending joins and noted removals, in one JSON file or in
 * memory. The list rules live in free functions over `Contents`, which both stores call, so the
 * two can't drift apart. In the file store a change goes through `update`: prepare the folder,
 * take the lock, read, apply the change, then write a temporary file and rename it over the old
 * one. Reads first try the file without the lock and turn to `update` when it is damaged.
 */
#include "ZozoridOziza/LocalAIJoinStore.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <nlohmann/json.hpp>

#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace IO = StoreFileIO;
using CorvaneRaveded::AIProvider;
using Contents = FileLocalAIJoinStore::Contents;

namespace {

constexpr std::int64_t kJoinFileMaximumBytes = 128 * 1024;
// The lock has its own file because the data file is replaced by rename: a lock on that one would
// stay with the replaced file and no longer keep out a process that opens the new one.
constexpr const char* kJoinLockName = ".local-ai-joins.lock";

// Applied both before a join is stored and when the file is decoded. Loosening it on the storing
// side alone would let in a join that makes the next read call the whole file damaged.
bool validJoin(const PendingLocalAIJoin& join) {
  return IO::lowerHex(join.tokenDigest, 64) && IO::lowerHex(join.aiID, 32) && IO::lowerHex(join.dizevuID, 32) &&
         CorvaneRaveded::MCPRegistrationRules::validDizevuName(join.dizevuName);
}

bool validRemoval(const LocalAIRemovedElsewhere& removal) {
  return IO::lowerHex(removal.aiID, 32) && IO::lowerHex(removal.dizevuID, 32) &&
         CorvaneRaveded::MCPRegistrationRules::validDizevuName(removal.dizevuName);
}

std::string text(const nlohmann::json& item, const char* name) {
  const auto found = item.find(name);
  if (found == item.end() || !found->is_string()) throw LocalAIJoinStoreError::malformed();
  return found->get<std::string>();
}

AIProvider provider(const nlohmann::json& item) {
  const auto parsed = CorvaneRaveded::aiProviderFromRaw(text(item, "provider"));
  if (!parsed) throw LocalAIJoinStoreError::malformed();
  return *parsed;
}

// An array of 64 entries passes and one of 65 is malformed, matching the cap that `replaceOrAdd`
// keeps. The returned reference points into `document`, which must outlive it.
const nlohmann::json& list(const nlohmann::json& document, const char* name) {
  const auto found = document.find(name);
  if (found == document.end() || !found->is_array() || found->size() > maximumLocalAIJoinEntries) {
    throw LocalAIJoinStoreError::malformed();
  }
  return *found;
}

// Decodes all or nothing: one bad entry in either list rejects the whole file. Parsing runs with
// exceptions off, so text that is not JSON gives a discarded value, which fails the object check.
Contents decode(const std::string& bytes) {
  const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  if (!document.is_object()) throw LocalAIJoinStoreError::malformed();
  const auto version = document.find("version");
  if (version == document.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
    throw LocalAIJoinStoreError::malformed();
  }
  Contents contents;
  for (const nlohmann::json& item : list(document, "pending")) {
    if (!item.is_object()) throw LocalAIJoinStoreError::malformed();
    const auto expiry = item.find("expires_at");
    // The parser stores a non-negative integer as unsigned, so this turns away -5 and 1.5, which
    // the conversion below would otherwise change silently.
    if (expiry == item.end() || !expiry->is_number_unsigned()) throw LocalAIJoinStoreError::malformed();
    PendingLocalAIJoin join{text(item, "token_sha256"), text(item, "ai_id"), text(item, "dizevu_id"),
                            text(item, "dizevu_name"), provider(item), expiry->get<std::uint64_t>()};
    if (const auto epoch = item.find("accepted_on_epoch"); epoch != item.end()) {
      if (!epoch->is_number_unsigned()) throw LocalAIJoinStoreError::malformed();
      join.acceptedOnEpoch = epoch->get<std::uint64_t>();
    }
    if (const auto overtaken = item.find("overtaken"); overtaken != item.end()) {
      if (!overtaken->is_boolean()) throw LocalAIJoinStoreError::malformed();
      join.overtaken = overtaken->get<bool>();
    }
    if (!validJoin(join)) throw LocalAIJoinStoreError::malformed();
    contents.pending.push_back(std::move(join));
  }
  for (const nlohmann::json& item : list(document, "removed_elsewhere")) {
    if (!item.is_object()) throw LocalAIJoinStoreError::malformed();
    LocalAIRemovedElsewhere removal{text(item, "ai_id"), text(item, "dizevu_id"), text(item, "dizevu_name"),
                                    provider(item)};
    if (!validRemoval(removal)) throw LocalAIJoinStoreError::malformed();
    contents.removed.push_back(std::move(removal));
  }
  return contents;
}

std::string encode(const Contents& contents) {
  nlohmann::json pending = nlohmann::json::array();
  for (const PendingLocalAIJoin& join : contents.pending) {
    nlohmann::json item{{"ai_id", join.aiID},
                        {"dizevu_id", join.dizevuID},
                        {"dizevu_name", join.dizevuName},
                        {"expires_at", join.expiresAt},
                        {"provider", std::string(CorvaneRaveded::rawValue(join.provider))},
                        {"token_sha256", join.tokenDigest}};
    if (join.acceptedOnEpoch) item["accepted_on_epoch"] = *join.acceptedOnEpoch;
    if (join.overtaken) item["overtaken"] = true;
    pending.push_back(std::move(item));
  }
  nlohmann::json removed = nlohmann::json::array();
  for (const LocalAIRemovedElsewhere& removal : contents.removed) {
    removed.push_back({{"ai_id", removal.aiID},
                       {"dizevu_id", removal.dizevuID},
                       {"dizevu_name", removal.dizevuName},
                       {"provider", std::string(CorvaneRaveded::rawValue(removal.provider))}});
  }
  return nlohmann::json{{"pending", std::move(pending)}, {"removed_elsewhere", std::move(removed)}, {"version", 1}}
      .dump();
}

// A replaced entry does not keep its place: the new one goes to the end and counts as the newest.
// With 64 entries and no match, the push makes 65 and the front one is erased.
template <typename Entry, typename Same>
void replaceOrAdd(std::vector<Entry>& entries, const Entry& entry, Same same) {
  std::erase_if(entries, same);
  entries.push_back(entry);
  if (entries.size() > maximumLocalAIJoinEntries) entries.erase(entries.begin());
}

// The changes, the same for both stores; each says whether it changed anything.
bool kept(Contents& contents, const PendingLocalAIJoin& join) {
  if (!validJoin(join)) throw LocalAIJoinStoreError::malformed();
  replaceOrAdd(contents.pending, join, [&](const PendingLocalAIJoin& other) {
    return other.tokenDigest == join.tokenDigest && other.provider == join.provider;
  });
  return true;
}

bool dropped(Contents& contents, const std::string& aiID) {
  return std::erase_if(contents.pending, [&](const PendingLocalAIJoin& join) { return join.aiID == aiID; }) > 0;
}

// Canonical equality lets a name written with a precomposed é match one written with e and a
// combining accent.
bool sameRemoval(const LocalAIRemovedElsewhere& removal, const std::string& dizevuName, AIProvider provider) {
  return removal.provider == provider && CorvaneRaveded::UnicodeText::canonicallyEqual(removal.dizevuName, dizevuName);
}

bool noted(Contents& contents, const LocalAIRemovedElsewhere& removal) {
  if (!validRemoval(removal)) throw LocalAIJoinStoreError::malformed();
  replaceOrAdd(contents.removed, removal, [&](const LocalAIRemovedElsewhere& other) {
    return sameRemoval(other, removal.dizevuName, removal.provider);
  });
  return true;
}

std::optional<LocalAIRemovedElsewhere> taken(Contents& contents, const std::string& dizevuName, AIProvider provider) {
  const auto found = std::find_if(contents.removed.begin(), contents.removed.end(),
                                  [&](const LocalAIRemovedElsewhere& removal) {
                                    return sameRemoval(removal, dizevuName, provider);
                                  });
  if (found == contents.removed.end()) return std::nullopt;
  LocalAIRemovedElsewhere removal = *found;
  contents.removed.erase(found);
  return removal;
}

}  // namespace

// MARK: File store

FileLocalAIJoinStore::FileLocalAIJoinStore(std::filesystem::path root) : root_(std::move(root)) {}

// Works with or without the lock: a writer replaces the file by rename, so an open finds the old
// contents or the new, not a half-written mix. An absent file counts as intact and empty, so it is
// not set aside.
std::optional<Contents> FileLocalAIJoinStore::readIntact() const {
  IO::PrivateFileRead file = IO::readPrivateFile(path(), kJoinFileMaximumBytes);
  switch (file.kind) {
    case IO::PrivateFileRead::Kind::absent:
      return Contents{};
    case IO::PrivateFileRead::Kind::refused:
      return std::nullopt;
    case IO::PrivateFileRead::Kind::failed:
      throw LocalAIJoinStoreError::storage(file.error);
    case IO::PrivateFileRead::Kind::content:
      break;
  }
  try {
    return decode(file.bytes);
  } catch (const LocalAIJoinStoreError&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Reads again even when the caller has just found damage, because another process may have
// replaced the file before the lock was taken.
Contents FileLocalAIJoinStore::readLocked() {
  if (std::optional<Contents> contents = readIntact()) return std::move(*contents);
  // Renamed, not removed: the person may want to see what it held. Another process that set it
  // aside first leaves nothing to rename.
  const std::filesystem::path aside = root_ / ("local-ai-joins.json.damaged-" + IO::uuidText());
  if (::rename(path().c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return {};
    throw LocalAIJoinStoreError::storage(errno);
  }
  if (const int error = IO::syncDirectory(root_)) throw LocalAIJoinStoreError::storage(error);
  {
    // The file lock does not guard this list: `takeSetAside` reads it without that lock, so it has
    // a mutex of its own.
    std::lock_guard lock(setAsideMutex_);
    setAside_.push_back(aside);
  }
  return {};
}

std::vector<std::filesystem::path> FileLocalAIJoinStore::takeSetAside() {
  std::lock_guard lock(setAsideMutex_);
  return std::exchange(setAside_, {});
}

// `change` edits the contents and returns a pair: whether to write, and the result to hand back.
// The folder comes first because the lock file lies in it. The read comes after the lock, or two
// processes could start from the same contents and lose one change. If `change` throws, nothing is
// written.
template <typename Change>
auto FileLocalAIJoinStore::update(Change&& change) {
  if (const int error = IO::preparePrivateRoot(root_)) throw LocalAIJoinStoreError::storage(error);
  IO::ExclusiveFileLock lock;
  if (const int error = lock.open(root_ / kJoinLockName)) throw LocalAIJoinStoreError::storage(error);
  if (const int error = lock.lock()) throw LocalAIJoinStoreError::storage(error);
  Contents contents = readLocked();
  auto [changed, result] = change(contents);
  if (changed) {
    // The temporary file lies in the same folder because rename replaces atomically within one
    // file system.
    IO::TemporaryFile temporary(root_ / (".local-ai-joins-" + IO::uuidText() + ".tmp"));
    if (const int error = temporary.write(encode(contents))) throw LocalAIJoinStoreError::storage(error);
    if (::rename(temporary.path().c_str(), path().c_str()) != 0) throw LocalAIJoinStoreError::storage(errno);
    // A failure here is thrown after the new file is already in place, so an error from `update`
    // does not prove that the change was not made.
    if (const int error = IO::syncDirectory(root_)) throw LocalAIJoinStoreError::storage(error);
  }
  return result;
}

// An intact file needs no lock, folder or write. A damaged one goes through `update` with a change
// that reports false, so it is set aside but no empty file is written in its place.
Contents FileLocalAIJoinStore::read() {
  if (std::optional<Contents> contents = readIntact()) return std::move(*contents);
  return update([](Contents& contents) { return std::pair(false, contents); });
}

std::vector<PendingLocalAIJoin> FileLocalAIJoinStore::pending() { return read().pending; }

void FileLocalAIJoinStore::keep(const PendingLocalAIJoin& join) {
  // `kept` checks this again, but by then `update` would have made the folder and the lock file
  // for a join that is refused.
  if (!validJoin(join)) throw LocalAIJoinStoreError::malformed();
  update([&](Contents& contents) { return std::pair(kept(contents, join), 0); });
}

void FileLocalAIJoinStore::drop(const std::string& aiID) {
  // A file never written keeps no join: nothing to take off, and no folder is made for it.
  if (read().pending.empty()) return;
  // The check above is a shortcut on unlocked contents; the AI is looked up in what `update` reads
  // under the lock.
  update([&](Contents& contents) { return std::pair(dropped(contents, aiID), 0); });
}

std::vector<LocalAIRemovedElsewhere> FileLocalAIJoinStore::removedElsewhere() { return read().removed; }

void FileLocalAIJoinStore::noteRemoval(const LocalAIRemovedElsewhere& removal) {
  if (!validRemoval(removal)) throw LocalAIJoinStoreError::malformed();
  update([&](Contents& contents) { return std::pair(noted(contents, removal), 0); });
}

std::optional<LocalAIRemovedElsewhere> FileLocalAIJoinStore::takeRemoval(const std::string& dizevuName,
                                                                        AIProvider provider) {
  if (read().removed.empty()) return std::nullopt;
  return update([&](Contents& contents) {
    auto removal = taken(contents, dizevuName, provider);
    // When nothing matched, the pair reports false and the file is not rewritten.
    return std::pair(removal.has_value(), removal);
  });
}

// MARK: In memory

std::vector<PendingLocalAIJoin> InMemoryLocalAIJoinStore::pending() {
  std::lock_guard lock(mutex_);
  return contents_.pending;
}

void InMemoryLocalAIJoinStore::keep(const PendingLocalAIJoin& join) {
  std::lock_guard lock(mutex_);
  // An invalid join throws before the list is touched.
  kept(contents_, join);
}

void InMemoryLocalAIJoinStore::drop(const std::string& aiID) {
  std::lock_guard lock(mutex_);
  dropped(contents_, aiID);
}

std::vector<LocalAIRemovedElsewhere> InMemoryLocalAIJoinStore::removedElsewhere() {
  std::lock_guard lock(mutex_);
  return contents_.removed;
}

void InMemoryLocalAIJoinStore::noteRemoval(const LocalAIRemovedElsewhere& removal) {
  std::lock_guard lock(mutex_);
  noted(contents_, removal);
}

std::optional<LocalAIRemovedElsewhere> InMemoryLocalAIJoinStore::takeRemoval(const std::string& dizevuName,
                                                                            AIProvider provider) {
  std::lock_guard lock(mutex_);
  return taken(contents_, dizevuName, provider);
}

}  // namespace ZozoridOziza
