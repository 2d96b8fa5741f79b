/*
 * Keeps imported messages as one JSON file each in a private directory and offers them until they
 * are acknowledged. An event's first envelope is stored under the message id, further envelopes as
 * copies named by message id and envelope id. First writes are committed with a hard link, so an
 * existing record is not overwritten; acknowledgements and bindings read and replace a record by
 * rename while holding one lock file. Records are validated before insertion and again on each
 * read. A cursor file per dizevu lets listing move through a backlog longer than one window.
 */
#include "ZozoridOziza/ImportedMessageStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "CorvaneRaveded/PlatformPaths.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace {

namespace IO = StoreFileIO;
using CorvaneRaveded::JSONValue;
using ImportedStoreError = ImportedMessageStoreError;

constexpr std::int64_t kMaximumFileBytes = 1048576;
// Counted in Unicode scalars, not bytes: a scalar takes one to four bytes in UTF-8, so a body at
// this limit can reach 786416 bytes before JSON escaping.
constexpr std::size_t kMaximumBodyScalars = 196604;
// The dizevu id follows the prefix. The leading dot and the length of 45 characters keep a cursor
// from being taken for a message or a copy when names are listed.
constexpr std::string_view kCursorPrefix = ".list-cursor-";
// Held for every change of a stored record (an acknowledgement, a binding), so that neither undoes
// the other and two AIs never bind one envelope.
constexpr std::string_view kRecordLockName = ".records.lock";

// Ids are joined to the root as file names, so an id from a caller has to pass this check before a
// path is built from it.
bool validImportedID(std::string_view text) { return IO::lowerHex(text, 32); }
bool validImportedHash(std::string_view text) { return IO::lowerHex(text, 64); }

// The set holds views into `ids`, which stays unchanged meanwhile. An empty list passes, which is
// why the recipients are tested for emptiness separately.
bool distinctIDs(const std::vector<std::string>& ids) {
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!validImportedID(id) || !seen.insert(id).second) return false;
  }
  return true;
}

// The rules each stored record keeps, applied on insertion, on reading and to a new binding.
// Tightening one makes existing files that break it unreadable, and a single unreadable record
// makes a whole listing throw.
bool isValid(const ImportedRavededMessage& stored) {
  const auto& message = stored.message;
  if (!validImportedID(stored.ravededEnvelopeID) || !validImportedHash(stored.payloadHash) || !validImportedHash(stored.packageHash)) {
    return false;
  }
  // The two hashes must be equal, so later comparisons of the payload hash alone also cover the
  // package hash.
  if (stored.payloadHash != stored.packageHash) return false;
  if (!validImportedID(message.messageID) || !validImportedID(message.dizevuID) || !validImportedID(message.senderAIID)) return false;
  if (message.recipientAIIDs.empty() || message.recipientAIIDs.size() > 64 || !distinctIDs(message.recipientAIIDs)) {
    return false;
  }
  if (message.fileTransferIDs.size() > 32 || !distinctIDs(message.fileTransferIDs)) return false;
  if (message.replyToEventID && !validImportedID(*message.replyToEventID)) return false;
  // The loop takes addresses of the optionals to test both alike. An unset one is skipped; a set
  // one must name a recipient of the message.
  for (const auto* ai : {&stored.sealedForAIID, &stored.boundToAIID}) {
    if (*ai && std::find(message.recipientAIIDs.begin(), message.recipientAIIDs.end(), **ai) ==
                   message.recipientAIIDs.end()) {
      return false;
    }
  }
  // A package that names its AI is that AI's; only one that names none is bound.
  if (stored.sealedForAIID && stored.boundToAIID) return false;
  // An empty body passes. A body for which no scalar count can be given is refused, as is one over
  // the limit.
  const auto scalars = CorvaneRaveded::UnicodeText::scalarCount(message.body);
  if (!scalars || *scalars > kMaximumBodyScalars) return false;
  // The time is written as a signed 64-bit integer. A larger value would turn negative in the
  // file, and decoding refuses negative times.
  return message.createdAt <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// The throwing form, for insertion and decoding. Binding calls isValid itself, because an
// unsuitable binding is skipped there and not raised.
void validateImported(const ImportedRavededMessage& message) {
  if (!isValid(message)) throw ImportedStoreError::malformed();
}

// Everything but the acknowledged flag and the recipient AI an envelope is for (named or bound)
// tells one message from another.
bool sameMessage(const ImportedRavededMessage& a, const ImportedRavededMessage& b) {
  // Inserting a message again therefore matches its record even after that was acknowledged or
  // bound.
  return a.message == b.message && a.ravededEnvelopeID == b.ravededEnvelopeID && a.payloadHash == b.payloadHash &&
         a.packageHash == b.packageHash;
}

JSONValue importedStringArray(const std::vector<std::string>& texts) {
  JSONValue::Array array;
  for (const auto& text : texts) array.push_back(JSONValue::string(text));
  return JSONValue::array(std::move(array));
}

// All or nothing: one element that is not a string refuses the whole array. An empty array gives
// an empty list, which differs from no result.
std::optional<std::vector<std::string>> strings(const JSONValue& value) {
  const auto* array = value.arrayValue();
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : *array) {
    const auto* text = element.stringValue();
    if (text == nullptr) return std::nullopt;
    texts.push_back(*text);
  }
  return texts;
}

