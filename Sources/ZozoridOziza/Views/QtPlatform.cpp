#include "ZozoridOziza/Views/QtPlatform.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>

#include "ZozoridOziza/Views/QtMainActorTasks.hpp"

namespace ZozoridOziza::Views {

void QtMainExecutor::post(std::function<void()> work) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return;
  QMetaObject::invokeMethod(application, [work = std::move(work)] { runPostedTask(work); }, Qt::QueuedConnection);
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
