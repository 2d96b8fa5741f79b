// A posted task that throws: the failure is one line on standard error, and the event loop, the
// timers and the workers go on with the next task.
#include <gtest/gtest.h>

#include <QTest>

#include <atomic>
#include <stdexcept>

#include "TestSupport/OffscreenApplication.hpp"
#include "ZozoridOziza/LocalMCPRPCRecords.hpp"
#include "ZozoridOziza/Views/QtMainActorTasks.hpp"
#include "ZozoridOziza/Views/QtPlatform.hpp"

namespace {

using namespace ZozoridOziza;
using namespace ZozoridOziza::Views;

class QtMainActorTasksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CorvaneTesting::offscreenApplication(); }
};

TEST_F(QtMainActorTasksTest, AThrowingTaskIsLoggedAndTheApplicationGoesOn) {
  auto tasks = std::make_unique<QtMainActorTasks>();
  QtMainExecutor executor;
  std::atomic<int> ran = 0;
  std::atomic<bool> thrown = false;
  const std::string typeLine = "main thread task failed error_type=ZozoridOziza.LocalMCPRPCError\n";
  const std::string otherLine = "main thread task failed error_type=std.exception\n";

  ::testing::internal::CaptureStderr();
  tasks->onMain([] { throw LocalMCPRPCError::unavailable(); });
  tasks->onMain([&] { ++ran; });
  tasks->onMainAfter(std::chrono::milliseconds(1), [] { throw std::runtime_error("secret detail"); });
  tasks->onMainAfter(std::chrono::milliseconds(2), [&] { ++ran; });
  executor.post([] { throw 42; });
  executor.post([&] { ++ran; });
  tasks->inBackground([&] {
    thrown = true;
    throw std::logic_error("secret detail");
  });
  tasks->inBackground([&] { ++ran; });
  const bool allRan = QTest::qWaitFor([&] { return ran == 4 && thrown; }, 10'000);
  // The workers are joined: the worker that threw has written its line.
  tasks.reset();
  const std::string written = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(allRan);
  // One line per failure, naming only the error's type.
  EXPECT_NE(written.find(typeLine), std::string::npos) << written;
  EXPECT_NE(written.find("main thread task failed error_type=unknown\n"), std::string::npos) << written;
  std::size_t lines = 0;
  for (std::size_t at = written.find("main thread task failed"); at != std::string::npos;
       at = written.find("main thread task failed", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4u) << written;
  EXPECT_NE(written.find(otherLine), std::string::npos) << written;
  EXPECT_EQ(written.find("secret detail"), std::string::npos) << written;
}

}  // namespace
