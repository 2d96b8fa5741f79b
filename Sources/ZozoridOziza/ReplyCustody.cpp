/*
 * Tracks each reply from the moment its text is kept until it is published or quarantined, with
 * one JSON record per invocation key and, while the record says "preparing", the reply's text in a
 * file beside it. Changes run under the operation_ guard and then the folder's file lock, while
 * load and keptReply take only the guard. The reconciler picks up an interrupted reply: it
 * prepares again from the kept text where it can, publishes, marks the record and last gives the
 * ledger the result. Each step is stored before the next one starts, so a repeated run continues
 * where the last one stopped.
 */
#include "ZozoridOziza/ReplyCustody.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "CorvaneRaveded/StrictJSON.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace {

namespace IO = StoreFileIO;
using CustodyError = ReplyCustodyError;
using CorvaneRaveded::JSONValue;

// Applied both after reading and before writing, so a record that breaks these bounds is neither
// used nor stored. A byte count of 0 is allowed.
bool validRecord(const ReplyCustodyRecord& record) {
  return record.version == 1 && IO::lowerHex(record.invocationKey, 64) && IO::lowerHex(record.requestID, 32) &&
         IO::lowerHex(record.dizevuID, 32) && IO::lowerHex(record.resultDigest, 64) && record.resultByteCount >= 0 &&
         record.resultByteCount <= ReplyCustodyStore::maximumResultBytes;
}

// Only turns JSON into fields and knows no custody rules: version and id shapes are left to
// validRecord, which loadUnlocked calls next.
ReplyCustodyRecord decodeCustody(const std::string& bytes) {
  const nlohmann::json document = IO::parseStoredObject(bytes, "record");
  ReplyCustodyRecord record;
  record.dizevuID = IO::storedString(document, "dizevuID");
  record.invocationKey = IO::storedString(document, "invocationKey");
  record.requestID = IO::storedString(document, "requestID");
  record.resultByteCount = IO::storedInteger(document, "resultByteCount");
  record.resultDigest = IO::storedString(document, "resultDigest");
  const auto status = replyCustodyStatusFromRaw(IO::storedString(document, "status"));
  if (!status) throw IO::StoredJSONDecodingError("dataCorrupted: status");
  record.status = *status;
  record.version = IO::storedInteger(document, "version");
  return record;
}

}  // namespace

// These texts are what the record files hold, so changing one makes records already stored under
// the old text undecodable.
std::string_view rawValue(ReplyCustodyStatus status) {
  switch (status) {
    case ReplyCustodyStatus::preparing: return "preparing";
    case ReplyCustodyStatus::prepared: return "prepared";
    case ReplyCustodyStatus::published: return "published";
    case ReplyCustodyStatus::quarantined: return "quarantined";
  }
  return "preparing";
}

// Compares against rawValue, so the two directions cannot drift apart. A new status must also join
// this list, or its stored records fail to decode. Matching is exact, including case.
std::optional<ReplyCustodyStatus> replyCustodyStatusFromRaw(std::string_view text) {
  for (auto status : {ReplyCustodyStatus::preparing, ReplyCustodyStatus::prepared, ReplyCustodyStatus::published,
                      ReplyCustodyStatus::quarantined}) {
    if (rawValue(status) == text) return status;
  }
  return std::nullopt;
}

const char* CustodyError::caseName() const {
  switch (kind_) {
    case Case::malformed: return "malformed";
    case Case::conflicting: return "conflicting";
    case Case::insecure: return "insecure";
  }
  return "malformed";
}

std::string ReplyCustodyStore::encode(const ReplyCustodyRecord& record) {
  JSONValue::Object object{
      {"dizevuID", JSONValue::string(record.dizevuID)},
      {"invocationKey", JSONValue::string(record.invocationKey)},
      {"requestID", JSONValue::string(record.requestID)},
      {"resultByteCount", JSONValue::integer(record.resultByteCount)},
      {"resultDigest", JSONValue::string(record.resultDigest)},
      {"status", JSONValue::string(std::string(rawValue(record.status)))},
      {"version", JSONValue::integer(record.version)},
  };
  return CorvaneRaveded::StrictJSON::write(JSONValue::object(std::move(object)));
}

