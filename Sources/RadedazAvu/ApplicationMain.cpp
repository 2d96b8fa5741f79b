#include "RadedazAvu/ApplicationMain.hpp"

// Before any Qt header: the runtime's headers use a name that Qt's keyword macros take.
#include "RadedazAvu/ApplicationShellComposition.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <QApplication>
#include <QSocketNotifier>

#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "CorvaneRaveded/CurlTransport.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"
#include "RadedazAvu/AppDelegate.hpp"
#include "RadedazAvu/ApplicationInstance.hpp"
#include "RadedazAvu/DisplayLoss.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"
#include "RadedazAvu/PersonNotifications.hpp"
#include "RadedazAvu/QuitSignals.hpp"
#include "RadedazAvu/QuitWatchdog.hpp"
#include "RadedazAvu/StatusItemLogic.hpp"
#include "ZozoridOziza/Views/QtMainActorTasks.hpp"
#include "ZozoridOziza/Views/QtPlatform.hpp"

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

// The person who started this copy sees no window until the running one has gone: a notification says
// why nothing opened yet.
void tellThePersonOfTheWait() {
  CorvaneProcessRunner::RealProcessRunner processes(CorvaneProcessRunner::RealProcessRunner::Configuration::standard());
  PersonNotifications::notify(waitingForQuitNotice, "", processes, ZozoridOziza::UserDefaults());
}

// Said when the quit's limit ends the process, by the watchdog or at the nodes' limit.
std::string quitLimitLine(std::string_view what, std::chrono::seconds limit, std::string_view rest) {
  return "Corvane Zedi: " + std::string(what) + " did not stop within " + std::to_string(limit.count()) +
         " s of the quit; " + std::string(rest);
}

int runUntilQuit(int argc, char** argv, QuitWatchdog& watchdog);

}  // namespace

int runApplication(int argc, char** argv) {
  // Idle until a quit begins; from then on the process ends at the quit's limit whatever still runs.
  QuitWatchdog watchdog(ApplicationTermination::quitLimit,
                        quitLimitLine("the application", ApplicationTermination::quitLimit,
                                      "it ends without waiting for what still runs."));
  const int status = runUntilQuit(argc, argv, watchdog);
  // Nothing of the application is left: no thread of it may still run while the process ends and its
  // static objects go.
  watchdog.awaitEveryOtherThread();
  return status;
}

