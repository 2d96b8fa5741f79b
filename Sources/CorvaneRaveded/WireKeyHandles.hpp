#pragma once

// Wire keys read once and used many times. Sealing a message for many recipient devices signs one
// package per device with the same signing key and agrees one secret per device with the same
// ephemeral key; reading each key once keeps the cost of a fan-out to one signature and one
// agreement per device.

#include <memory>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded::WireCrypto {

// Each handle keeps its OpenSSL context between uses, so one handle serves one thread at a time.

// An Ed25519 signing key read from its 32-byte seed. Refusals are WireCrypto::CryptoError.
class Ed25519Signer {
 public:
  explicit Ed25519Signer(ByteView seed);
  ~Ed25519Signer();
  Ed25519Signer(Ed25519Signer&&) noexcept;
  Ed25519Signer& operator=(Ed25519Signer&&) noexcept;

  Bytes publicKey() const;                // 32 bytes
  Bytes sign(ByteView message) const;     // 64 bytes, deterministic (RFC 8032)

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

// An X25519 private key, read from 32 raw bytes or freshly generated.
class X25519Agreement {
 public:
  explicit X25519Agreement(ByteView privateKey);
  static X25519Agreement generate();
  ~X25519Agreement();
  X25519Agreement(X25519Agreement&&) noexcept;
  X25519Agreement& operator=(X25519Agreement&&) noexcept;

  Bytes publicKey() const;                           // 32 bytes
  Bytes sharedSecret(ByteView peerPublic) const;     // 32 bytes; CryptoError when refused

 private:
  X25519Agreement();
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace CorvaneRaveded::WireCrypto
