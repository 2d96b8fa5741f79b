/*
 * Keeps an ordered list of calls for each conversation, one JSON file apiece under the root.
 * Adding and dropping take the same path: mutex, root, file lock, read the whole list, change it,
 * replace the file. Reading the pending calls takes only the mutex, since the rename shows it
 * either the old list or the new one. The mutex orders threads that share this object; the file
 * lock orders other objects and processes.
 */
#include "ZozoridOziza/UnansweredCallStore.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "DevavuzIdevadid/Digest.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace {

namespace IO = StoreFileIO;

// Exactly 1,048,576 bytes still reads; a larger file is refused, which readLocked reports as
// EACCES.
constexpr std::int64_t maximumRecordBytes = 1 << 20;

[[noreturn]] void failUnanswered(int code) { throw UnansweredCallStoreError(code); }

std::string encodeCalls(std::string_view conversation, const std::vector<UnansweredCall>& calls) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& call : calls) {
    nlohmann::json item = {{"line", call.line}};
    // Left out when there is none, which storedOptionalString reads back as no value.
    if (call.requestID) item["requestID"] = *call.requestID;
    list.push_back(std::move(item));
  }
  return nlohmann::json{{"version", 1}, {"conversation", std::string(conversation)}, {"calls", std::move(list)}}.dump();
}

}  // namespace

UnansweredCallStoreError::UnansweredCallStoreError(int code)
    : code_(code), what_("storage: errno " + std::to_string(code)) {}

UnansweredCallStore::UnansweredCallStore(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path UnansweredCallStore::fileOf(std::string_view conversation) const {
  // The digest gives a name of fixed length without separators, even for a conversation such as
  // "a/b".
  return root_ / (DevavuzIdevadid::sha256Hex(conversation) + ".json");
}

std::vector<UnansweredCall> UnansweredCallStore::readLocked(std::string_view conversation) const {
  const auto file = IO::readPrivateFile(fileOf(conversation), maximumRecordBytes);
  if (file.kind == IO::PrivateFileRead::Kind::absent) return {};
  // A refusal carries error number 0, so EACCES stands in for it.
  if (file.kind != IO::PrivateFileRead::Kind::content) failUnanswered(file.kind == IO::PrivateFileRead::Kind::refused ? EACCES : file.error);
  std::vector<UnansweredCall> calls;
  try {
    const nlohmann::json document = IO::parseStoredObject(file.bytes, "record");
    // A digest names the file: the record says whose it is.
    if (IO::storedInteger(document, "version") != 1 || IO::storedString(document, "conversation") != conversation) {
      return {};
    }
    const auto& list = IO::storedMember(document, "calls");
    if (!list.is_array()) return {};
    for (const auto& item : list) {
      // An entry that is not an object is skipped alone, whereas an object without a "line" throws
      // and empties the whole result.
      if (!item.is_object()) continue;
      calls.push_back({IO::storedString(item, "line"), IO::storedOptionalString(item, "requestID")});
    }
  } catch (const IO::StoredJSONDecodingError&) {
    return {};
  }
  return calls;
}

void UnansweredCallStore::writeLocked(std::string_view conversation, const std::vector<UnansweredCall>& calls) const {
  const std::filesystem::path target = fileOf(conversation);
  // An empty list is stored as no file, which readLocked reads back as empty.
  if (calls.empty()) {
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) failUnanswered(errno);
  } else {
    // Placed in the root itself because rename replaces the target in one step only within a file
    // system.
    IO::TemporaryFile temporary(root_ / (".unanswered-" + IO::uuidText() + ".tmp"));
    if (const int error = temporary.write(encodeCalls(conversation, calls))) failUnanswered(error);
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) failUnanswered(errno);
  }
  // Runs after the unlink or rename, so a failure here is thrown although the change is already
  // visible.
  if (const int error = IO::syncDirectory(root_)) failUnanswered(error);
}

void UnansweredCallStore::add(std::string_view conversation, const UnansweredCall& call) {
  std::lock_guard guard(operation_);
  // The lock file lives in the root, so the root must exist first.
  if (const int error = IO::preparePrivateRoot(root_)) failUnanswered(error);
  IO::ExclusiveFileLock lock;
  if (const int error = lock.open(root_ / std::string(lockFileName))) failUnanswered(error);
  if (const int error = lock.lock()) failUnanswered(error);
  // Read under the file lock: two processes that both started from [a] would otherwise each write
  // their own list and lose one call.
  std::vector<UnansweredCall> calls = readLocked(conversation);
  calls.push_back(call);
  writeLocked(conversation, calls);
}

std::vector<UnansweredCall> UnansweredCallStore::pending(std::string_view conversation) const {
  std::lock_guard guard(operation_);
  // Creates nothing: a missing root reads as an absent file and gives an empty list.
  return readLocked(conversation);
}

void UnansweredCallStore::drop(std::string_view conversation, const std::vector<UnansweredCall>& read) {
  if (read.empty()) return;
  std::lock_guard guard(operation_);
  if (const int error = IO::preparePrivateRoot(root_)) failUnanswered(error);
  IO::ExclusiveFileLock lock;
  if (const int error = lock.open(root_ / std::string(lockFileName))) failUnanswered(error);
  if (const int error = lock.lock()) failUnanswered(error);
  std::vector<UnansweredCall> calls = readLocked(conversation);
  const std::size_t before = calls.size();
  for (const auto& done : read) {
    // Each entry removes one equal call: [a, a, b] after dropping [a] leaves [a, b], and calls
    // added since the caller's read stay.
    if (const auto found = std::find(calls.begin(), calls.end(), done); found != calls.end()) calls.erase(found);
  }
  if (calls.size() != before) writeLocked(conversation, calls);
}

}  // namespace ZozoridOziza
