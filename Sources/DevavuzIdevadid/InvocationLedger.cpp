/*
 * Keeps one JSON file per imported event, named by the event's payload hash, and moves its state
 * through the model invocation lifecycle machine. A change takes the operation_ mutex, then the
 * ledger's lock file, rereads the entry from disk, applies the change and writes the whole file
 * back. The in-memory maps serve listings and remember which keys are corrupt. A separate turn
 * claim, a locked file per key, shows whether the starter of a turn still holds it; recovery parks
 * an INVOKING entry only when that claim is free. Refusals and damaged entries reach callers as
 * LedgerError.
 */
#include "DevavuzIdevadid/InvocationLedger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/SortedPrettyJSON.hpp"

namespace DevavuzIdevadid {

namespace {

using Json = nlohmann::json;
using GuardSet = std::set<std::string, std::less<>>;

constexpr std::string_view entryExtension = ".json";
constexpr std::string_view reasonBadName = "file name is not an event hash";
constexpr std::string_view reasonUnreadable = "entry is unreadable";
constexpr std::string_view reasonInvalid = "entry does not match its key or schema";
constexpr std::string_view reasonDisappeared = "entry file disappeared";

bool readString(const Json& object, const char* name, std::string& out) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return false;
  out = member->get<std::string>();
  return true;
}

bool readInteger(const Json& object, const char* name, std::int64_t& out) {
  const auto member = object.find(name);
  if (member == object.end() || !member->is_number_integer()) return false;
  // nlohmann::json stores parsed non-negative integers as unsigned, so this branch handles the
  // ordinary counts. The value 9223372036854775807 passes and 9223372036854775808 is refused.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(value);
  } else {
    out = member->get<std::int64_t>();
  }
  return true;
}

// Absent and null both mean "no value"; any other type than the expected one fails.
template <typename T>
bool readOptional(const Json& object, const char* name, std::optional<T>& out) {
  const auto member = object.find(name);
  if (member == object.end() || member->is_null()) {
    out.reset();
    return true;
  }
  T value{};
  bool ok;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = readString(object, name, value);
  } else {
    ok = readInteger(object, name, value);
  }
  if (ok) out = std::move(value);
  return ok;
}

// Whole file, or no value when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) return std::nullopt;
  return content;
}

}  // namespace

// MARK: - Records

std::string CorrelationRecord::observationLine() const {
  std::string line = "invocation key=" + invocationKey + " event=" + importedEventID + " dizevu=" + dizevuID +
                     " session=" + dizevuSessionID + " ai=" + aiID + " device=" + deviceID + " engine=" +
                     engineName + "/" + engineVersion + " message=" + stableMessageID + " state=" + state;
  if (outcomeDigest) line += " outcome=sha256:" + *outcomeDigest;
  return line;
}

// The member names are the on-disk format and have to match those in decode. A required one
// renamed on one side makes the entry fail to decode; an optional one would silently read as
// empty.
std::string LedgerEntry::encoded() const {
  Json object = Json::object();
  object["schema"] = schema;
  object["contract_version"] = contractVersion;
  object["machine"] = machine;
  object["state"] = state;
  object["imported_event_id"] = importedEventID;
  object["imported_event_hash"] = importedEventHash;
  object["dizevu_id"] = dizevuID;
  object["dizevu_session_id"] = dizevuSessionID;
  object["ai_id"] = aiID;
  object["device_id"] = deviceID;
  object["engine_name"] = engineName;
  object["engine_version"] = engineVersion;
  object["stable_message_id"] = stableMessageID;
  object["attempts"] = attempts;
  Json records = Json::array();
  for (const TransitionRecord& record : transitions) {
    records.push_back(Json{{"transition_id", record.transitionID},
                           {"event", record.event},
                           {"from", record.from},
                           {"to", record.to},
                           {"at", record.at}});
  }
  object["transitions"] = std::move(records);
  // Empty optionals are left out of the file rather than written as null; readOptional takes
  // either form as no value.
  if (outcomeDigest) object["outcome_digest"] = *outcomeDigest;
  if (outcomeByteCount) object["outcome_byte_count"] = *outcomeByteCount;
  object["created_at"] = createdAt;
  object["updated_at"] = updatedAt;
  if (deliveryTruth) object["delivery_truth"] = *deliveryTruth;
  if (unconfirmedHandOverAt) object["unconfirmed_hand_over_at"] = *unconfirmedHandOverAt;
  return sortedPrettyJSON(object);
}

