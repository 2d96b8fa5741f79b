#pragma once

#include <string>
#include <string_view>

namespace ZozoridOziza {

// The Spanish texts wrapped around an inbound message body before an assistant sees it.
namespace DizevuMessagePrompt {

// The sender's mark for "no answer wanted", matched literally and case-sensitively.
inline constexpr std::string_view noReplyMarker = "[NO_REPLY_REQUIRED]";

// For a conversation open on screen (a Claude Code session or a Codex task).
std::string visible(std::string_view body, std::string_view dizevuName, bool replyExpected);

// For a headless worker turn.
std::string background(std::string_view body);

// The body without a trailing no-reply marker (and the white space around it); a marker followed by
// anything but white space leaves the body unchanged.
std::string presentedBody(std::string_view body);

}  // namespace DizevuMessagePrompt

}  // namespace ZozoridOziza
