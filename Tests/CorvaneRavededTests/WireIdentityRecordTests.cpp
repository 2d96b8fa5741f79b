/*
 * Checks signed device identity records: how they are built, how one is validated against its
 * predecessor, and how a whole history is folded into its last identity. IdentityFixture supplies
 * genuine records of three generations, decoded maps to edit, and a way to sign an edited map
 * again. Re-signing lets a changed field reach the check meant for it instead of stopping at a
 * stale signature. The refusals compare complete error values, so they also fix the order of the
 * checks: structure and fields, self signature, link to the previous record, and the old key's
 * signature last.
 */
#include "CorvaneRaveded/WireIdentityRecord.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "RavededTestSupport.hpp"
#include "TestSupport/WireFixtures.hpp"

namespace CorvaneRaveded {
namespace {

using CorvaneTestSupport::FixtureDevice;
using CorvaneTestSupport::fixtureBytes;
using CorvaneTestSupport::WireFixtures;
using WireIdentityRecord::IdentityError;
using WireIdentityRecord::Validated;

using RavededTesting::caught;

// Builds the exact bytes that get signed: the label with its closing zero byte, then the encoded
// body. The zero marks where the label ends.
Bytes labelled(std::string_view labelWithZero, ByteView body) {
  Bytes input = bytesOf(labelWithZero);
  append(input, body);
  return input;
}

// The length is given because a view made from the bare literal would stop before the zero byte:
// 24 characters plus the zero make 25. Self and rotation signatures use different labels, so one
// cannot pass for the other even with the same key and body.
const std::string_view selfLabelText("CORVANE-IDENTITY-SELF-V1\0", 25);
const std::string_view rotateLabelText("CORVANE-IDENTITY-ROTATE-V1\0", 27);

// A device "desk" with generations 1 to 3, and a second device for foreign keys.
struct IdentityFixture {
  // desk() and record() return references into this member, so they are usable only while the
  // fixture lives.
  WireFixtures fixtures;
  IdentityFixture() {
    fixtures.addDevice("desk", "ana");
    fixtures.rotate("desk");
    fixtures.rotate("desk");
    fixtures.addDevice("other", "bruno");
  }
  const FixtureDevice& desk() const { return fixtures.device("desk"); }
  // Generations count from 1 and the history from 0. A generation of 0 wraps to a huge index,
  // which at() rejects with an exception, as it does one past the last rotation.
  const Bytes& record(std::size_t generation) const { return desk().history.at(generation - 1).record; }
  // Validates from generation 1 upwards and hands each result to the next call as its predecessor.
  // The generation must be at least 1, since otherwise the loop leaves the optional empty.
  Validated validated(std::size_t generation) const {
    std::optional<Validated> previous;
    for (std::size_t g = 1; g <= generation; ++g) previous = WireIdentityRecord::validate(record(g), desk().deviceID, g, previous);
    return *previous;
  }
  // Returns a copy, so a test can edit the map without touching the stored record.
  CBOR::Map map(std::size_t generation) const { return *CBOR::decodeCanonical(record(generation)).mapEntries(); }

