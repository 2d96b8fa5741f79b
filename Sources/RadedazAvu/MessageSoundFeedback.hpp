#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "ZozoridOziza/MessageSoundRateLimiter.hpp"
#include "ZozoridOziza/UserDefaults.hpp"

namespace RadedazAvu {

// Plays one named event sound of the desktop's sound theme. A sound the theme does not have plays
// nothing. Must return promptly and may be called from any thread.
class SystemSoundPlaying {
 public:
  virtual ~SystemSoundPlaying() = default;
  virtual void play(std::string_view eventID) = 0;
};

// The desktop's event sounds through libcanberra (freedesktop sound theme). The context is opened on
// the first sound; playing is asynchronous, and every failure (no sound server, no such sound) is
// silent.
class CanberraSoundPlayer final : public SystemSoundPlaying {
 public:
  CanberraSoundPlayer();
  ~CanberraSoundPlayer() override;
  CanberraSoundPlayer(const CanberraSoundPlayer&) = delete;
  CanberraSoundPlayer& operator=(const CanberraSoundPlayer&) = delete;

  void play(std::string_view eventID) override;

 private:
  std::mutex mutex_;
  struct Context;
  std::unique_ptr<Context> context_;
  bool opened_ = false;
};

// The process-wide message sound: one when a local AI's send, reply or broadcast tool call was
// completed, another when a message is delivered into a local AI, never more than one in 1.5 seconds
// whatever the direction, and none while "CorvaneZedi.soundsMuted" is true (read at every call).
// The profile nodes call it from their own threads; the limiter's check and update are one step,
// and the sound is started outside the lock, so a caller never waits on another.
class MessageSoundFeedback {
 public:
  enum class Direction { outgoing, incoming };
  using Date = ZozoridOziza::MessageSoundRateLimiter::Date;

  static constexpr double minimumInterval = 1.5;
  // The theme's event ids that stand for the two system sounds ("Tink" and "Pop").
  static constexpr std::string_view outgoingSound = "complete";
  static constexpr std::string_view incomingSound = "message-new-instant";

  // The instance the whole process shares, created on first use over the user's preferences and
  // the desktop's sounds.
  static MessageSoundFeedback& shared();

  MessageSoundFeedback(std::shared_ptr<SystemSoundPlaying> player, std::shared_ptr<const ZozoridOziza::UserDefaults> defaults);

  void play(Direction direction, Date at);
  // The outgoing sound, dated now, for "corvane.message.send", "corvane.message.reply" and
  // "corvane.message.broadcast"; nothing for any other tool.
  void playOutgoingIfMessageTool(std::string_view toolName);

  static std::string_view soundName(Direction direction) {
    return direction == Direction::outgoing ? outgoingSound : incomingSound;
  }

 private:
  std::shared_ptr<SystemSoundPlaying> player_;
  std::shared_ptr<const ZozoridOziza::UserDefaults> defaults_;
  std::mutex mutex_;
  ZozoridOziza::MessageSoundRateLimiter limiter_{minimumInterval};
};

}  // namespace RadedazAvu