// The member must be known to exist, since at() would throw a different error for a missing one.
// The result refers into `object`.
const std::string& requireString(const JSONValue::Object& object, const std::string& name) {
  const auto* text = object.at(name).stringValue();
  if (text == nullptr) throw ImportedStoreError::malformed();
  return *text;
}

ImportedRavededMessage decodeImported(std::string_view bytes) {
  const JSONValue::Object top = CorvaneRaveded::StrictJSON::parseObject(bytes);
  // The member names are settled before any value is read, so the at() calls below find each
  // required member.
  CorvaneRaveded::StrictJSON::requireExactMembers(
      top, {"acknowledged", "message", "package_hash", "payload_hash", "raveded_envelope_id", "version"},
      {"bound_to_ai_id", "sealed_for_ai_id"});
  const auto* messageObject = top.at("message").objectValue();
  if (messageObject == nullptr) throw ImportedStoreError::malformed();
  CorvaneRaveded::StrictJSON::requireExactMembers(*messageObject,
                                                  {"body", "contract_version", "created_at", "dizevu_id",
                                                   "file_transfer_ids", "message_id", "recipient_ai_ids",
                                                   "sender_ai_id"},
                                                  {"reply_to_event_id"});
  const auto version = top.at("version").int64Value();
  const auto acknowledged = top.at("acknowledged").boolValue();
  // A version that is not an integer gives an empty optional, which is unequal to 1, so one
  // comparison covers both cases. The acknowledged flag is tested for presence, not for being
  // true.
  if (version != 1 || !acknowledged) throw ImportedStoreError::malformed();
  const auto& m = *messageObject;
  const auto contractVersion = m.at("contract_version").int64Value();
  const auto createdAt = m.at("created_at").int64Value();
  // Negative times must be refused here, because the later cast to unsigned would turn -1 into a
  // huge valid-looking number.
  if (contractVersion != 1 || !createdAt || *createdAt < 0) throw ImportedStoreError::malformed();
  auto recipients = strings(m.at("recipient_ai_ids"));
  auto transfers = strings(m.at("file_transfer_ids"));
  if (!recipients || !transfers) throw ImportedStoreError::malformed();

  ImportedRavededMessage stored;
  stored.acknowledged = *acknowledged;
  stored.ravededEnvelopeID = requireString(top, "raveded_envelope_id");
  stored.payloadHash = requireString(top, "payload_hash");
  stored.packageHash = requireString(top, "package_hash");
  stored.message.body = requireString(m, "body");
  stored.message.dizevuID = requireString(m, "dizevu_id");
  stored.message.messageID = requireString(m, "message_id");
  stored.message.senderAIID = requireString(m, "sender_ai_id");
  stored.message.createdAt = static_cast<std::uint64_t>(*createdAt);
  stored.message.recipientAIIDs = std::move(*recipients);
  stored.message.fileTransferIDs = std::move(*transfers);
  if (top.contains("sealed_for_ai_id")) stored.sealedForAIID = requireString(top, "sealed_for_ai_id");
  if (top.contains("bound_to_ai_id")) stored.boundToAIID = requireString(top, "bound_to_ai_id");
  // A reply reference that is not a string (null, for one) reads as none.
  if (auto reply = m.find("reply_to_event_id"); reply != m.end()) {
    if (const auto* text = reply->second.stringValue()) stored.message.replyToEventID = *text;
  }
  // Up to here the members have been checked mostly for their type; ids, hashes, counts and
  // bindings are judged now, so a damaged or edited file does not get past reading.
  validateImported(stored);
  return stored;
}

