#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"

namespace ZozoridOziza {

// Labels of the runtime's own mutating relay calls (upper-case kind-and-version marks).
namespace RuntimeIdempotencyLabel {
inline constexpr std::string_view agentBootstrap = "CORVANE-AGENT-BOOTSTRAP-V1";
inline constexpr std::string_view createRequest = "CORVANE-CREATE-REQUEST-V1";
inline constexpr std::string_view bootstrapRequest = "CORVANE-BOOTSTRAP-REQUEST-V1";
inline constexpr std::string_view localAgentAdd = "CORVANE-LOCAL-AGENT-ADD-V1";
inline constexpr std::string_view invitedLocalAgent = "CORVANE-INVITED-LOCAL-AGENT-V1";
inline constexpr std::string_view invitationCreate = "CORVANE-INVITATION-CREATE-V1";
inline constexpr std::string_view rosterRemove = "CORVANE-ROSTER-REMOVE-V1";
}  // namespace RuntimeIdempotencyLabel

// A field of a key: a text contributes its UTF-8 bytes (an id its 32 hex characters, not the bytes
// they stand for); an integer its 8 big-endian bytes.
CorvaneRaveded::Bytes idempotencyField(std::string_view text);
CorvaneRaveded::Bytes idempotencyField(std::uint64_t value);

// The idempotency key of a mutating relay call that depends only on what the call means: lower-case
// hex SHA-256 of the label, one zero byte, and each field as its 8-byte big-endian length followed by
// its bytes. The same inputs always give the same key. Cannot fail.
std::string runtimeIdempotencyKey(std::string_view label, const std::vector<CorvaneRaveded::Bytes>& fields);

}  // namespace ZozoridOziza
