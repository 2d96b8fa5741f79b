/*
 * Writes, checks and chains signed membership rosters encoded as canonical CBOR. Writers sort the
 * members, sign the labelled record without its signature field, then add that field;
 * verifySnapshot reverses this and checks the content rules before the signature. Chain builds on
 * verifySnapshot: accept adds the links between epochs and the signer's role, and keeps the
 * current roster and the highest epoch as its state. signedSuccessor turns a roster intent into
 * the next record, using the same ordering and signing helpers. Writers refuse only duplicate
 * rows, while the other member rules are enforced when a record is read.
 */
#include "CorvaneRaveded/WireRoster.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/InvitationError.hpp"
#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/RelayDirectoryRecords.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded::WireRoster {

namespace {

namespace RecordKey {
// These integers are the map keys of the encoded record and so part of what is signed and hashed;
// renumbering one would make existing records unreadable. The set in recordKeys must list the same
// values.
constexpr std::uint64_t version = 0;
constexpr std::uint64_t dizevuID = 1;
constexpr std::uint64_t epoch = 2;
constexpr std::uint64_t previousRosterHash = 3;
constexpr std::uint64_t effectiveAt = 4;
constexpr std::uint64_t signerDeviceID = 5;
constexpr std::uint64_t signerSignKeyID = 6;
constexpr std::uint64_t members = 7;
constexpr std::uint64_t signature = 8;
}  // namespace RecordKey

namespace MemberKey {
constexpr std::uint64_t userID = 0;
constexpr std::uint64_t agentID = 1;
constexpr std::uint64_t deviceID = 2;
constexpr std::uint64_t encKeyID = 3;
constexpr std::uint64_t signKeyID = 4;
constexpr std::uint64_t keyGeneration = 5;
constexpr std::uint64_t role = 6;
}  // namespace MemberKey

// Counted in Unicode scalars, not bytes: 64 two-byte letters take 128 bytes and still fit.
constexpr std::size_t maxAgentScalars = 64;

// Prefixed to the bytes that are signed. It differs from the hash label, so the input of a
// signature is never also the input of a roster hash.
const Bytes& rosterLabel() {
  static const Bytes label = nulTerminatedLabel("CORVANE-ROSTER-V1");
  return label;
}

const Bytes& rosterHashLabel() {
  static const Bytes label = nulTerminatedLabel("CORVANE-ROSTER-HASH-V1");
  return label;
}

// Compared for equality with a record's keys, so a missing field and an extra one are both
// refused.
const std::set<std::uint64_t>& recordKeys() {
  static const std::set<std::uint64_t> keys{0, 1, 2, 3, 4, 5, 6, 7, 8};
  return keys;
}

const std::set<std::uint64_t>& memberKeys() {
  static const std::set<std::uint64_t> keys{0, 1, 2, 3, 4, 5, 6};
  return keys;
}

std::string keyOf(ByteView bytes) { return stringOf(bytes); }

// A row's place and identity come from user, agent and device only; keys, generation and role do
// not count. CBOR puts the length before the text, so for one user agent "b" sorts before "aa".
Bytes orderKey(const Member& row) {
  return CBOR::array({CBOR::bytes(row.userID), CBOR::text(row.agentID), CBOR::bytes(row.deviceID)})
      .encoded();
}

// Returns the encoded record without a signature and also leaves its map in the last parameter, so
// the caller can add the signature to the very fields that were signed. The members must already
// be in canonical order.
Bytes unsignedRecord(ByteView dizevuID, std::uint64_t epoch, ByteView previousHash,
                     std::uint64_t effectiveAt, ByteView signerDeviceID, ByteView signerSignKeyID,
                     const std::vector<Member>& orderedMembers, CBOR::Map& map) {
  std::vector<CBOR> rows;
  rows.reserve(orderedMembers.size());
  for (const Member& row : orderedMembers) rows.push_back(memberMap(row));
  map = CBOR::Map{
      {RecordKey::version, CBOR::uint(1)},
      {RecordKey::dizevuID, CBOR::bytes(Bytes(dizevuID.begin(), dizevuID.end()))},
      {RecordKey::epoch, CBOR::uint(epoch)},
      {RecordKey::previousRosterHash, CBOR::bytes(Bytes(previousHash.begin(), previousHash.end()))},
      {RecordKey::effectiveAt, CBOR::uint(effectiveAt)},
      {RecordKey::signerDeviceID, CBOR::bytes(Bytes(signerDeviceID.begin(), signerDeviceID.end()))},
      {RecordKey::signerSignKeyID, CBOR::bytes(Bytes(signerSignKeyID.begin(), signerSignKeyID.end()))},
      {RecordKey::members, CBOR::array(std::move(rows))},
  };
  return CBOR::map(map).encoded();
}

// Steps 2 to 5 of writing a record, shared by the explicit writer and the successor builder.
Bytes signOrderedRoster(ByteView dizevuID, std::uint64_t epoch, ByteView previousHash,
                        std::uint64_t effectiveAt, ByteView signerDeviceID, ByteView signerSignKeyID,
                        const std::vector<Member>& orderedMembers, ByteView signingKey) {
  CBOR::Map map;
  Bytes unsignedBytes = unsignedRecord(dizevuID, epoch, previousHash, effectiveAt, signerDeviceID,
                                       signerSignKeyID, orderedMembers, map);
  Bytes input = rosterLabel();
  append(input, unsignedBytes);
  Bytes signature = WireCrypto::sign(input, signingKey);
  // Added only after signing, because a signature cannot cover itself; verifySnapshot drops this
  // key again before it checks.
  map.emplace(RecordKey::signature, CBOR::bytes(std::move(signature)));
  return CBOR::map(std::move(map)).encoded();
}

// A missing key and a value of another type end in the same malformed error.
std::uint64_t uintField(const CBOR& map, std::uint64_t key, const char* name) {
  if (auto field = map.valueForIntKey(key)) {
    if (auto value = field->uintValue()) return *value;
  }
  throw RosterError::malformed(std::string(name) + " must be an unsigned integer");
}

// The length must match exactly; nothing is padded or cut.
Bytes bytesField(const CBOR& map, std::uint64_t key, std::size_t length, const char* name) {
  if (auto field = map.valueForIntKey(key)) {
    if (auto value = field->byteString(); value && value->size() == length) return std::move(*value);
  }
  throw RosterError::malformed(std::string(name) + " must be " + std::to_string(length) + " bytes");
}

// Turns the decoder's own exception into a RosterError, so callers see one error type for bad
// records.
CBOR decodeRoster(ByteView record) {
  try {
    return CBOR::decodeCanonical(record);
  } catch (const CBORDecodeError&) {
    throw RosterError::malformed("non-canonical roster");
  }
}

// Role, device and signing key must all match in one row; a device from one row with a key from
// another does not count. With ownerOnly an admin row is not enough.
bool hasAuthorisingRow(const std::vector<Member>& members, ByteView deviceID, ByteView signKeyID,
                       bool ownerOnly) {
  return std::any_of(members.begin(), members.end(), [&](const Member& row) {
    const bool roleAllows = row.role == Role::owner || (!ownerOnly && row.role == Role::admin);
    return roleAllows && sameBytes(row.deviceID, deviceID) && sameBytes(row.signKeyID, signKeyID);
  });
}

// What must be the same in each row of one device. The agent id is left out, since a device may
// appear once for each of several agents.
struct DeviceFacts {
  Bytes userID;
  Bytes encKeyID;
  Bytes signKeyID;
  std::uint64_t keyGeneration;
  Role role;
};

}  // namespace

