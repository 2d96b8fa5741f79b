/*
 * Tests for decoding the relay's roster pages, identity lists and roster intents from JSON. Valid
 * bodies come from the shared wire fixtures, while bad ones are assembled as text or made by
 * changing one fixture field. Each refusal table pairs a body with the exact error expected, and
 * one shared loop decodes every body and compares the error by type and payload. Several bodies
 * break more than one rule, so the tables also fix which check must answer first.
 */
#include "CorvaneRaveded/RelayDirectoryRecords.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/InvitationError.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "TestSupport/WireFixtures.hpp"

namespace CorvaneRaveded {
namespace {

using CorvaneTestSupport::fixtureAIID;
using CorvaneTestSupport::fixtureBytes;
using CorvaneTestSupport::FixtureIntentFields;
using CorvaneTestSupport::WireFixtures;

// What a decoder raised, compared by type and payload.
using DirectoryFailure = std::variant<std::monostate, StrictJSONError, RavededError, InvitationError, WireRoster::RosterError>;

// Turns a failure into text for assertion messages. The branch is chosen at compile time because
// monostate, which stands for "nothing was thrown", has no what() to call.
std::string describe(const DirectoryFailure& failure) {
  return std::visit(
      [](const auto& error) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(error)>, std::monostate>) {
          return "no error";
        } else {
          return error.what();
        }
      },
      failure);
}

// Runs the body and hands back whichever listed error it throws, as a value that can be compared
// with ==. An exception of a type not listed here passes through and fails the test in GoogleTest
// itself.
template <typename Body>
DirectoryFailure directoryFailureOf(Body&& body) {
  try {
    body();
  } catch (const StrictJSONError& error) {
    return error;
  } catch (const RavededError& error) {
    return error;
  } catch (const InvitationError& error) {
    return error;
  } catch (const WireRoster::RosterError& error) {
    return error;
  }
  // Reached only when the body returned normally, so a decoder that wrongly accepts a body
  // compares unequal to every expected error.
  return std::monostate{};
}

// Wraps the error in the variant type, so that it can stand directly in a table or an EXPECT_EQ.
DirectoryFailure malformedResponse(const char* what) { return RavededError::malformedResponse(what); }

std::string hex(ByteView bytes) { return Hex::encode(bytes); }
std::string base64(ByteView bytes) { return CanonicalBase64::encode(bytes); }

// Replaces the first occurrence only. If the text isn't found, the expectation fails and the input
// comes back unchanged, so a fixture whose wording has moved is reported here and not just as a
// puzzling decode result.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Roster pages

std::string rosterEntry(std::string epoch, std::string hash, std::string record, std::string extra = "") {
  // The epoch is pasted in as raw JSON, so a case can pass 0 or a quoted "1" as easily as a proper
  // number. Text in extra must bring its own leading comma, as in ,"x":1.
  return "{\"epoch\":" + epoch + ",\"roster_hash\":\"" + hash + "\",\"record\":\"" + record + "\"" + extra + "}";
}

std::string rosterPage(const std::vector<std::string>& entries, std::string cursor) {
  std::string body = "{\"records\":[";
  // The comma goes before every entry except the first, so no entries give [] and two give
  // [e1,e2]. Entries are raw JSON too, which lets a case pass "[]" or "1" in place of an object.
  for (std::size_t index = 0; index < entries.size(); ++index) body += (index ? "," : "") + entries[index];
  return body + "],\"zedi_after_epoch\":" + cursor + "}";
}

// One refused body and the error it must raise. The name is printed when the case fails, since all
// cases of a table run inside a single test.
struct BodyCase {
  const char* name;
  std::string body;
  DirectoryFailure failure;
};

// Checks with EXPECT and not ASSERT, so one failing case doesn't hide the ones after it. The
// decoder's result is dropped because only the error matters here.
void expectFailures(const std::vector<BodyCase>& cases, const std::function<void(ByteView)>& decode) {
  for (const BodyCase& test : cases) {
    const DirectoryFailure failure = directoryFailureOf([&] { decode(viewOf(test.body)); });
    EXPECT_EQ(failure, test.failure) << test.name << ": got " << describe(failure);
  }
}

