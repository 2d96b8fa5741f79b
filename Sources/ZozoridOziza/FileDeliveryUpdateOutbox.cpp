/*
 * Keeps a queue of delivery updates per message on disk, and lets callers add to it, read its head
 * and mark an update as done. Each public operation takes the `operation_` mutex, prepares the
 * directory and takes the file lock, in that order, and then works on entries read by `load`. The
 * queue rules sit in `DeliveryUpdateOutboxEntry`; `stage` and `complete` write the entry back
 * through `persist` only when it reports a change. `load` checks a stored entry in full before
 * handing it on, so `heads` and `pendingCount`, which read every queue, throw if a single file is
 * malformed.
 */
#include "ZozoridOziza/FileDeliveryUpdateOutbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace {

namespace IO = StoreFileIO;
using OutboxError = DeliveryUpdateOutboxError;
using State = CorvaneRaveded::DeliveryResult::State;

[[noreturn]] void failOutboxStorage(int code) { throw OutboxError::storage(code); }

// Built by hand because a default `nlohmann::json` object would sort its members by name. An
// absent hash is left out instead of written as null; `decodeUpdate` reads both forms as no hash.
std::string encodeUpdate(const PendingDeliveryUpdate& update) {
  std::string out = "{\"messageID\":" + IO::jsonString(update.messageID) +
                    ",\"deliveryID\":" + IO::jsonString(update.deliveryID) +
                    ",\"state\":" + IO::jsonString(CorvaneRaveded::rawValue(update.state));
  if (update.outcomeHash) out += ",\"outcomeHash\":" + IO::jsonString(*update.outcomeHash);
  out += ",\"sequence\":" + std::to_string(update.sequence) +
         ",\"idempotencyKey\":" + IO::jsonString(update.idempotencyKey) + "}";
  return out;
}

// Any shape the keyed decoder would refuse is `malformed` here.
const nlohmann::json& outboxMember(const nlohmann::json& object, const char* name) {
  // The reference returned points into `object`, so it is usable only while the parsed document
  // lives.
  auto found = object.find(name);
  if (found == object.end()) throw OutboxError::malformed();
  return *found;
}

std::string outboxStringMember(const nlohmann::json& object, const char* name) {
  const auto& value = outboxMember(object, name);
  if (!value.is_string()) throw OutboxError::malformed();
  return value.get<std::string>();
}

std::uint64_t unsignedMember(const nlohmann::json& object, const char* name) {
  const auto& value = outboxMember(object, name);
  // The parser stores a whole number without a minus sign as unsigned, so 7 passes while -7, 7.0
  // and "7" are malformed.
  if (!value.is_number_unsigned()) throw OutboxError::malformed();
  return value.get<std::uint64_t>();
}

// Checks the shape only: members present, of the right type, and a known state. `load` passes the
// result to `validate` for the rules on its values.
PendingDeliveryUpdate decodeUpdate(const nlohmann::json& object) {
  if (!object.is_object()) throw OutboxError::malformed();
  PendingDeliveryUpdate update;
  update.messageID = outboxStringMember(object, "messageID");
  update.deliveryID = outboxStringMember(object, "deliveryID");
  const auto state = CorvaneRaveded::fromRawValue<State>(outboxStringMember(object, "state"));
  if (!state) throw OutboxError::malformed();
  update.state = *state;
  if (auto hash = object.find("outcomeHash"); hash != object.end() && !hash->is_null()) {
    if (!hash->is_string()) throw OutboxError::malformed();
    update.outcomeHash = hash->get<std::string>();
  }
  update.sequence = unsignedMember(object, "sequence");
  update.idempotencyKey = outboxStringMember(object, "idempotencyKey");
  return update;
}

}  // namespace

FileDeliveryUpdateOutbox::FileDeliveryUpdateOutbox(std::filesystem::path root, std::int64_t maximumFileBytes,
                                                   std::function<void()> beforeCommit)
    : root_(std::move(root)), maximumFileBytes_(maximumFileBytes), beforeCommit_(std::move(beforeCommit)) {}

// An entry with `zediSequence` 1, no last accepted update and an empty queue for message m becomes
// {"version":2,"messageID":"m","zediSequence":1,"updates":[]}.
std::string FileDeliveryUpdateOutbox::encode(std::string_view messageID, const DeliveryUpdateOutboxEntry& entry) {
  std::string out = "{\"version\":2,\"messageID\":" + IO::jsonString(messageID) +
                    ",\"zediSequence\":" + std::to_string(entry.zediSequence);
  if (entry.lastAccepted) out += ",\"lastAccepted\":" + encodeUpdate(*entry.lastAccepted);
  out += ",\"updates\":[";
  for (std::size_t i = 0; i < entry.queue.size(); ++i) {
    if (i > 0) out += ',';
    out += encodeUpdate(entry.queue[i]);
  }
  return out + "]}";
}