// Returns an entry only when the text is a JSON object whose required members are present with the
// right types. Members not named here are ignored, and the key and state are left to isValid.
std::optional<LedgerEntry> LedgerEntry::decode(std::string_view json) {
  // Without exceptions a syntax error yields a discarded value, which the is_object test rejects.
  const Json object = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  LedgerEntry entry;
  const bool required =
      readString(object, "schema", entry.schema) && readInteger(object, "contract_version", entry.contractVersion) &&
      readString(object, "machine", entry.machine) && readString(object, "state", entry.state) &&
      readString(object, "imported_event_id", entry.importedEventID) &&
      readString(object, "imported_event_hash", entry.importedEventHash) &&
      readString(object, "dizevu_id", entry.dizevuID) &&
      readString(object, "dizevu_session_id", entry.dizevuSessionID) && readString(object, "ai_id", entry.aiID) &&
      readString(object, "device_id", entry.deviceID) && readString(object, "engine_name", entry.engineName) &&
      readString(object, "engine_version", entry.engineVersion) &&
      readString(object, "stable_message_id", entry.stableMessageID) &&
      readInteger(object, "attempts", entry.attempts) && readString(object, "created_at", entry.createdAt) &&
      readString(object, "updated_at", entry.updatedAt) &&
      readOptional(object, "outcome_digest", entry.outcomeDigest) &&
      readOptional(object, "outcome_byte_count", entry.outcomeByteCount) &&
      readOptional(object, "delivery_truth", entry.deliveryTruth) &&
      readOptional(object, "unconfirmed_hand_over_at", entry.unconfirmedHandOverAt);
  if (!required) return std::nullopt;
  const auto records = object.find("transitions");
  if (records == object.end() || !records->is_array()) return std::nullopt;
  // Order is kept, because the last transition is what parkedByInterruption and
  // recordPreStartFailure look at.
  for (const Json& record : *records) {
    if (!record.is_object()) return std::nullopt;
    TransitionRecord transition;
    if (!readString(record, "transition_id", transition.transitionID) ||
        !readString(record, "event", transition.event) || !readString(record, "from", transition.from) ||
        !readString(record, "to", transition.to) || !readString(record, "at", transition.at)) {
      return std::nullopt;
    }
    entry.transitions.push_back(std::move(transition));
  }
  return entry;
}

// Ties the content to its file: an entry copied under another key's name fails here, as does a
// state the machine doesn't know.
bool LedgerEntry::isValid(std::string_view key) const {
  return schema == schemaName && importedEventHash == key && LifecycleMachine::modelInvocation().hasState(state);
}

CorrelationRecord LedgerEntry::correlation() const {
  return {importedEventHash, importedEventID, dizevuID,       dizevuSessionID, aiID, deviceID,
          engineName,        engineVersion,   stableMessageID, state,           outcomeDigest};
}

