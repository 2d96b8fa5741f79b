#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "CorvaneProcessRunner/ClaudeVisibleReplyContext.hpp"

namespace CorvaneProcessRunner {

// What Claude Code's "PreToolUse" hook was told before a call of the reply tool ran, one private file
// per tool use in the profile's state. Claude Code writes a call's tool use into its transcript only
// with the call's result when the model's answer goes on after the tool block; the hook runs before the
// call, so the node finds the call's turn from it instead of waiting for a record the call's own return
// writes.
namespace ClaudePreToolUseStore {

// Files older than this are removed as a new one is kept.
inline constexpr auto keptFor = std::chrono::hours(24);

// The folder of the records below a profile's state root ("v1").
std::filesystem::path folder(const std::filesystem::path& stateRoot);

// Keeps the hook input (Claude Code's JSON: "hook_event_name" "PreToolUse", "session_id", "prompt_id",
// "tool_name", "tool_input", "tool_use_id"); false for any other input or when it cannot be kept.
bool keep(std::string_view hookInput, const std::filesystem::path& folder);

// The record kept for a tool use id; none when there is none or it is not the user's private file.
std::optional<ClaudeVisibleReplyContext::PreToolUse> read(const std::filesystem::path& folder, std::string_view toolUseID);

}  // namespace ClaudePreToolUseStore

}  // namespace CorvaneProcessRunner
