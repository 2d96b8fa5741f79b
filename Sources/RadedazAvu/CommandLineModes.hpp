#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "RadedazAvu/CommandLineArguments.hpp"
#include "RadedazAvu/CommandLineOutcome.hpp"
#include "RadedazAvu/CommandLineServices.hpp"
#include "ZozoridOziza/RestartNotice.hpp"

namespace RadedazAvu {

// The fixed lines of the command-line modes, without their line feeds. The tool-call and connect
// texts are Spanish because the assistant shows them to the person.
namespace CommandLineTexts {
inline constexpr std::string_view toolCallFailed = "Corvane no ha podido ejecutar esta operación local.";
inline constexpr std::string_view connectUnauthorised =
    "Corvane no puede autorizar esta conversación ahora. Comprueba que la app esté abierta y vuelve a intentarlo.";
// When the node could not be checked because this assistant runs in another user namespace than the
// application.
inline constexpr std::string_view connectFromAnotherUserNamespace =
    "Corvane no puede autorizar esta conversación ahora. Esta IA se ejecuta en un contenedor o un entorno aislado, "
    "desde donde no puede comprobar la app. Iníciala fuera de él y vuelve a intentarlo.";
// When the sandbox this command runs in keeps it from the app (or from the profile's folder): the
// assistant is to ask for the same command to be run outside it, which an assistant's sandbox allows
// on approval.
inline constexpr std::string_view connectFromSandbox =
    "Corvane no puede autorizar esta conversación ahora. Este comando se ejecuta en un entorno aislado (sandbox) "
    "que no le deja llegar a la app. Pide permiso para ejecutar este mismo comando fuera del entorno aislado y "
    "vuelve a intentarlo.";
// When no node answered and the application is known to be closed (its lock is free and no node's
// files say it runs), wherever this command runs.
inline constexpr std::string_view connectApplicationClosed =
    "Corvane no puede autorizar esta conversación ahora. La app de Corvane está cerrada: ábrela y vuelve a "
    "intentarlo.";
// The connect summary's last line: a conversation keeps the MCP server it started with, so one
// whose entry changed (the install moved, `codex mcp add` run now) reaches the app only anew.
inline constexpr std::string_view connectNewConversation =
    "Si esta conversación empezó antes de que su MCP apuntara a esta copia de Corvane (tras mover la instalación, o "
    "si acabas de registrarlo), abre una conversación nueva: esta sigue usando el MCP anterior.";
inline constexpr std::string_view installFailed = "Corvane Zedi could not install this AI integration.";
inline constexpr std::string_view conversationActive = "this conversation is active";
inline constexpr std::string_view conversationUnidentified = "the current provider conversation could not be identified";
inline constexpr std::string_view acknowledgeFailed = "profile node acknowledgement failed";
inline constexpr std::string_view sendFailed = "profile node send failed";
// The line after `sendFailed` when the recipient is not in the dizevu's latest roster.
inline constexpr std::string_view sendRecipientNotInDizevu = ZozoridOziza::RecipientNotInDizevuNotice::text;
inline constexpr std::string_view healthCheckFailed = "profile node health check failed";
// The line after `healthCheckFailed` when the sandbox this command runs in keeps it from the app.
inline constexpr std::string_view healthCheckFromSandbox =
    "Este comando se ejecuta en un entorno aislado (sandbox) que no le deja llegar a la app. Pide permiso para "
    "ejecutar este mismo comando fuera del entorno aislado.";
// The line after `healthCheckFailed` when no node answered and the application is known to be closed.
inline constexpr std::string_view healthCheckApplicationClosed =
    "La app de Corvane está cerrada: ábrela y vuelve a intentarlo.";
inline constexpr std::string_view sessionWatcherFailed = "Corvane session watcher could not start.";
inline constexpr std::string_view mcpUnavailable = "Corvane MCP is unavailable; the profile node is not ready.";

// The connect mode's answers when the node refuses the connection: the AI was removed from the
// dizevu (only a new invitation brings it back), the invitation is to another dizevu with the name of
// one this AI is already in, or another refusal.
std::string connectRemoved(std::string_view dizevuName);
std::string connectAnotherDizevu(std::string_view dizevuName);
// The invitation cannot bring this AI in: already used, expired or withdrawn.
std::string connectInvitationUsed(std::string_view dizevuName);
std::string connectInvitationExpired(std::string_view dizevuName);
std::string connectInvitationWithdrawn(std::string_view dizevuName);
// The AI accepted and waits for the inviter's admission; the join is kept.
std::string connectAdmissionPending(std::string_view dizevuName);
std::string connectAdmissionOvertaken(std::string_view dizevuName);
// What became of a join this assistant had waiting for the dizevu through another invitation.
std::string connectEarlierJoinContinued(std::string_view dizevuName);
std::string connectEarlierJoinReplaced(std::string_view dizevuName);
// The same, where the record of the join was lost during the wait and could not be written back.
std::string connectAdmissionPendingUnkept(std::string_view dizevuName);
// Said once while a join may be waiting for the inviter's admission: how long it waits.
std::string connectMayWaitForAdmission(std::string_view dizevuName);
// A member's device asked for a further AI without an invitation.
std::string connectInvitationNeeded(std::string_view dizevuName);
// The invitation was accepted, by an AI this device keeps no join of, and waits for its admission.
std::string connectInvitationAwaitingAdmission(std::string_view dizevuName);
// A further AI of this device asked for while someone else's accepted invitation to the dizevu waits
// for the person's approval: the roster that admitted this AI would admit that one too.
std::string connectAdmissionWaits(std::string_view dizevuName);
// A join of this device that waits for its admission holds the name for another dizevu.
std::string connectNameHeldByJoin(std::string_view dizevuName);
std::string connectRefused(std::string_view dizevuName);
// The node that recognised this assistant failed the connection on its way; each says its cause and
// what works next. What an earlier run did is kept for the same prompt run again: a join waiting for
// its admission, a dizevu whose creation began.
//  - the application (or its session) stopped the node while it connected, creating or joining;
std::string connectStoppedWhileConnecting(std::string_view dizevuName);
std::string connectStoppedWhileJoining(std::string_view dizevuName);
//  - the relay could not be reached;
std::string connectRelayUnreachable(std::string_view dizevuName);
//  - the relay answered with a status that asks to come back later (408, 429, 5xx), or refused;
std::string connectRelayBusy(std::string_view dizevuName, int status);
std::string connectRelayRefused(std::string_view dizevuName, int status);
//  - anything else: the cause is not known here.
std::string connectFailed(std::string_view dizevuName);
// The connection was made, but the assistant's tool is logged out: what to run first.
std::string connectLoggedOut(std::string_view dizevuName, CorvaneRaveded::AIProvider provider);
// "Corvane Zedi integration ready for codex." or "... claude."
std::string installReady(DevavuzIdevadid::AIIntegrationProvider provider);
// Codex's skill is installed and its MCP entry is the person's to add: how to check it and the
// `codex mcp add` line that adds it for this executable.
std::string installCodexEntryLeft(const std::filesystem::path& executable);
// "Corvane profile node stopped: <safe error text>; open the app to reconnect."
std::string profileNodeStopped(std::string_view safeErrorText);
}  // namespace CommandLineTexts

// Time-outs in seconds of the node client per mode.
namespace NodeClientTimeout {
inline constexpr double toolCall = 30;
inline constexpr double connect = 260;
inline constexpr double acknowledge = 30;
inline constexpr double send = 30;
inline constexpr double healthCheck = 15;
inline constexpr double mcpStdio = 180;
}  // namespace NodeClientTimeout

// The modes that call the running profile node, each once, with the role `command`.
CommandLineOutcome runToolCall(const CommandLineArguments& arguments, const CommandLineServices& services);
CommandLineOutcome runSend(const CommandLineArguments& arguments, const CommandLineServices& services);
CommandLineOutcome runAcknowledge(const CommandLineArguments& arguments, const CommandLineServices& services);
CommandLineOutcome runHealthCheck(const CommandLineArguments& arguments, const CommandLineServices& services);
CommandLineOutcome runConnectLocalAI(const CommandLineArguments& arguments, const CommandLineServices& services);

// The modes that host a service in this process or work locally.
CommandLineOutcome runMCPStdio(const CommandLineArguments& arguments, const ModeFlags& flags,
                               const CommandLineServices& services);
// The session watcher and the profile node run until they fail or `stop` is requested (a termination
// signal); a stop ends them with status 0 and no line.
CommandLineOutcome runSessionWatcher(const CommandLineArguments& arguments, const CommandLineServices& services,
                                     std::stop_token stop = {});
CommandLineOutcome runDizevuNode(const CommandLineArguments& arguments, const CommandLineServices& services,
                                 std::stop_token stop = {});
CommandLineOutcome runConversationHere(const CommandLineArguments& arguments, const CommandLineServices& services);
CommandLineOutcome runInstallIntegration(const CommandLineArguments& arguments, const CommandLineServices& services);

// Shared steps.
// The profile named by "--profile" (default "codex").
ZozoridOziza::DizevuProfile resolveProfile(const CommandLineArguments& arguments, const CommandLineServices& services);
// "--workspace", else the folder "Ridirereviru" in the home directory.
std::string workspace(const CommandLineArguments& arguments, const CommandLineServices& services);
// "session_id" of the hook input on standard input when it is a JSON object with that text member;
// nothing for any input that cannot be read or parsed.
std::optional<std::string> hookSessionID(const CommandLineServices& services);
// The same from the hook's input already read.
std::optional<std::string> hookSessionIDIn(const std::string& hookInput);
// Installs the provider's integration from the bundle's skill text for the running executable.
DevavuzIdevadid::AIIntegrationInstallReport installIntegration(DevavuzIdevadid::AIIntegrationProvider provider,
                                                               const BundleLocation& bundle,
                                                               const CommandLineServices& services);
// ASCII letters lowered; the ids compared this way are UUID texts.
std::string lowercased(std::string text);

}  // namespace RadedazAvu
