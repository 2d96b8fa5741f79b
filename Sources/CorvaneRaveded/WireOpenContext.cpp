/*
 * Compares a header with the values the opener expects and throws on the first difference. Route
 * comes first, then key IDs, roster and time, so a header wrong in several ways reports the
 * earliest of these.
 */
#include "CorvaneRaveded/WireOpenContext.hpp"

#include <limits>

namespace CorvaneRaveded {

const char* WireOpenValidationError::caseName() const noexcept {
  switch (case_) {
    case Case::routeMismatch: return "routeMismatch";
    case Case::keyMismatch: return "keyMismatch";
    case Case::rosterMismatch: return "rosterMismatch";
    case Case::invalidTime: return "invalidTime";
  }
  return "routeMismatch";
}

void WireOpenContext::validate(const WireCrypto::AuthenticatedHeader& header) const {
  if (header.dizevuID != dizevuID || header.senderDeviceID != senderDeviceID ||
      header.recipientDeviceID != recipientDeviceID) {
    throw WireOpenValidationError::routeMismatch();
  }
  if (header.senderSignKeyID != senderSignKeyID || header.recipientEncKeyID != recipientEncKeyID) {
    throw WireOpenValidationError::keyMismatch();
  }
  if (header.rosterEpoch != rosterEpoch || header.rosterHash != rosterHash) {
    throw WireOpenValidationError::rosterMismatch();
  }
  // Unsigned arithmetic throughout: every addition is checked before it is made.
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t skew = allowedClockSkewSeconds;
  // Guards the two sums below, now + skew and notAfter + skew, against wrapping round to small
  // values.
  if (now > largest - skew || header.notAfter > largest - skew) throw WireOpenValidationError::invalidTime();
  // Refuses an empty or reversed window, and keeps the next subtraction from wrapping.
  if (header.notAfter <= header.notBefore) throw WireOpenValidationError::invalidTime();
  if (header.notAfter - header.notBefore > maxValiditySeconds) throw WireOpenValidationError::invalidTime();
  // With notBefore 1000, notAfter 1600 and skew 60, now passes from 940 to 1659; 1660 is already
  // expired.
  if (now + skew < header.notBefore) throw WireOpenValidationError::invalidTime();
  if (now >= header.notAfter + skew) throw WireOpenValidationError::invalidTime();
}

}  // namespace CorvaneRaveded
