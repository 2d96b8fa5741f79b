/*
 * Keeps sealed envelopes under their request ID, so that a repeated save returns the first ones
 * instead of storing new ones. The file store holds one JSON record per request in a private
 * directory and writes it through a temporary file that is linked or renamed into place. A record
 * starts unpublished; markPublishing clears that flag, and from then on the two release methods
 * leave it alone. Pruning and quarantine reduce a record to a tombstone, marked expired and
 * without envelopes. Records change only under both the mutex and the lock file, taken in that
 * order. The memory store answers the same calls from a map.
 */
#include "ZozoridOziza/OutboundRequestStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace {

namespace IO = StoreFileIO;
using RequestStoreError = OutboundRequestStoreError;
using Envelopes = std::vector<SealedRavededEnvelope>;

// How many seconds a record's createdAt may lie ahead of the clock before loadRecord calls it
// malformed. With the clock at 1000, 1300 passes and 1301 does not.
constexpr std::int64_t kFutureSkewSeconds = 300;

[[noreturn]] void failRequestStorage(int code) { throw RequestStoreError::storage(code); }

// Lengths of 22 and 128 are both allowed. The ranges are compared directly, so the answer does not
// depend on the locale, as it would with isalnum.
bool validIdempotencyKey(std::string_view key) {
  if (key.size() < 22 || key.size() > 128) return false;
  for (const char c : key) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The record as the keyed decoder reads it: required members with their types, unknown ones ignored.
struct PersistedRequest {
  std::int64_t version = 0;
  std::string requestID;
  std::string fingerprint;
  std::uint64_t createdAt = 0;
  Envelopes envelopes;
  bool expired = false;
  // Set by saveIfAbsent and cleared by markPublishing. A record without the member reads as false,
  // that is, as already published.
  bool unpublished = false;
  // False once a payload was not canonical base64. Decoding still goes on, so loadRecord can
  // report an expired record as expired before it objects to the payload, and pruning or
  // quarantine can still compact the record.
  bool payloadsDecoded = true;
};

// Settles shape and types only. The version number, the form of the IDs and the age are left to
// the callers, which do not all apply the same rules.
PersistedRequest decodePersistedRequest(const std::string& bytes) {
  const nlohmann::json document = IO::parseStoredObject(bytes, "record");
  PersistedRequest persisted;
  const auto& version = IO::storedMember(document, "version");
  if (!version.is_number_integer()) throw IO::StoredJSONDecodingError("typeMismatch: version");
  // A value above INT64_MAX is clamped, because the conversion would turn it negative:
  // 18446744073709551615 would become -1. The callers accept version 1 only, so a clamped number
  // is still refused, as malformed.
  persisted.version = version.is_number_unsigned() && version.get<std::uint64_t>() > INT64_MAX
                          ? INT64_MAX
                          : version.get<std::int64_t>();
  persisted.requestID = IO::storedString(document, "requestID");
  persisted.fingerprint = IO::storedString(document, "fingerprint");
  const auto& createdAt = IO::storedMember(document, "createdAt");
  // The JSON library marks a non-negative integer as unsigned when parsing it, so this test
  // refuses negative numbers and fractions.
  if (!createdAt.is_number_unsigned()) throw IO::StoredJSONDecodingError("typeMismatch: createdAt");
  persisted.createdAt = createdAt.get<std::uint64_t>();
  const auto& envelopes = IO::storedMember(document, "envelopes");
  if (!envelopes.is_array()) throw IO::StoredJSONDecodingError("typeMismatch: envelopes");
  for (const auto& item : envelopes) {
    if (!item.is_object()) throw IO::StoredJSONDecodingError("typeMismatch: envelope");
    SealedRavededEnvelope envelope;
    envelope.eventID = IO::storedString(item, "eventID");
    envelope.recipientAIID = IO::storedOptionalString(item, "recipientAIID");
    const std::string payload = IO::storedString(item, "payload");
    envelope.toDevice = IO::storedString(item, "toDevice");
    envelope.idempotencyKey = IO::storedString(item, "idempotencyKey");
    if (auto bytes = CorvaneRaveded::CanonicalBase64::decode(payload)) {
      envelope.payload = std::move(*bytes);
    } else {
      persisted.payloadsDecoded = false;
    }
    persisted.envelopes.push_back(std::move(envelope));
  }
  // Both flags may be missing or null and then keep their default of false. encode relies on this
  // when it leaves out an unpublished flag that is false.
  if (auto expired = document.find("expired"); expired != document.end() && !expired->is_null()) {
    if (!expired->is_boolean()) throw IO::StoredJSONDecodingError("typeMismatch: expired");
    persisted.expired = expired->get<bool>();
  }
  if (auto unpublished = document.find("unpublished"); unpublished != document.end() && !unpublished->is_null()) {
    if (!unpublished->is_boolean()) throw IO::StoredJSONDecodingError("typeMismatch: unpublished");
    persisted.unpublished = unpublished->get<bool>();
  }
  return persisted;
}

// Reads a whole request file that the caller has already examined; a failure to read it is the
// platform's reading error, passed on unchanged.
std::string readRequestFile(const std::filesystem::path& path, std::int64_t maximumBytes) {
  auto file = IO::readPrivateFile(path, maximumBytes);
  switch (file.kind) {
    // Absence is an error here, unlike in loadRecord: the caller has just seen the file, so it
    // vanished in between.
    case IO::PrivateFileRead::Kind::absent: IO::throwFileReadError(path, ENOENT);
    case IO::PrivateFileRead::Kind::refused: throw RequestStoreError::insecureStorage();
    case IO::PrivateFileRead::Kind::failed: IO::throwFileReadError(path, file.error);
    case IO::PrivateFileRead::Kind::content: break;
  }
  return std::move(file.bytes);
}

// The name ".json" by itself does not count; at least one character must come before the suffix.
bool endsWithJSON(const std::string& name) {
  return name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

}  // namespace

// what_ is filled from caseName(), which reads kind_, so kind_ has to be initialised first; the
// order of declaration in the class decides that, not the order of this list. Storage errors add
// their code, as in "storage: errno 28".
RequestStoreError::OutboundRequestStoreError(Case kind, int code) : kind_(kind), code_(code), what_(caseName()) {
  if (kind_ == Case::storage) what_ += ": errno " + std::to_string(code_);
}

const char* RequestStoreError::caseName() const {
  switch (kind_) {
    case Case::storage: return "storage";
    case Case::malformed: return "malformed";
    case Case::conflictingRequest: return "conflictingRequest";
    case Case::capacityExceeded: return "capacityExceeded";
    case Case::expiredRequest: return "expiredRequest";
    case Case::insecureStorage: return "insecureStorage";
  }
  return "storage";
}

// MARK: Shared rules

bool MemoryOutboundRequestStore::lowerHex(std::string_view text, std::size_t length) {
  return IO::lowerHex(text, length);
}

// The rules both stores apply before saving, and the file store again on loading. A request has 1
// to 64 envelopes, which all carry the event ID of the first, and a payload holds 1 to 1048576
// bytes. The first breach throws malformed, with no hint of which rule it was.
void MemoryOutboundRequestStore::validate(std::string_view requestID, std::string_view fingerprint,
                                          const Envelopes& envelopes) {
  if (!lowerHex(requestID, 32) || !lowerHex(fingerprint, 64)) throw RequestStoreError::malformed();
  if (envelopes.empty() || envelopes.size() > 64) throw RequestStoreError::malformed();
  for (const auto& envelope : envelopes) {
    if (envelope.eventID != envelopes.front().eventID || !lowerHex(envelope.eventID, 32)) throw RequestStoreError::malformed();
    if (envelope.recipientAIID && !lowerHex(*envelope.recipientAIID, 32)) throw RequestStoreError::malformed();
    if (!lowerHex(envelope.toDevice, 32)) throw RequestStoreError::malformed();
    if (envelope.payload.empty() || envelope.payload.size() > 1048576) throw RequestStoreError::malformed();
    if (!validIdempotencyKey(envelope.idempotencyKey)) throw RequestStoreError::malformed();
  }
}

// MARK: File store

FileOutboundRequestStore::FileOutboundRequestStore(std::filesystem::path root, std::int64_t maximumFileBytes,
                                                   std::int64_t maximumTotalBytes, std::uint64_t retentionSeconds,
                                                   Clock now)
    : root_(std::move(root)),
      maximumFileBytes_(maximumFileBytes),
      maximumTotalBytes_(maximumTotalBytes),
      retentionSeconds_(retentionSeconds),
      now_(std::move(now)) {}

// An empty clock means the system's. A time before 1970 becomes 0, because the cast would
// otherwise make it a huge unsigned number and stored records would look long past their
// retention.
std::uint64_t FileOutboundRequestStore::currentTime() const {
  const std::int64_t seconds =
      now_ ? now_()
           : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The inverse of decodePersistedRequest. An envelope without a recipient is written without
// recipientAIID, and that gap is what quarantineLegacyUnbound looks for later. With no envelopes
// and expired set, the result is a tombstone: "envelopes":[] followed by "expired":true.
std::string FileOutboundRequestStore::encode(std::string_view requestID, std::string_view fingerprint,
                                             std::uint64_t createdAt, const Envelopes& envelopes, bool expired,
                                             bool unpublished) {
  std::string out = "{\"version\":1,\"requestID\":" + IO::jsonString(requestID) +
                    ",\"fingerprint\":" + IO::jsonString(fingerprint) + ",\"createdAt\":" + std::to_string(createdAt) +
                    ",\"envelopes\":[";
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    const auto& envelope = envelopes[i];
    if (i > 0) out += ',';
    out += "{\"eventID\":" + IO::jsonString(envelope.eventID);
    if (envelope.recipientAIID) out += ",\"recipientAIID\":" + IO::jsonString(*envelope.recipientAIID);
    out += ",\"payload\":" + IO::jsonString(CorvaneRaveded::CanonicalBase64::encode(envelope.payload));
    out += ",\"toDevice\":" + IO::jsonString(envelope.toDevice);
    out += ",\"idempotencyKey\":" + IO::jsonString(envelope.idempotencyKey) + "}";
  }
  out += std::string("],\"expired\":") + (expired ? "true" : "false");
  if (unpublished) out += ",\"unpublished\":true";
  out += "}";
  return out;
}

// Has to run before withExclusiveLock, because the lock file lies in this directory. A missing
// directory is created, while something else at that path, or a directory of another owner, is
// refused.
void FileOutboundRequestStore::prepareRoot() const {
  struct stat info {};
  if (const int error = IO::lstatPath(root_, info)) {
    if (error != ENOENT) failRequestStorage(error);
    if (const int created = IO::createPrivateDirectories(root_)) {
      throw std::filesystem::filesystem_error("creating the outbound request directory", root_,
                                              std::error_code(created, std::generic_category()));
    }
  } else if (!IO::isOwnedDirectory(info)) {
    throw RequestStoreError::insecureStorage();
  }
  // An owned directory with a wider mode is narrowed rather than refused. The second lstat then
  // confirms what actually stands at the path, since it may have changed after the first look.
  if (::chmod(root_.c_str(), 0700) != 0) throw RequestStoreError::insecureStorage();
  if (IO::lstatPath(root_, info) != 0 || !IO::isPrivateDirectory(info)) throw RequestStoreError::insecureStorage();
}

// The lock file keeps other processes out, while operation_, which the callers already hold,
// orders the threads sharing this object. The lock object lives until body has returned or thrown,
// so whatever body reads, decides and writes belongs to one locked step.
template <class Body>
auto FileOutboundRequestStore::withExclusiveLock(Body body) const {
  IO::ExclusiveFileLock lock;
  if (const int error = lock.open(root_ / std::string(lockFileName))) failRequestStorage(error);
  struct stat info {};
  // The open descriptor is examined, not the path, so the file checked is the very file that gets
  // locked.
  if (::fstat(lock.descriptor(), &info) != 0 || !IO::isPrivateRegular(info)) throw RequestStoreError::insecureStorage();
  if (const int error = lock.lock()) failRequestStorage(error);
  return body();
}

// Returns nothing only when the file is absent; a record that fails a check throws. load calls
// this without the lock file, which works because records are put in place whole, by link or
// rename.
std::optional<FileOutboundRequestStore::Record> FileOutboundRequestStore::loadRecord(
    std::string_view requestID) const {
  if (!MemoryOutboundRequestStore::lowerHex(requestID, 32)) throw RequestStoreError::malformed();
  prepareRoot();
  const std::filesystem::path path = root_ / (std::string(requestID) + ".json");
  auto file = IO::readPrivateFile(path, maximumFileBytes_);
  switch (file.kind) {
    case IO::PrivateFileRead::Kind::absent: return std::nullopt;
    case IO::PrivateFileRead::Kind::refused: throw RequestStoreError::insecureStorage();
    case IO::PrivateFileRead::Kind::failed:
      // A failed lstat is the store's own storage case; reading a file that passed the checks
      // fails with the platform's reading error.
      if (file.whileReading) IO::throwFileReadError(path, file.error);
      failRequestStorage(file.error);
    case IO::PrivateFileRead::Kind::content: break;
  }
  const PersistedRequest persisted = decodePersistedRequest(file.bytes);
  // The ID inside has to match the name the file was opened by, so a record copied to another
  // request's name is not taken for that request.
  if (persisted.version != 1 || persisted.requestID != requestID) throw RequestStoreError::malformed();
  const std::uint64_t now = currentTime();
  if (persisted.createdAt > now + kFutureSkewSeconds) throw RequestStoreError::malformed();
  // Expiry is tested before the contents, because a tombstone has no envelopes and validate would
  // report it as malformed instead of expired.
  if (persisted.expired) throw RequestStoreError::expiredRequest();
  // The first comparison keeps the unsigned subtraction from wrapping when createdAt lies slightly
  // ahead of the clock. With a retention of 100 and createdAt 1000, the record still loads at 1100
  // and is expired at 1101.
  if (now > persisted.createdAt && now - persisted.createdAt > retentionSeconds_) throw RequestStoreError::expiredRequest();
  if (!MemoryOutboundRequestStore::lowerHex(persisted.fingerprint, 64)) throw RequestStoreError::malformed();
  if (!persisted.payloadsDecoded) throw RequestStoreError::malformed();
  // This also guarantees at least one envelope, which markPublishing and releaseUnpublished rely
  // on when they call front() untested.
  MemoryOutboundRequestStore::validate(persisted.requestID, persisted.fingerprint, persisted.envelopes);
  return Record{persisted.fingerprint, persisted.envelopes, persisted.createdAt, persisted.unpublished};
}

// Answers by ID alone, whatever fingerprint the record was saved with; the overload below is the
// one that notices a reused ID.
std::optional<Envelopes> FileOutboundRequestStore::load(std::string_view requestID) {
  std::lock_guard guard(operation_);
  auto record = loadRecord(requestID);
  if (!record) return std::nullopt;
  return std::move(record->envelopes);
}

std::optional<Envelopes> FileOutboundRequestStore::load(std::string_view requestID, std::string_view fingerprint) {
  std::lock_guard guard(operation_);
  auto record = loadRecord(requestID);
  if (!record) return std::nullopt;
  // The same ID with another fingerprint stands for a different request, so its envelopes are not
  // handed out.
  if (record->fingerprint != fingerprint) throw RequestStoreError::conflictingRequest();
  return std::move(record->envelopes);
}

// The first save wins. A repeat with the same fingerprint gets the stored envelopes, which may
// differ from those passed in, so the caller has to go on with the returned ones. An expired
// record makes loadRecord throw and is not replaced, so its ID stays used up.
Envelopes FileOutboundRequestStore::saveIfAbsent(std::string_view requestID, std::string_view fingerprint,
                                                 const Envelopes& envelopes) {
  std::lock_guard guard(operation_);
  MemoryOutboundRequestStore::validate(requestID, fingerprint, envelopes);
  // Encoding comes before the lock, which keeps the locked step short; createdAt is therefore the
  // time before any wait for the lock.
  const std::string encoded = encode(requestID, fingerprint, currentTime(), envelopes, false, true);
  if (static_cast<std::int64_t>(encoded.size()) > maximumFileBytes_) throw RequestStoreError::malformed();
  prepareRoot();
  return withExclusiveLock([&] {
    if (auto record = loadRecord(requestID)) {
      if (record->fingerprint != fingerprint) throw RequestStoreError::conflictingRequest();
      return std::move(record->envelopes);
    }
    // Pruning runs before the count, so that the room old envelopes take up is available to the
    // new request.
    pruneExpired();
    const std::int64_t stored = storedByteCount();
    // An exact fit is allowed: with a limit of 1000 and 900 bytes stored, a record of 100 bytes is
    // saved and one of 101 is not.
    if (stored + static_cast<std::int64_t>(encoded.size()) > maximumTotalBytes_) throw RequestStoreError::capacityExceeded();
    return saveLocked(encoded, requestID, fingerprint, envelopes);
  });
}

// Needs the lock held. link is used because it fails when the target exists, where rename would
// overwrite it; a record that turned up after the caller's look-up is thus kept and answered with,
// under the same fingerprint rule.
Envelopes FileOutboundRequestStore::saveLocked(const std::string& encoded, std::string_view requestID,
                                               std::string_view fingerprint, const Envelopes& envelopes) const {
  IO::TemporaryFile temporary(root_ / (".outbound-" + IO::uuidText() + ".tmp"));
  if (const int error = temporary.write(encoded)) failRequestStorage(error);
  const std::filesystem::path target = root_ / (std::string(requestID) + ".json");
  if (::link(temporary.path().c_str(), target.c_str()) != 0) {
    const int error = errno;
    if (error != EEXIST) failRequestStorage(error);
    auto record = loadRecord(requestID);
    // The record was there for link but is gone for the read, so the failure of link itself is
    // reported.
    if (!record) failRequestStorage(EEXIST);
    if (record->fingerprint != fingerprint) throw RequestStoreError::conflictingRequest();
    return std::move(record->envelopes);
  }
  // Makes the new directory entry durable. If this throws, the record is already in place, and a
  // repeated save finds it and returns its envelopes.
  if (const int error = IO::syncDirectory(root_)) failRequestStorage(error);
  return envelopes;
}

// Needs the lock held. rename swaps the file in one step, so a load running without the lock file
// sees the old record or the new one, but never a part of either. The target also gets a new
// modification time, from which pruneExpired measures age.
void FileOutboundRequestStore::replaceLocked(const std::string& encoded, const std::filesystem::path& target) const {
  IO::TemporaryFile temporary(root_ / (".compact-" + IO::uuidText() + ".tmp"));
  if (const int error = temporary.write(encoded)) failRequestStorage(error);
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) failRequestStorage(errno);
  if (const int error = IO::syncDirectory(root_)) failRequestStorage(error);
}