TEST(WireRosterPageTest, DecodesTheFixtureListing) {
  const WireFixtures fixtures = WireFixtures::standard();
  // Starting from 0 the page must hold every fixture roster and end at cursor 3. Starting from 2
  // it must hold just the roster of epoch 3.
  const WireRosterPage page = WireRosterPage::decode(viewOf(fixtures.rosterPageBody(0)));
  EXPECT_EQ(page.records, fixtures.rosters());
  EXPECT_EQ(page.zediAfterEpoch, 3u);
  const WireRosterPage tail = WireRosterPage::decode(viewOf(fixtures.rosterPageBody(2)));
  // Must stop the test on failure, because the next line indexes the first record.
  ASSERT_EQ(tail.records.size(), 1u);
  EXPECT_EQ(tail.records[0].epoch, 3u);
}

TEST(WireRosterPageTest, EmptyPagesTakeAnyCursorAndTheCursorNeverFallsBehind) {
  // With no records there is no epoch to compare the cursor with, so any non-negative value
  // passes, up to 2^63 - 1. Comparing as text shows that the largest one survives without
  // rounding.
  for (const char* cursor : {"0", "7", "9223372036854775807"}) {
    const WireRosterPage page = WireRosterPage::decode(viewOf(rosterPage({}, cursor)));
    EXPECT_TRUE(page.records.empty());
    EXPECT_EQ(std::to_string(page.zediAfterEpoch), cursor);
  }
  WireFixtures fixtures;
  fixtures.addDevice("desk", "ana");
  // A lone roster at epoch 7 is enough for a page: the decoder doesn't ask for epoch 1 or for the
  // predecessor. The cursor may equal the last epoch (7) or pass it (9), but 6 would send the
  // reader back and is refused.
  const Bytes record = fixtures.signRoster(7, Bytes(32, 1), {fixtures.device("desk").member("a", WireRoster::Role::owner)}, "desk");
  const std::string entry = rosterEntry("7", hex(WireRoster::hash(record)), base64(record));
  EXPECT_EQ(directoryFailureOf([&] { WireRosterPage::decode(viewOf(rosterPage({entry}, "6"))); }),
            malformedResponse("roster cursor rollback"));
  for (const char* cursor : {"7", "9"}) {
    EXPECT_EQ(WireRosterPage::decode(viewOf(rosterPage({entry}, cursor))).records.size(), 1u);
  }
}

