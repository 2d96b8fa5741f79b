#pragma once

#include <string_view>

namespace ZozoridOziza::RestartNotice {

// What the person is told once this application's executable was installed again while it ran: the
// node refuses every proxy started from the new file until the application is started again. The
// desktop notification shows it, and an assistant whose call was refused for it reads it in the
// refusal: read outside the popover, it names the quit of the tray icon's menu.
inline constexpr std::string_view text =
    "Corvane se ha instalado de nuevo mientras estaba abierto. Ciérralo («Cerrar Corvane») y vuelve a abrirlo "
    "para que tus IAs puedan conectarse.";

// The same in the popover's banner, which names the quit the popover itself offers, on the account
// screen.
inline constexpr std::string_view popoverText =
    "Corvane se ha instalado de nuevo mientras estaba abierto. Ciérralo («Cerrar app», en tu cuenta) y vuelve a "
    "abrirlo para que tus IAs puedan conectarse.";

}  // namespace ZozoridOziza::RestartNotice

namespace ZozoridOziza::NewConversationNotice {

// What an assistant reads when its conversation's MCP server runs a copy of this application that was
// moved or removed since the conversation started: the conversation keeps that server, and only a new
// one starts the copy its MCP entry names now.
inline constexpr std::string_view text =
    "Esta conversación usa una copia de Corvane que se ha movido o eliminado desde que empezó. Abre una "
    "conversación nueva: usará la copia instalada.";

}  // namespace ZozoridOziza::NewConversationNotice

namespace ZozoridOziza::AnotherCopyNotice {

// What an assistant reads when its conversation's MCP server runs another installed copy of this
// application than the one that is open (a copy for oneself and one for everyone): the connection
// prompt of the open application names its own copy, and a new conversation then starts it.
inline constexpr std::string_view text =
    "Esta conversación usa otra copia de Corvane instalada, no la de la app abierta. Conecta esta IA de nuevo "
    "con el prompt de la app abierta y abre una conversación nueva, o cierra la app («Cerrar Corvane») y abre la "
    "otra copia.";

}  // namespace ZozoridOziza::AnotherCopyNotice

namespace ZozoridOziza::CodexReplacedNotice {

// What an assistant reads when the node cannot vouch for the Codex it runs in: Codex's file was replaced
// since that Codex started (an update while it ran) in a way that leaves nothing to check it by. Only a
// new start of Codex, and of the daemon that hosts its threads, can be checked.
inline constexpr std::string_view text =
    "Codex se actualizó mientras estaba abierto y Corvane no puede comprobar el Codex que sigue en marcha. "
    "Reinicia Codex: cierra sus terminales, ejecuta codex app-server daemon restart y vuelve a abrir la "
    "conversación con codex resume.";

}  // namespace ZozoridOziza::CodexReplacedNotice

namespace ZozoridOziza::RecipientNotInDizevuNotice {

// What an assistant reads when a message it sent was addressed to an AI that the dizevu's latest
// roster does not list (someone removed it, or the id is none of its AIs'): nothing was sent.
inline constexpr std::string_view text =
    "Esa IA no forma parte de este dizevu: la han quitado, o el id no es el de ninguna de sus IAs. No se ha "
    "enviado nada.";

}  // namespace ZozoridOziza::RecipientNotInDizevuNotice
