/*
 * Checks the parts a sealed package is made of and then the whole package against stored reference
 * bytes. Labels, key ids, idempotency keys, body padding and header fields are tested one by one
 * with fixed inputs. The last test joins them: a JSON body is padded, sealed with fixed keys and
 * nonces, compared byte for byte with the reference, and the reference is opened again. No
 * randomness is used, because a single different byte of filler or key would change the result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/PackageOpening.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "WirePackageFixtures.hpp"

namespace CorvaneRaveded::WireCrypto {
namespace {

using namespace WirePackageFixtures;

// The closing zero keeps one label from being the start of another, since the texts themselves
// contain no zero byte. A changed label changes each value computed with it, so the texts are
// written out here instead of being derived.
TEST(SealedPackageLabelsTest, EachLabelIsItsTextFollowedByOneZeroByte) {
  const struct {
    const Bytes& label;
    std::string text;
  } cases[] = {
      {keyIDLabel(), "CORVANE-KEY-ID-V1"},
      {bodyLabel(), "CORVANE-BODY-V1"},
      {kdfSaltLabel(), "CORVANE-KDF-SALT-V1"},
      {kekLabel(), "CORVANE-KEK-V1"},
      {wrapLabel(), "CORVANE-WRAP-V1"},
      {signatureLabel(), "CORVANE-SIGNATURE-V1"},
      {identitySelfLabel(), "CORVANE-IDENTITY-SELF-V1"},
      {identityRotateLabel(), "CORVANE-IDENTITY-ROTATE-V1"},
      {idempotencyLabel(), "CORVANE-IDEMPOTENCY-V1"},
  };
  for (const auto& c : cases) {
    Bytes expected = bytesOf(c.text);
    expected.push_back(0);
    EXPECT_EQ(c.label, expected) << c.text;
  }
}

// The same 32 key bytes, 00 to 1F, give two different ids, which shows that the algorithm is part
// of what is hashed. An id is 16 bytes, or 32 hex digits.
TEST(SealedPackageKeyIDTest, MatchesReferenceValuesAndSeparatesAlgorithms) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(Hex::encode(keyID(keyAlgorithmX25519, key)), "84ab120b6ddbc8badf79280ea9db0b2f");
  EXPECT_EQ(Hex::encode(keyID(keyAlgorithmEd25519, key)), "6a5e5e3cc61d765d068d7afa4e764ae7");
}

TEST(SealedPackageIdempotencyKeyTest, IsUnpaddedURLSafeBase64OfTheLabelledDigest) {
  // Four different fill bytes, so that two swapped arguments would produce another key.
  const std::string key =
      idempotencyKey(filled(16, 0x11), filled(16, 0x22), filled(16, 0x33), filled(16, 0x44));
  EXPECT_EQ(key, "CgfrU3alJuPPavEbeitNLP8gKQdNvomip5YNPXajTZQ");
  // Many digests, so that "+", "/" and "=" would have appeared in standard Base64.
  for (std::uint8_t i = 0; i < 64; ++i) {
    const std::string k = idempotencyKey(filled(16, i), filled(16, 1), filled(16, 2), filled(16, 3));
    // 32 bytes are 256 bits, and at 6 bits a character that needs 43 characters; padded Base64
    // would add one "=" to reach 44.
    EXPECT_EQ(k.size(), 43u);
    EXPECT_EQ(k.find_first_of("+/="), std::string::npos) << k;
  }
}

// The bucket must hold a 4-byte length and the JSON. 1020 bytes plus 4 fill 1024 exactly, while
// 1021 plus 4 is 1025 and moves up to 4096. The rows stand on both sides of such edges.
TEST(SealedPackagePaddingTest, PadsToTheSmallestBucketThatHoldsLengthAndJSON) {
  const struct {
    std::size_t jsonBytes;
    std::size_t bucket;
  } cases[] = {
      {0, 1024},          {1020, 1024},        {1021, 4096},         {4092, 4096},
      {4093, 16384},      {16380, 16384},      {16381, 65536},       {65532, 65536},
      {65533, 196608},    {196604, 196608},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jsonBytes);
    const Bytes json(c.jsonBytes, 'x');
    std::size_t asked = 0;
    int calls = 0;
    // The filler records what it was asked for, so the test sees the requested length as well as
    // the padded result.
    const Bytes padded = padBody(json, [&](std::size_t n) {
      asked = n;
      ++calls;
      return vectorFiller(n);
    });
    // Stops the test on a wrong size, because the lines below index into the buffer.
    ASSERT_EQ(padded.size(), c.bucket);
    EXPECT_EQ(calls, 1);  // also when nothing is left to fill
    // For 1021 JSON bytes this is 4096 - 4 - 1021 = 3071 bytes of filler.
    EXPECT_EQ(asked, c.bucket - 4 - c.jsonBytes);
    // The length stands in the first four bytes, highest byte first.
    const std::uint32_t length = (std::uint32_t{padded[0]} << 24) | (std::uint32_t{padded[1]} << 16) |
                                 (std::uint32_t{padded[2]} << 8) | padded[3];
    EXPECT_EQ(length, c.jsonBytes);
    EXPECT_EQ(Bytes(padded.begin() + 4, padded.begin() + 4 + c.jsonBytes), json);
    const auto stripped = unpadBody(padded);
    ASSERT_TRUE(stripped.has_value());
    EXPECT_EQ(stripped->size(), c.jsonBytes);
  }
}

// An empty body is still padded to a full bucket: the length is zero and the remaining 1020 bytes
// are filler.
TEST(SealedPackagePaddingTest, EmptyJSONIsFourZeroBytesThenFiller) {
  const Bytes padded = padBody({}, vectorFiller);
  ASSERT_EQ(padded.size(), 1024u);
  EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 4), Bytes(4, 0));
  EXPECT_EQ(Bytes(padded.begin() + 4, padded.end()), vectorFiller(1020));
}

// Both faults must surface as a PaddingError: a body over the limit, and a filler that returns
// more or fewer bytes than requested.
TEST(SealedPackagePaddingTest, RefusesTooLargeBodiesAndFillersOfTheWrongLength) {
  EXPECT_THROW(
      {
        try {
          padBody(Bytes(maxSemanticBytes + 1, 'x'), vectorFiller);
        } catch (const PaddingError& e) {
          EXPECT_EQ(e, PaddingError::bodyTooLarge());
          // Thrown again after the case has been compared, since EXPECT_THROW has to see the
          // exception leave the block.
          throw;
        }
      },
      PaddingError);
  for (const int skew : {-1, 1}) {
    try {
      // For the two bytes "{}" the request is 1024 - 4 - 2 = 1018, so the filler returns 1017 and
      // then 1019. Adding -1 to the unsigned size wraps around to one less.
      padBody(bytesOf("{}"), [skew](std::size_t n) { return Bytes(n + skew, 0); });
      ADD_FAILURE() << "a filler off by " << skew << " was accepted";
    } catch (const PaddingError& e) {
      EXPECT_EQ(e.errorCase(), PaddingError::Case::fillerLengthMismatch);
    }
  }
  // The filler's own failure passes through unchanged.
  EXPECT_THROW(padBody(bytesOf("{}"), [](std::size_t) -> Bytes { throw RandomError::csprngFailed(); }),
               RandomError);
}

// The reference package depends on this filler giving the same bytes in each run. A shorter
// request must be the start of a longer one, so the length asked for does not alter the bytes.
TEST(SealedPackagePaddingTest, VectorFillerIsStableAndPrefixConsistent) {
  EXPECT_TRUE(vectorFiller(0).empty());
  EXPECT_EQ(vectorFiller(300), vectorFiller(300));
  const Bytes longer = vectorFiller(1000);
  EXPECT_EQ(Bytes(longer.begin(), longer.begin() + 300), vectorFiller(300));
  EXPECT_NE(longer[0], longer[1]);  // not a constant run
}

// unpadBody reports bad input through an empty result and does not throw. It must check the total
// size against the buckets and the stored length against the room after the prefix.
TEST(SealedPackagePaddingTest, StrippingRefusesNonBucketsAndLengthsBeyondThePlaintext) {
  // The stored length is 0 and would be acceptable; the size of 2000 alone is the fault.
  Bytes odd(2000, 0);
  EXPECT_FALSE(unpadBody(odd).has_value());
  // The size is a valid bucket, but the stored length of 5000 exceeds the 4092 bytes that follow
  // the prefix.
  Bytes beyond(4096, 0);
  beyond[2] = 0x13;  // 4096 + 904 = 5000
  beyond[3] = 0x88;
  EXPECT_FALSE(unpadBody(beyond).has_value());
  Bytes exact(1024, 0);
  exact[2] = 0x03;  // 1020: the JSON fills the bucket
  exact[3] = 0xfc;
  ASSERT_TRUE(unpadBody(exact).has_value());
  EXPECT_EQ(unpadBody(exact)->size(), 1020u);
  exact[3] = 0xfd;  // 1021: one byte too many
  EXPECT_FALSE(unpadBody(exact).has_value());
  EXPECT_FALSE(unpadBody({}).has_value());
}

// Fixes which map keys the header writes. Key 10 is not among them, and the suite is set to 1
// without being passed in.
TEST(SealedPackageHeaderTest, CommonFieldsAreTheTwelveHeaderEntries) {
  const Header header(filled(16, 1), filled(16, 2), filled(16, 3), filled(16, 4), 9, filled(32, 5),
                      100, 200, filled(32, 6), filled(12, 7));
  EXPECT_EQ(header.suite, 1u);
  const CBOR::Map fields = header.commonFields();
  std::vector<std::uint64_t> keys;
  for (const auto& [key, value] : fields) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}));
  EXPECT_EQ(fields.at(0), CBOR::uint(1));
  EXPECT_EQ(fields.at(6), CBOR::uint(9));
  EXPECT_EQ(fields.at(12), CBOR::bytes(filled(12, 7)));
  EXPECT_EQ(encodeHeader(header), CBOR::map(fields).encoded());
}

// The stream operator reads up to the first white space, so a final newline does no harm, but the
// hex must stand in one unbroken run.
Bytes readVector() {
  std::ifstream file(std::string(CORVANE_TEST_DATA_DIR) + "/sealed-package-vector.hex");
  std::string text;
  file >> text;
  return Hex::decode(text).value();
}

// The reference package was written by an independent implementation of the format from the same
// fixed inputs; sealing must reproduce it byte for byte and opening must read it.
TEST(SealedPackageVectorTest, SealMessageReproducesTheReferencePackage) {
  const Bytes json = bytesOf(R"({"hello":"world"})");
  const Bytes ephemeralPrivate = filled(32, 0x07);
  const Bytes recipientPrivate = filled(32, 0x08);
  // Derived from the private key, so that the package sealed here can be opened with that same key
  // below.
  const Bytes recipientPublic = x25519PublicKey(recipientPrivate);
  const Bytes signingKey = filled(32, 0x0c);
  const Header header(filled(16, 0x01), filled(16, 0x02), filled(16, 0x03),
                      keyID(keyAlgorithmEd25519, ed25519PublicKey(signingKey)), 7, filled(32, 0x04),
                      1700000000, 1700259200, x25519PublicKey(ephemeralPrivate), filled(12, 0x05));
  const SealResult result =
      sealMessage(header, padBody(json, vectorFiller), filled(32, 0x06), ephemeralPrivate,
                  recipientPublic, keyID(keyAlgorithmX25519, recipientPublic), filled(16, 0x09),
                  filled(16, 0x0a), filled(12, 0x0b), signingKey);
  const Bytes expected = readVector();
  // Compared as hex text so that a failure prints something readable.
  EXPECT_EQ(Hex::encode(result.package), Hex::encode(expected));
  EXPECT_EQ(Hex::encode(result.packageSHA256),
            "6943480bc776f5ff91e6d643de13e6f23f3be5a37a4c212ae50d5f2d89a9802a");
  // Key 19 is the signature. Removing it and encoding the map again must give exactly the unsigned
  // package returned by sealing.
  CBOR::Map withoutSignature = decodedMap(result.package);
  withoutSignature.erase(19);
  EXPECT_EQ(result.unsignedPackage, encodedMap(withoutSignature));
  // The ids come from two places: 03 and 02 from the header, 09 and 0a from the arguments of
  // sealMessage. The order here is the one the key is computed in, not the order in which they
  // were passed.
  EXPECT_EQ(result.idempotencyKey,
            idempotencyKey(filled(16, 0x03), filled(16, 0x09), filled(16, 0x02), filled(16, 0x0a)));

  // Opens the stored package and not the one just sealed, so reading is checked on its own even
  // when sealing goes wrong.
  const OpenResult opened = openMessage(expected, recipientPrivate, ed25519PublicKey(signingKey));
  EXPECT_EQ(opened.semanticJSON, json);
  EXPECT_EQ(opened.rosterEpoch, 7u);
  EXPECT_EQ(opened.deliveryID, filled(16, 0x0a));
}

}  // namespace
}  // namespace CorvaneRaveded::WireCrypto
