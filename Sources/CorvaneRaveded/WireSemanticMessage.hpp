#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded {

struct WireOpenedEnvelope;
struct WireSemanticDraft;
struct WrittenWireSemanticMessage;

// The message carried inside a sealed package, as it survives verification: which AI sends what
// text to which AIs of a dizevu. Stores keep it field by field and compare whole values to tell an
// idempotent re-import from an equivocation.
struct WireSemanticMessage {
  std::string messageID;                    // event id, 32 lower-case hex digits
  std::string dizevuID;                     // 32 lower-case hex digits
  std::string senderAIID;                   // 32 lower-case hex digits
  std::vector<std::string> recipientAIIDs;  // 1 to 64, in the order sent, no duplicates
  std::string body;
  std::optional<std::string> replyToEventID;
  std::vector<std::string> fileTransferIDs;  // 0 to 32, no duplicates
  std::uint64_t createdAt = 0;               // whole Unix seconds

  bool operator==(const WireSemanticMessage&) const = default;

  // Limits that both the writer and the reader hold to.
  static constexpr std::size_t maxBodyScalars = 196604;
  static constexpr std::size_t maxSubjectScalars = 256;
  static constexpr std::size_t maxRecipients = 64;
  static constexpr std::size_t maxFileTransfers = 32;
  static constexpr std::uint64_t lifetimeSeconds = 259200;

  // Reads the message of an opened package and accepts it only when every identifier, epoch, hash
  // and time agrees with the authenticated header and the roster, the sender and this device hold
  // the keys the package used, the sender AI is still a member of the newest roster, and the thread
  // fields fit the kind. Throws StrictJSONError, RavededError::malformedResponse,
  // WireOpenValidationError::rosterMismatch or WireDirectoryError::memberKeyMismatch.
  static WireSemanticMessage decode(const WireOpenedEnvelope& envelope, ByteView localDeviceID);

  // Writes the message for `draft` at `nowSeconds` (a negative clock counts as 0): a fresh event id
  // unless one is given, created now and expiring three days later, "MESSAGE" with the thread of
  // its own event or "REPLY" in the thread of the replied-to event. Compact JSON, keys sorted.
  // The result's event id and times are the ones the package must be sealed with. Throws
  // RavededError::invalidRequest naming the first member that a reader would refuse.
  static WrittenWireSemanticMessage write(const WireSemanticDraft& draft, std::int64_t nowSeconds,
                                          std::optional<Bytes> eventID = std::nullopt);
};

// What a sender says; the roster and the sender AI come from the directory's resolution.
struct WireSemanticDraft {
  Bytes dizevuID;  // 16 bytes
  std::uint64_t rosterEpoch = 0;
  Bytes rosterHash;  // 32 bytes
  std::string senderAIID;
  std::vector<std::string> recipientAIIDs;
  std::string body;
  std::optional<std::string> replyToEventID;
  std::vector<std::string> fileTransferIDs;

  bool operator==(const WireSemanticDraft&) const = default;
};

// A written message with the header values its package must carry.
struct WrittenWireSemanticMessage {
  Bytes json;
  Bytes eventID;               // 16 bytes
  std::uint64_t notBefore = 0;  // created_at
  std::uint64_t notAfter = 0;   // expires_at

  bool operator==(const WrittenWireSemanticMessage&) const = default;
};

}  // namespace CorvaneRaveded
