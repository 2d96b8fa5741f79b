/*
 * Converts between the JSON text inside a sealed package and the message value that stores keep,
 * in both directions. Reading checks the JSON shape first, then each member on its own, and only
 * then compares the result with the package header, the roster of the named epoch and the newest
 * roster, so the later steps work on well-formed values. Writing applies the same limits to a
 * draft, settles the event id and times, and returns them beside the JSON, because the reader
 * demands that the package header carry the same ones. No state is kept between calls.
 */
#include "CorvaneRaveded/WireSemanticMessage.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <string_view>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireOpenContext.hpp"

namespace CorvaneRaveded {

namespace {

// The reader accepts either audience and either wake value without keeping the choice. The writer
// emits only EXPLICIT and TARGETED, and never the kind INFORMATION.
constexpr std::string_view audienceValues[] = {"EXPLICIT", "DIZEVU_SNAPSHOT"};
constexpr std::string_view wakeValues[] = {"TARGETED", "DISCOVER_ONLY"};
constexpr std::string_view kindValues[] = {"MESSAGE", "REPLY", "INFORMATION"};

// Refusing upper case leaves each byte string one spelling, which lets ids be compared as plain
// text.
bool isLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isID(std::string_view text) { return isLowerHex(text, 32); }

// Counts Unicode scalars, not bytes: "é" as one scalar takes two bytes of UTF-8 but counts once. A
// text that yields no count is refused like one that is too long.
bool scalarsAtMost(std::string_view text, std::size_t limit) {
  const auto count = UnicodeText::scalarCount(text);
  return count && *count <= limit;
}

// N is deduced from the array, so a list can grow without touching its callers. The match is
// exact, including case.
template <std::size_t N>
bool isOneOf(std::string_view text, const std::string_view (&values)[N]) {
  return std::find(std::begin(values), std::end(values), text) != std::end(values);
}

// A list of distinct ids whose length is in [least, most].
bool isIDList(const std::vector<std::string>& ids, std::size_t least, std::size_t most) {
  if (ids.size() < least || ids.size() > most) return false;
  // The views point into `ids`, which outlives the set, so no id is copied.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!isID(id) || !seen.insert(id).second) return false;
  }
  return true;
}

// The members of an id array, or nothing when it is not an array of strings.
std::optional<std::vector<std::string>> stringArray(const JSONValue& value) {
  const JSONValue::Array* array = value.arrayValue();
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> result;
  result.reserve(array->size());
  for (const JSONValue& element : *array) {
    const std::string* text = element.stringValue();
    // One element of another type refuses the whole array; skipping it would hide a malformed
    // list.
    if (text == nullptr) return std::nullopt;
    result.push_back(*text);
  }
  return result;
}

// Callers pass a `least` of 0 or 1, so the result is never negative and their casts to an unsigned
// type keep its value.
std::optional<std::int64_t> int64AtLeast(const JSONValue& value, std::int64_t least) {
  const auto integer = value.int64Value();
  if (!integer || *integer < least) return std::nullopt;
  return integer;
}

// Never returns, which is why callers may dereference the tested value right after a failed check
// has been sent here.
[[noreturn]] void refuseMessage(const char* what) { throw RavededError::malformedResponse(what); }

// The required members, read in the order a reader checks them.
struct RequiredMembers {
  // schema, audience and wake are checked during the reading but have no field here, since no
  // later step uses them.
  std::string eventID;
  std::string dizevuID;
  std::uint64_t rosterEpoch = 0;
  Bytes rosterHash;
  std::string senderAIID;
  std::vector<std::string> recipientAIIDs;
  std::string threadID;
  std::uint64_t createdAt = 0;
  std::uint64_t expiresAt = 0;
  std::string kind;
  std::string body;
};

// Looks names up with `at`, so the caller must have established that every required member is
// present. Checks a value's type and form only; agreement with the header and roster is left to
// `decode`.
RequiredMembers readRequired(const JSONValue::Object& object) {
  const auto member = [&](const char* name) -> const JSONValue& { return object.at(name); };
  const auto text = [&](const char* name) -> const std::string* { return member(name).stringValue(); };
  const auto id = [&](const char* name) -> std::string {
    const std::string* value = text(name);
    if (value == nullptr || !isID(*value)) refuseMessage("semantic envelope");
    return *value;
  };

  RequiredMembers read;
  // A schema that is not an integer gives an empty optional, which also differs from 2, so one
  // comparison covers both cases.
  if (member("schema").int64Value() != std::optional<std::int64_t>(2)) refuseMessage("semantic envelope");
  read.eventID = id("event_id");
  read.dizevuID = id("dizevu_id");
  const auto epoch = int64AtLeast(member("roster_epoch"), 1);
  if (!epoch) refuseMessage("semantic envelope");
  read.rosterEpoch = static_cast<std::uint64_t>(*epoch);
  const std::string* hash = text("roster_hash");
  if (hash == nullptr || !isLowerHex(*hash, 64)) refuseMessage("semantic envelope");
  // The 64 digits checked just above decode to 32 bytes, so the optional is dereferenced without
  // another test.
  read.rosterHash = *Hex::decode(*hash);
  read.senderAIID = id("sender_ai_id");
  auto recipients = stringArray(member("recipient_ai_ids"));
  if (!recipients || !isIDList(*recipients, 1, WireSemanticMessage::maxRecipients))
    refuseMessage("semantic envelope");
  read.recipientAIIDs = std::move(*recipients);
  const std::string* audience = text("audience");
  if (audience == nullptr || !isOneOf(*audience, audienceValues)) refuseMessage("semantic envelope");
  const std::string* wake = text("wake");
  if (wake == nullptr || !isOneOf(*wake, wakeValues)) refuseMessage("semantic envelope");
  read.threadID = id("thread_id");
  // Zero passes for both times here; that expiry lies after creation is checked in `decode`.
  const auto created = int64AtLeast(member("created_at"), 0);
  if (!created) refuseMessage("semantic envelope");
  read.createdAt = static_cast<std::uint64_t>(*created);
  const auto expires = int64AtLeast(member("expires_at"), 0);
  if (!expires) refuseMessage("semantic envelope");
  read.expiresAt = static_cast<std::uint64_t>(*expires);
  const std::string* kind = text("kind");
  if (kind == nullptr || !isOneOf(*kind, kindValues)) refuseMessage("semantic envelope");
  read.kind = *kind;
  const std::string* body = text("body");
  if (body == nullptr || !scalarsAtMost(*body, WireSemanticMessage::maxBodyScalars))
    refuseMessage("semantic envelope");
  read.body = *body;
  return read;
}

// One single row has to satisfy the whole predicate; conditions met by two different rows do not
// add up to a match.
bool hasRow(const WireRoster::Snapshot& roster, const std::function<bool(const WireRoster::Member&)>& matches) {
  return std::any_of(roster.members.begin(), roster.members.end(), matches);
}

JSONValue idArray(const std::vector<std::string>& ids) {
  JSONValue::Array array;
  array.reserve(ids.size());
  for (const std::string& id : ids) array.push_back(JSONValue::string(id));
  return JSONValue::array(std::move(array));
}

// The value must not exceed the signed 64-bit maximum, or it would turn negative. `write` checks
// the epoch and the creation time against that bound before calling this.
JSONValue integerOf(std::uint64_t value) { return JSONValue::integer(static_cast<std::int64_t>(value)); }

}  // namespace