std::string iso8601(std::chrono::system_clock::time_point time) {
  // Fractions are rounded down, also before 1970: 1.9 seconds after the epoch prints as
  // 1970-01-01T00:00:01Z.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

namespace {

// Reads exactly count ASCII digits: for "2024-05-01", at 5 with count 2 gives 5. A text that is
// too short, a sign or a blank gives nothing.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

// Accepts whole seconds only: in "2024-05-01T12:00:00.5Z" the zone part would be ".5Z", which
// matches neither form. The separators are checked first, then the number fields, then the
// calendar, then the offset.
std::optional<std::chrono::system_clock::time_point> parseInternetDateTime(std::string_view text) {
  // yyyy-MM-ddTHH:mm:ss followed by Z or ±HH:MM.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // February is listed with 29 days; the leap test then refuses the 29th in other years. 2000 is a
  // leap year through the 400 rule, 1900 is not.
  static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*day > monthDays[*month - 1] || (*month == 2 && *day == 29 && !leap)) return std::nullopt;
  int offsetSeconds = 0;
  const std::string_view zone = text.substr(19);
  if (zone == "Z" || zone == "z") {
    offsetSeconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto hours = digits(zone, 1, 2), minutes = digits(zone, 4, 2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    // "+02:00" gives 7200 and "-01:30" gives -5400.
    offsetSeconds = (*hours * 3600 + *minutes * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = *year - 1900;
  parts.tm_mon = *month - 1;
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  const std::time_t utc = ::timegm(&parts);
  // The offset is subtracted, as the written time is ahead of UTC by it: 14:00:00+02:00 becomes
  // 12:00:00Z.
  return std::chrono::system_clock::from_time_t(utc) - std::chrono::seconds(offsetSeconds);
}

// MARK: - LedgerError

LedgerError LedgerError::invalidEventHash(std::string eventHash) {
  // finish comes last in these factories, because it builds the message from the members set
  // before it.
  LedgerError error(Case::invalidEventHash);
  error.key_ = std::move(eventHash);
  error.finish();
  return error;
}

LedgerError LedgerError::corruptEntry(std::string key, std::string reason) {
  LedgerError error(Case::corruptEntry);
  error.key_ = std::move(key);
  error.reason_ = std::move(reason);
  error.finish();
  return error;
}

LedgerError LedgerError::conflictingImport(std::string key) {
  LedgerError error(Case::conflictingImport);
  error.key_ = std::move(key);
  error.finish();
  return error;
}

LedgerError LedgerError::unknownEntry(std::string key) {
  LedgerError error(Case::unknownEntry);
  error.key_ = std::move(key);
  error.finish();
  return error;
}

LedgerError LedgerError::engineRebindRefused(std::string key, std::string state, std::string engine) {
  LedgerError error(Case::engineRebindRefused);
  error.key_ = std::move(key);
  error.state_ = std::move(state);
  error.engine_ = std::move(engine);
  error.finish();
  return error;
}

LedgerError LedgerError::transitionRefused(std::string key, std::string state, std::string event,
                                           LifecycleMachine::RejectReason reason) {
  LedgerError error(Case::transitionRefused);
  error.key_ = std::move(key);
  error.state_ = std::move(state);
  error.event_ = std::move(event);
  error.rejectReason_ = reason;
  error.finish();
  return error;
}

const char* LedgerError::caseName() const {
  switch (kind_) {
    case Case::invalidEventHash: return "invalidEventHash";
    case Case::corruptEntry: return "corruptEntry";
    case Case::conflictingImport: return "conflictingImport";
    case Case::unknownEntry: return "unknownEntry";
    case Case::engineRebindRefused: return "engineRebindRefused";
    case Case::transitionRefused: return "transitionRefused";
  }
  return "corruptEntry";
}

void LedgerError::finish() {
  text_ = caseName();
  switch (kind_) {
    case Case::corruptEntry: text_ += ": " + key_ + " " + reason_; break;
    case Case::engineRebindRefused: text_ += ": " + key_ + " " + engine_ + " from " + state_; break;
    case Case::transitionRefused:
      text_ += ": " + key_ + " " + event_ + " from " + state_ + " (" + std::string(text(rejectReason_)) + ")";
      break;
    default: text_ += ": " + key_; break;
  }
}

// MARK: - Cross-process exclusion

// Holds an exclusive advisory lock on the ledger's lock file for one read-change-write of an entry.
// The lock belongs to the open file description, so two ledger objects of one process exclude each
// other as two processes do; closing the descriptor (also by a crash) releases it.
class InvocationLedger::KeyLock {
 public:
  // Blocks until the lock is free. A thread that already holds a KeyLock on this root must not
  // make another: the second open gets its own file description and would wait for the first
  // forever.
  explicit KeyLock(const std::filesystem::path& root) {
    AtomicFile::preparePrivateDirectory(root);
    const std::filesystem::path path = root / std::string(lockFileName);
    // O_CLOEXEC keeps a child program from inheriting the descriptor, which could hold the lock
    // beyond this object's life. O_NOFOLLOW refuses a symbolic link in the file's place.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw POSIXError(errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd_);
      throw POSIXError(code);
    }
  }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  ~KeyLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

// MARK: - Turn claims

InvocationLedger::TurnClaim::TurnClaim(TurnClaim&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}

InvocationLedger::TurnClaim& InvocationLedger::TurnClaim::operator=(TurnClaim&& other) noexcept {
  if (this != &other) {
    release();
    descriptor_ = std::exchange(other.descriptor_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InvocationLedger::TurnClaim::~TurnClaim() { release(); }

// The file goes while the lock is still held: a claimer that opened it before sees, once it has the
// lock, that the path no longer names its file and opens afresh, so no two holders ever coexist.
void InvocationLedger::TurnClaim::release() noexcept {
  // A moved-from or released claim has descriptor -1 and must not unlink the path, which may by
  // now name another holder's file.
  if (descriptor_ < 0) return;
  ::unlink(path_.c_str());
  ::close(descriptor_);
  descriptor_ = -1;
}

// Tries to become the one holder of a key's turn and doesn't wait: nothing means someone else
// holds it. A claim file left behind by a crash is no obstacle, since its lock went with the
// process.
std::optional<InvocationLedger::TurnClaim> InvocationLedger::claimTurn(std::string_view key) {
  // The key becomes part of a file name, so its form is checked before the path is built.
  if (!InvocationIdentity::isPayloadHash(key)) throw LedgerError::invalidEventHash(std::string(key));
  AtomicFile::preparePrivateDirectory(root_);
  const std::filesystem::path path = root_ / (std::string(turnClaimPrefix) + std::string(key) + ".lock");
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw POSIXError(errno);
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
      const int code = errno;
      ::close(fd);
      throw POSIXError(code);
    }
    if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
      ::close(fd);
      throw POSIXError(EPERM);
    }
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int code = errno;
      ::close(fd);
      if (code == EWOULDBLOCK) return std::nullopt;
      throw POSIXError(code);
    }
    struct stat named {};
    // Compares the locked file with the one the path names now. If the former holder unlinked it
    // between open and flock, this lock guards a nameless file while another process can lock a
    // new one at the same path.
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return TurnClaim(fd, path);
    }
    ::close(fd);  // the previous holder removed the file after this open: claim the new one
  }
}

// MARK: - InvocationLedger

InvocationLedger::InvocationLedger(std::filesystem::path root, Clock now)
    : root_(std::move(root)), now_(std::move(now)), machine_(LifecycleMachine::modelInvocation()) {}

std::string InvocationLedger::timestamp() const { return iso8601(now_()); }

// Scans the folder once and sorts its files into valid entries, corrupt keys and a count of
// temporary files. Later calls return at once; single entries are brought up to date by
// freshEntryIfAny.
void InvocationLedger::ensureLoaded() {
  if (loaded_) return;
  entries_.clear();
  corrupt_.clear();
  temporaryArtifactCount_ = 0;
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) names.clear();  // a missing or unreadable root is an empty ledger
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (AtomicFile::isTemporaryArtifact(name)) {
      ++temporaryArtifactCount_;
      continue;
    }
    // Skips other files, such as the turn claims, whose names end in ".lock".
    if (!name.ends_with(entryExtension)) continue;
    const std::string key = name.substr(0, name.size() - entryExtension.size());
    if (!InvocationIdentity::isPayloadHash(key)) {
      corrupt_[key] = reasonBadName;
      continue;
    }
    const auto content = readWholeFile(root_ / name);
    const auto entry = content ? LedgerEntry::decode(*content) : std::nullopt;
    if (!entry) {
      corrupt_[key] = reasonUnreadable;
    } else if (!entry->isValid(key)) {
      corrupt_[key] = reasonInvalid;
    } else {
      entries_[key] = *entry;
    }
  }
  // Set last, so a scan cut short by an exception starts over from empty maps.
  loaded_ = true;
}

