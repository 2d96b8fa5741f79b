#pragma once

// Sealing one message for every recipient device of a dizevu. The message is encrypted once (one
// event id, ephemeral key, body nonce, content key and padded plaintext); each recipient device
// gets its own delivery id, wrapped content key, signature and idempotency key.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"

namespace CorvaneRaveded::WireCrypto {

struct Recipient {
  Bytes deviceID;             // 16 bytes
  Bytes encryptionPublicKey;  // the device's raw X25519 wire encryption key, 32 bytes
  // The recipient AI the package is for, 16 bytes; its delivery id is then recipientAIDeliveryID
  // under the message's content key. Empty: a random delivery id. A device that holds several
  // recipient AIs gets one package per AI, and only this id tells them apart.
  Bytes recipientAIID;

  bool operator==(const Recipient&) const = default;
};

struct SealResult {
  Bytes package;          // keys 0 to 19: what is published
  Bytes unsignedPackage;  // keys 0 to 18: what the signature covers
  Bytes packageSHA256;
  std::string idempotencyKey;

  bool operator==(const SealResult&) const = default;
};

struct FanoutPackage {
  Bytes recipientDeviceID;
  SealResult result;

  bool operator==(const FanoutPackage&) const = default;
};

struct FanoutResult {
  Bytes eventID;
  std::vector<FanoutPackage> packages;  // in the order of the recipients

  bool operator==(const FanoutResult&) const = default;
};

class SealInputError : public std::exception {
 public:
  enum class Case { invalid };

  static SealInputError invalid(std::string text) { return SealInputError(std::move(text)); }

  Case errorCase() const noexcept { return Case::invalid; }
  const std::string& text() const noexcept { return text_; }
  const char* caseName() const noexcept { return "invalid"; }
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const SealInputError& other) const noexcept { return text_ == other.text_; }

 private:
  explicit SealInputError(std::string text)
      : text_(std::move(text)), what_(std::string("invalid: ") + text_) {}
  std::string text_;
  std::string what_;
};

// The longest lifetime a sealer may give a package (72 hours).
inline constexpr std::uint64_t maxPackageLifetimeSeconds = 259200;

// Seals `semanticJSON` once for all recipients. Fails with the first error met and then returns
// no package at all. Without an event id, 16 random bytes are drawn.
// The delivery id of the package sealed for one recipient AI: the first 16 bytes of the HMAC-SHA-256,
// under the message's 32-byte content key, of "CORVANE-RECIPIENT-AI-DELIVERY-V2", a zero byte and
// the AI id's 16 bytes. Only a device that unwraps the content key can compute it: the relay, which
// sees the clear header and the rosters, can neither test a guessed body against it nor tell which
// AI a package is for.
Bytes recipientAIDeliveryID(ByteView contentKey, ByteView recipientAIID);

FanoutResult sealFreshFanout(ByteView semanticJSON, ByteView dizevuID, ByteView senderDeviceID,
                             ByteView senderSignPublic, ByteView senderSigningKey,
                             const std::vector<Recipient>& recipients, std::uint64_t rosterEpoch,
                             ByteView rosterHash, std::uint64_t notBefore, std::uint64_t notAfter,
                             std::optional<Bytes> eventID = std::nullopt);

// The same for a single recipient, always with a drawn event id.
SealResult sealFresh(ByteView semanticJSON, ByteView dizevuID, ByteView senderDeviceID,
                     ByteView senderSignPublic, ByteView senderSigningKey,
                     ByteView recipientDeviceID, ByteView recipientEncPublic,
                     std::uint64_t rosterEpoch, ByteView rosterHash, std::uint64_t notBefore,
                     std::uint64_t notAfter);

// One recipient's package from explicit inputs: draws nothing and checks nothing, so that with the
// deterministic filler it gives reproducible packages.
SealResult sealMessage(const Header& header, ByteView paddedPlaintext, ByteView cek,
                       ByteView ephemeralPrivate, ByteView recipientEncPublic,
                       ByteView recipientEncKeyID, ByteView recipientDeviceID,
                       ByteView deliveryID, ByteView wrapNonce, ByteView senderSigningKey);

}  // namespace CorvaneRaveded::WireCrypto