[[noreturn]] void failImportedStorage(int code) { throw ImportedStoreError::storage(code); }

}  // namespace

// The text starts from caseName(), which reads kind_, so kind_ must be declared before what_ in
// the class. Storage with code 17 reads "storage: errno 17".
ImportedStoreError::ImportedMessageStoreError(Case kind, int code) : kind_(kind), code_(code), what_(caseName()) {
  if (kind_ == Case::storage) what_ += ": errno " + std::to_string(code_);
}

const char* ImportedStoreError::caseName() const {
  switch (kind_) {
    case Case::storage: return "storage";
    case Case::malformed: return "malformed";
    case Case::equivocation: return "equivocation";
  }
  return "storage";
}

// The hook, if set, runs after a temporary file is written and before it takes its final name. An
// exception from it leaves the target as it was.
FileImportedMessageStore::FileImportedMessageStore(std::optional<std::filesystem::path> root,
                                                   std::function<void()> beforeCommit)
    : root_(root ? *root
                 : CorvaneRaveded::PlatformPaths::applicationSupportDirectory() / "Corvane" / "imported-messages"),
      beforeCommit_(std::move(beforeCommit)) {}

// Unset optional members are left out, not written as null. A member added here must also be added
// to the lists in decodeImported, which otherwise refuses the records written.
std::string FileImportedMessageStore::encode(const ImportedRavededMessage& stored) {
  const auto& message = stored.message;
  JSONValue::Object m{
      {"body", JSONValue::string(message.body)},
      {"contract_version", JSONValue::integer(1)},
      {"created_at", JSONValue::integer(static_cast<std::int64_t>(message.createdAt))},
      {"dizevu_id", JSONValue::string(message.dizevuID)},
      {"file_transfer_ids", importedStringArray(message.fileTransferIDs)},
      {"message_id", JSONValue::string(message.messageID)},
      {"recipient_ai_ids", importedStringArray(message.recipientAIIDs)},
      {"sender_ai_id", JSONValue::string(message.senderAIID)},
  };
  if (message.replyToEventID) m.emplace("reply_to_event_id", JSONValue::string(*message.replyToEventID));
  JSONValue::Object top{
      {"acknowledged", JSONValue::boolean(stored.acknowledged)},
      {"message", JSONValue::object(std::move(m))},
      {"package_hash", JSONValue::string(stored.packageHash)},
      {"payload_hash", JSONValue::string(stored.payloadHash)},
      {"raveded_envelope_id", JSONValue::string(stored.ravededEnvelopeID)},
      {"version", JSONValue::integer(1)},
  };
  if (stored.sealedForAIID) top.emplace("sealed_for_ai_id", JSONValue::string(*stored.sealedForAIID));
  if (stored.boundToAIID) top.emplace("bound_to_ai_id", JSONValue::string(*stored.boundToAIID));
  return CorvaneRaveded::StrictJSON::write(JSONValue::object(std::move(top)));
}

