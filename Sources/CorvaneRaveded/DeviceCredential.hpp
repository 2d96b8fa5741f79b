#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded {

// Lower-case hexadecimal text of identifiers and hashes.
namespace Hex {
// Two lower-case digits per byte, no separators.
std::string encode(ByteView bytes);
// Nothing for an odd length or any character outside "0"-"9" and "a"-"f"; "" gives no bytes.
std::optional<Bytes> decode(std::string_view text);
}  // namespace Hex

// Standard padded Base64 whose decoder accepts only the one canonical text of a byte string.
namespace CanonicalBase64 {
std::string encode(ByteView bytes);
// Nothing for "", for text that does not decode, and for text whose re-encoding differs from it
// (missing or surplus "=", spare bits set, line breaks).
std::optional<Bytes> decode(std::string_view text);
}  // namespace CanonicalBase64

// A token or code held as text that never prints. revealForAuthorization() hands the text to code
// that must send, hash or store it.
class RedactedSecret {
 public:
  RedactedSecret() = default;
  explicit RedactedSecret(std::string secret) : secret_(std::move(secret)) {}
  RedactedSecret(const RedactedSecret&) = default;
  RedactedSecret(RedactedSecret&&) noexcept = default;
  RedactedSecret& operator=(const RedactedSecret&) = default;
  RedactedSecret& operator=(RedactedSecret&&) noexcept = default;
  ~RedactedSecret();

  const std::string& revealForAuthorization() const { return secret_; }
  bool isEmpty() const { return secret_.empty(); }
  std::string description() const { return "[redacted]"; }
  std::string debugDescription() const { return "RedactedSecret([redacted])"; }

  bool operator==(const RedactedSecret& other) const { return secret_ == other.secret_; }

 private:
  std::string secret_;
};
std::ostream& operator<<(std::ostream& out, const RedactedSecret& secret);  // "[redacted]"

// The one-byte purpose that goes into a key id.
enum class KeyPurpose : std::uint8_t { wireEncrypt = 1, wireSign = 2, deviceAuth = 3 };
// Nothing for 0 and 4 to 255.
std::optional<KeyPurpose> keyPurposeFromRaw(std::uint8_t raw);

class DeviceCredentialError : public std::exception {
 public:
  enum class Case { malformedPublicKey, malformedPrivateKey, malformedSignature };

  explicit DeviceCredentialError(Case errorCase) : case_(errorCase) {}
  static DeviceCredentialError malformedPublicKey() { return DeviceCredentialError(Case::malformedPublicKey); }
  static DeviceCredentialError malformedPrivateKey() { return DeviceCredentialError(Case::malformedPrivateKey); }
  static DeviceCredentialError malformedSignature() { return DeviceCredentialError(Case::malformedSignature); }

  Case errorCase() const { return case_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const DeviceCredentialError& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

// The raw Ed25519 public half of a device-auth key. `raw` is taken as given (no length check);
// it is 32 bytes when it comes from a key pair or from fromCanonicalBase64.
struct DeviceAuthPublicKey {
  Bytes raw;

  DeviceAuthPublicKey() = default;
  explicit DeviceAuthPublicKey(Bytes rawKey) : raw(std::move(rawKey)) {}
  // Raises DeviceCredentialError::malformedPublicKey unless the text is canonical Base64 of 32 bytes.
  static DeviceAuthPublicKey fromCanonicalBase64(std::string_view text);

  std::string canonicalBase64() const;
  // First 16 bytes of SHA-256(AuthDomain::keyID || purpose byte || raw).
  Bytes keyID(KeyPurpose purpose) const;
  std::string keyIDHex(KeyPurpose purpose) const;
  // Never raises: a signature that is not 64 bytes or a key the platform refuses gives false.
  bool isValidSignature(ByteView signature, ByteView message) const;

  bool operator==(const DeviceAuthPublicKey& other) const = default;
};

// The device's Ed25519 device-authentication key. The private key is held as its 32-byte seed and
// wiped when the value goes away. No equality, and it never prints its key.
class DeviceAuthKeyPair {
 public:
  // A new key from the system random source (raises WireCrypto::RandomError when it fails).
  DeviceAuthKeyPair();
  // Rebuilds a key from its 32-byte raw private key; raises malformedPrivateKey when refused.
  static DeviceAuthKeyPair fromRawPrivateKey(ByteView rawPrivateKey);

  DeviceAuthKeyPair(const DeviceAuthKeyPair&) = default;
  DeviceAuthKeyPair& operator=(const DeviceAuthKeyPair&) = default;
  ~DeviceAuthKeyPair();

  // The 32-byte raw private key, for the credential stores only; wipe the copy after use.
  Bytes rawPrivateKey() const;
  const DeviceAuthPublicKey& publicKey() const { return publicKey_; }
  // 64-byte Ed25519 signature; any refusal by the platform is malformedPrivateKey.
  Bytes sign(ByteView message) const;

  std::string description() const { return "DeviceAuthKeyPair([redacted])"; }
  std::string debugDescription() const { return "DeviceAuthKeyPair([redacted])"; }

 private:
  struct FromSeed {};
  DeviceAuthKeyPair(FromSeed, ByteView seed);
  std::array<std::uint8_t, 32> seed_{};
  DeviceAuthPublicKey publicKey_;
};
std::ostream& operator<<(std::ostream& out, const DeviceAuthKeyPair& key);  // "DeviceAuthKeyPair([redacted])"

}  // namespace CorvaneRaveded