// Old records become tombstones instead of being deleted: the ID stays known, and a late repeat
// gets expiredRequest rather than a fresh save. Age is taken from the file's modification time,
// which spares reading recent files; since markPublishing renews that time, a record can be
// expired for loadRecord before it is compacted here.
void FileOutboundRequestStore::pruneExpired() const {
  // Computed in floating point, because a retention longer than the current time would wrap in
  // unsigned arithmetic. At time 1000 with a retention of 5000 the cutoff is -4000.
  const double cutoff = static_cast<double>(currentTime()) - static_cast<double>(retentionSeconds_);
  std::vector<std::string> names;
  if (const int error = IO::listNames(root_, names)) {
    throw std::filesystem::filesystem_error("listing the outbound requests", root_, std::error_code(error, std::generic_category()));
  }
  for (const auto& name : names) {
    if (!endsWithJSON(name)) continue;
    const std::filesystem::path path = root_ / name;
    struct stat info {};
    // An entry that is not a private regular file is only passed over here; storedByteCount, which
    // saveIfAbsent calls next, refuses it.
    if (IO::lstatPath(path, info) != 0 || !IO::isPrivateRegular(info)) continue;
    if (!(static_cast<double>(info.st_mtim.tv_sec) < cutoff)) continue;
    // Read without the usual size limit, so that an old record above maximumFileBytes_ can be
    // compacted before storedByteCount would object to its size. A record that cannot be decoded
    // throws and ends the save that asked for the pruning.
    const PersistedRequest persisted = decodePersistedRequest(readRequestFile(path, INT64_MAX));
    if (persisted.version != 1 || !MemoryOutboundRequestStore::lowerHex(persisted.requestID, 32) ||
        !MemoryOutboundRequestStore::lowerHex(persisted.fingerprint, 64)) {
      throw RequestStoreError::malformed();
    }
    // Already a tombstone; writing it again would save no room.
    if (persisted.expired) continue;
    replaceLocked(encode(persisted.requestID, persisted.fingerprint, persisted.createdAt, {}, true), path);
  }
}

