#pragma once

#include <array>
#include <cstdint>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded {

// The narrow view of a wire identity that the enrolment signer takes: the two public keys and a
// signing operation, with no way to reach the private keys.
class WireIdentity {
 public:
  virtual ~WireIdentity() = default;
  virtual Bytes encryptPublicKey() const = 0;
  virtual Bytes signPublicKey() const = 0;
  // The Ed25519 signature of exactly the given bytes; the caller builds the whole signed input.
  virtual Bytes signWithWireKey(ByteView message) const = 0;
};

// The device's own wire identity: the X25519 key that sealed packages are wrapped to, and the Ed25519
// key that signs what the device says on the wire. Keys cross this type's boundary as raw bytes (32
// for a key, 64 for a signature); the private keys are wiped when a value goes away, and the type
// has no printed form.
class LocalWireIdentity final : public WireIdentity {
 public:
  // Two fresh private keys from the system random source (it raises rather than fall back).
  LocalWireIdentity();
  // Rebuilds an identity from its raw private keys, the encryption key first; a key of another size
  // or one the crypto library refuses raises WireCrypto::CryptoError unchanged.
  static LocalWireIdentity fromRawPrivateKeys(ByteView encryptionPrivateKey, ByteView signingPrivateKey);

  LocalWireIdentity(const LocalWireIdentity&) = default;
  LocalWireIdentity& operator=(const LocalWireIdentity&) = default;
  ~LocalWireIdentity() override;

  Bytes encryptPublicKey() const override { return encryptPublicKey_; }
  Bytes signPublicKey() const override { return signPublicKey_; }
  Bytes signWithWireKey(ByteView message) const override;

  struct ExportedKeys {
    Bytes encryption;
    Bytes signing;
  };
  // Both raw private keys, for the wire identity stores, the package opener and the signers of wire
  // records; callers wipe their copies after use.
  ExportedKeys exportPrivateForKeychain() const;

 private:
  LocalWireIdentity(ByteView encryptionPrivateKey, ByteView signingPrivateKey);

  std::array<std::uint8_t, 32> encryptionKey_{};
  std::array<std::uint8_t, 32> signingKey_{};
  Bytes encryptPublicKey_;
  Bytes signPublicKey_;
};

}  // namespace CorvaneRaveded
