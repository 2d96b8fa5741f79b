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
// The label of the stand-in conversation an interactive Codex caller gets when none of its own can be
// told: its id is derived from the caller's process, not a Codex thread.
inline constexpr std::string_view interactiveCodexLabel = "Interactive Codex";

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

// Whether a message assigned to the endpoint may be queued into a Codex task by its id. All Codex AIs
// of a device share one profile, so its latest conversation may be any of their background endpoints,
// and a caller's process-derived stand-in names no thread at all: the Codex app server refuses both
// (or takes the input into a headless turn that never answers it). They are known by their fixed
// labels, which only this system gives; an endpoint of another provider is no Codex task either.
bool namesCodexTask(const ZozoridOziza::LocalConversationEndpoint& endpoint);

}  // namespace BackgroundEndpoint

}  // namespace RadedazAvu
