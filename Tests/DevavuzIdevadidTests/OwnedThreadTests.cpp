/*
 * Exercises a thread handle that runs a body over shared state and asks it to stop when the handle
 * goes. The handle is dropped on its own thread, dropped elsewhere, left out of a process-wide
 * wait, and replaced by assignment. Bodies report through atomics and promises that live in the
 * test's frame, so a test has to see its threads end before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "DevavuzIdevadid/OwnedThread.hpp"

namespace {

using DevavuzIdevadid::OwnedThread;

// An owner whose thread runs the work handed to it; the work may hold the owner itself.
class Owner {
 public:
  struct State {
    // Filled only after the owner exists, because the work has to capture that owner. Until then
    // the body blocks on the future.
    std::promise<std::function<void()>> work;
    // Where the body says that, once its owner was gone, it saw its stop and still had its state.
    std::atomic<bool>* sawStopAfterOwner = nullptr;
    std::promise<void>* destroyed = nullptr;
    ~State() { destroyed->set_value(); }
  };

  // Members are initialised in declaration order, so state_ must stay declared before thread_,
  // which is built from it. The parameter has already been moved from by then.
  explicit Owner(std::shared_ptr<State> state) : state_(std::move(state)), thread_(state_, &Owner::run) {}

  // Static and given only the state, so the body needs nothing from the Owner, which may be
  // destroyed while it runs.
  static void run(State& state, std::stop_token stop) {
    auto work = state.work.get_future().get();
    work();
    work = nullptr;  // the owner goes here, on this thread
    *state.sawStopAfterOwner = stop.stop_requested();
  }

 private:
  std::shared_ptr<State> state_;
  OwnedThread thread_;
};

TEST(OwnedThreadConcurrencyTest, AnOwnerReleasedByItsOwnThreadsWorkLetsThatThreadEndOverItsState) {
  std::atomic<bool> sawStop{false};
  std::promise<void> destroyed;
  auto state = std::make_shared<Owner::State>();
  state->sawStopAfterOwner = &sawStop;
  state->destroyed = &destroyed;
  auto& work = state->work;
  auto owner = std::make_shared<Owner>(std::move(state));
  // A weak reference lets the test see the owner's end without delaying it.
  std::weak_ptr<Owner> watched = owner;
  // The work holds the last reference to its own thread's owner, which is destroyed on that thread.
  work.set_value([owner = std::move(owner)]() mutable { owner.reset(); });

  // Without this wait the checks below would race with the body, which sets the flag after the
  // owner is gone.
  OwnedThread::awaitEveryOtherThread();
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(sawStop) << "the released owner asks its body to stop";
  EXPECT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the state goes with the thread's end, before the process stops waiting for it";
  EXPECT_EQ(OwnedThread::running(), 0u);
}

TEST(OwnedThreadConcurrencyTest, AnOwnerReleasedElsewhereAsksTheBodyToStopAndWaitsForIt) {
  std::atomic<bool> ended{false};
  struct Flag {
    std::atomic<bool>* ended;
  };
  {
    // The body loops until it is asked to stop, so ended is true after the scope only if the
    // destructor both asks and waits.
    OwnedThread thread(std::make_shared<Flag>(Flag{&ended}), [](Flag& flag, std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      *flag.ended = true;
    });
    EXPECT_TRUE(thread.holdsThread());
  }
  EXPECT_TRUE(ended);
}

TEST(OwnedThreadConcurrencyTest, TheProcessWaitsForEveryThreadButTheOnesItKeeps) {
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
  };
  const auto gate = std::make_shared<Gate>();
  OwnedThread kept(gate, [](Gate&, std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::atomic<bool> awaited{false};
  auto other = std::make_unique<OwnedThread>(gate, [](Gate& gate, std::stop_token) { gate.opened.wait(); });
  std::jthread waiter([&] {
    // The kept body ends only on a stop request, which nobody makes here, so waiting for it too
    // would hang.
    OwnedThread::awaitEveryOtherThread({&kept});
    awaited = true;
  });
  // The other body is held by the closed gate, so this holds however far the waiter has got.
  EXPECT_FALSE(awaited) << "a body still runs";
  gate->open.set_value();
  waiter.join();
  EXPECT_TRUE(awaited);
  EXPECT_TRUE(kept.holdsThread());
}

TEST(OwnedThreadConcurrencyTest, AssigningAnotherThreadReleasesTheOneHeldBefore) {
  std::atomic<int> ended{0};
  struct Count {
    std::atomic<int>* ended;
  };
  const auto count = std::make_shared<Count>(Count{&ended});
  const auto body = [](Count& count, std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++*count.ended;
  };
  OwnedThread thread(count, body);
  // The new thread starts before the assignment releases the old one. Its body is still looping
  // afterwards, so the count is exactly 1 and reaches 2 only with release().
  thread = OwnedThread(count, body);
  EXPECT_EQ(ended, 1);
  thread.release();
  EXPECT_EQ(ended, 2);
  EXPECT_FALSE(thread.holdsThread());
}

}  // namespace
