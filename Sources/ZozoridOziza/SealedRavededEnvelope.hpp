#pragma once

#include <optional>
#include <string>

#include "CorvaneRaveded/Bytes.hpp"

namespace ZozoridOziza {

// One sealed envelope of an outbound message for one recipient device, with the key under which the
// relay deduplicates its posting. The payload is the sealed package; stores never look inside it.
struct SealedRavededEnvelope {
  std::string eventID;                       // 32 lower-case hex digits, the same in every envelope of a message
  std::optional<std::string> recipientAIID;  // 32 lower-case hex digits: the AI the envelope is bound to
  CorvaneRaveded::Bytes payload;
  std::string toDevice;        // 32 lower-case hex digits
  std::string idempotencyKey;  // 22 to 128 of A-Z, a-z, 0-9, "_", "-"

  bool operator==(const SealedRavededEnvelope&) const = default;
};

}  // namespace ZozoridOziza