void FileImportedMessageStore::prepareRoot() const {
  if (const int error = IO::preparePrivateRoot(root_)) failImportedStorage(error);
}

// Called after a link or rename, because writing a file's content does not by itself make its
// directory entry durable.
void FileImportedMessageStore::syncRoot() const {
  if (const int error = IO::syncDirectory(root_)) failImportedStorage(error);
}

// An absent file is an ordinary result and gives nothing. A refused file counts as malformed, and
// a failed read raises storage with its error code.
std::optional<ImportedRavededMessage> FileImportedMessageStore::read(const std::filesystem::path& path) const {
  auto file = IO::readPrivateFile(path, kMaximumFileBytes);
  switch (file.kind) {
    case IO::PrivateFileRead::Kind::absent: return std::nullopt;
    case IO::PrivateFileRead::Kind::refused: throw ImportedStoreError::malformed();
    case IO::PrivateFileRead::Kind::failed: failImportedStorage(file.error);
    case IO::PrivateFileRead::Kind::content: break;
  }
  return decodeImported(file.bytes);
}

// The file of a further envelope of an event: the event id, a dot and the envelope id. The name is
// not a message id, so listing and reading by id pass it by; the document is a message's own.
static std::filesystem::path copyPath(const std::filesystem::path& root, std::string_view id, std::string_view envelopeID) {
  // 32 + 1 + 32 gives 65 characters, the length by which pending and copies recognise such names.
  return root / (std::string(id) + "." + std::string(envelopeID));
}

// Stores an envelope or returns the record already held for it. Say event E arrives in envelope A:
// it becomes file E. A again returns that record; envelope B with the same message and another
// hash becomes E.B; B with A's hash is an equivocation, and so is a different message under E.
ImportedRavededMessage FileImportedMessageStore::insert(const ImportedRavededMessage& message) {
  validateImported(message);
  prepareRoot();
  const std::filesystem::path target = root_ / message.message.messageID;
  auto settle = [&](const ImportedRavededMessage& stored) {
    // The stored record is returned, not the argument, so the caller sees its acknowledgement and
    // binding.
    if (sameMessage(stored, message)) return stored;
    // The same event in another envelope (the copy sealed for another AI of this device) is no
    // equivocation; other content under the event id is.
    // A copy is its own sealed package under its own envelope id; one package under two ids is not.
    if (stored.message != message.message || stored.ravededEnvelopeID == message.ravededEnvelopeID ||
        stored.payloadHash == message.payloadHash) {
      throw ImportedStoreError::equivocation();
    }
    const auto copy = copyPath(root_, message.message.messageID, message.ravededEnvelopeID);
    if (auto storedCopy = read(copy)) {
      if (!sameMessage(*storedCopy, message)) throw ImportedStoreError::equivocation();
      return *storedCopy;
    }
    // A stored copy's package under a new envelope id is a replay, as the message's own would be.
    for (const ImportedRavededMessage& earlier : copies(message.message.messageID)) {
      if (earlier.payloadHash == message.payloadHash) throw ImportedStoreError::equivocation();
    }
    return link(message, copy);
  };
  // This read handles the usual repeat without writing. It does not decide the race between two
  // inserts; the link below does.
  if (auto stored = read(target)) return settle(*stored);
  try {
    return link(message, target);
  } catch (const ImportedStoreError& error) {
    // Another insert won the race: its message stands, ours is a copy of it, or an equivocation.
    if (error.kind() != ImportedStoreError::Case::storage || error.code() != EEXIST) throw;
    // The winner's record is read and judged as if it had been there from the start. If it has
    // vanished meanwhile, the original EEXIST error goes on to the caller.
    if (auto stored = read(target)) return settle(*stored);
    throw;
  }
}