// Ends in a throw, and callers rely on that: freshEntryIfAny dereferences the entry right after
// the call it makes for an unreadable one.
void InvocationLedger::markCorrupt(const std::string& key, const std::string& reason) {
  corrupt_[key] = reason;
  throw LedgerError::corruptEntry(key, reason);
}

// Reads one entry without the mutex, the lock or the loaded maps. A bad key, a missing file and an
// invalid entry all look the same to the caller: nothing.
std::optional<LedgerEntry> InvocationLedger::storedEntry(const std::filesystem::path& root,
                                                         std::string_view key) {
  if (!InvocationIdentity::isPayloadHash(key)) return std::nullopt;
  const auto content = readWholeFile(root / (std::string(key) + std::string(entryExtension)));
  auto entry = content ? LedgerEntry::decode(*content) : std::nullopt;
  if (!entry || !entry->isValid(key)) return std::nullopt;
  return entry;
}

// Brings one key up to date from disk. Nothing means the key was not known and has no file; a file
// that vanished or no longer validates throws corruptEntry and stays recorded as corrupt. Callers
// that go on to change the entry hold the KeyLock, or another process could write in between.
std::optional<LedgerEntry> InvocationLedger::freshEntryIfAny(const std::string& key) {
  ensureLoaded();
  if (const auto known = corrupt_.find(key); known != corrupt_.end()) {
    throw LedgerError::corruptEntry(key, known->second);
  }
  const std::filesystem::path path = root_ / (key + std::string(entryExtension));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    const auto known = entries_.find(key);
    // A file that was loaded earlier and is now gone is damage, not an unknown key; treating it as
    // unknown could let importEvent create the event anew and its turn run twice.
    if (known == entries_.end()) return std::nullopt;
    entries_.erase(known);
    markCorrupt(key, std::string(reasonDisappeared));
  }
  const auto content = readWholeFile(path);
  const auto entry = content ? LedgerEntry::decode(*content) : std::nullopt;
  if (!entry) markCorrupt(key, std::string(reasonUnreadable));
  if (!entry->isValid(key)) markCorrupt(key, std::string(reasonInvalid));
  entries_[key] = *entry;
  return entry;
}

