#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ZozoridOziza {

// Which assistant a local conversation belongs to.
enum class LocalConversationProvider { claude, codex };

// One conversation of a local assistant: the address an inbound message is delivered to and a reply
// is sent from. The tool server only reads it; conversation routing owns its rules and JSON form.
struct LocalConversationEndpoint {
  LocalConversationProvider provider = LocalConversationProvider::claude;
  std::string conversationID;  // a lower-case UUID
  std::string workspace;
  std::string label;
  std::uint64_t observedAt = 0;
  std::optional<std::string> providerMessageID;  // a lower-case UUID when present

  bool operator==(const LocalConversationEndpoint&) const = default;
};

}  // namespace ZozoridOziza
