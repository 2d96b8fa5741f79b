#pragma once

#include <chrono>
#include <functional>

namespace ZozoridOziza {

// Where a model that lives on the main thread runs its work: closures on the main thread, now or
// after a delay measured on the monotonic clock, and blocking service calls off it. A model hands a
// service call to `inBackground` and posts the result back with `onMain`, so that every change of
// its state happens on the main thread. The application's implementation sits on the Qt event loop;
// tests drain a manual one by hand.
class MainActorTasks {
 public:
  virtual ~MainActorTasks() = default;

  virtual void onMain(std::function<void()> work) = 0;
  virtual void onMainAfter(std::chrono::steady_clock::duration delay, std::function<void()> work) = 0;
  virtual void inBackground(std::function<void()> work) = 0;
};

}  // namespace ZozoridOziza