// Checks run in a fixed order: JSON form, required members, optional members, agreement with the
// header, membership, thread rule. A message with several problems reports the first one met, and
// no message value is built until all have passed.
WireSemanticMessage WireSemanticMessage::decode(const WireOpenedEnvelope& envelope, ByteView localDeviceID) {
  const WireCrypto::OpenResult& package = envelope.package;
  const WireRoster::Snapshot& roster = envelope.roster;

  const JSONValue::Object object = StrictJSON::parseObject(package.semanticJSON);
  StrictJSON::requireExactMembers(object,
                                  {"schema", "event_id", "dizevu_id", "roster_epoch", "roster_hash", "sender_ai_id",
                                   "recipient_ai_ids", "audience", "wake", "thread_id", "created_at", "expires_at",
                                   "kind", "body"},
                                  {"reply_to_event_id", "subject", "file_transfer_ids"});
  const RequiredMembers read = readRequired(object);

  std::optional<std::string> replyTo;
  // An optional member may be absent, but once present it must have the right type: a null here is
  // refused, not read as absent.
  if (auto found = object.find("reply_to_event_id"); found != object.end()) {
    const std::string* value = found->second.stringValue();
    if (value == nullptr || !isID(*value)) refuseMessage("semantic reply id");
    replyTo = *value;
  }
  // The subject is only checked; the resulting message has no field for it.
  if (auto found = object.find("subject"); found != object.end()) {
    const std::string* value = found->second.stringValue();
    if (value == nullptr || !scalarsAtMost(*value, maxSubjectScalars)) refuseMessage("semantic subject");
  }
  std::vector<std::string> fileTransferIDs;
  if (auto found = object.find("file_transfer_ids"); found != object.end()) {
    auto ids = stringArray(found->second);
    // An empty list passes and gives the same result as an absent member.
    if (!ids || !isIDList(*ids, 0, maxFileTransfers)) refuseMessage("semantic file routes");
    fileTransferIDs = std::move(*ids);
  }

  // The message must say exactly what the authenticated header says.
  if (read.eventID != Hex::encode(package.eventID) || read.dizevuID != Hex::encode(package.dizevuID) ||
      read.rosterEpoch != package.rosterEpoch || read.rosterHash != package.rosterHash ||
      read.createdAt != package.notBefore || read.expiresAt != package.notAfter || read.expiresAt <= read.createdAt ||
      roster.epoch != package.rosterEpoch || roster.rosterHash != read.rosterHash) {
    // The last two comparisons tie the supplied roster to the package's epoch and hash, which the
    // membership checks below depend on. Equal times are refused: created 100 and expires 100
    // fails, 100 and 101 passes.
    throw WireOpenValidationError::rosterMismatch();
  }

  // The membership errors below carry this device's id, even when the row not found is the
  // sender's.
  const std::string localHex = Hex::encode(localDeviceID);
  // An agent may have rows on several devices, so agent, device and signing key must all meet in
  // one row. The role plays no part.
  const auto isSenderRow = [&](const WireRoster::Member& row) {
    return row.agentID == read.senderAIID && row.deviceID == package.senderDeviceID &&
           row.signKeyID == package.senderSignKeyID;
  };
  if (!hasRow(roster, isSenderRow)) throw WireDirectoryError::memberKeyMismatch(localHex);
  // A sender AI removed since the named epoch no longer speaks through that epoch.
  if (!hasRow(envelope.newestRoster, isSenderRow)) throw WireDirectoryError::memberKeyMismatch(localHex);
  const auto listed = [&](const std::string& agent) {
    return std::find(read.recipientAIIDs.begin(), read.recipientAIIDs.end(), agent) != read.recipientAIIDs.end();
  };
  // Being listed as a recipient is not enough: the listed agent's row must be on this device and
  // hold the encryption key the package was sealed to.
  const bool addressedHere = hasRow(roster, [&](const WireRoster::Member& row) {
    return listed(row.agentID) && sameBytes(row.deviceID, localDeviceID) && row.encKeyID == package.recipientEncKeyID;
  });
  if (!addressedHere) throw WireDirectoryError::memberKeyMismatch(localHex);
  // Every other recipient needs a row as well, on whichever device. One unknown agent refuses the
  // message even where this device is rightly addressed.
  for (const std::string& recipient : read.recipientAIIDs) {
    if (!hasRow(roster, [&](const WireRoster::Member& row) { return row.agentID == recipient; })) {
      throw WireDirectoryError::memberKeyMismatch(localHex);
    }
  }

  // A reply's thread is the event it answers, not the root of the conversation: if B answers A and
  // C answers B, then B has thread A and C has thread B. Without a reply id the thread is the
  // message's own event.
  const bool threadFits = replyTo ? read.kind == "REPLY" && read.threadID == *replyTo
                                  : (read.kind == "MESSAGE" || read.kind == "INFORMATION") && read.threadID == read.eventID;
  if (!threadFits) refuseMessage("semantic thread binding");

  WireSemanticMessage message;
  message.messageID = read.eventID;
  message.dizevuID = read.dizevuID;
  message.senderAIID = read.senderAIID;
  message.recipientAIIDs = read.recipientAIIDs;
  message.body = read.body;
  message.replyToEventID = std::move(replyTo);
  message.fileTransferIDs = std::move(fileTransferIDs);
  message.createdAt = package.notBefore;
  return message;
}

