/*
 * Keeps, for each sent event, the list of recipient and delivery id pairs, either as a JSON
 * document on disk or in a map in memory. Both stores check the ids first and then apply the same
 * repeat, conflict and capacity rules under a mutex. The file store's write path runs from
 * prepareRoot through the file lock, load, the checks and encode to replaceAtomically, and each
 * step relies on the one before. Reading takes the same path only as far as load, so whatever
 * record writes must pass load's checks later.
 */
#include "ZozoridOziza/DeliveryTrackingStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace {

namespace IO = StoreFileIO;
using TrackingError = DeliveryTrackingStoreError;
using References = std::vector<OutboundDeliveryReference>;

[[noreturn]] void failTrackingStorage(int code) { throw TrackingError::storage(code); }

// The event id becomes a file name in load and replaceAtomically, which do not check it
// themselves. Both public methods therefore call this first, which keeps separators and dots out
// of the path.
bool validTrackingID(std::string_view text) { return IO::lowerHex(text, 32); }

struct PersistedTracking {
  std::int64_t version = 0;
  std::string eventID;
  References deliveries;
};

// Checks only the shape of the document; load judges the version, the ids and duplicates. A
// deliveries member that is no array raises StoredJSONDecodingError, which load lets through,
// while wrong values become `malformed`.
PersistedTracking decodePersistedTracking(const std::string& bytes) {
  const nlohmann::json document = IO::parseStoredObject(bytes, "document");
  PersistedTracking persisted;
  persisted.version = IO::storedInteger(document, "version");
  persisted.eventID = IO::storedString(document, "eventID");
  const auto& deliveries = IO::storedMember(document, "deliveries");
  if (!deliveries.is_array()) throw IO::StoredJSONDecodingError("typeMismatch: deliveries");
  for (const auto& item : deliveries) {
    if (!item.is_object()) throw IO::StoredJSONDecodingError("typeMismatch: delivery");
    persisted.deliveries.push_back({IO::storedString(item, "recipientAIID"), IO::storedString(item, "deliveryID")});
  }
  return persisted;
}

}  // namespace

// caseName() reads kind_, so kind_ must stay declared before what_. Storage with code 13 gives
// "storage: errno 13"; the other cases show their name alone.
TrackingError::DeliveryTrackingStoreError(Case kind, int code) : kind_(kind), code_(code), what_(caseName()) {
  if (kind_ == Case::storage) what_ += ": errno " + std::to_string(code_);
}

const char* TrackingError::caseName() const {
  switch (kind_) {
    case Case::storage: return "storage";
    case Case::malformed: return "malformed";
    case Case::conflictingReference: return "conflictingReference";
    case Case::capacityExceeded: return "capacityExceeded";
    case Case::insecureStorage: return "insecureStorage";
  }
  return "storage";
}

FileDeliveryTrackingStore::FileDeliveryTrackingStore(std::filesystem::path root, std::int64_t maximumFileBytes)
    : root_(std::move(root)), maximumFileBytes_(maximumFileBytes) {}

// The version written here must match the one load accepts, or the store could not read its own
// files.
std::string FileDeliveryTrackingStore::encode(std::string_view eventID, const References& references) {
  std::string out = "{\"version\":1,\"eventID\":" + IO::jsonString(eventID) + ",\"deliveries\":[";
  for (std::size_t i = 0; i < references.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"recipientAIID\":" + IO::jsonString(references[i].recipientAIID) +
           ",\"deliveryID\":" + IO::jsonString(references[i].deliveryID) + "}";
  }
  return out + "]}";
}

// mkdir makes just the last path component, so a missing parent ends as a storage error. An
// existing root is accepted at first, and the check that follows applies to old and new
// directories alike; a failed lstat also counts as insecureStorage.
void FileDeliveryTrackingStore::prepareRoot() const {
  if (::mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) failTrackingStorage(errno);
  struct stat info {};
  if (IO::lstatPath(root_, info) != 0 || !IO::isPrivateDirectory(info)) throw TrackingError::insecureStorage();
}

References FileDeliveryTrackingStore::load(std::string_view eventID) const {
  const std::filesystem::path path = root_ / (std::string(eventID) + ".json");
  auto file = IO::readPrivateFile(path, maximumFileBytes_);
  switch (file.kind) {
    case IO::PrivateFileRead::Kind::absent: return {};
    case IO::PrivateFileRead::Kind::refused: throw TrackingError::insecureStorage();
    case IO::PrivateFileRead::Kind::failed:
      // A failed lstat is the store's own storage case; reading a file that passed the checks
      // fails with the platform's reading error.
      if (file.whileReading) IO::throwFileReadError(path, file.error);
      // This call never returns, which is what keeps the case from running on into the next one.
      failTrackingStorage(file.error);
    case IO::PrivateFileRead::Kind::content: break;
  }
  PersistedTracking persisted = decodePersistedTracking(file.bytes);
  // The event id inside the document must equal the one in the file name, so a file copied to
  // another event's name is refused. A list of 256 passes, 257 is malformed.
  if (persisted.version != 1 || persisted.eventID != eventID ||
      persisted.deliveries.size() > maximumReferences) {
    throw TrackingError::malformed();
  }
  // The set holds views into persisted.deliveries, so that vector must not change while the set is
  // in use. Only delivery ids must be unique; one recipient may appear with several of them.
  std::set<std::string_view> deliveryIDs;
  for (const auto& reference : persisted.deliveries) {
    if (!validTrackingID(reference.recipientAIID) || !validTrackingID(reference.deliveryID) ||
        !deliveryIDs.insert(reference.deliveryID).second) {
      throw TrackingError::malformed();
    }
  }
  return std::move(persisted.deliveries);
}

