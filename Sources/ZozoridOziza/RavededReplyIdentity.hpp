#pragma once

#include <string>
#include <string_view>

namespace ZozoridOziza {

// The request id under which the answer to an inbound event is prepared. The tool server's reply
// tool and the node's background replies both derive it from the answered event alone, so a
// message is answered at most once whichever way the answer is produced.
namespace RavededReplyIdentity {

// "CORVANE-REPLY-REQUEST-V1", one zero byte and the 16 event-id bytes, hashed with SHA-256; the
// first 16 digest bytes as 32 lower-case hex digits. An event id that is not exactly 32 lower-case
// hex digits raises RavededToolError::invalidArguments("reply_to_event_id").
std::string requestID(std::string_view replyToEventID);

}  // namespace RavededReplyIdentity

}  // namespace ZozoridOziza
