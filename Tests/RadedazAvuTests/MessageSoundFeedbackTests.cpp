/*
 * Checks when message sounds play, are muted or are dropped. Most tests send events through one
 * feedback object into a recording player and compare the recorded sound names. Event times are
 * usually passed in, so no test has to sleep through the 1.5 s limit.
 */
#include "RadedazAvu/MessageSoundFeedback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>
#include <thread>

#include "RadedazAvu/DizevuNode.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace RadedazAvu {
namespace {

using Date = MessageSoundFeedback::Date;
using Direction = MessageSoundFeedback::Direction;

class RecordingPlayer final : public SystemSoundPlaying {
 public:
  void play(std::string_view eventID) override {
    // play may be called from several threads. Tests read the list without this lock, so they must
    // do so only once the callers have finished.
    std::lock_guard lock(mutex);
    played.emplace_back(eventID);
  }
  std::mutex mutex;
  std::vector<std::string> played;
};

// Offsets count from a fixed instant, which keeps the gaps between events independent of the real
// clock.
Date at(double seconds) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(1'760'000'000 + seconds)));
}

class MessageSoundFeedbackTest : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last: the preferences file lies inside this directory,
  // and feedback below needs player and defaults already built.
  CorvaneTesting::TemporaryDirectory temp;
  std::shared_ptr<ZozoridOziza::UserDefaults> defaults =
      std::make_shared<ZozoridOziza::UserDefaults>(temp.path() / "preferences.json");
  std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
  MessageSoundFeedback feedback{player, defaults};
};

TEST_F(MessageSoundFeedbackTest, OneSoundPerOneAndAHalfSecondsInEitherDirection) {
  feedback.play(Direction::outgoing, at(0));
  feedback.play(Direction::incoming, at(1));
  // Exactly 1.5 s after the sound at 0, so the limit is inclusive; the event at 1 came too early.
  feedback.play(Direction::incoming, at(1.5));
  // Earlier than the last sound at 1.5, and dropped too: a time that runs backwards does not
  // reopen the limiter.
  feedback.play(Direction::outgoing, at(1.0));
  EXPECT_EQ(player->played, (std::vector<std::string>{"complete", "message-new-instant"}));
}

TEST_F(MessageSoundFeedbackTest, MutedSoundsPlayNothingAndDoNotDelayTheNextOne) {
  defaults->set("CorvaneZedi.soundsMuted", true);
  feedback.play(Direction::incoming, at(0));
  EXPECT_TRUE(player->played.empty());
  defaults->set("CorvaneZedi.soundsMuted", false);
  feedback.play(Direction::incoming, at(0.1));
  EXPECT_EQ(player->played, std::vector<std::string>{"message-new-instant"});
}

TEST_F(MessageSoundFeedbackTest, OnlyTheThreeMessageToolsMakeTheOutgoingSound) {
  feedback.playOutgoingIfMessageTool("corvane.messages.list");
  feedback.playOutgoingIfMessageTool("corvane.message.ack");
  EXPECT_TRUE(player->played.empty());
  // Sounds although it follows at once, so the ignored tools did not use up the limiter's
  // interval.
  feedback.playOutgoingIfMessageTool("corvane.message.reply");
  EXPECT_EQ(player->played, std::vector<std::string>{"complete"});
}

TEST_F(MessageSoundFeedbackTest, TheNodeOfACommandLineModePlaysTheSoundsOnItsOwnThreads) {
  const DizevuNodeEnvironment environment = DizevuNodeEnvironment::commandLine(feedback);
  ASSERT_TRUE(environment.loop.sounds);
  // What the node's RPC server does after a sent message, and its inbox loop after a delivery.
  DizevuNode::completionObserver(environment.loop.sounds, {})("corvane.message.send");
  // Dated two seconds ahead to clear the 1.5 s limit left by the outgoing sound.
  environment.loop.sounds(MessageDirection::incoming, std::chrono::system_clock::now() + std::chrono::seconds(2), {});
  EXPECT_EQ(player->played, (std::vector<std::string>{"complete", "message-new-instant"}));
}

TEST_F(MessageSoundFeedbackTest, ConcurrencyManyNodesShareOneLimiter) {
  std::atomic<int> ready{0};
  std::vector<std::jthread> threads;
  for (int thread = 0; thread < 4; ++thread) {
    threads.emplace_back([&, thread] {
      ++ready;
      while (ready < 4) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) feedback.play(thread % 2 ? Direction::incoming : Direction::outgoing, at(i * 0.1));
    });
  }
  // Destroying a jthread joins it, so the list below is complete and can be read unlocked.
  threads.clear();
  // Events 0 to 4.9 s: whatever the interleaving, the limiter lets at most one in any 1.5 s through.
  EXPECT_GE(player->played.size(), 1u);
  // Sounds at least 1.5 s apart fit four times at most: 0, 1.5, 3 and 4.5 s.
  EXPECT_LE(player->played.size(), 4u);
}

// Has no expectations: it passes if both calls return without throwing or crashing.
TEST(CanberraSoundPlayerTest, AMissingSoundOrSoundServerPlaysNothingQuietly) {
  CanberraSoundPlayer player;
  player.play("no-such-sound-in-any-theme");
  player.play(MessageSoundFeedback::incomingSound);
}

}  // namespace
}  // namespace RadedazAvu
