/*
 * Builds repeatable device identities, signed rosters and roster intents, with the JSON bodies
 * that list them. Keys and ids are hashed from text labels, so the same names give the same values
 * in every run. A device must be added before it can sign or be rotated, and each roster links to
 * the hash of the one before it. A successor goes further: a proposal becomes a CBOR snapshot,
 * then an intent body, then a decoded intent, which is signed against the replayed roster chain.
 */
#include "TestSupport/WireFixtures.hpp"

#include <stdexcept>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/RosterIntentSnapshot.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneTestSupport {

namespace WireRoster = CorvaneRaveded::WireRoster;
using CorvaneRaveded::CBOR;
using CorvaneRaveded::JSONValue;
using CorvaneRaveded::RosterIntent;
using CorvaneRaveded::WireRosterEntry;

namespace {

// Private keys come from labels such as "wire-keys/ana-desk/1/enc", so each name, generation and
// purpose has its own key. Public keys and key ids are derived from them, with 1 as the key id's
// first argument for the encryption key and 2 for the signing key.
FixtureWireKeys keysFor(std::string_view deviceName, std::uint64_t generation) {
  const std::string stem = "wire-keys/" + std::string(deviceName) + "/" + std::to_string(generation);
  FixtureWireKeys keys;
  keys.encPrivate = fixtureBytes(stem + "/enc", 32);
  keys.signPrivate = fixtureBytes(stem + "/sign", 32);
  keys.encPublic = CorvaneRaveded::WireCrypto::x25519PublicKey(keys.encPrivate);
  keys.signPublic = CorvaneRaveded::WireCrypto::ed25519PublicKey(keys.signPrivate);
  keys.encKeyID = CorvaneRaveded::WireCrypto::keyID(1, keys.encPublic);
  keys.signKeyID = CorvaneRaveded::WireCrypto::keyID(2, keys.signPublic);
  return keys;
}

JSONValue integer(std::uint64_t value) { return JSONValue::integer(static_cast<std::int64_t>(value)); }

// The shape shared by identity and roster listings: a number and a hash under names the caller
// chooses, the hash as hex and the record as Base64.
JSONValue listedRecord(const char* numberName, std::uint64_t number, const char* hashName, ByteView hash,
                       ByteView record) {
  return JSONValue::object({
      {numberName, integer(number)},
      {hashName, JSONValue::string(CorvaneRaveded::Hex::encode(hash))},
      {"record", JSONValue::string(CorvaneRaveded::CanonicalBase64::encode(record))},
  });
}

}  // namespace

// Stretches a label to any length by joining SHA-256 digests of the label followed by a counter,
// then cutting off the excess. For 40 bytes it hashes with counters 0 and 1 and keeps 40 of the 64
// bytes. A shorter result is therefore a prefix of a longer one with the same label, so different
// uses need different labels.
Bytes fixtureBytes(std::string_view label, std::size_t count) {
  Bytes result;
  for (std::uint32_t counter = 0; result.size() < count; ++counter) {
    Bytes input = CorvaneRaveded::bytesOf(label);
    // Appends the counter as four bytes, highest first: 1 becomes 0, 0, 0, 1.
    for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(counter >> shift));
    CorvaneRaveded::append(result, CorvaneRaveded::WireCrypto::sha256(input));
  }
  result.resize(count);
  return result;
}

std::string fixtureAIID(std::string_view name) {
  return CorvaneRaveded::Hex::encode(fixtureBytes("ai/" + std::string(name), 16));
}

// Copies the key ids and generation as they are at the call. A row made before a rotation keeps
// the old ones, so make it again to get the new.
Member FixtureDevice::member(std::string agentID, Role role) const {
  return Member{userID, std::move(agentID), deviceID, keys().encKeyID, keys().signKeyID, current().generation, role};
}

// The bound is exclusive: with generations 1 and 2, passing 1 gives only generation 2, and passing
// 0 gives both.
std::vector<CorvaneRaveded::WireIdentityEntry> FixtureDevice::identityEntries(std::uint64_t afterGeneration) const {
  std::vector<CorvaneRaveded::WireIdentityEntry> entries;
  for (const FixtureIdentity& identity : history) {
    if (identity.generation > afterGeneration) {
      entries.push_back({identity.generation, identity.identityHash, identity.record});
    }
  }
  return entries;
}

std::string FixtureDevice::identityListBody(std::uint64_t afterGeneration) const {
  JSONValue::Array records;
  for (const auto& entry : identityEntries(afterGeneration)) {
    records.push_back(listedRecord("key_generation", entry.generation, "identity_hash", entry.identityHash, entry.record));
  }
  return CorvaneRaveded::StrictJSON::write(JSONValue::object({{"records", JSONValue::array(std::move(records))}}));
}

