#pragma once

#include <string_view>

namespace ZozoridOziza::RestartNotice {

// What the person is told once this application's executable was installed again while it ran: the
// node refuses every proxy started from the new file until the application is started again. The
// popover and the desktop notification show it, and an assistant whose call was refused for it reads
// it in the refusal.
inline constexpr std::string_view text =
    "Corvane se ha instalado de nuevo mientras estaba abierto. Ciérralo («Cerrar Corvane») y vuelve a abrirlo "
    "para que tus IAs puedan conectarse.";

}  // namespace ZozoridOziza::RestartNotice