LedgerEntry InvocationLedger::requireEntry(const std::string& key) {
  auto entry = freshEntryIfAny(key);
  if (!entry) throw LedgerError::unknownEntry(key);
  return std::move(*entry);
}

// Changes the entry in memory alone, and not at all when the machine refuses; the caller adds its
// own fields and then calls persist.
void InvocationLedger::applyTransition(LedgerEntry& entry, std::string_view event, const GuardSet& guards,
                                       const std::string& key) {
  const LifecycleMachine::Outcome outcome = machine_.transition(entry.state, event, guards);
  if (outcome.decision == LifecycleMachine::Decision::reject) {
    throw LedgerError::transitionRefused(key, entry.state, std::string(event), outcome.reason);
  }
  const std::string at = timestamp();
  // Recorded before entry.state changes, as the record's from is the old state.
  entry.transitions.push_back({outcome.transitionID.value_or(""), std::string(event), entry.state, outcome.state, at});
  entry.state = outcome.state;
  entry.updatedAt = at;
}

// The file is written before the map, so a failed write throws and leaves the cached entry at its
// former content.
void InvocationLedger::persist(const LedgerEntry& entry, const std::string& key) {
  AtomicFile::write(entry.encoded(), root_ / (key + std::string(entryExtension)));
  entries_[key] = entry;
}

// Takes the KeyLock itself, so callers must not hold it. Returns false when there is nothing to
// park: no entry, another state, another session or a starter that still holds its claim.
bool InvocationLedger::parkIfInvoking(const std::string& key, const std::optional<std::string>& dizevuSessionID,
                                      bool starterEnded) {
  KeyLock lock(root_);
  auto entry = freshEntryIfAny(key);
  if (!entry || entry->state != "INVOKING") return false;
  if (dizevuSessionID && entry->dizevuSessionID != *dizevuSessionID) return false;
  // A starter that still holds its claim is running the turn: it records the turn's end itself. The
  // key lock keeps it from doing so meanwhile, so a free claim here means the starter is gone.
  const auto claim = claimTurn(key);
  // The claim lives until this function returns, so no other process can claim the turn while the
  // entry is being parked.
  if (!claim) return false;
  // The event name tells the cases apart later: parkedByInterruption looks for INTERRUPTED and
  // answers false for POSSIBLE_START_FAILURE.
  applyTransition(*entry, starterEnded ? "INTERRUPTED" : "POSSIBLE_START_FAILURE", {"MODEL_MAY_HAVE_STARTED"}, key);
  persist(*entry, key);
  return true;
}

