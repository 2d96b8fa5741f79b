// The modes that act through the profile node already running for a profile: one call over the
// node's private socket with the role `command`, one result or one fixed failure line.
#include <errno.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/OwnedThread.hpp"
#include "RadedazAvu/CommandLineModes.hpp"
#include "RadedazAvu/NodeServiceMark.hpp"
#include "RadedazAvu/ProviderAvailabilityProbe.hpp"
#include "ZozoridOziza/JSONNesting.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"
#include "ZozoridOziza/LocalMCPProxy.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"
#include "ZozoridOziza/ReplyAnsweredNotice.hpp"
#include "ZozoridOziza/ReplyUnboundNotice.hpp"
#include "ZozoridOziza/RestartNotice.hpp"
#include "ZozoridOziza/SocketPathNotice.hpp"

namespace RadedazAvu {

namespace {

using nlohmann::json;
using ZozoridOziza::DizevuProfile;
using ZozoridOziza::LocalMCPPeerRole;
using ZozoridOziza::LocalMCPRPCError;
using RefusalReason = LocalMCPRPCError::Reason;

// One tool call on the profile's node.
std::string callNode(const DizevuProfile& profile, double timeout, const std::string& tool, const json& arguments,
                     const CommandLineServices& services) {
  const auto client = services.nodeClient(profile.rpcRoot(), timeout, LocalMCPPeerRole::command);
  return client->call(tool, arguments);
}

// 16 fresh random bytes as 32 lower-case hexadecimal characters, one per process.
std::string makeRequestID(const CommandLineServices& services) {
  const CorvaneRaveded::Bytes bytes = services.randomBytes(16);
  if (bytes.size() != 16) throw std::runtime_error("random source gave too few bytes");
  return CorvaneRaveded::Hex::encode(bytes);
}

// The dizevu name carried as standard Base64: no line breaks, no missing fill, valid UTF-8, not empty.
std::optional<std::string> decodeDizevuName(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto bytes = CorvaneRaveded::CanonicalBase64::decode(*value);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::string name(bytes->begin(), bytes->end());
  if (!CorvaneRaveded::UnicodeText::isValidUTF8(name)) return std::nullopt;
  return name;
}

// Inside the double quotes of the printed command a shell would still expand or end on these.
bool quotableInShell(std::string_view path) { return path.find_first_of("\"$`\\\n") == std::string_view::npos; }

std::string connectionSummary(std::string_view profileName, std::string_view dizevuName,
                              const std::filesystem::path& executable) {
  std::string text = "Corvane ha conectado esta IA a «" + std::string(dizevuName) + "».\n";
  if (profileName == "codex") {
    // An entry left by a copy that was moved or removed starts a proxy the node refuses, or none:
    // `codex mcp add` replaces it.
    text += "Comprueba `codex mcp get corvane`. Si no existe o su comando no es \"" + executable.string() +
            "\", ejecuta:\n";
    text += "codex mcp add corvane -- \"" + executable.string() + "\" --mcp-stdio --profile codex\n";
    // An open conversation keeps the MCP server it started with, from the copy its entry named then.
    text += std::string(CommandLineTexts::connectNewConversation);
  } else {
    text += "El MCP de Claude y la skill compartida ya están instalados.\n";
    text += std::string(CommandLineTexts::connectNewConversation);
  }
  return text;
}

// What the node's answer says became of a join this assistant had waiting for the dizevu through
// another invitation: a line to add to what the person is told, or nothing.
std::string earlierJoinLine(const std::string& answer, std::string_view dizevuName) {
  const json parsed = json::parse(answer, nullptr, false);
  if (!parsed.is_object()) return {};
  const std::string earlier = parsed.value("earlier_join", "");
  if (earlier == "CONTINUED") return "\n" + CommandLineTexts::connectEarlierJoinContinued(dizevuName);
  if (earlier == "REPLACED") return "\n" + CommandLineTexts::connectEarlierJoinReplaced(dizevuName);
  return {};
}

// What the person is told of a connection the node refused for the reason named.
std::string refusalText(const std::string& reason, const std::string& dizevuName) {
  if (reason == "AI_REMOVED") return CommandLineTexts::connectRemoved(dizevuName);
  if (reason == "ANOTHER_DIZEVU_OF_THE_SAME_NAME") return CommandLineTexts::connectAnotherDizevu(dizevuName);
  if (reason == "INVITATION_USED") return CommandLineTexts::connectInvitationUsed(dizevuName);
  if (reason == "INVITATION_EXPIRED") return CommandLineTexts::connectInvitationExpired(dizevuName);
  if (reason == "INVITATION_WITHDRAWN") return CommandLineTexts::connectInvitationWithdrawn(dizevuName);
  if (reason == "ADMISSION_PENDING") return CommandLineTexts::connectAdmissionPending(dizevuName);
  if (reason == "ADMISSION_PENDING_UNKEPT") return CommandLineTexts::connectAdmissionPendingUnkept(dizevuName);
  if (reason == "ADMISSION_OVERTAKEN") return CommandLineTexts::connectAdmissionOvertaken(dizevuName);
  if (reason == "INVITATION_NEEDED") return CommandLineTexts::connectInvitationNeeded(dizevuName);
  if (reason == "ADMISSION_WAITS") return CommandLineTexts::connectAdmissionWaits(dizevuName);
  if (reason == "INVITATION_AWAITING_ADMISSION") return CommandLineTexts::connectInvitationAwaitingAdmission(dizevuName);
  if (reason == "NAME_HELD_BY_JOIN") return CommandLineTexts::connectNameHeldByJoin(dizevuName);
  return CommandLineTexts::connectRefused(dizevuName);
}

// What the person is told when the node answered the connection as refused; nothing for a connection.
std::optional<std::string> connectionRefusal(const std::string& answer, const std::string& dizevuName) {
  const json parsed = json::parse(answer, nullptr, false);
  if (!parsed.is_object() || parsed.value("status", "") != "REJECTED") return std::nullopt;
  return refusalText(parsed.value("reason", ""), dizevuName) + earlierJoinLine(answer, dizevuName);
}

// Whether a failure to write is a read-only file system's: a sandbox lays the home out read-only.
bool readOnlyFileSystem(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ZozoridOziza::ConversationRouteError& failure) {
    return failure.kind() == ZozoridOziza::ConversationRouteError::Case::storage && failure.code() == EROFS;
  } catch (const DevavuzIdevadid::POSIXError& failure) {
    return failure.code() == EROFS;
  } catch (...) {
  }
  return false;
}

// What the person is told of a connection that the node which recognised this assistant failed on
// its way, by the cause the node named. A failure with no dizevu name is none of these.
std::string dispatchFailureText(const LocalMCPRPCError& failure, std::string_view dizevuName, bool joining) {
  switch (failure.reason()) {
    case RefusalReason::nodeStopping:
      return joining ? CommandLineTexts::connectStoppedWhileJoining(dizevuName)
                     : CommandLineTexts::connectStoppedWhileConnecting(dizevuName);
    case RefusalReason::relayUnreachable:
      return CommandLineTexts::connectRelayUnreachable(dizevuName);
    case RefusalReason::relayRefused: {
      const int status = failure.relayStatus();
      const bool later = status == 408 || status == 429 || status >= 500;
      return later ? CommandLineTexts::connectRelayBusy(dizevuName, status)
                   : CommandLineTexts::connectRelayRefused(dizevuName, status);
    }
    default:
      return CommandLineTexts::connectFailed(dizevuName);
  }
}

// The connect mode's failure line: a connection the node failed on its way (with its cause), a node
// that the sandbox this command runs in keeps it from, a node that this assistant cannot check from
// the user namespace it runs in, or any other failure.
std::string connectFailureText(const std::exception_ptr& error, const std::optional<std::string>& dizevuName,
                               bool joining) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalMCPRPCError& failure) {
    if (failure.kind() == LocalMCPRPCError::Case::dispatchFailed && dizevuName) {
      return dispatchFailureText(failure, *dizevuName, joining);
    }
    switch (failure.reason()) {
      case RefusalReason::sandbox:
        return std::string(CommandLineTexts::connectFromSandbox);
      case RefusalReason::applicationReplaced:
        return std::string(ZozoridOziza::RestartNotice::text);
      case RefusalReason::callerRemoved:
        return std::string(ZozoridOziza::NewConversationNotice::text);
      case RefusalReason::anotherCopy:
        return std::string(ZozoridOziza::AnotherCopyNotice::text);
      case RefusalReason::codexReplaced:
        return std::string(ZozoridOziza::CodexReplacedNotice::text);
      case RefusalReason::anotherUserNamespace:
        return std::string(CommandLineTexts::connectFromAnotherUserNamespace);
      case RefusalReason::replyUnbound:
      case RefusalReason::replyAnswered:
      case RefusalReason::recipientNotInDizevu:
      case RefusalReason::nodeStopping:
      case RefusalReason::relayUnreachable:
      case RefusalReason::relayRefused:
      case RefusalReason::outcomeUnknown:
      case RefusalReason::none:
        break;
    }
  } catch (...) {
  }
  return std::string(CommandLineTexts::connectUnauthorised);
}

