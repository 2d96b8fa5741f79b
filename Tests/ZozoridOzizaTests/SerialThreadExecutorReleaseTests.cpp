#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "DevavuzIdevadid/OwnedThread.hpp"
#include "ZozoridOziza/Executing.hpp"

namespace {

using DevavuzIdevadid::OwnedThread;
using ZozoridOziza::SerialThreadExecutor;

// The coordinator's executor runs an item that holds the last reference to the model that owns the
// executor (a set-up attempt still running when the application quits): the executor goes on its own
// thread, which must not wait for itself, and the items not started are dropped.
TEST(SerialThreadExecutorConcurrencyTest, AnExecutorReleasedByItsOwnItemEndsItsThreadWithoutWaitingForItself) {
  auto executor = std::make_shared<SerialThreadExecutor>();
  std::weak_ptr<SerialThreadExecutor> watched = executor;
  std::promise<void> holding;
  std::promise<void> release;
  std::atomic<bool> laterRan{false};
  executor->post([&, self = executor]() mutable {
    holding.set_value();
    release.get_future().wait();
    self.reset();
  });
  executor->post([&] { laterRan = true; });
  holding.get_future().wait();
  executor.reset();  // the running item holds the last reference now
  release.set_value();
  OwnedThread::awaitEveryOtherThread();
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(laterRan);
}

}  // namespace
