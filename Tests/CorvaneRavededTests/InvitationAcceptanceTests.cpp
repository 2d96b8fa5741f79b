/*
 * Checks the signed record with which a device accepts an invitation: its canonical CBOR layout,
 * its signature, and the inputs that are refused. The tests go through sign(), which fills in a
 * valid challenge, device and identity, so each call names only what it varies. The layout test
 * rebuilds key ids and the signed message on its own and has the OpenSSL tool judge the signature,
 * so that the code under test does not vouch for itself. The others cover the sorting of AI ids
 * and the order and edges of the checks.
 */
#include "CorvaneRaveded/InvitationAcceptance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <cstdio>
#include <string>
#include <vector>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "OpenSSLSignatureCheck.hpp"

using namespace CorvaneRaveded;

namespace {

// Built on the first call and then shared, so the key ids and signature checked in a test belong
// to the same identity that sign() used.
const LocalWireIdentity& wireIdentity() {
  static const LocalWireIdentity identity =
      LocalWireIdentity::fromRawPrivateKeys(Bytes(32, 0x31), Bytes(32, 0x32));
  return identity;
}

// Both ids are 32 lower-case hex characters, that is 16 bytes each. The expiry is 600 seconds
// after the default issue time in sign().
InvitationAcceptanceChallenge challenge() {
  return {"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210", 4, Bytes(32, 0x44),
          1'700'000'600};
}

std::string aiID(unsigned index) {
  // 32 hex digits and the terminating zero. "%032x" pads with zeros in lower case, so aiID(16) is
  // thirty zeros followed by "10".
  char text[33];
  std::snprintf(text, sizeof text, "%032x", index);
  return text;
}

// The defaults form a request that is accepted. The 0xAA bytes and the device id end up under keys
// 3 and 4 of the record.
Bytes sign(const std::vector<std::string>& aiIDs, std::uint64_t issuedAt = 1'700'000'000,
           std::uint64_t generation = 1, const Bytes& deviceID = Bytes(16, 0xDD),
           const InvitationAcceptanceChallenge& c = challenge()) {
  return InvitationAcceptanceV1::signedRecord(c, Bytes(16, 0xAA), deviceID, generation, wireIdentity(), aiIDs,
                                              issuedAt);
}

// Other exception types pass through and fail the test. If nothing is thrown, the failure is
// recorded here and a placeholder error is returned, so the caller's comparison still has a value.
InvitationError acceptanceErrorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const InvitationError& error) {
    return error;
  }
  ADD_FAILURE() << "no InvitationError";
  return InvitationError::malformed("none");
}

// Computes a key id without calling WireCrypto::keyID: SHA-256 over the label, a zero byte, the
// algorithm number and the public key, cut to 16 bytes.
Bytes keyIDOf(std::uint8_t algorithm, const Bytes& publicKey) {
  Bytes input = bytesOf("CORVANE-KEY-ID-V1");
  input.push_back(0);
  input.push_back(algorithm);
  append(input, publicKey);
  const Bytes digest = WireCrypto::sha256(input);
  return Bytes(digest.begin(), digest.begin() + 16);
}

}  // namespace

