#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded {

// A wire identity record publishes a device's X25519 encryption key and Ed25519 signing key for one
// key generation. Generation 1 is signed by its own key only; a rotation is signed by its own new key
// and by the signing key of the generation before it, and names that record by its identity hash,
// so a reader who trusts generation 1 can follow the keys forward without trusting the relay.

namespace WireCrypto {

// A refused input of the identity record builders.
class IdentityError : public std::exception {
 public:
  enum class Case { invalidRotationInput };

  static IdentityError invalidRotationInput(std::string text) { return IdentityError(std::move(text)); }

  Case errorCase() const noexcept { return Case::invalidRotationInput; }
  const std::string& text() const noexcept { return text_; }
  const char* caseName() const noexcept { return "invalidRotationInput"; }
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const IdentityError& other) const noexcept { return text_ == other.text_; }

 private:
  explicit IdentityError(std::string text)
      : text_(std::move(text)), what_(std::string("invalidRotationInput: ") + text_) {}
  std::string text_;
  std::string what_;
};

// The generation-1 record, self-signed with the 32-byte Ed25519 seed `signingKey`. Writes the
// lengths it is given. Throws IdentityError for a generation other than 1, or the crypto library's
// error for a refused key.
Bytes identityRecord(ByteView deviceID, ByteView encPublic, ByteView signPublic, ByteView signingKey,
                     std::uint64_t issuedAt, std::uint64_t generation);

// A rotation record for `generation` (2 or more), naming `previousHash` (32 bytes) and signed by the
// previous generation's key `oldSigningKey` as well as by the new key.
Bytes rotatedIdentityRecord(ByteView deviceID, ByteView newEncPublic, ByteView newSignPublic,
                            ByteView newSigningKey, std::uint64_t issuedAt, std::uint64_t generation,
                            ByteView previousHash, ByteView oldSigningKey);

}  // namespace WireCrypto

namespace WireIdentityRecord {

// A record that passed validation, with the keys it carries and its identity hash.
struct Validated {
  Bytes deviceID;
  std::uint64_t generation = 0;
  Bytes encPublic;   // 32 bytes, X25519
  Bytes signPublic;  // 32 bytes, Ed25519
  std::uint64_t issuedAt = 0;
  Bytes recordHash;  // SHA-256 of the record bytes

  bool operator==(const Validated&) const = default;
};

class IdentityError : public std::exception {
 public:
  enum class Case { malformed, signatureInvalid, continuityBroken };

  static IdentityError malformed(std::string text) { return {Case::malformed, std::move(text)}; }
  static IdentityError signatureInvalid(std::string text) { return {Case::signatureInvalid, std::move(text)}; }
  static IdentityError continuityBroken(std::string text) { return {Case::continuityBroken, std::move(text)}; }

  Case errorCase() const noexcept { return case_; }
  const std::string& text() const noexcept { return text_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const IdentityError& other) const noexcept {
    return case_ == other.case_ && text_ == other.text_;
  }

 private:
  IdentityError(Case errorCase, std::string text);
  Case case_;
  std::string text_;
  std::string what_;
};

// "CORVANE-IDENTITY-SELF-V1" and "CORVANE-IDENTITY-ROTATE-V1", each with its zero byte.
const Bytes& selfLabel();
const Bytes& rotateLabel();

// Validates one record as generation `generation` of `deviceID`; `previous` is the validated record
// of the generation before (ignored for generation 1). Throws IdentityError.
Validated validate(ByteView record, ByteView deviceID, std::uint64_t generation,
                   const std::optional<Validated>& previous);

// Folds `validate` over (generation, record) pairs in ascending order from generation 1 and returns
// the last, whose keys are in force. Throws IdentityError.
Validated validateChain(const std::vector<std::pair<std::uint64_t, Bytes>>& records, ByteView deviceID);

}  // namespace WireIdentityRecord

}  // namespace CorvaneRaveded
