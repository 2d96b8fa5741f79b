// One tray application per data folder: a later launch hands over to the running one (which opens its
// popover) and ends; one that comes while the running one quits waits for the lock and then takes its
// place; another data folder is another application. Each "launch" is an ApplicationInstance of its
// own (its own open lock file), as a second process would be.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "RadedazAvu/ApplicationInstance.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace {

using RadedazAvu::ApplicationInstance;
using Claim = ApplicationInstance::Claim;
using namespace std::chrono_literals;

// The running application's event loop in miniature: answers requests as they come, counting the
// popovers opened, until stopped.
class RunningApplication {
 public:
  explicit RunningApplication(ApplicationInstance& instance) : instance_(instance) {
    loop_ = std::thread([this] {
      while (!stopped_) {
        const int descriptor = instance_.requestDescriptor();
        if (descriptor < 0) return;
        pollfd readable{descriptor, POLLIN, 0};
        if (::poll(&readable, 1, 20) > 0) instance_.answerRequests([this] { ++opened; });
      }
    });
  }
  ~RunningApplication() { stop(); }
  RunningApplication(const RunningApplication&) = delete;
  RunningApplication& operator=(const RunningApplication&) = delete;

  void stop() {
    stopped_ = true;
    if (loop_.joinable()) loop_.join();
  }

  std::atomic<int> opened{0};

 private:
  ApplicationInstance& instance_;
  std::atomic<bool> stopped_{false};
  std::thread loop_;
};

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class ApplicationInstanceTest : public ::testing::Test {
 protected:
  std::filesystem::path dataFolder() const { return temp / "data"; }

  CorvaneTesting::TemporaryDirectory temp{"corvane-instance"};
};

TEST_F(ApplicationInstanceTest, ASecondLaunchOpensTheRunningOnesPopoverAndEnds) {
  ApplicationInstance first(dataFolder());
  ASSERT_EQ(first.claim(), Claim::first);
  ASSERT_GE(first.requestDescriptor(), 0);
  struct stat lock {};
  ASSERT_EQ(::stat((dataFolder() / "Corvane" / "application.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);
  RunningApplication running(first);

  for (int launch = 1; launch <= 2; ++launch) {
    ApplicationInstance second(dataFolder());
    EXPECT_EQ(second.claim(), Claim::handedOver) << "launch " << launch;
    EXPECT_EQ(second.requestDescriptor(), -1);
    EXPECT_EQ(running.opened.load(), launch);
  }
}

TEST_F(ApplicationInstanceTest, ALaunchWhileTheRunningOneQuitsStartsOnceItHasEnded) {
  auto first = std::make_unique<ApplicationInstance>(dataFolder());
  ASSERT_EQ(first->claim(), Claim::first);
  // The quit has begun: no more requests are answered, but the application still runs (its nodes
  // are stopping) and holds the lock.
  first->stopAnswering();

  std::mutex mutex;
  std::vector<std::string> lines;
  ApplicationInstance::Options options;
  options.retryInterval = 10ms;
  options.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  ApplicationInstance second(dataFolder(), options);
  auto claimed = std::async(std::launch::async, [&] { return second.claim(); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !lines.empty();
  }));
  EXPECT_EQ(claimed.wait_for(0ms), std::future_status::timeout) << "it started while the first still ran";

  first.reset();
  ASSERT_EQ(claimed.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(claimed.get(), Claim::first);
  // It answers later launches in its turn.
  EXPECT_GE(second.requestDescriptor(), 0);
  RunningApplication running(second);
  EXPECT_EQ(ApplicationInstance(dataFolder()).claim(), Claim::handedOver);
  EXPECT_EQ(running.opened.load(), 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines.size(), 1u) << "the wait is told once";
}

TEST_F(ApplicationInstanceTest, AnotherDataFolderIsAnotherApplication) {
  ApplicationInstance first(dataFolder());
  ASSERT_EQ(first.claim(), Claim::first);
  ApplicationInstance other(temp / "other-data");
  EXPECT_EQ(other.claim(), Claim::first);
  EXPECT_NE(ApplicationInstance::requestPortName(dataFolder()), ApplicationInstance::requestPortName(temp / "other-data"));
  // The same folder however it is spelled.
  EXPECT_EQ(ApplicationInstance::requestPortName(dataFolder()),
            ApplicationInstance::requestPortName(dataFolder().string() + "/./"));
}

TEST_F(ApplicationInstanceTest, AnUnusableDataFolderIsRefused) {
  // A file where the folder should be.
  { std::ofstream(temp / "file") << "x"; }
  EXPECT_EQ(ApplicationInstance(temp / "file").claim(), Claim::refused);
  // A lock that is a symbolic link.
  std::filesystem::create_directories(dataFolder() / "Corvane");
  std::filesystem::create_symlink(temp / "elsewhere", dataFolder() / "Corvane" / "application.lock");
  EXPECT_EQ(ApplicationInstance(dataFolder()).claim(), Claim::refused);
  EXPECT_FALSE(std::filesystem::exists(temp / "elsewhere"));
}

}  // namespace