// Parks INVOKING entries whose starter is gone and reports what the scan found. With a session ID,
// entries of other sessions are left alone, but scanned and corrupt still cover the whole ledger.
RecoveryReport InvocationLedger::recoverAtStartup(const std::optional<std::string>& dizevuSessionID) {
  std::lock_guard guard(operation_);
  ensureLoaded();
  // The keys are copied first, because freshEntryIfAny may erase from entries_ and would
  // invalidate an iterator over it.
  std::vector<std::string> keys;
  for (const auto& [key, entry] : entries_) keys.push_back(key);
  RecoveryReport report;
  for (const std::string& key : keys) {
    // Most entries are not in flight: a plain fresh read settles them; the lock is taken only to park.
    const auto entry = freshEntryIfAny(key);
    if (!entry || entry->state != "INVOKING") continue;
    if (dizevuSessionID && entry->dizevuSessionID != *dizevuSessionID) continue;
    if (parkIfInvoking(key, dizevuSessionID)) report.parkedAmbiguous.push_back(key);
  }
  std::sort(report.parkedAmbiguous.begin(), report.parkedAmbiguous.end());
  report.scanned = static_cast<std::int64_t>(entries_.size() + corrupt_.size());
  report.corrupt.insert(corrupt_.begin(), corrupt_.end());
  report.ignoredTemporaryArtifacts = temporaryArtifactCount_;
  return report;
}

bool InvocationLedger::recoverInterruptedInvocation(std::string_view key, std::string_view dizevuSessionID,
                                                    bool starterEnded) {
  std::lock_guard guard(operation_);
  ensureLoaded();
  return parkIfInvoking(std::string(key), std::string(dizevuSessionID), starterEnded);
}

// Importing the same event again changes nothing: the call finds the entry and reports its state.
// The same payload hash under another event ID is a conflict.
ImportDisposition InvocationLedger::importEvent(const ImportedEventRecord& event, const DizevuSessionIdentity& session,
                                                const EngineIdentity& engine) {
  std::lock_guard guard(operation_);
  ensureLoaded();
  if (!InvocationIdentity::isPayloadHash(event.payloadSHA256)) {
    throw LedgerError::invalidEventHash(event.payloadSHA256);
  }
  const std::string& key = event.payloadSHA256;
  KeyLock lock(root_);
  // Looked up under the lock that also covers persist, so two processes importing one event can't
  // both create it.
  if (const auto existing = freshEntryIfAny(key)) {
    if (existing->importedEventID != event.eventID) throw LedgerError::conflictingImport(key);
    return ImportDisposition::existing(existing->state);
  }
  LedgerEntry entry;
  entry.machine = machine_.machine;
  entry.state = machine_.initial;
  entry.importedEventID = event.eventID;
  entry.importedEventHash = key;
  entry.dizevuID = event.dizevuID;
  entry.dizevuSessionID = session.dizevuSessionID;
  entry.aiID = session.aiID;
  entry.deviceID = session.deviceID;
  entry.engineName = engine.name;
  entry.engineVersion = engine.version;
  entry.stableMessageID = InvocationIdentity::stableMessageID(key).lowercaseString();
  entry.createdAt = timestamp();
  entry.updatedAt = entry.createdAt;
  entry.deliveryTruth = "DELIVERED";
  persist(entry, key);
  return ImportDisposition::created();
}

// Applies START before the turn runs. The flag workerAvailable becomes a guard, and the machine
// decides whether START is allowed without it.
void InvocationLedger::beginInvocation(std::string_view key, bool workerAvailable, bool handOverMayFollow) {
  std::lock_guard guard(operation_);
  const std::string k(key);
  KeyLock lock(root_);
  LedgerEntry entry = requireEntry(k);
  applyTransition(entry, "START", workerAvailable ? GuardSet{"WORKER_AVAILABLE"} : GuardSet{}, k);
  // Counted after the transition, so a refused start, which throws above, adds no attempt.
  entry.attempts += 1;
  entry.unconfirmedHandOverAt.reset();
  // updatedAt was just set by applyTransition, so the mark equals the time of START.
  if (handOverMayFollow) entry.unconfirmedHandOverAt = entry.updatedAt;
  persist(entry, k);
}

// Records a start that failed before the turn began. Without unambiguousEvidence the guard is
// missing and the machine judges the bare event.
void InvocationLedger::recordPreStartFailure(std::string_view key, bool unambiguousEvidence, bool humanGate) {
  std::lock_guard guard(operation_);
  const std::string k(key);
  KeyLock lock(root_);
  LedgerEntry entry = requireEntry(k);
  const std::string truth = humanGate ? "NEEDS_APPROVAL" : "DELIVERED";
  // A repeated report of the same hold is absorbed rather than counted again.
  if (entry.state == "PRE_INVOKE" && !entry.transitions.empty() &&
      entry.transitions.back().event == "PRE_START_FAILURE" && unambiguousEvidence && entry.deliveryTruth == truth) {
    return;
  }
  applyTransition(entry, "PRE_START_FAILURE", unambiguousEvidence ? GuardSet{"UNAMBIGUOUS_PRE_INVOKE"} : GuardSet{},
                  k);
  entry.attempts += 1;
  entry.deliveryTruth = truth;
  persist(entry, k);
}

