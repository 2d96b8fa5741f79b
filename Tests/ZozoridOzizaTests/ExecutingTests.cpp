/*
 * Checks the order and the exclusivity of work given to two executors, and where the local host
 * name is taken from. The manual executor runs its items when the test drains it, while the serial
 * one runs them on a thread of its own, so its tests use promises and atomics to meet that thread.
 * The host name tests write a small settings file and compare the result with the system's host
 * name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/Executing.hpp"
#include "ZozoridOziza/LocalHostName.hpp"

namespace {

using namespace ZozoridOziza;

TEST(ManualExecutorTest, RunsWorkInPostingOrderIncludingWorkPostedMeanwhile) {
  ManualExecutor executor;
  std::vector<int> order;
  executor.post([&] {
    order.push_back(1);
    executor.post([&] { order.push_back(3); });
  });
  executor.post([&] { order.push_back(2); });
  // The nested post happens only when the first item runs, so two items are pending here although
  // drain() then runs three.
  EXPECT_EQ(executor.pending(), 2u);
  EXPECT_EQ(executor.drain(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(executor.runOne());
}

TEST(SerialThreadExecutorConcurrencyTest, RunsPostsFromManyThreadsOneAtATimeInOrderPerThread) {
  constexpr int threads = 4;
  constexpr int perThread = 200;
  std::vector<std::vector<int>> seen(threads);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  // Starts at 800. The item that takes it from 1 to 0 fulfils the promise, so set_value is called
  // once.
  std::atomic<int> remaining{threads * perThread};
  {
    SerialThreadExecutor executor;
    std::vector<std::jthread> posters;
    for (int t = 0; t < threads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) {
          executor.post([&, t, i] {
            // fetch_add returns the earlier value; anything but 0 means another item was still
            // between its two counter steps.
            if (running.fetch_add(1) != 0) overlapped = true;
            seen[t].push_back(i);  // only the worker thread touches `seen`
            running.fetch_sub(1);
            if (remaining.fetch_sub(1) == 1) done.set_value();
          });
        }
      });
    }
    // Clearing joins the posting threads, so every post has been made; the wait then lets every
    // item run before the executor is destroyed.
    posters.clear();
    done.get_future().wait();
  }
  EXPECT_FALSE(overlapped);
  for (const auto& list : seen) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(perThread));
    for (int i = 0; i < perThread; ++i) EXPECT_EQ(list[i], i);
  }
}

TEST(SerialThreadExecutorConcurrencyTest, DestructionLetsTheRunningItemFinish) {
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  auto executor = std::make_unique<SerialThreadExecutor>();
  executor->post([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  executor->post([] {});
  started.get_future().wait();
  // Released from another thread, because reset() blocks this one until the running item ends.
  std::jthread releaser([&] { release.set_value(); });
  executor.reset();
  EXPECT_TRUE(finished);
  // Whether the queued item ran depends on whether the release came before the stop request; both
  // are sound, so only the running item's completion is asserted.
}

TEST(LocalHostNameTest, ThePrettyNameWinsOverTheHostName) {
  CorvaneTesting::TemporaryDirectory directory;
  const auto info = directory / "machine-info";
  std::ofstream(info) << "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Portátil de Ana\"\n";
  EXPECT_EQ(LocalHostName::localizedName(info), "Portátil de Ana");
  // An empty pretty name counts as none, just like a missing file below.
  std::ofstream(info) << "PRETTY_HOSTNAME=\n";
  const auto fallback = LocalHostName::localizedName(info);
  // Zero-filled, with one byte held back from gethostname, so the text is terminated even if it
  // was cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(fallback.value_or(""), std::string(host));
  EXPECT_EQ(LocalHostName::localizedName(directory / "missing").value_or(""), std::string(host));
}

}  // namespace
