#include "RadedazAvu/ApplicationMain.hpp"

// Before any Qt header: the runtime's headers use a name that Qt's keyword macros take.
#include "RadedazAvu/ApplicationShellComposition.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <QApplication>

#include "RadedazAvu/AppDelegate.hpp"
#include "RadedazAvu/QuitSignals.hpp"
#include "ZozoridOziza/Views/QtMainActorTasks.hpp"

namespace RadedazAvu {

namespace {

// The value that follows the first occurrence of the flag.
std::string option(int argc, char** argv, const char* flag, const char* fallback) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return i + 1 < argc ? argv[i + 1] : fallback;
  }
  return fallback;
}

bool environmentNames(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

void writeNoDisplayLine() {
  static constexpr char line[] =
      "Corvane Zedi cannot start: no display (neither DISPLAY nor WAYLAND_DISPLAY names one it can open).\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
}

QtMessageHandler platformStartHandler = nullptr;

// Qt aborts the process when no platform plugin starts (a display named but not reachable); while
// the application object is made, that fatal message ends the process cleanly instead.
void refuseWithoutDisplay(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    writeNoDisplayLine();
    ::_exit(1);
  }
  if (platformStartHandler) platformStartHandler(type, context, message);
}

}  // namespace

int runApplication(int argc, char** argv) {
  // A named platform (offscreen, say) needs no display; the default ones need the desktop's.
  if (!environmentNames("QT_QPA_PLATFORM") && !environmentNames("DISPLAY") && !environmentNames("WAYLAND_DISPLAY")) {
    writeNoDisplayLine();
    return 1;
  }
  platformStartHandler = qInstallMessageHandler(refuseWithoutDisplay);
  QApplication application(argc, argv);
  qInstallMessageHandler(platformStartHandler);
  QApplication::setApplicationName("Corvane Zedi");
  QApplication::setApplicationDisplayName("Corvane");
  QApplication::setDesktopFileName("corvane-zedi");

  const std::string profile = option(argc, argv, "--profile", "codex");
  // The main thread's work, timers and background calls; it outlives the controller, whose late
  // results and node threads post to it.
  auto tasks = std::make_shared<ZozoridOziza::Views::QtMainActorTasks>();
  std::unique_ptr<AppDelegate> delegate;
  try {
    delegate = std::make_unique<AppDelegate>([&](std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> flow) {
      return makeApplicationShellController(std::move(flow), profile, tasks);
    });
  } catch (const std::exception&) {
    // No home directory ($HOME or the password database): there is nowhere to keep the profile.
    static constexpr char line[] = "Corvane Zedi cannot find the user's home directory.\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
    return 1;
  }
  // From here a logout or `kill` quits as "Cerrar Corvane" does: the nodes are stopped (within the
  // quit's limit), their records removed, and the status is 0.
  QuitSignals quitSignals([&delegate] {
    if (delegate) delegate->requestQuit();
  });
  delegate->applicationDidFinishLaunching();
  const int status = application.exec();
  delegate.reset();
  return status;
}

}  // namespace RadedazAvu
