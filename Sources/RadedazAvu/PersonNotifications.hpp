#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/ProcessContract.hpp"
#include "RadedazAvu/CodexQueuedInputDecision.hpp"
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
// A message held because its Claude session is busy: it goes in once the turn ends; a session taken
// for busy while nothing runs takes it after the person's next exchange.
std::string busyConversationNotice(std::string_view profileName);
std::string parkedTaskNotice(std::string_view profileName);
std::string workerUnavailableNotice(std::string_view profileName);
// The same, with its cause and the step that ends it where the worker's preflight tells them: for a
// tool that no one is logged in to, its login command (the messages wait, and are answered once the
// person has logged in); otherwise how to see whether the tool answers.
std::string workerUnavailableNotice(std::string_view profileName, std::string_view reason);
// How a person has a message answered that no worker will answer any more (parked for good): her
// assistant reads its pending Corvane messages and sends the sender an answer that replies to it, with
// the tools the skill names. Begins with a space.
std::string answerItYourselfStep(std::string_view profileName);
// Where a person's Codex thread is, for the notices that tell her how to reach it.
enum class CodexThreadPlace {
  shown,            // a terminal shows it
  stoppedTerminal,  // its terminal is stopped (Ctrl-Z): `fg` in that terminal's shell brings it back
  unshown,          // no terminal shows it: `codex resume <thread>` does
  // A terminal may show it, and nothing tells whether one does (a thread Codex's daemon took up by
  // itself after a restart, a terminal that `/new` left on two threads, a daemon or a look at the
  // terminals that could not tell): what to do either way.
  unknown,
};
// Where one look at the thread found it. Only a look that saw every terminal and had the daemon's
// whole answer tells that no terminal shows it: what the node could not read is never told as unshown.
CodexThreadPlace codexThreadPlace(const CodexThreadSight& sight);

// A turn that answered a message was cut short when Corvane closed (told by the next run): it is not
// run again, and the message stays listed, for the person's assistant to answer when she asks it.
std::string closedDuringTurnNotice(std::string_view profileName);
// The same, where this run of Corvane itself had to stop the turn and goes on (its connection
// restarted, a sign-out).
std::string stoppedDuringTurnNotice(std::string_view profileName);
// A message's turn in a person's Codex thread waits for an approval that no terminal shows: which
// thread, and how to show it again with its question: `fg` for a stopped terminal (a second terminal
// on the thread would leave the question to the stopped one), else `codex resume` (of a thread whose
// turn waits it draws the pending question, and answering it lets the turn go on).
std::string codexApprovalWaitingNotice(std::string_view profileName, std::string_view threadID,
                                       CodexThreadPlace place = CodexThreadPlace::unshown);
// A message waits in a Codex thread that the person archived: the command that lets it go on. Where
// Codex never confirmed that it has the message (`confirmed` false), it says that the message may be
// there: an archived thread's queue cannot be read, and unarchiving it lets the node find out.
std::string archivedCodexThreadNotice(std::string_view profileName, std::string_view threadID,
                                      bool confirmed = true);
// The turn that took a message in a person's Codex thread ended without completing (interrupted or
// failed) and no reply left: which thread, and only a step whose reply the node accepts: opening the
// thread again where Codex may recover the turn itself (else her next prompt answers it), asking for
// the reply in her next prompt where that prompt may answer it, or nothing where nothing of the thread
// can answer it any more.
std::string stoppedCodexTurnNotice(std::string_view profileName, std::string_view threadID,
                                   CodexQueuedInputDecision::StoppedHelp help, CodexThreadPlace place);
// A message given to the daemon of a person's Codex thread whose receipt never came, and which the
// looks found in neither the thread's queue nor its turns (`looked`), or about which Codex could not be
// asked: whether Codex has it is unknown. Which thread, that its answer still reaches the sender if
// Codex takes it, where to see whether it did, and, if it did not, how to have it answered there;
// never a step that would answer it a second time. A thread that no longer exists (`deleted`) can
// neither show it nor answer it: she is told so, and how to have it answered.
std::string unconfirmedCodexInputNotice(std::string_view profileName, std::string_view threadID,
                                        CodexThreadPlace place, bool deleted = false, bool looked = true);
// A message held for a person's Codex thread whose terminal also shows another thread (`/new`, or
// `/resume` of an older one), with no call telling which one is on the screen: which thread, that it
// was not given to it yet, and how to have it answered there.
std::string ambiguousCodexThreadNotice(std::string_view profileName, std::string_view threadID);
// A message for a person's Codex thread waits because a Codex that holds the thread or may show it
// runs a file replaced since it started (an update while it ran) that the node cannot vouch for: which
// thread, and that Codex and its daemon must start again.
std::string codexReplacedNotice(std::string_view profileName, std::string_view threadID);
// A message for a person's Codex thread goes to the worker because, since Codex's daemon restarted,
// nothing tells whether a terminal shows the thread: which thread, and how to have it in her
// conversation (open it, then write there) so that the next messages go into it.
std::string codexWorkerInsteadNotice(std::string_view profileName, std::string_view threadID);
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
