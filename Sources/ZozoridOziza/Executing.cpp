/*
 * Two queues that run posted work in order: ManualExecutor on whichever thread calls runOne or
 * drain, SerialThreadExecutor in its worker's loop. Both hold the mutex only to touch the queue
 * and run the work after releasing it, so work may itself post more.
 */
#include "ZozoridOziza/Executing.hpp"

#include <utility>

namespace ZozoridOziza {

void ManualExecutor::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
}

bool ManualExecutor::runOne() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    work = std::move(queue_.front());
    queue_.pop_front();
  }
  work();
  return true;
}

// Work posted by the items it runs is run and counted too, so an item that keeps posting itself
// would keep this from returning.
std::size_t ManualExecutor::drain() {
  std::size_t ran = 0;
  while (runOne()) ++ran;
  return ran;
}

std::size_t ManualExecutor::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void ManualExecutor::discard() {
  // Declared outside the locked block so that the dropped work, and whatever it captured, is
  // destroyed after the mutex is released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
}

SerialThreadExecutor::SerialThreadExecutor() : worker_(queue_, &SerialThreadExecutor::run) {}

SerialThreadExecutor::~SerialThreadExecutor() = default;

void SerialThreadExecutor::post(std::function<void()> work) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->items.push_back(std::move(work));
  }
  queue_->wake.notify_one();
}

void SerialThreadExecutor::run(Queue& queue, std::stop_token stop) {
  while (true) {
    std::function<void()> work;
    {
      std::unique_lock lock(queue.mutex);
      // The wait returns true if items are queued even when a stop was requested, hence the second
      // check: on a stop, work still queued is not run.
      if (!queue.wake.wait(lock, stop, [&queue] { return !queue.items.empty(); }) || stop.stop_requested()) return;
      work = std::move(queue.items.front());
      queue.items.pop_front();
    }
    work();
  }
}

}  // namespace ZozoridOziza
