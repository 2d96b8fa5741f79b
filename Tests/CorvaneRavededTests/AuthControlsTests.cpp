/*
 * Checks the exact bytes that the device-auth records, hashes, signatures, JSON and DPoP headers
 * are made of. The tests spell out an expected CBOR record as hex, put a label and a zero byte in
 * front of it, and compare the result with what the library hashed or signed. Keys come from fixed
 * seeds, so a test can build the same key again wherever it needs one. Two signatures are also
 * checked with the openssl command, and the last test runs the probe program and compares its
 * output with the library's.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "OpenSSLSignatureCheck.hpp"
#include "ProbeRun.hpp"

using namespace CorvaneRaveded;

namespace {

// Dereferences the result of the decode with no check, so pass only well-formed hex here.
Bytes decodedHex(std::string_view text) { return *Hex::decode(text); }

std::string hexOfText(std::string_view text) { return Hex::encode(viewOf(text)); }

// Equal fills give the same key pair, which lets a test call this twice and compare results. The
// DPoP probe test relies on that: its seed of 64 hex digits '4' is the key of fill 0x44.
DeviceAuthKeyPair fixedKey(std::uint8_t fill = 0x42) { return DeviceAuthKeyPair::fromRawPrivateKey(Bytes(32, fill)); }

// The label's text, its zero byte, then the data.
Bytes zeroTerminatedLabelled(std::string_view label, ByteView data) {
  Bytes input = bytesOf(label);
  // The zero byte marks where the label ends. Without it, label "AB" with data "C" would give the
  // same input as label "A" with data "BC".
  input.push_back(0);
  append(input, data);
  return input;
}

void expectOpenSSLVerifies(ByteView publicKey, ByteView message, ByteView signature) {
  const auto verdict = OpenSSLSignatureCheck::verifyEd25519(publicKey, message, signature);
  // GTEST_SKIP returns from this helper only, and the calling test would run on after it while
  // being reported as skipped. Both callers therefore make this their last step, when the other
  // checks have already run.
  if (verdict == OpenSSLSignatureCheck::Verdict::toolMissing) GTEST_SKIP() << "openssl command not installed";
  EXPECT_EQ(verdict, OpenSSLSignatureCheck::Verdict::verified);
}

// MARK: Pair request commitment

PairRequestCommitment smallCommitment() {
  // Each byte field holds a different value, so two fields swapped in the record would show in the
  // expected hex.
  return PairRequestCommitment{Bytes{1}, Bytes{2}, Bytes{3}, "Mac", 1, {1}};
}

TEST(PairRequestCommitmentTest, RecordLayoutAndHash) {
  const Bytes encoded = CanonicalCBOR::encode(smallCommitment().canonicalRecord());
  // Read as CBOR: a6 opens a map of six entries, 41 is a one-byte string, 63 a text of three bytes
  // ("Mac") and 81 an array of one element. The entry keys run from 0 to 5 in ascending order.
  EXPECT_EQ(Hex::encode(encoded), "a6" "004101" "014102" "024103" "03634d6163" "0401" "058101");
  EXPECT_EQ(smallCommitment().hash(), WireCrypto::sha256(zeroTerminatedLabelled("CORVANE-PAIR-REQUEST-V1", encoded)));
  EXPECT_EQ(smallCommitment().hashHex(), Hex::encode(smallCommitment().hash()));
}

TEST(PairRequestCommitmentTest, HashIsStableAndCoversEveryField) {
  const Bytes base = smallCommitment().hash();
  EXPECT_EQ(smallCommitment().hash(), base);
  // One change for each of the six fields, and a second for wireSuites: a longer list and an empty
  // one must both give another hash. A field added to the commitment needs its own line here, or
  // nothing shows that the hash covers it.
  std::vector<std::function<void(PairRequestCommitment&)>> changes{
      [](auto& c) { c.challenge = {9}; },
      [](auto& c) { c.wireEncryptPublicKey = {9}; },
      [](auto& c) { c.wireSignPublicKey = {9}; },
      [](auto& c) { c.name = "Mac2"; },
      [](auto& c) { c.keyGeneration = 2; },
      [](auto& c) { c.wireSuites = {1, 2}; },
      [](auto& c) { c.wireSuites = {}; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Starts again from the unchanged commitment, so a differing hash can only come from this one
    // change.
    auto changed = smallCommitment();
    changes[i](changed);
    EXPECT_NE(changed.hash(), base) << "change " << i;
  }
}

// MARK: Device-auth binding

struct BindingArguments {
  // These are the lengths that sign accepts: 16, 32 and 32 bytes. The fills differ so that a
  // mix-up of the hash and the nonce, which are equally long, would be seen in the record.
  Bytes accountID = Bytes(16, 0xA1);
  Bytes pairRequestHash = Bytes(32, 0xB2);
  Bytes nonce = Bytes(32, 0xC3);
};

TEST(DeviceAuthBindingTest, ChecksLengthsInOrderBeforeSigningAnything) {
  struct Case {
    std::size_t account, hash, nonce;
    AuthControlError::Case expected;
  };
  // Rows with several bad lengths fix the order of the checks. With 15/31/31 all three are wrong
  // and the account is reported; with 16/31/31 the account passes and the hash is reported before
  // the nonce.
  const std::vector<Case> cases{
      {15, 31, 31, AuthControlError::Case::malformedIdentifier},
      {17, 32, 32, AuthControlError::Case::malformedIdentifier},
      {16, 31, 31, AuthControlError::Case::malformedHash},
      {16, 33, 32, AuthControlError::Case::malformedHash},
      {16, 32, 31, AuthControlError::Case::malformedNonce},
      {16, 32, 0, AuthControlError::Case::malformedNonce},
  };
  const auto key = fixedKey();
  for (const auto& c : cases) {
    // Counts the calls of the wire-signing callback. It lives outside the try block so that it can
    // be read after the exception: a refused input must not have reached the wire key.
    int wireSignings = 0;
    try {
      DeviceAuthBinding::sign(Bytes(c.account, 1), Bytes(c.hash, 2), key, Bytes(c.nonce, 3), 1,
                              [&](ByteView) {
                                ++wireSignings;
                                return Bytes(64, 0);
                              });
      ADD_FAILURE() << "accepted";
    } catch (const AuthControlError& error) {
      EXPECT_EQ(error.kind(), c.expected) << c.account << "/" << c.hash << "/" << c.nonce;
    }
    EXPECT_EQ(wireSignings, 0);
  }
  EXPECT_STREQ(AuthControlError(AuthControlError::Case::malformedHash).what(), "malformedHash");
}

// The exception type is local to the test and unrelated to AuthControlError, so a sign that
// wrapped or translated the callback's error would fail here.
TEST(DeviceAuthBindingTest, WireSigningErrorLeavesSignUnchanged) {
  struct WireKeyLost : std::exception {};
  const BindingArguments a;
  EXPECT_THROW(DeviceAuthBinding::sign(a.accountID, a.pairRequestHash, fixedKey(), a.nonce, 1,
                                       [](ByteView) -> Bytes { throw WireKeyLost(); }),
               WireKeyLost);
}

TEST(DeviceAuthBindingTest, BothKeysSignTheSameLabelledSixEntryRecord) {
  const BindingArguments a;
  const auto key = fixedKey();
  const Bytes wireSeed(32, 0x77);
  Bytes seenInput;
  const auto binding = DeviceAuthBinding::sign(a.accountID, a.pairRequestHash, key, a.nonce, 1700000000,
                                               [&](ByteView input) {
                                                 // Copies the bytes out of the view, because they are
                                                 // compared and verified after sign has returned.
                                                 seenInput.assign(input.begin(), input.end());
                                                 return WireCrypto::sign(input, wireSeed);
                                               });
  const std::string label = "CORVANE-DEVICE-AUTH-BINDING-V1";
  // In this record 50 heads a 16-byte string and 5820 a 32-byte one. The last entry is 05 1a
  // 6553f100: key 5, then a four-byte integer, 0x6553f100 = 1700000000.
  const std::string expectedRecord = "a6" "0001" "0150" + Hex::encode(a.accountID) + "025820" +
                                     Hex::encode(a.pairRequestHash) + "035820" + Hex::encode(key.publicKey().raw) +
                                     "045820" + Hex::encode(a.nonce) + "051a6553f100";
  EXPECT_EQ(Hex::encode(seenInput), hexOfText(label) + "00" + expectedRecord);

  EXPECT_TRUE(WireCrypto::verify(binding.wireSignature(), seenInput, WireCrypto::ed25519PublicKey(wireSeed)));
  // The device-auth signature is verified over the bytes the wire callback was given, which proves
  // that both keys signed the same input.
  EXPECT_TRUE(key.publicKey().isValidSignature(binding.authSignature(), seenInput));
  EXPECT_EQ(binding.deviceAuthPublicKey(), key.publicKey().raw);
  EXPECT_EQ(binding.issuedAt(), 1700000000u);
  expectOpenSSLVerifies(key.publicKey().raw, seenInput, binding.authSignature());
}

TEST(DeviceAuthBindingTest, SignedRecordAndHashCoverBothSignatures) {
  const BindingArguments a;
  const auto key = fixedKey();
  // Only the wire seed varies between calls; the account, hash, nonce, device key and time stay
  // the same.
  const auto signWith = [&](std::uint8_t wireFill) {
    return DeviceAuthBinding::sign(a.accountID, a.pairRequestHash, key, a.nonce, 5,
                                   [&](ByteView input) { return WireCrypto::sign(input, Bytes(32, wireFill)); });
  };
  const auto binding = signWith(0x01);
  const Bytes encoded = CanonicalCBOR::encode(binding.signedRecord());
  const auto decoded = CanonicalCBOR::decodeStrict(encoded);
  // Keys 0 to 5 are the entries both keys signed. The signatures are added as 14 (wire) and 15
  // (device auth), and the binding hash is taken over this longer record under a label of its own.
  EXPECT_EQ(decoded.uintKeys(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 14, 15}));
  EXPECT_EQ(decoded.uintKeyed(14)->byteValue(), binding.wireSignature());
  EXPECT_EQ(decoded.uintKeyed(15)->byteValue(), binding.authSignature());
  EXPECT_EQ(binding.bindingHash(), WireCrypto::sha256(zeroTerminatedLabelled("CORVANE-DEVICE-AUTH-BINDING-HASH-V1", encoded)));
  EXPECT_EQ(binding.bindingHashHex(), Hex::encode(binding.bindingHash()));
  // Ed25519 is deterministic, so only another wire key changes the wire signature.
  EXPECT_EQ(signWith(0x01).bindingHash(), binding.bindingHash());
  // The wire public key is no entry of the record, so the two bindings differ in entry 14 alone. A
  // hash taken over the unsigned entries would come out equal here.
  EXPECT_NE(signWith(0x02).bindingHash(), binding.bindingHash());
}

TEST(DeviceAuthBindingTest, WireJSONHoldsExactlyTheEightMembers) {
  const BindingArguments a;
  // The callback returns a dummy of 64 bytes, which sign takes as it is. That gives the test a
  // wire signature it can write down in advance.
  const auto binding = DeviceAuthBinding::sign(a.accountID, a.pairRequestHash, fixedKey(), a.nonce, 42,
                                               [](ByteView) { return Bytes(64, 0xEE); });
  const JSONValue json = binding.wireJSON();
  ASSERT_TRUE(json.objectValue());
  const auto& object = *json.objectValue();
  // Together with the eight lookups below, the size rules out an extra member. The account and the
  // pair request hash travel as lower-case hex; the key, the nonce and the signatures travel as
  // base64.
  EXPECT_EQ(object.size(), 8u);
  EXPECT_EQ(object.at("contract_version"), JSONValue::integer(1));
  EXPECT_EQ(object.at("issued_at"), JSONValue::integer(42));
  EXPECT_EQ(object.at("account_id"), JSONValue::string("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"));
  EXPECT_EQ(object.at("pair_request_hash"), JSONValue::string(Hex::encode(a.pairRequestHash)));
  EXPECT_EQ(object.at("device_auth_public_key"),
            JSONValue::string(CanonicalBase64::encode(fixedKey().publicKey().raw)));
  EXPECT_EQ(object.at("nonce"), JSONValue::string(CanonicalBase64::encode(a.nonce)));
  EXPECT_EQ(object.at("wire_sign_signature"), JSONValue::string(CanonicalBase64::encode(Bytes(64, 0xEE))));
  EXPECT_EQ(object.at("device_auth_signature"), JSONValue::string(CanonicalBase64::encode(binding.authSignature())));
}

// MARK: Pairing proof, enrolment claim, device-session proof

TEST(DeviceAuthSignaturesTest, RecordLayoutsAndLabels) {
  const auto key = fixedKey();
  // The session proof's sign takes no key ID as an argument, yet its record holds one as entry 3.
  // The ID is derived from the signing key, and the header 50 in the expected record requires it
  // to be 16 bytes long.
  const std::string keyID = Hex::encode(key.publicKey().keyID(KeyPurpose::deviceAuth));
  struct Case {
    std::string name;
    std::string label;
    Bytes signature;
    std::string record;
  };
  // The small numbers passed to each sign call appear in the record in argument order, after entry
  // 0, which is 1. In the pair proof, for example, the bytes 1, 2, 3 and 4 land in entries 1, 3, 4
  // and 5, "dc" (6463) in entry 2, and the time 5 in entry 6.
  const std::vector<Case> cases{
      {"pair proof", "CORVANE-DEVICE-AUTH-PAIR-PROOF-V1",
       PairAuthProof::sign(Bytes{1}, "dc", Bytes{2}, Bytes{3}, Bytes{4}, 5, key).signature,
       "a7" "0001" "014101" "02626463" "034102" "044103" "054104" "0605"},
      {"claim", "CORVANE-DEVICE-AUTH-CLAIM-V1",
       DeviceAuthClaim::sign(Bytes{1}, Bytes{2}, "dc", Bytes{3}, Bytes{4}, Bytes{5}, Bytes{6}, 7, key).signature,
       "a9" "0001" "014101" "024102" "03626463" "044103" "054104" "064105" "074106" "0807"},
      {"session", "CORVANE-DEVICE-AUTH-SESSION-V1",
       DeviceSessionProof::sign(Bytes{1}, Bytes{2}, Bytes{3}, 4, 5, key).signature,
       "a7" "0001" "014101" "024102" "0350" + keyID + "044103" "0504" "0605"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the signature is taken from each result, so the layout is proved indirectly: the
    // signature verifies only if the record written out by hand equals the signed one byte for
    // byte.
    const Bytes input = zeroTerminatedLabelled(c.label, decodedHex(c.record));
    EXPECT_EQ(c.signature.size(), 64u);
    EXPECT_TRUE(key.publicKey().isValidSignature(c.signature, input));
    // The same bytes under another family's label must not verify.
    EXPECT_FALSE(key.publicKey().isValidSignature(c.signature, zeroTerminatedLabelled("CORVANE-DEVICE-AUTH-DPOP-V1", decodedHex(c.record))));
  }
}

// MARK: DPoP proof material

TEST(ProofMaterialTest, FreshGivesWholeSecondsAndIndependentJTIs) {
  using namespace std::chrono;
  // The 999 milliseconds catch rounding: the issue time must be cut down to 1700000000, not raised
  // to 1700000001.
  const system_clock::time_point now{seconds(1700000000) + milliseconds(999)};
  const auto first = ProofMaterial::fresh(now);
  const auto second = ProofMaterial::fresh(now);
  EXPECT_EQ(first.issuedAt, 1700000000u);
  EXPECT_EQ(second.issuedAt, first.issuedAt);
  EXPECT_EQ(first.jti.size(), 16u);
  EXPECT_EQ(second.jti.size(), 16u);
  // Both were made for the same instant, so a jti derived from the time would be equal here.
  EXPECT_NE(first.jti, second.jti);

  EXPECT_EQ(ProofMaterial::fresh(system_clock::time_point{milliseconds(1900)}).issuedAt, 1u);
  // Times before 1970 become 0. The field is unsigned, so a plain conversion of a negative count
  // would wrap round to a huge number.
  EXPECT_EQ(ProofMaterial::fresh(system_clock::time_point{milliseconds(-1900)}).issuedAt, 0u);
  EXPECT_EQ(ProofMaterial::fresh(system_clock::time_point{seconds(-86400)}).issuedAt, 0u);
}

// Covers a source that throws, one that returns 15 of the 16 bytes and one that returns none. Each
// must end in RandomError, not in a shorter or padded jti.
TEST(ProofMaterialTest, AFailingRandomSourceNeverFallsBackToPredictableBytes) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_THROW(ProofMaterial::fresh(now, [](std::size_t) -> Bytes { throw WireCrypto::RandomError::csprngFailed(); }),
               WireCrypto::RandomError);
  EXPECT_THROW(ProofMaterial::fresh(now, [](std::size_t) { return Bytes(15, 0x55); }), WireCrypto::RandomError);
  EXPECT_THROW(ProofMaterial::fresh(now, [](std::size_t) { return Bytes(); }), WireCrypto::RandomError);
  EXPECT_EQ(ProofMaterial::fresh(now, [](std::size_t count) { return Bytes(count, 0x55); }).jti, Bytes(16, 0x55));
}

// MARK: DPoP proof

TEST(BearerClassTest, ConvertsExactly) {
  EXPECT_EQ(rawValue(BearerClass::access), "ACCESS");
  EXPECT_EQ(rawValue(BearerClass::refresh), "REFRESH");
  EXPECT_EQ(fromRawValue<BearerClass>("REFRESH"), BearerClass::refresh);
  EXPECT_EQ(fromRawValue<BearerClass>("ACCESS"), BearerClass::access);
  // Raw values are matched with their case, so "access" and "Refresh" give no value.
  EXPECT_EQ(fromRawValue<BearerClass>("access"), std::nullopt);
  EXPECT_EQ(fromRawValue<BearerClass>("Refresh"), std::nullopt);
  EXPECT_EQ(fromRawValue<BearerClass>(""), std::nullopt);
}

TEST(DPoPProofTest, AccessTokenHashIsSHA256OfTheTokenText) {
  EXPECT_EQ(Hex::encode(DPoPProof::accessTokenHash(RedactedSecret(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This is the well-known SHA-256 test value for "abc". The token is hashed alone, with no label
  // and zero byte in front, unlike the commitment and binding hashes.
  EXPECT_EQ(Hex::encode(DPoPProof::accessTokenHash(RedactedSecret("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Valid inputs for one proof. A test changes the members it cares about and calls sign, so
// whatever it leaves alone is the same in both proofs it compares. The nonce and jti are a single
// byte by default, to keep the expected record short.
struct ProofInputs {
  std::string method = "POST";
  std::string uri = "https://r.example/api/v1/x";
  std::string token = "tok";
  Bytes nonce{0x11};
  Bytes jti{0x22};
  std::uint64_t issuedAt = 1700000000;
  BearerClass bearerClass = BearerClass::access;

  DPoPProof sign(const DeviceAuthKeyPair& key) const {
    return DPoPProof::sign(method, uri, RedactedSecret(token), nonce, jti, issuedAt, bearerClass, key);
  }
};

TEST(DPoPProofTest, RecordLayout) {
  const auto key = fixedKey();
  const auto proof = ProofInputs{}.sign(key);
  // Texts under 24 bytes have their length in the header, such as 67 for the 7 letters of Ed25519.
  // The URI has 26 bytes, so it needs the header 78 and a length byte 1a. The token enters only as
  // its 32-byte hash, in entry 5.
  const std::string unsignedRecord = "aa" "0001" "0167" + hexOfText("Ed25519") + "026b" + hexOfText("DEVICE_AUTH") +
                                     "0364" + hexOfText("POST") + "04781a" +
                                     hexOfText("https://r.example/api/v1/x") + "055820" +
                                     Hex::encode(DPoPProof::accessTokenHash(RedactedSecret("tok"))) + "064111" +
                                     "074122" + "081a6553f100" + "0966" + hexOfText("ACCESS");
  EXPECT_EQ(Hex::encode(proof.unsignedRecordBytes()), unsignedRecord);
  EXPECT_EQ(Hex::encode(proof.signingInput()), hexOfText("CORVANE-DEVICE-AUTH-DPOP-V1") + "00" + unsignedRecord);
  ASSERT_EQ(proof.signature.size(), 64u);
  // The signed record has one entry more, so the map header aa (ten) becomes ab (eleven);
  // substr(2) drops the two hex digits of the old header. The new entry is key 0f with 5840, a
  // string of 64 bytes, which is why the size is asserted first.
  const std::string signedRecord = "ab" + unsignedRecord.substr(2) + "0f5840" + Hex::encode(proof.signature);
  EXPECT_EQ(Hex::encode(CanonicalCBOR::encode(proof.record)), signedRecord);
  EXPECT_EQ(proof.headerValue(), CanonicalBase64::encode(decodedHex(signedRecord)));
}

TEST(DPoPProofTest, HeaderDecodesToACanonicalRecordWhoseUnsignedPartVerifies) {
  const auto key = fixedKey(0x07);
  ProofInputs inputs;
  inputs.nonce = Bytes(32, 0x33);
  inputs.jti = Bytes(16, 0x44);
  inputs.bearerClass = BearerClass::refresh;
  const auto proof = inputs.sign(key);

  const auto headerBytes = CanonicalBase64::decode(proof.headerValue());
  ASSERT_TRUE(headerBytes);
  const CBORValue decoded = CanonicalCBOR::decodeStrict(*headerBytes);
  EXPECT_EQ(decoded.uintKeys(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15}));
  EXPECT_EQ(decoded.uintKeyed(9)->textValue(), "REFRESH");
  EXPECT_EQ(decoded.uintKeyed(15)->byteValue(), proof.signature);

  // Does what a receiver of the header has to do: take out entry 15, encode the other ten again
  // and put the label in front. This gives the signed bytes only because the encoding is
  // canonical.
  std::vector<CBOREntry> unsignedEntries;
  for (const auto& e : *decoded.mapEntries()) {
    if (e.key != CBORValue::uint(15)) unsignedEntries.push_back(e);
  }
  const Bytes input = zeroTerminatedLabelled("CORVANE-DEVICE-AUTH-DPOP-V1", CanonicalCBOR::encode(CBORValue::map(unsignedEntries)));
  EXPECT_TRUE(key.publicKey().isValidSignature(proof.signature, input));
  expectOpenSSLVerifies(key.publicKey().raw, input, proof.signature);
}

TEST(DPoPProofTest, AProofMadeForOneRequestDoesNotVerifyForAnother) {
  const auto key = fixedKey();
  const ProofInputs base;
  const auto proof = base.sign(key);
  // One change for each input of the proof. The token is covered through its hash, and the other
  // inputs stand in the record themselves.
  std::vector<std::pair<std::string, std::function<void(ProofInputs&)>>> changes{
      {"method", [](auto& p) { p.method = "GET"; }},
      {"uri", [](auto& p) { p.uri = "https://r.example/api/v1/y"; }},
      {"token", [](auto& p) { p.token = "tok2"; }},
      {"nonce", [](auto& p) { p.nonce = {0x12}; }},
      {"jti", [](auto& p) { p.jti = {0x23}; }},
      {"issuedAt", [](auto& p) { p.issuedAt += 1; }},
      {"bearerClass", [](auto& p) { p.bearerClass = BearerClass::refresh; }},
  };
  for (const auto& [name, change] : changes) {
    ProofInputs other = base;
    change(other);
    const auto otherProof = other.sign(key);
    EXPECT_NE(otherProof.signingInput(), proof.signingInput()) << name;
    // Tests the first proof's signature against the second request's input, as if the proof had
    // been sent along with another request.
    EXPECT_FALSE(key.publicKey().isValidSignature(proof.signature, otherProof.signingInput())) << name;
  }
}

}  // namespace

namespace {

TEST(DPoPProbeTest, PrintsTheRecordSignatureAndHeaderOfTheLibrary) {
  // The hex options match the byte values below: 64 digits 'a' are 32 bytes of 0xAA, and 32 digits
  // 'b' are 16 bytes of 0xBB. The quote in the token shows that it reaches the probe unchanged,
  // since another token would give another hash and signature.
  const auto result = ProbeRun::run({"dpop-sign", "--seed-hex", std::string(64, '4') /* 0x44 bytes */, "--method",
                                     "GET", "--htu", "https://r.example/api/v1/envelopes", "--token", "t'ok",
                                     "--nonce-hex", std::string(64, 'a'), "--jti-hex", std::string(32, 'b'), "--iat",
                                     "1700000000", "--class", "REFRESH"});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  const auto proof = DPoPProof::sign("GET", "https://r.example/api/v1/envelopes", RedactedSecret("t'ok"),
                                     Bytes(32, 0xAA), Bytes(16, 0xBB), 1700000000, BearerClass::refresh,
                                     fixedKey(0x44));
  // The probe prints three lines: the unsigned record in hex, the signature in hex and the header
  // value. Comparing the whole output also rules out extra text. Ed25519 is deterministic, so the
  // signature made here can be compared directly.
  EXPECT_EQ(result.output, Hex::encode(proof.unsignedRecordBytes()) + "\n" + Hex::encode(proof.signature) + "\n" +
                               proof.headerValue() + "\n");
  // A seed that is not hex, with the other options left out, must end with exit status 2.
  EXPECT_EQ(ProbeRun::run({"dpop-sign", "--seed-hex", "zz"}).exitStatus, 2);
}

}  // namespace