void InvocationLedger::recordPossibleStartFailure(std::string_view key, bool modelMayHaveStarted) {
  std::lock_guard guard(operation_);
  const std::string k(key);
  KeyLock lock(root_);
  LedgerEntry entry = requireEntry(k);
  applyTransition(entry, "POSSIBLE_START_FAILURE",
                  modelMayHaveStarted ? GuardSet{"MODEL_MAY_HAVE_STARTED"} : GuardSet{}, k);
  persist(entry, k);
}

void InvocationLedger::recordInterruption(std::string_view key) {
  std::lock_guard guard(operation_);
  const std::string k(key);
  KeyLock lock(root_);
  LedgerEntry entry = requireEntry(k);
  applyTransition(entry, "INTERRUPTED", {"MODEL_MAY_HAVE_STARTED"}, k);
  persist(entry, k);
}

// Answers false for a missing or corrupt entry as well, so false doesn't prove that the turn ended
// otherwise.
bool InvocationLedger::parkedByInterruption(std::string_view key) {
  std::lock_guard guard(operation_);
  try {
    const LedgerEntry entry = requireEntry(std::string(key));
    return entry.state == "AMBIGUOUS" && !entry.transitions.empty() && entry.transitions.back().event == "INTERRUPTED";
  } catch (...) {
    return false;
  }
}

// The digest and the byte count are stored as given, not checked against the reply. State, digest
// and delivery truth go out in one write, so they change on disk together.
void InvocationLedger::recordResult(std::string_view key, std::string_view resultDigest, std::int64_t byteCount) {
  std::lock_guard guard(operation_);
  const std::string k(key);
  KeyLock lock(root_);
  LedgerEntry entry = requireEntry(k);
  applyTransition(entry, "RESULT", {}, k);
  entry.outcomeDigest = std::string(resultDigest);
  entry.outcomeByteCount = byteCount;
  entry.deliveryTruth = "COMPLETED";
  persist(entry, k);
}

void InvocationLedger::recordHumanDecline(std::string_view key) {
  std::lock_guard guard(operation_);
  const std::string k(key);
  KeyLock lock(root_);
  LedgerEntry entry = requireEntry(k);
  applyTransition(entry, "HUMAN_DECLINE", {}, k);
  entry.deliveryTruth = "DELIVERED";
  persist(entry, k);
}

void InvocationLedger::recordWithdrawal(std::string_view key) {
  std::lock_guard guard(operation_);
  const std::string k(key);
  KeyLock lock(root_);
  LedgerEntry entry = requireEntry(k);
  applyTransition(entry, "WITHDRAWN", {"NOT_TAKEN"}, k);
  entry.deliveryTruth = "DELIVERED";
  // With the turn withdrawn, no hand-over is left to confirm, so the mark goes too.
  entry.unconfirmedHandOverAt.reset();
  persist(entry, k);
}

// Not a lifecycle transition: the state stays INVOKING and no transition is appended, so the state
// check is done by hand and reuses transitionRefused for the refusal.
void InvocationLedger::recordUnconfirmedHandOver(std::string_view key) {
  std::lock_guard guard(operation_);
  const std::string k(key);
  KeyLock lock(root_);
  LedgerEntry entry = requireEntry(k);
  if (entry.state != "INVOKING") {
    throw LedgerError::transitionRefused(k, entry.state, "UNCONFIRMED_HAND_OVER",
                                         LifecycleMachine::RejectReason::unknownTransition);
  }
  entry.unconfirmedHandOverAt = timestamp();
  entry.updatedAt = *entry.unconfirmedHandOverAt;
  persist(entry, k);
}

// Needs the state as well as the mark, because the mark can outlive INVOKING: recordResult, for
// one, leaves it in place.
bool InvocationLedger::handOverUnconfirmed(std::string_view key) {
  std::lock_guard guard(operation_);
  try {
    const LedgerEntry entry = requireEntry(std::string(key));
    return entry.state == "INVOKING" && entry.unconfirmedHandOverAt.has_value();
  } catch (...) {
    return false;
  }
}

