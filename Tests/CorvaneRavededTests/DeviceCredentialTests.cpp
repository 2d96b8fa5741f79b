/*
 * Pins down the text and key formats that device credentials rest on: strict hex and Base64, key
 * ids per purpose, Ed25519 signing, and secrets that stay out of printed output. Expected values
 * come from published RFC vectors or from ids computed independently, so an encoder and decoder
 * that err in the same way are still caught. The codecs are checked first, and the key tests then
 * use them to build and compare keys. The last test runs a separate probe program and expects the
 * same ids as the in-process key id test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "RavededTestSupport.hpp"

namespace CorvaneRaveded {
namespace {

using RavededTesting::hexBytes;

// Goes through operator<<, so a test sees the text that a log stream would receive.
template <typename T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// RFC 8032, section 7.1, test 1.
constexpr std::string_view rfcSecret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
// The public half of rfcSecret. The fixed key ids below, in the key id test and the probe test,
// were computed over these bytes, so a new value here needs new ids there.
constexpr std::string_view rfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// MARK: Hex

TEST(HexTest, EncodesTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(Hex::encode(Bytes{0x00, 0x0a, 0xff}), "000aff");
  EXPECT_EQ(Hex::encode(Bytes{}), "");
  // Holds each byte value once. The counter is an int because an eight-bit one would wrap from 255
  // to 0 and never end the loop.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(Hex::decode(Hex::encode(all)), all);
}

TEST(HexTest, DecodesOnlyCanonicalLowerCaseText) {
  struct DecodeCase {
    std::string text;
    std::optional<Bytes> expected;
  };
  // Signs, blanks and a 0x prefix are listed because common number parsers accept them. The last
  // row passes its length, 2, so that the NUL stays in the string; without it the text would end
  // at "0" and only test an odd length.
  const std::vector<DecodeCase> cases = {
      {"", Bytes{}},
      {"00ff", Bytes{0x00, 0xff}},
      {"0123456789abcdef", Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {"0A", std::nullopt},
      {"abc", std::nullopt},
      {"+f", std::nullopt},
      {"-f", std::nullopt},
      {"0g", std::nullopt},
      {" 0", std::nullopt},
      {"00 ", std::nullopt},
      {"0x00", std::nullopt},
      {std::string("0\0", 2), std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    // Empty text decodes to an engaged optional holding no bytes, which is not equal to nullopt,
    // so success and refusal stay distinct.
    EXPECT_EQ(Hex::decode(testCase.text), testCase.expected);
  }
}

// MARK: CanonicalBase64

TEST(CanonicalBase64Test, EncodesPaddedStandardBase64) {
  // RFC 4648, section 10.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(CanonicalBase64::encode(bytesOf(plain)), encoded);
    // Empty input encodes to empty text, but decode refuses empty text, so that row has no way
    // back.
    if (!plain.empty()) {
      EXPECT_EQ(CanonicalBase64::decode(encoded), bytesOf(plain));
    }
  }
  // Reaches both symbols of the standard alphabet: the bits 111110 111111 1111, filled up with 00,
  // are 62, 63 and 60, which are '+', '/' and '8'.
  EXPECT_EQ(CanonicalBase64::encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(CanonicalBase64Test, DecodesOnlyTheCanonicalText) {
  struct DecodeCase {
    std::string text;
    std::optional<Bytes> expected;
  };
  // In "AB==" the B is 000001: its top two bits finish the byte and the low four are spare, so a
  // lax decoder would read 0x00, the same as "AA==". In "AAF=" the F is 000101, where the low two
  // bits are spare; "AAE=" has 000100 there and passes.
  const std::vector<DecodeCase> cases = {
      {"AA==", Bytes{0x00}},
      {"+/8=", Bytes{0xfb, 0xff}},
      {"", std::nullopt},
      {"AB==", std::nullopt},        // spare bits set
      {"AAE=", Bytes{0x00, 0x01}},
      {"AAF=", std::nullopt},        // spare bits set
      {"AA", std::nullopt},          // fill missing
      {"AA=", std::nullopt},
      {"AA===", std::nullopt},       // surplus fill
      {"AAA==", std::nullopt},
      {"A===", std::nullopt},
      {"====", std::nullopt},
      {"AA==AA==", std::nullopt},    // fill inside
      {"AA\n==", std::nullopt},      // line break
      {"Zm9v\n", std::nullopt},
      {" Zm9v", std::nullopt},
      {"Zm9v-_==", std::nullopt},    // URL-safe alphabet
      {"Zm9", std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    EXPECT_EQ(CanonicalBase64::decode(testCase.text), testCase.expected);
  }
}

// Covers all three remainders modulo 3, thus each form of padding, and texts of up to 96
// characters, long enough to expose an encoder that breaks lines at 64 or 76. It starts at 1
// because decode refuses empty text.
TEST(CanonicalBase64Test, EveryLengthRoundTrips) {
  Bytes bytes;
  for (int length = 1; length <= 70; ++length) {
    bytes.push_back(static_cast<std::uint8_t>(length * 37));
    EXPECT_EQ(CanonicalBase64::decode(CanonicalBase64::encode(bytes)), bytes) << length;
  }
}

// MARK: RedactedSecret

TEST(RedactedSecretTest, NeverPrintsTheSecret) {
  const RedactedSecret secret("token-value");
  EXPECT_EQ(secret.description(), "[redacted]");
  EXPECT_EQ(secret.debugDescription(), "RedactedSecret([redacted])");
  EXPECT_EQ(printed(secret), "[redacted]");
  // PrintToString gives the text GoogleTest shows when an assertion fails, a second way for a
  // secret to reach a log.
  EXPECT_EQ(::testing::PrintToString(secret).find("token-value"), std::string::npos);
  EXPECT_EQ(secret.revealForAuthorization(), "token-value");
  EXPECT_FALSE(secret.isEmpty());
  EXPECT_TRUE(RedactedSecret("").isEmpty());
  EXPECT_EQ(RedactedSecret("same"), RedactedSecret("same"));
  EXPECT_NE(RedactedSecret("same"), RedactedSecret("other"));

  RedactedSecret copy = secret;
  RedactedSecret moved = std::move(copy);
  EXPECT_EQ(moved.revealForAuthorization(), "token-value");
}

// MARK: KeyPurpose

TEST(KeyPurposeTest, ReadsOnlyTheThreeRawValues) {
  EXPECT_EQ(keyPurposeFromRaw(1), KeyPurpose::wireEncrypt);
  EXPECT_EQ(keyPurposeFromRaw(2), KeyPurpose::wireSign);
  EXPECT_EQ(keyPurposeFromRaw(3), KeyPurpose::deviceAuth);
  // The loop variable is an int so that a failure prints a number; a std::uint8_t would be
  // streamed as a character.
  for (const int raw : {0, 4, 5, 128, 255}) EXPECT_FALSE(keyPurposeFromRaw(static_cast<std::uint8_t>(raw))) << raw;
}

// MARK: DeviceAuthPublicKey

TEST(DeviceAuthPublicKeyTest, KeyIDsPerPurpose) {
  // SHA-256("CORVANE-KEY-ID-V1" || 0x00 || purpose || raw), first 16 bytes, computed independently.
  const DeviceAuthPublicKey key(hexBytes(rfcPublic));
  // One raw key yields three different ids because the purpose byte is part of the hashed input.
  EXPECT_EQ(key.keyIDHex(KeyPurpose::wireEncrypt), "e3f42b6cebffd458c990545edec5a5e3");
  EXPECT_EQ(key.keyIDHex(KeyPurpose::wireSign), "1cd9691e5da39b33febe369c90788cc6");
  EXPECT_EQ(key.keyIDHex(KeyPurpose::deviceAuth), "20f9e7e555fc703a7a3f7b76c0ce2fef");
  EXPECT_EQ(key.keyID(KeyPurpose::deviceAuth), hexBytes("20f9e7e555fc703a7a3f7b76c0ce2fef"));
  // No length check: an empty key still has an id.
  EXPECT_EQ(DeviceAuthPublicKey(Bytes{}).keyIDHex(KeyPurpose::deviceAuth), "055efc514bc28d9a931d76f7fc9cdc97");

  // Random keys have no known id, so only the shape is checked: 16 bytes as 32 lower-case digits,
  // leading zeros included.
  for (int i = 0; i < 8; ++i) {
    const std::string id = DeviceAuthKeyPair().publicKey().keyIDHex(KeyPurpose::deviceAuth);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(DeviceAuthPublicKeyTest, ReadsOnlyCanonicalBase64OfThirtyTwoBytes) {
  const Bytes raw = hexBytes(rfcPublic);
  const std::string text = CanonicalBase64::encode(raw);
  const auto key = DeviceAuthPublicKey::fromCanonicalBase64(text);
  EXPECT_EQ(key.raw, raw);
  EXPECT_EQ(key.canonicalBase64(), text);

  std::string spareBits = text;
  spareBits[spareBits.size() - 2] = 'b';  // the last character before "=" carries two spare bits
  // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the text length cannot tell them
  // apart and the decoded size has to be checked. The 'b' in spareBits is 27, binary 011011, whose
  // two low bits should be 00.
  const std::vector<std::string> refused = {
      "",
      CanonicalBase64::encode(Bytes(31, 7)),
      CanonicalBase64::encode(Bytes(33, 7)),
      text.substr(0, text.size() - 1),  // fill missing
      spareBits,
      text + "\n",
      "not base64!",
  };
  for (const auto& candidate : refused) {
    SCOPED_TRACE(candidate);
    try {
      DeviceAuthPublicKey::fromCanonicalBase64(candidate);
      ADD_FAILURE() << "accepted";
    } catch (const DeviceCredentialError& error) {
      EXPECT_EQ(error, DeviceCredentialError::malformedPublicKey());
    }
  }
}

// Wrong lengths and unusable keys must come back as false, not as an exception; a throw inside
// EXPECT_FALSE would fail the test.
TEST(DeviceAuthPublicKeyTest, SignatureChecksNeverRaise) {
  const DeviceAuthKeyPair pair;
  const Bytes message = bytesOf("GET https://relay.example/api/v1/envelopes");
  const Bytes signature = pair.sign(message);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(pair.publicKey().isValidSignature(signature, message));

  Bytes changedMessage = message;
  // Each changed copy differs from the valid input in a single bit, so a check that skipped part
  // of the message or signature at that place would show.
  changedMessage[3] ^= 0x01;
  Bytes changedSignature = signature;
  changedSignature[10] ^= 0x80;
  const Bytes shortSignature(signature.begin(), signature.end() - 1);
  Bytes longSignature = signature;
  longSignature.push_back(0);
  Bytes shortRaw = pair.publicKey().raw;
  shortRaw.pop_back();

  EXPECT_FALSE(pair.publicKey().isValidSignature(signature, changedMessage));
  EXPECT_FALSE(pair.publicKey().isValidSignature(changedSignature, message));
  EXPECT_FALSE(pair.publicKey().isValidSignature(shortSignature, message));
  EXPECT_FALSE(pair.publicKey().isValidSignature(longSignature, message));
  EXPECT_FALSE(pair.publicKey().isValidSignature(Bytes{}, message));
  EXPECT_FALSE(DeviceAuthPublicKey(shortRaw).isValidSignature(signature, message));
  EXPECT_FALSE(DeviceAuthPublicKey(Bytes{}).isValidSignature(signature, message));
  // Here signature and message are both intact; only the key is a different, freshly made one.
  EXPECT_FALSE(DeviceAuthKeyPair().publicKey().isValidSignature(signature, message));
}

// MARK: DeviceAuthKeyPair

TEST(DeviceAuthKeyPairTest, RebuildsFromItsRawPrivateKey) {
  const auto pair = DeviceAuthKeyPair::fromRawPrivateKey(hexBytes(rfcSecret));
  EXPECT_EQ(pair.publicKey().raw, hexBytes(rfcPublic));
  EXPECT_EQ(pair.rawPrivateKey(), hexBytes(rfcSecret));
  // RFC 8032 test 1 signs the empty message.
  EXPECT_EQ(Hex::encode(pair.sign(Bytes{})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
            "595bbe24655141438e7a100b");

  const DeviceAuthKeyPair fresh;
  // Equal public keys and equal signatures together show that the exported bytes carry the whole
  // key.
  const auto restored = DeviceAuthKeyPair::fromRawPrivateKey(fresh.rawPrivateKey());
  EXPECT_EQ(restored.publicKey(), fresh.publicKey());
  EXPECT_EQ(restored.sign(bytesOf("m")), fresh.sign(bytesOf("m")));  // Ed25519 is deterministic
}

// 64 is listed because some libraries store an Ed25519 secret as the 32-byte seed followed by the
// public key; that form is refused too.
TEST(DeviceAuthKeyPairTest, RefusesRawPrivateKeysOfAnotherLength) {
  for (const std::size_t length : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(length);
    try {
      DeviceAuthKeyPair::fromRawPrivateKey(Bytes(length, 1));
      ADD_FAILURE() << "accepted";
    } catch (const DeviceCredentialError& error) {
      EXPECT_EQ(error, DeviceCredentialError::malformedPrivateKey());
      EXPECT_STREQ(error.what(), "malformedPrivateKey");
    }
  }
}

TEST(DeviceAuthKeyPairTest, FreshKeysDifferAndNeverPrint) {
  std::set<Bytes> publicKeys;
  for (int i = 0; i < 16; ++i) publicKeys.insert(DeviceAuthKeyPair().publicKey().raw);
  // The set drops duplicates, so a size of 16 means that no two keys were equal.
  EXPECT_EQ(publicKeys.size(), 16u);

  const auto pair = DeviceAuthKeyPair::fromRawPrivateKey(hexBytes(rfcSecret));
  EXPECT_EQ(pair.description(), "DeviceAuthKeyPair([redacted])");
  EXPECT_EQ(pair.debugDescription(), "DeviceAuthKeyPair([redacted])");
  EXPECT_EQ(printed(pair), "DeviceAuthKeyPair([redacted])");
  const std::string gtestText = ::testing::PrintToString(pair);
  // Looks for the first two bytes of the secret in two spellings, lower-case hex and spaced
  // upper-case hex.
  EXPECT_EQ(gtestText.find("9d61"), std::string::npos);
  EXPECT_EQ(gtestText.find("9D 61"), std::string::npos);
}

TEST(DeviceCredentialErrorTest, NamesEachCase) {
  EXPECT_STREQ(DeviceCredentialError::malformedPublicKey().caseName(), "malformedPublicKey");
  EXPECT_STREQ(DeviceCredentialError::malformedPrivateKey().caseName(), "malformedPrivateKey");
  EXPECT_STREQ(DeviceCredentialError::malformedSignature().what(), "malformedSignature");
  EXPECT_NE(DeviceCredentialError::malformedPublicKey(), DeviceCredentialError::malformedPrivateKey());
}

// Runs the probe through the shell, with the hex key on standard input and the purpose as an
// argument. echo ends the key with a newline, which the probe has to tolerate, and the quotes keep
// a path with spaces in one piece.
TEST(DeviceCredentialProbeTest, KeyIDPrintsTheIdOfEachPurpose) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "e3f42b6cebffd458c990545edec5a5e3\n"},
      {"2", "1cd9691e5da39b33febe369c90788cc6\n"},
      {"3", "20f9e7e555fc703a7a3f7b76c0ce2fef\n"},
  };
  for (const auto& [purpose, expected] : cases) {
    const std::string command =
        "echo " + std::string(rfcPublic) + " | '" + std::string(CORVANE_PROBE_PATH) + "' keyid --purpose " + purpose;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[128] = {};
    // Reads until the probe closes its output or 127 bytes have arrived; the expected line is 33
    // bytes, 32 digits and a newline, so surplus output would show in the comparison.
    const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    // pclose waits for the command and returns its status, so it comes after the read; 0 means a
    // normal exit with success.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(std::string(buffer, got), expected) << purpose;
  }
  // Purpose 4 is the first raw value above the known three. The shell discards standard error, so
  // the expected failure leaves no noise in the test log.
  const std::string refused = "echo 00 | '" + std::string(CORVANE_PROBE_PATH) + "' keyid --purpose 4 2>/dev/null";
  EXPECT_NE(std::system(refused.c_str()), 0);
}

}  // namespace
}  // namespace CorvaneRaveded