// Pins the order of checks: JSON shape, then list size and cursor, then each entry's fields, then
// epoch order, then the hash. Reordering checks in the decoder can change which error a body with
// two faults gives.
TEST(WireRosterPageTest, RefusalsInOrder) {
  const WireFixtures fixtures = WireFixtures::standard();
  const auto& r1 = fixtures.roster(1);
  const auto& r2 = fixtures.roster(2);
  const std::string e1 = rosterEntry("1", hex(r1.rosterHash), base64(r1.record));
  const std::string e2 = rosterEntry("2", hex(r2.rosterHash), base64(r2.record));
  std::string upperHash = hex(r1.rosterHash);
  std::transform(upperHash.begin(), upperHash.end(), upperHash.begin(), [](char c) { return std::toupper(c); });
  // Base64 carries padding only when the byte count isn't a multiple of 3. The assertion below
  // guards against a fixture record that happens to need none, as the stripped text would then be
  // valid and the case would test nothing.
  std::string unpadded = base64(r1.record);
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, base64(r1.record)) << "the fixture record's Base64 must carry padding";
  // Copies of one entry would also break the epoch order, so the "roster list" error expected for
  // them shows that the limit of 64 entries is applied before order is looked at.
  const std::vector<std::string> sixtyFive(65, e1);

  // In the mismatch cases the hash is well formed but belongs to something else. A plain SHA-256
  // of the record is among them, because a roster's hash is not the bare digest of its bytes. In
  // the last case the second entry has both a falling epoch and a wrong hash, and order must
  // answer first.
  const std::vector<BodyCase> cases = {
      {"top level array", "[]", StrictJSONError::malformed("expected a JSON object")},
      {"duplicate member", "{\"records\":[],\"records\":[],\"zedi_after_epoch\":0}", StrictJSONError::duplicateKey("records")},
      {"extra member", "{\"records\":[],\"zedi_after_epoch\":0,\"next\":1}", StrictJSONError::unexpectedMember("next")},
      {"missing cursor", "{\"records\":[]}", StrictJSONError::missingMember("zedi_after_epoch")},
      {"records not an array", "{\"records\":{},\"zedi_after_epoch\":0}", malformedResponse("roster list")},
      {"65 entries, all bad", rosterPage(std::vector<std::string>(65, "1"), "0"), malformedResponse("roster list")},
      {"65 good entries", rosterPage(sixtyFive, "1"), malformedResponse("roster list")},
      {"negative cursor", rosterPage({}, "-1"), malformedResponse("roster list")},
      {"fractional cursor", rosterPage({}, "1.0"), malformedResponse("roster list")},
      {"cursor as text", rosterPage({}, "\"1\""), malformedResponse("roster list")},
      {"entry not an object", rosterPage({"[]"}, "1"), malformedResponse("roster record")},
      {"entry with an extra member", rosterPage({rosterEntry("1", hex(r1.rosterHash), base64(r1.record), ",\"x\":1")}, "1"),
       StrictJSONError::unexpectedMember("x")},
      {"epoch 0", rosterPage({rosterEntry("0", hex(r1.rosterHash), base64(r1.record))}, "1"), malformedResponse("roster record fields")},
      {"epoch as text", rosterPage({rosterEntry("\"1\"", hex(r1.rosterHash), base64(r1.record))}, "1"),
       malformedResponse("roster record fields")},
      {"upper-case hash", rosterPage({rosterEntry("1", upperHash, base64(r1.record))}, "1"), malformedResponse("roster record fields")},
      {"63-character hash", rosterPage({rosterEntry("1", hex(r1.rosterHash).substr(1), base64(r1.record))}, "1"),
       malformedResponse("roster record fields")},
      {"unpadded Base64", rosterPage({rosterEntry("1", hex(r1.rosterHash), unpadded)}, "1"), malformedResponse("roster record fields")},
      {"empty record", rosterPage({rosterEntry("1", hex(r1.rosterHash), "")}, "1"), malformedResponse("roster record fields")},
      {"same epoch twice", rosterPage({e1, e1}, "1"), malformedResponse("roster record order")},
      {"descending epochs", rosterPage({e2, e1}, "2"), malformedResponse("roster record order")},
      {"hash of another record", rosterPage({rosterEntry("1", hex(r2.rosterHash), base64(r1.record))}, "1"),
       malformedResponse("roster hash mismatch")},
      {"plain SHA-256 as the hash", rosterPage({rosterEntry("1", hex(WireCrypto::sha256(r1.record)), base64(r1.record))}, "1"),
       malformedResponse("roster hash mismatch")},
      {"bad order before a bad hash", rosterPage({e2, rosterEntry("1", hex(r2.rosterHash), base64(r1.record))}, "2"),
       malformedResponse("roster record order")},
  };
  // Each body is refused by throwing, so the returned page is of no use here.
  expectFailures(cases, [](ByteView body) { WireRosterPage::decode(body); });
}

// ---------------------------------------------------------------------------------------------
// Identity lists

std::string identityEntry(std::string generation, std::string hash, std::string record, std::string extra = "") {
  // Like the roster entry, the generation is raw JSON and extra needs a leading comma.
  return "{\"key_generation\":" + generation + ",\"identity_hash\":\"" + hash + "\",\"record\":\"" + record + "\"" + extra + "}";
}

// Unlike a roster page, an identity list has no cursor; the records are its only member.
std::string identityList(const std::vector<std::string>& entries) {
  std::string body = "{\"records\":[";
  for (std::size_t index = 0; index < entries.size(); ++index) body += (index ? "," : "") + entries[index];
  return body + "]}";
}

TEST(WireIdentityEntryTest, DecodesTheFixtureHistory) {
  WireFixtures fixtures;
  fixtures.addDevice("desk", "ana");
  // The rotation gives the device a second generation, so the history has more than one entry to
  // decode.
  fixtures.rotate("desk");
  const auto& desk = fixtures.device("desk");
  EXPECT_EQ(WireIdentityEntry::decodeList(viewOf(desk.identityListBody())), desk.identityEntries());
  // The same argument goes to the body and to the expected entries, so both cover the same part of
  // the history.
  EXPECT_EQ(WireIdentityEntry::decodeList(viewOf(desk.identityListBody(1))), desk.identityEntries(1));
  EXPECT_TRUE(WireIdentityEntry::decodeList(viewOf(identityList({}))).empty());
  // Gaps are left to the identity validator.
  const auto& g1 = desk.history[0];
  // Generations 1 and 5 rise but aren't adjacent, and the list is still accepted. The second
  // record is a single byte, which shows that the decoder checks the hash but doesn't parse the
  // record. Its hash is a plain SHA-256, in contrast to rosters.
  const std::string gapped = identityList({identityEntry("1", hex(g1.identityHash), base64(g1.record)),
                                           identityEntry("5", hex(WireCrypto::sha256(Bytes{1})), base64(Bytes{1}))});
  EXPECT_EQ(WireIdentityEntry::decodeList(viewOf(gapped)).size(), 2u);
}

