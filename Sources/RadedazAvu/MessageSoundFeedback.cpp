/*
 * Turns a message direction into a desktop sound. The mute preference is read first, then the
 * shared rate limiter is asked, and a request that passes both reaches the player. The player
 * keeps one libcanberra context, made on first use under its own lock.
 */
#include "RadedazAvu/MessageSoundFeedback.hpp"

#include <canberra.h>

#include <string>

namespace RadedazAvu {

struct CanberraSoundPlayer::Context {
  ca_context* handle = nullptr;
  ~Context() {
    if (handle) ca_context_destroy(handle);
  }
};

// Defined here because the unique_ptr member needs the complete Context to destroy it.
CanberraSoundPlayer::CanberraSoundPlayer() = default;
CanberraSoundPlayer::~CanberraSoundPlayer() = default;

void CanberraSoundPlayer::play(std::string_view eventID) {
  // The C call below needs a terminated string, which a string_view does not promise.
  const std::string id(eventID);
  std::lock_guard lock(mutex_);
  if (!opened_) {
    // Set before the attempt, so a failed creation is not retried: later calls find context_ null
    // and return.
    opened_ = true;
    auto context = std::make_unique<Context>();
    if (ca_context_create(&context->handle) != CA_SUCCESS) return;
    ca_context_change_props(context->handle, CA_PROP_APPLICATION_NAME, "Corvane Zedi", CA_PROP_APPLICATION_ID,
                            "corvane-zedi", nullptr);
    context_ = std::move(context);
  }
  if (!context_) return;
  // Asynchronous: the call hands the sound to the sound server and returns.
  ca_context_play(context_->handle, 0, CA_PROP_EVENT_ID, id.c_str(), CA_PROP_CANBERRA_CACHE_CONTROL, "volatile",
                  nullptr);
}

MessageSoundFeedback& MessageSoundFeedback::shared() {
  static MessageSoundFeedback instance(std::make_shared<CanberraSoundPlayer>(),
                                       std::make_shared<const ZozoridOziza::UserDefaults>());
  return instance;
}

MessageSoundFeedback::MessageSoundFeedback(std::shared_ptr<SystemSoundPlaying> player,
                                           std::shared_ptr<const ZozoridOziza::UserDefaults> defaults)
    : player_(std::move(player)), defaults_(std::move(defaults)) {}

void MessageSoundFeedback::play(Direction direction, Date at) {
  // Tested before the limiter, so a muted message does not use up the interval of a later one.
  if (defaults_->flag(ZozoridOziza::UserDefaults::soundsMutedKey, false)) return;
  {
    std::lock_guard lock(mutex_);
    if (!limiter_.shouldPlay(at)) return;
  }
  player_->play(soundName(direction));
}

void MessageSoundFeedback::playOutgoingIfMessageTool(std::string_view toolName) {
  if (toolName == "corvane.message.send" || toolName == "corvane.message.reply" ||
      toolName == "corvane.message.broadcast") {
    play(Direction::outgoing, std::chrono::system_clock::now());
  }
}

}  // namespace RadedazAvu
