/*
 * Checks the byte layout, input limits and approval signature of the record that confirms a device
 * revocation. An argument bundle with valid defaults feeds the tests, which change just the
 * members they need. One test writes the expected CBOR out by hand, others decode the record again
 * by integer key, and the signature is checked both in process and with the openssl tool. The last
 * test gives the probe command the same inputs and expects the same bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include "CorvaneRaveded/ConfirmationControl.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "OpenSSLSignatureCheck.hpp"
#include "ProbeRun.hpp"

using namespace CorvaneRaveded;

namespace {

std::string idOf(char digit) { return std::string(32, digit); }

// Every identifier repeats a different digit, so two swapped fields change the expected bytes.
struct Arguments {
  std::string account = idOf('1');
  std::string actor = idOf('2');
  std::string ai = idOf('3');
  std::string session = idOf('4');
  std::string target = idOf('5');
  std::string request = idOf('6');
  std::uint64_t issuedAt = 1700000000;
  Bytes confirmationID = Bytes(16, 0xC1);
  Bytes nonce = Bytes(16, 0xD1);

  DeviceRevocationConfirmationRecord make() const {
    return DeviceRevocationConfirmationRecord::make(account, actor, ai, session, target, request, issuedAt,
                                                    confirmationID, nonce);
  }
  // Leaves out the confirmation id and nonce, so the callee supplies them; the members of those
  // names play no part here.
  DeviceRevocationConfirmationRecord makeFresh() const {
    return DeviceRevocationConfirmationRecord::make(account, actor, ai, session, target, request, issuedAt);
  }
};

// The text of invalidRequest, or "" when make succeeded.
template <class F>
std::string invalidRequestOf(F&& call) {
  try {
    call();
  } catch (const RavededError& error) {
    EXPECT_EQ(error.kind(), RavededError::Case::invalidRequest);
    return error.text();
  }
  return "";
}

TEST(DeviceRevocationConfirmationTest, RecordLayout) {
  const Arguments a;
  const auto record = a.make();
  // a3 opens a map of three entries: key 0 holds 1, and keys 1 and 2 hold the request and target
  // ids, where 50 marks a 16-byte string. The hash stored in the record is taken over exactly
  // these bytes.
  const std::string argumentsMap = "a3" "0001" "0150" + a.request + "0250" + a.target;
  const std::string argumentsHash = Hex::encode(WireCrypto::sha256(*Hex::decode(argumentsMap)));
  // ad opens a map of 13 entries in ascending key order, and 6d marks a 13-byte text. The account
  // is written under both key 4 and key 10. Issue time 1700000000 is 0x6553f100, and 300 seconds
  // more gives 0x6553f22c under key 13.
  const std::string expected = "ad" "0001" "0150" + Hex::encode(a.confirmationID) + "026d" +
                               Hex::encode(viewOf("DEVICE_REVOKE")) + "035820" + argumentsHash + "0450" + a.account +
                               "0550" + a.actor + "0650" + a.ai + "0750" + a.session + "0a50" + a.account + "0b50" +
                               Hex::encode(a.nonce) + "0c1a6553f100" "0d1a6553f22c" "0f50" + a.request;
  EXPECT_EQ(Hex::encode(record.unsignedRecord), expected);
  EXPECT_EQ(record.argumentsHash, argumentsHash);
  EXPECT_EQ(record.confirmationID, Hex::encode(a.confirmationID));
}

TEST(DeviceRevocationConfirmationTest, IdentifiersAreCheckedInOrderByWireName) {
  struct Case {
    std::string field;
    std::string value;
    std::string refusal;
  };
  // Right length and all hex digits, so only the capital letter can be the cause of the refusal.
  const std::string upperDigit = "A" + idOf('a').substr(1);
  // The refusal uses the wire name, so a bad target is reported as "device_id". The "+" row is 32
  // characters long, which shows that a sign is not accepted in place of a digit.
  const std::vector<Case> cases{
      {"account", upperDigit, "account_id"},
      {"account", idOf('1').substr(1), "account_id"},
      {"account", idOf('1') + "1", "account_id"},
      {"account", std::string(31, '1') + "g", "account_id"},
      {"actor", "", "actor_device_id"},
      {"ai", upperDigit, "ai_id"},
      {"session", "+" + idOf('1').substr(1), "mcp_session_id"},
      {"target", idOf('Z'), "device_id"},
      {"request", idOf('1').substr(2), "request_id"},
  };
  for (const auto& c : cases) {
    Arguments a;
    if (c.field == "account") a.account = c.value;
    if (c.field == "actor") a.actor = c.value;
    if (c.field == "ai") a.ai = c.value;
    if (c.field == "session") a.session = c.value;
    if (c.field == "target") a.target = c.value;
    if (c.field == "request") a.request = c.value;
    EXPECT_EQ(invalidRequestOf([&] { a.make(); }), c.refusal) << c.field << "=" << c.value;
  }
  // The first offending argument is named; later ones are not looked at.
  Arguments both;
  both.ai = upperDigit;
  both.target = "";
  EXPECT_EQ(invalidRequestOf([&] { both.make(); }), "ai_id");
  // Identifiers are checked before the confirmation material, so a short confirmation id does not
  // change the answer.
  both.confirmationID = Bytes(15, 0);
  EXPECT_EQ(invalidRequestOf([&] { both.make(); }), "ai_id");
}

TEST(DeviceRevocationConfirmationTest, ConfirmationMaterialAndIssueTimeLimits) {
  const auto withMaterial = [](std::size_t idSize, std::size_t nonceSize, std::uint64_t issuedAt) {
    Arguments a;
    a.confirmationID = Bytes(idSize, 1);
    a.nonce = Bytes(nonceSize, 2);
    a.issuedAt = issuedAt;
    return invalidRequestOf([&] { a.make(); });
  };
  // Expiry is the issue time plus 300 and must fit a signed 64-bit integer: 9223372036854775807 -
  // 300 = 9223372036854775507.
  const std::uint64_t latest = 9223372036854775507ull;
  EXPECT_EQ(withMaterial(16, 15, 0), "confirmation");
  EXPECT_EQ(withMaterial(16, 17, 0), "confirmation");
  EXPECT_EQ(withMaterial(15, 16, 0), "confirmation");
  EXPECT_EQ(withMaterial(16, 16, latest + 1), "confirmation");
  // Adding 300 to this value in 64 bits would wrap round to 299, so a limit tested after the
  // addition would let it through.
  EXPECT_EQ(withMaterial(16, 16, UINT64_MAX), "confirmation");
  EXPECT_EQ(withMaterial(16, 16, latest), "");

  Arguments a;
  a.issuedAt = latest;
  const CBOR decoded = CBOR::decodeCanonical(a.make().unsignedRecord);
  EXPECT_EQ(decoded.valueForIntKey(12)->uintValue(), latest);
  EXPECT_EQ(decoded.valueForIntKey(13)->uintValue(), 9223372036854775807ull);
}

TEST(DeviceRevocationConfirmationTest, DecodedRecordShape) {
  const CBOR decoded = CBOR::decodeCanonical(Arguments{}.makeFresh().unsignedRecord);
  EXPECT_EQ(decoded.mapIntKeys(), (std::set<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 15}));
  // The key set checked above contains both 4 and 10, so equality here cannot come from two absent
  // values.
  EXPECT_EQ(decoded.valueForIntKey(4), decoded.valueForIntKey(10));
  EXPECT_EQ(*decoded.valueForIntKey(13)->uintValue() - *decoded.valueForIntKey(12)->uintValue(), 300u);
  EXPECT_EQ(decoded.valueForIntKey(2)->textValue(), "DEVICE_REVOKE");
  EXPECT_EQ(decoded.valueForIntKey(1)->byteString()->size(), 16u);
  EXPECT_EQ(decoded.valueForIntKey(11)->byteString()->size(), 16u);
}

TEST(DeviceRevocationConfirmationTest, FreshRecordsDifferButShareTheArgumentsHash) {
  const Arguments a;
  const auto first = a.makeFresh();
  const auto second = a.makeFresh();
  EXPECT_NE(first.confirmationID, second.confirmationID);
  EXPECT_NE(CBOR::decodeCanonical(first.unsignedRecord).valueForIntKey(11),
            CBOR::decodeCanonical(second.unsignedRecord).valueForIntKey(11));
  // The hash covers the request and target ids but not the confirmation id, nonce or AI id. Two
  // records for the same request and target therefore share it, and changing either covered id
  // changes it.
  EXPECT_EQ(first.argumentsHash, second.argumentsHash);
  EXPECT_EQ(first.confirmationID.size(), 32u);
  EXPECT_EQ(first.argumentsHash.size(), 64u);

  Arguments otherAI = a;
  otherAI.ai = idOf('9');
  EXPECT_EQ(otherAI.make().argumentsHash, a.make().argumentsHash);
  Arguments otherRequest = a;
  otherRequest.request = idOf('9');
  EXPECT_NE(otherRequest.make().argumentsHash, a.make().argumentsHash);
  Arguments otherTarget = a;
  otherTarget.target = idOf('9');
  EXPECT_NE(otherTarget.make().argumentsHash, a.make().argumentsHash);
}

TEST(DeviceRevocationConfirmationTest, ApprovalSignatureVerifiesUnderTheWireSigningKey) {
  const LocalWireIdentity wire;
  const auto record = Arguments{}.make();
  const Bytes signature = record.approvalSignature(wire);
  // The signed input is a fixed label, one zero byte and then the record. A signature over it does
  // not verify against the bare record, as the refused check below shows.
  Bytes input = bytesOf("CORVANE-CONFIRMATION-V1");
  input.push_back(0);
  append(input, record.unsignedRecord);
  EXPECT_EQ(record.approvalSigningInput(), input);
  EXPECT_TRUE(WireCrypto::verify(signature, input, wire.signPublicKey()));
  EXPECT_FALSE(WireCrypto::verify(signature, record.unsignedRecord, wire.signPublicKey()));

  const auto verdict = OpenSSLSignatureCheck::verifyEd25519(wire.signPublicKey(), input, signature);
  // The in-process checks have already run by now, so a machine without the tool skips only this
  // second opinion.
  if (verdict == OpenSSLSignatureCheck::Verdict::toolMissing) GTEST_SKIP() << "openssl command not installed";
  EXPECT_EQ(verdict, OpenSSLSignatureCheck::Verdict::verified);
}

}  // namespace

namespace {

TEST(RevocationProbeTest, PrintsTheRecordAndApprovalOrTheRefusal) {
  const Arguments a;
  // 64 hex digits of 7 decode to 32 bytes of 0x77, the second key built below.
  const std::string seed(64, '7');
  const auto arguments = [&](const std::string& account) {
    return std::vector<std::string>{"revocation-record", "--account-id", account, "--actor-device-id", a.actor,
                                    "--ai-id", a.ai, "--mcp-session-id", a.session, "--device-id", a.target,
                                    "--request-id", a.request, "--confirmation-id-hex", Hex::encode(a.confirmationID),
                                    "--nonce-hex", Hex::encode(a.nonce), "--issued-at", "1700000000",
                                    "--wire-seed-hex", seed};
  };
  const auto result = ProbeRun::run(arguments(a.account));
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  const auto record = a.make();
  // The first key has no counterpart among the probe's arguments; only the signing key affects the
  // approval. Ed25519 signatures are deterministic, so the two outputs can be compared as text.
  const auto wire = LocalWireIdentity::fromRawPrivateKeys(Bytes(32, 1), Bytes(32, 0x77));
  EXPECT_EQ(result.output, Hex::encode(record.unsignedRecord) + "\n" + Hex::encode(record.approvalSignature(wire)) + "\n");

  const auto refused = ProbeRun::run(arguments(std::string(32, 'A')));
  EXPECT_EQ(refused.output, "error invalidRequest: account_id\n");
  EXPECT_EQ(refused.exitStatus, 1);
}

}  // namespace