// Follows the same sequence as for roster pages: shape, list size, entry fields, rising
// generations, then hash.
TEST(WireIdentityEntryTest, RefusalsInOrder) {
  WireFixtures fixtures;
  fixtures.addDevice("desk", "ana");
  fixtures.rotate("desk");
  const auto& g1 = fixtures.device("desk").history[0];
  const auto& g2 = fixtures.device("desk").history[1];
  const std::string e1 = identityEntry("1", hex(g1.identityHash), base64(g1.record));
  const std::string e2 = identityEntry("2", hex(g2.identityHash), base64(g2.record));
  // Generation 1e0 equals 1 as a number but is refused for its spelling. In the Base64 case the
  // escaped \n becomes a real line break once the JSON is parsed, and that one trailing character
  // is enough for refusal. The last case hashes the right record with the roster's function, so a
  // hash made for one kind of record can't serve for the other.
  const std::vector<BodyCase> cases = {
      {"top level string", "\"records\"", StrictJSONError::malformed("expected a JSON object")},
      {"a cursor member", "{\"records\":[],\"zedi_after_generation\":0}", StrictJSONError::unexpectedMember("zedi_after_generation")},
      {"records missing", "{}", StrictJSONError::missingMember("records")},
      {"records null", "{\"records\":null}", malformedResponse("identity records")},
      {"65 entries", identityList(std::vector<std::string>(65, e1)), malformedResponse("identity records")},
      {"entry a number", identityList({"1"}), malformedResponse("identity record")},
      {"entry missing its hash", identityList({"{\"key_generation\":1,\"record\":\"AA==\"}"}), StrictJSONError::missingMember("identity_hash")},
      {"entry with an extra member", identityList({identityEntry("1", hex(g1.identityHash), base64(g1.record), ",\"z\":0")}),
       StrictJSONError::unexpectedMember("z")},
      {"generation 0", identityList({identityEntry("0", hex(g1.identityHash), base64(g1.record))}), malformedResponse("identity record fields")},
      {"generation 1e0", identityList({identityEntry("1e0", hex(g1.identityHash), base64(g1.record))}), malformedResponse("identity record fields")},
      {"hash of 31 bytes", identityList({identityEntry("1", hex(g1.identityHash).substr(2), base64(g1.record))}),
       malformedResponse("identity record fields")},
      {"record not canonical Base64", identityList({identityEntry("1", hex(g1.identityHash), base64(g1.record) + "\\n")}),
       malformedResponse("identity record fields")},
      {"same generation twice", identityList({e1, e1}), malformedResponse("identity record order")},
      {"descending", identityList({e2, e1}), malformedResponse("identity record order")},
      {"hash of the other record", identityList({identityEntry("1", hex(g2.identityHash), base64(g1.record))}),
       malformedResponse("identity hash mismatch")},
      {"roster-labelled hash", identityList({identityEntry("1", hex(WireRoster::hash(g1.record)), base64(g1.record))}),
       malformedResponse("identity hash mismatch")},
  };
  expectFailures(cases, [](ByteView body) { WireIdentityEntry::decodeList(body); });
}

// ---------------------------------------------------------------------------------------------
// Roster intents

struct IntentFixture {
  // Members are initialised in the order they are declared, and each one uses those above it: the
  // snapshot needs the fixtures, and the fields need both. Keep this order.
  WireFixtures fixtures = WireFixtures::standard();
  CorvaneTestSupport::FixtureSnapshotFields snapshot =
      fixtures.successorProposal(fixtures.verifiedRoster(3).members, 3);
  FixtureIntentFields fields = fixtures.intentFields(snapshot);

  static Bytes bootstrapHash(ByteView record) {
    // The label is 39 characters plus a NUL, hence the explicit length of 40. Without it the view
    // would end before the NUL and the hash would differ.
    Bytes input = bytesOf(std::string_view("CORVANE-ROSTER-INTENT-BOOTSTRAP-HASH-V1\0", 40));
    append(input, record);
    return WireCrypto::sha256(input);
  }
  FixtureIntentFields bootstrap() const {
    // Starts from the valid snapshot intent, so the id, version, state and predecessor hash stay
    // as they were. The record has to be set before its hash is taken.
    FixtureIntentFields bootstrap = fields;
    bootstrap.recordFormat = "DizevuBootstrapRosterIntentV1";
    bootstrap.predecessorEpoch = 0;
    // Arbitrary text will do, because a bootstrap record is matched against its hash but not
    // decoded into a snapshot.
    bootstrap.record = bytesOf("bootstrap proposal");
    bootstrap.recordHash = bootstrapHash(bootstrap.record);
    return bootstrap;
  }
};

