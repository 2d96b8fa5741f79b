#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CorvaneRaveded {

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
};

}  // namespace CorvaneRaveded
