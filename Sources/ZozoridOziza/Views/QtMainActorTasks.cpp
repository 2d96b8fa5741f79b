#include "ZozoridOziza/Views/QtMainActorTasks.hpp"

#include <unistd.h>

#include <QMetaObject>
#include <QTimer>

#include <mutex>

#include "ZozoridOziza/LocalMCPRPCRecords.hpp"
#include "ZozoridOziza/Views/CoalescedRedraw.hpp"

namespace ZozoridOziza::Views {

void runPostedTask(const std::function<void()>& work) noexcept {
  try {
    work();
  } catch (...) {
    try {
      // The type only: an error's text may carry what a log must not.
      const std::string line =
          "main thread task failed error_type=" + localMCPErrorTypeName(std::current_exception()) + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    } catch (...) {
    }
  }
}

namespace {

// Qt hands a queued call to the receiving thread under locks of its own, which ThreadSanitizer does not
// see (Qt is not built with it): the call's memory, written by the posting thread and read by the
// receiving one, would look raced to it. Posting under this mutex, and taking it once before the call
// runs, orders the two in a way it sees. It is held for the post only; never destroyed, so that a
// thread may still post while the process ends.
std::mutex& handOff() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

}  // namespace

void postToThreadOf(QObject* receiver, std::function<void()> work) {
  std::lock_guard lock(handOff());
  QMetaObject::invokeMethod(
      receiver,
      [work = std::move(work)] {
        { std::lock_guard taken(handOff()); }
        runPostedTask(work);
      },
      Qt::QueuedConnection);
}

void CoalescedRedraw::schedule(QObject* context, std::function<void()> draw) {
  if (pending_) return;
  pending_ = true;
  QTimer::singleShot(0, context, [this, draw = std::move(draw)] {
    runPostedTask([this, &draw] {
      pending_ = false;
      draw();
    });
  });
}

QtMainActorTasks::QtMainActorTasks() : context_(std::make_unique<QObject>()) {}

QtMainActorTasks::~QtMainActorTasks() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->items.clear();
    for (auto& worker : workers_) worker.requestStop();
  }
  queue_->wake.notify_all();
  // Every call in flight has ended before the context goes, so none can post to it afterwards.
  workers_.clear();
  context_.reset();
}

void QtMainActorTasks::onMain(std::function<void()> work) {
  postToThreadOf(context_.get(), std::move(work));
}

void QtMainActorTasks::onMainAfter(std::chrono::steady_clock::duration delay, std::function<void()> work) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
  QObject* context = context_.get();
  // Timers start on the thread that owns their context: schedule from the main thread.
  onMain([context, milliseconds, work = std::move(work)]() mutable {
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, context, [work = std::move(work)] { runPostedTask(work); });
  });
}

void QtMainActorTasks::inBackground(std::function<void()> work) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->items.push_back(std::move(work));
    if (workers_.size() < workerCount && queue_->items.size() > 0) workers_.emplace_back(queue_, &QtMainActorTasks::work);
  }
  queue_->wake.notify_one();
}

void QtMainActorTasks::work(Queue& queue, std::stop_token stop) {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(queue.mutex);
      if (!queue.wake.wait(lock, stop, [&queue] { return !queue.items.empty(); })) return;
      next = std::move(queue.items.front());
      queue.items.pop_front();
    }
    // A worker thread ends the process just as surely when a call throws past it.
    runPostedTask(next);
  }
}

}  // namespace ZozoridOziza::Views
