#include "ZozoridOziza/Views/QtPlatform.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>

#include <mutex>

#include "ZozoridOziza/Views/QtMainActorTasks.hpp"

namespace ZozoridOziza::Views {

namespace {

// Whether the main thread takes posted work, and the lock that makes a post and the closing one after
// the other.
struct MainThreadGate {
  std::mutex mutex;
  bool closed = false;
};

MainThreadGate& mainThreadGate() {
  static auto* gate = new MainThreadGate;
  return *gate;
}

}  // namespace

void QtMainExecutor::post(std::function<void()> work) {
  {
    MainThreadGate& gate = mainThreadGate();
    std::lock_guard lock(gate.mutex);
    QCoreApplication* application = QCoreApplication::instance();
    if (!gate.closed && application != nullptr) {
      postToThreadOf(application, std::move(work));
      return;
    }
  }
  // Dropped here, outside the lock: what it holds may take a while to go.
  work = nullptr;
}

void QtMainExecutor::closeMainThread() {
  {
    MainThreadGate& gate = mainThreadGate();
    std::lock_guard lock(gate.mutex);
    gate.closed = true;
  }
  if (QCoreApplication* application = QCoreApplication::instance()) QCoreApplication::removePostedEvents(application);
}

void QtPasteboard::clearContents() {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->clear(QClipboard::Clipboard);
}

void QtPasteboard::setString(const std::string& text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
  }
}

}  // namespace ZozoridOziza::Views
