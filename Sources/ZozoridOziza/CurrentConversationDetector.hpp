#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ZozoridOziza/LocalConversationEndpoint.hpp"

namespace ZozoridOziza {

// What the detector reads of the world, so that tests give a home, an environment and a process of
// their own. `current()` is the running process.
struct ConversationDetectionContext {
  std::filesystem::path home;                                         // the user's home directory
  std::function<std::optional<std::string>(const char*)> environment;  // a variable, or none when unset
  std::int32_t callingProcess = 0;                                    // its ancestors are searched
  std::function<std::uint64_t()> nowSeconds;                          // whole seconds since 1970

  // The user's home (PlatformPaths::homeDirectory(), empty when there is none), this process's
  // environment and id, and the wall clock.
  static ConversationDetectionContext current();
};

// Finds the assistant conversation in which the calling process runs: for Codex the task named by
// the environment (or an explicit id), for Claude Code the interactive session among the caller's
// ancestors in the session registry. Only reads; every problem answers none.
namespace CurrentConversationDetector {

inline constexpr std::size_t ancestorLimit = 32;
inline constexpr std::int64_t maximumRecordBytes = 65536;
inline constexpr std::string_view defaultLabel = "Esta conversación";

// "codex": the explicit id, else CODEX_THREAD_ID when CODEX_SESSION_ID names the same task;
// "claude": the registry (the explicit id is ignored); any other profile: none.
std::optional<LocalConversationEndpoint> detect(std::string_view profileName,
                                                const std::optional<std::string>& explicitConversationID,
                                                const ConversationDetectionContext& context =
                                                    ConversationDetectionContext::current());

}  // namespace CurrentConversationDetector

}  // namespace ZozoridOziza
