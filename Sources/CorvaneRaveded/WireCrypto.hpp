#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded {

// Primitive operations of envelope sealing and opening, and the one source of random bytes of the
// program. Thin, exact, stateless wrappers over OpenSSL; callable from any thread. Keys are raw
// bytes: X25519 private and public keys 32 bytes (RFC 7748), an Ed25519 private key its 32-byte
// seed and a public key its 32-byte encoding (RFC 8032), a ChaCha20-Poly1305 key 32 bytes and its
// nonce 12 bytes (RFC 8439). A sealed box is the ciphertext followed directly by the 16-byte tag.
namespace WireCrypto {

inline constexpr std::size_t tagLength = 16;

class AEADError : public std::exception {
 public:
  enum class Case { inputShorterThanTag };
  static AEADError inputShorterThanTag() { return AEADError(); }
  Case errorCase() const { return Case::inputShorterThanTag; }
  const char* caseName() const noexcept { return "inputShorterThanTag"; }
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const AEADError&) const { return true; }
};

class RandomError : public std::exception {
 public:
  enum class Case { csprngFailed };
  static RandomError csprngFailed() { return RandomError(); }
  Case errorCase() const { return Case::csprngFailed; }
  const char* caseName() const noexcept { return "csprngFailed"; }
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const RandomError&) const { return true; }
};

// The crypto library's own refusals (what the platform raises): a key or parameter of the wrong
// size, a failed authentication on opening, or any other failure inside the library (a key it
// cannot read, an all-zero X25519 result). Never carries key material.
class CryptoError : public std::exception {
 public:
  enum class Case { incorrectKeySize, incorrectParameterSize, authenticationFailure, underlyingCryptoFailure };
  explicit CryptoError(Case errorCase) : case_(errorCase) {}
  Case errorCase() const { return case_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const CryptoError& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

// `count` bytes from the system's secure generator (getrandom(2)); 0 gives no bytes without asking
// it. Any failure raises RandomError; there is no fallback.
Bytes secureRandom(std::size_t count);

// 32-byte SHA-256 digest.
Bytes sha256(ByteView data);

// 32-byte HMAC-SHA-256 of `data` under `key` (RFC 2104); CryptoError when the library fails.
Bytes hmacSHA256(ByteView key, ByteView data);

// 64-byte Ed25519 signature of `message` with the 32-byte seed `signingKey`; CryptoError when the
// key bytes are refused.
Bytes sign(ByteView message, ByteView signingKey);

// True only when `signature` is a valid Ed25519 signature of `message` under the 32-byte
// `publicKey`; every defect (including an unreadable key) gives false.
bool verify(ByteView signature, ByteView message, ByteView publicKey);

// 32-byte X25519 shared secret; CryptoError when a key is refused or the agreement fails.
Bytes sharedSecret(ByteView privateKey, ByteView peerPublic);

// 32 bytes of HKDF-SHA256 (extract then expand, RFC 5869), inputs used unchanged.
Bytes kek(ByteView shared, ByteView salt, ByteView info);

// ChaCha20-Poly1305: ciphertext followed by the 16-byte tag. CryptoError on a wrong key or nonce size.
Bytes seal(ByteView plaintext, ByteView key, ByteView nonce, ByteView aad);

// Opens a sealed box. AEADError when it is shorter than the tag (checked first); CryptoError on a
// wrong key or nonce size or when authentication fails.
Bytes open(ByteView ciphertextAndTag, ByteView key, ByteView nonce, ByteView aad);

// Public halves of raw private keys, for the holders of wire keys; CryptoError when refused.
Bytes x25519PublicKey(ByteView privateKey);
Bytes ed25519PublicKey(ByteView signingKey);

}  // namespace WireCrypto

}  // namespace CorvaneRaveded