  // Re-signs a changed map: self signature with `selfKey`, rotation signature (when key 7 is
  // present) with `rotationKey`.
  static Bytes resign(CBOR::Map map, ByteView selfKey, ByteView rotationKey) {
    // Remembered before the erase below, because afterwards the map no longer shows whether it was
    // a rotation.
    const bool rotation = map.count(7) != 0;
    map.erase(7);
    map.erase(8);
    // Both signatures cover this same body, which contains neither of them. They can therefore be
    // made in either order, and replacing one leaves the other valid.
    const Bytes body = CBOR::map(map).encoded();
    if (rotation) map[7] = CBOR::bytes(WireCrypto::sign(labelled(rotateLabelText, body), rotationKey));
    map[8] = CBOR::bytes(WireCrypto::sign(labelled(selfLabelText, body), selfKey));
    return CBOR::map(std::move(map)).encoded();
  }
  // Applies the change and signs with the genuine keys, so the edited field is the only thing
  // wrong. For generation 3 the self key is history[2] and the rotation key history[1].
  Bytes resigned(std::size_t generation, const std::function<void(CBOR::Map&)>& change) const {
    CBOR::Map map = this->map(generation);
    change(map);
    // Generation 1 has no predecessor and falls back to index 0. That key is used only if the
    // change adds key 7, as the "generation 0" case below does.
    const Bytes& rotationKey = desk().history.at(generation >= 2 ? generation - 2 : 0).keys.signPrivate;
    return resign(std::move(map), desk().history.at(generation - 1).keys.signPrivate, rotationKey);
  }
};

TEST(WireIdentityRecordTest, FirstGenerationValidatesWhateverPreviousIsGiven) {
  IdentityFixture f;
  // The last member is the hash of the whole encoded record, signatures included. The next
  // generation has to name this value under key 6.
  const Validated expected{f.desk().deviceID, 1, f.desk().history[0].keys.encPublic, f.desk().history[0].keys.signPublic,
                           WireFixtures::baseTime, WireCrypto::sha256(f.record(1))};
  EXPECT_EQ(WireIdentityRecord::validate(f.record(1), f.desk().deviceID, 1, std::nullopt), expected);
  // A first record has no link to check, so an unrelated predecessor is ignored and not refused.
  EXPECT_EQ(WireIdentityRecord::validate(f.record(1), f.desk().deviceID, 1, f.validated(2)), expected);
}

TEST(WireIdentityRecordTest, BuilderWritesTheDocumentedRecord) {
  IdentityFixture f;
  const CBOR first = CBOR::decodeCanonical(f.record(1));
  // A first record lacks key 6, the previous hash, and key 7, the rotation signature.
  EXPECT_EQ(first.mapIntKeys(), (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5, 8}));
  EXPECT_TRUE(WireCrypto::verify(*first.valueForIntKey(8)->byteString(), labelled(selfLabelText, first.mapDropping(8).encoded()),
                                 f.desk().history[0].keys.signPublic));

