// SIGTERM, SIGINT and SIGHUP become a quit request on the main thread, whichever thread the signal
// reaches; once the handling is gone the previous action is back.
#include "RadedazAvu/QuitSignals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QTest>

#include <thread>

#include "TestSupport/OffscreenApplication.hpp"

namespace {

using RadedazAvu::QuitSignals;

TEST(QuitSignalsTest, EachQuitSignalReachesTheMainThreadOnceAndThePreviousActionReturns) {
  CorvaneTesting::offscreenApplication();
  const auto mainThread = std::this_thread::get_id();
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(number, nullptr, &before), 0);
    int calls = 0;
    std::thread::id where;
    {
      QuitSignals handling([&] {
        ++calls;
        where = std::this_thread::get_id();
      });
      // Sent from another thread: a signal may reach any thread of the application.
      std::thread([number] { ::kill(::getpid(), number); }).join();
      ASSERT_TRUE(QTest::qWaitFor([&] { return calls > 0; }, 10'000));
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(where, mainThread);
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(number, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
  }
}

TEST(QuitSignalsTest, OnlyOneHandlingAtATime) {
  CorvaneTesting::offscreenApplication();
  QuitSignals first([] {});
  EXPECT_THROW(QuitSignals([] {}), std::logic_error);
}

}  // namespace
