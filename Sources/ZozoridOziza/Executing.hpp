#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "DevavuzIdevadid/OwnedThread.hpp"

namespace ZozoridOziza {

// Runs posted work later, one item at a time, in posting order. The application's main executor is
// the Qt main thread (Views::QtMainExecutor); blocking calls into the runtime go to a
// SerialThreadExecutor so that the main thread never waits on the relay; tests post to a
// ManualExecutor and drain it by hand. `post` may be called from any thread.
class Executing {
 public:
  virtual ~Executing() = default;
  virtual void post(std::function<void()> work) = 0;
};

// Holds posted work until a test runs it.
class ManualExecutor final : public Executing {
 public:
  void post(std::function<void()> work) override;
  // Runs queued work, including work posted meanwhile, until the queue is empty; returns how many ran.
  std::size_t drain();
  // Runs only the oldest queued item; false when none was queued.
  bool runOne();
  std::size_t pending() const;
  // Drops the queued work unrun (work that holds what posted it would otherwise keep it alive).
  void discard();

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// One worker thread that runs posted work in order, like an actor's own executor. Destruction lets
// the item that is running finish, drops the ones not started and joins the thread. An item may hold
// the last reference to the executor itself: destroyed by that item, on its own thread, the executor
// lets its thread go on to its end instead of waiting for itself.
class SerialThreadExecutor final : public Executing {
 public:
  SerialThreadExecutor();
  ~SerialThreadExecutor() override;
  SerialThreadExecutor(const SerialThreadExecutor&) = delete;
  SerialThreadExecutor& operator=(const SerialThreadExecutor&) = delete;

  void post(std::function<void()> work) override;

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::deque<std::function<void()>> items;
  };
  static void run(Queue& queue, std::stop_token stop);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  DevavuzIdevadid::OwnedThread worker_;
};

}  // namespace ZozoridOziza
