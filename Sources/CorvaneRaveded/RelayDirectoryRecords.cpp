/*
 * Decodes the relay's JSON answers about rosters, device identities and roster intents into typed
 * values, refusing a body at the first rule it breaks. Small helpers check single fields and
 * return nothing on failure, and the decoders turn that into a malformed-response error. Both list
 * decoders share listedRecord for an entry's frame, then check order and hash themselves. These
 * checks show that a body is consistent in itself; signatures and the links between roster records
 * are left to the code that uses the entries.
 */
#include "CorvaneRaveded/RelayDirectoryRecords.hpp"

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireRoster.hpp"

namespace CorvaneRaveded {

namespace {

// Applies to one response, for rosters and identities alike: 64 records pass and 65 are refused
// before any is decoded.
constexpr std::size_t maxEntriesPerPage = 64;

// The zero byte closes the label, so the label and the record that follows cannot run together in
// the hash input. The static is built once, on first use.
const Bytes& bootstrapHashLabel() {
  static const Bytes label = [] {
    Bytes bytes = bytesOf("CORVANE-ROSTER-INTENT-BOOTSTRAP-HASH-V1");
    bytes.push_back(0);
    return bytes;
  }();
  return label;
}

// Being noreturn, it lets callers dereference an optional or pointer straight after the check that
// calls it.
[[noreturn]] void refuseDirectoryRecord(const char* what) { throw RavededError::malformedResponse(what); }

// Call it only once requireExactMembers has accepted the object, since it looks the name up
// without handling absence.
const JSONValue& member(const JSONValue::Object& object, const char* name) { return object.at(name); }

// The minimum must not be negative: the cast would turn -1 into 18446744073709551615. Callers pass
// 0 where zero means a start, and 1 for numbers that count from one.
std::optional<std::uint64_t> unsignedAtLeast(const JSONValue& value, std::int64_t minimum) {
  auto integer = value.int64Value();
  if (!integer || *integer < minimum) return std::nullopt;
  return static_cast<std::uint64_t>(*integer);
}

// Lower-case hex text of exactly `length` bytes.
std::optional<Bytes> hexBytes(const JSONValue& value, std::size_t length) {
  const std::string* text = value.stringValue();
  // The length is tested before decoding, so a 32-byte hash needs exactly 64 characters and
  // oversized text is never decoded.
  if (text == nullptr || text->size() != 2 * length) return std::nullopt;
  auto bytes = Hex::decode(*text);
  if (!bytes || bytes->size() != length) return std::nullopt;
  return bytes;
}

// A non-empty canonical Base64 text of non-empty bytes.
std::optional<Bytes> base64Record(const JSONValue& value) {
  const std::string* text = value.stringValue();
  if (text == nullptr || text->empty()) return std::nullopt;
  auto bytes = CanonicalBase64::decode(*text);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

struct ListedRecord {
  std::uint64_t number;
  Bytes hash;
  Bytes record;
};

// The shared frame of a roster entry and an identity entry: object, exact members, field rules.
ListedRecord listedRecord(const JSONValue& element, const char* numberName, const char* hashName,
                          const char* notObject, const char* badFields) {
  const JSONValue::Object* object = element.objectValue();
  if (object == nullptr) refuseDirectoryRecord(notObject);
  StrictJSON::requireExactMembers(*object, {numberName, hashName, "record"});
  auto number = unsignedAtLeast(member(*object, numberName), 1);
  auto hash = hexBytes(member(*object, hashName), 32);
  auto record = base64Record(member(*object, "record"));
  if (!number || !hash || !record) refuseDirectoryRecord(badFields);
  return ListedRecord{*number, std::move(*hash), std::move(*record)};
}

}  // namespace

WireRosterPage WireRosterPage::decode(ByteView body) {
  const JSONValue::Object object = StrictJSON::parseObject(body);
  StrictJSON::requireExactMembers(object, {"records", "zedi_after_epoch"});
  const JSONValue::Array* records = member(object, "records").arrayValue();
  if (records == nullptr || records->size() > maxEntriesPerPage) refuseDirectoryRecord("roster list");
  auto cursor = unsignedAtLeast(member(object, "zedi_after_epoch"), 0);
  if (!cursor) refuseDirectoryRecord("roster list");

  WireRosterPage page;
  page.zediAfterEpoch = *cursor;
  page.records.reserve(records->size());
  // Zero lies below the lowest number an entry may have, so the first one always passes the order
  // check. Epochs 3, 5 pass here despite the gap, while 3, 3 or 5, 3 are refused.
  std::uint64_t lastEpoch = 0;
  for (const JSONValue& element : *records) {
    ListedRecord listed = listedRecord(element, "epoch", "roster_hash", "roster record", "roster record fields");
    if (listed.number <= lastEpoch) refuseDirectoryRecord("roster record order");
    lastEpoch = listed.number;
    if (WireRoster::hash(listed.record) != listed.hash) refuseDirectoryRecord("roster hash mismatch");
    page.records.push_back(WireRosterEntry{listed.number, std::move(listed.hash), std::move(listed.record)});
  }
  // The cursor may equal or exceed the last epoch but not fall below it, which would list the same
  // records again. An empty page has no epoch to compare, so its cursor is left for the caller to
  // judge.
  if (!page.records.empty() && page.zediAfterEpoch < lastEpoch)
    refuseDirectoryRecord("roster cursor rollback");
  return page;
}

std::vector<WireIdentityEntry> WireIdentityEntry::decodeList(ByteView body) {
  const JSONValue::Object object = StrictJSON::parseObject(body);
  StrictJSON::requireExactMembers(object, {"records"});
  const JSONValue::Array* records = member(object, "records").arrayValue();
  if (records == nullptr || records->size() > maxEntriesPerPage) refuseDirectoryRecord("identity records");

  std::vector<WireIdentityEntry> entries;
  entries.reserve(records->size());
  std::uint64_t lastGeneration = 0;
  for (const JSONValue& element : *records) {
    ListedRecord listed =
        listedRecord(element, "key_generation", "identity_hash", "identity record", "identity record fields");
    if (listed.number <= lastGeneration) refuseDirectoryRecord("identity record order");
    lastGeneration = listed.number;
    // Identity records use plain SHA-256 over the decoded bytes, not over the Base64 text.
    if (WireCrypto::sha256(listed.record) != listed.hash) refuseDirectoryRecord("identity hash mismatch");
    entries.push_back(WireIdentityEntry{listed.number, std::move(listed.hash), std::move(listed.record)});
  }
  return entries;
}

// Reads each field in turn, then applies rules that span fields, which depend on the record
// format. A bootstrap intent returns early without a snapshot; otherwise the record is decoded as
// well and must repeat the outer fields.
RosterIntent RosterIntent::decode(ByteView body) {
  const JSONValue::Object object = StrictJSON::parseObject(body);
  StrictJSON::requireExactMembers(object, {"contract_version", "dizevu_id", "intent_version", "state",
                                           "predecessor_epoch", "predecessor_hash", "record_format", "record",
                                           "record_hash"});
  const auto field = [&](const char* name) -> const JSONValue& { return member(object, name); };

  RosterIntent intent;
  // A value that is not an integer gives an empty optional, which differs from 1 and is refused by
  // the same test.
  if (field("contract_version").int64Value() != std::optional<std::int64_t>(1))
    refuseDirectoryRecord("roster intent");
  if (!hexBytes(field("dizevu_id"), 16)) refuseDirectoryRecord("roster intent");
  // The id is kept as the received text, not as bytes. The dereference holds because hexBytes has
  // just accepted the same field as a string.
  intent.dizevuID = *field("dizevu_id").stringValue();
  auto version = unsignedAtLeast(field("intent_version"), 1);
  if (!version) refuseDirectoryRecord("roster intent");
  intent.intentVersion = *version;
  const std::string* stateText = field("state").stringValue();
  // Text that is absent or of another JSON type takes the same path as an unknown name, so an
  // unfamiliar state is refused rather than given a default.
  auto state = stateText ? stateFromRaw(*stateText) : std::nullopt;
  if (!state) refuseDirectoryRecord("roster intent");
  intent.state = *state;
  auto predecessorEpoch = unsignedAtLeast(field("predecessor_epoch"), 0);
  if (!predecessorEpoch) refuseDirectoryRecord("roster intent");
  intent.predecessorEpoch = *predecessorEpoch;
  auto predecessorHash = hexBytes(field("predecessor_hash"), 32);
  if (!predecessorHash) refuseDirectoryRecord("roster intent");
  intent.predecessorHash = std::move(*predecessorHash);
  const std::string* formatText = field("record_format").stringValue();
  auto format = formatText ? recordFormatFromRaw(*formatText) : std::nullopt;
  if (!format) refuseDirectoryRecord("roster intent");
  intent.recordFormat = *format;
  auto record = base64Record(field("record"));
  if (!record) refuseDirectoryRecord("roster intent");
  intent.record = std::move(*record);
  auto recordHash = hexBytes(field("record_hash"), 32);
  if (!recordHash) refuseDirectoryRecord("roster intent");
  intent.recordHash = std::move(*recordHash);

  if (intent.recordFormat == RecordFormat::dizevuBootstrap) {
    // The label is copied before the record is appended, which leaves the shared static unchanged.
    // A bootstrap intent has nothing before it, so its predecessor epoch must be 0.
    Bytes input = bootstrapHashLabel();
    append(input, intent.record);
    if (intent.predecessorEpoch != 0 || WireCrypto::sha256(input) != intent.recordHash) {
      refuseDirectoryRecord("bootstrap roster intent hash");
    }
    return intent;
  }
  // Epoch 0 is reserved for the bootstrap case above, so here the predecessor must be at least 1.
  if (intent.predecessorEpoch == 0) refuseDirectoryRecord("snapshot predecessor epoch");
  RosterIntentSnapshotV1 snapshot = RosterIntentSnapshotV1::decode(intent.record, intent.recordHash);
  // The outer JSON repeats values that the record also holds. Any difference is refused, so a
  // reader gets the same id, version and predecessor from either place. The id is encoded first
  // because the outer one is text.
  if (Hex::encode(snapshot.dizevuID) != intent.dizevuID || snapshot.intentVersion != intent.intentVersion ||
      snapshot.predecessorEpoch != intent.predecessorEpoch || snapshot.predecessorHash != intent.predecessorHash) {
    refuseDirectoryRecord("snapshot projection mismatch");
  }
  intent.snapshot = std::move(snapshot);
  return intent;
}

// Matching is exact and case-sensitive: "PENDING" is accepted and "pending" gives nothing. Keep
// these names in step with rawValue, which maps the other way.
std::optional<RosterIntent::State> RosterIntent::stateFromRaw(std::string_view raw) {
  if (raw == "PENDING") return State::pending;
  if (raw == "FULFILLED") return State::fulfilled;
  if (raw == "CANCELLED") return State::cancelled;
  return std::nullopt;
}

std::optional<RosterIntent::RecordFormat> RosterIntent::recordFormatFromRaw(std::string_view raw) {
  if (raw == "DizevuBootstrapRosterIntentV1") return RecordFormat::dizevuBootstrap;
  if (raw == "RosterIntentSnapshotV1") return RecordFormat::rosterIntentSnapshot;
  if (raw == "RosterRemovalIntentV1") return RecordFormat::rosterRemovalIntent;
  return std::nullopt;
}

std::string_view rawValue(RosterIntent::State state) {
  switch (state) {
    case RosterIntent::State::pending: return "PENDING";
    case RosterIntent::State::fulfilled: return "FULFILLED";
    case RosterIntent::State::cancelled: return "CANCELLED";
  }
  // Every enumerator returns inside the switch, so this is reached only by a value cast from
  // outside the enum.
  return "PENDING";
}

std::string_view rawValue(RosterIntent::RecordFormat format) {
  switch (format) {
    case RosterIntent::RecordFormat::dizevuBootstrap: return "DizevuBootstrapRosterIntentV1";
    case RosterIntent::RecordFormat::rosterIntentSnapshot: return "RosterIntentSnapshotV1";
    case RosterIntent::RecordFormat::rosterRemovalIntent: return "RosterRemovalIntentV1";
  }
  return "DizevuBootstrapRosterIntentV1";
}

}  // namespace CorvaneRaveded
