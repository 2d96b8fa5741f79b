#include "RadedazAvu/DisplayLoss.hpp"

#include <QCoreApplication>
#include <QString>

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <utility>

namespace RadedazAvu {

namespace {

QtMessageHandler previousHandler = nullptr;
std::function<void()>* lossHandler = nullptr;
std::atomic<bool> lossTaken{false};
// The thread that installed the handler: the application's main thread.
pthread_t mainThread{};

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // The warning stays in the log as before: it says why the application quits.
  if (previousHandler) {
    previousHandler(type, context, message);
  } else {
    qt_message_output(type, context, message);
  }
  if (type != QtWarningMsg || !DisplayLoss::isLossMessage(message) || lossHandler == nullptr) return;
  // Qt ends the process right after this warning, on the main thread; a thread of its own cannot
  // run the quit's road, which is the main thread's.
  if (QCoreApplication::instance() == nullptr || pthread_equal(pthread_self(), mainThread) == 0) return;
  if (lossTaken.exchange(true)) return;
  (*lossHandler)();
}

}  // namespace

DisplayLoss::DisplayLoss(std::function<void()> onLoss) {
  if (lossHandler != nullptr) throw std::logic_error("the display's loss is already handled");
  lossHandler = new std::function<void()>(std::move(onLoss));
  mainThread = pthread_self();
  previousHandler = qInstallMessageHandler(handleMessage);
}

DisplayLoss::~DisplayLoss() {
  qInstallMessageHandler(previousHandler);
  previousHandler = nullptr;
  delete std::exchange(lossHandler, nullptr);
}

bool DisplayLoss::isLossMessage(const QString& message) {
  return message.startsWith(QLatin1String("The X11 connection broke"));
}

}  // namespace RadedazAvu
