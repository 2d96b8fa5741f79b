/*
 * Tests a wire identity, which holds an X25519 and an Ed25519 private key, mostly by cross-checks:
 * keys are exported and rebuilt, public keys are compared with a direct derivation, and signatures
 * are checked by WireCrypto and then by the openssl command. Each test makes its own identities,
 * so the tests share no state.
 */
#include <gtest/gtest.h>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "OpenSSLSignatureCheck.hpp"

using namespace CorvaneRaveded;

namespace {

TEST(LocalWireIdentityTest, ExportAndRebuildGiveTheSameKeys) {
  const LocalWireIdentity identity;
  const auto keys = identity.exportPrivateForKeychain();
  EXPECT_EQ(keys.encryption.size(), 32u);
  EXPECT_EQ(keys.signing.size(), 32u);
  // Both arguments are 32 bytes, so a size check could not notice them swapped; the public key
  // comparisons below would.
  const auto rebuilt = LocalWireIdentity::fromRawPrivateKeys(keys.encryption, keys.signing);
  EXPECT_EQ(rebuilt.encryptPublicKey(), identity.encryptPublicKey());
  EXPECT_EQ(rebuilt.signPublicKey(), identity.signPublicKey());

  const Bytes message = bytesOf("roster epoch 7");
  // Each identity signs and the other's public key verifies, so the rebuilt private signing key is
  // exercised and not only its public half.
  EXPECT_TRUE(WireCrypto::verify(identity.signWithWireKey(message), message, rebuilt.signPublicKey()));
  EXPECT_TRUE(WireCrypto::verify(rebuilt.signWithWireKey(message), message, identity.signPublicKey()));
}

TEST(LocalWireIdentityTest, PublicKeysAreTheStandardDerivations) {
  const Bytes encryption(32, 0x05);
  const Bytes signing(32, 0x06);
  const auto identity = LocalWireIdentity::fromRawPrivateKeys(encryption, signing);
  EXPECT_EQ(identity.encryptPublicKey(), WireCrypto::x25519PublicKey(encryption));
  EXPECT_EQ(identity.signPublicKey(), WireCrypto::ed25519PublicKey(signing));
  // The X25519 key really is the one other devices wrap to.
  const Bytes peer(32, 0x09);
  EXPECT_EQ(WireCrypto::sharedSecret(encryption, WireCrypto::x25519PublicKey(peer)),
            WireCrypto::sharedSecret(peer, identity.encryptPublicKey()));
}

TEST(LocalWireIdentityTest, RawKeysOfAnotherSizeAreRefusedEncryptionKeyFirst) {
  const Bytes good(32, 1);
  // The sizes are empty, one byte short and one byte over the accepted 32.
  for (const std::size_t size : {0u, 31u, 33u}) {
    SCOPED_TRACE(size);
    // A try block instead of EXPECT_THROW, because the error's case is checked as well as its
    // type.
    try {
      LocalWireIdentity::fromRawPrivateKeys(Bytes(size, 1), good);
      ADD_FAILURE() << "bad encryption key accepted";
    } catch (const WireCrypto::CryptoError& error) {
      EXPECT_EQ(error.errorCase(), WireCrypto::CryptoError::Case::incorrectKeySize);
    }
    EXPECT_THROW(LocalWireIdentity::fromRawPrivateKeys(good, Bytes(size, 1)), WireCrypto::CryptoError);
  }
}

TEST(LocalWireIdentityTest, FreshIdentitiesDifferInBothKeys) {
  const LocalWireIdentity a;
  const LocalWireIdentity b;
  EXPECT_NE(a.encryptPublicKey(), b.encryptPublicKey());
  EXPECT_NE(a.signPublicKey(), b.signPublicKey());
}

TEST(LocalWireIdentityTest, SignaturesVerifyWithAnyStandardVerifierAndCoverEveryByte) {
  const LocalWireIdentity identity;
  const WireIdentity& view = identity;  // what the enrolment signer sees
  const Bytes message = bytesOf("wire identity record");
  const Bytes signature = view.signWithWireKey(message);
  EXPECT_EQ(signature.size(), 64u);
  Bytes changed = message;
  // Flips the lowest bit of the first byte: 'w' (0x77) becomes 'v' (0x76).
  changed[0] ^= 1;
  EXPECT_FALSE(WireCrypto::verify(signature, changed, view.signPublicKey()));
  const Bytes empty;
  EXPECT_TRUE(WireCrypto::verify(view.signWithWireKey(empty), empty, view.signPublicKey()));

  // The external check comes last because GTEST_SKIP leaves the test at once; the checks above
  // have run by then, even without the tool.
  const auto verdict = OpenSSLSignatureCheck::verifyEd25519(view.signPublicKey(), message, signature);
  if (verdict == OpenSSLSignatureCheck::Verdict::toolMissing) GTEST_SKIP() << "openssl command not installed";
  EXPECT_EQ(verdict, OpenSSLSignatureCheck::Verdict::verified);
  EXPECT_EQ(OpenSSLSignatureCheck::verifyEd25519(view.signPublicKey(), changed, signature),
            OpenSSLSignatureCheck::Verdict::refused);
}

}  // namespace
