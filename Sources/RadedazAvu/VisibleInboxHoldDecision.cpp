/*
 * Compares the reason with the busy text, then the spell's length with the threshold; a first busy
 * hold has no start yet, so its spell begins now.
 */
#include "RadedazAvu/VisibleInboxHoldDecision.hpp"

namespace RadedazAvu {

VisibleInboxHoldDecision VisibleInboxHoldDecision::decide(std::string_view reason, std::optional<Instant> busySince,
                                                          Instant now) {
  if (reason != busyReason) return {otherHoldRetry, true, std::nullopt};
  const Instant since = busySince.value_or(now);
  const double elapsed = std::chrono::duration<double>(now - since).count();
  if (elapsed >= busyThreshold) return {longBusyRetry, true, since};
  return {busyRetry, false, since};
}

}  // namespace RadedazAvu