// Counts tombstones along with live records, since they take up room too. An entry it cannot vouch
// for throws instead of being skipped, because the total would otherwise come out too low.
std::int64_t FileOutboundRequestStore::storedByteCount() const {
  std::vector<std::string> names;
  if (const int error = IO::listNames(root_, names)) {
    throw std::filesystem::filesystem_error("listing the outbound requests", root_, std::error_code(error, std::generic_category()));
  }
  std::int64_t total = 0;
  for (const auto& name : names) {
    if (!endsWithJSON(name)) continue;
    struct stat info {};
    if (IO::lstatPath(root_ / name, info) != 0 || !IO::isPrivateRegular(info)) throw RequestStoreError::insecureStorage();
    if (info.st_size < 0 || info.st_size > maximumFileBytes_) throw RequestStoreError::capacityExceeded();
    // Comparing with what is left avoids an overflow in the sum. With a limit of 1000 and 900
    // already counted, a file of 101 bytes throws and one of 100 is added.
    if (info.st_size > maximumTotalBytes_ - total) throw RequestStoreError::capacityExceeded();
    total += info.st_size;
  }
  return total;
}

// Turns a record into a tombstone if at least one envelope names no recipient, and returns true
// only when this call did so. It does without loadRecord, whose checks would throw for a record
// past its retention or with an undecodable payload; such a record can still be quarantined here.
bool FileOutboundRequestStore::quarantineLegacyUnbound(std::string_view requestID) {
  std::lock_guard guard(operation_);
  if (!MemoryOutboundRequestStore::lowerHex(requestID, 32)) throw RequestStoreError::malformed();
  prepareRoot();
  return withExclusiveLock([&] {
    const std::filesystem::path path = root_ / (std::string(requestID) + ".json");
    struct stat info {};
    if (const int error = IO::lstatPath(path, info)) {
      if (error == ENOENT) return false;
      failRequestStorage(error);
    }
    if (!IO::isPrivateRegular(info) || info.st_size > maximumFileBytes_) throw RequestStoreError::insecureStorage();
    const PersistedRequest persisted = decodePersistedRequest(readRequestFile(path, maximumFileBytes_));
    if (persisted.version != 1 || persisted.requestID != requestID ||
        !MemoryOutboundRequestStore::lowerHex(persisted.fingerprint, 64)) {
      throw RequestStoreError::malformed();
    }
    if (persisted.expired) return false;
    bool unbound = false;
    for (const auto& envelope : persisted.envelopes) unbound = unbound || !envelope.recipientAIID;
    if (!unbound) return false;
    // Fingerprint and createdAt are carried over and only the envelopes are dropped. Later loads
    // of this ID throw expiredRequest.
    replaceLocked(encode(persisted.requestID, persisted.fingerprint, persisted.createdAt, {}, true), path);
    return true;
  });
}

