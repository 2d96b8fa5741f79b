#pragma once

// What a receiver expects in the authenticated header of a package: the route, keys and roster it
// chose, and a validity window around its own clock.

#include <cstdint>
#include <exception>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"

namespace CorvaneRaveded {

class WireOpenValidationError : public std::exception {
 public:
  enum class Case { routeMismatch, keyMismatch, rosterMismatch, invalidTime };

  static WireOpenValidationError routeMismatch() { return WireOpenValidationError(Case::routeMismatch); }
  static WireOpenValidationError keyMismatch() { return WireOpenValidationError(Case::keyMismatch); }
  static WireOpenValidationError rosterMismatch() { return WireOpenValidationError(Case::rosterMismatch); }
  static WireOpenValidationError invalidTime() { return WireOpenValidationError(Case::invalidTime); }

  Case errorCase() const noexcept { return case_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const WireOpenValidationError& other) const noexcept { return case_ == other.case_; }

 private:
  explicit WireOpenValidationError(Case errorCase) : case_(errorCase) {}
  Case case_;
};

struct WireOpenContext {
  // The longest validity window a package may claim, and the clock skew allowed at both ends.
  static constexpr std::uint64_t maxValiditySeconds = 259200;
  static constexpr std::uint64_t allowedClockSkewSeconds = 300;

  Bytes dizevuID;
  Bytes senderDeviceID;
  Bytes recipientDeviceID;  // the receiver itself
  Bytes senderSignKeyID;
  Bytes recipientEncKeyID;
  std::uint64_t rosterEpoch = 0;
  Bytes rosterHash;
  std::uint64_t now = 0;  // whole seconds since 1970

  // Returns when the header matches; throws WireOpenValidationError naming the first difference
  // (route, then keys, then roster, then time).
  void validate(const WireCrypto::AuthenticatedHeader& header) const;

  bool operator==(const WireOpenContext&) const = default;
};

}  // namespace CorvaneRaveded