// The message is built from text_, not from the parameter, which has been moved from by then.
// Empty text leaves just the case name.
RosterError::RosterError(Case errorCase, std::string text)
    : case_(errorCase), text_(std::move(text)),
      what_(text_.empty() ? std::string(caseName()) : std::string(caseName()) + ": " + text_) {}

const char* RosterError::caseName() const noexcept {
  switch (case_) {
    case Case::malformed: return "malformed";
    case Case::chainBroken: return "chainBroken";
    case Case::signerNotAuthorised: return "signerNotAuthorised";
    case Case::membershipInvalid: return "membershipInvalid";
    case Case::signatureInvalid: return "signatureInvalid";
    case Case::rollback: return "rollback";
  }
  return "malformed";
}

void validateAgentID(std::string_view agentID) {
  const auto scalars = UnicodeText::scalars(agentID);
  // Text that is not UTF-8 has no scalars to count; CBOR text never reaches here in that state.
  if (!scalars || scalars->empty() || scalars->size() > maxAgentScalars) {
    throw RosterError::malformed("agent_id has the wrong scalar length");
  }
  // Refused, not normalised, so the text stays as it was signed: "e" followed by U+0301 fails,
  // while the single letter U+00E9 passes. Otherwise two spellings of one id could stand as
  // separate rows.
  if (!UnicodeText::isNFC(agentID)) throw RosterError::malformed("agent_id must already be NFC");
  for (char32_t scalar : *scalars) {
    // Keeps out characters that do not show or have no agreed meaning, such as a tab (control) or
    // the zero-width space U+200B (format).
    switch (UnicodeText::generalCategory(scalar)) {
      case UnicodeText::GeneralCategory::control:
      case UnicodeText::GeneralCategory::format:
      case UnicodeText::GeneralCategory::surrogate:
      case UnicodeText::GeneralCategory::privateUse:
      case UnicodeText::GeneralCategory::unassigned:
        throw RosterError::malformed("agent_id contains a forbidden code point");
      default:
        break;
    }
  }
}