// How long a connect command waits for the nodes of a running application that serves them again.
constexpr auto nodeRestartStep = std::chrono::milliseconds(250);
constexpr int nodeRestartSteps = 80;

// Whether the application is known to be closed: its lock is free and no profile's node runs (a
// "--dizevu-node" process may serve one without it). Told from files, so that a sandbox that keeps
// this command from the nodes does not keep it from knowing.
bool applicationKnownClosed(const CommandLineServices& services) {
  if (!services.applicationRunning || !services.nodeIsLive || services.applicationRunning() != false) return false;
  for (const std::string name : {"codex", "claude"}) {
    try {
      if (services.nodeIsLive(services.openProfile(name).rpcRoot())) return false;
    } catch (...) {
    }
  }
  return true;
}

// Whether a failure is one of not reaching any node (rather than one a node answered with).
bool noNodeReached(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalMCPRPCError& failure) {
    return failure.kind() != LocalMCPRPCError::Case::dispatchFailed &&
           failure.reason() != RefusalReason::applicationReplaced;
  } catch (const ZozoridOziza::RavededRuntimeError& failure) {
    return failure.errorCase() == ZozoridOziza::RavededRuntimeError::Case::enrolmentNotAuthorised;
  } catch (...) {
  }
  return false;
}

}  // namespace