// Belongs before the envelopes are sent: while the flag is set, releaseAbandonedPreparations may
// delete the record, and a repeat of the request would then be stored with new envelopes. False
// means there is no record, or it holds another event, and nothing was changed.
bool FileOutboundRequestStore::markPublishing(std::string_view requestID, std::string_view eventID) {
  std::lock_guard guard(operation_);
  prepareRoot();
  return withExclusiveLock([&] {
    const auto record = loadRecord(requestID);
    if (!record || record->envelopes.front().eventID != eventID) return false;
    // A repeated call finds the flag cleared and returns true without writing. The rewrite keeps
    // createdAt, so retention still counts from the first save.
    if (record->unpublished) {
      replaceLocked(encode(requestID, record->fingerprint, record->createdAt, record->envelopes, false),
                    root_ / (std::string(requestID) + ".json"));
    }
    return true;
  });
}

// Deletes the file outright and leaves no tombstone, so the same ID can be saved again, even with
// another fingerprint. Once markPublishing has succeeded, this returns false and the record stays.
bool FileOutboundRequestStore::releaseUnpublished(std::string_view requestID, std::string_view eventID) {
  std::lock_guard guard(operation_);
  prepareRoot();
  return withExclusiveLock([&] {
    const auto record = loadRecord(requestID);
    if (!record || !record->unpublished || record->envelopes.front().eventID != eventID) return false;
    // The ID is fit for use in a path here, because loadRecord has checked that it is 32 lowercase
    // hex digits.
    if (::unlink((root_ / (std::string(requestID) + ".json")).c_str()) != 0) failRequestStorage(errno);
    if (const int error = IO::syncDirectory(root_)) failRequestStorage(error);
    return true;
  });
}