TEST(RosterIntentTest, DecodesBothSnapshotFormatsWithTheirSnapshot) {
  IntentFixture f;
  // Only the format name differs between the two rounds. The record and its hash stay the same, so
  // both formats must lead to the same snapshot decoding.
  for (const char* format : {"RosterIntentSnapshotV1", "RosterRemovalIntentV1"}) {
    FixtureIntentFields fields = f.fields;
    fields.recordFormat = format;
    // A cancelled intent must still be decoded in full, snapshot included.
    fields.state = "CANCELLED";
    const RosterIntent intent = RosterIntent::decode(viewOf(WireFixtures::intentBody(fields)));
    EXPECT_EQ(intent.dizevuID, f.fixtures.dizevuIDHex());
    EXPECT_EQ(intent.intentVersion, 3u);
    EXPECT_EQ(intent.state, RosterIntent::State::cancelled);
    EXPECT_EQ(intent.predecessorEpoch, 3u);
    EXPECT_EQ(intent.predecessorHash, f.fixtures.roster(3).rosterHash);
    EXPECT_EQ(rawValue(intent.recordFormat), format);
    EXPECT_EQ(intent.record, f.fields.record);
    EXPECT_EQ(intent.recordHash, f.fields.recordHash);
    // Stops the test before the next line dereferences an absent snapshot.
    ASSERT_TRUE(intent.snapshot);
    EXPECT_EQ(intent.snapshot->proposedMembers, f.fixtures.verifiedRoster(3).members);
  }
}

TEST(RosterIntentTest, BootstrapIntentCarriesNoSnapshot) {
  IntentFixture f;
  const RosterIntent intent = RosterIntent::decode(viewOf(WireFixtures::intentBody(f.bootstrap())));
  // The absent snapshot is what callers must expect for this format, so they can't read it without
  // checking the format or the optional first.
  EXPECT_EQ(intent.recordFormat, RosterIntent::RecordFormat::dizevuBootstrap);
  EXPECT_EQ(intent.predecessorEpoch, 0u);
  EXPECT_FALSE(intent.snapshot);
}