std::vector<std::pair<std::uint64_t, Bytes>> FixtureDevice::identityChain() const {
  std::vector<std::pair<std::uint64_t, Bytes>> chain;
  for (const FixtureIdentity& identity : history) chain.emplace_back(identity.generation, identity.record);
  return chain;
}

WireFixtures::WireFixtures(std::string_view dizevuName)
    : dizevuName_(dizevuName), dizevuID_(fixtureBytes("dizevu/" + std::string(dizevuName), 16)) {}

std::string WireFixtures::dizevuIDHex() const { return CorvaneRaveded::Hex::encode(dizevuID_); }

// Depends on the account name alone, so all devices of one account share a user id.
Bytes WireFixtures::userID(std::string_view account) const {
  return fixtureBytes("user/" + std::string(account), 16);
}

// Starts a device at generation 1, whose record is signed with its own new key and has no
// predecessor.
FixtureDevice& WireFixtures::addDevice(std::string_view name, std::string_view account) {
  FixtureDevice device;
  device.name = std::string(name);
  device.account = std::string(account);
  device.userID = userID(account);
  device.deviceID = fixtureBytes("device/" + std::string(name), 16);
  FixtureIdentity identity;
  identity.generation = 1;
  identity.issuedAt = baseTime;
  identity.keys = keysFor(name, 1);
  identity.record = CorvaneRaveded::WireCrypto::identityRecord(device.deviceID, identity.keys.encPublic,
                                                               identity.keys.signPublic, identity.keys.signPrivate,
                                                               identity.issuedAt, 1);
  identity.identityHash = CorvaneRaveded::WireCrypto::sha256(identity.record);
  device.history.push_back(std::move(identity));
  // Adding a name again replaces that device and drops its rotations.
  auto [entry, inserted] = devices_.insert_or_assign(std::string(name), std::move(device));
  return entry->second;
}

// Adds the next generation, issued one day after the last. The new record takes the previous
// identity's hash and signing key as well as the new key, which ties it to the identity it
// replaces. An unknown name throws.
FixtureDevice& WireFixtures::rotate(std::string_view name) {
  auto found = devices_.find(name);
  if (found == devices_.end()) throw std::invalid_argument("no fixture device " + std::string(name));
  FixtureDevice& device = found->second;
  const FixtureIdentity& previous = device.current();
  FixtureIdentity identity;
  identity.generation = previous.generation + 1;
  identity.issuedAt = previous.issuedAt + 86'400;
  identity.keys = keysFor(name, identity.generation);
  identity.record = CorvaneRaveded::WireCrypto::rotatedIdentityRecord(
      device.deviceID, identity.keys.encPublic, identity.keys.signPublic, identity.keys.signPrivate,
      identity.issuedAt, identity.generation, previous.identityHash, previous.keys.signPrivate);
  identity.identityHash = CorvaneRaveded::WireCrypto::sha256(identity.record);
  // Appended only after the last use of `previous`, which may refer to an element of this same
  // history.
  device.history.push_back(std::move(identity));
  return device;
}

const FixtureDevice& WireFixtures::device(std::string_view name) const {
  auto found = devices_.find(name);
  if (found == devices_.end()) throw std::invalid_argument("no fixture device " + std::string(name));
  return found->second;
}

// Covers every generation of every device, not just the current one, so rosters signed before a
// rotation can still be checked.
WireRoster::SignerKeyResolver WireFixtures::resolver() const {
  std::map<std::pair<Bytes, Bytes>, Bytes> keys;
  for (const auto& [name, device] : devices_) {
    for (const FixtureIdentity& identity : device.history) {
      keys[{device.deviceID, identity.keys.signKeyID}] = identity.keys.signPublic;
    }
  }
  // The function owns its copy of the table: devices added or rotated later are unknown to it
  // until `resolver` is called again.
  return [keys = std::move(keys)](ByteView deviceID, ByteView signKeyID) -> std::optional<Bytes> {
    auto found = keys.find({Bytes(deviceID.begin(), deviceID.end()), Bytes(signKeyID.begin(), signKeyID.end())});
    if (found == keys.end()) return std::nullopt;
    return found->second;
  };
}

// Only signs and returns the record, leaving the list as it is, so a test can make a roster with
// any epoch or previous hash. It signs with the signer's current key.
Bytes WireFixtures::signRoster(std::uint64_t epoch, ByteView previousHash, std::vector<Member> members,
                               std::string_view signer, std::uint64_t effectiveAt) const {
  const FixtureDevice& signing = device(signer);
  return WireRoster::signedRoster(dizevuID_, epoch, previousHash, effectiveAt, signing.deviceID,
                                  signing.keys().signKeyID, std::move(members), signing.keys().signPrivate);
}