// The temporary file sits in the root itself, so the rename stays within one directory and swaps
// the whole document at once: a reader gets the old file or the new one, never a partly written
// one.
void FileDeliveryTrackingStore::replaceAtomically(const std::string& encoded, std::string_view eventID) const {
  IO::TemporaryFile temporary(root_ / (".delivery-" + IO::uuidText() + ".tmp"));
  if (const int error = temporary.write(encoded)) failTrackingStorage(error);
  if (::rename(temporary.path().c_str(), (root_ / (std::string(eventID) + ".json")).c_str()) != 0) {
    failTrackingStorage(errno);
  }
  // Syncing the directory makes the renamed entry durable. An error here is raised although the
  // new file is already in place.
  if (const int error = IO::syncDirectory(root_, O_DIRECTORY)) failTrackingStorage(error);
}

void FileDeliveryTrackingStore::record(std::string_view eventID, std::string_view recipientAIID,
                                       std::string_view deliveryID) {
  std::lock_guard guard(operation_);
  if (!validTrackingID(eventID) || !validTrackingID(recipientAIID) || !validTrackingID(deliveryID)) throw TrackingError::malformed();
  prepareRoot();
  // The mutex covers threads sharing this object, the file lock other processes. Without it two
  // processes could load the same list, and the later rename would drop the pair the earlier one
  // added. The lock file lies in the root, so prepareRoot has to come first.
  IO::ExclusiveFileLock lock;
  if (const int error = lock.open(root_ / std::string(lockFileName))) failTrackingStorage(error);
  if (const int error = lock.lock()) failTrackingStorage(error);

  References references = load(eventID);
  // Runs before the capacity check, so repeating a recorded pair succeeds even when the list holds
  // 256.
  for (const auto& reference : references) {
    if (reference.deliveryID != deliveryID) continue;
    if (reference.recipientAIID == recipientAIID) return;
    throw TrackingError::conflictingReference();
  }
  if (references.size() >= maximumReferences) throw TrackingError::capacityExceeded();
  references.push_back({std::string(recipientAIID), std::string(deliveryID)});
  // Delivery ids are unique, so this order is total and the file's bytes don't depend on the order
  // of recording.
  std::sort(references.begin(), references.end(), [](const auto& a, const auto& b) {
    if (a.recipientAIID != b.recipientAIID) return a.recipientAIID < b.recipientAIID;
    return a.deliveryID < b.deliveryID;
  });
  const std::string encoded = encode(eventID, references);
  // load reads with the same limit, so a larger document is refused before it replaces one that
  // can still be read.
  if (static_cast<std::int64_t>(encoded.size()) > maximumFileBytes_) throw TrackingError::capacityExceeded();
  replaceAtomically(encoded, eventID);
}

// Takes no file lock, since the rename in replaceAtomically never exposes a half-written document.
// Even a read creates the root when it is absent.
References FileDeliveryTrackingStore::references(std::string_view eventID) {
  std::lock_guard guard(operation_);
  if (!validTrackingID(eventID)) throw TrackingError::malformed();
  prepareRoot();
  return load(eventID);
}

bool MemoryDeliveryTrackingStore::lowerHex(std::string_view text, std::size_t length) {
  return IO::lowerHex(text, length);
}

void MemoryDeliveryTrackingStore::record(std::string_view eventID, std::string_view recipientAIID,
                                         std::string_view deliveryID) {
  std::lock_guard guard(operation_);
  if (!validTrackingID(eventID) || !validTrackingID(recipientAIID) || !validTrackingID(deliveryID)) throw TrackingError::malformed();
  // Creates the entry for a new event, which is why the ids are checked before. An empty list
  // passes both checks below, so no empty entry stays behind.
  auto& references = records_[std::string(eventID)];
  for (const auto& reference : references) {
    if (reference.deliveryID != deliveryID) continue;
    if (reference.recipientAIID == recipientAIID) return;
    throw TrackingError::conflictingReference();
  }
  if (references.size() >= FileDeliveryTrackingStore::maximumReferences) throw TrackingError::capacityExceeded();
  references.push_back({std::string(recipientAIID), std::string(deliveryID)});
}

References MemoryDeliveryTrackingStore::references(std::string_view eventID) {
  std::lock_guard guard(operation_);
  if (!validTrackingID(eventID)) throw TrackingError::malformed();
  auto found = records_.find(eventID);
  // Returns a copy, so the caller can use it after the mutex is released.
  return found == records_.end() ? References{} : found->second;
}

}  // namespace ZozoridOziza
