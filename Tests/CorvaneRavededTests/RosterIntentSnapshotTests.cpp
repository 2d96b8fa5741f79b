/*
 * Feeds encoded roster intent snapshots to RosterIntentSnapshotV1::decode and compares the outcome
 * with the one expected. A valid set of fields is the common starting point. A test changes one
 * thing in it, encodes it, and passes the bytes to a helper that turns a thrown error into a
 * comparable value. Records encoded by WireFixtures cover the accepted cases, while a hand-built
 * CBOR map lets the refusal cases hold wrong types, missing keys or rows in the wrong order.
 * Unless a test is about the hash itself, the expected hash is computed from the altered bytes, so
 * the refusal must come from a later check.
 */
#include "CorvaneRaveded/RosterIntentSnapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CorvaneRaveded/InvitationError.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "TestSupport/WireFixtures.hpp"

namespace CorvaneRaveded {
namespace {

using CorvaneTestSupport::fixtureAIID;
using CorvaneTestSupport::fixtureBytes;
using CorvaneTestSupport::FixtureSnapshotFields;
using CorvaneTestSupport::WireFixtures;
using WireRoster::Member;
using WireRoster::Role;
using WireRoster::RosterError;

using SnapshotFailure = std::variant<std::monostate, InvitationError, RosterError>;

// Turns the result of a decode into a value: std::monostate when nothing was thrown, otherwise a
// copy of the error. Comparing the whole variant checks both the error type and its content. An
// exception of another type is not caught here and fails the running test.
SnapshotFailure snapshotDecodeFailure(ByteView record, ByteView expectedHash) {
  try {
    RosterIntentSnapshotV1::decode(record, expectedHash);
  } catch (const InvitationError& error) {
    return error;
  } catch (const RosterError& error) {
    return error;
  }
  return std::monostate{};
}

// Hashes the record as given, so even a damaged record gets past the hash check and the failure
// shows what the later checks found.
SnapshotFailure snapshotDecodeFailure(const Bytes& record) { return snapshotDecodeFailure(record, RosterIntentSnapshotV1::recordHash(record)); }

// Builds one roster row from labels. The device label seeds the device field and both key fields,
// so two rows with the same label agree on all three. The AI id depends only on the AI label, so
// "codex" on "desk" and "codex" on "laptop" are one AI on two devices.
Member aiRow(std::string_view device, std::string_view ai, Role role = Role::member, std::string_view user = "u") {
  const std::string d(device);
  return Member{fixtureBytes("user/" + std::string(user), 16), fixtureAIID(ai), fixtureBytes("dev/" + d, 16),
                fixtureBytes("enc/" + d, 16), fixtureBytes("sig/" + d, 16), 1, role};
}

// The accepted baseline, which the refusal cases break in one place each. Its hashes ascend
// strictly (01… before 02…), both desk rows share one role, and there is an owner; dropping any of
// these would trigger a different refusal than the one a test is after.
FixtureSnapshotFields validFields() {
  FixtureSnapshotFields fields;
  fields.dizevuID = fixtureBytes("snapshot-dizevu", 16);
  fields.intentVersion = 2;
  fields.predecessorEpoch = 4;
  fields.predecessorHash = fixtureBytes("predecessor", 32);
  fields.acceptanceHashes = {Bytes(32, 0x01), Bytes(32, 0x02)};
  fields.proposedMembers = {aiRow("desk", "codex", Role::owner), aiRow("desk", "claude", Role::owner),
                            aiRow("laptop", "codex", Role::admin)};
  fields.createdAt = 1'700'000'000;
  return fields;
}

// The record's map, with member rows written in the order given (not sorted).
CBOR::Map rawMap(const FixtureSnapshotFields& fields) {
  // The fixture encodes the other fields from a copy without rows, because its own encoding would
  // not keep the order of the rows given here.
  FixtureSnapshotFields withoutRows = fields;
  withoutRows.proposedMembers.clear();
  // The map is taken out within the same expression, while the decoded temporary it belongs to
  // still exists.
  CBOR::Map map = *CBOR::decodeCanonical(WireFixtures::snapshotRecord(withoutRows)).mapEntries();
  std::vector<CBOR> rows;
  for (const Member& row : fields.proposedMembers) rows.push_back(WireRoster::memberMap(row));
  // Key 6 holds the proposed members. The rows go in exactly as given, which lets a test write an
  // order that the decoder must refuse.
  map[6] = CBOR::array(std::move(rows));
  return map;
}

TEST(RosterIntentSnapshotTest, DecodesAValidRecord) {
  const FixtureSnapshotFields fields = validFields();
  const Bytes record = WireFixtures::snapshotRecord(fields);
  const RosterIntentSnapshotV1 snapshot = RosterIntentSnapshotV1::decode(record, RosterIntentSnapshotV1::recordHash(record));
  EXPECT_EQ(snapshot.dizevuID, fields.dizevuID);
  EXPECT_EQ(snapshot.intentVersion, 2u);
  EXPECT_EQ(snapshot.predecessorEpoch, 4u);
  EXPECT_EQ(snapshot.predecessorHash, fields.predecessorHash);
  EXPECT_EQ(snapshot.acceptanceHashes, fields.acceptanceHashes);
  // The expected rows are put in canonical order first, since the record carries them sorted and
  // not in the order of validFields.
  EXPECT_EQ(snapshot.proposedMembers, WireRoster::canonicalMembers(fields.proposedMembers));
  EXPECT_EQ(snapshot.createdAt, 1'700'000'000u);

  // The length 39 is the 38 characters of the label plus the zero byte. Without an explicit length
  // the view would end before that zero, and the hash would be taken over different input.
  Bytes input = bytesOf(std::string_view("CORVANE-ROSTER-INTENT-SNAPSHOT-HASH-V1\0", 39));
  append(input, record);
  EXPECT_EQ(RosterIntentSnapshotV1::recordHash(record), WireCrypto::sha256(input));
}

// Each call pairs a record with a hash that does not belong to it, and each must give the same
// mismatch error, whatever state the record is in.
TEST(RosterIntentSnapshotTest, TheHashIsCheckedBeforeAnythingIsParsed) {
  const Bytes record = WireFixtures::snapshotRecord(validFields());
  const SnapshotFailure mismatch = InvitationError::intentMismatch("snapshot hash");
  const Bytes hash = RosterIntentSnapshotV1::recordHash(record);
  // A plain SHA-256 of the record has the right length but lacks the label, so it must not pass
  // for the record hash.
  EXPECT_EQ(snapshotDecodeFailure(record, WireCrypto::sha256(record)), mismatch);
  // The first 31 bytes of the right hash: a comparison that stopped at the shorter length would
  // accept them.
  EXPECT_EQ(snapshotDecodeFailure(record, Bytes(hash.begin(), hash.end() - 1)), mismatch);
  Bytes flipped = record;
  flipped[5] ^= 0x80;
  EXPECT_EQ(snapshotDecodeFailure(flipped, hash), mismatch);
  // A lone 0xFF is no CBOR item, so a decoder that parsed first would report a non-canonical
  // record here instead of the mismatch.
  EXPECT_EQ(snapshotDecodeFailure(Bytes{0xFF}, hash), mismatch);
}

// Fills both lists to their largest accepted size, 32 hashes and 256 rows, then goes one over in
// each list separately.
TEST(RosterIntentSnapshotTest, LimitsAtTheirEdges) {
  FixtureSnapshotFields fields = validFields();
  fields.acceptanceHashes.clear();
  // The fill bytes run from 0 to 31, so the hashes ascend strictly and the order check has nothing
  // to refuse.
  for (int index = 0; index < 32; ++index) fields.acceptanceHashes.push_back(Bytes(32, static_cast<std::uint8_t>(index)));
  fields.proposedMembers.clear();
  // A device and an AI of its own for each row rules out duplicates and conflicting devices; row 0
  // is the owner that a roster needs.
  for (int index = 0; index < 256; ++index) {
    fields.proposedMembers.push_back(aiRow("dev" + std::to_string(index), "ai" + std::to_string(index),
                                           index == 0 ? Role::owner : Role::member));
  }
  EXPECT_EQ(snapshotDecodeFailure(WireFixtures::snapshotRecord(fields)), SnapshotFailure{});

  // The 33rd hash, filled with FF, still sorts after the one filled with 1F, so the count is the
  // only fault.
  fields.acceptanceHashes.push_back(Bytes(32, 0xFF));
  EXPECT_EQ(snapshotDecodeFailure(WireFixtures::snapshotRecord(fields)), SnapshotFailure{InvitationError::malformed("roster intent snapshot shape")});
  // Back to 32 hashes before the 257th row is added, so the second refusal can come only from the
  // members.
  fields.acceptanceHashes.pop_back();
  fields.proposedMembers.push_back(aiRow("dev-last", "ai-last"));
  EXPECT_EQ(snapshotDecodeFailure(WireFixtures::snapshotRecord(fields)), SnapshotFailure{InvitationError::malformed("roster intent snapshot shape")});
}

// One refusal: how to build the record and the exact failure it must give. The record is a
// function, so its bytes are made when the case runs.
struct SnapshotCase {
  const char* name;
  std::function<Bytes()> record;
  SnapshotFailure failure;
};

// The cases follow the stages of decoding: canonical encoding, shape of the map, acceptance
// hashes, member order, single rows, then rules across rows. The case "shape before element
// checks" has two faults at once, a number among the hashes and a zero creation time, and must
// report the shape.
TEST(RosterIntentSnapshotTest, RefusalsInOrder) {
  const auto malformed = [](const char* text) { return SnapshotFailure{InvitationError::malformed(text)}; };
  // Edits the encoded map itself, which allows what the typed fields cannot express, such as text
  // where bytes belong or a ninth key. The inner lambda copies the change because it runs after
  // this call has returned.
  const auto mapped = [](std::function<void(CBOR::Map&)> change) {
    return [change] {
      CBOR::Map map = rawMap(validFields());
      change(map);
      return CBOR::map(std::move(map)).encoded();
    };
  };
  // Edits the typed fields and encodes them through rawMap, so the order of rows set by a case
  // reaches the record unchanged.
  const auto fieldsWith = [](std::function<void(FixtureSnapshotFields&)> change) {
    return [change] {
      FixtureSnapshotFields fields = validFields();
      change(fields);
      return CBOR::map(rawMap(fields)).encoded();
    };
  };
  // Starting from canonical order makes a later reversal or repetition a certain order fault.
  const auto sortedRows = [] { return WireRoster::canonicalMembers(validFields().proposedMembers); };
  const std::vector<SnapshotCase> cases = {
      {"non-shortest head", [] {
         Bytes record = WireFixtures::snapshotRecord(validFields());  // A8 00 01: version as 18 01
         // The bytes A8 00 01 become A8 00 18 01. The version still reads as 1, so only the rule
         // of shortest encoding can refuse the record.
         record[2] = 0x18;
         record.insert(record.begin() + 3, 0x01);
         return record;
       }, malformed("non-canonical roster intent snapshot")},
      {"trailing byte", [] { Bytes r = WireFixtures::snapshotRecord(validFields()); r.push_back(0); return r; },
       malformed("non-canonical roster intent snapshot")},
      {"over the byte cap", [] { return Bytes(CBORLimits::maxBytes + 1, 0); }, malformed("non-canonical roster intent snapshot")},
      {"not a map", [] { return CBOR::text("snapshot").encoded(); }, malformed("roster intent snapshot shape")},
      {"ninth key", mapped([](CBOR::Map& m) { m[8] = CBOR::uint(0); }), malformed("roster intent snapshot shape")},
      {"no key 7", mapped([](CBOR::Map& m) { m.erase(7); }), malformed("roster intent snapshot shape")},
      {"version 2", mapped([](CBOR::Map& m) { m[0] = CBOR::uint(2); }), malformed("roster intent snapshot shape")},
      {"dizevu 15 bytes", mapped([](CBOR::Map& m) { m[1] = CBOR::bytes(Bytes(15, 1)); }), malformed("roster intent snapshot shape")},
      {"intent version 0", mapped([](CBOR::Map& m) { m[2] = CBOR::uint(0); }), malformed("roster intent snapshot shape")},
      {"predecessor epoch 0", mapped([](CBOR::Map& m) { m[3] = CBOR::uint(0); }), malformed("roster intent snapshot shape")},
      {"predecessor hash as text", mapped([](CBOR::Map& m) { m[4] = CBOR::text("h"); }), malformed("roster intent snapshot shape")},
      {"no acceptance hashes", mapped([](CBOR::Map& m) { m[5] = CBOR::array({}); }), malformed("roster intent snapshot shape")},
      {"no proposed members", mapped([](CBOR::Map& m) { m[6] = CBOR::array({}); }), malformed("roster intent snapshot shape")},
      {"created at 0", mapped([](CBOR::Map& m) { m[7] = CBOR::uint(0); }), malformed("roster intent snapshot shape")},
      {"shape before element checks", mapped([](CBOR::Map& m) { m[5] = CBOR::array({CBOR::uint(1)}); m[7] = CBOR::uint(0); }),
       malformed("roster intent snapshot shape")},
      {"equal acceptance hashes", fieldsWith([](auto& f) { f.acceptanceHashes = {Bytes(32, 1), Bytes(32, 1)}; }),
       malformed("acceptance hash order")},
      {"descending acceptance hashes", fieldsWith([](auto& f) { f.acceptanceHashes = {Bytes(32, 2), Bytes(32, 1)}; }),
       malformed("acceptance hash order")},
      {"acceptance hash of 31 bytes", fieldsWith([](auto& f) { f.acceptanceHashes = {Bytes(31, 1)}; }),
       malformed("acceptance hash order")},
      {"acceptance hash as text", mapped([](CBOR::Map& m) { m[5] = CBOR::array({CBOR::text("h")}); }),
       malformed("acceptance hash order")},
      {"members in the wrong order", fieldsWith([sortedRows](auto& f) {
         auto rows = sortedRows();
         std::reverse(rows.begin(), rows.end());
         f.proposedMembers = rows;
       }), malformed("proposed member order")},
      {"the same member map twice", fieldsWith([sortedRows](auto& f) {
         auto rows = sortedRows();
         // Two equal neighbours break the strictly ascending order, so this is reported as an
         // order fault and not as a duplicate member.
         rows.insert(rows.begin(), rows.front());
         f.proposedMembers = rows;
       }), malformed("proposed member order")},
      {"a row the roster decoder refuses", fieldsWith([sortedRows](auto& f) {
         auto rows = sortedRows();
         // The expected error is a RosterError: what the row decoder throws must come through
         // without being turned into an InvitationError.
         rows.back().keyGeneration = 0;
         f.proposedMembers = rows;
       }), RosterError::malformed("member key_generation must be >= 1")},
      {"an upper-case AI id", fieldsWith([sortedRows](auto& f) {
         auto rows = sortedRows();
         std::string& ai = rows.front().agentID;
         std::transform(ai.begin(), ai.end(), ai.begin(), [](char c) { return std::toupper(c); });
         // Sorted again after the change, since a different id can move the row and the order
         // check would then answer first.
         f.proposedMembers = WireRoster::canonicalMembers(rows);
       }), malformed("proposed AI id")},
      {"a 31-character AI id", fieldsWith([](auto& f) {
         Member row = aiRow("desk", "codex", Role::owner);
         row.agentID.pop_back();
         f.proposedMembers = {row};
       }), malformed("proposed AI id")},
      {"a non-hex AI id", fieldsWith([](auto& f) {
         Member row = aiRow("desk", "codex", Role::owner);
         // The length of 32 is right, so only the check of the characters can refuse it.
         row.agentID = std::string(32, 'g');
         f.proposedMembers = {row};
       }), malformed("proposed AI id")},
      {"one AI twice on a device", fieldsWith([](auto& f) {
         // The two rows differ only in role. Their encodings are therefore different and pass the
         // order check, and the duplicate shows only when AI and device are compared.
         Member owner = aiRow("desk", "codex", Role::owner);
         Member admin = owner;
         admin.role = Role::admin;  // role 1 encodes below role 2, so the admin row comes first
         f.proposedMembers = {admin, owner};
       }), malformed("duplicate proposed member")},
      {"two roles on one device", fieldsWith([](auto& f) {
         // The desk row with the owner role keeps the missing-owner check from being the one that
         // answers.
         f.proposedMembers = WireRoster::canonicalMembers({aiRow("desk", "codex", Role::owner), aiRow("desk", "claude", Role::member)});
       }), malformed("inconsistent proposed device")},
      {"two users on one device", fieldsWith([](auto& f) {
         // Only the user differs: the device and key fields come from the same label, so the
         // conflict lies in the user alone.
         f.proposedMembers = WireRoster::canonicalMembers(
             {aiRow("desk", "codex", Role::owner, "ana"), aiRow("desk", "claude", Role::owner, "bruno")});
       }), malformed("inconsistent proposed device")},
      {"members and admins only", fieldsWith([](auto& f) {
         f.proposedMembers = WireRoster::canonicalMembers({aiRow("desk", "codex", Role::admin), aiRow("laptop", "codex")});
       }), malformed("proposed roster has no owner")},
  };
  for (const SnapshotCase& test : cases) {
    const SnapshotFailure failure = snapshotDecodeFailure(test.record());
    EXPECT_EQ(failure, test.failure) << test.name;
  }
}

// The accepted neighbours of the duplicate and device cases. An AI may stand on two devices, and a
// device may hold two AIs, as long as the pair is not repeated and the rows of one device agree.
TEST(RosterIntentSnapshotTest, SameAIOnTwoDevicesAndAgreeingAgentsOfOneDevicePass) {
  FixtureSnapshotFields fields = validFields();
  fields.proposedMembers = {aiRow("desk", "codex", Role::owner), aiRow("laptop", "codex", Role::owner),
                            aiRow("desk", "claude", Role::owner)};
  EXPECT_EQ(snapshotDecodeFailure(WireFixtures::snapshotRecord(fields)), SnapshotFailure{});
}

}  // namespace
}  // namespace CorvaneRaveded
