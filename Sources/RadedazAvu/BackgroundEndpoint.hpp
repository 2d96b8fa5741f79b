#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "CorvaneRaveded/MCPRegistrationStore.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"

namespace RadedazAvu {

// The conversation in whose name a background worker's reply is prepared: one fixed conversation
// per AI (its id derived from "background:" and the AI id), in the profile's state folder, labelled
// "Automatic secure worker". Claude for a Claude registration, Codex for every other provider.
namespace BackgroundEndpoint {

inline constexpr std::string_view label = "Automatic secure worker";

// The stable conversation id of an AI's background replies, as a lower-case UUID.
std::string conversationID(std::string_view aiID);

// Through the endpoint's validating initializer, whose ConversationRouteError it throws.
ZozoridOziza::LocalConversationEndpoint make(const CorvaneRaveded::StoredMCPRegistration& registration,
                                             const std::filesystem::path& stateRoot, std::uint64_t observedAt);

// Whether the endpoint is the registration's background endpoint: its provider and its conversation
// id. The workspace is not compared: the id alone is the AI's, and a profile folder that moved
// since the endpoint was stored leaves it the worker's all the same.
bool isOf(const ZozoridOziza::LocalConversationEndpoint& endpoint,
          const CorvaneRaveded::StoredMCPRegistration& registration);

}  // namespace BackgroundEndpoint

}  // namespace RadedazAvu
