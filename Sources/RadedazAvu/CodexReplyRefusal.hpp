#pragma once

// Whether a turn of a person's Codex thread ended after Codex refused the model's call of the reply
// tool. A thread whose approval policy is "never" refuses every MCP tool call that needs an approval;
// Codex then gives the model an error instead of the tool's answer, the model ends its turn, and the
// turn reads "completed" although no reply left. The node decides beforehand where it can (the
// thread's settings, `CodexThreadApprovals`); where it could not know (a policy changed while the
// message waited, a daemon that did not tell), the turn's items show it afterwards, and the person is
// told rather than the sender reading a silent success.
//
// Codex 0.171.0 lists such a call among the turn's items only in the full view of "thread/turns/list":
// {"type": "mcpToolCall", "server": "corvane", "tool": "corvane.message.reply", "status": "failed",
//  "error": {"message": "MCP tool call requires approval, but approval policy is never"}}.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace RadedazAvu::CodexReplyRefusal {

// The short English reason for a message whose turn ended so.
inline constexpr std::string_view reason = "codex refused the reply tool call";

// Whether the turn (one object of the answer's "data") holds the reply tool's call of the "corvane"
// server, failed because it needed an approval that the thread's policy does not ask for.
bool refusedIn(const nlohmann::json& turn);

// The app server's standard input asking for the thread's newest turns with their full items (the
// three lines of the exchange), newest first; none when the id has no JSON form.
std::optional<std::string> turnsInput(std::string_view threadID, int limit = 10);

// What the app server's listing says of the turn that took the input with the client id (its
// "userMessage" item carries it).
enum class Reading {
  refused,     // it ended after its reply call was refused
  notRefused,  // it is listed, and no reply call of it was refused
  notListed,   // no listed turn carries the input (an older page may hold it)
};
// None when the answer is unusable: an error, no answer to the request, no list of turns. Such a read
// tells nothing, not even that the reply was not refused.
std::optional<Reading> parseRefused(std::string_view output, std::string_view clientID);

// What the person is told: which thread, why its answer could not leave, and what lets it: her next
// prompt in the thread, once it can call the reply tool, answers the message.
std::string notice(std::string_view profileName, std::string_view threadID);

}  // namespace RadedazAvu::CodexReplyRefusal
