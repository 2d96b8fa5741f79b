#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "RadedazAvu/MessageSoundPlayer.hpp"
#include "ZozoridOziza/Executing.hpp"

namespace {

using RadedazAvu::MessageDirection;

TEST(MessageSoundPlayerConcurrency, TheSoundPlaysOnTheMainThreadAndTheCallerWaitsForIt) {
  auto main = std::make_shared<ZozoridOziza::ManualExecutor>();
  std::atomic<int> played{0};
  std::thread::id playedOn;
  const auto player = RadedazAvu::mainThreadSoundPlayer(main, [&](MessageDirection direction, auto) {
    playedOn = std::this_thread::get_id();
    if (direction == MessageDirection::incoming) ++played;
  });
  std::atomic<bool> returned{false};
  std::jthread loop([&] {
    player(MessageDirection::incoming, std::chrono::system_clock::now(), {});
    returned = true;
  });
  // The main thread (this one) runs the posted sound once it is there; the loop returns after it.
  while (main->pending() == 0) std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  main->drain();
  loop.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(played.load(), 1);
  EXPECT_EQ(playedOn, std::this_thread::get_id());
}

TEST(MessageSoundPlayerConcurrency, AStoppedCallerDoesNotWaitForABusyMainThread) {
  auto main = std::make_shared<ZozoridOziza::ManualExecutor>();
  const auto player = RadedazAvu::mainThreadSoundPlayer(main, [](MessageDirection, auto) {});
  std::stop_source stop;
  std::jthread loop([&] { player(MessageDirection::incoming, std::chrono::system_clock::now(), stop.get_token()); });
  while (main->pending() == 0) std::this_thread::yield();
  // A quitting application stops the nodes while its main thread waits for them.
  stop.request_stop();
  loop.join();
  // The sound may still be played later; nothing is left waiting for it.
  EXPECT_EQ(main->drain(), 1u);
}

}  // namespace