// Runs the body with the folder's lock held and passes on its result. The private folder is made
// first because the lock file lives in it. Callers already hold operation_; taking the two in the
// same order everywhere keeps threads from blocking each other.
template <class Body>
auto ReplyCustodyStore::withCustodyLock(Body body) const {
  DevavuzIdevadid::AtomicFile::preparePrivateDirectory(root_);
  IO::ExclusiveFileLock lock;
  if (const int error = lock.open(root_ / std::string(lockFileName))) throw DevavuzIdevadid::POSIXError(error);
  struct stat info {};
  // Checked through the open descriptor, so the file examined is the very one that gets locked,
  // even if its path is replaced meanwhile.
  if (::fstat(lock.descriptor(), &info) != 0 || !IO::isPrivateRegular(info)) throw CustodyError::insecure();
  if (const int error = lock.lock()) throw DevavuzIdevadid::POSIXError(error);
  return body();
}

// Takes no lock itself, so it can run inside a locked change; the caller must hold operation_.
std::optional<ReplyCustodyRecord> ReplyCustodyStore::loadUnlocked(std::string_view invocationKey) const {
  // The key becomes a file name, so its shape is checked before a path is built: 64 hex digits can
  // hold no separator or dots.
  if (!IO::lowerHex(invocationKey, 64)) throw CustodyError::malformed();
  struct stat info {};
  // Only a missing path means there is no record. Another lstat failure is reported as insecure,
  // so it cannot pass for a reply that was never prepared.
  if (const int error = IO::lstatPath(root_ / (std::string(invocationKey) + ".json"), info)) {
    if (error == ENOENT) return std::nullopt;
    throw CustodyError::insecure();
  }
  auto file = IO::readPrivateFile(root_ / (std::string(invocationKey) + ".json"), maximumFileBytes);
  switch (file.kind) {
    // The file can still vanish between the lstat above and this read.
    case IO::PrivateFileRead::Kind::absent: return std::nullopt;
    case IO::PrivateFileRead::Kind::refused: throw CustodyError::insecure();
    case IO::PrivateFileRead::Kind::failed: throw DevavuzIdevadid::POSIXError(file.error);
    case IO::PrivateFileRead::Kind::content: break;
  }
  ReplyCustodyRecord record = decodeCustody(file.bytes);
  if (!validRecord(record)) throw CustodyError::malformed();
  // The key inside must match the file's name, so a record copied or renamed to another key is not
  // taken for that invocation.
  if (record.invocationKey != invocationKey) throw CustodyError::conflicting();
  return record;
}

std::filesystem::path ReplyCustodyStore::keptReplyPath(std::string_view invocationKey) const {
  return root_ / (std::string(invocationKey) + std::string(keptReplyExtension));
}

// Gives the text only while the record says "preparing"; a text left behind after a later status
// counts as absent.
std::optional<std::string> ReplyCustodyStore::keptReplyUnlocked(const ReplyCustodyRecord& record) const {
  if (record.status != ReplyCustodyStatus::preparing) return std::nullopt;
  auto file = IO::readPrivateFile(keptReplyPath(record.invocationKey), maximumResultBytes);
  switch (file.kind) {
    case IO::PrivateFileRead::Kind::absent: return std::nullopt;
    case IO::PrivateFileRead::Kind::refused: throw CustodyError::insecure();
    case IO::PrivateFileRead::Kind::failed: throw DevavuzIdevadid::POSIXError(file.error);
    case IO::PrivateFileRead::Kind::content: break;
  }
  // Only the very reply the record names is ever prepared from it.
  if (static_cast<std::int64_t>(file.bytes.size()) != record.resultByteCount ||
      DevavuzIdevadid::sha256Hex(std::string_view(file.bytes)) != record.resultDigest) {
    return std::nullopt;
  }
  // The move is explicit because bytes is a member of a local, which a plain return would copy.
  return std::move(file.bytes);
}

std::optional<std::string> ReplyCustodyStore::keptReply(std::string_view invocationKey) {
  std::lock_guard guard(operation_);
  const auto record = loadUnlocked(invocationKey);
  if (!record) return std::nullopt;
  return keptReplyUnlocked(*record);
}

void ReplyCustodyStore::discardKeptReply(std::string_view invocationKey) {
  if (!IO::lowerHex(invocationKey, 64)) throw CustodyError::malformed();
  std::lock_guard guard(operation_);
  withCustodyLock([&] {
    std::error_code ignored;
    // A missing or undeletable file is ignored, so discarding twice does no harm. The record
    // itself stays as it is.
    std::filesystem::remove(keptReplyPath(invocationKey), ignored);
  });
}