// Epochs count from 1, and the first roster has 32 zero bytes as its previous hash. Each takes
// effect an hour after the one before: epoch 2 at `baseTime` + 7,200.
const WireRosterEntry& WireFixtures::appendRoster(std::vector<Member> members, std::string_view signer) {
  const std::uint64_t epoch = rosters_.size() + 1;
  const Bytes previousHash = rosters_.empty() ? Bytes(32, 0) : rosters_.back().rosterHash;
  return appendRecord(signRoster(epoch, previousHash, std::move(members), signer, baseTime + epoch * 3'600));
}

// Stores the record unchecked, which also lets a test list a faulty one. The epoch comes from the
// position in the list, not from the record.
const WireRosterEntry& WireFixtures::appendRecord(Bytes record) {
  const std::uint64_t epoch = rosters_.size() + 1;
  // Hashed before the next line moves the record away.
  Bytes rosterHash = WireRoster::hash(record);
  rosters_.push_back(WireRosterEntry{epoch, std::move(rosterHash), std::move(record)});
  return rosters_.back();
}

const WireRosterEntry& WireFixtures::roster(std::uint64_t epoch) const {
  // Epoch 0 is refused as well, since the index `epoch - 1` would wrap round.
  if (epoch == 0 || epoch > rosters_.size()) throw std::out_of_range("no fixture roster at that epoch");
  return rosters_[epoch - 1];
}

// Lists rosters after `afterEpoch`, at most `limit` of them, and returns the last listed epoch as
// the cursor for the next page. With three rosters, after 1 and limit 1 give epoch 2 and cursor 2.
// An empty page returns `afterEpoch` unchanged.
std::string WireFixtures::rosterPageBody(std::uint64_t afterEpoch, std::size_t limit) const {
  JSONValue::Array records;
  std::uint64_t cursor = afterEpoch;
  for (const WireRosterEntry& entry : rosters_) {
    if (entry.epoch <= afterEpoch || records.size() >= limit) continue;
    records.push_back(listedRecord("epoch", entry.epoch, "roster_hash", entry.rosterHash, entry.record));
    cursor = entry.epoch;
  }
  return CorvaneRaveded::StrictJSON::write(JSONValue::object({
      {"records", JSONValue::array(std::move(records))},
      {"zedi_after_epoch", integer(cursor)},
  }));
}

// Replays the chain from epoch 1, because each roster is accepted on top of the one before.
// `epoch` must be at least 1: with nothing accepted there is no current roster to dereference.
WireRoster::Snapshot WireFixtures::verifiedRoster(std::uint64_t epoch) const {
  WireRoster::Chain chain;
  const auto keys = resolver();
  for (std::uint64_t next = 1; next <= epoch; ++next) chain.accept(roster(next).record, dizevuID_, keys);
  return *chain.current();
}

// Encodes the snapshot as a CBOR map with integer keys 0 to 7. Member rows are put in canonical
// order first, so the caller's order does not matter, while the acceptance hashes keep the order
// given.
Bytes WireFixtures::snapshotRecord(const FixtureSnapshotFields& fields) {
  std::vector<CBOR> hashes;
  for (const Bytes& hash : fields.acceptanceHashes) hashes.push_back(CBOR::bytes(hash));
  std::vector<CBOR> rows;
  for (const Member& row : WireRoster::canonicalMembers(fields.proposedMembers)) rows.push_back(WireRoster::memberMap(row));
  return CBOR::map({
                       {0, CBOR::uint(1)},
                       {1, CBOR::bytes(fields.dizevuID)},
                       {2, CBOR::uint(fields.intentVersion)},
                       {3, CBOR::uint(fields.predecessorEpoch)},
                       {4, CBOR::bytes(fields.predecessorHash)},
                       {5, CBOR::array(std::move(hashes))},
                       {6, CBOR::array(std::move(rows))},
                       {7, CBOR::uint(fields.createdAt)},
                   })
      .encoded();
}

// Writes the fields just as given and does not check that `recordHash` belongs to `record`, so a
// test can change one field and get a mismatched body.
std::string WireFixtures::intentBody(const FixtureIntentFields& fields) {
  return CorvaneRaveded::StrictJSON::write(JSONValue::object({
      {"contract_version", JSONValue::integer(1)},
      {"dizevu_id", JSONValue::string(fields.dizevuID)},
      {"intent_version", integer(fields.intentVersion)},
      {"state", JSONValue::string(fields.state)},
      {"predecessor_epoch", integer(fields.predecessorEpoch)},
      {"predecessor_hash", JSONValue::string(CorvaneRaveded::Hex::encode(fields.predecessorHash))},
      {"record_format", JSONValue::string(fields.recordFormat)},
      {"record", JSONValue::string(CorvaneRaveded::CanonicalBase64::encode(fields.record))},
      {"record_hash", JSONValue::string(CorvaneRaveded::Hex::encode(fields.recordHash))},
  }));
}

// Proposes the roster that follows the last listed one, with a single made-up acceptance hash that
// varies with the intent version. It is created one minute before that roster would take effect:
// after two rosters, at `baseTime` + 10,740, against 10,800 in `appendSuccessor`.
FixtureSnapshotFields WireFixtures::successorProposal(std::vector<Member> proposedMembers,
                                                      std::uint64_t intentVersion) const {
  if (rosters_.empty()) throw std::logic_error("a successor needs a listed roster");
  FixtureSnapshotFields fields;
  fields.dizevuID = dizevuID_;
  fields.intentVersion = intentVersion;
  fields.predecessorEpoch = rosters_.back().epoch;
  fields.predecessorHash = rosters_.back().rosterHash;
  fields.acceptanceHashes = {fixtureBytes(dizevuName_ + "/acceptance/" + std::to_string(intentVersion), 32)};
  fields.proposedMembers = std::move(proposedMembers);
  fields.createdAt = baseTime + (rosters_.size() + 1) * 3'600 - 60;
  return fields;
}

// Repeats the snapshot's values in the outer fields so that the two agree, then hashes the very
// record bytes it has just encoded.
FixtureIntentFields WireFixtures::intentFields(const FixtureSnapshotFields& snapshot, std::string recordFormat) const {
  FixtureIntentFields fields;
  fields.dizevuID = CorvaneRaveded::Hex::encode(snapshot.dizevuID);
  fields.intentVersion = snapshot.intentVersion;
  fields.predecessorEpoch = snapshot.predecessorEpoch;
  fields.predecessorHash = snapshot.predecessorHash;
  fields.recordFormat = std::move(recordFormat);
  fields.record = snapshotRecord(snapshot);
  fields.recordHash = CorvaneRaveded::RosterIntentSnapshotV1::recordHash(fields.record);
  return fields;
}

// Goes through the JSON text and the real decoder instead of filling a `RosterIntent` directly, so
// the result has passed the same parsing as a received body.
RosterIntent WireFixtures::intent(const FixtureSnapshotFields& snapshot) const {
  return RosterIntent::decode(CorvaneRaveded::viewOf(intentBody(intentFields(snapshot))));
}

// Signs the roster that the intent calls for on top of the last listed one, so at least one roster
// must exist, and the intent should name that roster as its predecessor.
const WireRosterEntry& WireFixtures::appendSuccessor(const RosterIntent& intent, std::string_view signer) {
  const FixtureDevice& signing = device(signer);
  const std::uint64_t epoch = rosters_.size() + 1;
  Bytes record = WireRoster::signedSuccessor(intent, verifiedRoster(rosters_.size()), baseTime + epoch * 3'600,
                                             signing.deviceID, signing.keys().signKeyID, signing.keys().signPrivate);
  return appendRecord(std::move(record));
}

// A ready history of three epochs: ana-desk alone as owner; then ana-laptop as admin and two
// member rows for bruno-desk; then the same rows after bruno-desk rotated, signed by ana-laptop
// through an intent.
WireFixtures WireFixtures::standard() {
  WireFixtures fixtures("standard-dizevu");
  fixtures.addDevice("ana-desk", "ana");
  fixtures.addDevice("ana-laptop", "ana");
  fixtures.addDevice("bruno-desk", "bruno");

  const auto anaDesk = [&] { return fixtures.device("ana-desk").member(fixtureAIID("ana-codex"), Role::owner); };
  fixtures.appendRoster({anaDesk()}, "ana-desk");

  // Looks the device up afresh at each call, so the same lambda gives generation 1 rows for the
  // second roster and generation 2 rows for the third.
  const auto brunoRows = [&] {
    const FixtureDevice& bruno = fixtures.device("bruno-desk");
    return std::vector<Member>{bruno.member(fixtureAIID("bruno-codex"), Role::member),
                               bruno.member(fixtureAIID("bruno-claude"), Role::member)};
  };
  std::vector<Member> second{anaDesk(), fixtures.device("ana-laptop").member(fixtureAIID("ana-claude"), Role::admin)};
  for (Member& row : brunoRows()) second.push_back(std::move(row));
  fixtures.appendRoster(second, "ana-desk");

  // Must come between the second and third rosters: it is the only thing that makes their member
  // rows differ.
  fixtures.rotate("bruno-desk");
  std::vector<Member> third{anaDesk(), fixtures.device("ana-laptop").member(fixtureAIID("ana-claude"), Role::admin)};
  for (Member& row : brunoRows()) third.push_back(std::move(row));
  fixtures.appendSuccessor(fixtures.intent(fixtures.successorProposal(third)), "ana-laptop");
  return fixtures;
}

}  // namespace CorvaneTestSupport