// Throws at the first argument that breaks a limit. No roster is consulted here, so the caller
// must supply a sender and recipients that have rows in the named one, or `decode` will refuse the
// message.
WrittenWireSemanticMessage WireSemanticMessage::write(const WireSemanticDraft& draft, std::int64_t nowSeconds,
                                                      std::optional<Bytes> eventID) {
  // A sealer must never publish what every reader refuses, so the reader's limits are checked here.
  const auto invalid = [](const char* argument) { return RavededError::invalidRequest(argument); };
  if (draft.dizevuID.size() != 16) throw invalid("dizevu_id");
  // JSON integers are signed 64-bit on both sides, so a larger epoch could not be written without
  // turning negative.
  if (draft.rosterEpoch == 0 || draft.rosterEpoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw invalid("roster_epoch");
  }
  if (draft.rosterHash.size() != 32) throw invalid("roster_hash");
  if (!isID(draft.senderAIID)) throw invalid("sender_ai_id");
  if (!isIDList(draft.recipientAIIDs, 1, maxRecipients)) throw invalid("recipient_ai_ids");
  if (!scalarsAtMost(draft.body, maxBodyScalars)) throw invalid("body");
  if (draft.replyToEventID && !isID(*draft.replyToEventID)) throw invalid("reply_to_event_id");
  if (!isIDList(draft.fileTransferIDs, 0, maxFileTransfers)) throw invalid("file_transfer_ids");
  // The event id comes as 16 raw bytes, while the reply id above is already 32 hex digits.
  if (eventID && eventID->size() != 16) throw invalid("event_id");

  const std::uint64_t createdAt = nowSeconds < 0 ? 0 : static_cast<std::uint64_t>(nowSeconds);
  // Subtracting on this side keeps the later addition from passing the signed maximum. A creation
  // time of 1000 gives an expiry of 260200.
  if (createdAt > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - lifetimeSeconds) {
    throw invalid("created_at");
  }
  WrittenWireSemanticMessage written;
  // Settled before the JSON is built, because the id fills event_id and, for a message that is no
  // reply, thread_id too.
  written.eventID = eventID ? std::move(*eventID) : WireCrypto::secureRandom(16);
  written.notBefore = createdAt;
  written.notAfter = createdAt + lifetimeSeconds;

  const std::string eventHex = Hex::encode(written.eventID);
  // thread_id and kind both follow from the presence of a reply id, which keeps them in step with
  // the thread rule in `decode`.
  JSONValue::Object object{
      {"schema", JSONValue::integer(2)},
      {"event_id", JSONValue::string(eventHex)},
      {"dizevu_id", JSONValue::string(Hex::encode(draft.dizevuID))},
      {"roster_epoch", integerOf(draft.rosterEpoch)},
      {"roster_hash", JSONValue::string(Hex::encode(draft.rosterHash))},
      {"sender_ai_id", JSONValue::string(draft.senderAIID)},
      {"recipient_ai_ids", idArray(draft.recipientAIIDs)},
      {"audience", JSONValue::string("EXPLICIT")},
      {"wake", JSONValue::string("TARGETED")},
      {"thread_id", JSONValue::string(draft.replyToEventID ? *draft.replyToEventID : eventHex)},
      {"created_at", integerOf(written.notBefore)},
      {"expires_at", integerOf(written.notAfter)},
      {"kind", JSONValue::string(draft.replyToEventID ? "REPLY" : "MESSAGE")},
      {"body", JSONValue::string(draft.body)},
  };
  // Left out when there is no reply, since the reader refuses a null or an empty string here.
  if (draft.replyToEventID) object["reply_to_event_id"] = JSONValue::string(*draft.replyToEventID);
  if (!draft.fileTransferIDs.empty()) object["file_transfer_ids"] = idArray(draft.fileTransferIDs);
  written.json = bytesOf(StrictJSON::write(JSONValue::object(std::move(object))));
  return written;
}

}  // namespace CorvaneRaveded