// Sweeps texts that no preparation needs any more: at once when their record is past "preparing",
// and by age when they have no record. Returns the keys whose file was really removed; a failing
// directory walk ends the sweep early with those found so far.
std::vector<std::string> ReplyCustodyStore::removeEndedKeptReplies(std::chrono::system_clock::time_point now,
                                                                   std::chrono::seconds maximumAge) {
  std::lock_guard guard(operation_);
  std::error_code missing;
  // Checked before locking, because withCustodyLock would create the folder.
  if (!std::filesystem::is_directory(root_, missing)) return {};  // no reply was ever kept here
  return withCustodyLock([&] {
    std::vector<std::string> removed;
    std::error_code failure;
    for (std::filesystem::directory_iterator entry(root_, failure), end; !failure && entry != end;
         entry.increment(failure)) {
      const std::filesystem::path& path = entry->path();
      const std::string key = path.stem().string();
      if (path.extension() != keptReplyExtension || !IO::lowerHex(key, 64)) continue;
      std::optional<ReplyCustodyRecord> record;
      try {
        record = loadUnlocked(key);
      } catch (...) {
        continue;  // a record that cannot be read may still need its text
      }
      // This text is the only source from which the reconciler can finish the preparation, so it
      // stays however old it is.
      if (record && record->status == ReplyCustodyStatus::preparing) continue;
      // prepare writes the text before the record, so an interruption between the two leaves a
      // text alone. With a maximumAge of one hour, such a text written 10 minutes ago stays and
      // one written 90 minutes ago goes. A modification time in the future gives a negative age
      // and stays too.
      if (!record) {
        struct stat info {};
        if (IO::lstatPath(path, info) != 0) continue;
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (now - written < maximumAge) continue;
      }
      std::error_code ignored;
      if (std::filesystem::remove(path, ignored)) removed.push_back(key);
    }
    return removed;
  });
}

void ReplyCustodyStore::persist(const ReplyCustodyRecord& record) const {
  if (!validRecord(record)) throw CustodyError::malformed();
  DevavuzIdevadid::AtomicFile::write(encode(record), root_ / (record.invocationKey + ".json"));
}

// Repeatable: the same key with the same request, dizevu and result returns the stored record with
// whatever status it has reached, which may already be "published". The result is compared by
// digest and length, since its text may be gone by then.
ReplyCustodyRecord ReplyCustodyStore::prepare(std::string_view invocationKey, std::string_view requestID,
                                              std::string_view dizevuID, const DevavuzIdevadid::EngineResult& result) {
  const ReplyCustodyRecord candidate{1,
                                     std::string(invocationKey),
                                     std::string(requestID),
                                     std::string(dizevuID),
                                     result.digest(),
                                     static_cast<std::int64_t>(result.byteCount()),
                                     ReplyCustodyStatus::preparing};
  // Refused before a lock is taken or a file written, so a bad argument leaves no text behind.
  if (!IO::lowerHex(candidate.invocationKey, 64) || !IO::lowerHex(candidate.requestID, 32) ||
      !IO::lowerHex(candidate.dizevuID, 32) || !IO::lowerHex(candidate.resultDigest, 64) ||
      candidate.resultByteCount > maximumResultBytes) {
    throw CustodyError::malformed();
  }
  std::lock_guard guard(operation_);
  return withCustodyLock([&] {
    if (auto stored = loadUnlocked(invocationKey)) {
      const bool same = stored->version == 1 && stored->invocationKey == candidate.invocationKey &&
                        stored->requestID == candidate.requestID && stored->dizevuID == candidate.dizevuID &&
                        stored->resultDigest == candidate.resultDigest &&
                        stored->resultByteCount == candidate.resultByteCount;
      // One invocation key stands for one reply; accepting another result here would put different
      // words under a request id already in use.
      if (!same) throw CustodyError::conflicting();
      // Restores a text that is missing or does not match the record, so that the preparation can
      // still be finished later. Past "preparing" nothing is written back.
      if (stored->status == ReplyCustodyStatus::preparing && !keptReplyUnlocked(*stored)) {
        DevavuzIdevadid::AtomicFile::write(result.plaintext, keptReplyPath(invocationKey));
      }
      return *stored;
    }
    // The text first: a record never says "preparing" without the reply it stands for being kept.
    DevavuzIdevadid::AtomicFile::write(result.plaintext, keptReplyPath(invocationKey));
    persist(candidate);
    return candidate;
  });
}