namespace {

int runUntilQuit(int argc, char** argv, QuitWatchdog& watchdog) {
  // A named platform (offscreen, say) needs no display; the default ones need the desktop's.
  if (!environmentNames("QT_QPA_PLATFORM") && !environmentNames("DISPLAY") && !environmentNames("WAYLAND_DISPLAY")) {
    writeNoDisplayLine();
    return 1;
  }
  // One tray application per person: a second launch opens the running one's popover and ends, or,
  // while that one quits, waits for it and then starts in its place.
  std::unique_ptr<ApplicationInstance> instance;
  try {
    instance = std::make_unique<ApplicationInstance>(CorvaneRaveded::PlatformPaths::applicationSupportDirectory(),
                                                     ApplicationInstance::Options{.log = [](std::string_view line) {
                                                       writeStandardErrorLine(line);
                                                       tellThePersonOfTheWait();
                                                     }});
  } catch (const std::exception&) {
    writeStandardErrorLine("Corvane Zedi cannot find the user's home directory.");
    return 1;
  }
  switch (instance->claim()) {
    case ApplicationInstance::Claim::first: break;
    case ApplicationInstance::Claim::handedOver:
      // Which copy runs matters when it is not this one: the build folder's while the installed one
      // runs, say, whose popover has just opened.
      if (const auto& other = instance->otherRunningCopy()) {
        writeStandardErrorLine("Corvane Zedi is already running for this user from another copy (" + *other +
                               "): its window has been opened.");
      } else {
        writeStandardErrorLine("Corvane Zedi is already running for this user: its window has been opened.");
      }
      return 0;
    case ApplicationInstance::Claim::heldByAnotherUser:
      writeStandardErrorLine("Corvane Zedi is already running for this user, but a process of another user (uid " +
                             std::to_string(instance->blockingUser()) +
                             ") holds the name through which it is reached; this launch ends.");
      return 1;
    case ApplicationInstance::Claim::unreachable:
      writeStandardErrorLine(
          "Corvane Zedi is already running for this user, but its lock file (application.lock in the data folder "
          "Corvane) names nothing through which it can be reached; this launch ends. Quit the running one (its tray "
          "menu's \"Cerrar Corvane\", or end its process) and start it again.");
      return 1;
    case ApplicationInstance::Claim::refused:
      writeStandardErrorLine("Corvane Zedi cannot use its data folder (Corvane in the application data folder).");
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
  std::stop_source quit;
  std::unique_ptr<AppDelegate> delegate;
  std::unique_ptr<QSocketNotifier> requests;
  try {
    AppDelegate::Options options;
    // A launch during the quit waits for this one's end instead of handing over to it.
    options.quitting = [&instance, &requests, &watchdog, &quit] {
      watchdog.quitBegan();
      if (requests) requests->setEnabled(false);
      instance->stopAnswering();
      // Whatever waits for the relay (a node's call, the popover's invitation, a refresh) ends now
      // instead of at its time-out, so the nodes can end and the quit is not held by the network;
      // so does every tool the application runs of its own (an assistant's probe).
      CorvaneRaveded::CurlTransport::abandonProcessExchanges();
      quit.request_stop();
    };
    delegate = std::make_unique<AppDelegate>(
        [&](std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> flow) {
          return makeApplicationShellController(std::move(flow), profile, tasks, quit.get_token());
        },
        std::move(options));
  } catch (const std::exception&) {
    // No home directory ($HOME or the password database): there is nowhere to keep the profile.
    writeStandardErrorLine("Corvane Zedi cannot find the user's home directory.");
    return 1;
  }
  // From here a logout or `kill` quits as "Cerrar Corvane" does: the nodes are stopped (within the
  // quit's limit), their records removed, and the status is 0.
  QuitSignals quitSignals([&delegate] {
    if (delegate) delegate->requestQuit();
  });
  delegate->applicationDidFinishLaunching();
  if (instance->requestDescriptor() >= 0) {
    requests = std::make_unique<QSocketNotifier>(instance->requestDescriptor(), QSocketNotifier::Read);
    QObject::connect(requests.get(), &QSocketNotifier::activated, [&] {
      instance->answerRequests([&] {
        if (delegate) delegate->openForAnotherLaunch();
      });
    });
  }
  // What follows the event loop, however it ended; the process's status.
  bool loopEnded = false;
  const auto afterTheLoop = [&](int status) {
    loopEnded = true;
    // However the loop ended, the quit's limit holds from here.
    watchdog.quitBegan();
    quit.request_stop();
    ZozoridOziza::Views::QtMainExecutor::closeMainThread();
    requests.reset();
    if (delegate->quitLeftNodesRunning()) {
      // A node did not end within the quit's limit: it is stuck in a call that nothing can cut short.
      // Waiting for it would keep the process (and the next launch) for as long as that call lasts,
      // and its thread must not outlive the objects it uses: the process ends here.
      QuitWatchdog::endProcess(quitLimitLine("a node", ApplicationTermination::nodeWaitLimit,
                                             "the application ends without waiting for it."));
    }
    delegate.reset();
    tasks.reset();
    instance->stopAnswering();
    // Work that outlived the controller (a set-up attempt on the coordinator's executor, a node run
    // with no main thread to tell) may still post to the application object: it stays until they end.
    watchdog.awaitEveryOtherThread();
    return status;
  };
  // The display's end (a logout ends it with the session, often before the session's signal has
  // come) quits as that signal does, with status 0. The event loop can take no further turn, as Qt's
  // X11 platform ends the process at its next one: the quit's road runs here, on the main thread,
  // with the main thread's queued work (the nodes' ends among it) run as it comes, and the process
  // then ends as after the loop, without unwinding into Qt's platform.
  const DisplayLoss displayLoss([&] {
    if (loopEnded) {
      // Met while what follows the loop runs: the quit's road has run, and nothing left of it needs
      // the display.
      std::fflush(nullptr);
      ::_exit(0);
    }
    writeStandardErrorLine("Corvane Zedi: the display's connection ended; the application quits.");
    watchdog.quitBegan();
    if (delegate) delegate->requestQuit();
    const auto limit = std::chrono::steady_clock::now() + ApplicationTermination::nodeWaitLimit;
    while (delegate && !delegate->terminated() && std::chrono::steady_clock::now() < limit) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (delegate && !delegate->terminated()) {
      QuitWatchdog::endProcess(quitLimitLine("a node", ApplicationTermination::nodeWaitLimit,
                                             "the application ends without waiting for it."));
    }
    const int status = afterTheLoop(0);
    std::fflush(nullptr);
    ::_exit(status);
  });
  return afterTheLoop(application.exec());
}

}  // namespace

}  // namespace RadedazAvu
