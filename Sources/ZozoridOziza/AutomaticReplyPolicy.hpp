#pragma once

#include <optional>
#include <string_view>

namespace ZozoridOziza {

namespace AutomaticReplyPolicy {

// Whether the sender expects an answer: never for a message that is itself a reply (any reply-to id,
// the empty one too), otherwise unless the body carries the no-reply marker anywhere.
bool shouldReply(std::string_view body, std::optional<std::string_view> replyToEventID);

}  // namespace AutomaticReplyPolicy

}  // namespace ZozoridOziza
