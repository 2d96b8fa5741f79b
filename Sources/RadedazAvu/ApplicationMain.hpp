#pragma once

namespace RadedazAvu {

// The tray application: the process's QApplication, the AppDelegate over the application shell's
// controller for the profile named by "--profile" (default "codex"), and the event loop. Returns the
// process's exit status.
int runApplication(int argc, char** argv);

}  // namespace RadedazAvu
