/*
 * Keeps one small JSON file per rejected envelope, named after the envelope ID, in a private
 * directory. An envelope enters as pending through quarantine, is listed by pending and turns
 * acknowledged through markAcknowledged; acknowledged records stay until a new one needs their
 * place. The two writing methods hold a lock file around their read, decision and write. The
 * reading methods take no lock and rely on files being replaced by rename.
 */
#include "ZozoridOziza/RejectedEnvelopeStore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "CorvaneRaveded/PlatformPaths.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace {

namespace IO = StoreFileIO;
using CorvaneRaveded::JSONValue;
using RejectedStoreError = RejectedEnvelopeStoreError;

// The hex fields of a record take 3 * 32 + 64 = 160 characters and the other values are short, so
// a record written by encode fits well within this bound.
constexpr std::int64_t kMaximumRecordBytes = 4096;

// Being noreturn, it can end a switch case or a branch without a break or return after it.
[[noreturn]] void failRejectedStorage(int code) { throw RejectedStoreError::storage(code); }

// IDs become file names, so the public methods run this check before they join an ID to root_.
bool validRejectedID(std::string_view text) { return IO::lowerHex(text, 32); }
bool validRejectedHash(std::string_view text) { return IO::lowerHex(text, 64); }

// Must accept exactly the texts that rawValue writes for the states; other text gives no value,
// which decodeRejected reports as malformed.
std::optional<RejectedEnvelopeState> stateFromRaw(std::string_view text) {
  if (text == "PENDING_CORE_ACK") return RejectedEnvelopeState::pendingCoreAcknowledgement;
  if (text == "ACKNOWLEDGED") return RejectedEnvelopeState::acknowledged;
  return std::nullopt;
}

// Checks a stored record as strictly as a new one, so a file altered on disk is refused instead of
// being half read. The member list must match encode: a field added there and not here would make
// new files unreadable.
RejectedEnvelopeRecord decodeRejected(std::string_view bytes) {
  const JSONValue::Object object = CorvaneRaveded::StrictJSON::parseObject(bytes);
  CorvaneRaveded::StrictJSON::requireExactMembers(object, {"dizevu_id", "envelope_id", "observed_at", "payload_hash",
                                                           "reason", "sender_device_id", "state", "version"});
  // A version that is not an integer gives an empty optional, which also compares unequal to 1 and
  // is refused.
  if (object.at("version").int64Value() != 1) throw RejectedStoreError::malformed();
  const auto* envelopeID = object.at("envelope_id").stringValue();
  const auto* dizevuID = object.at("dizevu_id").stringValue();
  const auto* senderDeviceID = object.at("sender_device_id").stringValue();
  const auto* payloadHash = object.at("payload_hash").stringValue();
  const auto* reason = object.at("reason").stringValue();
  if (!envelopeID || !dizevuID || !senderDeviceID || !payloadHash || !reason) throw RejectedStoreError::malformed();
  // One reason text is accepted, which is why the record built below can use the constant.
  if (*reason != rawValue(RejectedEnvelopeReason::invalidEnvelope)) throw RejectedStoreError::malformed();
  const auto observedAt = object.at("observed_at").int64Value();
  if (!observedAt) throw RejectedStoreError::malformed();
  const auto* stateText = object.at("state").stringValue();
  const auto state = stateText ? stateFromRaw(*stateText) : std::nullopt;
  if (!state) throw RejectedStoreError::malformed();
  if (!validRejectedID(*envelopeID) || !validRejectedID(*dizevuID) || !validRejectedID(*senderDeviceID) || !validRejectedHash(*payloadHash) ||
      *observedAt < 0) {
    throw RejectedStoreError::malformed();
  }
  return {*envelopeID, *dizevuID, *senderDeviceID, *payloadHash, RejectedEnvelopeReason::invalidEnvelope,
          *observedAt, *state};
}

// Ties in time are broken by envelope ID, so the order does not depend on how the directory lists
// its files. It decides both which record is evicted first and which come first in pending.
bool olderFirst(const RejectedEnvelopeRecord& a, const RejectedEnvelopeRecord& b) {
  if (a.observedAt != b.observedAt) return a.observedAt < b.observedAt;
  return a.envelopeID < b.envelopeID;
}

}  // namespace

// Gives the same text for any reason. A further reason needs its own text here and a matching case
// in decodeRejected.
std::string_view rawValue(RejectedEnvelopeReason) { return "INVALID_ENVELOPE"; }

std::string_view rawValue(RejectedEnvelopeState state) {
  return state == RejectedEnvelopeState::acknowledged ? "ACKNOWLEDGED" : "PENDING_CORE_ACK";
}

