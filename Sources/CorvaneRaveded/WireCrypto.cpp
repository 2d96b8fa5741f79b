/*
 * Offers single-call cryptography over OpenSSL: random bytes, SHA-256, HMAC, Ed25519 signatures,
 * X25519 agreement, HKDF and ChaCha20-Poly1305. Raw keys arrive as byte views, become OpenSSL
 * handles for the length of one call and are released by smart pointers on every way out. Failures
 * are thrown, except that verify answers false. The pieces fit together by size: sharedSecret
 * gives 32 bytes that kek can stretch into a 32-byte key, which is the length seal and open
 * require. No call leaves state for the next.
 */
#include "CorvaneRaveded/WireCrypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "CorvaneRaveded/OpenSSLHandles.hpp"

namespace CorvaneRaveded::WireCrypto {

const char* CryptoError::caseName() const noexcept {
  switch (case_) {
    case Case::incorrectKeySize: return "incorrectKeySize";
    case Case::incorrectParameterSize: return "incorrectParameterSize";
    case Case::authenticationFailure: return "authenticationFailure";
    case Case::underlyingCryptoFailure: return "underlyingCryptoFailure";
  }
  // Reached only when case_ holds a value outside the four enumerators.
  return "underlyingCryptoFailure";
}

namespace {

// One length serves X25519 and Ed25519 keys, the agreed secret, the derived key and the cipher
// key, since all of them are 32 bytes.
constexpr std::size_t keyLength = 32;
constexpr std::size_t nonceLength = 12;
constexpr std::size_t signatureLength = 64;

// Freeing the context also clears the key material it holds, so an exception partway through a
// cipher call does not leave that behind.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct KDFFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KDFContextFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

[[noreturn]] void fail(CryptoError::Case errorCase) { throw CryptoError(errorCase); }

// OpenSSL treats a null pointer with a zero length inconsistently; empty inputs point here instead.
const unsigned char* pointerOf(ByteView bytes) {
  // Static, so the address stays valid after the return. The byte is not read as input, because
  // the length passed with it is zero.
  static const unsigned char empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

PKey privateKeyOf(int type, ByteView raw) {
  // Checked before OpenSSL sees the key, so a wrong length is told apart from a failure inside the
  // library.
  if (raw.size() != keyLength) fail(CryptoError::Case::incorrectKeySize);
  PKey key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
  if (!key) fail(CryptoError::Case::underlyingCryptoFailure);
  return key;
}

PKey publicKeyOf(int type, ByteView raw) {
  if (raw.size() != keyLength) fail(CryptoError::Case::incorrectKeySize);
  PKey key(EVP_PKEY_new_raw_public_key(type, nullptr, raw.data(), raw.size()));
  if (!key) fail(CryptoError::Case::underlyingCryptoFailure);
  return key;
}

Bytes rawPublicKey(const PKey& key) {
  Bytes out(keyLength);
  // Goes in as the room available and comes back as the bytes written, which is why it is compared
  // again after the call.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != keyLength) {
    fail(CryptoError::Case::underlyingCryptoFailure);
  }
  return out;
}

// The cipher setup takes bare pointers without lengths, so a short key or nonce would be read past
// its end. seal and open must call this before their setup.
void requireAEADSizes(ByteView key, ByteView nonce) {
  if (key.size() != keyLength) fail(CryptoError::Case::incorrectKeySize);
  if (nonce.size() != nonceLength) fail(CryptoError::Case::incorrectParameterSize);
}

int intLength(std::size_t size) {
  if (size > static_cast<std::size_t>(INT32_MAX)) fail(CryptoError::Case::incorrectParameterSize);
  return static_cast<int>(size);
}

// Feeds the cipher in pieces below INT_MAX bytes; `out` may be null for additional data.
void cipherUpdate(EVP_CIPHER_CTX* context, unsigned char* out, ByteView input) {
  // A piece is at most 2^30 bytes, which fits the int that OpenSSL takes. An input of 2.5 GiB goes
  // in as 1, 1 and 0.5 GiB, and an empty one makes no call at all.
  constexpr std::size_t chunk = 1 << 30;
  std::size_t done = 0;
  while (done < input.size()) {
    const std::size_t piece = std::min(chunk, input.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(context, out ? out + done : nullptr, &written, input.data() + done, intLength(piece)) != 1) {
      fail(CryptoError::Case::underlyingCryptoFailure);
    }
    // Advancing by the input size also keeps the output position right, because this stream cipher
    // writes as many bytes as it reads.
    done += piece;
  }
}

}  // namespace

Bytes secureRandom(std::size_t count) {
  Bytes out(count);
  std::size_t filled = 0;
  while (filled < count) {
    // The kernel may hand over fewer bytes than asked for, so the loop continues from what is
    // filled. A count of 0 returns an empty result without a system call.
    const ssize_t got = ::getrandom(out.data() + filled, count - filled, 0);
    if (got < 0) {
      // A signal arrived before any byte was delivered; nothing is lost by asking again.
      if (errno == EINTR) continue;
      throw RandomError::csprngFailed();
    }
    // Without this, a call that delivers nothing would keep the loop running forever.
    if (got == 0) throw RandomError::csprngFailed();
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

Bytes sha256(ByteView data) {
  Bytes digest(32);
  unsigned int length = 0;
  if (EVP_Digest(pointerOf(data), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    fail(CryptoError::Case::underlyingCryptoFailure);
  }
  return digest;
}

Bytes sign(ByteView message, ByteView signingKey) {
  const PKey key = privateKeyOf(EVP_PKEY_ED25519, signingKey);
  MDContext context(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must be null and the message goes in
  // whole through the one-shot EVP_DigestSign.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    fail(CryptoError::Case::underlyingCryptoFailure);
  }
  Bytes signature(signatureLength);
  std::size_t length = signature.size();
  if (EVP_DigestSign(context.get(), signature.data(), &length, pointerOf(message), message.size()) != 1 ||
      length != signatureLength) {
    fail(CryptoError::Case::underlyingCryptoFailure);
  }
  return signature;
}

// A wrong length, an unusable key and a library failure all answer false, just like a wrong
// signature, so callers have one result to test.
bool verify(ByteView signature, ByteView message, ByteView publicKey) {
  if (publicKey.size() != keyLength || signature.size() != signatureLength) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) return false;
  MDContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL returns 0 for a mismatch and may return a negative number for
  // an error, which would count as true if converted to bool.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), pointerOf(message), message.size()) == 1;
}

Bytes sharedSecret(ByteView privateKey, ByteView peerPublic) {
  const PKey own = privateKeyOf(EVP_PKEY_X25519, privateKey);
  const PKey peer = publicKeyOf(EVP_PKEY_X25519, peerPublic);
  PKeyContext context(EVP_PKEY_CTX_new(own.get(), nullptr));
  // The order matters: the context must be set up for derivation before it accepts a peer key.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1) {
    fail(CryptoError::Case::underlyingCryptoFailure);
  }
  Bytes secret(keyLength);
  std::size_t length = secret.size();
  // OpenSSL refuses an all-zero result (a low-order peer key): the agreement fails.
  if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != keyLength) {
    // The buffer may hold part of a secret by now, so it is cleared before the exception frees it.
    OPENSSL_cleanse(secret.data(), secret.size());
    fail(CryptoError::Case::underlyingCryptoFailure);
  }
  return secret;
}

Bytes hmacSHA256(ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), pointerOf(key), static_cast<int>(key.size()), pointerOf(data), data.size(), out.data(),
           &length) == nullptr) {
    fail(CryptoError::Case::underlyingCryptoFailure);
  }
  // The buffer starts at the largest digest size OpenSSL knows, and is cut to the 32 bytes SHA-256
  // produces.
  out.resize(length);
  return out;
}

