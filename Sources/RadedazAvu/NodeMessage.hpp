#pragma once

#include <optional>
#include <string>
#include <vector>

namespace RadedazAvu {

// The node's view of one inbound message, as "corvane.message.get" gives it.
struct NodeMessage {
  std::string messageID;  // the id that was asked for, not the result's own copy
  std::string dizevuID;
  std::string senderAIID;
  std::vector<std::string> recipientAIIDs;
  std::string body;
  std::optional<std::string> replyToEventID;  // a text member only; anything else reads as none
  std::string payloadHash;                    // the message's invocation key

  bool operator==(const NodeMessage&) const = default;
};

}  // namespace RadedazAvu