// Common path of the three mark methods. "published" is final unless overPublished is set, so a
// late markPrepared or markQuarantined leaves the status alone but still removes the text. An
// unknown key is malformed, as there is no record to change.
void ReplyCustodyStore::changeStatus(std::string_view invocationKey, ReplyCustodyStatus status, bool overPublished) {
  if (!IO::lowerHex(invocationKey, 64)) throw CustodyError::malformed();
  std::lock_guard guard(operation_);
  withCustodyLock([&] {
    auto stored = loadUnlocked(invocationKey);
    if (!stored) throw CustodyError::malformed();
    if (stored->status != ReplyCustodyStatus::published || overPublished) {
      stored->status = status;
      persist(*stored);
    }
    // Past "preparing" the sealed envelopes hold the reply; its text is not kept longer than needed.
    std::error_code ignored;
    // Removed only after the new status is stored: the other order could leave a "preparing"
    // record without its text. If the removal fails, removeEndedKeptReplies gets the file later.
    std::filesystem::remove(keptReplyPath(invocationKey), ignored);
  });
}

void ReplyCustodyStore::markPrepared(std::string_view invocationKey) {
  changeStatus(invocationKey, ReplyCustodyStatus::prepared, false);
}

void ReplyCustodyStore::markQuarantined(std::string_view invocationKey) {
  changeStatus(invocationKey, ReplyCustodyStatus::quarantined, false);
}

void ReplyCustodyStore::markPublished(std::string_view invocationKey) {
  changeStatus(invocationKey, ReplyCustodyStatus::published, true);
}

std::optional<ReplyCustodyRecord> ReplyCustodyStore::load(std::string_view invocationKey) {
  std::lock_guard guard(operation_);
  return loadUnlocked(invocationKey);
}

// Both fields must match as a pair: "WAITING" with "NONE" is accepted, but "REJECTED" with "NONE"
// gives nothing. The caller thus has to handle an answer that is none of the four outcomes.
std::optional<PreparedReplyPublishResult> preparedReplyPublishResultFromWire(const std::optional<std::string>& status,
                                                                             const std::optional<std::string>& reason) {
  if (!status || !reason) return std::nullopt;
  if (*status == "COMPLETED" && *reason == "NONE") return PreparedReplyPublishResult::completed;
  if (*status == "WAITING" && *reason == "NONE") return PreparedReplyPublishResult::accepted;
  if (*status == "REJECTED" && *reason == "INVALID_STATE") return PreparedReplyPublishResult::missingOutbox;
  if (*status == "REJECTED" && *reason == "UNSUPPORTED_VERSION") return PreparedReplyPublishResult::quarantined;
  return std::nullopt;
}

// Safe to repeat after an interruption at each step, because it decides from the stored status. An
// exception from prepare or publish passes through before the matching mark, so the next run tries
// that step again.
ReplyReconciliationOutcome ReplyPublicationReconciler::reconcile(std::string_view invocationKey) const {
  const auto record = custody.load(invocationKey);
  if (!record) return ReplyReconciliationOutcome::noCustody;
  if (record->status == ReplyCustodyStatus::quarantined) return ReplyReconciliationOutcome::quarantined;
  // A preparation that never confirmed its envelopes is finished from the kept text; preparing again
  // under the same request id gives the same envelopes when the first attempt did store them.
  if (record->status == ReplyCustodyStatus::preparing && prepare) {
    // Without a usable kept text the preparation is skipped, and the publish below tells whether
    // the envelopes exist after all.
    if (const auto kept = custody.keptReply(invocationKey)) {
      // Must come before markPrepared, which deletes the kept text.
      prepare(*record, *kept);
      custody.markPrepared(invocationKey);
    }
  }
  // The record is a snapshot from the start, so a reply just marked prepared still reads
  // "preparing" here; both statuses lead to publishing.
  if (record->status != ReplyCustodyStatus::published) {
    switch (publish(record->requestID, record->dizevuID)) {
      case PreparedReplyPublishResult::completed:
      // An accepted reply counts as published just like a completed one, so later runs do not
      // publish it again.
      case PreparedReplyPublishResult::accepted:
        custody.markPublished(invocationKey);
        break;
      case PreparedReplyPublishResult::missingOutbox:
        // The record keeps its status, so a later run can try again.
        return ReplyReconciliationOutcome::missingOutbox;
      case PreparedReplyPublishResult::quarantined:
        custody.markQuarantined(invocationKey);
        return ReplyReconciliationOutcome::quarantined;
    }
  }
  // Also reached when the record was already "published", which closes the gap left by a stop
  // between markPublished and this step. Only an invocation still "INVOKING" gets the result, so
  // one in another state is not written over.
  if (ledger.state(invocationKey) == "INVOKING") {
    ledger.recordResult(invocationKey, record->resultDigest, record->resultByteCount);
  }
  return ReplyReconciliationOutcome::published;
}

}  // namespace ZozoridOziza