// what_ is initialised through caseName, which reads kind_, so kind_ has to be declared before
// what_ in the class. A storage error with code 28 reads "storage: errno 28"; the other kinds show
// their name alone.
RejectedStoreError::RejectedEnvelopeStoreError(Case kind, int code) : kind_(kind), code_(code), what_(caseName()) {
  if (kind_ == Case::storage) what_ += ": errno " + std::to_string(code_);
}

const char* RejectedStoreError::caseName() const {
  switch (kind_) {
    case Case::storage: return "storage";
    case Case::malformed: return "malformed";
    case Case::equivocation: return "equivocation";
    case Case::quota: return "quota";
  }
  return "storage";
}

// Without a root the records go below the application support directory. Nothing is created here;
// the public methods prepare the directory on use.
FileRejectedEnvelopeStore::FileRejectedEnvelopeStore(std::optional<std::filesystem::path> root, int maximumEntries)
    : root_(root ? *root
                 : CorvaneRaveded::PlatformPaths::applicationSupportDirectory() / "Corvane" / "rejected-envelopes"),
      maximumEntries_(maximumEntries) {}

std::string FileRejectedEnvelopeStore::encode(const RejectedEnvelopeRecord& record) {
  JSONValue::Object object{
      {"dizevu_id", JSONValue::string(record.dizevuID)},
      {"envelope_id", JSONValue::string(record.envelopeID)},
      {"observed_at", JSONValue::integer(record.observedAt)},
      {"payload_hash", JSONValue::string(record.payloadHash)},
      {"reason", JSONValue::string(std::string(rawValue(record.reason)))},
      {"sender_device_id", JSONValue::string(record.senderDeviceID)},
      {"state", JSONValue::string(std::string(rawValue(record.state)))},
      {"version", JSONValue::integer(1)},
  };
  return CorvaneRaveded::StrictJSON::write(JSONValue::object(std::move(object)));
}

void FileRejectedEnvelopeStore::prepareRoot() const {
  if (const int error = IO::preparePrivateRoot(root_)) failRejectedStorage(error);
}

void FileRejectedEnvelopeStore::syncRoot() const {
  if (const int error = IO::syncDirectory(root_)) failRejectedStorage(error);
}

// An absent file is a normal answer and gives no value. A refused file counts as malformed, and a
// failed read keeps its error code.
std::optional<RejectedEnvelopeRecord> FileRejectedEnvelopeStore::read(const std::filesystem::path& path) const {
  auto file = IO::readPrivateFile(path, kMaximumRecordBytes, 1);
  switch (file.kind) {
    case IO::PrivateFileRead::Kind::absent: return std::nullopt;
    case IO::PrivateFileRead::Kind::refused: throw RejectedStoreError::malformed();
    // Does not run on into the content case, because the call does not return.
    case IO::PrivateFileRead::Kind::failed: failRejectedStorage(file.error);
    case IO::PrivateFileRead::Kind::content: break;
  }
  return decodeRejected(file.bytes);
}

// One unreadable or malformed record fails the whole listing. A listing error is reported as EIO,
// whatever the cause.
std::vector<RejectedEnvelopeRecord> FileRejectedEnvelopeStore::readAll() const {
  std::vector<std::string> names;
  if (IO::listNames(root_, names) != 0) failRejectedStorage(EIO);
  std::vector<RejectedEnvelopeRecord> records;
  for (const auto& name : names) {
    // Passes over files that are not records, such as the ".tmp-" files of replace.
    if (!validRejectedID(name)) continue;
    // A file may vanish between listing and reading when the caller holds no lock; it is then left
    // out.
    if (auto record = read(root_ / name)) records.push_back(std::move(*record));
  }
  return records;
}

// Runs body while the lock object is alive and returns its result. The return type is deduced, so
// this definition must stand above its callers.
template <class Body>
auto FileRejectedEnvelopeStore::withStoreLock(Body body) const {
  IO::ExclusiveFileLock lock;
  if (const int error = lock.open(root_ / std::string(lockFileName))) failRejectedStorage(error);
  if (const int error = lock.lock()) failRejectedStorage(error);
  struct stat info {};
  // Checks the opened lock file through its descriptor, so the check applies to the very file that
  // was locked.
  if (::fstat(lock.descriptor(), &info) != 0 || !IO::isPrivateRegular(info)) throw RejectedStoreError::malformed();
  return body();
}

