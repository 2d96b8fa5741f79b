/*
 * Checks how a group of node tasks ends: by a child's failure, by a child's plain return, or by a
 * stop from outside. Children that block until stopped count themselves in an atomic, and the
 * tests read it once the group call has ended, which shows that the call waited for them.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "DevavuzIdevadid/Cancellation.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "RadedazAvu/NodeTaskGroup.hpp"

namespace {

using RadedazAvu::DizevuNodeError;
using RadedazAvu::NodeTask;

// A child that waits for its stop and counts that it saw it.
NodeTask stopper(std::atomic<int>& stopped) {
  // The counter is captured by reference, so it must outlive the group.
  return [&stopped](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is never true, so only a stop request ends this wait.
    wake.wait(lock, stop, [] { return false; });
    ++stopped;
    throw DevavuzIdevadid::CancellationError();
  };
}

TEST(NodeTaskGroupConcurrency, TheFirstFailureStopsTheOthersAndIsThrownAfterTheyEnded) {
  std::atomic<int> stopped{0};
  std::vector<NodeTask> children{stopper(stopped), stopper(stopped),
                                 [](std::stop_token) { throw std::runtime_error("loop failed"); }, stopper(stopped)};
  try {
    RadedazAvu::runNodeTaskGroup(std::move(children), {});
    FAIL() << "returned";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "loop failed");
  }
  // Four children, one of which failed: the other three must have counted already.
  EXPECT_EQ(stopped.load(), 3);
}

TEST(NodeTaskGroupConcurrency, AChildThatEndsWithoutAnErrorStopsTheGroupAsWorkerStopped) {
  std::atomic<int> stopped{0};
  std::vector<NodeTask> children{stopper(stopped), [](std::stop_token) {}};
  try {
    RadedazAvu::runNodeTaskGroup(std::move(children), {});
    FAIL() << "returned";
  } catch (const DizevuNodeError& error) {
    EXPECT_EQ(error.errorCase(), DizevuNodeError::Case::workerStopped);
  }
  EXPECT_EQ(stopped.load(), 1);
}

TEST(NodeTaskGroupConcurrency, AnOuterStopReachesEveryChildAndEndsWithTheCancellation) {
  std::atomic<int> stopped{0};
  std::stop_source outer;
  // The stop may land before or after the group starts, and both must end alike.
  std::jthread stopLater([&outer] { outer.request_stop(); });
  EXPECT_THROW(RadedazAvu::runNodeTaskGroup({stopper(stopped), stopper(stopped), stopper(stopped)}, outer.get_token()),
               DevavuzIdevadid::CancellationError);
  EXPECT_EQ(stopped.load(), 3);

  // With no children, nobody else can throw the cancellation, so the group itself has to.
  std::stop_source empty;
  std::jthread stopEmpty([&empty] { empty.request_stop(); });
  EXPECT_THROW(RadedazAvu::runNodeTaskGroup({}, empty.get_token()), DevavuzIdevadid::CancellationError);
}

}  // namespace