Member member(const CBOR& value) {
  // This check of the exact key set is what allows the lookups below to be dereferenced without a
  // test.
  if (value.mapIntKeys() != memberKeys()) {
    throw RosterError::malformed("member row has an unexpected or missing field");
  }
  Member row;
  auto agent = value.valueForIntKey(MemberKey::agentID)->textValue();
  if (!agent) throw RosterError::malformed("member agent_id must be text");
  validateAgentID(*agent);
  row.agentID = std::move(*agent);

  // Generation 0 is refused like a missing number, so a valid row starts at 1.
  auto generation = value.valueForIntKey(MemberKey::keyGeneration)->uintValue();
  if (!generation || *generation == 0) throw RosterError::malformed("member key_generation must be >= 1");
  row.keyGeneration = *generation;

  auto rawRole = value.valueForIntKey(MemberKey::role)->uintValue();
  // A role that is not an integer and a number that roleFromRaw does not know both end as nullopt
  // and share one error.
  auto role = rawRole ? roleFromRaw(*rawRole) : std::nullopt;
  if (!role) throw RosterError::malformed("member role is outside the profile");
  row.role = *role;

  const std::pair<std::uint64_t, const char*> identifiers[] = {
      {MemberKey::userID, "user_id"},
      {MemberKey::deviceID, "device_id"},
      {MemberKey::encKeyID, "enc_key_id"},
      {MemberKey::signKeyID, "sign_key_id"},
  };
  for (const auto& [key, name] : identifiers) {
    auto bytes = value.valueForIntKey(key)->byteString();
    if (!bytes || bytes->size() != identifierLength) {
      throw RosterError::malformed(std::string("member ") + name + " must be 16 bytes");
    }
    switch (key) {
      case MemberKey::userID: row.userID = std::move(*bytes); break;
      case MemberKey::deviceID: row.deviceID = std::move(*bytes); break;
      case MemberKey::encKeyID: row.encKeyID = std::move(*bytes); break;
      // The default stands for sign_key_id. An identifier added to the table above needs its own
      // case, or it would overwrite that field.
      default: row.signKeyID = std::move(*bytes); break;
    }
  }
  return row;
}

// The inverse of member: it must write exactly the keys in memberKeys, or the reader refuses the
// row. It does no checks of its own.
CBOR memberMap(const Member& row) {
  return CBOR::map({
      {MemberKey::userID, CBOR::bytes(row.userID)},
      {MemberKey::agentID, CBOR::text(row.agentID)},
      {MemberKey::deviceID, CBOR::bytes(row.deviceID)},
      {MemberKey::encKeyID, CBOR::bytes(row.encKeyID)},
      {MemberKey::signKeyID, CBOR::bytes(row.signKeyID)},
      {MemberKey::keyGeneration, CBOR::uint(row.keyGeneration)},
      {MemberKey::role, CBOR::uint(rawValue(row.role))},
  });
}

