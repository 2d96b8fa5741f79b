/*
 * Keeps a bounded, oldest-first list of AI id pairs, either as one JSON file or in memory, with
 * both stores sharing the same id check and the same list functions. In the file store a change
 * checks the ids, takes the lock, reads the current list, works out the new one and writes only if
 * something changed. Plain reads take no lock and rely on the rename that swaps whole files.
 * Recording fails on a list that cannot be read, while forgetting treats it as having nothing to
 * take off.
 */
#include "ZozoridOziza/RemovedLocalAIStore.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace IO = StoreFileIO;

namespace {

// A full list stays well below this: 256 entries of 91 bytes, 255 commas and a 26-byte frame make
// 23,577 bytes. Raise this along with maximumRemovedLocalAIs if that grows a lot.
constexpr std::int64_t kRemovedListMaximumBytes = 64 * 1024;
constexpr const char* kRemovedListLockName = ".removed-ais.lock";

bool validRemovedEntry(const RemovedLocalAI& ai) {
  return IO::lowerHex(ai.dizevuID, 32) && IO::lowerHex(ai.aiID, 32);
}

// Being noreturn, it can end a switch case without a break, which read() relies on.
[[noreturn]] void failRemovedListStorage(int error) { throw RemovedLocalAIStoreError::storage(error); }

std::vector<RemovedLocalAI> decodeRemovedList(const std::string& bytes) {
  const nlohmann::json document = nlohmann::json::parse(bytes, nullptr, false);
  // Parsing without exceptions turns broken JSON into a discarded value, which is not an object
  // and so is refused here. A missing version counts as 0 and is refused too.
  if (!document.is_object() || document.value("version", 0) != 1) throw RemovedLocalAIStoreError::malformed();
  const auto list = document.find("removed");
  if (list == document.end() || !list->is_array() || list->size() > maximumRemovedLocalAIs) {
    throw RemovedLocalAIStoreError::malformed();
  }
  std::vector<RemovedLocalAI> entries;
  for (const nlohmann::json& item : *list) {
    if (!item.is_object() || !item.contains("dizevu_id") || !item.contains("ai_id") ||
        !item["dizevu_id"].is_string() || !item["ai_id"].is_string()) {
      throw RemovedLocalAIStoreError::malformed();
    }
    RemovedLocalAI ai{item["dizevu_id"].get<std::string>(), item["ai_id"].get<std::string>()};
    // One bad entry refuses the whole list; skipping it would let the next write drop it for good.
    if (!validRemovedEntry(ai)) throw RemovedLocalAIStoreError::malformed();
    entries.push_back(std::move(ai));
  }
  return entries;
}

// Makes the list's private folder when it is missing and takes the lock that changes of the list
// hold.
void lockRemovedList(const std::filesystem::path& root, IO::ExclusiveFileLock& lock) {
  // The folder comes first, since the lock file lives in it. The caller owns the lock object, so
  // the lock outlasts this call.
  if (const int error = IO::preparePrivateRoot(root)) failRemovedListStorage(error);
  if (const int error = lock.open(root / kRemovedListLockName)) failRemovedListStorage(error);
  if (const int error = lock.lock()) failRemovedListStorage(error);
}

// Runs a change or read of the list at `file`; a failure of it names the file.
template <typename Operation>
auto namingFile(const std::filesystem::path& file, Operation&& operation) {
  try {
    return operation();
  } catch (const RemovedLocalAIStoreError& error) {
    throw error.naming(file);
  }
}

std::string encodeRemovedList(const std::vector<RemovedLocalAI>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const RemovedLocalAI& ai : entries) list.push_back({{"ai_id", ai.aiID}, {"dizevu_id", ai.dizevuID}});
  return nlohmann::json{{"removed", std::move(list)}, {"version", 1}}.dump();
}

// The list after adding or taking off one AI; nothing when it stays as it is.
std::optional<std::vector<RemovedLocalAI>> listWithRecorded(std::vector<RemovedLocalAI> entries,
                                                            const RemovedLocalAI& ai) {
  if (std::find(entries.begin(), entries.end(), ai) != entries.end()) return std::nullopt;
  entries.push_back(ai);
  // With 256 entries stored, a new one makes 257 and the front one, the oldest, goes. Recording a
  // listed AI again returned above, so it does not renew its place.
  if (entries.size() > maximumRemovedLocalAIs) entries.erase(entries.begin());
  return entries;
}

std::optional<std::vector<RemovedLocalAI>> listWithForgotten(std::vector<RemovedLocalAI> entries,
                                                             const RemovedLocalAI& ai) {
  const auto before = entries.size();
  std::erase(entries, ai);
  if (entries.size() == before) return std::nullopt;
  return entries;
}

}  // namespace