// Call with the store lock held, or two writers could both count the same free place. Removes at
// most one record.
void FileRejectedEnvelopeStore::makeRoomForNewRecord() const {
  const auto records = readAll();
  // With a limit of 3, two records leave room and three do not. A limit of 0 or less leaves no
  // room even in an empty store.
  if (static_cast<long long>(records.size()) < maximumEntries_) return;
  const RejectedEnvelopeRecord* oldest = nullptr;
  for (const auto& record : records) {
    if (record.state != RejectedEnvelopeState::acknowledged) continue;
    if (oldest == nullptr || olderFirst(record, *oldest)) oldest = &record;
  }
  // Pending records are not evicted, so a store full of them refuses the new envelope.
  if (oldest == nullptr) throw RejectedStoreError::quota();
  if (::unlink((root_ / oldest->envelopeID).c_str()) != 0) failRejectedStorage(errno);
  syncRoot();
}

// Writes a temporary file in the same directory and renames it over the target. The rename is
// atomic within one file system, so a reader without the lock sees the old record or the new one.
// If the final sync fails, the error is thrown although the new file is already in place.
void FileRejectedEnvelopeStore::replace(const RejectedEnvelopeRecord& record, const std::filesystem::path& path) const {
  IO::TemporaryFile temporary(root_ / (".tmp-" + IO::uuidText()));
  if (const int error = temporary.write(encode(record))) failRejectedStorage(error);
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) failRejectedStorage(errno);
  syncRoot();
}

std::optional<RejectedEnvelopeRecord> FileRejectedEnvelopeStore::record(std::string_view id) {
  if (!validRejectedID(id)) throw RejectedStoreError::malformed();
  prepareRoot();
  return read(root_ / std::string(id));
}

// Accepts limits from 1 to 100. The cut comes after the sort, so with seven pending records and a
// limit of 5 the five oldest are returned.
std::vector<RejectedEnvelopeRecord> FileRejectedEnvelopeStore::pending(int limit) {
  if (limit < 1 || limit > 100) throw RejectedStoreError::malformed();
  prepareRoot();
  auto records = readAll();
  std::erase_if(records, [](const auto& r) { return r.state != RejectedEnvelopeState::pendingCoreAcknowledgement; });
  std::sort(records.begin(), records.end(), olderFirst);
  if (records.size() > static_cast<std::size_t>(limit)) records.resize(static_cast<std::size_t>(limit));
  return records;
}

// Repeating a call for the same envelope returns the record already stored, with its first time
// and its present state, even when that is acknowledged.
RejectedEnvelopeRecord FileRejectedEnvelopeStore::quarantine(const CorvaneRaveded::RavededEnvelope& envelope,
                                                             RejectedEnvelopeReason reason, std::int64_t observedAt) {
  const RejectedEnvelopeRecord candidate{envelope.id, envelope.dizevuID, envelope.fromDevice, envelope.payloadHash,
                                         reason, observedAt, RejectedEnvelopeState::pendingCoreAcknowledgement};
  if (!validRejectedID(candidate.envelopeID) || !validRejectedID(candidate.dizevuID) || !validRejectedID(candidate.senderDeviceID) ||
      !validRejectedHash(candidate.payloadHash) || observedAt < 0) {
    throw RejectedStoreError::malformed();
  }
  prepareRoot();
  return withStoreLock([&] {
    const std::filesystem::path path = root_ / candidate.envelopeID;
    if (auto stored = read(path)) {
      // The time and reason are not compared, since a later sighting may differ in time. The
      // stored ID is compared too, which catches a file whose content names another envelope.
      if (stored->dizevuID != candidate.dizevuID || stored->senderDeviceID != candidate.senderDeviceID ||
          stored->payloadHash != candidate.payloadHash || stored->envelopeID != candidate.envelopeID) {
        throw RejectedStoreError::equivocation();
      }
      return *stored;
    }
    // Comes after the lookup, so a repeated envelope does not push out another record.
    makeRoomForNewRecord();
    replace(candidate, path);
    return candidate;
  });
}

void FileRejectedEnvelopeStore::markAcknowledged(std::string_view id, std::string_view payloadHash) {
  if (!validRejectedID(id) || !validRejectedHash(payloadHash)) throw RejectedStoreError::malformed();
  prepareRoot();
  withStoreLock([&] {
    const std::filesystem::path path = root_ / std::string(id);
    auto stored = read(path);
    // An unknown ID and a different hash give the same error.
    if (!stored || stored->payloadHash != payloadHash) throw RejectedStoreError::equivocation();
    // A second acknowledgement succeeds without writing the file again.
    if (stored->state == RejectedEnvelopeState::acknowledged) return;
    stored->state = RejectedEnvelopeState::acknowledged;
    replace(*stored, path);
  });
}

}  // namespace ZozoridOziza
