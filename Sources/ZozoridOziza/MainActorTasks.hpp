#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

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

// A main thread, a background and a monotonic clock that the test turns by hand: nothing runs until
// `drain` or `advance`, background work runs inline when its turn comes, and time moves only when
// the test moves it. Single-threaded and deterministic.
class ManualMainActorTasks final : public MainActorTasks {
 public:
  using Duration = std::chrono::steady_clock::duration;

  void onMain(std::function<void()> work) override { queue_.push_back(std::move(work)); }
  void onMainAfter(Duration delay, std::function<void()> work) override {
    timers_.push_back({now_ + delay, std::move(work)});
    delays_.push_back(delay);
  }
  void inBackground(std::function<void()> work) override {
    ++backgroundStarts_;
    queue_.push_back(std::move(work));
  }

  // Runs queued work, including what it queues, until nothing is left (timers not yet due stay).
  void drain() {
    while (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      work();
    }
  }

  // Moves the clock on, firing every timer that falls due in order, and drains after each.
  void advance(Duration by) {
    const Duration until = now_ + by;
    for (;;) {
      drain();
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->due <= until && (next == timers_.end() || it->due < next->due)) next = it;
      }
      if (next == timers_.end()) break;
      now_ = next->due;
      auto work = std::move(next->work);
      timers_.erase(next);
      work();
    }
    now_ = until;
  }

  std::size_t pendingTimers() const { return timers_.size(); }
  const std::vector<Duration>& delays() const { return delays_; }
  int backgroundStarts() const { return backgroundStarts_; }
  Duration now() const { return now_; }

 private:
  struct Timer {
    Duration due;
    std::function<void()> work;
  };
  std::deque<std::function<void()>> queue_;
  std::vector<Timer> timers_;
  std::vector<Duration> delays_;
  Duration now_{};
  int backgroundStarts_ = 0;
};

}  // namespace ZozoridOziza