void FileDeliveryUpdateOutbox::prepareRoot() const {
  // `mkdir` makes only the last directory of the path, so a missing parent is an error. EEXIST is
  // let through even if the name belongs to a file or a link; the check below refuses those.
  if (::mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) failOutboxStorage(errno);
  struct stat info {};
  if (IO::lstatPath(root_, info) != 0 || !IO::isPrivateDirectory(info)) throw OutboxError::insecureStorage();
}

// Returns a default entry for a message without a file, so the first `stage` needs no special
// case. The message id becomes a file name here, which is why callers must have checked it, or
// taken it from `listMessageIDs`, beforehand.
DeliveryUpdateOutboxEntry FileDeliveryUpdateOutbox::load(std::string_view messageID) const {
  const std::filesystem::path path = root_ / (std::string(messageID) + ".json");
  struct stat info {};
  // `lstat` does not follow links, so a link with a missing target does not pass for a message
  // without a queue.
  if (const int error = IO::lstatPath(path, info)) {
    if (error == ENOENT) return {};
    failOutboxStorage(error);
  }
  auto file = IO::readPrivateFile(path, maximumFileBytes_);
  switch (file.kind) {
    case IO::PrivateFileRead::Kind::absent: return {};
    case IO::PrivateFileRead::Kind::refused: throw OutboxError::insecureStorage();
    case IO::PrivateFileRead::Kind::failed: throw OutboxError::malformed();
    case IO::PrivateFileRead::Kind::content: break;
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(file.bytes);
  } catch (const nlohmann::json::exception&) {
    throw OutboxError::malformed();
  }
  if (!document.is_object()) throw OutboxError::malformed();
  const auto& versionValue = outboxMember(document, "version");
  // An integer of any value passes at this point; that it is 2 is checked with the other
  // invariants, once the whole shape has been read.
  if (!versionValue.is_number_integer()) throw OutboxError::malformed();
  const std::string storedID = outboxStringMember(document, "messageID");
  DeliveryUpdateOutboxEntry entry;
  entry.zediSequence = unsignedMember(document, "zediSequence");
  if (auto last = document.find("lastAccepted"); last != document.end() && !last->is_null()) {
    entry.lastAccepted = decodeUpdate(*last);
  }
  const auto& updates = outboxMember(document, "updates");
  if (!updates.is_array()) throw OutboxError::malformed();
  for (const auto& item : updates) entry.queue.push_back(decodeUpdate(item));

  // The invariants of an entry, in order.
  if (!versionValue.is_number_unsigned() || versionValue.get<std::uint64_t>() != 2) throw OutboxError::malformed();
  // The id inside the file must match its name, so a queue file copied or renamed to another
  // message is not taken for that message's queue.
  if (storedID != messageID || entry.zediSequence == 0) throw OutboxError::malformed();
  if (entry.queue.size() > DeliveryUpdateOutboxEntry::maximumQueued) throw OutboxError::malformed();
  // Keys must differ within a queue because `complete` names an update by its key alone. The set
  // holds views into `entry.queue`, which must not change while the set is in use.
  std::set<std::string_view> keys;
  for (const auto& update : entry.queue) {
    MemoryDeliveryUpdateOutbox::validate(update);
    if (update.messageID != messageID) throw OutboxError::malformed();
    if (!keys.insert(update.idempotencyKey).second) throw OutboxError::malformed();
  }
  // `zediSequence` is one more than the last accepted sequence: at 4, the last accepted update has
  // 3, and a queue that is not empty must end with that same update. With nothing accepted yet it
  // must be 1 and the queue empty.
  if (!entry.lastAccepted) {
    if (entry.zediSequence != 1 || !entry.queue.empty()) throw OutboxError::malformed();
  } else {
    MemoryDeliveryUpdateOutbox::validate(*entry.lastAccepted);
    if (entry.lastAccepted->messageID != messageID || entry.lastAccepted->sequence != entry.zediSequence - 1) {
      throw OutboxError::malformed();
    }
    if (!entry.queue.empty() && !(entry.queue.back() == *entry.lastAccepted)) throw OutboxError::malformed();
  }
  // Starting from 0 rules out sequence 0. Sequences must rise but may have gaps: with
  // `zediSequence` 6, a queue of 2, 3, 5 passes, while 3, 2 fails because 2 <= 3.
  std::uint64_t previous = 0;
  for (const auto& update : entry.queue) {
    if (update.sequence >= entry.zediSequence || update.sequence <= previous) throw OutboxError::malformed();
    previous = update.sequence;
  }
  return entry;
}

// Must run under the file lock taken before the matching `load`; otherwise another process could
// write in between and its change would be overwritten.
void FileDeliveryUpdateOutbox::persist(std::string_view messageID, const DeliveryUpdateOutboxEntry& entry) const {
  const std::string encoded = encode(messageID, entry);
  // Checked before any file is made, so an entry that has grown too large leaves the stored queue
  // as it was.
  if (static_cast<std::int64_t>(encoded.size()) > maximumFileBytes_) throw OutboxError::capacityExceeded();
  // The temporary file lies in the root so that the rename stays within one file system, and it
  // ends in ".tmp" so that `listMessageIDs` passes over one left behind by a crash.
  IO::TemporaryFile temporary(root_ / (".delivery-update-" + IO::uuidText() + ".tmp"));
  if (const int error = temporary.write(encoded)) failOutboxStorage(error);
  if (beforeCommit_) beforeCommit_();
  if (::rename(temporary.path().c_str(), (root_ / (std::string(messageID) + ".json")).c_str()) != 0) {
    failOutboxStorage(errno);
  }
  // An error here comes after the rename, so the caller may see a failure although the new queue
  // is already in place; a retry must expect to find it there.
  if (const int error = IO::syncDirectory(root_, O_DIRECTORY)) failOutboxStorage(error);
}

