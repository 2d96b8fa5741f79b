/*
 * Pins how openMessage accepts or refuses a sealed package, and with which error. The tests start
 * from one valid package, alter its CBOR map or its padded plaintext, and compare the error.
 * Together they fix the order of the steps: canonical encoding, the shape of the fields, the
 * sender's signature, the caller's header check, decryption, and last the padding. A change meant
 * to fail at a later step must pass the earlier ones, so some packages are signed again or sealed
 * afresh. packageHeaderReference shares the first two steps and stops before the signature.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/PackageOpening.hpp"
#include "WirePackageFixtures.hpp"

namespace CorvaneRaveded::WireCrypto {
namespace {

using namespace WirePackageFixtures;

// One package of a known message, sealed for device 0x21.
class PackageOpeningTest : public ::testing::Test {
 protected:
  // Members are initialised in this order and package is sealed from inputs, so inputs has to stay
  // declared above it.
  SealInputs inputs;
  Device recipient = device(0x21);
  Bytes package = inputs.seal().packages[0].result.package;

  OpenResult openWith(ByteView bytes, const HeaderCheck& check = {}) const {
    return openMessage(bytes, recipient.encPrivate, inputs.sender.signPublic, check);
  }

  // The error of opening `bytes`, as "case" or "case: text".
  std::string refusal(ByteView bytes) const {
    // Only OpenError becomes text; another exception type leaves this function and fails the test.
    // The text for success is in brackets, so it equals none of the expected errors.
    try {
      openWith(bytes);
    } catch (const OpenError& e) {
      return e.what();
    }
    return "(opened)";
  }

  // A package whose padded plaintext is `padded`, validly encrypted and signed.
  Bytes packageWithPlaintext(ByteView padded) const {
    // The header carries the public half of this key and sealMessage takes the private half, so
    // both must come from the same bytes or the recipient derives a different secret. The
    // plaintext goes in as given, with no padding step, which lets a test choose its length and
    // prefix freely.
    const Bytes ephemeralPrivate = filled(32, 0x07);
    const Header header(inputs.dizevuID, filled(16, 2), inputs.sender.deviceID,
                        keyID(keyAlgorithmEd25519, inputs.sender.signPublic), 7, inputs.rosterHash,
                        100, 200, x25519PublicKey(ephemeralPrivate), filled(12, 5));
    return sealMessage(header, padded, filled(32, 6), ephemeralPrivate, recipient.encPublic,
                       keyID(keyAlgorithmX25519, recipient.encPublic), recipient.deviceID,
                       filled(16, 0x0a), filled(12, 0x0b), inputs.sender.signingKey)
        .package;
  }
};

TEST_F(PackageOpeningTest, ShapeIsCheckedInOrderWithItsTexts) {
  // Rows with one fault pin its text. Rows with two faults show which check comes first, since the
  // first failing check gives the text.
  const struct {
    const char* name;
    std::function<void(CBOR::Map&)> change;
    std::string expected;
  } cases[] = {
      {"added key 10", [](CBOR::Map& m) { m[10] = CBOR::uint(0); },
       "malformed: package has an unexpected or missing field"},
      {"missing key 14", [](CBOR::Map& m) { m.erase(14); },
       "malformed: package has an unexpected or missing field"},
      {"added key 20", [](CBOR::Map& m) { m[20] = CBOR::uint(0); },
       "malformed: package has an unexpected or missing field"},
      {"key 10 instead of 19",
       [](CBOR::Map& m) {
         // Moving the value keeps the entry count at 19, so the refusal depends on comparing the
         // keys themselves and not just counting them.
         m[10] = m.at(19);
         m.erase(19);
       },
       "malformed: package has an unexpected or missing field"},
      {"version as bytes", [](CBOR::Map& m) { m[0] = CBOR::bytes({1}); },
       "malformed: field 0 is not an unsigned integer"},
      {"version 2 and suite 2",
       [](CBOR::Map& m) {
         // Both fields are wrong and the version text is expected, so the version is judged before
         // the suite.
         m[0] = CBOR::uint(2);
         m[1] = CBOR::uint(2);
       },
       "malformed: unsupported wire version"},
      {"suite as text", [](CBOR::Map& m) { m[1] = CBOR::text("1"); },
       "malformed: field 1 is not an unsigned integer"},
      {"suite 2", [](CBOR::Map& m) { m[1] = CBOR::uint(2); }, "malformed: unsupported suite"},
      {"dizevu id as text", [](CBOR::Map& m) { m[2] = CBOR::text("0123456789abcdef"); },
       "malformed: field 2 is not a byte string"},
      {"15-byte event id", [](CBOR::Map& m) { m[3] = CBOR::bytes(filled(15, 1)); },
       "malformed: field 3 must be 16 bytes"},
      {"17-byte sender device", [](CBOR::Map& m) { m[4] = CBOR::bytes(filled(17, 1)); },
       "malformed: field 4 must be 16 bytes"},
      {"sign key id as integer", [](CBOR::Map& m) { m[5] = CBOR::uint(5); },
       "malformed: field 5 is not a byte string"},
      {"short delivery id and short dizevu id",
       [](CBOR::Map& m) {
         // Field 14 is too short as well, but field 2 is the one reported, so it is checked
         // earlier.
         m[14] = CBOR::bytes(filled(1, 1));
         m[2] = CBOR::bytes(filled(1, 1));
       },
       "malformed: field 2 must be 16 bytes"},
      {"short delivery id", [](CBOR::Map& m) { m[14] = CBOR::bytes(filled(1, 1)); },
       "malformed: field 14 must be 16 bytes"},
      {"recipient device as array", [](CBOR::Map& m) { m[15] = CBOR::array({}); },
       "malformed: field 15 is not a byte string"},
      {"short recipient key id", [](CBOR::Map& m) { m[16] = CBOR::bytes({}); },
       "malformed: field 16 must be 16 bytes"},
      {"roster hash as integer", [](CBOR::Map& m) { m[7] = CBOR::uint(7); },
       "malformed: field 7 is not a byte string"},
      {"short roster hash", [](CBOR::Map& m) { m[7] = CBOR::bytes(filled(31, 1)); },
       "malformed: rosterHash must be 32 bytes"},
      {"short ephemeral key", [](CBOR::Map& m) { m[11] = CBOR::bytes(filled(31, 1)); },
       "malformed: ephemeralPublic must be 32 bytes"},
      {"ephemeral key as map", [](CBOR::Map& m) { m[11] = CBOR::map({}); },
       "malformed: field 11 is not a byte string"},
      {"long body nonce", [](CBOR::Map& m) { m[12] = CBOR::bytes(filled(13, 1)); },
       "malformed: bodyNonce must be 12 bytes"},
      {"short wrap nonce", [](CBOR::Map& m) { m[17] = CBOR::bytes(filled(11, 1)); },
       "malformed: wrapNonce must be 12 bytes"},
      {"long sealed key", [](CBOR::Map& m) { m[18] = CBOR::bytes(filled(49, 1)); },
       "malformed: sealedKey must be 48 bytes"},
      {"signature as text", [](CBOR::Map& m) { m[19] = CBOR::text("sig"); },
       "malformed: field 19 is not a byte string"},
      {"short signature", [](CBOR::Map& m) { m[19] = CBOR::bytes(filled(63, 1)); },
       "malformed: signature must be 64 bytes"},
      {"15-byte body", [](CBOR::Map& m) { m[13] = CBOR::bytes(filled(15, 1)); },
       "malformed: body ciphertext too short"},
      {"body as integer", [](CBOR::Map& m) { m[13] = CBOR::uint(0); },
       "malformed: field 13 is not a byte string"},
      {"short body before epoch 0",
       [](CBOR::Map& m) {
         // An empty body and epoch 0 are each refused on their own; together they give the body
         // text, so the body length is checked before the epoch's range.
         m[13] = CBOR::bytes({});
         m[6] = CBOR::uint(0);
       },
       "malformed: body ciphertext too short"},
      {"epoch as bytes", [](CBOR::Map& m) { m[6] = CBOR::bytes({1}); },
       "malformed: field 6 is not an unsigned integer"},
      {"epoch 0", [](CBOR::Map& m) { m[6] = CBOR::uint(0); }, "malformed: rosterEpoch must be >= 1"},
      {"not-before as bytes", [](CBOR::Map& m) { m[8] = CBOR::bytes({1}); },
       "malformed: field 8 is not an unsigned integer"},
      {"not-after as text", [](CBOR::Map& m) { m[9] = CBOR::text("9"); },
       "malformed: field 9 is not an unsigned integer"},
      // Shape-valid changes reach the signature, which covers keys 0 to 18.
      {"16-byte body", [](CBOR::Map& m) { m[13] = CBOR::bytes(filled(16, 1)); }, "signatureInvalid"},
      {"another dizevu id byte",
       [](CBOR::Map& m) {
         // Flipping one bit keeps the id at 16 bytes and is sure to change it, so the shape check
         // passes and the signature has to object.
         Bytes id = *m.at(2).byteString();
         id[0] ^= 1;
         m[2] = CBOR::bytes(id);
       },
       "signatureInvalid"},
      {"another epoch", [](CBOR::Map& m) { m[6] = CBOR::uint(8); }, "signatureInvalid"},
      {"another not-before", [](CBOR::Map& m) { m[8] = CBOR::uint(0); }, "signatureInvalid"},
      {"another not-after", [](CBOR::Map& m) { m[9] = CBOR::uint(UINT64_MAX); }, "signatureInvalid"},
      {"another delivery id", [](CBOR::Map& m) { m[14] = CBOR::bytes(filled(16, 0xee)); },
       "signatureInvalid"},
      {"another sealed key byte",
       [](CBOR::Map& m) {
         Bytes key = *m.at(18).byteString();
         key[47] ^= 0x80;
         m[18] = CBOR::bytes(key);
       },
       "signatureInvalid"},
      {"another signature", [](CBOR::Map& m) { m[19] = CBOR::bytes(filled(64, 0)); },
       "signatureInvalid"},
  };
  // Each row edits its own decoded copy, so changes do not add up. The map is encoded again with
  // the signature it holds, not a renewed one, so the shape-valid rows end in signatureInvalid.
  for (const auto& c : cases) {
    CBOR::Map map = decodedMap(package);
    c.change(map);
    EXPECT_EQ(refusal(encodedMap(map)), c.expected) << c.name;
  }
}

TEST_F(PackageOpeningTest, NonCanonicalBytesAndOtherValuesAreRefusedBeforeTheShape) {
  // A map head of 19 entries written in two bytes instead of one.
  Bytes longHead{0xb8, 0x13};
  // The original head is the single byte 0xb3 (0xa0 + 19), dropped here by starting at begin() +
  // 1. The entries behind the new head are unchanged, so only the form of the head is at fault.
  longHead.insert(longHead.end(), package.begin() + 1, package.end());
  Bytes trailing = package;
  trailing.push_back(0);
  // Keys 0 and 1 swapped: both are one-byte entries "00 01" and "01 01".
  Bytes outOfOrder = package;
  // The assertions pin the layout that the swap depends on: head at 0, key 0 at 1, its value at 2,
  // key 1 at 3. If the encoding changed, the swap would touch other bytes and the row would test
  // something else.
  ASSERT_EQ(outOfOrder[1], 0x00);
  ASSERT_EQ(outOfOrder[3], 0x01);
  std::swap(outOfOrder[1], outOfOrder[3]);
  Bytes truncated(package.begin(), package.end() - 1);
  Bytes tooLarge(1048577, 0);

  const struct {
    const char* name;
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {"non-minimal map head", longHead, "malformed: non-canonical package"},
      {"trailing byte", trailing, "malformed: non-canonical package"},
      {"keys out of order", outOfOrder, "malformed: non-canonical package"},
      {"truncated", truncated, "malformed: non-canonical package"},
      {"empty input", {}, "malformed: non-canonical package"},
      {"over the byte cap", tooLarge, "malformed: non-canonical package"},
      {"an array", CBOR::array({CBOR::uint(1)}).encoded(), "malformed: package is not a map"},
      {"an integer", CBOR::uint(1).encoded(), "malformed: package is not a map"},
      {"an empty map", CBOR::map({}).encoded(), "malformed: package has an unexpected or missing field"},
  };
  // Each input goes through both entry points, because the header reader must refuse the same
  // bytes with the same text as opening does.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.bytes), c.expected) << c.name;
    try {
      packageHeaderReference(c.bytes);
      ADD_FAILURE() << c.name << ": header read";
    } catch (const OpenError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
    }
  }
}

// A public key of the wrong length gives the same error as another sender's well-formed key, so
// callers need no separate case for it.
TEST_F(PackageOpeningTest, SignatureIsCheckedAgainstTheGivenSenderKey) {
  const struct {
    const char* name;
    Bytes senderPublic;
  } cases[] = {
      {"another sender's key", ed25519PublicKey(filled(32, 0x0d))},
      {"31-byte key", filled(31, 1)},
      {"empty key", {}},
  };
  for (const auto& c : cases) {
    try {
      openMessage(package, recipient.encPrivate, c.senderPublic);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const OpenError& e) {
      EXPECT_EQ(e, OpenError::signatureInvalid()) << c.name;
    }
  }
}

TEST_F(PackageOpeningTest, DecryptionFailuresAreOneError) {
  // The altered maps are signed again in the table below. With the old signature they would stop
  // at signatureInvalid and decryption would not be reached.
  CBOR::Map badBody = decodedMap(package);
  Bytes body = *badBody.at(13).byteString();
  body[0] ^= 1;
  badBody[13] = CBOR::bytes(body);
  CBOR::Map badWrap = decodedMap(package);
  badWrap[17] = CBOR::bytes(filled(12, 0xee));
  CBOR::Map lowOrderEphemeral = decodedMap(package);
  lowOrderEphemeral[11] = CBOR::bytes(filled(32, 0));

  const struct {
    const char* name;
    Bytes package;
    Bytes recipientPrivate;
  } cases[] = {
      {"another device's key", package, device(0x22).encPrivate},
      {"31-byte private key", package, filled(31, 1)},
      {"re-signed body change", resigned(badBody, inputs.sender.signingKey), recipient.encPrivate},
      {"re-signed wrap nonce change", resigned(badWrap, inputs.sender.signingKey), recipient.encPrivate},
      {"re-signed low-order ephemeral key", resigned(lowOrderEphemeral, inputs.sender.signingKey),
       recipient.encPrivate},
  };
  for (const auto& c : cases) {
    try {
      openMessage(c.package, c.recipientPrivate, inputs.sender.signPublic);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const OpenError& e) {
      EXPECT_EQ(e, OpenError::decryptFailed()) << c.name;
    }
  }
}

TEST_F(PackageOpeningTest, PaddingMustBeABucketWithALengthInside) {
  // The padded form is a four-byte big-endian length, the content, then filler. The 2000 zero
  // bytes carry the valid length 0, so their total size must be what is refused. In the second
  // input the prefix is 0x1388 = 19 * 256 + 136 = 5000, more than the 4092 bytes that follow it.
  Bytes unpadded(2000, 0);  // a sender that did not pad to a bucket
  Bytes beyond(4096, 0);
  beyond[2] = 0x13;
  beyond[3] = 0x88;  // 5000
  for (const Bytes& padded : {unpadded, beyond}) {
    EXPECT_EQ(refusal(packageWithPlaintext(padded)), "padding") << padded.size();
  }

  // Length 0 is valid and yields empty JSON; the 0xaa filler would show up in the result if it
  // were taken as content.
  Bytes empty(1024, 0xaa);
  empty[0] = empty[1] = empty[2] = empty[3] = 0;
  EXPECT_TRUE(openWith(packageWithPlaintext(empty)).semanticJSON.empty());

  // A larger bucket than needed is accepted and the filler is not examined.
  Bytes roomy(16384, 0xff);
  // The prefix 00 00 00 02 selects just the two bytes at index 4 and 5. The other 16378 bytes stay
  // 0xff and must not affect the result.
  roomy[0] = roomy[1] = roomy[2] = 0;
  roomy[3] = 2;
  roomy[4] = '{';
  roomy[5] = '}';
  EXPECT_EQ(openWith(packageWithPlaintext(roomy)).semanticJSON, bytesOf("{}"));
}

// Most values are compared with what the fixture sealed. The dizevu, event and delivery ids are
// compared with packageHeaderReference, so both readers of a package have to agree.
TEST_F(PackageOpeningTest, OpenedResultCarriesTheAuthenticatedValues) {
  const OpenResult result = openWith(package);
  const AuthenticatedHeader header = packageHeaderReference(package);
  EXPECT_EQ(result.semanticJSON, inputs.semanticJSON);
  EXPECT_EQ(result.dizevuID, header.dizevuID);
  EXPECT_EQ(result.eventID, header.eventID);
  EXPECT_EQ(result.senderDeviceID, inputs.sender.deviceID);
  EXPECT_EQ(result.senderSignKeyID, keyID(keyAlgorithmEd25519, inputs.sender.signPublic));
  EXPECT_EQ(result.recipientDeviceID, recipient.deviceID);
  EXPECT_EQ(result.recipientEncKeyID, keyID(keyAlgorithmX25519, recipient.encPublic));
  EXPECT_EQ(result.rosterEpoch, inputs.rosterEpoch);
  EXPECT_EQ(result.rosterHash, inputs.rosterHash);
  EXPECT_EQ(result.notBefore, inputs.notBefore);
  EXPECT_EQ(result.notAfter, inputs.notAfter);
  EXPECT_EQ(result.deliveryID, header.deliveryID);
  EXPECT_EQ(result.packageSHA256, sha256(package));
  // Opening keeps no state: the same package opens again.
  EXPECT_EQ(openWith(package), result);
}

// Is no OpenError, so receiving it shows that openMessage passes on what the check throws without
// turning it into an error of its own.
struct RefusedByCheck : std::exception {};

TEST_F(PackageOpeningTest, HeaderCheckRunsAfterTheSignatureAndBeforeDecryption) {
  // The counter runs through the whole test: 1 after the refusing check, still 1 after the bad
  // signature, 2 after the accepting check.
  int calls = 0;
  AuthenticatedHeader seen;
  const HeaderCheck refuse = [&](const AuthenticatedHeader& header) {
    ++calls;
    seen = header;
    throw RefusedByCheck();
  };
  // Refused by the check even with a key that could not decrypt.
  EXPECT_THROW(openMessage(package, device(0x22).encPrivate, inputs.sender.signPublic, refuse),
               RefusedByCheck);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, packageHeaderReference(package));

  // Not called when the signature fails.
  EXPECT_THROW(openMessage(package, recipient.encPrivate, ed25519PublicKey(filled(32, 0x0d)), refuse),
               OpenError);
  EXPECT_EQ(calls, 1);

  const HeaderCheck accept = [&](const AuthenticatedHeader&) { ++calls; };
  EXPECT_EQ(openWith(package, accept).semanticJSON, inputs.semanticJSON);
  EXPECT_EQ(calls, 2);
}

// The returned header is a claim, whatever its type is called: the forged epoch 42 comes back as
// read. Code that acts on it must still open the package, which refuses the same bytes.
TEST_F(PackageOpeningTest, HeaderReferenceDoesNotCheckTheSignature) {
  CBOR::Map map = decodedMap(package);
  map[19] = CBOR::bytes(filled(64, 0));
  map[6] = CBOR::uint(42);
  const Bytes forged = encodedMap(map);
  const AuthenticatedHeader header = packageHeaderReference(forged);
  EXPECT_EQ(header.rosterEpoch, 42u);
  EXPECT_EQ(header.recipientDeviceID, recipient.deviceID);
  EXPECT_EQ(header.senderDeviceID, inputs.sender.deviceID);
  EXPECT_EQ(refusal(forged), "signatureInvalid");
}

}  // namespace
}  // namespace CorvaneRaveded::WireCrypto
