/*
 * Keeps parsed OpenSSL keys and their contexts behind two movable handles, so that repeated
 * signatures and key agreements skip the parsing. Construction reads the private key and caches
 * its public half; later calls reuse the stored context and change its state even though they are
 * const. Failed OpenSSL calls surface as CryptoError. A moved-from handle has a null key_ and may
 * only be destroyed or assigned to.
 */
#include "CorvaneRaveded/WireKeyHandles.hpp"

#include <openssl/evp.h>

#include "CorvaneRaveded/OpenSSLHandles.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded::WireCrypto {

namespace {

[[noreturn]] void failCrypto(CryptoError::Case errorCase = CryptoError::Case::underlyingCryptoFailure) {
  throw CryptoError(errorCase);
}

// length goes in as the buffer's capacity and comes back as the bytes written, so it is checked as
// well as the return code.
Bytes rawPublic(EVP_PKEY* key) {
  Bytes out(32);
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != 32) failCrypto();
  return out;
}

}  // namespace

// Defined here to keep OpenSSL types out of the header. The context allocation can fail and leave
// null, which sign checks before use.
struct Ed25519Signer::Key {
  PKey pkey;
  Bytes publicKey;
  MDContext context{EVP_MD_CTX_new()};  // re-initialised for every signature
};

Ed25519Signer::Ed25519Signer(ByteView seed) : key_(std::make_unique<Key>()) {
  // Testing the size first reports a wrong length as incorrectKeySize; a refusal by OpenSSL itself
  // becomes underlyingCryptoFailure.
  if (seed.size() != 32) failCrypto(CryptoError::Case::incorrectKeySize);
  key_->pkey.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key_->pkey) failCrypto();
  key_->publicKey = rawPublic(key_->pkey.get());
}

// The destructor and moves are defaulted here because unique_ptr needs the complete Key type to
// delete it.
Ed25519Signer::~Ed25519Signer() = default;
Ed25519Signer::Ed25519Signer(Ed25519Signer&&) noexcept = default;
Ed25519Signer& Ed25519Signer::operator=(Ed25519Signer&&) noexcept = default;

Bytes Ed25519Signer::publicKey() const { return key_->publicKey; }

Bytes Ed25519Signer::sign(ByteView message) const {
  EVP_MD_CTX* context = key_->context.get();
  // The digest argument is null because Ed25519 does its own hashing. For the same reason the
  // message is signed in one call, without streaming updates.
  if (!context || EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey.get()) != 1) {
    failCrypto();
  }
  Bytes signature(64);
  std::size_t length = signature.size();
  if (EVP_DigestSign(context, signature.data(), &length, message.data(), message.size()) != 1 ||
      length != 64) {
    failCrypto();
  }
  return signature;
}

struct X25519Agreement::Key {
  PKey pkey;
  Bytes publicKey;
  PKeyContext derivation;  // initialised once; each agreement sets its peer
};

// Leaves the handle without a key; generate() fills it in before returning it.
X25519Agreement::X25519Agreement() : key_(std::make_unique<Key>()) {}

X25519Agreement::X25519Agreement(ByteView privateKey) : key_(std::make_unique<Key>()) {
  if (privateKey.size() != 32) failCrypto(CryptoError::Case::incorrectKeySize);
  key_->pkey.reset(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (!key_->pkey) failCrypto();
  key_->publicKey = rawPublic(key_->pkey.get());
}

X25519Agreement X25519Agreement::generate() {
  // The generator draws from OpenSSL's DRBG, which is seeded from the system's secure source.
  PKeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  // Must start as null, so that keygen allocates a new key instead of writing into an existing
  // one.
  EVP_PKEY* generated = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_keygen(context.get(), &generated) != 1) {
    failCrypto();
  }
  X25519Agreement agreement;
  // Ownership passes to the handle before rawPublic, which can throw, so the key is freed on that
  // path too.
  agreement.key_->pkey.reset(generated);
  agreement.key_->publicKey = rawPublic(generated);
  return agreement;
}

X25519Agreement::~X25519Agreement() = default;
X25519Agreement::X25519Agreement(X25519Agreement&&) noexcept = default;
X25519Agreement& X25519Agreement::operator=(X25519Agreement&&) noexcept = default;

Bytes X25519Agreement::publicKey() const { return key_->publicKey; }

Bytes X25519Agreement::sharedSecret(ByteView peerPublic) const {
  if (peerPublic.size() != 32) failCrypto(CryptoError::Case::incorrectKeySize);
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!peer) failCrypto();
  // The context is created on the first agreement. If its initialisation fails it is cleared
  // again, so that a later call retries instead of finding a non-null, unusable context.
  if (!key_->derivation) {
    key_->derivation.reset(EVP_PKEY_CTX_new(key_->pkey.get(), nullptr));
    if (!key_->derivation || EVP_PKEY_derive_init(key_->derivation.get()) != 1) {
      key_->derivation.reset();
      failCrypto();
    }
  }
  EVP_PKEY_CTX* context = key_->derivation.get();
  // Replaces the peer left by the previous agreement, so it must run before each derive.
  if (EVP_PKEY_derive_set_peer(context, peer.get()) != 1) failCrypto();
  Bytes secret(32);
  std::size_t length = secret.size();
  // OpenSSL refuses an all-zero result (a low-order peer key) here.
  if (EVP_PKEY_derive(context, secret.data(), &length) != 1 || length != 32) failCrypto();
  return secret;
}

}  // namespace CorvaneRaveded::WireCrypto