TEST(InvitationAcceptanceTest, RecordLayoutAndSignature) {
  // The ids are passed out of order on purpose; key 10 is expected to hold them sorted.
  const Bytes record = sign({aiID(3), aiID(1), aiID(2)});
  const CBOR decoded = CBOR::decodeCanonical(record);
  // Encoding the decoded record again must give the same bytes, since the signature check below
  // relies on a re-encoded map.
  EXPECT_EQ(decoded.encoded(), record);
  // Key 14 is not part of the record, and key 15 holds the signature.
  EXPECT_EQ(decoded.mapIntKeys(), (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15}));

  // Dereferences the lookup directly, so the key must be one of those in the set above.
  const auto field = [&](std::uint64_t key) { return *decoded.valueForIntKey(key); };
  EXPECT_EQ(field(0), CBOR::uint(1));
  EXPECT_EQ(field(1), CBOR::bytes(*Hex::decode(challenge().invitationID)));
  EXPECT_EQ(field(2), CBOR::bytes(*Hex::decode(challenge().dizevuID)));
  EXPECT_EQ(field(3), CBOR::bytes(Bytes(16, 0xAA)));
  EXPECT_EQ(field(4), CBOR::bytes(Bytes(16, 0xDD)));
  EXPECT_EQ(field(5), CBOR::uint(4));
  EXPECT_EQ(field(6), CBOR::bytes(Bytes(32, 0x44)));
  EXPECT_EQ(field(7), CBOR::uint(1));
  // Algorithm number 1 goes with the encryption key and 2 with the signing key. Swapping them
  // would change both ids, because the number is hashed along with the key.
  EXPECT_EQ(field(8), CBOR::bytes(keyIDOf(1, wireIdentity().encryptPublicKey())));
  EXPECT_EQ(field(9), CBOR::bytes(keyIDOf(2, wireIdentity().signPublicKey())));
  EXPECT_EQ(field(8), CBOR::bytes(WireCrypto::keyID(1, wireIdentity().encryptPublicKey())));
  EXPECT_EQ(field(10), CBOR::array({CBOR::text(aiID(1)), CBOR::text(aiID(2)), CBOR::text(aiID(3))}));
  EXPECT_EQ(field(11), CBOR::uint(0));
  EXPECT_EQ(field(12), CBOR::uint(1'700'000'000));
  EXPECT_EQ(field(13), CBOR::uint(1'700'000'600));  // the challenge's expiry, not derived from issuedAt

  // The signature covers the label, its zero byte and the record without key 15.
  CBOR::Map unsignedMap;
  for (std::uint64_t key : decoded.mapIntKeys()) {
    if (key != 15) unsignedMap.emplace(key, field(key));
  }
  Bytes message = bytesOf("QIHWDGD-OUKBDSXCEP-IPEOUAWOMI-OMYAWESLZ-I8");
  message.push_back(0);
  append(message, CBOR::map(unsignedMap).encoded());
  const Bytes signature = *field(15).byteString();
  // Ed25519 signatures are 64 bytes, so a wrong length stops the test before the external tool is
  // run.
  ASSERT_EQ(signature.size(), 64u);
  const auto verdict = OpenSSLSignatureCheck::verifyEd25519(wireIdentity().signPublicKey(), message, signature);
  // Without the tool the signature stays unjudged, but the layout checks above have already run.
  if (verdict == OpenSSLSignatureCheck::Verdict::toolMissing) GTEST_SKIP() << "openssl tool missing";
  EXPECT_EQ(verdict, OpenSSLSignatureCheck::Verdict::verified);
}

TEST(InvitationAcceptanceTest, AIOrderDoesNotMatter) {
  std::vector<std::string> ids;
  // Counts down from aiID(224) to aiID(7), 32 ids in all, which is the largest number accepted.
  for (unsigned i = 32; i >= 1; --i) ids.push_back(aiID(i * 7));
  const CBOR descending = CBOR::decodeCanonical(sign(ids));
  std::reverse(ids.begin(), ids.end());
  const CBOR ascending = CBOR::decodeCanonical(sign(ids));
  EXPECT_EQ(descending.valueForIntKey(10), ascending.valueForIntKey(10));
  std::vector<std::string> sorted = ids;
  // The ids have a fixed width and lower-case digits, so text order equals numeric order: "...07"
  // comes before "...0e", and "...e0" is last.
  std::sort(sorted.begin(), sorted.end());
  std::vector<CBOR> expected;
  for (const auto& id : sorted) expected.push_back(CBOR::text(id));
  EXPECT_EQ(*ascending.valueForIntKey(10), CBOR::array(expected));
}

// Cases with two bad inputs show that identity and time are checked before the AI ids. An issue
// time past the expiry counts as malformed, one equal to it as expired, and one second less is
// accepted. A repeated AI is reported as a count error, not as a bad id.
TEST(InvitationAcceptanceTest, RefusesInTheOrderOfItsChecks) {
  std::vector<std::string> thirtyThree;
  for (unsigned i = 0; i < 33; ++i) thirtyThree.push_back(aiID(i));
  InvitationAcceptanceChallenge badIDs = challenge();
  // The right length and valid hex, but in upper case, which is refused for challenge ids just as
  // for AI ids.
  badIDs.dizevuID = "FEDCBA9876543210FEDCBA9876543210";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";

  struct Case {
    std::string name;
    std::function<void()> operation;
    InvitationError expected;
  };
  const auto identity = InvitationError::malformed("acceptance identity or time");
  const auto count = InvitationError::malformed("acceptance AI count");
  const auto badID = InvitationError::malformed("acceptance AI id");
  // The lambdas capture by reference and run only in the loop below, so thirtyThree must keep its
  // 33 entries until that loop is done.
  const std::vector<Case> cases{
      {"generation 0 before the AI ids", [&] { sign({}, 1'700'000'000, 0); }, identity},
      {"15-byte device id", [&] { sign({upper}, 1'700'000'000, 1, Bytes(15, 1)); }, identity},
      {"issued after expiry", [&] { sign({aiID(1)}, 1'700'000'601); }, identity},
      {"issued at expiry", [&] { sign({aiID(1)}, 1'700'000'600); }, InvitationError::expired()},
      {"no AI", [&] { sign({}); }, count},
      {"33 AIs", [&] { sign(thirtyThree); }, count},
      {"repeated AI", [&] { sign({aiID(1), aiID(2), aiID(1)}); }, count},
      {"upper-case AI id", [&] { sign({upper}); }, badID},
      {"31 characters", [&] { sign({aiID(1).substr(1)}); }, badID},
      {"33 characters", [&] { sign({aiID(1) + "0"}); }, badID},
      {"challenge ids", [&] { sign({aiID(1)}, 1'700'000'000, 1, Bytes(16, 0xDD), badIDs); },
       InvitationError::malformed("acceptance challenge identifiers")},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptanceErrorOf(c.operation), c.expected) << c.name;

  // The edges that pass: one AI, thirty-two AIs, one second before expiry.
  thirtyThree.pop_back();
  EXPECT_NO_THROW(sign(thirtyThree, 1'700'000'599));
  EXPECT_NO_THROW(sign({aiID(9)}));
}
