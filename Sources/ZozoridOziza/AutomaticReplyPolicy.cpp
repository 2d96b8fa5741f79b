/*
 * Settles, from the reply-to id first and then by a plain substring search, whether a message gets
 * an automatic answer.
 */
#include "ZozoridOziza/AutomaticReplyPolicy.hpp"

#include "ZozoridOziza/DizevuMessagePrompt.hpp"

namespace ZozoridOziza::AutomaticReplyPolicy {

bool shouldReply(std::string_view body, std::optional<std::string_view> replyToEventID) {
  if (replyToEventID) return false;
  return body.find(DizevuMessagePrompt::noReplyMarker) == std::string_view::npos;
}

}  // namespace ZozoridOziza::AutomaticReplyPolicy
