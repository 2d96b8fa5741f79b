#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/ProcessContract.hpp"
#include "ZozoridOziza/UserDefaults.hpp"

namespace RadedazAvu {

// The one way a profile node tells the person something: a desktop notification titled "Corvane
// Zedi", shown by `notify-send` started with an argument vector (never through a shell), honouring
// the person's two mute preferences, read afresh at every call. Fire and forget: nothing about the
// notification comes back, and nothing is remembered between calls.
namespace PersonNotifications {

inline constexpr std::string_view title = "Corvane Zedi";
inline constexpr std::string_view notificationsMutedKey = "CorvaneZedi.notificationsMuted";
inline constexpr std::string_view command = "notify-send";
inline constexpr double timeout = 10;

// The notices of the inbox loops; each names the node's profile.
std::string failedListNotice(std::string_view profileName);
std::string failedMessageNotice(std::string_view profileName);
std::string waitingMessageNotice(std::string_view profileName);
std::string parkedTaskNotice(std::string_view profileName);
std::string workerUnavailableNotice(std::string_view profileName);
// A message's turn in a person's Codex thread waits for an approval that no terminal shows: which
// thread, and the command that shows it again with its question (`codex resume` of a thread whose turn
// waits draws the pending question, and answering it lets the turn go on).
std::string codexApprovalWaitingNotice(std::string_view profileName, std::string_view threadID);
// A message waits in a Codex thread that the person archived: the command that lets it go on.
std::string archivedCodexThreadNotice(std::string_view profileName, std::string_view threadID);
// The turn that took a message in a person's Codex thread ended without completing (interrupted or
// failed): which thread, that no one answers the message on their own now, and the command that shows
// the thread again.
std::string stoppedCodexTurnNotice(std::string_view profileName, std::string_view threadID);
// A message for a person's Codex thread waits because a Codex that holds the thread or may show it
// runs a file replaced since it started (an update while it ran) that the node cannot vouch for: which
// thread, and that Codex and its daemon must start again.
std::string codexReplacedNotice(std::string_view profileName, std::string_view threadID);
// A parked or unavailable Codex worker's notice ends with this: the worker runs with Codex's own
// defaults and the person's Codex login, never with ~/.codex/config.toml, so a provider or model set
// only there is not what it asks.
std::string codexWorkerSettingsNote();

// Notification servers read the body as markup: "&", "<" and ">" become entities; nothing else
// changes (line ends included).
std::string escapedBody(std::string_view text);

// ["notify-send", "--app-name=Corvane Zedi", "--", "Corvane Zedi", escaped text], 10 s, no input,
// no identity. "--" ends the options, so no text is ever read as one.
DevavuzIdevadid::ProcessRequest request(std::string_view text);

// Whether a notice about the dizevu may be shown: notifications not muted and the dizevu not among
// the muted ones (exact text match). Unreadable preferences mute nothing.
bool allowed(const ZozoridOziza::UserDefaults& defaults, std::string_view dizevuID);

// Shows the notice unless muted, waiting for the command to end; every outcome of the run is dropped.
void notify(std::string_view text, std::string_view dizevuID, DevavuzIdevadid::ProcessRunning& processes,
            const ZozoridOziza::UserDefaults& defaults, std::stop_token stop = {});

}  // namespace PersonNotifications

}  // namespace RadedazAvu
