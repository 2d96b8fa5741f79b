#include "RadedazAvu/NodeTaskGroup.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "DevavuzIdevadid/Cancellation.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"

namespace RadedazAvu {

void runNodeTaskGroup(std::vector<NodeTask> children, std::stop_token outer) {
  std::stop_source group;
  std::stop_callback forward(outer, [&group] { group.request_stop(); });

  std::mutex mutex;
  std::condition_variable_any ended;
  bool decided = false;
  std::exception_ptr first;
  const auto finish = [&](std::exception_ptr error) {
    {
      std::lock_guard guard(mutex);
      if (!decided) {
        decided = true;
        first = std::move(error);
      }
    }
    ended.notify_all();
    group.request_stop();
  };

  std::vector<std::jthread> threads;
  threads.reserve(children.size());
  try {
    for (auto& child : children) {
      threads.emplace_back([&finish, &group, task = std::move(child)] {
        try {
          task(group.get_token());
          finish(nullptr);
        } catch (...) {
          finish(std::current_exception());
        }
      });
    }
  } catch (...) {
    // A child that cannot be started ends the group like a child that failed.
    finish(std::current_exception());
  }

  {
    std::unique_lock lock(mutex);
    if (threads.empty()) {
      ended.wait(lock, outer, [&] { return decided; });
      if (!decided) {
        lock.unlock();
        throw DevavuzIdevadid::CancellationError();
      }
    } else {
      ended.wait(lock, [&] { return decided; });
    }
  }
  group.request_stop();
  for (auto& thread : threads) thread.join();
  if (first) std::rethrow_exception(first);
  throw DizevuNodeError::workerStopped();
}

}  // namespace RadedazAvu
