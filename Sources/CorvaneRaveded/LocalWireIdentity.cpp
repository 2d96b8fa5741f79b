#include "CorvaneRaveded/LocalWireIdentity.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {

namespace {

// Wipes the temporary key bytes drawn for a new identity once they have been copied in.

}  // namespace

LocalWireIdentity::LocalWireIdentity() {
  const WipedBytes encryption{WireCrypto::secureRandom(32)};
  const WipedBytes signing{WireCrypto::secureRandom(32)};
  *this = LocalWireIdentity(encryption.bytes, signing.bytes);
}

LocalWireIdentity::LocalWireIdentity(ByteView encryptionPrivateKey, ByteView signingPrivateKey) {
  // Each public half is derived through the library, which also refuses a key of another size; the
  // encryption key goes first, so two bad keys report the encryption key.
  encryptPublicKey_ = WireCrypto::x25519PublicKey(encryptionPrivateKey);
  signPublicKey_ = WireCrypto::ed25519PublicKey(signingPrivateKey);
  std::copy(encryptionPrivateKey.begin(), encryptionPrivateKey.end(), encryptionKey_.begin());
  std::copy(signingPrivateKey.begin(), signingPrivateKey.end(), signingKey_.begin());
}

LocalWireIdentity LocalWireIdentity::fromRawPrivateKeys(ByteView encryptionPrivateKey, ByteView signingPrivateKey) {
  return LocalWireIdentity(encryptionPrivateKey, signingPrivateKey);
}

LocalWireIdentity::~LocalWireIdentity() {
  OPENSSL_cleanse(encryptionKey_.data(), encryptionKey_.size());
  OPENSSL_cleanse(signingKey_.data(), signingKey_.size());
}

Bytes LocalWireIdentity::signWithWireKey(ByteView message) const { return WireCrypto::sign(message, signingKey_); }

LocalWireIdentity::ExportedKeys LocalWireIdentity::exportPrivateForKeychain() const {
  return ExportedKeys{Bytes(encryptionKey_.begin(), encryptionKey_.end()), Bytes(signingKey_.begin(), signingKey_.end())};
}

}  // namespace CorvaneRaveded