std::vector<std::string> FileDeliveryUpdateOutbox::listMessageIDs() const {
  std::vector<std::string> names;
  if (IO::listNames(root_, names) != 0) failOutboxStorage(EIO);
  std::vector<std::string> ids;
  for (const auto& name : names) {
    // Passes over names such as ".lock" and the temporary files. What does end in ".json" has to
    // be named after a message id, or the whole listing fails instead of leaving a queue out
    // unnoticed.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (!MemoryDeliveryUpdateOutbox::lowerHex(id, 32)) throw OutboxError::malformed();
    ids.push_back(std::move(id));
  }
  return ids;
}

namespace {
// Opens and takes the outbox lock, or throws.
void takeLock(IO::ExclusiveFileLock& lock, const std::filesystem::path& root) {
  // The lock object belongs to the caller, so that the lock can be held beyond this function for
  // the rest of the operation.
  if (const int error = lock.open(root / std::string(FileDeliveryUpdateOutbox::lockFileName))) failOutboxStorage(error);
  if (const int error = lock.lock()) failOutboxStorage(error);
}
}  // namespace

PendingDeliveryUpdate FileDeliveryUpdateOutbox::stage(std::string_view messageID, std::string_view deliveryID,
                                                      State state, const std::optional<std::string>& outcomeHash) {
  // Arguments are checked before any lock or file is touched, so a malformed call has no effect on
  // the directory.
  MemoryDeliveryUpdateOutbox::validateStage(messageID, deliveryID, state, outcomeHash);
  // The mutex keeps the threads that share this object apart. Being declared before the file lock,
  // it is released after it.
  std::lock_guard guard(operation_);
  prepareRoot();
  IO::ExclusiveFileLock lock;
  takeLock(lock, root_);
  DeliveryUpdateOutboxEntry entry = load(messageID);
  PendingDeliveryUpdate result;
  // `result` is returned only once a needed write has succeeded, so an update handed back as
  // staged is already stored.
  if (entry.stage(messageID, deliveryID, state, outcomeHash, result)) persist(messageID, entry);
  return result;
}

std::vector<PendingDeliveryUpdate> FileDeliveryUpdateOutbox::heads() {
  std::lock_guard guard(operation_);
  prepareRoot();
  IO::ExclusiveFileLock lock;
  takeLock(lock, root_);
  std::vector<PendingDeliveryUpdate> heads;
  for (const auto& id : listMessageIDs()) {
    const auto entry = load(id);
    // Only the front of each queue is offered, which keeps the updates of one message in order.
    // Queues of 1, 2 and of 4 yield two heads, 1 and 4.
    if (!entry.queue.empty()) heads.push_back(entry.queue.front());
  }
  // Directory listings come in no particular order, so the heads are sorted before they are
  // returned.
  MemoryDeliveryUpdateOutbox::sortHeads(heads);
  return heads;
}

void FileDeliveryUpdateOutbox::complete(std::string_view messageID, std::string_view idempotencyKey) {
  MemoryDeliveryUpdateOutbox::validateComplete(messageID, idempotencyKey);
  std::lock_guard guard(operation_);
  prepareRoot();
  IO::ExclusiveFileLock lock;
  takeLock(lock, root_);
  DeliveryUpdateOutboxEntry entry = load(messageID);
  // The file is rewritten and not deleted, even if the queue is now empty: it still carries
  // `zediSequence` and the last accepted update, without which numbering would start afresh.
  if (entry.complete(idempotencyKey)) persist(messageID, entry);
}

std::optional<PendingDeliveryUpdate> FileDeliveryUpdateOutbox::latest(std::string_view messageID) {
  if (!MemoryDeliveryUpdateOutbox::lowerHex(messageID, 32)) throw OutboxError::malformed();
  std::lock_guard guard(operation_);
  prepareRoot();
  IO::ExclusiveFileLock lock;
  takeLock(lock, root_);
  // Reads the last accepted update and not the queue, so there is an answer even when nothing is
  // waiting.
  return load(messageID).lastAccepted;
}

std::int64_t FileDeliveryUpdateOutbox::pendingCount() {
  std::lock_guard guard(operation_);
  prepareRoot();
  IO::ExclusiveFileLock lock;
  takeLock(lock, root_);
  std::int64_t count = 0;
  // Counts all waiting updates, not only the heads: queues of 2, 0 and 3 give 5.
  for (const auto& id : listMessageIDs()) count += static_cast<std::int64_t>(load(id).queue.size());
  return count;
}

}  // namespace ZozoridOziza