// Removes records still marked unpublished, whoever saved them. It must therefore not run while a
// request is between saveIfAbsent and markPublishing, or that record goes too and markPublishing
// answers false. Temporary files are cleared as well but are not part of the returned count.
std::size_t FileOutboundRequestStore::releaseAbandonedPreparations() {
  std::lock_guard guard(operation_);
  // No store yet: nothing to let go, and nothing made for it.
  struct stat rootInfo {};
  if (IO::lstatPath(root_, rootInfo) == ENOENT) return 0;
  prepareRoot();
  return withExclusiveLock([&] {
    std::vector<std::string> names;
    if (const int error = IO::listNames(root_, names)) failRequestStorage(error);
    std::size_t released = 0;
    bool changed = false;
    for (const auto& name : names) {
      const std::filesystem::path path = root_ / name;
      // Every writer holds the lock while its temporary file exists: one found under it is a killed
      // writer's.
      const bool leftover = name.ends_with(".tmp") && (name.starts_with(".compact-") || name.starts_with(".outbound-"));
      if (leftover) {
        // A file that is already gone is as good as removed; other failures end the sweep.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) failRequestStorage(errno);
        changed = true;
        continue;
      }
      if (!endsWithJSON(name)) continue;
      struct stat info {};
      if (IO::lstatPath(path, info) != 0 || !IO::isPrivateRegular(info) || info.st_size > maximumFileBytes_) continue;
      PersistedRequest persisted;
      try {
        persisted = decodePersistedRequest(readRequestFile(path, maximumFileBytes_));
      } catch (...) {
        continue;  // not this store's to judge here: the call that meets it says what it is
      }
      // Age plays no part: an unpublished record past its retention is released too. The name has
      // to match the ID inside, so a copy under a different name is left where it is.
      if (persisted.version != 1 || persisted.expired || !persisted.unpublished ||
          name != persisted.requestID + ".json") {
        continue;
      }
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) failRequestStorage(errno);
      changed = true;
      ++released;
    }
    // One directory sync covers the whole batch of removals, and a sweep that removed nothing does
    // without it.
    if (changed) {
      if (const int error = IO::syncDirectory(root_)) failRequestStorage(error);
    }
    return released;
  });
}

