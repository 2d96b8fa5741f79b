#pragma once

namespace RadedazAvu {

// The tray application: the process's QApplication, the AppDelegate over the application shell's
// controller for the profile named by "--profile" (default "codex"), and the event loop. Returns the
// process's exit status.
int runApplication(int argc, char** argv);

// Shown to the person when a launch waits because the running application does not answer (it is
// quitting): this copy opens once that one has ended.
inline constexpr const char* waitingForQuitNotice =
    "Corvane ya está abierto, pero no responde (puede que se esté cerrando). Se abrirá en cuanto termine.";

}  // namespace RadedazAvu
