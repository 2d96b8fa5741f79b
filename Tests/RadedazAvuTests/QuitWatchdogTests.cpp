// The quit's limit holds whatever the main thread does: a quit signal arms the watchdog as it arrives,
// and the watchdog ends the process at the limit with its line and status 0. Each case runs in a
// child process of its own (a death test), since the watchdog ends the process.
#include "RadedazAvu/QuitWatchdog.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "RadedazAvu/QuitSignalPipe.hpp"

namespace {

using namespace std::chrono_literals;
using RadedazAvu::QuitWatchdog;

constexpr const char* limitLine = "Corvane Zedi: the application did not stop within 1 s of the quit; it ends.";

// The main thread waits for ever on a pipe that nobody writes, as one held by a lock another
// process keeps: a signal's handler runs, and the read goes on.
[[noreturn]] void blockForEver() {
  int ends[2];
  if (::pipe(ends) != 0) ::_exit(3);
  char byte = 0;
  for (;;) (void)!::read(ends[0], &byte, 1);
}

class QuitWatchdogDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(QuitWatchdogDeathTest, AQuitSignalEndsTheProcessAtTheLimitWhileTheMainThreadIsBlocked) {
  EXPECT_EXIT(
      {
        RadedazAvu::QuitSignalPipe signals;  // what the application's main thread would read, and never does
        QuitWatchdog watchdog(200ms, limitLine);
        ::kill(::getpid(), SIGTERM);
        blockForEver();
      },
      ::testing::ExitedWithCode(0), "did not stop within 1 s of the quit");
}

// The main thread ends the process at the nodes' limit while the watch runs: its own line, alone.
TEST_F(QuitWatchdogDeathTest, TheNodesLimitEndsTheProcessWithItsOwnLineAndStatusZero) {
  EXPECT_EXIT(
      {
        QuitWatchdog watchdog(200ms, limitLine);
        watchdog.quitBegan();
        QuitWatchdog::endProcess("Corvane Zedi: a node did not stop within 8 s of the quit; the application ends.");
      },
      ::testing::ExitedWithCode(0), "^Corvane Zedi: a node did not stop within 8 s of the quit; the application ends.\n$");
}

TEST_F(QuitWatchdogDeathTest, AWatchdogGoneBeforeItsLimitEndsNothing) {
  EXPECT_EXIT(
      {
        {
          QuitWatchdog watchdog(200ms, limitLine);
          watchdog.quitBegan();
        }
        std::this_thread::sleep_for(400ms);
        ::_exit(7);
      },
      ::testing::ExitedWithCode(7), "^$");
}

}  // namespace