// MARK: In-memory twin

std::optional<Envelopes> MemoryOutboundRequestStore::load(std::string_view requestID) {
  std::lock_guard guard(operation_);
  if (!lowerHex(requestID, 32)) throw RequestStoreError::malformed();
  auto found = entries_.find(requestID);
  if (found == entries_.end()) return std::nullopt;
  return found->second.envelopes;
}

std::optional<Envelopes> MemoryOutboundRequestStore::load(std::string_view requestID, std::string_view fingerprint) {
  std::lock_guard guard(operation_);
  if (!lowerHex(requestID, 32) || !lowerHex(fingerprint, 64)) throw RequestStoreError::malformed();
  auto found = entries_.find(requestID);
  if (found == entries_.end()) return std::nullopt;
  if (found->second.fingerprint != fingerprint) throw RequestStoreError::conflictingRequest();
  return found->second.envelopes;
}

Envelopes MemoryOutboundRequestStore::saveIfAbsent(std::string_view requestID, std::string_view fingerprint,
                                                   const Envelopes& envelopes) {
  // load takes the mutex itself and has let go of it before the guard below takes it again. A
  // known request is answered here, before the new envelopes are looked at.
  if (auto stored = load(requestID, fingerprint)) return std::move(*stored);
  std::lock_guard guard(operation_);
  validate(requestID, fingerprint, envelopes);
  // One operation at a time: a save that raced in between the look-up and here keeps its envelopes.
  auto [entry, inserted] = entries_.try_emplace(std::string(requestID), Entry{std::string(fingerprint), envelopes, true});
  // try_emplace leaves an existing entry as it is, so after a lost race the fingerprint has to be
  // compared again before the stored envelopes are returned.
  if (!inserted && entry->second.fingerprint != fingerprint) throw RequestStoreError::conflictingRequest();
  return entry->second.envelopes;
}