// Writes the message once under `target`: the first writer of a name wins, a later one fails with
// `storage`(EEXIST) after comparing nothing.
ImportedRavededMessage FileImportedMessageStore::link(const ImportedRavededMessage& message,
                                                      const std::filesystem::path& target) {
  // The temporary lies in the same directory because a hard link cannot cross file systems. The
  // random part keeps concurrent inserts of one message apart, and the leading dot keeps listings
  // from reading it as a record.
  IO::TemporaryFile temporary(root_ / ("." + message.message.messageID + "." + IO::uuidText() + ".tmp"));
  if (const int error = temporary.write(encode(message))) failImportedStorage(error);
  if (beforeCommit_) beforeCommit_();
  // Unlike rename, link fails when the target exists, so an insert cannot replace a record that
  // was acknowledged or bound in the meantime.
  if (::link(temporary.path().c_str(), target.c_str()) != 0) {
    const int error = errno;
    if (error != EEXIST) failImportedStorage(error);
    // A name of 32 characters is the event's own file, and insert settles that lost race. A longer
    // name is a copy and is settled here, since insert may already be past its own handling.
    if (target.filename().string().size() != 32) {
      // A copy's name holds its envelope id: the winner is the same envelope, or an equivocation.
      if (auto stored = read(target)) {
        if (!sameMessage(*stored, message)) throw ImportedStoreError::equivocation();
        return *stored;
      }
    }
    failImportedStorage(EEXIST);
  }
  ::unlink(temporary.path().c_str());
  syncRoot();
  return message;
}

// Returns the event's own record whether acknowledged or not, and nothing for an unknown id.
// Copies are reached through copies().
std::optional<ImportedRavededMessage> FileImportedMessageStore::message(std::string_view id) {
  if (!validImportedID(id)) throw ImportedStoreError::malformed();
  return read(root_ / std::string(id));
}

// Works in two passes over one list of names: the first collects the events with an unacknowledged
// copy, the second picks the events' own records. The result has no promised order; list sorts it.
std::vector<ImportedRavededMessage> FileImportedMessageStore::pending(std::optional<std::string_view> dizevuID) const {
  struct stat info {};
  // A root that does not exist yet means nothing was stored. Other errors are left to the listing
  // below, which reports them as EIO.
  if (IO::lstatPath(root_, info) == ENOENT) return {};
  std::vector<std::string> names;
  if (IO::listNames(root_, names) != 0) failImportedStorage(EIO);

  // An event stays pending while any envelope of it that reached this device (its own or a copy for
  // another AI here) waits for its acknowledgement.
  std::set<std::string, std::less<>> withPendingCopy;
  for (const auto& name : names) {
    // The length is tested first, so that index 32 and both substrings lie within the name.
    if (name.size() != 65 || name[32] != '.' || !validImportedID(std::string_view(name).substr(0, 32)) ||
        !validImportedID(std::string_view(name).substr(33))) {
      continue;
    }
    // A file can disappear between the listing and this read; it then counts as no copy.
    const auto copy = read(root_ / name);
    if (copy && !copy->acknowledged) withPendingCopy.insert(name.substr(0, 32));
  }
  std::vector<ImportedRavededMessage> pending;
  for (const auto& name : names) {
    if (!validImportedID(name)) continue;
    auto stored = read(root_ / name);
    // The event's own record is returned even if only a copy is waiting, so a result can have its
    // acknowledged flag set. The caller has to look at the copies to find the open envelope.
    if (stored && (!stored->acknowledged || withPendingCopy.contains(name)) &&
        (!dizevuID || stored->message.dizevuID == *dizevuID)) {
      pending.push_back(std::move(*stored));
    }
  }
  return pending;
}

std::vector<std::string> FileImportedMessageStore::pendingDizevuIDs() {
  // The set removes duplicates, so a dizevu with several pending messages appears once, and the
  // ids come out sorted.
  std::set<std::string> ids;
  for (const ImportedRavededMessage& message : pending(std::nullopt)) ids.insert(message.message.dizevuID);
  return {ids.begin(), ids.end()};
}