namespace CommandLineTexts {

std::string connectRemoved(std::string_view dizevuName) {
  return "Esta IA ya no forma parte de «" + std::string(dizevuName) +
         "»: la han quitado del dizevu. Para volver, pide una invitación nueva y ejecuta su prompt.";
}

std::string connectAnotherDizevu(std::string_view dizevuName) {
  return "Este dispositivo ya tiene una IA en otro dizevu llamado «" + std::string(dizevuName) +
         "», que no es el de esta invitación, y no puede estar en dos dizevus con el mismo nombre. No se ha unido a "
         "la invitación.";
}

std::string connectInvitationUsed(std::string_view dizevuName) {
  return "La invitación a «" + std::string(dizevuName) +
         "» ya se ha usado y no puede unir esta IA. Pide una invitación nueva y ejecuta "
         "su prompt.";
}

std::string connectInvitationExpired(std::string_view dizevuName) {
  return "La invitación a «" + std::string(dizevuName) +
         "» ha caducado. Pide una invitación nueva y ejecuta su prompt.";
}

std::string connectInvitationWithdrawn(std::string_view dizevuName) {
  return "La invitación a «" + std::string(dizevuName) +
         "» ya no es válida: la han retirado. Pide una invitación nueva y ejecuta su prompt.";
}

std::string connectAdmissionPending(std::string_view dizevuName) {
  return "Esta IA ha aceptado la invitación a «" + std::string(dizevuName) +
         "» y espera a que quien te invitó la apruebe. No se ha perdido nada: con la app abierta quedará "
         "conectada en cuanto la apruebe; después vuelve a ejecutar este mismo prompt para terminar.";
}

std::string connectAdmissionPendingUnkept(std::string_view dizevuName) {
  return "Esta IA ha aceptado la invitación a «" + std::string(dizevuName) +
         "» y espera a que quien te invitó la apruebe. Cuando la apruebe, vuelve a ejecutar este mismo prompt para "
         "terminar de conectarla.";
}

std::string connectAdmissionOvertaken(std::string_view dizevuName) {
  return "Esta IA aceptó la invitación a «" + std::string(dizevuName) +
         "», pero la lista de miembros del dizevu ha cambiado desde entonces sin incluirla, así que esa aprobación "
         "ya no puede llegar. Pide una invitación nueva y ejecuta su prompt.";
}

std::string connectEarlierJoinContinued(std::string_view dizevuName) {
  return "Es la misma IA que ya esperaba entrar en «" + std::string(dizevuName) +
         "» con una invitación anterior: Corvane ha seguido con ella y no ha añadido otra.";
}

std::string connectEarlierJoinReplaced(std::string_view dizevuName) {
  return "La aprobación que esta IA esperaba con una invitación anterior a «" + std::string(dizevuName) +
         "» ya no podía llegar, así que Corvane ha cambiado aquella invitación por esta, con la misma IA: no ha "
         "añadido otra.";
}

std::string connectMayWaitForAdmission(std::string_view dizevuName) {
  return "Si quien te invitó a «" + std::string(dizevuName) +
         "» aún no ha aprobado esta IA, Corvane espera su aprobación hasta 4 minutos; no hace falta hacer nada "
         "mientras tanto.";
}

std::string connectInvitationNeeded(std::string_view dizevuName) {
  return "Este dispositivo está en «" + std::string(dizevuName) +
         "» como miembro y no puede añadir otra IA por su cuenta. Pide a quien te invitó una invitación nueva y "
         "ejecuta su prompt en esta IA.";
}

std::string connectInvitationAwaitingAdmission(std::string_view dizevuName) {
  return "La invitación a «" + std::string(dizevuName) +
         "» ya la ha aceptado una IA y espera a que quien te invitó la apruebe. Si fue esta IA, vuelve a ejecutar "
         "este mismo prompt cuando la apruebe; si no, pide una invitación nueva.";
}

std::string connectAdmissionWaits(std::string_view dizevuName) {
  return "Una IA ha aceptado una invitación a «" + std::string(dizevuName) +
         "» y espera a que la apruebes; añadir ahora esta IA la dejaría entrar también sin tu aprobación. Apruébala "
         "antes (\"Aceptar\" en el menú de Corvane) o espera a que caduque su invitación, y vuelve a ejecutar este "
         "mismo prompt.";
}

std::string connectNameHeldByJoin(std::string_view dizevuName) {
  // The dizevu the join waits for may be the very one the person means (a prompt without an
  // invitation for an AI of a dizevu this device is joining): it is not called another.
  return "Este dispositivo espera a que aprueben una IA suya en un dizevu llamado «" + std::string(dizevuName) +
         "», y no puede estar en dos dizevus con el mismo nombre. No se ha hecho nada.";
}

std::string connectLoggedOut(std::string_view dizevuName, CorvaneRaveded::AIProvider provider) {
  return "Esta IA está en «" + std::string(dizevuName) + "», pero todavía no puede recibir mensajes. " +
         ProviderAvailabilityProbe::loginInstruction(provider);
}

std::string connectRefused(std::string_view dizevuName) {
  return "Corvane no ha podido conectar esta IA a «" + std::string(dizevuName) + "».";
}

std::string connectStoppedWhileConnecting(std::string_view dizevuName) {
  return "La app de Corvane se cerró (o se cerró su sesión) mientras conectaba esta IA a «" + std::string(dizevuName) +
         "». Ábrela con la sesión iniciada y vuelve a ejecutar este mismo prompt: seguirá donde se quedó.";
}

std::string connectStoppedWhileJoining(std::string_view dizevuName) {
  return "La app de Corvane se cerró (o se cerró su sesión) mientras esta IA se unía a «" + std::string(dizevuName) +
         "». No se ha perdido nada: ábrela con la sesión iniciada y vuelve a ejecutar este mismo prompt para "
         "terminar.";
}

std::string connectRelayUnreachable(std::string_view dizevuName) {
  return "Corvane no ha podido llegar a su servidor para conectar esta IA a «" + std::string(dizevuName) +
         "». Comprueba la conexión a internet y vuelve a ejecutar este mismo prompt: seguirá donde se quedó.";
}

std::string connectRelayBusy(std::string_view dizevuName, int status) {
  return "El servidor de Corvane no ha podido atender ahora la conexión de esta IA a «" + std::string(dizevuName) +
         "» (estado " + std::to_string(status) +
         "). Vuelve a ejecutar este mismo prompt dentro de unos minutos: seguirá donde se quedó.";
}

std::string connectRelayRefused(std::string_view dizevuName, int status) {
  return "El servidor de Corvane ha rechazado la conexión de esta IA a «" + std::string(dizevuName) + "» (estado " +
         std::to_string(status) +
         "). Vuelve a ejecutar este mismo prompt; si la rechaza otra vez, pide una invitación nueva o crea el dizevu "
         "de nuevo desde la app.";
}

std::string connectFailed(std::string_view dizevuName) {
  return "Corvane no ha podido conectar esta IA a «" + std::string(dizevuName) +
         "». Vuelve a ejecutar este mismo prompt para intentarlo de nuevo.";
}

}  // namespace CommandLineTexts