bool MemoryOutboundRequestStore::quarantineLegacyUnbound(std::string_view requestID) {
  std::lock_guard guard(operation_);
  if (!lowerHex(requestID, 32)) throw RequestStoreError::malformed();
  auto found = entries_.find(requestID);
  if (found == entries_.end()) return false;
  bool unbound = false;
  for (const auto& envelope : found->second.envelopes) unbound = unbound || !envelope.recipientAIID;
  if (!unbound) return false;
  // The entry itself stays, so its ID remains taken and a save under another fingerprint still
  // conflicts.
  found->second.envelopes.clear();
  return true;
}

bool MemoryOutboundRequestStore::markPublishing(std::string_view requestID, std::string_view eventID) {
  std::lock_guard guard(operation_);
  if (!lowerHex(requestID, 32)) throw RequestStoreError::malformed();
  auto found = entries_.find(requestID);
  // A quarantined entry has no envelopes, so emptiness is tested before front() is called.
  if (found == entries_.end() || found->second.envelopes.empty() || found->second.envelopes.front().eventID != eventID) {
    return false;
  }
  found->second.unpublished = false;
  return true;
}

std::size_t MemoryOutboundRequestStore::releaseAbandonedPreparations() {
  std::lock_guard guard(operation_);
  // std::erase_if returns the number of entries it removed, which is the count the caller gets.
  return std::erase_if(entries_, [](const auto& entry) { return entry.second.unpublished; });
}

bool MemoryOutboundRequestStore::releaseUnpublished(std::string_view requestID, std::string_view eventID) {
  std::lock_guard guard(operation_);
  if (!lowerHex(requestID, 32)) throw RequestStoreError::malformed();
  auto found = entries_.find(requestID);
  if (found == entries_.end() || !found->second.unpublished || found->second.envelopes.empty() ||
      found->second.envelopes.front().eventID != eventID) {
    return false;
  }
  // With the entry gone, the ID is free for a new save, under another fingerprint if need be.
  entries_.erase(found);
  return true;
}

}  // namespace ZozoridOziza
