#pragma once

#include <QObject>
#include <QThreadPool>

#include <memory>

#include "ZozoridOziza/MainActorTasks.hpp"

namespace ZozoridOziza::Views {

// Main-thread work on the Qt event loop, delays on Qt's monotonic timers, and blocking service calls
// on a private thread pool. Create it on the main thread once the application object exists, and keep
// it for as long as any model that uses it. Destruction waits for the service calls in flight; their
// results, and timers not yet due, are then dropped.
class QtMainActorTasks final : public MainActorTasks {
 public:
  QtMainActorTasks();
  ~QtMainActorTasks() override;

  QtMainActorTasks(const QtMainActorTasks&) = delete;
  QtMainActorTasks& operator=(const QtMainActorTasks&) = delete;

  void onMain(std::function<void()> work) override;
  void onMainAfter(std::chrono::steady_clock::duration delay, std::function<void()> work) override;
  void inBackground(std::function<void()> work) override;

 private:
  // Lives on the main thread; queued work and timers are bound to it, so they end with it.
  std::unique_ptr<QObject> context_;
  QThreadPool pool_;
};

}  // namespace ZozoridOziza::Views