void InvocationLedger::confirmHandOver(std::string_view key) {
  std::lock_guard guard(operation_);
  const std::string k(key);
  KeyLock lock(root_);
  LedgerEntry entry = requireEntry(k);
  // Confirming twice is allowed; the second call returns before writing and leaves updatedAt
  // alone.
  if (!entry.unconfirmedHandOverAt) return;
  entry.unconfirmedHandOverAt.reset();
  entry.updatedAt = timestamp();
  persist(entry, k);
}

// Swaps the engine while the entry is in PRE_INVOKE. The stored engine's name must be among
// allowedPriorNames; a refusal names that stored engine, not the one asked for.
void InvocationLedger::rebindEngineIfPreInvoke(std::string_view key, const GuardSet& allowedPriorNames,
                                               const EngineIdentity& engine) {
  std::lock_guard guard(operation_);
  const std::string k(key);
  KeyLock lock(root_);
  LedgerEntry entry = requireEntry(k);
  if (entry.state != "PRE_INVOKE" || !allowedPriorNames.contains(entry.engineName)) {
    throw LedgerError::engineRebindRefused(k, entry.state, entry.engineName);
  }
  entry.engineName = engine.name;
  entry.engineVersion = engine.version;
  entry.updatedAt = timestamp();
  persist(entry, k);
}

std::string InvocationLedger::state(std::string_view key) {
  std::lock_guard guard(operation_);
  return requireEntry(std::string(key)).state;
}

CorrelationRecord InvocationLedger::correlationRecord(std::string_view key) {
  std::lock_guard guard(operation_);
  return requireEntry(std::string(key)).correlation();
}

// Lists from memory: a change made by another process shows once that key has been read afresh
// here.
std::vector<std::string> InvocationLedger::parkedAmbiguousKeys() {
  std::lock_guard guard(operation_);
  ensureLoaded();
  std::vector<std::string> keys;
  for (const auto& [key, entry] : entries_) {
    if (entry.state == "AMBIGUOUS") keys.push_back(key);
  }
  return keys;
}

std::vector<DeliveryTruthRow> InvocationLedger::deliveryTruth() {
  std::lock_guard guard(operation_);
  ensureLoaded();
  std::vector<DeliveryTruthRow> rows;
  for (const auto& [key, entry] : entries_) rows.push_back({entry.importedEventID, key, entry.state, entry.deliveryTruth});
  return rows;
}

std::vector<DeliveryTruthRow> InvocationLedger::deliveryTruth(std::string_view dizevuSessionID, std::string_view aiID,
                                                              std::chrono::system_clock::time_point updatedSince) {
  // The stored times share one fixed-width form, so their texts order as the times do.
  const std::string since = iso8601(updatedSince);
  std::lock_guard guard(operation_);
  ensureLoaded();
  std::vector<DeliveryTruthRow> rows;
  for (const auto& [key, entry] : entries_) {
    // The bound is inclusive and drops fractions: an updatedSince of 12:00:00.7 becomes 12:00:00,
    // so an entry stamped 12:00:00 is kept.
    if (entry.dizevuSessionID != dizevuSessionID || entry.aiID != aiID || entry.updatedAt < since) continue;
    rows.push_back({entry.importedEventID, key, entry.state, entry.deliveryTruth});
  }
  return rows;
}

// True when the entry is INVOKING and someone holds its claim. An INVOKING entry with a free claim
// gives false; that is the case recovery parks.
bool InvocationLedger::turnInFlight(std::string_view key) {
  std::lock_guard guard(operation_);
  const std::string k(key);
  KeyLock lock(root_);
  const auto entry = freshEntryIfAny(k);
  if (!entry || entry->state != "INVOKING") return false;
  // A claim won by this probe is a temporary and is released at the end of the statement. The
  // KeyLock is held meanwhile, so parkIfInvoking can't mistake the probe for a live starter.
  return !claimTurn(k).has_value();
}

// Counts accepted starts and recorded pre-start failures together.
std::int64_t InvocationLedger::attempts(std::string_view key) {
  std::lock_guard guard(operation_);
  return requireEntry(std::string(key)).attempts;
}

}  // namespace DevavuzIdevadid