// Returns at most `limit` pending messages, oldest first, moving on with each call when there are
// more. With five pending and a limit of 2, a cursor on index 1 gives 2 and 3, the next call 4 and
// 0. Messages at the front that stay unacknowledged therefore do not hide the later ones.
std::vector<ImportedRavededMessage> FileImportedMessageStore::list(std::string_view dizevuID, int limit) {
  if (!validImportedID(dizevuID) || limit < 1 || limit > 100) throw ImportedStoreError::malformed();
  std::vector<ImportedRavededMessage> pending = this->pending(dizevuID);
  // The message id breaks ties in time, so the order is the same on each call and the cursor keeps
  // its meaning.
  std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
    if (a.message.createdAt != b.message.createdAt) return a.message.createdAt < b.message.createdAt;
    return a.message.messageID < b.message.messageID;
  });
  const std::size_t count = pending.size();
  const auto window = static_cast<std::size_t>(limit);
  // When everything fits, the cursor is neither read nor moved.
  if (count <= window) return pending;

  std::size_t start = 0;
  // If the cursor's message is no longer pending, no index matches and the window starts again at
  // the oldest.
  if (const auto cursor = readListCursor(dizevuID)) {
    for (std::size_t i = 0; i < count; ++i) {
      if (pending[i].message.messageID == *cursor) {
        start = (i + 1) % count;
        break;
      }
    }
  }
  std::vector<ImportedRavededMessage> taken;
  // There are more messages than the window holds, so wrapping round cannot return one twice. The
  // limit is at least 1, so back() below has an element.
  for (std::size_t k = 0; k < window; ++k) taken.push_back(pending[(start + k) % count]);
  writeListCursor(taken.back().message.messageID, dizevuID);
  return taken;
}

// A missing cursor, or one whose content is not a message id, merely restarts the rotation. A path
// that is not a private regular file is refused as malformed.
std::optional<std::string> FileImportedMessageStore::readListCursor(std::string_view dizevuID) const {
  const std::filesystem::path path = root_ / (std::string(kCursorPrefix) + std::string(dizevuID));
  struct stat info {};
  if (const int error = IO::lstatPath(path, info)) {
    if (error == ENOENT) return std::nullopt;
    failImportedStorage(error);
  }
  if (!IO::isPrivateRegular(info)) throw ImportedStoreError::malformed();
  if (info.st_size != 32) return std::nullopt;
  auto file = IO::readPrivateFile(path, 32, 32);
  switch (file.kind) {
    case IO::PrivateFileRead::Kind::absent: return std::nullopt;
    case IO::PrivateFileRead::Kind::refused: throw ImportedStoreError::malformed();
    case IO::PrivateFileRead::Kind::failed: failImportedStorage(file.error);
    case IO::PrivateFileRead::Kind::content: break;
  }
  if (!validImportedID(file.bytes)) return std::nullopt;
  return file.bytes;
}

void FileImportedMessageStore::writeListCursor(const std::string& messageID, std::string_view dizevuID) const {
  prepareRoot();
  IO::TemporaryFile temporary(root_ / (".cursor-" + IO::uuidText() + ".tmp"));
  if (const int error = temporary.write(messageID)) failImportedStorage(error);
  if (beforeCommit_) beforeCommit_();
  const std::filesystem::path target = root_ / (std::string(kCursorPrefix) + std::string(dizevuID));
  // Rename is right here because a cursor is meant to be replaced. The record lock is not taken,
  // so with two concurrent listings the later write stands.
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) failImportedStorage(errno);
  syncRoot();
}

// Acknowledges the event's own envelope alone. The event stays pending while one of its copies is
// unacknowledged.
void FileImportedMessageStore::markAcknowledged(std::string_view id) {
  if (!validImportedID(id)) throw ImportedStoreError::malformed();
  prepareRoot();
  rewriteAcknowledged(root_ / std::string(id), std::string(id));
}