// HKDF with SHA-256: the salt and the shared secret are first condensed into one key, which is
// then expanded with info into 32 bytes. Changing any of the three inputs gives an unrelated key.
Bytes kek(ByteView shared, ByteView salt, ByteView info) {
  std::unique_ptr<EVP_KDF, KDFFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) fail(CryptoError::Case::underlyingCryptoFailure);
  std::unique_ptr<EVP_KDF_CTX, KDFContextFree> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) fail(CryptoError::Case::underlyingCryptoFailure);
  // The parameter list stores pointers to digest and mode, not copies, so both must live until
  // EVP_KDF_derive returns. They are not const because the constructors take writable pointers.
  char digest[] = "SHA256";
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(pointerOf(shared)),
                                        shared.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(pointerOf(salt)),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(pointerOf(info)),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(keyLength);
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
    fail(CryptoError::Case::underlyingCryptoFailure);
  }
  return out;
}

// The result is the ciphertext followed directly by the tag, the layout open expects. A nonce must
// not be used twice with the same key, since two messages would then share one keystream.
Bytes seal(ByteView plaintext, ByteView key, ByteView nonce, ByteView aad) {
  requireAEADSizes(key, nonce);
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) {
    fail(CryptoError::Case::underlyingCryptoFailure);
  }
  // Additional data has to go in before the plaintext. It is authenticated but not part of the
  // output, so open needs the same bytes again.
  cipherUpdate(context.get(), nullptr, aad);
  Bytes out(plaintext.size() + tagLength);
  cipherUpdate(context.get(), out.data(), plaintext);
  int finalLength = 0;
  // The final call adds no ciphertext for this cipher, but the tag can be read only after it. The
  // tag then lands right behind the ciphertext.
  if (EVP_EncryptFinal_ex(context.get(), out.data() + plaintext.size(), &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagLength),
                          out.data() + plaintext.size()) != 1) {
    fail(CryptoError::Case::underlyingCryptoFailure);
  }
  return out;
}

Bytes open(ByteView ciphertextAndTag, ByteView key, ByteView nonce, ByteView aad) {
  // Must come before the split below, where the subtraction would wrap around. Input of exactly
  // tagLength bytes is an empty message and is still authenticated.
  if (ciphertextAndTag.size() < tagLength) throw AEADError::inputShorterThanTag();
  requireAEADSizes(key, nonce);
  const ByteView ciphertext = ciphertextAndTag.first(ciphertextAndTag.size() - tagLength);
  const ByteView tag = ciphertextAndTag.last(tagLength);
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) {
    fail(CryptoError::Case::underlyingCryptoFailure);
  }
  cipherUpdate(context.get(), nullptr, aad);
  Bytes plaintext(ciphertext.size());
  cipherUpdate(context.get(), plaintext.data(), ciphertext);
  int finalLength = 0;
  // The expected tag has to be in place before the final call, which is where it is compared with
  // the computed one.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagLength),
                          const_cast<unsigned char*>(tag.data())) != 1) {
    fail(CryptoError::Case::underlyingCryptoFailure);
  }
  if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + plaintext.size(), &finalLength) != 1) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    fail(CryptoError::Case::authenticationFailure);
  }
  return plaintext;
}

// The temporary key handle lives until the whole expression ends, so it is still valid while the
// public half is read from it.
Bytes x25519PublicKey(ByteView privateKey) { return rawPublicKey(privateKeyOf(EVP_PKEY_X25519, privateKey)); }

Bytes ed25519PublicKey(ByteView signingKey) { return rawPublicKey(privateKeyOf(EVP_PKEY_ED25519, signingKey)); }

}  // namespace CorvaneRaveded::WireCrypto
