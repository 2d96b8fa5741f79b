#pragma once

#include <QObject>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ZozoridOziza/MainActorTasks.hpp"
#include "DevavuzIdevadid/OwnedThread.hpp"

namespace ZozoridOziza::Views {

// Runs one posted task. Nothing it throws reaches Qt's event loop, where an exception would end the
// whole application with its nodes: the failure becomes one line on standard error ("main thread
// task failed error_type=" and the error's type) and the application goes on.
void runPostedTask(const std::function<void()>& work) noexcept;

// Queues `work` to run (through runPostedTask) on the thread of `receiver`'s event loop, from any
// thread.
void postToThreadOf(QObject* receiver, std::function<void()> work);

// Main-thread work on the Qt event loop, delays on Qt's monotonic timers, and blocking service calls
// on a few worker threads of its own. Create it on the main thread once the application object
// exists, and keep it for as long as any model that uses it. Destruction lets the calls in flight
// finish, drops the ones not started, and joins the workers; their results, and timers not yet due,
// are then dropped.
class QtMainActorTasks final : public MainActorTasks {
 public:
  static constexpr std::size_t workerCount = 4;

  QtMainActorTasks();
  ~QtMainActorTasks() override;

  QtMainActorTasks(const QtMainActorTasks&) = delete;
  QtMainActorTasks& operator=(const QtMainActorTasks&) = delete;

  void onMain(std::function<void()> work) override;
  void onMainAfter(std::chrono::steady_clock::duration delay, std::function<void()> work) override;
  void inBackground(std::function<void()> work) override;

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::deque<std::function<void()>> items;
  };
  static void work(Queue& queue, std::stop_token stop);

  // Lives on the main thread; queued work and timers are bound to it, so they end with it.
  std::unique_ptr<QObject> context_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::vector<DevavuzIdevadid::OwnedThread> workers_;
};

}  // namespace ZozoridOziza::Views