  const CBOR second = CBOR::decodeCanonical(f.record(2));
  EXPECT_EQ(second.mapIntKeys(), (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(second.valueForIntKey(6), CBOR::bytes(WireCrypto::sha256(f.record(1))));
  // Both signature entries are dropped before checking, so the self signature does not cover the
  // rotation signature.
  const Bytes body = second.mapDropping(7).mapDropping(8).encoded();
  // The rotation signature comes from the generation 1 key and the self signature below from the
  // new generation 2 key: the old key vouches for the change, and the new one proves it is held.
  EXPECT_TRUE(WireCrypto::verify(*second.valueForIntKey(7)->byteString(), labelled(rotateLabelText, body),
                                 f.desk().history[0].keys.signPublic));
  EXPECT_TRUE(WireCrypto::verify(*second.valueForIntKey(8)->byteString(), labelled(selfLabelText, body),
                                 f.desk().history[1].keys.signPublic));
  // The label texts in this file are written out separately. This comparison ties them to the
  // library's own, which the re-signing helper relies on.
  EXPECT_EQ(WireIdentityRecord::selfLabel(), bytesOf(selfLabelText));
  EXPECT_EQ(WireIdentityRecord::rotateLabel(), bytesOf(rotateLabelText));
}

// The builder throws WireCrypto::IdentityError, a different type from the validator's
// IdentityError that the using declaration above brings in, hence the full names.
TEST(WireIdentityRecordTest, BuilderRefusals) {
  const Bytes key = fixtureBytes("key", 32);
  const Bytes pub = WireCrypto::ed25519PublicKey(key);
  const auto invalid = [](const char* text) { return WireCrypto::IdentityError::invalidRotationInput(text); };
  const char* first = "generation > 1 requires rotatedIdentityRecord (previous hash + old key)";
  EXPECT_EQ(caught<WireCrypto::IdentityError>([&] { WireCrypto::identityRecord(Bytes(16, 1), pub, pub, key, 0, 2); }),
            invalid(first));
  // Generation 0 gets the same refusal as 2, although its text speaks of generations above 1.
  EXPECT_EQ(caught<WireCrypto::IdentityError>([&] { WireCrypto::identityRecord(Bytes(16, 1), pub, pub, key, 0, 0); }),
            invalid(first));
  EXPECT_EQ(caught<WireCrypto::IdentityError>(
                [&] { WireCrypto::rotatedIdentityRecord(Bytes(16, 1), pub, pub, key, 0, 1, Bytes(32, 0), key); }),
            invalid("rotation generation must be >= 2"));
  // The hash length is checked before either key is touched: the bad old key is never reached.
  EXPECT_EQ(caught<WireCrypto::IdentityError>(
                [&] { WireCrypto::rotatedIdentityRecord(Bytes(16, 1), pub, pub, key, 0, 2, Bytes(31, 0), Bytes(3, 0)); }),
            invalid("previousHash must be 32 bytes"));
  // Generation 1 is allowed, so the call gets as far as the 31-byte signing key, and the failure
  // is a CryptoError.
  EXPECT_THROW(WireCrypto::identityRecord(Bytes(16, 1), pub, pub, Bytes(31, 0), 0, 1), WireCrypto::CryptoError);
}

// One refusal. The record and the predecessor are functions because each case builds them from its
// own fresh fixture.
struct ValidateCase {
  const char* name;
  std::function<Bytes(const IdentityFixture&)> record;
  // The generation the caller asks for, which may differ from the one written in the record.
  std::uint64_t generation;
  std::function<std::optional<Validated>(const IdentityFixture&)> previous;
  IdentityError failure;
};

TEST(WireIdentityRecordTest, RefusalsInOrder) {
  const auto none = [](const IdentityFixture&) -> std::optional<Validated> { return std::nullopt; };
  const auto gen = [](std::size_t g) {
    return [g](const IdentityFixture& f) -> std::optional<Validated> { return f.validated(g); };
  };
  const auto stored = [](std::size_t g) { return [g](const IdentityFixture& f) { return f.record(g); }; };
  // The change is captured by value because the returned function runs later, after this call has
  // ended.
  const auto edited = [](std::size_t g, std::function<void(CBOR::Map&)> change) {
    return [g, change](const IdentityFixture& f) { return f.resigned(g, change); };
  };
  const auto malformed = IdentityError::malformed;
  const std::vector<ValidateCase> cases = {
      {"trailing byte", [](const IdentityFixture& f) { Bytes r = f.record(1); r.push_back(0); return r; }, 1, none,
       malformed("non-canonical identity")},
      {"keys out of order", [](const IdentityFixture& f) {
         Bytes r = f.record(1);  // A7 00 01 01 50 <16 bytes>: swap the entries of keys 0 and 1
         // Byte 0 is the map head, bytes 1 and 2 are the entry of key 0, and bytes 3 to 20 are the
         // entry of key 1 (1 + 1 + 16 bytes). The entries stay intact and just their order breaks
         // the canonical form.
         Bytes swapped = {r[0]};
         swapped.insert(swapped.end(), r.begin() + 3, r.begin() + 21);
         swapped.insert(swapped.end(), r.begin() + 1, r.begin() + 3);
         swapped.insert(swapped.end(), r.begin() + 21, r.end());
         return swapped;
       }, 1, none, malformed("non-canonical identity")},
      {"non-minimal generation head", [](const IdentityFixture& f) {
         Bytes r = f.record(1);  // ... 02 01 after the device id: write 02 18 01
         // Index 21 holds key 2 and index 22 its value. The head 0x18 says that the number follows
         // in one more byte, so the value is still 1 but no longer in its shortest form.
         r[22] = 0x18;
         r.insert(r.begin() + 23, 0x01);
         return r;
       }, 1, none, malformed("non-canonical identity")},
      {"not a map", [](const IdentityFixture&) { return CBOR::array({}).encoded(); }, 1, none,
       malformed("identity has unknown or missing fields")},
      {"generation 1 record asked as 2", stored(1), 2, gen(1), malformed("identity has unknown or missing fields")},
      {"rotation record asked as 1", stored(2), 1, none, malformed("identity has unknown or missing fields")},
      {"extra key 9", edited(1, [](CBOR::Map& m) { m[9] = CBOR::uint(0); }), 1, none,
       malformed("identity has unknown or missing fields")},
      {"version 2", edited(1, [](CBOR::Map& m) { m[0] = CBOR::uint(2); }), 1, none, malformed("unsupported identity version")},
      {"version as text", edited(1, [](CBOR::Map& m) { m[0] = CBOR::text("1"); }), 1, none,
       malformed("unsupported identity version")},
      {"another device", edited(1, [](CBOR::Map& m) { m[1] = CBOR::bytes(Bytes(16, 9)); }), 1, none,
       malformed("identity names another device")},
      {"device as text", edited(1, [](CBOR::Map& m) { m[1] = CBOR::text("desk"); }), 1, none,
       malformed("identity names another device")},
      {"generation field 2 in a first record", edited(1, [](CBOR::Map& m) { m[2] = CBOR::uint(2); }), 1, none,
       malformed("identity generation mismatch")},
      {"generation 0", edited(1, [](CBOR::Map& m) { m[2] = CBOR::uint(0); m[6] = CBOR::bytes(Bytes(32, 0)); m[7] = CBOR::bytes(Bytes(64, 0)); }),
       0, none, malformed("identity generation mismatch")},
      {"encryption key 31 bytes", edited(1, [](CBOR::Map& m) { m[3] = CBOR::bytes(Bytes(31, 1)); }), 1, none,
       malformed("identity field type or size is invalid")},
      {"signing key 33 bytes", edited(1, [](CBOR::Map& m) { m[4] = CBOR::bytes(Bytes(33, 1)); }), 1, none,
       malformed("identity field type or size is invalid")},
      {"issued-at as bytes", edited(1, [](CBOR::Map& m) { m[5] = CBOR::bytes({1}); }), 1, none,
       malformed("identity field type or size is invalid")},
      {"self signature 63 bytes", [](const IdentityFixture& f) {
         // Not signed again, yet the answer is malformed: the size of the self signature is
         // checked before any verification.
         CBOR::Map m = f.map(1);
         m[8] = CBOR::bytes(Bytes(63, 0));
         return CBOR::map(m).encoded();
       }, 1, none, malformed("identity field type or size is invalid")},
      {"self signature by the old key", [](const IdentityFixture& f) {
         // The old key signs both parts, so the rotation signature is genuine and only the self
         // signature is wrong.
         CBOR::Map m = f.map(2);
         return IdentityFixture::resign(m, f.desk().history[0].keys.signPrivate, f.desk().history[0].keys.signPrivate);
       }, 2, gen(1), IdentityError::signatureInvalid("self signature does not verify")},
      {"issued-at changed after signing", [](const IdentityFixture& f) {
         CBOR::Map m = f.map(1);
         m[5] = CBOR::uint(1);
         return CBOR::map(m).encoded();
       }, 1, none, IdentityError::signatureInvalid("self signature does not verify")},
      {"bad self signature and no previous", [](const IdentityFixture& f) {
         // Two things are wrong here, a stale self signature and no predecessor. The signature
         // error must win, which puts that check ahead of the link to the previous record.
         CBOR::Map m = f.map(2);
         m[5] = CBOR::uint(1);
         return CBOR::map(m).encoded();
       }, 2, none, IdentityError::signatureInvalid("self signature does not verify")},
      {"rotation without the prior identity", stored(2), 2, none,
       IdentityError::continuityBroken("rotation requires the prior identity")},
      {"previous hash of another record", edited(2, [](CBOR::Map& m) { m[6] = CBOR::bytes(Bytes(32, 7)); }), 2, gen(1),
       IdentityError::continuityBroken("previous_identity_hash mismatch")},
      {"previous hash as text", edited(2, [](CBOR::Map& m) { m[6] = CBOR::text("hash"); }), 2, gen(1),
       IdentityError::continuityBroken("previous_identity_hash mismatch")},
      {"previous of generation 3 for a record of 5", edited(3, [](CBOR::Map& m) { m[2] = CBOR::uint(5); }), 5,
       [](const IdentityFixture& f) -> std::optional<Validated> {
         // This predecessor has the hash that record 3 names and the key that signed its rotation.
         // With its generation set to 3, the one thing left to refuse is the step from 3 to 5.
         Validated previous = f.validated(2);
         previous.generation = 3;
         return previous;
       },
       IdentityError::continuityBroken("generations must chain exactly")},
      {"previous of another device", stored(2), 2, [](const IdentityFixture& f) -> std::optional<Validated> {
         Validated previous = f.validated(1);
         previous.deviceID = Bytes(16, 3);
         return previous;
       }, IdentityError::continuityBroken("generations must chain exactly")},
      {"previous at the largest generation", stored(2), 2, [](const IdentityFixture& f) -> std::optional<Validated> {
         Validated previous = f.validated(1);
         // Adding 1 to this value wraps to 0 in 64 bits. The validator must still answer with the
         // ordinary chain error.
         previous.generation = std::numeric_limits<std::uint64_t>::max();
         return previous;
       }, IdentityError::continuityBroken("generations must chain exactly")},
      {"rotation signed by a stranger", [](const IdentityFixture& f) {
         // The self signature is made with the right key, so validation gets as far as the
         // rotation signature.
         return IdentityFixture::resign(f.map(2), f.desk().history[1].keys.signPrivate,
                                        f.fixtures.device("other").keys().signPrivate);
       }, 2, gen(1), IdentityError::signatureInvalid("old-key rotation signature does not verify")},
      {"rotation signature 63 bytes", [](const IdentityFixture& f) {
         CBOR::Map m = f.map(2);
         // The self signature does not cover key 7 and so still verifies. A wrong length here is
         // reported as a signature failure, whereas for key 8 it is a malformed field.
         m[7] = CBOR::bytes(Bytes(63, 0));
         return CBOR::map(m).encoded();
       }, 2, gen(1), IdentityError::signatureInvalid("old-key rotation signature does not verify")},
  };
  for (const ValidateCase& test : cases) {
    IdentityFixture f;
    const Bytes record = test.record(f);
    const std::optional<Validated> previous = test.previous(f);
    auto error = caught<IdentityError>(
        [&] { WireIdentityRecord::validate(record, f.desk().deviceID, test.generation, previous); });
    // Fatal, because the next line dereferences the error; a case that is wrongly accepted ends
    // the test here.
    ASSERT_TRUE(error) << test.name;
    EXPECT_EQ(*error, test.failure) << test.name << ": " << error->what();
  }
}

TEST(WireIdentityRecordTest, ChainFoldsFromGenerationOne) {
  IdentityFixture f;
  const Bytes& device = f.desk().deviceID;
  const Validated last = WireIdentityRecord::validateChain(f.desk().identityChain(), device);
  EXPECT_EQ(last.generation, 3u);
  EXPECT_EQ(last.signPublic, f.desk().keys().signPublic);
  EXPECT_EQ(last.encPublic, f.desk().keys().encPublic);
  // A history cut off after generation 2 is still valid and yields the generation 2 key.
  EXPECT_EQ(WireIdentityRecord::validateChain({{1, f.record(1)}, {2, f.record(2)}}, device).signPublic,
            f.desk().history[1].keys.signPublic);

  // A third generation that names the first record's hash, so only the gap is wrong.
  const Bytes skipping = f.resigned(3, [&](CBOR::Map& m) { m[6] = CBOR::bytes(WireCrypto::sha256(f.record(1))); });
  // The repeated generation 2 record breaks both the hash link and the count, and the hash is
  // reported, so it is compared first. The skipping record has its rotation signed by the
  // generation 2 key, which is not the predecessor's, but the gap is found before that signature
  // is looked at.
  const std::vector<std::pair<std::vector<std::pair<std::uint64_t, Bytes>>, IdentityError>> refusals = {
      {{}, IdentityError::malformed("empty identity history")},
      {{{2, f.record(2)}, {3, f.record(3)}}, IdentityError::continuityBroken("rotation requires the prior identity")},
      {{{1, f.record(1)}, {3, skipping}}, IdentityError::continuityBroken("generations must chain exactly")},
      {{{1, f.record(1)}, {2, f.record(2)}, {2, f.record(2)}}, IdentityError::continuityBroken("previous_identity_hash mismatch")},
      {{{1, f.fixtures.device("other").current().record}}, IdentityError::malformed("identity names another device")},
  };
  for (const auto& [records, failure] : refusals) {
    EXPECT_EQ(caught<IdentityError>([&] { WireIdentityRecord::validateChain(records, device); }), failure);
  }
}

}  // namespace
}  // namespace CorvaneRaveded
