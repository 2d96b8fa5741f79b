/*
 * Runs tasks on their own threads and turns the first one to end into the outcome of the whole
 * group. The children and the waiting call share one state with the stop source, the lock and the
 * first result. Whoever finishes first fixes that result and stops the others, and the waiting
 * call then releases the threads and throws.
 */
#include "RadedazAvu/NodeTaskGroup.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <memory>
#include <optional>

#include "DevavuzIdevadid/Cancellation.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "DevavuzIdevadid/OwnedThread.hpp"

namespace RadedazAvu {

namespace {

// What the children share with the call that waits for them: the first end decides.
struct NodeTaskGroupState {
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable_any ended;
  bool decided = false;
  std::exception_ptr first;

  void finish(std::exception_ptr error) {
    {
      std::lock_guard guard(mutex);
      // Later ends are ignored, so an error that a child throws because it was stopped cannot hide
      // the first cause.
      if (!decided) {
        decided = true;
        first = std::move(error);
      }
    }
    // The lock is already released here, so the woken waiter can take it at once.
    ended.notify_all();
    stop.request_stop();
  }
};

struct NodeTaskGroupChild {
  std::shared_ptr<NodeTaskGroupState> group;
  NodeTask task;
};

}  // namespace

void runNodeTaskGroup(std::vector<NodeTask> children, std::stop_token outer) {
  const auto group = std::make_shared<NodeTaskGroupState>();
  // If the outer token is already stopped, this callback runs right here, and the children start
  // with a stopped token.
  std::stop_callback forward(outer, [&group] { group->stop.request_stop(); });

  std::vector<DevavuzIdevadid::OwnedThread> threads;
  threads.reserve(children.size());
  try {
    for (auto& child : children) {
      threads.emplace_back(std::make_shared<NodeTaskGroupChild>(NodeTaskGroupChild{group, std::move(child)}), [](NodeTaskGroupChild& child, std::stop_token) {
        try {
          child.task(child.group->stop.get_token());
          child.group->finish(nullptr);
        } catch (...) {
          child.group->finish(std::current_exception());
        }
      });
    }
  } catch (...) {
    // A child that cannot be started ends the group like a child that failed.
    group->finish(std::current_exception());
  }

  {
    std::unique_lock lock(group->mutex);
    if (threads.empty()) {
      // No thread runs, so only a failed start or the outer stop can end this wait.
      group->ended.wait(lock, outer, [&] { return group->decided; });
      if (!group->decided) {
        lock.unlock();
        throw DevavuzIdevadid::CancellationError();
      }
    } else {
      // The outer token is not watched here: its stop reaches the children, and the wait ends when
      // one of them does.
      group->ended.wait(lock, [&] { return group->decided; });
    }
  }
  group->stop.request_stop();
  for (auto& thread : threads) thread.release();
  if (group->first) std::rethrow_exception(group->first);
  throw DizevuNodeError::workerStopped();
}

}  // namespace RadedazAvu
