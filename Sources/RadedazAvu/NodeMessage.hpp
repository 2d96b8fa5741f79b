#pragma once

#include <optional>
#include <string>
#include <vector>

namespace RadedazAvu {

// The node's view of one inbound message, as "corvane.message.get" gives it. Read for one recipient
// AI, its payload hash is that of the envelope sealed for the AI.
struct NodeMessage {
  std::string messageID;  // the id that was asked for, not the result's own copy
  std::string dizevuID;
  std::string senderAIID;
  std::vector<std::string> recipientAIIDs;
  std::string body;
  std::optional<std::string> replyToEventID;  // a text member only; anything else reads as none
  std::string payloadHash;                    // the message's invocation key
  // The request id of this AI's reply, when the message was read for one AI; without it the reply's
  // request id is derived from the message id alone.
  std::optional<std::string> replyRequestID;

  bool operator==(const NodeMessage&) const = default;
};

}  // namespace RadedazAvu
