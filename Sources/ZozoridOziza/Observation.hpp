#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace ZozoridOziza {

// The observers of one observable model: a view registers a callback and keeps the returned
// Observation; the callback runs after every change of a published field until the Observation is
// dropped. Models and their observers live on the main thread; nothing here locks.
class Observation {
 public:
  Observation() = default;
  explicit Observation(std::shared_ptr<std::function<void()>> callback) : callback_(std::move(callback)) {}
  void cancel() { callback_.reset(); }

 private:
  std::shared_ptr<std::function<void()>> callback_;
};

class ObserverList {
 public:
  [[nodiscard]] Observation add(std::function<void()> callback) {
    auto shared = std::make_shared<std::function<void()>>(std::move(callback));
    observers_.push_back(shared);
    return Observation(std::move(shared));
  }

  // Calls every live observer once. Observers added or dropped by a callback take effect from the
  // next notification.
  void notify() {
    const auto snapshot = observers_;
    for (const auto& weak : snapshot) {
      if (auto callback = weak.lock()) (*callback)();
    }
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
  }

 private:
  std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

}  // namespace ZozoridOziza
