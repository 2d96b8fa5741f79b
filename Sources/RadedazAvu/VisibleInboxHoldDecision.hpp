#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace RadedazAvu {

// How to hold a message whose turn was held before it started. A linked conversation that stays busy
// is tried every 2 s until 300 s have passed since the spell began, then every 60 s with one notice;
// any other hold (one the person has to lift) every 60 s with one notice. Times are on the monotonic
// clock: a stepped wall clock neither shortens nor stretches a spell.
struct VisibleInboxHoldDecision {
  using Instant = std::chrono::steady_clock::time_point;

  static constexpr std::string_view busyReason = "linked conversation is busy";
  static constexpr double busyRetry = 2;
  static constexpr double busyThreshold = 300;
  static constexpr double longBusyRetry = 60;
  static constexpr double otherHoldRetry = 60;

  double retryDelay = 0;                 // seconds until the next attempt
  bool notifyPerson = false;             // whether the person may be told
  std::optional<Instant> providerBusySince;  // the start of the busy spell; none for other holds

  // `busySince` is the message's current spell start, if any.
  static VisibleInboxHoldDecision decide(std::string_view reason, std::optional<Instant> busySince, Instant now);

  bool operator==(const VisibleInboxHoldDecision&) const = default;
};

}  // namespace RadedazAvu