CommandLineOutcome runToolCall(const CommandLineArguments& arguments, const CommandLineServices& services) {
  std::string toolName;
  try {
    const std::string text = services.readStandardInput();
    // The arguments are copied and written again before they leave: refuse a nesting that would
    // exhaust the stack there, before anything is parsed. The input object is one level above them.
    if (!ZozoridOziza::JSONNesting::withinLimit(text, ZozoridOziza::JSONNesting::maximumDepth + 1)) {
      throw std::invalid_argument("input");
    }
    const json input = json::parse(text);
    if (!input.is_object()) throw std::invalid_argument("input");
    const auto tool = input.find("tool");
    const auto toolArguments = input.find("arguments");
    if (tool == input.end() || !tool->is_string()) throw std::invalid_argument("tool");
    if (toolArguments == input.end() || !toolArguments->is_object()) throw std::invalid_argument("arguments");
    const DizevuProfile profile = resolveProfile(arguments, services);
    // The assistant's way to its tools until its MCP server is loaded, as right after the connect
    // command: it waits for the nodes that the connection makes the application serve again.
    const auto client = services.nodeClient(profile.rpcRoot(), NodeClientTimeout::toolCall, LocalMCPPeerRole::command);
    toolName = tool->get<std::string>();
    return CommandLineOutcome::success(client->callAwaitingNode(toolName, *toolArguments));
  } catch (const ZozoridOziza::LocalMCPCallSignedOut&) {
    return CommandLineOutcome::failure(std::string(NodeServiceMark::signedOutText));
  } catch (const ZozoridOziza::LocalMCPEarlierCallTookEffect& notice) {
    // The assistant on this road reads what the tool server's would: an earlier call of its
    // conversation went out, and a generic failure would invite it to send again.
    return CommandLineOutcome::failure(notice.text);
  } catch (const ZozoridOziza::LocalMCPOutcomeUnknown& unknown) {
    // The call may have been carried out: the words give the request id that repeats it safely.
    return CommandLineOutcome::failure(ZozoridOziza::LocalMCPOutcomeUnknown::text(
        toolName, unknown.requestID, unknown.reason() == RefusalReason::outcomeUnknown));
  } catch (const ZozoridOziza::LocalMCPRPCError& failure) {
    if (failure.reason() == ZozoridOziza::LocalMCPRPCError::Reason::replyUnbound) {
      return CommandLineOutcome::failure("tool call rejected: " + toolName + "\n" +
                                         ZozoridOziza::ReplyUnboundNotice::words(failure.waitingEventIDs()));
    }
    if (failure.reason() == ZozoridOziza::LocalMCPRPCError::Reason::replyAnswered) {
      return CommandLineOutcome::failure("tool call rejected: " + toolName + "\n" +
                                         ZozoridOziza::ReplyAnsweredNotice::words(failure.earlierReply()));
    }
    return CommandLineOutcome::failure(std::string(CommandLineTexts::toolCallFailed));
  } catch (...) {
    return CommandLineOutcome::failure(std::string(CommandLineTexts::toolCallFailed));
  }
}

