#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/AuthDomain.hpp"
#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"

namespace CorvaneRaveded {

// Every record below is signed, or hashed, over an AuthDomain label (text and its zero byte) followed
// directly by the record's canonical CBOR.

// MARK: Signed enrolment records

class AuthControlError : public std::exception {
 public:
  enum class Case { malformedIdentifier, malformedHash, malformedNonce };

  explicit AuthControlError(Case kind) : case_(kind) {}
  Case kind() const { return case_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const AuthControlError& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

// The commitment to the wire public keys and device name that a pairing request carries.
struct PairRequestCommitment {
  Bytes challenge;
  Bytes wireEncryptPublicKey;
  Bytes wireSignPublicKey;
  std::string name;
  std::uint64_t keyGeneration = 1;
  std::vector<std::uint64_t> wireSuites;

  bool operator==(const PairRequestCommitment&) const = default;

  CBORValue canonicalRecord() const;
  // SHA-256 over AuthDomain::pairRequest and the record's canonical CBOR.
  Bytes hash() const;
  std::string hashHex() const;
};

// Signs message bytes with the device's wire signing key; it may raise, and its error then leaves
// the signing operation unchanged.
using WireSigning = std::function<Bytes(ByteView message)>;

// Binds the device-auth public key to an account and a pairing request; signed by the wire signing
// key and then by the device-auth key, both over the same bytes.
class DeviceAuthBinding {
 public:
  // Checks the account id (16 bytes), pair-request hash (32) and nonce (32) in that order before
  // signing anything (AuthControlError); a refused device-auth signature is
  // DeviceCredentialError::malformedPrivateKey.
  static DeviceAuthBinding sign(ByteView accountID, ByteView pairRequestHash, const DeviceAuthKeyPair& deviceAuthKey,
                                ByteView nonce, std::uint64_t issuedAt, const WireSigning& wireSign);

  const Bytes& accountID() const { return accountID_; }
  const Bytes& pairRequestHash() const { return pairRequestHash_; }
  const Bytes& deviceAuthPublicKey() const { return deviceAuthPublicKey_; }
  const Bytes& nonce() const { return nonce_; }
  std::uint64_t issuedAt() const { return issuedAt_; }
  const Bytes& wireSignature() const { return wireSignature_; }
  const Bytes& authSignature() const { return authSignature_; }

  // Keys 0 to 5, 14 and 15.
  CBORValue signedRecord() const;
  // SHA-256 over AuthDomain::bindingHash and the signed record: it covers both signatures.
  Bytes bindingHash() const;
  std::string bindingHashHex() const;
  // The eight-member JSON body for the relay.
  JSONValue wireJSON() const;

  bool operator==(const DeviceAuthBinding&) const = default;

 private:
  DeviceAuthBinding() = default;
  Bytes accountID_;
  Bytes pairRequestHash_;
  Bytes deviceAuthPublicKey_;
  Bytes nonce_;
  std::uint64_t issuedAt_ = 0;
  Bytes wireSignature_;
  Bytes authSignature_;
};

// Device-auth signature over the pairing proof record.
struct PairAuthProof {
  Bytes signature;

  static PairAuthProof sign(ByteView accountID, std::string_view deviceCode, ByteView pairRequestHash,
                            ByteView bindingHash, ByteView pairingNonce, std::uint64_t expiresAt,
                            const DeviceAuthKeyPair& deviceAuthKey);
  bool operator==(const PairAuthProof&) const = default;
};

// Device-auth signature over the enrolment claim record.
struct DeviceAuthClaim {
  Bytes signature;

  static DeviceAuthClaim sign(ByteView accountID, ByteView accountSessionID, std::string_view deviceCode,
                              ByteView pairRequestHash, ByteView bindingHash, ByteView claimNonce,
                              ByteView authorisationHash, std::uint64_t issuedAt, const DeviceAuthKeyPair& deviceAuthKey);
  bool operator==(const DeviceAuthClaim&) const = default;
};

// Device-auth signature answering a device-session challenge; the record names the signing key by its
// device-auth key id.
struct DeviceSessionProof {
  Bytes signature;

  static DeviceSessionProof sign(ByteView accountSessionID, ByteView deviceID, ByteView challengeNonce,
                                 std::uint64_t issuedAt, std::uint64_t expiresAt,
                                 const DeviceAuthKeyPair& deviceAuthKey);
  bool operator==(const DeviceSessionProof&) const = default;
};

// MARK: DPoP proof

// The kind of bearer token a proof vouches for.
enum class BearerClass { access, refresh };

std::string_view rawValue(BearerClass bearerClass);
template <class E>
std::optional<E> fromRawValue(std::string_view text);
// Exact and case-sensitive: "access" gives nothing.
template <>
std::optional<BearerClass> fromRawValue<BearerClass>(std::string_view text);

// Fresh per-call material of a proof, made just before each device-authenticated call.
struct ProofMaterial {
  static constexpr std::size_t jtiLength = 16;
  using RandomSource = std::function<Bytes(std::size_t count)>;

  Bytes jti;
  std::uint64_t issuedAt = 0;

  bool operator==(const ProofMaterial&) const = default;

  // 16 bytes from the system's secure random source and `now` in whole seconds (truncated; a time
  // before 1970 gives 0). A failing random source raises its own error: there is never a fallback to
  // predictable bytes, since a guessable jti would let a captured proof be replayed.
  static ProofMaterial fresh(std::chrono::system_clock::time_point now);
  // The same with another random source; a source that returns anything but 16 bytes raises
  // WireCrypto::RandomError.
  static ProofMaterial fresh(std::chrono::system_clock::time_point now, const RandomSource& random);
};

// The proof-of-possession record of one request: the system's own signed CBOR record (keys 0 to 9,
// and the signature under 15), sent Base64-encoded as the "DPoP" header.
struct DPoPProof {
  static constexpr std::uint64_t signatureKey = 15;

  CBORValue record;  // the signed record, key 15 included
  Bytes signature;   // 64 bytes, the same as under key 15

  bool operator==(const DPoPProof&) const = default;

  // SHA-256 of the token text's UTF-8 bytes.
  static Bytes accessTokenHash(const RedactedSecret& bearer);
  // Raises DeviceCredentialError::malformedPrivateKey when the key refuses to sign.
  static DPoPProof sign(std::string_view method, std::string_view canonicalURI, const RedactedSecret& bearer,
                        ByteView nonce, ByteView jti, std::uint64_t issuedAt, BearerClass bearerClass,
                        const DeviceAuthKeyPair& deviceAuthKey);

  // Canonical Base64 of the signed record's canonical CBOR.
  std::string headerValue() const;
  // The canonical CBOR of the record without key 15, and the bytes the signature covers.
  Bytes unsignedRecordBytes() const;
  Bytes signingInput() const;
};

}  // namespace CorvaneRaveded
