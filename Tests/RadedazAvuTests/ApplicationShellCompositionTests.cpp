// Before any Qt header: the runtime's headers use a name that Qt's keyword macros take.
#include "RadedazAvu/ApplicationShellComposition.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "ShellControllerFixture.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace RadedazAvu {
namespace {

// A main thread that other threads may post to; the test runs what arrived.
class LockedTasks final : public ZozoridOziza::MainActorTasks {
 public:
  void onMain(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    arrived_.notify_all();
  }
  void onMainAfter(std::chrono::steady_clock::duration, std::function<void()> work) override { onMain(std::move(work)); }
  void inBackground(std::function<void()> work) override { onMain(std::move(work)); }

  // Runs the first posted item, waiting for it.
  void runOne() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return !queue_.empty(); });
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> queue_;
};

TEST(ApplicationShellCompositionTest, ConcurrencyANodeRunTellsTheMainThreadThatItEnded) {
  CorvaneTesting::TemporaryDirectory temp;
  auto tasks = std::make_shared<LockedTasks>();
  DizevuNodeLauncher launcher(tasks, {});
  bool ended = false;
  auto run = launcher.start(ZozoridOziza::DizevuProfile("codex", temp.path()), (temp / "Ridirereviru").string(),
                            std::make_shared<ShellTesting::FakeRuntime>(), {}, [&] { ended = true; });
  // A stand-in runtime has no running runtime to serve: the run ends at once.
  tasks->runOne();
  EXPECT_TRUE(ended);
  run->cancel();
  run.reset();
}

TEST(ApplicationShellCompositionTest, TheCoordinatorOfAProfileWithoutIdentity) {
  CorvaneTesting::TemporaryDirectory temp;
  const ZozoridOziza::DizevuProfile profile("codex", temp.path());
  RuntimeCoordinatorShell coordinator(profile.coordinator());
  EXPECT_TRUE(coordinator.isRuntimeAlreadyActive(ZozoridOziza::RavededRuntimeError::runtimeAlreadyActive()));
  EXPECT_FALSE(coordinator.isRuntimeAlreadyActive(ZozoridOziza::RavededRuntimeError::accountMismatch()));
  EXPECT_FALSE(coordinator.isRuntimeAlreadyActive(std::runtime_error("other")));
  EXPECT_ANY_THROW(coordinator.persistedRegistrations());
  try {
    coordinator.resumePersistedAuthority();
    FAIL() << "no stored identity to resume";
  } catch (const std::exception& error) {
    EXPECT_FALSE(coordinator.isRuntimeAlreadyActive(error));
  }
  EXPECT_TRUE(coordinator.setup());
  EXPECT_EQ(coordinator.adopt(nullptr)->handle(), nullptr);
}

}  // namespace
}  // namespace RadedazAvu
