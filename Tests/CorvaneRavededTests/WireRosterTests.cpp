/*
 * Tests the signed roster format from the single agent id up to the chain of epochs. Rows are
 * built with row() or by a fixture, written and signed as a canonical CBOR map, then verified, and
 * the verified snapshot feeds the chain or a successor. The refusal tables compare the whole
 * error, so the text and, where a case has two faults, the order of the checks are part of what
 * they pin. RecordSurgeon edits a signed record and can sign it again, which lets one fault at a
 * time reach the check meant for it.
 */
#include "CorvaneRaveded/WireRoster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CorvaneRaveded/InvitationError.hpp"
#include "CorvaneRaveded/RelayDirectoryRecords.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "RavededTestSupport.hpp"
#include "TestSupport/WireFixtures.hpp"

namespace CorvaneRaveded {
namespace {

using CorvaneTestSupport::fixtureAIID;
using CorvaneTestSupport::fixtureBytes;
using CorvaneTestSupport::WireFixtures;
using WireRoster::Chain;
using WireRoster::Member;
using WireRoster::Role;
using WireRoster::RosterError;
using WireRoster::Snapshot;

constexpr std::uint64_t maxEpoch = std::numeric_limits<std::uint64_t>::max();

using RavededTesting::caught;

// Builds a row from short labels. The prefixes u/, d/, e/ and s/ give each field its own input,
// and the device, encryption key and signing key ids depend on the device label alone, so rows of
// one device agree on them whatever their user or agent.
Member row(std::string_view user, std::string agent, std::string_view device, Role role = Role::member,
           std::uint64_t generation = 1) {
  const std::string deviceName(device);
  return Member{fixtureBytes("u/" + std::string(user), 16), std::move(agent), fixtureBytes("d/" + deviceName, 16),
                fixtureBytes("e/" + deviceName, 16), fixtureBytes("s/" + deviceName, 16), generation, role};
}

// ---------------------------------------------------------------------------------------------
// Agent identifiers

struct AgentCase {
  const char* name;
  std::string agentID;
  std::optional<std::string> failure;
};

// Repeats a whole UTF-8 sequence, which the count constructor of std::string cannot do, as it
// repeats one byte.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t index = 0; index < count; ++index) text += unit;
  return text;
}

// The limit is 1 to 64 scalars and counts scalars, not bytes: 64 four-byte characters take 256
// bytes and pass. Cases with two defects fix the order: 65 scalars with a tab report the length,
// and a decomposed letter with a tab reports NFC, so length comes before NFC and NFC before
// forbidden code points. Malformed UTF-8 is reported as a length error.
TEST(WireRosterAgentIDTest, RulesInOrder) {
  const std::string length = "agent_id has the wrong scalar length";
  const std::string nfc = "agent_id must already be NFC";
  const std::string forbidden = "agent_id contains a forbidden code point";
  const std::vector<AgentCase> cases = {
      {"single ASCII letter", "a", std::nullopt},
      {"64 four-byte scalars", repeat("\xF0\x9D\x94\xB8", 64), std::nullopt},
      {"precomposed e acute", "caf\xC3\xA9", std::nullopt},
      {"space and punctuation", "Ana's codex (desk)", std::nullopt},
      {"empty", "", length},
      {"65 scalars", repeat("a", 65), length},
      {"65 scalars, one a tab", repeat("a", 64) + "\t", length},
      {"e and combining acute", "cafe\xCC\x81", nfc},
      {"decomposed with a tab after", "e\xCC\x81\t", nfc},
      {"horizontal tab", "a\tb", forbidden},
      {"zero-width joiner (Cf)", "a\xE2\x80\x8D" "b", forbidden},
      {"private use", "\xEE\x80\x80", forbidden},
      {"unassigned U+0378", "\xCD\xB8", forbidden},
      {"C1 control", "\xC2\x85", forbidden},
      {"malformed UTF-8", "\xFF", length},
  };
  for (const AgentCase& test : cases) {
    auto error = caught<RosterError>([&] { WireRoster::validateAgentID(test.agentID); });
    if (test.failure) {
      ASSERT_TRUE(error) << test.name;
      EXPECT_EQ(*error, RosterError::malformed(*test.failure)) << test.name;
    } else {
      EXPECT_FALSE(error) << test.name << ": " << error->what();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Member rows

struct MemberCase {
  const char* name;
  std::function<void(CBOR::Map&)> mutate;
  // Dereferenced without a test below, so each case has to set it.
  std::optional<std::string> failure;
};

TEST(WireRosterMemberTest, DecodesAValidRowAndRoundTrips) {
  const Member original = row("ana", "codex", "desk", Role::owner, 3);
  const CBOR map = WireRoster::memberMap(original);
  EXPECT_EQ(WireRoster::member(map), original);
  EXPECT_EQ(map.mapIntKeys(), (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
}

// The CBOR keys are 0 user, 1 agent, 2 device, 3 encryption key id, 4 signing key id, 5 key
// generation and 6 role. The double faults show that the key set is checked before the agent, the
// agent before the user id, the generation before the role, the role before the user id and the
// user id before the device id.
TEST(WireRosterMemberTest, RefusalsInOrder) {
  const std::vector<MemberCase> cases = {
      {"eighth key", [](CBOR::Map& m) { m[7] = CBOR::uint(0); }, "member row has an unexpected or missing field"},
      {"role missing", [](CBOR::Map& m) { m.erase(6); }, "member row has an unexpected or missing field"},
      {"eighth key and a bad agent", [](CBOR::Map& m) { m[9] = CBOR::uint(0); m[1] = CBOR::uint(1); },
       "member row has an unexpected or missing field"},
      {"agent as bytes", [](CBOR::Map& m) { m[1] = CBOR::bytes({0x61}); }, "member agent_id must be text"},
      {"agent not NFC", [](CBOR::Map& m) { m[1] = CBOR::text("e\xCC\x81"); }, "agent_id must already be NFC"},
      {"bad agent and 15-byte user", [](CBOR::Map& m) { m[1] = CBOR::text(""); m[0] = CBOR::bytes(Bytes(15, 1)); },
       "agent_id has the wrong scalar length"},
      {"key generation 0", [](CBOR::Map& m) { m[5] = CBOR::uint(0); }, "member key_generation must be >= 1"},
      {"key generation as text", [](CBOR::Map& m) { m[5] = CBOR::text("1"); }, "member key_generation must be >= 1"},
      {"generation 0 and role 3", [](CBOR::Map& m) { m[5] = CBOR::uint(0); m[6] = CBOR::uint(3); },
       "member key_generation must be >= 1"},
      {"role 3", [](CBOR::Map& m) { m[6] = CBOR::uint(3); }, "member role is outside the profile"},
      {"role as text", [](CBOR::Map& m) { m[6] = CBOR::text("owner"); }, "member role is outside the profile"},
      {"role and user both bad", [](CBOR::Map& m) { m[6] = CBOR::uint(9); m[0] = CBOR::bytes({}); },
       "member role is outside the profile"},
      {"user 15 bytes", [](CBOR::Map& m) { m[0] = CBOR::bytes(Bytes(15, 1)); }, "member user_id must be 16 bytes"},
      {"user as text", [](CBOR::Map& m) { m[0] = CBOR::text("ana"); }, "member user_id must be 16 bytes"},
      {"device 17 bytes", [](CBOR::Map& m) { m[2] = CBOR::bytes(Bytes(17, 1)); }, "member device_id must be 16 bytes"},
      {"device and user both bad", [](CBOR::Map& m) { m[2] = CBOR::bytes({}); m[0] = CBOR::bytes({}); },
       "member user_id must be 16 bytes"},
      {"enc key id empty", [](CBOR::Map& m) { m[3] = CBOR::bytes({}); }, "member enc_key_id must be 16 bytes"},
      {"sign key id as uint", [](CBOR::Map& m) { m[4] = CBOR::uint(16); }, "member sign_key_id must be 16 bytes"},
  };
  const CBOR valid = WireRoster::memberMap(row("ana", "codex", "desk"));
  for (const MemberCase& test : cases) {
    CBOR::Map map = *valid.mapEntries();
    test.mutate(map);
    auto error = caught<RosterError>([&] { WireRoster::member(CBOR::map(map)); });
    ASSERT_TRUE(error) << test.name;
    EXPECT_EQ(*error, RosterError::malformed(*test.failure)) << test.name;
  }
  for (const CBOR& notAMap : {CBOR::uint(1), CBOR::array({}), CBOR::text("row")}) {
    EXPECT_EQ(caught<RosterError>([&] { WireRoster::member(notAMap); }),
              RosterError::malformed("member row has an unexpected or missing field"));
  }
}

// ---------------------------------------------------------------------------------------------
// Canonical order, writing and hashing

TEST(WireRosterOrderTest, OrdersByUserThenAgentLengthThenAgentThenDevice) {
  // Same user and device, so only the agent decides. Length comes before content: "b" with one
  // byte sorts before "aa" with two, although a plain string comparison would say otherwise.
  const Member aa = row("u1", "aa", "d1");
  const Member b = row("u1", "b", "d1");
  Member bOtherDevice = row("u1", "b", "d1");
  bOtherDevice.deviceID = Bytes(16, 0x00);  // sorts before any device starting above 0x00
  // The shortest agent under the highest user id still sorts last, and the longest agent under the
  // lowest user id sorts first, so the user outranks the agent.
  Member secondUser = row("u1", "a", "d1");
  secondUser.userID = Bytes(16, 0xFF);
  Member firstUser = row("u1", "zzzz", "d1");
  firstUser.userID = Bytes(16, 0x00);

  const auto ordered = WireRoster::canonicalMembers({secondUser, aa, b, firstUser, bOtherDevice});
  EXPECT_EQ(ordered, (std::vector<Member>{firstUser, bOtherDevice, b, aa, secondUser}));
  EXPECT_TRUE(WireRoster::canonicalMembers({}).empty());
}

// User, agent and device identify a row. A second row with the same three is a duplicate even when
// its keys, generation or role differ, so a conflict is refused instead of one row being picked.
TEST(WireRosterOrderTest, RowsDifferingOnlyOutsideTheOrderKeyAreDuplicates) {
  const Member base = row("u1", "agent", "d1");
  std::vector<std::function<void(Member&)>> changes = {
      [](Member& m) { m.encKeyID = Bytes(16, 9); },
      [](Member& m) { m.signKeyID = Bytes(16, 9); },
      [](Member& m) { m.keyGeneration = 7; },
      [](Member& m) { m.role = Role::owner; },
  };
  for (const auto& change : changes) {
    Member other = base;
    change(other);
    // The two rows are not neighbours in the input, so a check of adjacent input rows without
    // sorting would miss them.
    EXPECT_EQ(caught<RosterError>([&] { WireRoster::canonicalMembers({base, row("u2", "x", "d2"), other}); }),
              RosterError::malformed("duplicate member row"));
  }
}

TEST(WireRosterWriterTest, WritesTheSameRecordWhateverTheRowOrder) {
  WireFixtures fixtures;
  const auto& desk = fixtures.addDevice("desk", "ana");
  const std::vector<Member> rows = {desk.member("b", Role::owner), desk.member("aa", Role::owner),
                                    row("u9", "c", "d9")};
  std::vector<Member> reversed(rows.rbegin(), rows.rend());
  const Bytes first = fixtures.signRoster(1, Bytes(32, 0), rows, "desk");
  // Equal bytes include the signature: Ed25519 signing is deterministic, so one canonical row
  // order gives one record.
  EXPECT_EQ(fixtures.signRoster(1, Bytes(32, 0), reversed, "desk"), first);

  const Snapshot snapshot = WireRoster::verifySnapshot(first, fixtures.dizevuID(), fixtures.resolver());
  EXPECT_EQ(snapshot.members, WireRoster::canonicalMembers(rows));
  EXPECT_EQ(snapshot.record, first);
  EXPECT_EQ(snapshot.rosterHash, WireRoster::hash(first));
  EXPECT_EQ(snapshot.signerDeviceID, desk.deviceID);
  EXPECT_EQ(snapshot.signerSignKeyID, desk.keys().signKeyID);
  EXPECT_EQ(snapshot.effectiveAt, WireFixtures::baseTime);
}

TEST(WireRosterWriterTest, SignsTheEightEntryMapUnderTheRosterLabel) {
  WireFixtures fixtures;
  const auto& desk = fixtures.addDevice("desk", "ana");
  const Bytes record = fixtures.signRoster(1, Bytes(32, 0), {desk.member("codex", Role::owner)}, "desk");
  const CBOR decoded = CBOR::decodeCanonical(record);
  // Keys 0 to 7 are signed and key 8 holds the signature, which makes nine.
  ASSERT_EQ(decoded.mapIntKeys().size(), 9u);
  // The length 18 is given because the label ends in a zero byte: 17 characters plus one. Built
  // from the literal alone, the view would stop before the zero and the signature would not
  // verify.
  Bytes input = bytesOf(std::string_view("CORVANE-ROSTER-V1\0", 18));
  append(input, decoded.mapDropping(8).encoded());
  EXPECT_TRUE(WireCrypto::verify(*decoded.valueForIntKey(8)->byteString(), input, desk.keys().signPublic));
}

TEST(WireRosterWriterTest, EmptyMemberListIsWrittenButNeverVerifies) {
  WireFixtures fixtures;
  fixtures.addDevice("desk", "ana");
  const Bytes record = fixtures.signRoster(1, Bytes(32, 0), {}, "desk");
  EXPECT_EQ(CBOR::decodeCanonical(record).valueForIntKey(7), CBOR::array({}));
  EXPECT_EQ(caught<RosterError>([&] { WireRoster::verifySnapshot(record, fixtures.dizevuID(), fixtures.resolver()); }),
            RosterError::malformed("members must be a non-empty array"));
}

TEST(WireRosterWriterTest, RefusedSigningKeyIsTheCryptoLibrarysError) {
  // A 31-byte private key is one byte short for Ed25519. The error reaches the caller as a
  // CryptoError, not turned into a RosterError.
  EXPECT_THROW(WireRoster::signedRoster(Bytes(16, 1), 1, Bytes(32, 0), 0, Bytes(16, 2), Bytes(16, 3),
                                        {row("u", "a", "d", Role::owner)}, Bytes(31, 7)),
               WireCrypto::CryptoError);
}

TEST(WireRosterHashTest, LabelWithZeroByteThenRecord) {
  // Not a roster and not even canonical CBOR: A0 is a complete empty map, so 01 02 trail behind
  // it. The hash therefore works on raw bytes without decoding them.
  const Bytes record = {0xA0, 0x01, 0x02};
  Bytes input = bytesOf(std::string_view("CORVANE-ROSTER-HASH-V1\0", 23));
  append(input, record);
  EXPECT_EQ(WireRoster::hash(record), WireCrypto::sha256(input));
  // Without the zero byte the digest must differ, which shows that the separator is really part of
  // the input.
  Bytes withoutZero = bytesOf("CORVANE-ROSTER-HASH-V1");
  append(withoutZero, record);
  EXPECT_NE(WireRoster::hash(record), WireCrypto::sha256(withoutZero));

  WireFixtures fixtures = WireFixtures::standard();
  Bytes changed = fixtures.roster(1).record;
  changed.back() ^= 0x01;  // the last byte belongs to the signature
  // Two records with the same fields but other signature bytes therefore count as different
  // predecessors.
  EXPECT_NE(WireRoster::hash(changed), fixtures.roster(1).rosterHash);
}

// ---------------------------------------------------------------------------------------------
// verifySnapshot

// Rewrites a record from its decoded map, signing the result again so that only the change made
// to the map is wrong.
struct RecordSurgeon {
  WireFixtures fixtures;
  Bytes record;

  // Ana's rows come out as the two "codex" rows in device order, then "claude", because five
  // letters sort before six. The table below relies on this: index 2 is the "claude" row, while
  // index 0 may belong to either device.
  RecordSurgeon() {
    const auto& desk = fixtures.addDevice("desk", "ana");
    fixtures.addDevice("laptop", "ana");
    record = fixtures.signRoster(1, Bytes(32, 0),
                                 {desk.member("codex", Role::owner), desk.member("claude", Role::owner),
                                  fixtures.device("laptop").member("codex", Role::admin)},
                                 "desk");
  }

  CBOR::Map map() const { return *CBOR::decodeCanonical(record).mapEntries(); }

  // Drops the old signature, signs the label and the remaining map, and puts the new signature
  // under key 8. The key used is desk's, whatever signer the map names.
  Bytes resigned(CBOR::Map map) const {
    map.erase(8);
    Bytes input = bytesOf(std::string_view("CORVANE-ROSTER-V1\0", 18));
    append(input, CBOR::map(map).encoded());
    map[8] = CBOR::bytes(WireCrypto::sign(input, fixtures.device("desk").keys().signPrivate));
    return CBOR::map(std::move(map)).encoded();
  }

  std::vector<CBOR> rows() const { return *map().at(7).arrayElements(); }
};


struct VerifyCase {
  const char* name;
  std::function<Bytes(const RecordSurgeon&)> record;
  RosterError failure;
};

// The cases run roughly in the order of the checks: decoding, key set, fields 0 to 6, members, and
// finally signature and signer. Field and row faults made with edit or withRows are signed again,
// so a stale signature cannot be the cause of the refusal. The case with no owner and a bad
// signature shows that the membership rules come before the signature.
TEST(WireRosterVerifyTest, RefusalsInOrder) {
  const auto malformed = [](const char* text) { return RosterError::malformed(text); };
  // Turns a change to the map into a record builder that signs the result. The change is captured
  // by value because the builder runs long after edit has returned.
  const auto edit = [](std::function<void(CBOR::Map&)> change) {
    return [change](const RecordSurgeon& s) {
      CBOR::Map map = s.map();
      change(map);
      return s.resigned(std::move(map));
    };
  };
  // Does the same one level down: unpacks the rows under key 7, changes them and writes the array
  // back before edit signs.
  const auto withRows = [edit](std::function<void(std::vector<CBOR>&)> change) {
    return edit([change](CBOR::Map& map) {
      std::vector<CBOR> rows = *map.at(7).arrayElements();
      change(rows);
      map[7] = CBOR::array(std::move(rows));
    });
  };
  const std::vector<VerifyCase> cases = {
      {"one trailing byte", [](const RecordSurgeon& s) { Bytes r = s.record; r.push_back(0); return r; },
       malformed("non-canonical roster")},
      {"non-shortest version head", [](const RecordSurgeon& s) {
         Bytes r = s.record;  // A9 00 01 ...: write the version 1 as 18 01
         r[2] = 0x18;
         r.insert(r.begin() + 3, 0x01);
         return r;
       }, malformed("non-canonical roster")},
      {"over the byte cap", [](const RecordSurgeon&) { return Bytes(CBORLimits::maxBytes + 1, 0x00); },
       malformed("non-canonical roster")},
      {"not a map", [](const RecordSurgeon&) { return CBOR::uint(1).encoded(); },
       malformed("roster has an unexpected or missing field")},
      {"tenth key", edit([](CBOR::Map& m) { m[9] = CBOR::uint(0); }), malformed("roster has an unexpected or missing field")},
      {"no signature", [](const RecordSurgeon& s) { return CBOR::map(s.map()).mapDropping(8).encoded(); },
       malformed("roster has an unexpected or missing field")},
      {"version as text", edit([](CBOR::Map& m) { m[0] = CBOR::text("1"); }), malformed("version must be an unsigned integer")},
      {"version 2", edit([](CBOR::Map& m) { m[0] = CBOR::uint(2); }), malformed("unsupported roster version")},
      {"dizevu 15 bytes", edit([](CBOR::Map& m) { m[1] = CBOR::bytes(Bytes(15, 1)); }), malformed("dizevu_id must be 16 bytes")},
      {"another dizevu", edit([](CBOR::Map& m) { m[1] = CBOR::bytes(Bytes(16, 1)); }), malformed("roster is for another dizevu")},
      {"epoch as bytes", edit([](CBOR::Map& m) { m[2] = CBOR::bytes({1}); }), malformed("epoch must be an unsigned integer")},
      {"epoch 0", edit([](CBOR::Map& m) { m[2] = CBOR::uint(0); }), malformed("epoch must be >= 1")},
      {"previous hash 31 bytes", edit([](CBOR::Map& m) { m[3] = CBOR::bytes(Bytes(31, 0)); }),
       malformed("previous_roster_hash must be 32 bytes")},
      {"epoch 1 naming a predecessor", edit([](CBOR::Map& m) { m[3] = CBOR::bytes(Bytes(32, 1)); }),
       RosterError::chainBroken("epoch 1 must name the zero predecessor")},
      {"effective_at as text", edit([](CBOR::Map& m) { m[4] = CBOR::text("now"); }),
       malformed("effective_at must be an unsigned integer")},
      {"signer device 15 bytes", edit([](CBOR::Map& m) { m[5] = CBOR::bytes(Bytes(15, 1)); }),
       malformed("signer_device_id must be 16 bytes")},
      {"signer key id as uint", edit([](CBOR::Map& m) { m[6] = CBOR::uint(16); }),
       malformed("signer_sign_key_id must be 16 bytes")},
      {"members not an array", edit([](CBOR::Map& m) { m[7] = CBOR::map({}); }), malformed("members must be a non-empty array")},
      {"members empty", edit([](CBOR::Map& m) { m[7] = CBOR::array({}); }), malformed("members must be a non-empty array")},
      {"a bad row", withRows([](std::vector<CBOR>& rows) {
         CBOR::Map bad = *rows[1].mapEntries();
         bad[6] = CBOR::uint(3);
         rows[1] = CBOR::map(bad);
       }), malformed("member role is outside the profile")},
      {"rows out of order", withRows([](std::vector<CBOR>& rows) { std::swap(rows[0], rows[2]); }),
       malformed("members out of canonical order or duplicated")},
      {"same order key twice", withRows([](std::vector<CBOR>& rows) {
         CBOR::Map copy = *rows[0].mapEntries();
         // Keeps user, agent and device and sets the role to 2. Whether or not that changes the
         // role, the copy has the same order key as its neighbour, and the order must rise
         // strictly.
         copy[6] = CBOR::uint(2);
         rows.insert(rows.begin() + 1, CBOR::map(copy));
       }), malformed("members out of canonical order or duplicated")},
      {"one device, two roles", withRows([](std::vector<CBOR>& rows) {
         for (CBOR& r : rows) {
           CBOR::Map m = *r.mapEntries();
           // Matches only desk's row, since laptop's "codex" is already 1. Desk then has role 1
           // for "codex" and 2 for "claude"; that owner row is still there, so the missing-owner
           // rule cannot be what refuses the record.
           if (m.at(1) == CBOR::text("codex") && m.at(6) == CBOR::uint(2)) m[6] = CBOR::uint(1);
           r = CBOR::map(m);
         }
       }), RosterError::membershipInvalid("one device carries inconsistent member rows")},
      {"one device, two key generations", withRows([](std::vector<CBOR>& rows) {
         for (CBOR& r : rows) {
           CBOR::Map m = *r.mapEntries();
           // Only one of desk's two rows moves to generation 2, so the device contradicts itself.
           if (m.at(1) == CBOR::text("claude")) m[5] = CBOR::uint(2);
           r = CBOR::map(m);
         }
       }), RosterError::membershipInvalid("one device carries inconsistent member rows")},
      {"admins only", withRows([](std::vector<CBOR>& rows) {
         for (CBOR& r : rows) {
           CBOR::Map m = *r.mapEntries();
           m[6] = CBOR::uint(1);
           r = CBOR::map(m);
         }
       }), RosterError::membershipInvalid("a roster requires at least one owner")},
      {"no owner and a bad signature", [](const RecordSurgeon& s) {
         CBOR::Map map = s.map();
         std::vector<CBOR> rows = *map.at(7).arrayElements();
         for (CBOR& r : rows) {
           CBOR::Map m = *r.mapEntries();
           // Two faults at once: no owner is left, and the old signature no longer covers the
           // rows. Membership must be the one reported.
           m[6] = CBOR::uint(0);
           r = CBOR::map(m);
         }
         map[7] = CBOR::array(rows);  // not signed again
         return CBOR::map(map).encoded();
       }, RosterError::membershipInvalid("a roster requires at least one owner")},
      {"signature 63 bytes", [](const RecordSurgeon& s) {
         CBOR::Map map = s.map();
         map[8] = CBOR::bytes(Bytes(63, 1));
         return CBOR::map(map).encoded();
       }, malformed("signature must be 64 bytes")},
      {"signature of other bytes", [](const RecordSurgeon& s) {
         CBOR::Map map = s.map();
         Bytes signature = *map.at(8).byteString();
         // One flipped bit keeps the length at 64, so the record reaches the real signature check.
         signature[10] ^= 0x40;
         map[8] = CBOR::bytes(signature);
         return CBOR::map(map).encoded();
       }, RosterError::signatureInvalid()},
      {"fields changed after signing", [](const RecordSurgeon& s) {
         CBOR::Map map = s.map();
         // The field is valid in itself; only the signature shows that it was changed.
         map[4] = CBOR::uint(42);
         return CBOR::map(map).encoded();
       }, RosterError::signatureInvalid()},
      {"signer not pinned", edit([](CBOR::Map& m) { m[5] = CBOR::bytes(Bytes(16, 0xEE)); }),
       RosterError::signerNotAuthorised("signer identity is not pinned")},
  };
  for (const VerifyCase& test : cases) {
    RecordSurgeon surgeon;
    const Bytes record = test.record(surgeon);
    auto error = caught<RosterError>(
        [&] { WireRoster::verifySnapshot(record, surgeon.fixtures.dizevuID(), surgeon.fixtures.resolver()); });
    ASSERT_TRUE(error) << test.name;
    EXPECT_EQ(*error, test.failure) << test.name << ": " << error->what();
  }
}

// Counts calls to the resolver. A 63-byte signature is refused with no call at all, and a good
// record asks once, with the device and key id taken from the record.
TEST(WireRosterVerifyTest, ResolverIsAskedOnlyAfterEveryStructuralCheck) {
  RecordSurgeon surgeon;
  int calls = 0;
  std::pair<Bytes, Bytes> asked;
  const WireRoster::SignerKeyResolver counting = [&](ByteView device, ByteView key) -> std::optional<Bytes> {
    ++calls;
    asked = {Bytes(device.begin(), device.end()), Bytes(key.begin(), key.end())};
    return surgeon.fixtures.resolver()(device, key);
  };
  CBOR::Map map = surgeon.map();
  map[8] = CBOR::bytes(Bytes(63, 0));
  EXPECT_THROW(WireRoster::verifySnapshot(CBOR::map(map).encoded(), surgeon.fixtures.dizevuID(), counting), RosterError);
  EXPECT_EQ(calls, 0);

  WireRoster::verifySnapshot(surgeon.record, surgeon.fixtures.dizevuID(), counting);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(asked.first, surgeon.fixtures.device("desk").deviceID);
  EXPECT_EQ(asked.second, surgeon.fixtures.device("desk").keys().signKeyID);
}

TEST(WireRosterVerifyTest, UnusablePinnedKeysAreSignatureFailures) {
  RecordSurgeon surgeon;
  const Bytes rightKey = surgeon.fixtures.device("desk").keys().signPublic;
  // A truncated key of 31 bytes, a well-formed key of another device and an empty one. Each is an
  // answer from the resolver, so the error is an invalid signature; no answer at all is the other
  // case, where the signer is not pinned.
  const std::vector<Bytes> keys = {Bytes(rightKey.begin(), rightKey.end() - 1), surgeon.fixtures.device("laptop").keys().signPublic,
                                   Bytes()};
  for (const Bytes& key : keys) {
    EXPECT_EQ(caught<RosterError>([&] {
                WireRoster::verifySnapshot(surgeon.record, surgeon.fixtures.dizevuID(),
                                           [&](ByteView, ByteView) -> std::optional<Bytes> { return key; });
              }),
              RosterError::signatureInvalid());
  }
}

// Desk has two rows, "codex" and "claude", which differ in the agent alone. That is allowed; the
// consistency rule forbids differences such as role or key generation.
TEST(WireRosterVerifyTest, AgentsOfOneDeviceAgreeingOnEverythingElsePass) {
  RecordSurgeon surgeon;
  const Snapshot snapshot =
      WireRoster::verifySnapshot(surgeon.record, surgeon.fixtures.dizevuID(), surgeon.fixtures.resolver());
  ASSERT_EQ(snapshot.members.size(), 3u);
  const Bytes& desk = surgeon.fixtures.device("desk").deviceID;
  EXPECT_EQ(std::count_if(snapshot.members.begin(), snapshot.members.end(),
                          [&](const Member& m) { return m.deviceID == desk; }),
            2);
}

// verifySnapshot checks one record by itself: neither the signer's missing membership nor the
// made-up previous hash of epoch 2 is refused here. Both are left to Chain::accept.
TEST(WireRosterVerifyTest, SignerNeedNotBeAMemberOfTheRecordItSigns) {
  WireFixtures fixtures;
  fixtures.addDevice("desk", "ana");
  fixtures.addDevice("outsider", "zoe");
  const Bytes record = fixtures.signRoster(2, Bytes(32, 7), {fixtures.device("desk").member("codex", Role::owner)}, "outsider");
  EXPECT_EQ(WireRoster::verifySnapshot(record, fixtures.dizevuID(), fixtures.resolver()).epoch, 2u);
}

TEST(WireRosterSignerReferenceTest, ReadsTheSignerWithoutTheSignature) {
  RecordSurgeon surgeon;
  CBOR::Map map = surgeon.map();
  // A zero signature and an empty member list would both fail verification, yet the reference is
  // still read. Its result says who claims to have signed, so a caller can look up the key first,
  // and proves nothing about the record.
  map[8] = CBOR::bytes(Bytes(64, 0));
  map[7] = CBOR::array({});
  const auto reference = WireRoster::signerReference(CBOR::map(map).encoded());
  EXPECT_EQ(reference.deviceID, surgeon.fixtures.device("desk").deviceID);
  EXPECT_EQ(reference.signKeyID, surgeon.fixtures.device("desk").keys().signKeyID);

  // The first record is an empty map with one byte behind it and fails as non-canonical. The
  // others decode, and a wrong key set, a 15-byte device id and a key id that is text share one
  // error text.
  const std::vector<std::pair<Bytes, RosterError>> refusals = {
      {Bytes{0xA0, 0x00}, RosterError::malformed("non-canonical roster")},
      {CBOR::map({}).encoded(), RosterError::malformed("roster signer reference")},
      {CBOR::map(surgeon.map()).mapDropping(0).encoded(), RosterError::malformed("roster signer reference")},
      {[&] { CBOR::Map m = surgeon.map(); m[5] = CBOR::bytes(Bytes(15, 0)); return CBOR::map(m).encoded(); }(),
       RosterError::malformed("roster signer reference")},
      {[&] { CBOR::Map m = surgeon.map(); m[6] = CBOR::text("key"); return CBOR::map(m).encoded(); }(),
       RosterError::malformed("roster signer reference")},
  };
  for (const auto& [record, failure] : refusals) {
    EXPECT_EQ(caught<RosterError>([&] { WireRoster::signerReference(record); }), failure);
  }
}

// ---------------------------------------------------------------------------------------------
// Chain

struct ChainCase {
  const char* name;
  std::uint64_t acceptedThrough;  // epochs of the standard fixture accepted first
  std::function<Bytes(WireFixtures&)> record;
  std::optional<RosterError> failure;
};

TEST(WireRosterChainTest, AcceptsTheStandardChainFromEpochOne) {
  WireFixtures fixtures = WireFixtures::standard();
  Chain chain;
  // Epochs go in from 1 upwards, since an empty chain takes nothing else and each later record
  // must name the hash of the one before.
  for (std::uint64_t epoch = 1; epoch <= 3; ++epoch) {
    const Snapshot snapshot = chain.accept(fixtures.roster(epoch).record, fixtures.dizevuID(), fixtures.resolver());
    EXPECT_EQ(snapshot.epoch, epoch);
    EXPECT_EQ(snapshot.rosterHash, fixtures.roster(epoch).rosterHash);
    EXPECT_EQ(chain.highestAcceptedEpoch(), epoch);
    EXPECT_EQ(chain.current(), snapshot);
  }
  // Epoch 3 is the admin-signed successor carrying bruno-desk's rotated keys.
  EXPECT_EQ(chain.current()->signerDeviceID, fixtures.device("ana-laptop").deviceID);
  for (const Member& member : chain.current()->members) {
    if (member.deviceID == fixtures.device("bruno-desk").deviceID) {
      EXPECT_EQ(member.keyGeneration, 2u);
    }
  }
}

// Authority for a successor is looked up in the prior roster, by device and signing key id
// together, and owner or admin will do. Epoch 1 has no prior roster, so it is judged by its own
// rows and needs an owner. The table covers epoch, link and signer faults, and also successors
// that must pass.
TEST(WireRosterChainTest, RefusalsAndSuccessors) {
  const auto ownerRow = [](WireFixtures& f, std::string_view device) {
    return f.device(device).member(fixtureAIID(std::string(device) + "-agent"), Role::owner);
  };
  const auto rowsOf = [](WireFixtures& f, std::uint64_t epoch) { return f.verifiedRoster(epoch).members; };
  const std::vector<ChainCase> cases = {
      {"epoch 1 first", 0, [](WireFixtures& f) { return f.roster(1).record; }, std::nullopt},
      {"epoch 2 on an empty chain", 0, [](WireFixtures& f) { return f.roster(2).record; },
       RosterError::chainBroken("the chain must start at epoch 1")},
      {"epoch 1 signed by an admin row of its own", 0, [](WireFixtures& f) {
         return f.signRoster(1, Bytes(32, 0),
                             {f.device("ana-desk").member("a", Role::owner), f.device("ana-laptop").member("b", Role::admin)},
                             "ana-laptop");
       }, RosterError::signerNotAuthorised("epoch 1 must be signed by an owner member")},
      {"epoch 1 signed by a non-member", 0, [ownerRow](WireFixtures& f) {
         return f.signRoster(1, Bytes(32, 0), {ownerRow(f, "ana-desk")}, "bruno-desk");
       }, RosterError::signerNotAuthorised("epoch 1 must be signed by an owner member")},
      {"epoch 1 owner row under another key id", 0, [](WireFixtures& f) {
         Member row = f.device("ana-desk").member("a", Role::owner);
         // The device is an owner, but the row names another signing key than the one that signed.
         row.signKeyID = Bytes(16, 0x55);
         return f.signRoster(1, Bytes(32, 0), {row}, "ana-desk");
       }, RosterError::signerNotAuthorised("epoch 1 must be signed by an owner member")},
      {"the same epoch again", 3, [](WireFixtures& f) { return f.roster(3).record; }, RosterError::rollback()},
      {"an older epoch", 3, [](WireFixtures& f) { return f.roster(2).record; }, RosterError::rollback()},
      {"a skipped epoch", 3, [rowsOf](WireFixtures& f) {
         return f.signRoster(5, f.roster(3).rosterHash, rowsOf(f, 3), "ana-desk");
       }, RosterError::chainBroken("epoch must increment exactly")},
      {"a previous hash of another record", 3, [rowsOf](WireFixtures& f) {
         return f.signRoster(4, f.roster(2).rosterHash, rowsOf(f, 3), "ana-desk");
       }, RosterError::chainBroken("previous_roster_hash does not match")},
      {"signed by a member", 3, [rowsOf](WireFixtures& f) {
         return f.signRoster(4, f.roster(3).rosterHash, rowsOf(f, 3), "bruno-desk");
       }, RosterError::signerNotAuthorised("signer not owner/admin in the prior epoch")},
      {"signed by a device outside the prior roster", 3, [rowsOf](WireFixtures& f) {
         f.addDevice("stranger", "zoe");
         return f.signRoster(4, f.roster(3).rosterHash, rowsOf(f, 3), "stranger");
       }, RosterError::signerNotAuthorised("signer not owner/admin in the prior epoch")},
      {"signed by an owner device under a newer key", 3, [rowsOf](WireFixtures& f) {
         // After the rotation the fixture signs with a new key, while the rows of epoch 3 still
         // name the old key id, so the device no longer counts as the owner found there.
         f.rotate("ana-desk");
         return f.signRoster(4, f.roster(3).rosterHash, rowsOf(f, 3), "ana-desk");
       }, RosterError::signerNotAuthorised("signer not owner/admin in the prior epoch")},
      {"signed by the admin", 3, [rowsOf](WireFixtures& f) {
         return f.signRoster(4, f.roster(3).rosterHash, rowsOf(f, 3), "ana-laptop");
       }, std::nullopt},
      {"signed by the prior owner, who leaves", 3, [](WireFixtures& f) {
         // The signer needs no row in the roster it signs: epoch 3 gives the authority, and epoch
         // 4 may already leave it out.
         std::vector<Member> rows = {f.device("ana-laptop").member(fixtureAIID("ana-claude"), Role::owner)};
         return f.signRoster(4, f.roster(3).rosterHash, rows, "ana-desk");
       }, std::nullopt},
      {"a successor changing every other row", 3, [](WireFixtures& f) {
         // The roster keeps only bruno-desk, now as owner. No rule limits how many rows change
         // from one epoch to the next.
         std::vector<Member> rows = {f.device("bruno-desk").member(fixtureAIID("x"), Role::owner)};
         return f.signRoster(4, f.roster(3).rosterHash, rows, "ana-laptop");
       }, std::nullopt},
      {"a structurally bad successor", 3, [](WireFixtures& f) {
         return f.signRoster(4, f.roster(3).rosterHash, {f.device("ana-desk").member("a", Role::admin)}, "ana-desk");
       }, RosterError::membershipInvalid("a roster requires at least one owner")},
  };
  for (const ChainCase& test : cases) {
    // Some cases add devices or rotate keys, so each gets its own fixtures and chain.
    WireFixtures fixtures = WireFixtures::standard();
    Chain chain;
    for (std::uint64_t epoch = 1; epoch <= test.acceptedThrough; ++epoch) {
      chain.accept(fixtures.roster(epoch).record, fixtures.dizevuID(), fixtures.resolver());
    }
    // Taken before the attempt, to show that a refused record changes neither the current snapshot
    // nor the highest epoch.
    const std::optional<Snapshot> before = chain.current();
    const Bytes record = test.record(fixtures);
    auto error = caught<RosterError>([&] { chain.accept(record, fixtures.dizevuID(), fixtures.resolver()); });
    if (test.failure) {
      ASSERT_TRUE(error) << test.name;
      EXPECT_EQ(*error, *test.failure) << test.name << ": " << error->what();
      EXPECT_EQ(chain.current(), before) << test.name;
      EXPECT_EQ(chain.highestAcceptedEpoch(), test.acceptedThrough) << test.name;
    } else {
      EXPECT_FALSE(error) << test.name << ": " << error->what();
      EXPECT_EQ(chain.highestAcceptedEpoch(), test.acceptedThrough + 1) << test.name;
    }
  }
}

TEST(WireRosterChainTest, RestoreTakesATrustedRecordAtOrAboveTheFloor) {
  WireFixtures fixtures = WireFixtures::standard();
  for (int round = 0; round < 2; ++round) fixtures.appendRoster(fixtures.verifiedRoster(3).members, "ana-desk");
  const auto keys = fixtures.resolver();

  // Starts with a floor of 4 and no snapshot. Even epoch 1 is then a rollback, although an empty
  // chain without a floor would take it. Restore accepts the floor epoch itself, and again the
  // second time, but nothing below it.
  Chain chain(4);
  EXPECT_EQ(caught<RosterError>([&] { chain.accept(fixtures.roster(1).record, fixtures.dizevuID(), keys); }),
            RosterError::rollback());
  EXPECT_EQ(caught<RosterError>([&] { chain.restore(fixtures.roster(3).record, fixtures.dizevuID(), keys); }),
            RosterError::rollback());
  EXPECT_FALSE(chain.current());
  EXPECT_EQ(chain.restore(fixtures.roster(4).record, fixtures.dizevuID(), keys).epoch, 4u);
  EXPECT_EQ(chain.restore(fixtures.roster(4).record, fixtures.dizevuID(), keys).epoch, 4u);
  // accept needs the restored epoch 4 as predecessor, and it raises the floor, so epoch 4 can no
  // longer be restored afterwards.
  EXPECT_EQ(chain.accept(fixtures.roster(5).record, fixtures.dizevuID(), keys).epoch, 5u);
  EXPECT_EQ(caught<RosterError>([&] { chain.restore(fixtures.roster(4).record, fixtures.dizevuID(), keys); }),
            RosterError::rollback());
  EXPECT_EQ(chain.highestAcceptedEpoch(), 5u);
}

TEST(WireRosterChainTest, TheLargestEpochHasNoSuccessor) {
  WireFixtures fixtures = WireFixtures::standard();
  const std::vector<Member> rows = fixtures.verifiedRoster(3).members;
  const Bytes last = fixtures.signRoster(maxEpoch, Bytes(32, 3), rows, "ana-desk");
  Chain chain;
  // restore takes the record without its predecessor: the previous hash, 32 bytes of value 3,
  // belongs to no roster here.
  chain.restore(last, fixtures.dizevuID(), fixtures.resolver());
  // 2^64 - 1 plus one would wrap to 0, and 0 is refused as an epoch, so 1 is the lowest a wrapped
  // record could try. Repeating the largest epoch with a correct link is no way on either.
  const Bytes wrapped = fixtures.signRoster(1, Bytes(32, 0), rows, "ana-desk");
  const Bytes again = fixtures.signRoster(maxEpoch, WireRoster::hash(last), rows, "ana-desk");
  for (const Bytes& record : {wrapped, again}) {
    EXPECT_EQ(caught<RosterError>([&] { chain.accept(record, fixtures.dizevuID(), fixtures.resolver()); }),
              RosterError::rollback());
  }
}

// ---------------------------------------------------------------------------------------------
// Successor from an intent

struct SuccessorFixture {
  // The members are initialised in this order for a reason: proposed reads authorising and adds a
  // device to fixtures, and intent is made from proposed.
  WireFixtures fixtures = WireFixtures::standard();
  Snapshot authorising = fixtures.verifiedRoster(3);
  std::vector<Member> proposed = [this] {
    std::vector<Member> rows = authorising.members;
    // carla-desk exists in the fixtures from here on, but not in epoch 3, so it is known as a
    // signer without having any authority.
    rows.push_back(fixtures.addDevice("carla-desk", "carla").member(fixtureAIID("carla-codex"), Role::member));
    return rows;
  }();
  RosterIntent intent = fixtures.intent(fixtures.successorProposal(proposed, 4));

  // Signs with the device's keys at the time of the call, so a rotation made before it shows. The
  // time is fixed, which lets tests compare two results byte for byte.
  Bytes sign(const RosterIntent& which, std::string_view signer) const {
    const auto& device = fixtures.device(signer);
    return WireRoster::signedSuccessor(which, authorising, 1'800'000'000, device.deviceID, device.keys().signKeyID,
                                       device.keys().signPrivate);
  }
};

TEST(WireRosterSuccessorTest, AdminSignsTheNextEpochWithExactlyTheProposedRows) {
  SuccessorFixture s;
  const Bytes record = s.sign(s.intent, "ana-laptop");
  Chain chain;
  for (std::uint64_t epoch = 1; epoch <= 3; ++epoch) chain.accept(s.fixtures.roster(epoch).record, s.fixtures.dizevuID(), s.fixtures.resolver());
  const Snapshot next = chain.accept(record, s.fixtures.dizevuID(), s.fixtures.resolver());
  EXPECT_EQ(next.epoch, 4u);
  EXPECT_EQ(next.previousHash, s.authorising.rosterHash);
  EXPECT_EQ(next.effectiveAt, 1'800'000'000u);
  EXPECT_EQ(next.members, WireRoster::canonicalMembers(s.proposed));
  EXPECT_EQ(next.signerDeviceID, s.fixtures.device("ana-laptop").deviceID);
}

// A cancelled or fulfilled intent yields the same bytes as the untouched one. signedSuccessor does
// not act on the state, so a caller that cares about it must check it first.
TEST(WireRosterSuccessorTest, StateOfTheIntentPlaysNoPart) {
  SuccessorFixture s;
  for (auto state : {RosterIntent::State::cancelled, RosterIntent::State::fulfilled}) {
    RosterIntent intent = s.intent;
    intent.state = state;
    EXPECT_EQ(s.sign(intent, "ana-desk"), s.sign(s.intent, "ana-desk"));
  }
}

TEST(WireRosterSuccessorTest, IntentMustContinueTheAuthorisingRoster) {
  SuccessorFixture s;
  // The epoch, hash and dizevu appear both in the intent and in its snapshot, and the two must
  // agree with each other and with the authorising roster. Cases that change both copies at once
  // leave only the disagreement with the roster; cases that change one copy break the agreement
  // between them. Each fails with the same error text.
  const std::vector<std::pair<const char*, std::function<void(RosterIntent&)>>> cases = {
      {"bootstrap format", [](RosterIntent& i) { i.recordFormat = RosterIntent::RecordFormat::dizevuBootstrap; }},
      {"no snapshot", [](RosterIntent& i) { i.snapshot.reset(); }},
      {"snapshot of another dizevu", [](RosterIntent& i) { i.snapshot->dizevuID = Bytes(16, 1); }},
      {"snapshot after epoch 2", [](RosterIntent& i) { i.snapshot->predecessorEpoch = 2; i.predecessorEpoch = 2; }},
      {"snapshot naming another hash", [](RosterIntent& i) {
         i.snapshot->predecessorHash = Bytes(32, 9);
         i.predecessorHash = Bytes(32, 9);
       }},
      {"upper-case dizevu text", [](RosterIntent& i) {
         // The id is text in the intent and bytes in the snapshot; the spelling has to match, and
         // the same letters in upper case do not.
         std::transform(i.dizevuID.begin(), i.dizevuID.end(), i.dizevuID.begin(), [](char c) { return std::toupper(c); });
       }},
      {"intent version differs", [](RosterIntent& i) { i.intentVersion = 5; }},
      {"intent epoch differs", [](RosterIntent& i) { i.predecessorEpoch = 2; }},
      {"intent hash differs", [](RosterIntent& i) { i.predecessorHash = Bytes(32, 0); }},
  };
  for (const auto& [name, change] : cases) {
    RosterIntent intent = s.intent;
    change(intent);
    // A member signer would fail the authority check: the intent check must come first.
    EXPECT_EQ(caught<InvitationError>([&] { s.sign(intent, "bruno-desk"); }),
              InvitationError::intentMismatch("predecessor or intent"))
        << name;
  }
  // Intent and snapshot agreeing with each other but naming an older epoch than the verified one.
  SuccessorFixture older;
  older.authorising = older.fixtures.verifiedRoster(3);
  RosterIntent stale = older.fixtures.intent([&] {
    auto fields = older.fixtures.successorProposal(older.proposed);
    // Epoch 2 and its hash are a genuine pair, so the only fault is that the verified roster is
    // already epoch 3.
    fields.predecessorEpoch = 2;
    fields.predecessorHash = older.fixtures.roster(2).rosterHash;
    return fields;
  }());
  EXPECT_EQ(caught<InvitationError>([&] { older.sign(stale, "ana-desk"); }),
            InvitationError::intentMismatch("predecessor or intent"));
}

TEST(WireRosterSuccessorTest, SignerNeedsOwnerOrAdminInThePredecessor) {
  SuccessorFixture s;
  const RosterError refused = RosterError::signerNotAuthorised("signer not owner/admin in predecessor");
  // bruno-desk is a plain member of epoch 3; carla-desk stands only in the proposed rows, which
  // give no authority.
  EXPECT_EQ(caught<RosterError>([&] { s.sign(s.intent, "bruno-desk"); }), refused);
  EXPECT_EQ(caught<RosterError>([&] { s.sign(s.intent, "carla-desk"); }), refused);
  s.fixtures.rotate("ana-laptop");  // in the roster, but under its old signing key id
  EXPECT_EQ(caught<RosterError>([&] { s.sign(s.intent, "ana-laptop"); }), refused);
  EXPECT_NO_THROW(s.sign(s.intent, "ana-desk"));
}

TEST(WireRosterSuccessorTest, DuplicateProposedRowsAreRefused) {
  SuccessorFixture s;
  RosterIntent intent = s.intent;
  Member twin = intent.snapshot->proposedMembers.front();
  twin.role = Role::admin;
  intent.snapshot->proposedMembers.push_back(twin);
  EXPECT_EQ(caught<RosterError>([&] { s.sign(intent, "ana-desk"); }), RosterError::malformed("duplicate member row"));
}

TEST(WireRosterSuccessorTest, ThePredecessorAtTheLargestEpochIsRefusedNotWrapped) {
  SuccessorFixture s;
  // All three epoch values move together, or the intent check would refuse first. The next epoch
  // would wrap to 0, so the largest one ends in an error.
  s.authorising.epoch = maxEpoch;
  RosterIntent intent = s.intent;
  intent.predecessorEpoch = maxEpoch;
  intent.snapshot->predecessorEpoch = maxEpoch;
  EXPECT_EQ(caught<RosterError>([&] { s.sign(intent, "ana-desk"); }),
            RosterError::chainBroken("predecessor epoch has no successor"));
}

}  // namespace
}  // namespace CorvaneRaveded
