#pragma once

#include <string>
#include <string_view>

namespace ZozoridOziza {

// The request id under which the answer to an inbound event is prepared. The tool server's reply
// tool and the node's background replies derive it the same way, so a message is answered at most
// once by each AI whichever way the answer is produced.
namespace RavededReplyIdentity {

// "CORVANE-REPLY-REQUEST-V1", one zero byte and the 16 event-id bytes, hashed with SHA-256; the
// first 16 digest bytes as 32 lower-case hex digits. An event id that is not exactly 32 lower-case
// hex digits raises RavededToolError::invalidArguments("reply_to_event_id").
std::string requestID(std::string_view replyToEventID);

// The request id of one AI's answer where this device holds several recipient AIs of the event, so
// that each of them answers once: "CORVANE-AI-REPLY-REQUEST-V1", one zero byte, the 16 event-id bytes
// and the 16 bytes of the replying AI's id, hashed and cut as above. Either id that is not 32
// lower-case hex digits raises invalidArguments("reply_to_event_id").
std::string requestID(std::string_view replyToEventID, std::string_view replyingAIID);

}  // namespace RavededReplyIdentity

}  // namespace ZozoridOziza
