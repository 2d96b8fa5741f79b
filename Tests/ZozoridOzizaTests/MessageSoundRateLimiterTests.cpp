/*
 * Runs MessageSoundRateLimiter through tables of dated events, passing the dates in so that no
 * test waits on a real clock. Each case has its own limiter, and each step checks both the answer
 * and lastPlayedAt, which moves on an allowed event and stays put on a refused one.
 */
#include "ZozoridOziza/MessageSoundRateLimiter.hpp"

#include <gtest/gtest.h>

namespace ZozoridOziza {
namespace {

using Date = MessageSoundRateLimiter::Date;
using std::chrono::milliseconds;

// Steps are milliseconds after one fixed date.
Date clockAt(int ms) { return Date(milliseconds(1'700'000'000'000LL + ms)); }

TEST(MessageSoundRateLimiterTest, AllowsOneSoundPerIntervalFromTheLastAllowedOne) {
  struct Step {
    int at;
    bool plays;
  };
  struct Case {
    const char* name;
    double interval;
    std::vector<Step> steps;
  };
  // In the second case 1400 is refused and the window still starts at 0, so 1500 plays; 2900 is
  // then 1400 ms later and silent.
  const Case cases[] = {
      {"first event plays, one a second later is silent, one at exactly 1.5 s plays", 1.5,
       {{0, true}, {1000, false}, {1500, true}}},
      {"a refused event does not move the window", 1.5, {{0, true}, {1400, false}, {1500, true}, {2900, false}}},
      {"an event dated before the last played one is silent", 1.5, {{5000, true}, {4000, false}, {6499, false}}},
      {"a negative interval becomes zero: everything plays, even the same date", -2, {{0, true}, {0, true}, {1, true}}},
      {"zero still refuses an earlier date", 0, {{10, true}, {9, false}, {10, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSoundRateLimiter limiter(c.interval);
    EXPECT_EQ(limiter.minimumInterval(), c.interval < 0 ? 0 : c.interval);
    EXPECT_FALSE(limiter.lastPlayedAt());
    for (const auto& step : c.steps) {
      const auto before = limiter.lastPlayedAt();
      EXPECT_EQ(limiter.shouldPlay(clockAt(step.at)), step.plays) << "at " << step.at;
      if (step.plays) {
        EXPECT_EQ(limiter.lastPlayedAt(), clockAt(step.at));
      }
      else EXPECT_EQ(limiter.lastPlayedAt(), before);
    }
  }
}

}  // namespace
}  // namespace ZozoridOziza