// Sorts rows by orderKey, the order verifySnapshot demands, and refuses two rows with the same
// user, agent and device even if their roles or keys differ.
std::vector<Member> canonicalMembers(std::vector<Member> members) {
  std::vector<std::pair<Bytes, Member>> keyed;
  keyed.reserve(members.size());
  for (Member& row : members) {
    // Computed before the row is moved, and once per row, so that sorting does not encode rows
    // again at each comparison.
    Bytes key = orderKey(row);
    keyed.emplace_back(std::move(key), std::move(row));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return CBOR::lexLess(a.first, b.first); });
  // After sorting, equal keys are neighbours, so comparing adjacent entries finds each duplicate.
  for (std::size_t index = 1; index < keyed.size(); ++index) {
    if (keyed[index - 1].first == keyed[index].first) throw RosterError::malformed("duplicate member row");
  }
  std::vector<Member> ordered;
  ordered.reserve(keyed.size());
  for (auto& entry : keyed) ordered.push_back(std::move(entry.second));
  return ordered;
}

Bytes signedRoster(ByteView dizevuID, std::uint64_t epoch, ByteView previousHash,
                   std::uint64_t effectiveAt, ByteView signerDeviceID, ByteView signerSignKeyID,
                   std::vector<Member> members, ByteView signingKey) {
  std::vector<Member> ordered = canonicalMembers(std::move(members));
  return signOrderedRoster(dizevuID, epoch, previousHash, effectiveAt, signerDeviceID,
                           signerSignKeyID, ordered, signingKey);
}

// Covers the whole record including its signature, so the same content under a different signature
// has another hash and breaks the link from a successor.
Bytes hash(ByteView record) {
  Bytes input = rosterHashLabel();
  append(input, record);
  return WireCrypto::sha256(input);
}

