// SIGTERM, SIGINT and SIGHUP end a command-line mode that runs until it fails: the first asks it to
// stop, and only a mode that does not end within the limit, or a second signal, ends it by force.
#include "RadedazAvu/CommandLineQuitSignals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using RadedazAvu::CommandLineQuitSignals;

bool signalWatchSees(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(CommandLineQuitSignalsTest, EachSignalAsksForAStopAndEndsByForceOnlyPastTheLimit) {
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(number, nullptr, &before), 0);
    std::stop_source stop;
    std::atomic<int> forced = 0;
    std::chrono::steady_clock::time_point sent;
    {
      CommandLineQuitSignals handling(stop, 1s, [&] { ++forced; });
      // Sent from another thread: a signal may reach any thread of the process.
      sent = std::chrono::steady_clock::now();
      std::thread([number] { ::kill(::getpid(), number); }).join();
      ASSERT_TRUE(signalWatchSees([&] { return stop.stop_requested(); }));
      EXPECT_EQ(forced, 0);
      ASSERT_TRUE(signalWatchSees([&] { return forced > 0; }));
      EXPECT_GE(std::chrono::steady_clock::now() - sent, 1s);
    }
    EXPECT_EQ(forced, 1);
    struct sigaction after {};
    ASSERT_EQ(::sigaction(number, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

TEST(CommandLineQuitSignalsTest, ASecondSignalEndsByForceAtOnce) {
  std::stop_source stop;
  std::atomic<int> forced = 0;
  CommandLineQuitSignals handling(stop, 1h, [&] { ++forced; });
  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(signalWatchSees([&] { return stop.stop_requested(); }));
  EXPECT_EQ(forced, 0);
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(signalWatchSees([&] { return forced > 0; }));
}

TEST(CommandLineQuitSignalsTest, WithoutASignalNothingHappensAndOnlyOneHandlingLivesAtATime) {
  std::stop_source stop;
  std::atomic<int> forced = 0;
  {
    CommandLineQuitSignals handling(stop, 0ms, [&] { ++forced; });
    EXPECT_THROW(CommandLineQuitSignals(std::stop_source(), 0ms, [] {}), std::logic_error);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(stop.stop_requested());
  EXPECT_EQ(forced, 0);
}

}  // namespace