TEST(RosterIntentTest, RefusalsInOrder) {
  IntentFixture f;
  // The valid body that the text edits start from. Those edits cover what the typed fields don't
  // offer, such as a missing member, an unknown one or the number 1.0.
  const std::string good = WireFixtures::intentBody(f.fields);
  // Takes the base by value, so a change made for one case can't leak into the next or into the
  // fixture.
  const auto with = [&](std::function<void(FixtureIntentFields&)> change, FixtureIntentFields base) {
    change(base);
    return WireFixtures::intentBody(base);
  };
  // Shorthand for changing the snapshot intent; the bootstrap cases pass their own base to the
  // helper above.
  const auto edit = [&](std::function<void(FixtureIntentFields&)> change) { return with(change, f.fields); };
  // All faults in the intent's own fields share this one error, whichever field is wrong. The
  // later checks on the record have messages of their own.
  const DirectoryFailure intentFailure = malformedResponse("roster intent");

  // The last four cases keep the record and its hash intact and change only the outer fields. The
  // snapshot inside still names version 3 and epoch 3, so an outer version 4 or epoch 2
  // contradicts it. An outer epoch of 0 is caught earlier, with its own message. For a bootstrap
  // intent, epoch 1 gives the hash error even though the hash is right, because epoch and hash are
  // refused with the same message.
  const std::vector<BodyCase> cases = {
      {"top level null", "null", StrictJSONError::malformed("expected a JSON object")},
      {"extra member", replaced(good, "{", "{\"a\":1,"), StrictJSONError::unexpectedMember("a")},
      {"missing state", replaced(good, ",\"state\":\"PENDING\"", ""), StrictJSONError::missingMember("state")},
      {"contract version 2", replaced(good, "\"contract_version\":1", "\"contract_version\":2"), intentFailure},
      {"contract version 1.0", replaced(good, "\"contract_version\":1", "\"contract_version\":1.0"), intentFailure},
      {"dizevu id upper case", edit([](auto& i) { std::transform(i.dizevuID.begin(), i.dizevuID.end(), i.dizevuID.begin(), ::toupper); }),
       intentFailure},
      {"dizevu id of 15 bytes", edit([](auto& i) { i.dizevuID.resize(30); }), intentFailure},
      {"intent version 0", edit([](auto& i) { i.intentVersion = 0; }), intentFailure},
      {"state in lower case", edit([](auto& i) { i.state = "pending"; }), intentFailure},
      {"negative predecessor epoch", replaced(good, "\"predecessor_epoch\":3", "\"predecessor_epoch\":-3"), intentFailure},
      {"predecessor hash of 31 bytes", edit([](auto& i) { i.predecessorHash.pop_back(); }), intentFailure},
      {"unknown record format", edit([](auto& i) { i.recordFormat = "RosterIntentSnapshotV2"; }), intentFailure},
      {"empty record", edit([](auto& i) { i.record.clear(); }), intentFailure},
      {"record hash of 33 bytes", edit([](auto& i) { i.recordHash.push_back(0); }), intentFailure},
      {"a bad state before a bad hash", edit([](auto& i) { i.state = "DONE"; i.predecessorHash.clear(); }), intentFailure},
      {"bootstrap after epoch 1, right hash", with([](auto& i) { i.predecessorEpoch = 1; }, f.bootstrap()),
       malformedResponse("bootstrap roster intent hash")},
      {"bootstrap with a snapshot-labelled hash", with([](auto& i) { i.recordHash = RosterIntentSnapshotV1::recordHash(i.record); },
                                                       f.bootstrap()),
       malformedResponse("bootstrap roster intent hash")},
      {"snapshot after epoch 0", edit([](auto& i) { i.predecessorEpoch = 0; }), malformedResponse("snapshot predecessor epoch")},
      {"snapshot hash of other bytes", edit([](auto& i) { i.recordHash = Bytes(32, 4); }),
       InvitationError::intentMismatch("snapshot hash")},
      {"snapshot naming intent version 4", edit([](auto& i) { i.intentVersion = 4; }), malformedResponse("snapshot projection mismatch")},
      {"snapshot of another dizevu", edit([](auto& i) { i.dizevuID = hex(Bytes(16, 0xAB)); }),
       malformedResponse("snapshot projection mismatch")},
      {"snapshot after another epoch", edit([](auto& i) { i.predecessorEpoch = 2; }), malformedResponse("snapshot projection mismatch")},
      {"snapshot naming another hash", edit([](auto& i) { i.predecessorHash = Bytes(32, 0); }),
       malformedResponse("snapshot projection mismatch")},
  };
  // Decoding includes the record's hash and its snapshot, so every stage in the table is reached
  // through this one call.
  expectFailures(cases, [](ByteView body) { RosterIntent::decode(body); });
}

TEST(RosterIntentTest, RawTextsAreExactAndCaseSensitive) {
  // Going from value to text and back catches a name that was changed in one direction only.
  for (auto state : {RosterIntent::State::pending, RosterIntent::State::fulfilled, RosterIntent::State::cancelled}) {
    EXPECT_EQ(RosterIntent::stateFromRaw(rawValue(state)), state);
  }
  for (auto format : {RosterIntent::RecordFormat::dizevuBootstrap, RosterIntent::RecordFormat::rosterIntentSnapshot,
                      RosterIntent::RecordFormat::rosterRemovalIntent}) {
    EXPECT_EQ(RosterIntent::recordFormatFromRaw(rawValue(format)), format);
  }
  // A round trip would still pass if both directions shared the same wrong spelling, so some texts
  // are also compared literally.
  EXPECT_EQ(rawValue(RosterIntent::State::fulfilled), "FULFILLED");
  EXPECT_EQ(rawValue(RosterIntent::RecordFormat::rosterRemovalIntent), "RosterRemovalIntentV1");
  // Unknown text gives an empty result here and not an exception; it is the intent decoder that
  // turns it into an error.
  EXPECT_FALSE(RosterIntent::stateFromRaw("Pending"));
  EXPECT_FALSE(RosterIntent::recordFormatFromRaw("rosterintentsnapshotv1"));
  // Provider names follow the same rule: upper case matches, and lower case gives an empty result.
  EXPECT_EQ(aiProviderFromRaw("CLAUDE"), AIProvider::claude);
  EXPECT_FALSE(aiProviderFromRaw("claude"));
}

}  // namespace
}  // namespace CorvaneRaveded