// Checks a record by itself: form, members and signature. It does not ask whether the signer has a
// role or whether the record follows another; Chain does that.
Snapshot verifySnapshot(ByteView record, ByteView dizevuID, const SignerKeyResolver& signerPublicKey) {
  const CBOR decoded = decodeRoster(record);
  if (decoded.mapIntKeys() != recordKeys()) {
    throw RosterError::malformed("roster has an unexpected or missing field");
  }
  if (uintField(decoded, RecordKey::version, "version") != 1) {
    throw RosterError::malformed("unsupported roster version");
  }
  Snapshot snapshot;
  snapshot.dizevuID = bytesField(decoded, RecordKey::dizevuID, identifierLength, "dizevu_id");
  // Ties the record to the dizevu the caller expects, so a properly signed roster of another one
  // is refused.
  if (!sameBytes(snapshot.dizevuID, dizevuID)) throw RosterError::malformed("roster is for another dizevu");
  snapshot.epoch = uintField(decoded, RecordKey::epoch, "epoch");
  if (snapshot.epoch == 0) throw RosterError::malformed("epoch must be >= 1");
  snapshot.previousHash = bytesField(decoded, RecordKey::previousRosterHash, hashLength, "previous_roster_hash");
  // The first epoch has no predecessor, so its previous hash must be all zero bytes; for later
  // epochs the value is only stored here and compared in accept.
  if (snapshot.epoch == 1 &&
      std::any_of(snapshot.previousHash.begin(), snapshot.previousHash.end(), [](auto b) { return b != 0; })) {
    throw RosterError::chainBroken("epoch 1 must name the zero predecessor");
  }
  snapshot.effectiveAt = uintField(decoded, RecordKey::effectiveAt, "effective_at");
  snapshot.signerDeviceID = bytesField(decoded, RecordKey::signerDeviceID, identifierLength, "signer_device_id");
  snapshot.signerSignKeyID = bytesField(decoded, RecordKey::signerSignKeyID, identifierLength, "signer_sign_key_id");

  // The key set was checked above, so the map exists and at() finds the members.
  const CBOR::Map& map = *decoded.mapEntries();
  const std::vector<CBOR>* rows = map.at(RecordKey::members).arrayElements();
  if (rows == nullptr || rows->empty()) throw RosterError::malformed("members must be a non-empty array");

  // One pass: order against the previous row only, per-device agreement through a hash table.
  std::unordered_map<std::string, DeviceFacts> devices;
  devices.reserve(rows->size());
  snapshot.members.reserve(rows->size());
  Bytes previousKey;
  bool hasOwner = false;
  for (const CBOR& element : *rows) {
    Member row = member(element);
    Bytes key = orderKey(row);
    // The comparison is strict, so equal keys fail as well and one test covers both wrong order
    // and duplicates. The first row has nothing to compare with.
    if (!snapshot.members.empty() && !CBOR::lexLess(previousKey, key)) {
      throw RosterError::malformed("members out of canonical order or duplicated");
    }
    previousKey = std::move(key);
    // Keeps the facts of the device's first row; later rows are compared with them. One device
    // under agents "a" and "b" passes if all five facts agree, but owner in one row and admin in
    // the other is refused.
    auto [found, inserted] = devices.try_emplace(
        keyOf(row.deviceID), DeviceFacts{row.userID, row.encKeyID, row.signKeyID, row.keyGeneration, row.role});
    if (!inserted) {
      const DeviceFacts& facts = found->second;
      if (facts.userID != row.userID || facts.encKeyID != row.encKeyID || facts.signKeyID != row.signKeyID ||
          facts.keyGeneration != row.keyGeneration || facts.role != row.role) {
        throw RosterError::membershipInvalid("one device carries inconsistent member rows");
      }
    }
    hasOwner = hasOwner || row.role == Role::owner;
    snapshot.members.push_back(std::move(row));
  }
  if (!hasOwner) throw RosterError::membershipInvalid("a roster requires at least one owner");

  const Bytes signature = bytesField(decoded, RecordKey::signature, signatureLength, "signature");
  Bytes input = rosterLabel();
  // The record was decoded as canonical, so encoding it again without the signature gives the
  // bytes that signOrderedRoster signed.
  append(input, decoded.mapDropping(RecordKey::signature).encoded());

  // The ids passed here are only the record's claim until the signature verifies. An unknown
  // signer is reported as signerNotAuthorised, but a key of the wrong length as signatureInvalid.
  std::optional<Bytes> publicKey = signerPublicKey(snapshot.signerDeviceID, snapshot.signerSignKeyID);
  if (!publicKey) throw RosterError::signerNotAuthorised("signer identity is not pinned");
  if (publicKey->size() != 32 || !WireCrypto::verify(signature, input, *publicKey)) {
    throw RosterError::signatureInvalid();
  }

  // Hashes the bytes as received, signature included; the next epoch must name this value.
  snapshot.rosterHash = hash(record);
  snapshot.record.assign(record.begin(), record.end());
  return snapshot;
}

// Reads which signer a record names without verifying the signature or looking at epoch and
// members, so the result is a claim and no proof.
SignerReference signerReference(ByteView record) {
  const CBOR decoded = decodeRoster(record);
  if (decoded.mapIntKeys() != recordKeys()) throw RosterError::malformed("roster signer reference");
  auto device = decoded.valueForIntKey(RecordKey::signerDeviceID)->byteString();
  auto key = decoded.valueForIntKey(RecordKey::signerSignKeyID)->byteString();
  if (!device || device->size() != identifierLength || !key || key->size() != identifierLength) {
    throw RosterError::malformed("roster signer reference");
  }
  return SignerReference{std::move(*device), std::move(*key)};
}