// The lock file lies in the root, so prepareRoot has to run first. The caller owns the lock object
// and keeps it in scope for its whole read and rewrite.
static void lockImportedRecords(IO::ExclusiveFileLock& lock, const std::filesystem::path& root) {
  if (const int error = lock.open(root / std::string(kRecordLockName))) failImportedStorage(error);
  if (const int error = lock.lock()) failImportedStorage(error);
}

// The caller must hold the record lock and have read the record under it. Renaming a complete file
// means a reader sees either the old record or the new one.
void FileImportedMessageStore::replaceRecord(const ImportedRavededMessage& stored, const std::filesystem::path& target,
                                             const std::string& temporaryStem) {
  IO::TemporaryFile temporary(root_ / ("." + temporaryStem + "." + IO::uuidText() + ".ack"));
  if (const int error = temporary.write(encode(stored))) failImportedStorage(error);
  if (beforeCommit_) beforeCommit_();
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) failImportedStorage(errno);
  syncRoot();
}

void FileImportedMessageStore::rewriteAcknowledged(const std::filesystem::path& target,
                                                   const std::string& temporaryStem) {
  IO::ExclusiveFileLock lock;
  lockImportedRecords(lock, root_);
  // Read after locking: a record read earlier could lack a binding made in between, and writing it
  // back would undo that binding.
  auto stored = read(target);
  if (!stored) throw ImportedStoreError::malformed();
  // A repeated acknowledgement succeeds without writing. A record that does not exist was refused
  // as malformed just above.
  if (stored->acknowledged) return;
  stored->acknowledged = true;
  replaceRecord(*stored, target, temporaryStem);
}

// The short form binds for the asking AI alone: its plan names the first free envelope, or nothing
// when none is free. The plan holds its own copy of the AI's id.
std::optional<ImportedRavededMessage> ImportedMessageStoring::bind(std::string_view id,
                                                                   std::string_view aiID) {
  const std::string ai(aiID);
  return bind(id, aiID, [ai](const std::vector<ImportedRavededMessage>& envelopes) {
    EnvelopeBindings bindings;
    if (const std::optional<std::size_t> chosen = firstFreeEnvelope(envelopes))
      bindings.emplace_back(*chosen, ai);
    return bindings;
  });
}

namespace {

// An unset optional does not equal any id, so free envelopes do not match. The pointer refers into
// the vector and is used before that changes.
const ImportedRavededMessage* envelopeHeldBy(const std::vector<ImportedRavededMessage>& envelopes,
                                             std::string_view aiID) {
  for (const ImportedRavededMessage& envelope : envelopes) {
    if (envelope.boundToAIID == aiID || envelope.sealedForAIID == aiID) return &envelope;
  }
  return nullptr;
}

}  // namespace