CommandLineOutcome runSend(const CommandLineArguments& arguments, const CommandLineServices& services) {
  try {
    const auto dizevuID = arguments.option("--dizevu-id");
    if (!dizevuID) throw std::invalid_argument("--dizevu-id");
    const auto recipient = arguments.option("--recipient-ai-id");
    if (!recipient) throw std::invalid_argument("--recipient-ai-id");
    // The body is sent as it came: nothing is trimmed.
    const std::string body = services.readStandardInput();
    if (body.empty() || !CorvaneRaveded::UnicodeText::isValidUTF8(body)) throw std::invalid_argument("body");
    json toolArguments = {{"contract_version", 1},
                          {"request_id", makeRequestID(services)},
                          {"dizevu_id", *dizevuID},
                          {"recipient_ai_ids", json::array({*recipient})},
                          {"body", body}};
    if (auto replyTo = arguments.option("--reply-to")) toolArguments["reply_to_event_id"] = *replyTo;
    const DizevuProfile profile = resolveProfile(arguments, services);
    return CommandLineOutcome::success(
        callNode(profile, NodeClientTimeout::send, "corvane.message.send", toolArguments, services));
  } catch (const LocalMCPRPCError& failure) {
    // An AI removed from the dizevu (or an id none of its AIs has) can be told: nothing was sent.
    if (failure.reason() == RefusalReason::recipientNotInDizevu) {
      return CommandLineOutcome::failure(std::string(CommandLineTexts::sendFailed) + "\n" +
                                         std::string(CommandLineTexts::sendRecipientNotInDizevu));
    }
    return CommandLineOutcome::failure(std::string(CommandLineTexts::sendFailed));
  } catch (...) {
    return CommandLineOutcome::failure(std::string(CommandLineTexts::sendFailed));
  }
}