// Requires the next record in sequence. With epoch 5 current and highest, 5 or lower is a
// rollback, 7 breaks the chain and 6 goes on to the hash and signer checks. Any throw leaves the
// chain as it was.
Snapshot Chain::accept(ByteView record, ByteView dizevuID, const SignerKeyResolver& signerPublicKey) {
  Snapshot next = verifySnapshot(record, dizevuID, signerPublicKey);
  // Checked before any epoch arithmetic, so a chain at the largest epoch cannot wrap.
  if (highestAcceptedEpoch_ >= next.epoch) throw RosterError::rollback();
  if (current_) {
    const Snapshot& previous = *current_;
    if (next.epoch != previous.epoch + 1) throw RosterError::chainBroken("epoch must increment exactly");
    // The epoch alone does not identify a roster; the hash ties the record to the exact
    // predecessor held here.
    if (next.previousHash != previous.rosterHash) {
      throw RosterError::chainBroken("previous_roster_hash does not match");
    }
    // Authority comes from the previous roster, not the new one, so signers cannot grant
    // themselves the role they need, and an admin may sign the epoch that removes their own row.
    if (!hasAuthorisingRow(previous.members, next.signerDeviceID, next.signerSignKeyID, false)) {
      throw RosterError::signerNotAuthorised("signer not owner/admin in the prior epoch");
    }
  } else {
    if (next.epoch != 1) throw RosterError::chainBroken("the chain must start at epoch 1");
    // There is no earlier roster to consult, so the first one must list its own signer, and as
    // owner; admin is not enough.
    if (!hasAuthorisingRow(next.members, next.signerDeviceID, next.signerSignKeyID, true)) {
      throw RosterError::signerNotAuthorised("epoch 1 must be signed by an owner member");
    }
  }
  // State changes only from here on, after the last check has passed.
  highestAcceptedEpoch_ = next.epoch;
  current_ = next;
  return next;
}

// Resumes from a stored roster without needing its predecessors. Unlike accept, it lets the
// highest epoch through again: with 5 as the highest, 5 or 7 is restored and 4 is a rollback. The
// link to a predecessor and the signer's role are not examined here.
Snapshot Chain::restore(ByteView record, ByteView dizevuID, const SignerKeyResolver& signerPublicKey) {
  Snapshot restored = verifySnapshot(record, dizevuID, signerPublicKey);
  if (restored.epoch < highestAcceptedEpoch_) throw RosterError::rollback();
  highestAcceptedEpoch_ = restored.epoch;
  current_ = restored;
  return restored;
}

// Signs the epoch after authorisingRoster from the proposal in an intent. The caller supplies the
// time and the signer; the dizevu, predecessor and members come from the proposal.
Bytes signedSuccessor(const RosterIntent& intent, const Snapshot& authorisingRoster,
                      std::uint64_t effectiveAt, ByteView signerDeviceID, ByteView signerSignKeyID,
                      ByteView signingKey) {
  const bool snapshotFormat = intent.recordFormat == RosterIntent::RecordFormat::rosterIntentSnapshot ||
                              intent.recordFormat == RosterIntent::RecordFormat::rosterRemovalIntent;
  const RosterIntentSnapshotV1* proposal = intent.snapshot ? &*intent.snapshot : nullptr;
  // The predecessor's epoch and hash appear in the roster, the proposal and the intent's own
  // fields, and all must agree. The null test has to come before the proposal is dereferenced.
  const bool continues =
      snapshotFormat && proposal != nullptr && authorisingRoster.dizevuID == proposal->dizevuID &&
      authorisingRoster.epoch == proposal->predecessorEpoch &&
      authorisingRoster.rosterHash == proposal->predecessorHash &&
      intent.dizevuID == Hex::encode(proposal->dizevuID) && intent.intentVersion == proposal->intentVersion &&
      intent.predecessorEpoch == proposal->predecessorEpoch && intent.predecessorHash == proposal->predecessorHash;
  if (!continues) throw InvitationError::intentMismatch("predecessor or intent");

  // The same rule that Chain::accept applies to the predecessor, checked early so that no record
  // is signed that the chain would refuse for its signer.
  if (!hasAuthorisingRow(authorisingRoster.members, signerDeviceID, signerSignKeyID, false)) {
    throw RosterError::signerNotAuthorised("signer not owner/admin in predecessor");
  }
  // The largest epoch has no successor; refusing it keeps the chain from wrapping to epoch 0.
  if (proposal->predecessorEpoch == std::numeric_limits<std::uint64_t>::max()) {
    throw RosterError::chainBroken("predecessor epoch has no successor");
  }
  const std::uint64_t epoch = proposal->predecessorEpoch + 1;
  // The proposal's rows may be in any order, as they are sorted here; duplicates throw before
  // anything is signed.
  std::vector<Member> ordered = canonicalMembers(proposal->proposedMembers);
  return signOrderedRoster(proposal->dizevuID, epoch, proposal->predecessorHash, effectiveAt, signerDeviceID,
                           signerSignKeyID, ordered, signingKey);
}

}  // namespace CorvaneRaveded::WireRoster
