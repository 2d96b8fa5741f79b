#include "RadedazAvu/MessageSoundPlayer.hpp"

#include <condition_variable>
#include <mutex>

namespace RadedazAvu {

MessageSoundPlayer mainThreadSoundPlayer(
    std::shared_ptr<ZozoridOziza::Executing> main,
    std::function<void(MessageDirection direction, std::chrono::system_clock::time_point at)> play) {
  return [main = std::move(main), play = std::move(play)](MessageDirection direction,
                                                           std::chrono::system_clock::time_point at,
                                                           std::stop_token stop) {
    // Shared with the posted work, which may run after a stopped caller has gone.
    struct Completion {
      std::mutex mutex;
      std::condition_variable_any done;
      bool played = false;
    };
    auto completion = std::make_shared<Completion>();
    main->post([completion, play, direction, at] {
      try {
        play(direction, at);
      } catch (...) {
        // A sound that cannot play is no failure of anything.
      }
      {
        std::lock_guard guard(completion->mutex);
        completion->played = true;
      }
      completion->done.notify_all();
    });
    std::unique_lock lock(completion->mutex);
    completion->done.wait(lock, stop, [&completion] { return completion->played; });
  };
}

}  // namespace RadedazAvu
