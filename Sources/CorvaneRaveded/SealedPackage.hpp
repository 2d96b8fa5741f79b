#pragma once

// The sealed package: one canonical integer-keyed CBOR map per recipient device, carrying the
// header that every package of a message shares, the ChaCha20-Poly1305 body, the per-recipient
// X25519 + HKDF-SHA256 key wrap and the sender's Ed25519 signature. Every derivation that a sealer
// and an opener must compute identically lives here, so the two sides cannot drift apart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"

namespace CorvaneRaveded::WireCrypto {

// Map keys of the package. Key 10 is never used.
namespace PackageKey {
inline constexpr std::uint64_t wireVersion = 0;
inline constexpr std::uint64_t suite = 1;
inline constexpr std::uint64_t dizevuID = 2;
inline constexpr std::uint64_t eventID = 3;
inline constexpr std::uint64_t senderDeviceID = 4;
inline constexpr std::uint64_t senderSignKeyID = 5;
inline constexpr std::uint64_t rosterEpoch = 6;
inline constexpr std::uint64_t rosterHash = 7;
inline constexpr std::uint64_t notBefore = 8;
inline constexpr std::uint64_t notAfter = 9;
inline constexpr std::uint64_t ephemeralPublic = 11;
inline constexpr std::uint64_t bodyNonce = 12;
inline constexpr std::uint64_t bodyCiphertext = 13;
inline constexpr std::uint64_t deliveryID = 14;
inline constexpr std::uint64_t recipientDeviceID = 15;
inline constexpr std::uint64_t recipientEncKeyID = 16;
inline constexpr std::uint64_t wrapNonce = 17;
inline constexpr std::uint64_t sealedKey = 18;
inline constexpr std::uint64_t signature = 19;
}  // namespace PackageKey

inline constexpr std::uint64_t packageWireVersion = 1;
inline constexpr std::uint64_t cipherSuite = 1;

// Algorithm bytes of key ids.
inline constexpr std::uint8_t keyAlgorithmX25519 = 1;
inline constexpr std::uint8_t keyAlgorithmEd25519 = 2;

inline constexpr std::size_t idBytes = 16;
inline constexpr std::size_t hashBytes = 32;
inline constexpr std::size_t rawKeyBytes = 32;
inline constexpr std::size_t nonceBytes = 12;
inline constexpr std::size_t tagBytes = 16;
inline constexpr std::size_t sealedKeyBytes = 48;
inline constexpr std::size_t signatureBytes = 64;

// Bodies are padded to one of these sizes so that a package's length tells little about its message.
inline constexpr std::array<std::size_t, 5> paddingBuckets{1024, 4096, 16384, 65536, 196608};
inline constexpr std::size_t maxSemanticBytes = 196604;

// Domain-separation labels: the ASCII text followed by one zero byte. Built once, on first use.
const Bytes& keyIDLabel();
const Bytes& bodyLabel();
const Bytes& kdfSaltLabel();
const Bytes& kekLabel();
const Bytes& wrapLabel();
const Bytes& signatureLabel();
const Bytes& identitySelfLabel();
const Bytes& identityRotateLabel();
const Bytes& idempotencyLabel();

// The values that every package of one message shares (keys 0 to 9, 11 and 12).
struct Header {
  std::uint64_t suite = cipherSuite;
  Bytes dizevuID;
  Bytes eventID;
  Bytes senderDeviceID;
  Bytes senderSignKeyID;
  std::uint64_t rosterEpoch = 0;
  Bytes rosterHash;
  std::uint64_t notBefore = 0;
  std::uint64_t notAfter = 0;
  Bytes ephemeralPublic;
  Bytes bodyNonce;

  Header() = default;
  // Checks nothing; sealing validates its inputs before it builds a header.
  Header(Bytes dizevuID, Bytes eventID, Bytes senderDeviceID, Bytes senderSignKeyID,
         std::uint64_t rosterEpoch, Bytes rosterHash, std::uint64_t notBefore, std::uint64_t notAfter,
         Bytes ephemeralPublic, Bytes bodyNonce);

  // The 12-entry header map; its encoding is the header bytes H.
  CBOR::Map commonFields() const;

  bool operator==(const Header&) const = default;
};

// What a package authenticates and its receiver checks before anything is decrypted.
struct AuthenticatedHeader {
  Bytes dizevuID;
  Bytes eventID;
  Bytes senderDeviceID;
  Bytes senderSignKeyID;
  Bytes recipientDeviceID;
  Bytes recipientEncKeyID;
  std::uint64_t rosterEpoch = 0;
  Bytes rosterHash;
  std::uint64_t notBefore = 0;
  std::uint64_t notAfter = 0;
  Bytes deliveryID;

  bool operator==(const AuthenticatedHeader&) const = default;
};

class PaddingError : public std::exception {
 public:
  enum class Case { bodyTooLarge, fillerLengthMismatch };

  // The JSON is longer than maxSemanticBytes.
  static PaddingError bodyTooLarge() { return PaddingError(Case::bodyTooLarge); }
  // The filler returned another number of bytes than it was asked for.
  static PaddingError fillerLengthMismatch() { return PaddingError(Case::fillerLengthMismatch); }

  Case errorCase() const noexcept { return case_; }
  const char* caseName() const noexcept {
    return case_ == Case::bodyTooLarge ? "bodyTooLarge" : "fillerLengthMismatch";
  }
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const PaddingError& other) const noexcept { return case_ == other.case_; }

 private:
  explicit PaddingError(Case errorCase) : case_(errorCase) {}
  Case case_;
};

// The first 16 bytes of SHA-256 over the key-id label, the algorithm byte and the raw key. The
// key's length is not checked: callers name keys they already hold in raw form.
Bytes keyID(std::uint8_t algorithm, ByteView publicKey);

// Given a byte count n, returns n bytes (or throws).
using Filler = std::function<Bytes(std::size_t)>;

// The 4-byte big-endian length, the JSON and filler up to the smallest bucket that holds them.
Bytes padBody(ByteView semanticJSON, const Filler& filler);

// A deterministic filler for reproducible packages: byte i is an affine function of i.
Bytes vectorFiller(std::size_t count);

// The JSON inside a padded plaintext, or nothing when the plaintext is not a bucket long or its
// length field points beyond it. The filler is not examined.
std::optional<ByteView> unpadBody(ByteView paddedPlaintext);

// Derivations shared by sealer and opener. None carries a length prefix; the order is the format.
Bytes encodeHeader(const Header& header);  // H
Bytes bodyAdditionalData(ByteView headerBytes);
Bytes kdfSalt(ByteView headerBytes, ByteView bodyHash);
Bytes kekInfo(ByteView dizevuID, ByteView eventID, ByteView recipientDeviceID,
              ByteView recipientEncKeyID);
Bytes wrapAdditionalData(ByteView headerBytes, ByteView bodyHash, ByteView deliveryID,
                         ByteView recipientDeviceID, ByteView recipientEncKeyID);
Bytes signatureInput(ByteView unsignedPackage);

// The key under which the relay de-duplicates the publication of one package: SHA-256 over the
// idempotency label and the four ids, as unpadded URL-safe Base64 (43 characters).
std::string idempotencyKey(ByteView senderDeviceID, ByteView recipientDeviceID, ByteView eventID,
                           ByteView deliveryID);

}  // namespace CorvaneRaveded::WireCrypto
