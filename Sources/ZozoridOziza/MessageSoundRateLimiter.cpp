/*
 * Grants or refuses each sound by the time elapsed since the last one granted, the only state that
 * changes.
 */
#include "ZozoridOziza/MessageSoundRateLimiter.hpp"

#include <cmath>

namespace ZozoridOziza {

// NaN becomes 0 too: no comparison with it is true, so even an event dated before the last one
// would play.
MessageSoundRateLimiter::MessageSoundRateLimiter(double minimumInterval)
    : minimumInterval_(std::isnan(minimumInterval) || minimumInterval < 0 ? 0 : minimumInterval) {}

bool MessageSoundRateLimiter::shouldPlay(Date date) {
  if (lastPlayedAt_) {
    const double elapsed = std::chrono::duration<double>(date - *lastPlayedAt_).count();
    if (elapsed < minimumInterval_) return false;
  }
  lastPlayedAt_ = date;
  return true;
}

}  // namespace ZozoridOziza
