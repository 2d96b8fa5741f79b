/*
 * Converts bytes to strict hex and Base64 text and back, and builds the device's Ed25519 identity
 * on top of that. A key pair keeps its seed and derives the public key once, at construction; the
 * public key in turn yields the Base64 text and the purpose-bound key ids. Secrets are wiped on
 * destruction and stream out only as their redacted description. WireCrypto does the hashing,
 * signing and random bytes, and its CryptoError is translated where a raw key is loaded or used to
 * sign.
 */
#include "CorvaneRaveded/DeviceCredential.hpp"

#include <openssl/crypto.h>

#include <ostream>

#include "CorvaneRaveded/AuthDomain.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {

// MARK: Hex

namespace Hex {

std::string encode(ByteView bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half goes first, so 0xA7 becomes "a7".
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return text;
}

namespace {
int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Upper-case digits are refused too, so a byte string has exactly one accepted hex text.
  return -1;
}
}  // namespace

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = lowerHexValue(text[2 * i]);
    const int low = lowerHexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return bytes;
}

}  // namespace Hex

// MARK: CanonicalBase64

namespace CanonicalBase64 {

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string encode(ByteView bytes) {
  std::string text;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    text.push_back(alphabet[(group >> 18) & 0x3F]);
    text.push_back(alphabet[(group >> 12) & 0x3F]);
    text.push_back(alphabet[(group >> 6) & 0x3F]);
    text.push_back(alphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two sextets, the second with four zero bits at its end: 0x4D gives 19 and 16,
    // hence "TQ==".
    const std::uint32_t group = bytes[i] << 16;
    text.push_back(alphabet[(group >> 18) & 0x3F]);
    text.push_back(alphabet[(group >> 12) & 0x3F]);
    text += "==";
  } else if (rest == 2) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    text.push_back(alphabet[(group >> 18) & 0x3F]);
    text.push_back(alphabet[(group >> 12) & 0x3F]);
    text.push_back(alphabet[(group >> 6) & 0x3F]);
    text.push_back('=');
  }
  return text;
}

std::optional<Bytes> decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // The size is at least 4 here, so reading the second-last character stays in range.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool lastGroup = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int value;
      // "=" counts as a zero sextet only in the last one or two places of the final group.
      // Anywhere else it falls through to sextetOf and fails, as the second character of "T==="
      // does.
      if (c == '=' && lastGroup && k >= 4 - padding) {
        value = 0;
      } else {
        value = sextetOf(c);
        if (value < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    // Each "=" drops one byte of the final group: one leaves two bytes, two leave a single byte.
    if (!lastGroup || padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (!lastGroup || padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  // Only the one canonical text of these bytes is accepted (spare bits must be zero).
  if (encode(bytes) != text) return std::nullopt;
  return bytes;
}

}  // namespace CanonicalBase64

// MARK: RedactedSecret

RedactedSecret::~RedactedSecret() {
  // A plain memset on memory about to be freed may be optimised away; OPENSSL_cleanse is not. Each
  // copy of the secret wipes its own buffer.
  if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
}

std::ostream& operator<<(std::ostream& out, const RedactedSecret& secret) { return out << secret.description(); }

// MARK: KeyPurpose

std::optional<KeyPurpose> keyPurposeFromRaw(std::uint8_t raw) {
  if (raw >= 1 && raw <= 3) return static_cast<KeyPurpose>(raw);
  return std::nullopt;
}

// MARK: DeviceCredentialError

const char* DeviceCredentialError::caseName() const noexcept {
  switch (case_) {
    case Case::malformedPublicKey: return "malformedPublicKey";
    case Case::malformedPrivateKey: return "malformedPrivateKey";
    case Case::malformedSignature: return "malformedSignature";
  }
  return "malformedPrivateKey";
}

// MARK: DeviceAuthPublicKey

DeviceAuthPublicKey DeviceAuthPublicKey::fromCanonicalBase64(std::string_view text) {
  auto raw = CanonicalBase64::decode(text);
  // 32 bytes correspond to exactly 44 characters, the last one "=".
  if (!raw || raw->size() != 32) throw DeviceCredentialError::malformedPublicKey();
  return DeviceAuthPublicKey(std::move(*raw));
}

std::string DeviceAuthPublicKey::canonicalBase64() const { return CanonicalBase64::encode(raw); }

Bytes DeviceAuthPublicKey::keyID(KeyPurpose purpose) const {
  Bytes input(AuthDomain::keyID.begin(), AuthDomain::keyID.end());
  // The purpose byte sits between the domain prefix and the key, so one key gets a different id
  // for each purpose. DeviceAuthority compares the resulting id with the one in the session, so
  // prefix, order and truncation must stay as they are.
  input.push_back(static_cast<std::uint8_t>(purpose));
  append(input, raw);
  Bytes digest = WireCrypto::sha256(input);
  // 16 bytes make the hex form 32 digits long.
  digest.resize(16);
  return digest;
}

std::string DeviceAuthPublicKey::keyIDHex(KeyPurpose purpose) const { return Hex::encode(keyID(purpose)); }

bool DeviceAuthPublicKey::isValidSignature(ByteView signature, ByteView message) const {
  return WireCrypto::verify(signature, message, raw);
}

// MARK: DeviceAuthKeyPair

DeviceAuthKeyPair::DeviceAuthKeyPair() {
  Bytes seed = WireCrypto::secureRandom(seed_.size());
  std::copy(seed.begin(), seed.end(), seed_.begin());
  // The vector would otherwise release its memory with the seed still in it; from here on seed_
  // holds the key.
  OPENSSL_cleanse(seed.data(), seed.size());
  publicKey_ = DeviceAuthPublicKey(WireCrypto::ed25519PublicKey(seed_));
}

DeviceAuthKeyPair::DeviceAuthKeyPair(FromSeed, ByteView seed) {
  // Copies as many bytes as it is given into the 32-byte array without a check of its own, so
  // fromRawPrivateKey must test the length before it calls this constructor.
  std::copy(seed.begin(), seed.end(), seed_.begin());
  try {
    publicKey_ = DeviceAuthPublicKey(WireCrypto::ed25519PublicKey(seed_));
  } catch (const WireCrypto::CryptoError&) {
    throw DeviceCredentialError::malformedPrivateKey();
  }
}

DeviceAuthKeyPair DeviceAuthKeyPair::fromRawPrivateKey(ByteView rawPrivateKey) {
  if (rawPrivateKey.size() != 32) throw DeviceCredentialError::malformedPrivateKey();
  return DeviceAuthKeyPair(FromSeed{}, rawPrivateKey);
}

// Copies of a key pair each hold their own seed, and each wipes it here.
DeviceAuthKeyPair::~DeviceAuthKeyPair() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Bytes DeviceAuthKeyPair::rawPrivateKey() const { return Bytes(seed_.begin(), seed_.end()); }

Bytes DeviceAuthKeyPair::sign(ByteView message) const {
  try {
    // Signs with the seed alone; the stored public key is not consulted.
    return WireCrypto::sign(message, seed_);
  } catch (const WireCrypto::CryptoError&) {
    throw DeviceCredentialError::malformedPrivateKey();
  }
}

std::ostream& operator<<(std::ostream& out, const DeviceAuthKeyPair& key) { return out << key.description(); }

}  // namespace CorvaneRaveded
