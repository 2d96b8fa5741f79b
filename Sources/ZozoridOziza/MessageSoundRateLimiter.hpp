#pragma once

#include <chrono>
#include <optional>

namespace ZozoridOziza {

// Lets a message sound play at most once per interval, whatever way the message went: a burst of
// messages gives one sound. A plain value; whoever shares one serialises the calls.
class MessageSoundRateLimiter {
 public:
  using Date = std::chrono::system_clock::time_point;

  // Seconds; a negative interval becomes 0.
  explicit MessageSoundRateLimiter(double minimumInterval);

  double minimumInterval() const { return minimumInterval_; }
  const std::optional<Date>& lastPlayedAt() const { return lastPlayedAt_; }

  // Whether a sound may play for an event at `date`; when it may, the date is recorded. An event less
  // than the interval after the last allowed one, or dated before it, is refused and changes nothing;
  // one exactly the interval after it plays.
  bool shouldPlay(Date date);

 private:
  double minimumInterval_;
  std::optional<Date> lastPlayedAt_;
};

}  // namespace ZozoridOziza