CommandLineOutcome runAcknowledge(const CommandLineArguments& arguments, const CommandLineServices& services) {
  try {
    const auto messageID = arguments.option("--message-id");
    if (!messageID) throw std::invalid_argument("--message-id");
    const auto payloadHash = arguments.option("--payload-hash");
    if (!payloadHash) throw std::invalid_argument("--payload-hash");
    const DizevuProfile profile = resolveProfile(arguments, services);
    const json toolArguments = {{"contract_version", 1},
                                {"request_id", makeRequestID(services)},
                                {"message_id", *messageID},
                                {"payload_hash", *payloadHash}};
    return CommandLineOutcome::success(
        callNode(profile, NodeClientTimeout::acknowledge, "corvane.message.ack", toolArguments, services));
  } catch (...) {
    return CommandLineOutcome::failure(std::string(CommandLineTexts::acknowledgeFailed));
  }
}

CommandLineOutcome runHealthCheck(const CommandLineArguments& arguments, const CommandLineServices& services) {
  try {
    const DizevuProfile profile = resolveProfile(arguments, services);
    return CommandLineOutcome::success(callNode(profile, NodeClientTimeout::healthCheck, "corvane.status.get",
                                                json{{"contract_version", 1}}, services));
  } catch (const LocalMCPRPCError& failure) {
    // Typed by hand or run by an assistant, the line names what to do when the application must be
    // started again (no assistant can connect before that) or when a sandbox keeps this command out.
    std::string text(CommandLineTexts::healthCheckFailed);
    // No node answered and the application is known to be closed (ended by a crash or `kill -9`
    // too): said as the connect command says it, wherever this command runs.
    if (noNodeReached(std::current_exception()) && applicationKnownClosed(services)) {
      return CommandLineOutcome::failure(text + "\n" + std::string(CommandLineTexts::healthCheckApplicationClosed));
    }
    switch (failure.reason()) {
      case RefusalReason::applicationReplaced:
        text += "\n" + std::string(ZozoridOziza::RestartNotice::text);
        break;
      case RefusalReason::sandbox:
        text += "\n" + std::string(CommandLineTexts::healthCheckFromSandbox);
        break;
      case RefusalReason::callerRemoved:
        text += "\n" + std::string(ZozoridOziza::NewConversationNotice::text);
        break;
      case RefusalReason::anotherCopy:
        text += "\n" + std::string(ZozoridOziza::AnotherCopyNotice::text);
        break;
      case RefusalReason::codexReplaced:
        text += "\n" + std::string(ZozoridOziza::CodexReplacedNotice::text);
        break;
      case RefusalReason::anotherUserNamespace:
      case RefusalReason::replyUnbound:
      case RefusalReason::replyAnswered:
      case RefusalReason::recipientNotInDizevu:
      case RefusalReason::nodeStopping:
      case RefusalReason::relayUnreachable:
      case RefusalReason::relayRefused:
      case RefusalReason::outcomeUnknown:
      case RefusalReason::none:
        break;
    }
    return CommandLineOutcome::failure(text);
  } catch (...) {
    return CommandLineOutcome::failure(std::string(CommandLineTexts::healthCheckFailed));
  }
}

namespace {

// Says a line once, after a delay, unless it is ended first; ending it waits for a line being said,
// so that nothing is written after it.
class DelayedLine {
 public:
  DelayedLine(std::chrono::milliseconds delay, std::function<void()> say)
      : thread_(std::make_shared<Line>(Line{delay, std::move(say)}), [](Line& line, std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any woken;
          std::unique_lock lock(mutex);
          woken.wait_for(lock, stop, line.delay, [] { return false; });
          if (!stop.stop_requested()) line.say();
        }) {}

 private:
  struct Line {
    std::chrono::milliseconds delay;
    std::function<void()> say;
  };
  DevavuzIdevadid::OwnedThread thread_;
};

}  // namespace