// Gives the envelope that `aiID` holds, letting the plan assign free ones first if it holds none.
// The lock covers reading, planning and writing, so two callers cannot both see the same envelope
// as free. An unknown event gives nothing and is no error.
std::optional<ImportedRavededMessage> FileImportedMessageStore::bind(std::string_view id,
                                                                     std::string_view aiID,
                                                                     const EnvelopeBindingPlan& plan) {
  if (!validImportedID(id) || !validImportedID(aiID)) throw ImportedStoreError::malformed();
  prepareRoot();
  IO::ExclusiveFileLock lock;
  lockImportedRecords(lock, root_);
  const std::filesystem::path own = root_ / std::string(id);
  const auto event = read(own);
  if (!event) return std::nullopt;
  // Position 0 is the event's own record and the copies follow in name order. The positions a plan
  // returns refer to this list.
  std::vector<ImportedRavededMessage> envelopes{*event};
  for (ImportedRavededMessage& copy : copies(id)) envelopes.push_back(std::move(copy));
  // An AI that already holds an envelope gets the same one again, and the plan is not asked.
  if (const ImportedRavededMessage* held = envelopeHeldBy(envelopes, aiID)) return *held;
  for (const auto& [position, boundAI] : plan ? plan(envelopes) : EnvelopeBindings{}) {
    // Unsuitable entries are skipped, not raised. Earlier entries already show in `envelopes`, so
    // a plan that names one AI for two positions gives it only the first that succeeds.
    if (position >= envelopes.size() || !validImportedID(boundAI) || envelopeHeldBy(envelopes, boundAI))
      continue;
    ImportedRavededMessage& chosen = envelopes[position];
    if (chosen.sealedForAIID || chosen.boundToAIID) continue;
    // The change is made on a separate value, so an entry that fails validation leaves the list as
    // it was.
    ImportedRavededMessage bound = chosen;
    bound.boundToAIID = boundAI;
    if (!isValid(bound)) continue;  // an AI the message does not address
    const std::filesystem::path target = position == 0 ? own : copyPath(root_, id, bound.ravededEnvelopeID);
    replaceRecord(bound, target, target.filename().string());
    // The list follows only after the file was replaced, so it does not show a binding that was
    // not written. If a later entry throws, the bindings already written stay.
    chosen = std::move(bound);
  }
  // The plan may have bound envelopes for other AIs and none for this one; the caller then gets
  // nothing although files were changed.
  if (const ImportedRavededMessage* held = envelopeHeldBy(envelopes, aiID)) return *held;
  return std::nullopt;
}

// Takes the first free envelope, preferring an unacknowledged one. Free envelopes with the flags
// true, false, false give index 1; if all are acknowledged, index 0 is chosen, and if none is free
// there is no result.
std::optional<std::size_t> firstFreeEnvelope(const std::vector<ImportedRavededMessage>& envelopes) {
  std::optional<std::size_t> chosen;
  for (std::size_t index = 0; index < envelopes.size(); ++index) {
    const ImportedRavededMessage& envelope = envelopes[index];
    if (envelope.sealedForAIID || envelope.boundToAIID) continue;
    if (!chosen || (envelopes[*chosen].acknowledged && !envelope.acknowledged)) chosen = index;
  }
  return chosen;
}

std::vector<ImportedRavededMessage> FileImportedMessageStore::copies(std::string_view id) {
  if (!validImportedID(id)) throw ImportedStoreError::malformed();
  struct stat info {};
  if (IO::lstatPath(root_, info) == ENOENT) return {};
  std::vector<std::string> names;
  if (IO::listNames(root_, names) != 0) failImportedStorage(EIO);
  // Sorted so that the copies, and with them the positions given to a binding plan, do not depend
  // on directory order.
  std::sort(names.begin(), names.end());
  std::vector<ImportedRavededMessage> found;
  for (const auto& name : names) {
    // The length test comes first because the later tests index into the name. Other events'
    // copies, cursors, temporaries and the lock file are passed by.
    if (name.size() != 65 || name.compare(0, 32, id) != 0 || name[32] != '.' || !validImportedID(name.substr(33))) continue;
    auto stored = read(root_ / name);
    if (!stored) continue;
    // A copy is only what insert wrote: the event's message under its own envelope id.
    if (stored->message.messageID != id || stored->ravededEnvelopeID != name.substr(33)) throw ImportedStoreError::malformed();
    found.push_back(std::move(*stored));
  }
  return found;
}

// Sets the flag on one copy and leaves the event's own record alone. A copy that was not stored is
// refused as malformed.
void FileImportedMessageStore::markCopyAcknowledged(std::string_view id, std::string_view envelopeID) {
  if (!validImportedID(id) || !validImportedID(envelopeID)) throw ImportedStoreError::malformed();
  prepareRoot();
  rewriteAcknowledged(copyPath(root_, id, envelopeID), std::string(id) + "." + std::string(envelopeID));
}

}  // namespace ZozoridOziza
