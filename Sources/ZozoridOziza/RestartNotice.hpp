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