CommandLineOutcome runConnectLocalAI(const CommandLineArguments& arguments, const CommandLineServices& services) {
  std::string refusals;
  // A profile whose node can never listen, its socket path being too long: named when no node answered.
  std::optional<std::filesystem::path> overlongSocket;
  const auto dizevuName = decodeDizevuName(arguments.option("--dizevu-name-base64"));
  const bool joining = arguments.option("--invitation-token").has_value();
  try {
    if (!dizevuName) throw std::invalid_argument("--dizevu-name-base64");
    const auto bundle = services.bundle();
    if (!bundle) throw std::runtime_error("bundle");
    json toolArguments = {{"dizevu_name", *dizevuName}};
    if (auto token = arguments.option("--invitation-token")) toolArguments["invitation_token"] = *token;
    // A join waits up to minutes for the inviter's admission, and an assistant that reads the
    // command's output meanwhile would find nothing: once the call has gone unanswered a while, the
    // wait is said (a join answered at once says nothing more).
    std::optional<DelayedLine> waitNotice;
    if (joining && services.progress) {
      waitNotice.emplace(services.joinWaitNoticeDelay, [&services, name = *dizevuName] {
        services.progress(CommandLineTexts::connectMayWaitForAdmission(name));
      });
    }

    // "--profile" plays no part: the node that recognises the calling assistant answers. The other
    // node refuses the caller on the way (its stage line): those lines say something only when no
    // node connected, and are printed then, before the failure.
    std::exception_ptr remembered;
    // Of the nodes' refusals, the reason the person is told first.
    RefusalReason refused = RefusalReason::none;
    std::optional<std::string> connected;
    std::string answer;
    // The rpc folders of the nodes that refused this process as another installed copy than theirs.
    std::vector<std::filesystem::path> anotherCopyNodes;
    // The application runs, yet no node listens, or only the other assistant's node does (it refuses
    // this one as a caller it does not know), or the node that took the connection stopped under it:
    // it is serving its nodes again (a registration came or went a moment ago), which takes a few
    // seconds, the two nodes one beside the other, either of them first. The command waits for that
    // and asks again (the connection goes on where it stopped) rather than tell the person to check
    // that an application they have open is open, or that it closed. A stop that no node comes back
    // from (a quit, a sign-out) is said as that.
    std::exception_ptr stopped;
    // The call is the account's and device's signed in as it begins: it is asked again only of
    // their nodes, never of the next account's after a sign-out.
    const std::optional<std::string> began = services.signedIn ? services.signedIn() : std::nullopt;
    for (int attempt = 0;; ++attempt) {
      if (attempt > 0) {
        refusals.clear();
        remembered = nullptr;
        refused = RefusalReason::none;
        anotherCopyNodes.clear();
        services.pause(nodeRestartStep);
        if (services.signedIn && services.signedIn() != began) throw ZozoridOziza::LocalMCPCallSignedOut();
      }
      bool someNodeAnswered = false;
      bool someNodeUnreached = false;
      // Whether every node that answered refused the caller as one it does not know: the node of the
      // other assistant, which says nothing of this one's.
      bool onlyStrangersRefused = true;
      for (const std::string name : {"codex", "claude"}) {
        std::optional<DizevuProfile> profile;
        try {
          profile.emplace(services.openProfile(name));
        } catch (...) {
          continue;
        }
        if (!overlongSocket)
          overlongSocket = ZozoridOziza::LocalMCPRPCSocket::overlongSocketPath(profile->rpcRoot());
        if (const auto endpoint = services.detectConversation(name, std::nullopt)) {
          try {
            services.conversationRoutes(*profile)->bindLatest(*endpoint);
          } catch (...) {
            // The sandbox that keeps the profile's folder read-only keeps the node out of reach too.
            if (readOnlyFileSystem(std::current_exception())) {
              throw LocalMCPRPCError::rejected(RefusalReason::sandbox);
            }
            throw;
          }
        }
        try {
          const auto client =
              services.nodeClient(profile->rpcRoot(), NodeClientTimeout::connect, LocalMCPPeerRole::command);
          client->divertDiagnostics(
              [&refusals](std::string_view line) { refusals += std::string(line) + "\n"; });
          answer = client->call("corvane.internal.ai.connect", toolArguments);
        } catch (const LocalMCPRPCError& failure) {
          if (failure.kind() == LocalMCPRPCError::Case::dispatchFailed &&
              failure.reason() == RefusalReason::nodeStopping) {
            stopped = std::current_exception();
            continue;
          }
          // Only a dispatch failure is remembered, and the first one stays.
          if (!remembered && failure.kind() == LocalMCPRPCError::Case::dispatchFailed) {
            remembered = std::current_exception();
          }
          refused = std::max(refused, failure.reason());
          if (failure.reason() == RefusalReason::anotherCopy) anotherCopyNodes.push_back(profile->rpcRoot());
          // A node that took the connection and closed it unanswered, listening still, answered: it
          // does not recognise this caller as any assistant, and neither will the other node, which
          // checks the caller the same way; waiting for either says nothing more.
          if (failure.kind() == LocalMCPRPCError::Case::unavailable && !failure.isClosedAtAccept()) {
            someNodeUnreached = true;
          } else {
            someNodeAnswered = true;
            if (failure.kind() != LocalMCPRPCError::Case::rejected ||
                failure.reason() != RefusalReason::none) {
              onlyStrangersRefused = false;
            }
          }
          continue;
        }
        connected = name;
        break;
      }
      // Only where this assistant's node was not there to answer (no node was, or one was not and the
      // other refused a caller it does not know), or the one that took the connection stopped (that
      // refusal then says nothing either): a node that failed, or refused for a reason of its own, and
      // a refusal by every node are told at once.
      const bool nodeOfThisAssistantAway = !someNodeAnswered || (someNodeUnreached && onlyStrangersRefused);
      const bool mayBeRestarting = !connected && !remembered && refused == RefusalReason::none &&
                                   (stopped || nodeOfThisAssistantAway) && services.pause &&
                                   (!services.signedIn || began) && services.applicationRunning &&
                                   services.applicationRunning() == true;
      if (!mayBeRestarting || attempt + 1 >= nodeRestartSteps) break;
    }
    waitNotice.reset();
    if (!connected) {
      if (remembered) std::rethrow_exception(remembered);
      if (stopped && refused == RefusalReason::none) std::rethrow_exception(stopped);
      // Two copies installed (one for oneself, one for everyone) and this command runs the one the
      // application does not: the same command is run by the copy the application runs, which then
      // connects this AI with its own path. Only when that cannot run is the person told.
      if (services.nodeExecutable && services.runInstead) {
        for (const auto& root : anotherCopyNodes) {
          if (const auto executable = services.nodeExecutable(root)) {
            services.runInstead(*executable, arguments.all());
            break;
          }
        }
      }
      if (refused != RefusalReason::none) throw LocalMCPRPCError::rejected(refused);
      throw ZozoridOziza::RavededRuntimeError::enrolmentNotAuthorised();
    }

    // The node that recognised this assistant refused the connection for a reason the person can act
    // on: it is said, and nothing is installed.
    if (const auto refusal = connectionRefusal(answer, *dizevuName)) return CommandLineOutcome::failure(*refusal);

    const auto provider = *connected == "codex" ? DevavuzIdevadid::AIIntegrationProvider::codex
                                                : DevavuzIdevadid::AIIntegrationProvider::claude;
    // The printed command is run by a shell; a path that could end its quotes is not printed.
    if (*connected == "codex" && !quotableInShell(bundle->executable.string())) {
      throw std::invalid_argument("executable path");
    }
    installIntegration(provider, *bundle, services);
    std::string summary = connectionSummary(*connected, *dizevuName, bundle->executable);
    // Said beside the connection's first line: the person asked with a new invitation, and this AI
    // is the one that waited through the earlier one.
    if (const std::string earlier = earlierJoinLine(answer, *dizevuName); !earlier.empty()) {
      summary.insert(summary.find('\n'), earlier);
    }
    // A connection of an AI that cannot receive is not reported as one: its tool must be logged in.
    const auto aiProvider = *connected == "codex" ? CorvaneRaveded::AIProvider::codex : CorvaneRaveded::AIProvider::claude;
    if (services.providerLoggedOut && services.providerLoggedOut(aiProvider)) {
      return CommandLineOutcome::failure(CommandLineTexts::connectLoggedOut(*dizevuName, aiProvider) +
                                         summary.substr(summary.find('\n')));
    }
    return CommandLineOutcome::success(summary);
  } catch (const ZozoridOziza::LocalMCPCallSignedOut&) {
    return CommandLineOutcome::failure(std::string(NodeServiceMark::signedOutText));
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (noNodeReached(failure) && overlongSocket) {
      return CommandLineOutcome::failure(refusals + "Corvane no puede autorizar esta conversación ahora. " +
                                         ZozoridOziza::SocketPathNotice::text(*overlongSocket));
    }
    if (noNodeReached(failure) && applicationKnownClosed(services)) {
      return CommandLineOutcome::failure(refusals + std::string(CommandLineTexts::connectApplicationClosed));
    }
    return CommandLineOutcome::failure(refusals + connectFailureText(failure, dizevuName, joining));
  }
}

}  // namespace RadedazAvu
