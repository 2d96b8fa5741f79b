// Before any Qt header: the runtime's headers use a name that Qt's keyword macros take.
#include "RadedazAvu/ApplicationShellComposition.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "ShellControllerFixture.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "DevavuzIdevadid/OwnedThread.hpp"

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

// A runtime whose node run waits at its start until the test opens the gate.
class GatedRuntime final : public ShellRuntime {
 public:
  std::vector<CorvaneRaveded::StoredMCPRegistration> localRegistrations() const override { return {}; }
  CorvaneRaveded::WireRoster::Snapshot latestRoster(const std::string&) const override { throw std::runtime_error("none"); }
  std::string invitationToken(const std::string&, std::int64_t) const override { throw std::runtime_error("none"); }
  std::vector<PendingAdmission> pendingAdmissions() const override { return {}; }
  void publishPendingAdmissions(const std::string&) const override {}
  CorvaneRaveded::OperationResult removeAI(const std::string&, const std::string&) const override {
    throw std::runtime_error("none");
  }
  ZozoridOziza::ActiveRuntimeHandle handle() const override {
    gate.wait();
    return nullptr;
  }

  std::shared_future<void> gate;
};

// Tells when it is destroyed, on whichever thread that is.
struct Witness {
  std::promise<void> gone;
  ~Witness() { gone.set_value(); }
};

// After a quit that did not wait for a node, the main thread's tasks are gone before the run ends:
// the run's `ended`, which holds the last reference to the run itself, is destroyed on the run's own
// thread. That thread must end by itself, not wait for itself (which aborts the process).
TEST(ApplicationShellCompositionTest, ConcurrencyARunWhoseLastReferenceDiesOnItsOwnThreadEnds) {
  CorvaneTesting::TemporaryDirectory temp;
  std::promise<void> open;
  auto runtime = std::make_shared<GatedRuntime>();
  runtime->gate = open.get_future().share();
  auto witness = std::make_shared<Witness>();
  auto gone = witness->gone.get_future();
  {
    auto tasks = std::make_shared<LockedTasks>();
    DizevuNodeLauncher launcher(tasks, {});
    auto holder = std::make_shared<std::unique_ptr<ProviderNodeLaunching::Run>>();
    *holder = launcher.start(ZozoridOziza::DizevuProfile("codex", temp.path()), (temp / "Ridirereviru").string(),
                             runtime, {}, [holder, witness] {});
    witness.reset();
  }
  runtime.reset();
  open.set_value();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The thread was handed to the process, which joins it as the application does at its end.
  DevavuzIdevadid::OwnedThread::awaitEveryOtherThread();
  EXPECT_EQ(DevavuzIdevadid::OwnedThread::running(), 0u);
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
