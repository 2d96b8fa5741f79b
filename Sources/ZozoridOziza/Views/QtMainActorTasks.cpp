#include "ZozoridOziza/Views/QtMainActorTasks.hpp"

#include <QMetaObject>
#include <QTimer>

namespace ZozoridOziza::Views {

QtMainActorTasks::QtMainActorTasks() : context_(std::make_unique<QObject>()) {}

QtMainActorTasks::~QtMainActorTasks() {
  // No call may post to the context once it is gone.
  pool_.waitForDone();
  context_.reset();
}

void QtMainActorTasks::onMain(std::function<void()> work) {
  QMetaObject::invokeMethod(context_.get(), [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

void QtMainActorTasks::onMainAfter(std::chrono::steady_clock::duration delay, std::function<void()> work) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
  QObject* context = context_.get();
  // Timers start on the thread that owns their context: schedule from the main thread.
  onMain([context, milliseconds, work = std::move(work)]() mutable {
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, context, [work = std::move(work)] { work(); });
  });
}

void QtMainActorTasks::inBackground(std::function<void()> work) { pool_.start(std::move(work)); }

}  // namespace ZozoridOziza::Views
