/*
 * Checks that a message is sealed into one signed package per recipient, that bad inputs are
 * refused in a fixed order, and that a package opens only with its recipient's key. The sealing
 * tests start from the fixture's SealInputs, change the fields under test and call seal(). They
 * then read the result in two ways: decoded as a CBOR map looked up by integer key, and opened
 * through openMessage with a device's private key. Together they sort the map keys into those
 * shared by a whole fan-out, those that differ per recipient, and those drawn afresh for each
 * seal. The rest cover the delivery id bound to a recipient AI and the wiping behaviour of the key
 * type that opening returns.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <type_traits>

#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/PackageOpening.hpp"
#include "WirePackageFixtures.hpp"

namespace CorvaneRaveded::WireCrypto {
namespace {

using namespace WirePackageFixtures;

// Turns a refusal into a comparable string. Only SealInputError is caught, so a CryptoError or
// PaddingError escapes and fails the calling test, and an unexpected success shows up as
// "(sealed)" in the mismatch.
std::string sealRefusal(const SealInputs& inputs) {
  try {
    inputs.seal();
  } catch (const SealInputError& e) {
    return e.text();
  }
  return "(sealed)";
}

// Several cases break more than one input on purpose: the expected text then proves which check
// runs first. The order matters because a caller sees only the first refusal.
TEST(EnvelopeSealerInputTest, RefusesTheFirstBadInputWithItsText) {
  const struct {
    const char* name;
    std::function<void(SealInputs&)> breakInputs;
    std::string text;
  } cases[] = {
      {"short dizevu id, everything else wrong too",
       [](SealInputs& in) {
         // Five inputs are bad here, yet the id length is what gets reported, so this check comes
         // before those on the sender device id, the empty recipient list, the epoch and the
         // lifetime.
         in.dizevuID = filled(15, 1);
         in.sender.deviceID = filled(3, 1);
         in.recipients.clear();
         in.rosterEpoch = 0;
         in.notAfter = in.notBefore;
       },
       "dizevuID must be 16 bytes"},
      {"long sender device id", [](SealInputs& in) { in.sender.deviceID = filled(17, 1); },
       "senderDeviceID must be 16 bytes"},
      {"no recipients", [](SealInputs& in) { in.recipients.clear(); },
       "recipients must not be empty"},
      {"short recipient device id",
       [](SealInputs& in) { in.recipients[0].deviceID = filled(15, 1); },
       "recipientDeviceID must be 16 bytes"},
      {"short recipient key", [](SealInputs& in) { in.recipients[0].encryptionPublicKey.pop_back(); },
       "recipientEncPublic must be 32 bytes"},
      {"second recipient's short key after a good first",
       [](SealInputs& in) { in.recipients.push_back({filled(16, 9), filled(31, 9)}); },
       "recipientEncPublic must be 32 bytes"},
      {"second recipient's device id before its key",
       [](SealInputs& in) { in.recipients.push_back({filled(1, 9), filled(31, 9)}); },
       "recipientDeviceID must be 16 bytes"},
      {"short signing public key", [](SealInputs& in) { in.sender.signPublic.pop_back(); },
       "senderSignPublic must be 32 bytes"},
      {"short signing key", [](SealInputs& in) { in.sender.signingKey.pop_back(); },
       "senderSigningKey must be 32 bytes"},
      {"short roster hash", [](SealInputs& in) { in.rosterHash = filled(16, 4); },
       "rosterHash must be 32 bytes"},
      {"empty lifetime", [](SealInputs& in) { in.notAfter = in.notBefore; },
       "notAfter must exceed notBefore"},
      {"reversed lifetime", [](SealInputs& in) { in.notAfter = in.notBefore - 1; },
       "notAfter must exceed notBefore"},
      {"epoch 0 before an over-long lifetime",
       [](SealInputs& in) {
         // 259201 is 72 * 3600 + 1, one second over the limit. With both inputs bad the epoch is
         // named, so it is checked before the upper bound on the lifetime.
         in.rosterEpoch = 0;
         in.notAfter = in.notBefore + 259201;
       },
       "rosterEpoch must be >= 1"},
      {"lifetime one second too long", [](SealInputs& in) { in.notAfter = in.notBefore + 259201; },
       "lifetime must be at most 72 hours"},
      {"lifetime from 0 to the largest time",
       [](SealInputs& in) {
         // The widest span that 64 bits can hold. It must be refused as too long and not wrap
         // round to a small number.
         in.notBefore = 0;
         in.notAfter = UINT64_MAX;
       },
       "lifetime must be at most 72 hours"},
      {"public key of another signing key",
       [](SealInputs& in) { in.sender.signPublic = ed25519PublicKey(filled(32, 0x0d)); },
       "senderSignPublic does not match senderSigningKey"},
      {"short event id", [](SealInputs& in) { in.eventID = filled(15, 2); },
       "eventID must be 16 bytes"},
      {"mismatched key before short event id",
       [](SealInputs& in) {
         // Shows that the match between the two signing keys is tested before the length of a
         // supplied event id.
         in.eventID = filled(15, 2);
         in.sender.signPublic = ed25519PublicKey(filled(32, 0x0d));
       },
       "senderSignPublic does not match senderSigningKey"},
  };
  // A fresh SealInputs for each case keeps one case's damage out of the next.
  for (const auto& c : cases) {
    SealInputs inputs;
    c.breakInputs(inputs);
    EXPECT_EQ(sealRefusal(inputs), c.text) << c.name;
  }
}

TEST(EnvelopeSealerInputTest, AcceptsTheLongestLifetimeAndLargestBody) {
  SealInputs inputs;
  // 259200 seconds is exactly 72 hours, so the limit is inclusive.
  inputs.notAfter = inputs.notBefore + 259200;
  EXPECT_EQ(inputs.seal().packages.size(), 1u);
  // A one-second lifetime at the top of the range. A check written as notBefore + 259200 would
  // wrap to 259198 and refuse it, so the limit has to be tested on the difference, once notAfter
  // is known to be the larger.
  inputs.notBefore = UINT64_MAX - 1;
  inputs.notAfter = UINT64_MAX;
  EXPECT_EQ(inputs.seal().packages.size(), 1u);

  inputs.semanticJSON = Bytes(maxSemanticBytes, 'x');
  const FanoutResult largest = inputs.seal();
  // Key 13 holds the body ciphertext: the largest bucket of 196608 bytes plus a 16-byte tag gives
  // 196624.
  EXPECT_EQ(decodedMap(largest.packages[0].result.package).at(13).byteString()->size(), 196624u);
  // One byte past the maximum is reported as a PaddingError, not as a SealInputError, so callers
  // that handle only the latter will not catch it.
  inputs.semanticJSON.push_back('x');
  EXPECT_THROW(inputs.seal(), PaddingError);
}

TEST(EnvelopeSealerInputTest, ALowOrderRecipientKeyFailsTheWholeFanout) {
  SealInputs inputs;
  // Both lengths are right, so the entry passes the length checks and fails later, in the key
  // agreement. The exception leaves the caller without a package even for the good first
  // recipient.
  inputs.recipients.push_back({filled(16, 0x31), filled(32, 0)});  // agreement gives all zeros
  EXPECT_THROW(inputs.seal(), CryptoError);
}

TEST(EnvelopeSealerTest, BodyCiphertextIsTheBucketPlusTag) {
  const struct {
    std::size_t jsonBytes;
    // Each size is a bucket of 1024, 4096, 16384, 65536 or 196608 bytes plus 16 for the tag. The
    // boundaries fit four bytes of padding overhead: 1020 + 4 fills the 1024 bucket exactly, while
    // 4093 + 4 = 4097 no longer fits 4096 and moves up to 16384.
    std::size_t ciphertextBytes;
  } cases[] = {{0, 1040}, {1020, 1040}, {1024, 4112}, {4093, 16400}, {16381, 65552}, {65533, 196624}};
  for (const auto& c : cases) {
    SealInputs inputs;
    inputs.semanticJSON = Bytes(c.jsonBytes, 'a');
    const FanoutResult result = inputs.seal();
    EXPECT_EQ(decodedMap(result.packages[0].result.package).at(13).byteString()->size(),
              c.ciphertextBytes)
        << c.jsonBytes;
  }
}

// Follows one package from sealing to opening, and ties each value returned beside the package to
// the bytes inside it.
TEST(EnvelopeSealerTest, OneRecipientGetsOnePackageOfTheEventThatOpens) {
  SealInputs inputs;
  const Device recipient = device(0x21);
  const FanoutResult result = inputs.seal();
  ASSERT_EQ(result.packages.size(), 1u);
  EXPECT_EQ(result.eventID.size(), 16u);
  const FanoutPackage& only = result.packages[0];
  EXPECT_EQ(only.recipientDeviceID, recipient.deviceID);
  const CBOR::Map map = decodedMap(only.result.package);
  // The keys run from 0 to 19 without 10, which makes 19 entries.
  EXPECT_EQ(map.size(), 19u);
  EXPECT_EQ(map.at(3).byteString(), result.eventID);
  EXPECT_EQ(map.at(5).byteString(), keyID(keyAlgorithmEd25519, inputs.sender.signPublic));
  EXPECT_EQ(map.at(16).byteString(), keyID(keyAlgorithmX25519, recipient.encPublic));
  // The digest covers the whole package, signature included, unlike unsignedPackage below.
  EXPECT_EQ(only.result.packageSHA256, sha256(only.result.package));
  CBOR::Map withoutSignature = map;
  // Key 19 is the signature. Encoding the other entries again must give the very bytes in
  // unsignedPackage, which works only because the encoding is deterministic.
  withoutSignature.erase(19);
  EXPECT_EQ(only.result.unsignedPackage, encodedMap(withoutSignature));
  // The key is derived from the sender device, the recipient device, the event and the delivery id
  // under key 14, so two packages that differ only in delivery id still get different keys.
  EXPECT_EQ(only.result.idempotencyKey,
            idempotencyKey(inputs.sender.deviceID, recipient.deviceID, result.eventID,
                           *map.at(14).byteString()));

  const OpenResult opened =
      openMessage(only.result.package, recipient.encPrivate, inputs.sender.signPublic);
  EXPECT_EQ(opened.semanticJSON, inputs.semanticJSON);
  EXPECT_EQ(opened.eventID, result.eventID);
  EXPECT_EQ(opened.notBefore, inputs.notBefore);
  EXPECT_EQ(opened.notAfter, inputs.notAfter);
}

// A supplied event id replaces the drawn one, both in the result and under key 3 of the package.
TEST(EnvelopeSealerTest, AGivenEventIDIsUsed) {
  SealInputs inputs;
  inputs.eventID = filled(16, 0x77);
  const FanoutResult result = inputs.seal();
  EXPECT_EQ(result.eventID, filled(16, 0x77));
  EXPECT_EQ(decodedMap(result.packages[0].result.package).at(3).byteString(), filled(16, 0x77));
}

// The content key an opening keeps for naming the AI is a secret: it never leaves its bytes behind.
// A key that takes shorter bytes into the storage it already has leaves none of its old ones in the
// storage's tail (a plain byte vector would), and a key moved away leaves its source empty.
TEST(EnvelopeSealerTest, TheContentKeyAnOpeningKeepsLeavesNoCopyBehind) {
  static_assert(std::is_same_v<decltype(OpenResult::contentKey), SecretKeyBytes>);
  SecretKeyBytes key(filled(32, 0x5a));
  // The raw pointer is kept so that the old storage can be inspected after the vector has become
  // shorter.
  const std::uint8_t* storage = key.data();
  const SecretKeyBytes shorter(filled(16, 0x11));
  key = shorter;
  // This has to be a fatal assertion: had the assignment moved to new storage, the saved pointer
  // would refer to released memory and the tail must not be read.
  ASSERT_EQ(key.data(), storage) << "the storage is reused, so its tail can be read";
  EXPECT_EQ(static_cast<const Bytes&>(key), filled(16, 0x11));
  EXPECT_EQ(Bytes(storage + 16, storage + 32), filled(16, 0x00));
  // Copied before the move, because afterwards the source is empty and there would be nothing left
  // to compare with.
  const SecretKeyBytes copied = key;
  SecretKeyBytes moved(std::move(key));
  EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): what moving leaves behind
  EXPECT_EQ(moved, copied);
}

// Two recipient AIs on one device: each package carries the delivery id bound to its AI under the
// message's content key, which the recipient device unwraps and recomputes; an AI id of another
// length is refused.
TEST(EnvelopeSealerTest, ARecipientAINamesItsPackageThroughTheContentKey) {
  SealInputs inputs;
  const Device shared = device(0x21);
  const Bytes codexAI = filled(16, 0x0c), claudeAI = filled(16, 0x0a);
  // Device id and encryption key are the same in both entries, so the AI id alone tells the two
  // packages apart.
  inputs.recipients = {{shared.deviceID, shared.encPublic, codexAI}, {shared.deviceID, shared.encPublic, claudeAI}};
  const FanoutResult result = inputs.seal();
  ASSERT_EQ(result.packages.size(), 2u);
  for (std::size_t index = 0; index < 2; ++index) {
    const OpenResult opened = openMessage(result.packages[index].result.package, shared.encPrivate, inputs.sender.signPublic);
    ASSERT_EQ(opened.contentKey.size(), 32u);
    EXPECT_EQ(opened.deliveryID, recipientAIDeliveryID(opened.contentKey, index == 0 ? codexAI : claudeAI));
    // The swapped id must not match, otherwise the device could not tell which of its AIs a
    // package is for.
    EXPECT_NE(opened.deliveryID, recipientAIDeliveryID(opened.contentKey, index == 0 ? claudeAI : codexAI));
  }
  // Sender, device and event are equal here, so the difference can come only from the delivery
  // ids.
  EXPECT_NE(result.packages[0].result.idempotencyKey, result.packages[1].result.idempotencyKey);

  inputs.recipients[1].recipientAIID = filled(15, 0x01);
  EXPECT_EQ(sealRefusal(inputs), "recipientAIID must be 16 bytes");
}

// What the relay holds of a package is its clear part and the roster (the AI ids). A guess of body
// and AI, right or wrong, must tell it nothing: the id is neither the digest an outsider can
// compute from a right guess nor the same for two seals of the same message, event and AI.
TEST(EnvelopeSealerTest, ARightGuessOfBodyAndAICannotBeToldFromTheDeliveryID) {
  SealInputs inputs;
  const Device shared = device(0x21);
  const Bytes ai = filled(16, 0x0c);
  // Fixing the event id leaves the two seals with identical inputs; whatever differs between them
  // was drawn inside the sealer.
  inputs.eventID = filled(16, 0x77);
  inputs.semanticJSON = bytesOf(R"({"kind":"MESSAGE","body":"S\u00ed, firmo el contrato"})");
  inputs.recipients = {{shared.deviceID, shared.encPublic, ai}};
  const FanoutResult first = inputs.seal();
  const FanoutResult second = inputs.seal();
  const Bytes firstID = *decodedMap(first.packages[0].result.package).at(14).byteString();
  const Bytes secondID = *decodedMap(second.packages[0].result.package).at(14).byteString();
  EXPECT_NE(firstID, secondID);

  // The digest of a label, the message and the AI, which anyone holding a right guess computes.
  Bytes guess = bytesOf("CORVANE-RECIPIENT-AI-DELIVERY-V1");
  guess.push_back(0);
  append(guess, sha256(inputs.semanticJSON));
  append(guess, ai);
  Bytes guessed = sha256(guess);
  // Cut to 16 bytes, the length of a delivery id, so that the inequality below is not true merely
  // because the lengths differ.
  guessed.resize(16);
  EXPECT_NE(firstID, guessed);
  EXPECT_NE(secondID, guessed);

  // The recipient still recomputes its own id from what it unwrapped.
  const OpenResult opened = openMessage(second.packages[0].result.package, shared.encPrivate, inputs.sender.signPublic);
  EXPECT_EQ(recipientAIDeliveryID(opened.contentKey, ai), secondID);
}

// Rebuilds the id by hand: HMAC-SHA256 under the 32-byte content key over the label, a zero byte
// and the 16-byte AI id, cut to its first 16 bytes. Sender and recipient must agree on every one
// of these steps.
TEST(EnvelopeSealerTest, TheRecipientAIDeliveryIDIsTheCutHMACOfItsLabelAndAI) {
  const Bytes key = filled(32, 0x5a), ai = filled(16, 0x0c);
  Bytes input = bytesOf("CORVANE-RECIPIENT-AI-DELIVERY-V2");
  input.push_back(0);
  append(input, ai);
  Bytes expected = hmacSHA256(key, input);
  expected.resize(16);
  EXPECT_EQ(recipientAIDeliveryID(key, ai), expected);
  // A different key gives another id for the same AI, which ties the id to a single message's
  // content key.
  EXPECT_NE(recipientAIDeliveryID(filled(32, 0x5b), ai), expected);
  // Both lengths are checked: a 31-byte key and a 15-byte AI id are refused rather than padded or
  // hashed as they are.
  EXPECT_THROW(recipientAIDeliveryID(filled(31, 0x5a), ai), SealInputError);
  EXPECT_THROW(recipientAIDeliveryID(key, filled(15, 0x0c)), SealInputError);
}

TEST(EnvelopeSealerTest, PackagesOfOneMessageShareTheHeaderAndBodyAndOpenOnlyForTheirDevice) {
  SealInputs inputs;
  const std::vector<Device> devices{device(0x21), device(0x22), device(0x23)};
  inputs.recipients.clear();
  for (const Device& d : devices) inputs.recipients.push_back({d.deviceID, d.encPublic});
  // The same device twice is sealed twice, each package with its own delivery id.
  inputs.recipients.push_back({devices[0].deviceID, devices[0].encPublic});
  const FanoutResult result = inputs.seal();
  ASSERT_EQ(result.packages.size(), 4u);

  const CBOR::Map first = decodedMap(result.packages[0].result.package);
  // Sets drop duplicates, so a size of 4 after the loop means that the four values are all
  // different.
  std::set<Bytes> deliveryIDs, wrapNonces, sealedKeys, signatures;
  std::set<std::string> idempotencyKeys;
  for (std::size_t i = 0; i < result.packages.size(); ++i) {
    SCOPED_TRACE(i);
    const CBOR::Map map = decodedMap(result.packages[i].result.package);
    // The part common to the fan-out. Key 10 is left out because the map has no such entry, and
    // keys 14 to 19 belong to the single recipient.
    for (const std::uint64_t key : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13}) {
      EXPECT_EQ(map.at(key), first.at(key)) << "key " << key;
    }
    EXPECT_EQ(map.at(15).byteString(), inputs.recipients[i].deviceID);
    deliveryIDs.insert(*map.at(14).byteString());
    wrapNonces.insert(*map.at(17).byteString());
    sealedKeys.insert(*map.at(18).byteString());
    signatures.insert(*map.at(19).byteString());
    idempotencyKeys.insert(result.packages[i].result.idempotencyKey);
  }
  EXPECT_EQ(deliveryIDs.size(), 4u);
  EXPECT_EQ(wrapNonces.size(), 4u);
  EXPECT_EQ(sealedKeys.size(), 4u);
  EXPECT_EQ(signatures.size(), 4u);
  EXPECT_EQ(idempotencyKeys.size(), 4u);

  // Tries three packages against three devices: three openings and six refusals. The fourth
  // package is left out because it is addressed to device 0 again, so the p == d test would
  // wrongly expect a refusal there.
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t d = 0; d < devices.size(); ++d) {
      const Bytes& package = result.packages[p].result.package;
      if (p == d) {
        EXPECT_EQ(openMessage(package, devices[d].encPrivate, inputs.sender.signPublic).semanticJSON,
                  inputs.semanticJSON);
      } else {
        try {
          openMessage(package, devices[d].encPrivate, inputs.sender.signPublic);
          ADD_FAILURE() << "package " << p << " opened for device " << d;
        } catch (const OpenError& e) {
          // Another device's key must give the plain decryption error and no more specific one.
          EXPECT_EQ(e, OpenError::decryptFailed());
        }
      }
    }
  }
}

TEST(EnvelopeSealerTest, TwoSealsOfTheSameInputsDrawFreshValues) {
  const SealInputs inputs;
  const FanoutResult a = inputs.seal();
  const FanoutResult b = inputs.seal();
  EXPECT_NE(a.eventID, b.eventID);
  const CBOR::Map ma = decodedMap(a.packages[0].result.package);
  const CBOR::Map mb = decodedMap(b.packages[0].result.package);
  // These keys must change from seal to seal. Keys 15 and 16 are not listed because they name the
  // recipient device and its encryption key, which are the same in both.
  for (const std::uint64_t key : {3, 11, 12, 13, 14, 17, 18, 19}) {
    EXPECT_NE(ma.at(key), mb.at(key)) << "key " << key;
  }
}

// sealFresh takes the inputs as separate arguments for a single recipient and no event id, and
// returns the one package directly instead of a FanoutResult.
TEST(EnvelopeSealerTest, SealFreshSealsForOneDeviceWithADrawnEvent) {
  const SealInputs inputs;
  const Device recipient = device(0x21);
  const SealResult result = sealFresh(inputs.semanticJSON, inputs.dizevuID, inputs.sender.deviceID,
                                      inputs.sender.signPublic, inputs.sender.signingKey,
                                      recipient.deviceID, recipient.encPublic, inputs.rosterEpoch,
                                      inputs.rosterHash, inputs.notBefore, inputs.notAfter);
  EXPECT_EQ(openMessage(result.package, recipient.encPrivate, inputs.sender.signPublic).semanticJSON,
            inputs.semanticJSON);
  try {
    sealFresh(inputs.semanticJSON, inputs.dizevuID, inputs.sender.deviceID, inputs.sender.signPublic,
              inputs.sender.signingKey, recipient.deviceID, filled(31, 1), inputs.rosterEpoch,
              inputs.rosterHash, inputs.notBefore, inputs.notAfter);
    ADD_FAILURE() << "a short key was sealed to";
  } catch (const SealInputError& e) {
    // what() puts "invalid: " before the message, whereas text(), which sealRefusal returns, gives
    // the message alone.
    EXPECT_EQ(std::string(e.what()), "invalid: recipientEncPublic must be 32 bytes");
  }
}

}  // namespace
}  // namespace CorvaneRaveded::WireCrypto
