#pragma once

// Opening a package that the relay delivered to this device: strict canonical decoding and shape
// checks, the sender's signature, the caller's check of the authenticated header, then key
// agreement, unwrapping of the content key, decryption and removal of the padding, in that order.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/WipeOnExit.hpp"

namespace CorvaneRaveded::WireCrypto {

struct OpenResult {
  Bytes semanticJSON;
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
  Bytes packageSHA256;  // of the package bytes exactly as received
  // The message's content key as unwrapped: what tells this device which of its recipient AIs a
  // package is for (recipientAIDeliveryID). It opens nothing the result does not already hold, and
  // is still a secret: wiped when the result is dropped, as the other keys of an opening are.
  SecretKeyBytes contentKey;

  bool operator==(const OpenResult&) const = default;
};

class OpenError : public std::exception {
 public:
  enum class Case { malformed, signatureInvalid, decryptFailed, padding };

  // The bytes are not a canonical CBOR map of the package's exact shape; `text` says which rule.
  static OpenError malformed(std::string text) { return OpenError(Case::malformed, std::move(text)); }
  // The sender's public key cannot be read or the signature does not verify.
  static OpenError signatureInvalid() { return OpenError(Case::signatureInvalid, {}); }
  // Key agreement, unwrapping of the content key or decryption of the body failed.
  static OpenError decryptFailed() { return OpenError(Case::decryptFailed, {}); }
  // The decrypted body is not a bucket long or its length field points beyond it.
  static OpenError padding() { return OpenError(Case::padding, {}); }

  Case errorCase() const noexcept { return case_; }
  const std::string& text() const noexcept { return text_; }  // empty but for malformed
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const OpenError& other) const noexcept {
    return case_ == other.case_ && text_ == other.text_;
  }

 private:
  OpenError(Case errorCase, std::string text);
  Case case_;
  std::string text_;
  std::string what_;
};

// Receives the authenticated header; returns to accept it, throws its own error to refuse it.
using HeaderCheck = std::function<void(const AuthenticatedHeader&)>;

// The header of a package after the strict reading, without checking the signature: the receiver
// uses it only to choose which roster and keys to fetch. Throws OpenError::malformed.
AuthenticatedHeader packageHeaderReference(ByteView package);

// Opens and verifies one package. A header check, when given, runs after the signature and before
// any key agreement; its error passes through unchanged. Checks no time, membership or replay.
OpenResult openMessage(ByteView package, ByteView recipientEncPrivate, ByteView senderSignPublic,
                       const HeaderCheck& validateHeader = {});

}  // namespace CorvaneRaveded::WireCrypto