// MARK: File store

FileRemovedLocalAIStore::FileRemovedLocalAIStore(std::filesystem::path root,
                                                 std::function<void()> beforeCommit)
    : root_(std::move(root)), beforeCommit_(std::move(beforeCommit)) {}

std::vector<RemovedLocalAI> FileRemovedLocalAIStore::read() const {
  IO::PrivateFileRead file = IO::readPrivateFile(path(), kRemovedListMaximumBytes);
  switch (file.kind) {
    case IO::PrivateFileRead::Kind::absent:
      return {};
    case IO::PrivateFileRead::Kind::refused:
      throw RemovedLocalAIStoreError::malformed();
    case IO::PrivateFileRead::Kind::failed:
      failRemovedListStorage(file.error);
    case IO::PrivateFileRead::Kind::content:
      break;
  }
  return decodeRemovedList(file.bytes);
}

void FileRemovedLocalAIStore::write(const std::vector<RemovedLocalAI>& entries) const {
  // The temporary file sits in the same folder because a rename replaces atomically only within
  // one file system; the uuid keeps the names of separate writes apart.
  IO::TemporaryFile temporary(root_ / (".removed-ais-" + IO::uuidText() + ".tmp"));
  if (const int error = temporary.write(encodeRemovedList(entries))) failRemovedListStorage(error);
  if (beforeCommit_) beforeCommit_();
  if (::rename(temporary.path().c_str(), path().c_str()) != 0) failRemovedListStorage(errno);
  // The rename survives a crash only once the folder is synced. A failure here is thrown although
  // readers already see the new list.
  if (const int error = IO::syncDirectory(root_)) failRemovedListStorage(error);
}

// An absent file still gives an empty list here; nullopt stands for a storage or malformed
// failure.
std::optional<std::vector<RemovedLocalAI>> FileRemovedLocalAIStore::readable() const {
  try {
    return read();
  } catch (const RemovedLocalAIStoreError&) {
    return std::nullopt;
  }
}

std::vector<RemovedLocalAI> FileRemovedLocalAIStore::removed() {
  return namingFile(path(), [&] { return read(); });
}

void FileRemovedLocalAIStore::record(const RemovedLocalAI& ai) {
  if (!validRemovedEntry(ai)) throw RemovedLocalAIStoreError::malformed();
  namingFile(path(), [&] {
    IO::ExclusiveFileLock lock;
    lockRemovedList(root_, lock);
    // Reading under the lock keeps a change by another process from being lost. An unreadable list
    // throws here, before anything is written.
    if (const auto changed = listWithRecorded(read(), ai)) write(*changed);
  });
}

void FileRemovedLocalAIStore::forget(const RemovedLocalAI& ai) {
  if (!validRemovedEntry(ai)) throw RemovedLocalAIStoreError::malformed();
  // Nothing to take off a list that does not name the AI, was never written or cannot be read (its
  // readers count no AI as removed): no folder is made and no lock is taken for it, so a connection
  // of an AI never removed is never refused for the list.
  const auto listed = readable();
  if (!listed || std::find(listed->begin(), listed->end(), ai) == listed->end()) return;
  namingFile(path(), [&] {
    IO::ExclusiveFileLock lock;
    lockRemovedList(root_, lock);
    // Read again, because the list may have changed before the lock was held; the first look only
    // decided whether to lock at all.
    const auto current = readable();
    if (!current) return;
    if (const auto changed = listWithForgotten(*current, ai)) write(*changed);
  });
}

// MARK: In memory

std::vector<RemovedLocalAI> InMemoryRemovedLocalAIStore::removed() {
  std::lock_guard lock(mutex_);
  return entries_;
}

void InMemoryRemovedLocalAIStore::record(const RemovedLocalAI& ai) {
  if (!validRemovedEntry(ai)) throw RemovedLocalAIStoreError::malformed();
  std::lock_guard lock(mutex_);
  // The change is made on a copy, so entries_ keeps its content if building the new list throws.
  if (auto changed = listWithRecorded(entries_, ai)) entries_ = std::move(*changed);
}

void InMemoryRemovedLocalAIStore::forget(const RemovedLocalAI& ai) {
  if (!validRemovedEntry(ai)) throw RemovedLocalAIStoreError::malformed();
  std::lock_guard lock(mutex_);
  if (auto changed = listWithForgotten(entries_, ai)) entries_ = std::move(*changed);
}

}  // namespace ZozoridOziza
