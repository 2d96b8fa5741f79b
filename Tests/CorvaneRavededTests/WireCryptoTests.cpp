/*
 * Runs the WireCrypto functions against published test vectors and then against altered or wrongly
 * sized input. Known-answer tests fix the exact output bytes, round trips such as seal followed by
 * open tie pairs of functions together, and refusal tests fix which error comes back.
 * expectCryptoCase carries the refusal checks for CryptoError, whereas verify is expected to
 * answer false instead of throwing. The tests share constant vectors but no mutable state, so
 * their order does not matter. One test needs the openssl command and skips itself without it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "RavededTestSupport.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace CorvaneRaveded {
namespace {

using RavededTesting::hexBytes;

// Both ends are included, so counting(0xb0, 0xff) gives 80 bytes. The counter is an int because an
// 8-bit one would wrap from 255 to 0 and never get past a last value of 0xff.
Bytes counting(std::uint8_t first, std::uint8_t last) {
  Bytes bytes;
  for (int value = first; value <= last; ++value) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

// Passes when the operation throws a CryptoError with the expected case. A normal return is
// recorded as a non-fatal failure, so the caller's loop goes on to its next length. An exception
// of another type is not caught here and fails the running test through GoogleTest.
void expectCryptoCase(const std::function<void()>& operation, WireCrypto::CryptoError::Case expected) {
  try {
    operation();
    ADD_FAILURE() << "no error";
  } catch (const WireCrypto::CryptoError& error) {
    EXPECT_EQ(error.errorCase(), expected) << error.what();
  }
}

// MARK: Random bytes

TEST(WireCryptoTest, SecureRandomGivesTheCountAskedFor) {
  // Asking for zero bytes is a valid request with an empty result, not an error.
  EXPECT_TRUE(WireCrypto::secureRandom(0).empty());
  std::set<Bytes> seen;
  for (const std::size_t count : {12u, 16u, 32u, 1000u}) {
    const Bytes bytes = WireCrypto::secureRandom(count);
    EXPECT_EQ(bytes.size(), count);
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 4u);
  // Two independent 32-byte draws agree by chance with probability 2^-256, so equality here means
  // the generator repeats itself.
  EXPECT_NE(WireCrypto::secureRandom(32), WireCrypto::secureRandom(32));
}

// MARK: SHA-256

TEST(WireCryptoTest, SHA256KnownAnswers) {
  // FIPS 180-2 examples.
  EXPECT_EQ(Hex::encode(WireCrypto::sha256(Bytes{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Three bytes fit into a single 64-byte block together with their padding.
  EXPECT_EQ(Hex::encode(WireCrypto::sha256(bytesOf("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This message has 56 bytes. With the 0x80 marker and the 8-byte length it needs 65, so the
  // padding spills into a second block.
  EXPECT_EQ(Hex::encode(WireCrypto::sha256(bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(WireCryptoTest, HMACSHA256RFC4231Vectors) {
  // Test cases 1 and 2; test case 6 has a key longer than the block.
  EXPECT_EQ(Hex::encode(WireCrypto::hmacSHA256(Bytes(20, 0x0b), bytesOf("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex::encode(WireCrypto::hmacSHA256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // HMAC first hashes a key longer than the 64-byte block, so these 131 bytes are replaced by
  // their 32-byte digest.
  EXPECT_EQ(Hex::encode(WireCrypto::hmacSHA256(Bytes(131, 0xaa),
                                               bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key with an empty message is accepted and still gives a full-length tag.
  EXPECT_EQ(WireCrypto::hmacSHA256(Bytes{}, Bytes{}).size(), 32u);
}

// MARK: Ed25519

struct Ed25519Vector {
  // The 32-byte private seed as 64 hex digits, not the 64-byte form that has the public key
  // appended.
  const char* secret;
  const char* publicKey;
  // Hex as well, so "72" is the single byte 0x72 and "" is the empty message.
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Ed25519Vector ed25519Vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
     "0d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
     "27beceea1ec40a"},
};

// Ed25519 signing is deterministic, which is why the signature can be compared byte for byte with
// the published one and not merely verified.
TEST(WireCryptoTest, Ed25519RFC8032Vectors) {
  for (const auto& vector : ed25519Vectors) {
    SCOPED_TRACE(vector.publicKey);
    const Bytes secret = hexBytes(vector.secret);
    const Bytes publicKey = hexBytes(vector.publicKey);
    const Bytes message = hexBytes(vector.message);
    const Bytes signature = hexBytes(vector.signature);
    EXPECT_EQ(WireCrypto::ed25519PublicKey(secret), publicKey);
    EXPECT_EQ(WireCrypto::sign(message, secret), signature);
    EXPECT_TRUE(WireCrypto::verify(signature, message, publicKey));

    // Appending a byte also works for the first vector, whose empty message has no byte to flip.
    Bytes otherMessage = message;
    otherMessage.push_back(0);
    EXPECT_FALSE(WireCrypto::verify(signature, otherMessage, publicKey));
  }
}

// Each call spoils one input of a triple that verifies in the vector test above. The answer has to
// be false even for wrong lengths, because an exception would fail the test.
TEST(WireCryptoTest, Ed25519VerifyAnswersFalseForEveryDefect) {
  const auto& vector = ed25519Vectors[1];
  const Bytes publicKey = hexBytes(vector.publicKey);
  const Bytes message = hexBytes(vector.message);
  const Bytes signature = hexBytes(vector.signature);
  Bytes flipped = signature;
  // The last signature byte goes from 0x00 to 0x01, which adds 2^248 to the little-endian scalar
  // in the second half. The scalar stays below the group order, so the signature equation itself
  // has to fail, not a range check.
  flipped[63] ^= 0x01;
  const Bytes shortKey(publicKey.begin(), publicKey.end() - 1);
  // The first 32 of these 33 bytes are still the right key, so a verifier that ignored the surplus
  // would accept it.
  Bytes longKey = publicKey;
  longKey.push_back(0);
  // A y-coordinate at or above the field prime is not a point encoding.
  const Bytes notAPoint = hexBytes("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");

  EXPECT_FALSE(WireCrypto::verify(flipped, message, publicKey));
  EXPECT_FALSE(WireCrypto::verify(Bytes(signature.begin(), signature.end() - 1), message, publicKey));
  EXPECT_FALSE(WireCrypto::verify(signature, message, shortKey));
  EXPECT_FALSE(WireCrypto::verify(signature, message, longKey));
  EXPECT_FALSE(WireCrypto::verify(signature, message, Bytes{}));
  EXPECT_FALSE(WireCrypto::verify(signature, message, notAPoint));
  // A well-formed key from another vector: the sizes and encoding are right, and just the owner is
  // wrong.
  EXPECT_FALSE(WireCrypto::verify(signature, message, hexBytes(ed25519Vectors[0].publicKey)));
}

// Unlike verify, sign reports a bad key by throwing. The lengths sit one byte either side of 32,
// plus an empty key and the 64-byte form used by some other libraries.
TEST(WireCryptoTest, Ed25519SigningRefusesKeysOfAnotherSize) {
  for (const std::size_t length : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(length);
    expectCryptoCase([&] { WireCrypto::sign(bytesOf("m"), Bytes(length, 1)); },
                                              WireCrypto::CryptoError::Case::incorrectKeySize);
  }
}

// The signatures made here must satisfy a verifier that shares no code with ours.
TEST(WireCryptoTest, Ed25519SignatureVerifiesWithTheOpenSSLCommandLine) {
  // The shell returns a non-zero status when it cannot find the command. The skip leaves the test
  // here, before a directory or key is created.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl command not installed";
  const CorvaneTesting::TemporaryDirectory temporary{"corvane-ed25519"};
  const std::filesystem::path& directory = temporary.path();
  // The stream is closed when the lambda returns, so the bytes are on disk before openssl opens
  // the file. Binary mode keeps them unchanged.
  const auto writeFile = [&](const char* name, const Bytes& bytes) {
    std::ofstream file(directory / name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };

  const DeviceAuthKeyPair pair;
  const Bytes message = bytesOf("signed by the device-auth key");
  // SubjectPublicKeyInfo of an Ed25519 key (RFC 8410): fixed prefix, then the raw key.
  Bytes publicKeyDER = hexBytes("302a300506032b6570032100");
  // The 12-byte prefix has the lengths of its contents built in, so it fits a 32-byte raw key and
  // no other size; the file ends up 44 bytes long.
  append(publicKeyDER, pair.publicKey().raw);
  writeFile("public.der", publicKeyDER);
  writeFile("message.bin", message);
  writeFile("signature.bin", pair.sign(message));
  Bytes otherMessage = message;
  // Flipping one bit keeps the length the same, so the two message files differ in content alone.
  otherMessage.back() ^= 0x01;
  writeFile("other.bin", otherMessage);

  // Returns the exit status of openssl. The message file is the one thing that varies; key and
  // signature stay the same. The -rawin option hands over the message itself instead of a digest.
  const auto verifyCommand = [&](const char* messageFile) {
    const std::string command = "openssl pkeyutl -verify -pubin -keyform DER -inkey " +
                                (directory / "public.der").string() + " -rawin -in " +
                                (directory / messageFile).string() + " -sigfile " +
                                (directory / "signature.bin").string() + " >/dev/null 2>&1";
    return std::system(command.c_str());
  };
  EXPECT_EQ(verifyCommand("message.bin"), 0);
  // A non-zero status could also come from a command that failed to run. The success just above
  // rules that out, so this one is a refusal of the message.
  EXPECT_NE(verifyCommand("other.bin"), 0);
}

// MARK: X25519

TEST(WireCryptoTest, X25519RFC7748Vectors) {
  // Section 5.2: scalar multiplication of a given u-coordinate.
  EXPECT_EQ(Hex::encode(WireCrypto::sharedSecret(
                hexBytes("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                hexBytes("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // The last byte of this u-coordinate is 0x93, with its top bit set. X25519 ignores that bit, so
  // code that fails to mask it gets another result.
  EXPECT_EQ(Hex::encode(WireCrypto::sharedSecret(
                hexBytes("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                hexBytes("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

  // Section 6.1: the Diffie-Hellman exchange of Alice and Bob.
  const Bytes alicePrivate = hexBytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bobPrivate = hexBytes("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // The public keys are derived here and compared with the published ones, so the exchange below
  // covers derivation and agreement together.
  const Bytes alicePublic = WireCrypto::x25519PublicKey(alicePrivate);
  const Bytes bobPublic = WireCrypto::x25519PublicKey(bobPrivate);
  EXPECT_EQ(Hex::encode(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex::encode(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(Hex::encode(WireCrypto::sharedSecret(alicePrivate, bobPublic)), shared);
  EXPECT_EQ(Hex::encode(WireCrypto::sharedSecret(bobPrivate, alicePublic)), shared);
}

TEST(WireCryptoTest, X25519RefusesWrongSizesAndLowOrderPeers) {
  const Bytes key = WireCrypto::secureRandom(32);
  using Case = WireCrypto::CryptoError::Case;
  // The private key comes first and the peer's public key second. Both lengths are checked, and
  // both give the same error case.
  expectCryptoCase([&] { WireCrypto::sharedSecret(Bytes(31, 1), key); },
                                            Case::incorrectKeySize);
  expectCryptoCase([&] { WireCrypto::sharedSecret(key, Bytes(33, 1)); },
                                            Case::incorrectKeySize);
  // A peer key of small order gives the all-zero secret; the agreement must fail, not return it.
  expectCryptoCase([&] { WireCrypto::sharedSecret(key, Bytes(32, 0)); },
                                            Case::underlyingCryptoFailure);
  // Coordinates are little-endian, so this is u = 1, another point of small order. Clamped private
  // keys are multiples of 8, which takes such points to the all-zero result whatever the random
  // key is.
  Bytes one(32, 0);
  one[0] = 1;
  expectCryptoCase([&] { WireCrypto::sharedSecret(key, one); },
                                            Case::underlyingCryptoFailure);
}

// MARK: HKDF-SHA256

TEST(WireCryptoTest, KEKIsHKDFSHA256RFC5869) {
  struct HKDFVector {
    const char* name;
    Bytes inputKeyingMaterial;
    Bytes salt;
    Bytes info;
    const char* okmPrefix;  // the first 32 bytes of the vector's output
  };
  // The published outputs are longer than 32 bytes, but HKDF output of a shorter length is a
  // prefix of the longer one, so comparing the start is enough. Test case 2 has an 80-byte salt,
  // which as the HMAC key exceeds the 64-byte block.
  const std::vector<HKDFVector> vectors = {
      {"test case 1", Bytes(22, 0x0b), counting(0x00, 0x0c), counting(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      {"test case 2", counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
      {"test case 3 (empty salt and info)", Bytes(22, 0x0b), Bytes{}, Bytes{},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
  };
  for (const auto& vector : vectors) {
    SCOPED_TRACE(vector.name);
    const Bytes okm = WireCrypto::kek(vector.inputKeyingMaterial, vector.salt, vector.info);
    EXPECT_EQ(Hex::encode(okm), vector.okmPrefix);
    EXPECT_EQ(WireCrypto::kek(vector.inputKeyingMaterial, vector.salt, vector.info), okm);
  }
  // With key material and salt equal, the info string alone must separate the derived keys.
  EXPECT_NE(WireCrypto::kek(Bytes(32, 1), Bytes{}, bytesOf("a")), WireCrypto::kek(Bytes(32, 1), Bytes{}, bytesOf("b")));
  EXPECT_EQ(WireCrypto::kek(Bytes{}, Bytes{}, Bytes{}).size(), 32u);
}

// MARK: ChaCha20-Poly1305

const Bytes rfcKey = counting(0x80, 0x9f);
// Twelve bytes, the nonce length that seal and open accept. The size tests below reuse this nonce
// and rfcKey wherever they need a valid partner for a bad argument.
const Bytes rfcNonce = hexBytes("070000004041424344454647");
const Bytes rfcAAD = hexBytes("50515253c0c1c2c3c4c5c6c7");
const std::string rfcPlaintext =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
const std::string rfcCiphertext =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905"
    "d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116";
const std::string rfcTag = "1ae10b594f09e26a7e902ecbd0600691";

TEST(WireCryptoTest, ChaCha20Poly1305RFC8439Vector) {
  // Section 2.8.2.
  const Bytes sealed = WireCrypto::seal(bytesOf(rfcPlaintext), rfcKey, rfcNonce, rfcAAD);
  // Fixes the layout of a sealed box: 114 bytes of ciphertext followed by the 16-byte tag, with
  // the nonce left out. Callers must therefore keep or send the nonce themselves.
  EXPECT_EQ(Hex::encode(sealed), rfcCiphertext + rfcTag);
  EXPECT_EQ(stringOf(WireCrypto::open(sealed, rfcKey, rfcNonce, rfcAAD)), rfcPlaintext);
}

// Seals once, then opens with one thing changed per case. Every change must end in
// authenticationFailure, so the caller cannot tell from the error which input was wrong.
TEST(WireCryptoTest, SealedBoxesOpenOnlyWithEverythingTheSame) {
  const Bytes key = WireCrypto::secureRandom(32);
  const Bytes nonce = WireCrypto::secureRandom(12);
  const Bytes aad = bytesOf("header");

  const Bytes emptyBox = WireCrypto::seal(Bytes{}, key, nonce, aad);
  ASSERT_EQ(emptyBox.size(), 16u);  // only the tag
  EXPECT_TRUE(WireCrypto::open(emptyBox, key, nonce, aad).empty());
  EXPECT_EQ(WireCrypto::seal(bytesOf("hello"), key, nonce, Bytes{}).size(), 5u + 16u);

  // Five bytes of ciphertext and 16 of tag. Index 0 below therefore hits the ciphertext and back()
  // hits the tag.
  const Bytes box = WireCrypto::seal(bytesOf("hello"), key, nonce, aad);
  Bytes otherAAD = aad;
  otherAAD[0] ^= 0x01;
  Bytes otherKey = key;
  otherKey[31] ^= 0x01;
  Bytes otherNonce = nonce;
  otherNonce[0] ^= 0x01;
  Bytes tamperedCipher = box;
  tamperedCipher[0] ^= 0x01;
  Bytes tamperedTag = box;
  tamperedTag.back() ^= 0x01;

  struct OpenCase {
    const char* name;
    Bytes box, key, nonce, aad;
  };
  // The last case keeps exactly 16 bytes. That is long enough to pass the length check, so it must
  // fail authentication instead of being reported as too short. The case before it shows that the
  // tag covers the additional data even when there is no ciphertext.
  const std::vector<OpenCase> refused = {
      {"additional data changed", box, key, nonce, otherAAD},
      {"additional data dropped", box, key, nonce, Bytes{}},
      {"key changed", box, otherKey, nonce, aad},
      {"nonce changed", box, key, otherNonce, aad},
      {"ciphertext changed", tamperedCipher, key, nonce, aad},
      {"tag changed", tamperedTag, key, nonce, aad},
      {"empty box with other data", emptyBox, key, nonce, otherAAD},
      {"box truncated to a tag", Bytes(box.end() - 16, box.end()), key, nonce, aad},
  };
  for (const auto& testCase : refused) {
    SCOPED_TRACE(testCase.name);
    expectCryptoCase(
        [&] { WireCrypto::open(testCase.box, testCase.key, testCase.nonce, testCase.aad); },
        WireCrypto::CryptoError::Case::authenticationFailure);
  }
}

// A box holds at least the 16-byte tag, so 15 is the longest input refused here. This refusal has
// its own type, AEADError, separate from CryptoError.
TEST(WireCryptoTest, OpenRefusesShortInputBeforeAnythingElse) {
  for (const std::size_t length : {0u, 1u, 15u}) {
    SCOPED_TRACE(length);
    // Even with a key and nonce of the wrong size, the short input is what is reported.
    EXPECT_THROW(WireCrypto::open(Bytes(length, 0), Bytes(3, 0), Bytes(3, 0), Bytes{}), WireCrypto::AEADError);
    // The same lengths with a valid key and nonce; catching the error gives access to its case and
    // text, which EXPECT_THROW does not.
    try {
      WireCrypto::open(Bytes(length, 0), rfcKey, rfcNonce, Bytes{});
    } catch (const WireCrypto::AEADError& error) {
      EXPECT_EQ(error.errorCase(), WireCrypto::AEADError::Case::inputShorterThanTag);
      EXPECT_STREQ(error.what(), "inputShorterThanTag");
    }
  }
}

TEST(WireCryptoTest, AEADRefusesKeysAndNoncesOfAnotherSize) {
  using Case = WireCrypto::CryptoError::Case;
  // Twenty bytes are more than a tag, so open gets past its length check and reaches the key and
  // nonce checks.
  const Bytes box(20, 0);
  for (const std::size_t length : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(length);
    expectCryptoCase([&] { WireCrypto::seal(Bytes{}, Bytes(length, 1), rfcNonce, Bytes{}); },
                                              Case::incorrectKeySize);
    expectCryptoCase([&] { WireCrypto::open(box, Bytes(length, 1), rfcNonce, Bytes{}); },
                                              Case::incorrectKeySize);
  }
  // A bad nonce is reported as a parameter size, distinct from a bad key. The lengths 8 and 24
  // belong to other ChaCha20 variants and must not be taken for this one.
  for (const std::size_t length : {0u, 8u, 11u, 13u, 24u}) {
    SCOPED_TRACE(length);
    expectCryptoCase([&] { WireCrypto::seal(Bytes{}, rfcKey, Bytes(length, 1), Bytes{}); },
                                              Case::incorrectParameterSize);
    expectCryptoCase([&] { WireCrypto::open(box, rfcKey, Bytes(length, 1), Bytes{}); },
                                              Case::incorrectParameterSize);
  }
}

// The errors are built directly, without running an operation. Their texts match the enumerator
// names, so renaming a case means changing its string too.
TEST(WireCryptoTest, ErrorsNameTheirCases) {
  EXPECT_STREQ(WireCrypto::RandomError::csprngFailed().what(), "csprngFailed");
  EXPECT_STREQ(WireCrypto::CryptoError(WireCrypto::CryptoError::Case::authenticationFailure).what(),
               "authenticationFailure");
  EXPECT_STREQ(WireCrypto::CryptoError(WireCrypto::CryptoError::Case::incorrectKeySize).caseName(), "incorrectKeySize");
}

}  // namespace
}  // namespace CorvaneRaveded
