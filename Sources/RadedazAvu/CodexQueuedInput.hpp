#pragma once

// What became of an input the node queued into a person's Codex thread, as Codex's application
// server tells it: whether a turn took it (the turn lists a user message with its client id), or
// it still waits in the thread's queue, and taking it back out of that queue. The queue lives in the
// Codex home's database, so the node's own app server reads and changes it whether or not the daemon
// that hosts the thread still runs.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/ProcessContract.hpp"

namespace RadedazAvu::CodexQueuedInput {

// Each exchange; the turn's 600 s are no measure for a look that the loop repeats.
inline constexpr double exchangeTimeoutSeconds = 15;
// The newest turns looked through for the input; the loop looks every few seconds while it waits.
inline constexpr int turnsLooked = 50;
// A page of the thread's queue.
inline constexpr int queueListed = 100;

struct Look {
  bool taken = false;                             // a turn of the thread carries the input
  bool newest = false;                            // and that turn is the thread's newest
  std::optional<std::string> queuedSubmissionID;  // the queue item that holds it, while it waits

  bool operator==(const Look&) const = default;
};

// The exchanges' standard input; none when the text has no JSON form.
std::optional<std::string> queueListInput(std::string_view threadID);
std::optional<std::string> turnsInput(std::string_view threadID);
std::optional<std::string> deleteInput(std::string_view threadID, std::string_view queuedSubmissionID);

// The queue item whose "clientUserMessageId" is the client id: its "id" (text), or an empty optional
// inside when the listing does not hold it. None when the answer is unusable, or when a later page
// might hold the item (a "nextCursor" that is not null).
std::optional<std::optional<std::string>> parseQueued(std::string_view output, std::string_view clientID);
// Whether any listed turn has a "userMessage" item whose "clientId" is the client id; none when the
// answer is unusable.
std::optional<bool> parseTaken(std::string_view output, std::string_view clientID);
// Whether the newest listed turn (the first, newest first) has that "userMessage" item.
bool parseNewestTaken(std::string_view output, std::string_view clientID);
// The answer's "deleted"; none when the answer is unusable.
std::optional<bool> parseDeleted(std::string_view output);

// The queue first, then, for an input that no longer waits there, the turns: one taken after the
// first look is then found by the second. None when an exchange fails.
std::optional<Look> look(DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
                         const std::optional<DevavuzIdevadid::ProcessCodeIdentity>& expectedCodeIdentity,
                         std::string_view threadID, std::string_view clientID, std::stop_token stop = {});

// Takes the queue item out of the thread's queue: true when this call removed it, so no turn can take
// it any more; false when it was no longer there (a turn took it, or it was removed before); none
// when the exchange failed.
std::optional<bool> withdraw(DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
                             const std::optional<DevavuzIdevadid::ProcessCodeIdentity>& expectedCodeIdentity,
                             std::string_view threadID, std::string_view queuedSubmissionID,
                             std::stop_token stop = {});

}  // namespace RadedazAvu::CodexQueuedInput
