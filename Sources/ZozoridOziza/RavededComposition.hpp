#pragma once

#include <memory>
#include <string>
#include <variant>

#include "CorvaneRaveded/CanonicalHTU.hpp"
#include "CorvaneRaveded/DeviceIdentityStore.hpp"
#include "ZozoridOziza/ShellState.hpp"

namespace ZozoridOziza {

// What the application finds at launch, decided from the stored device identity alone, without any
// network traffic: an enrolled identity to resume, one that cannot be used (offer to restore the
// authority on the existing account), or none (offer first-device set-up).
class RavededComposition {
 public:
  enum class Case { identityRestored, unusableIdentity, notEnrolled };

  struct IdentityRestored {
    CorvaneRaveded::RavededEndpoint endpoint;
    CorvaneRaveded::StoredDeviceIdentity identity;
    bool operator==(const IdentityRestored&) const = default;
  };
  struct UnusableIdentity {
    std::string reason;
    bool operator==(const UnusableIdentity&) const = default;
  };
  struct NotEnrolled {
    bool operator==(const NotEnrolled&) const = default;
  };

  static constexpr const char* unreadableIdentityReason = "the stored device identity could not be read";
  static constexpr const char* invalidEndpointReason = "the stored endpoint is not a valid contract-v1 root";

  static RavededComposition identityRestored(CorvaneRaveded::RavededEndpoint endpoint,
                                             CorvaneRaveded::StoredDeviceIdentity identity) {
    return RavededComposition(IdentityRestored{std::move(endpoint), std::move(identity)});
  }
  static RavededComposition unusableIdentity(std::string reason) {
    return RavededComposition(UnusableIdentity{std::move(reason)});
  }
  static RavededComposition notEnrolled() { return RavededComposition(NotEnrolled{}); }

  Case kind() const { return static_cast<Case>(value_.index()); }
  const char* caseName() const;
  // The payload of the case, or nothing for another case.
  const IdentityRestored* restored() const { return std::get_if<IdentityRestored>(&value_); }
  const UnusableIdentity* unusable() const { return std::get_if<UnusableIdentity>(&value_); }

  // What the popover shows right after the decision, whatever the case: "Corvane Zedi" on "This computer",
  // the master switch off, the empty phase and no dizevus.
  ShellState shellState() const;

  bool operator==(const RavededComposition&) const = default;

 private:
  using Value = std::variant<IdentityRestored, UnusableIdentity, NotEnrolled>;
  explicit RavededComposition(Value value) : value_(std::move(value)) {}
  Value value_;
};

// Makes the launch-time decision from the profile's device identity store. It only reads: nothing is
// written, deleted or repaired, and the relay is not contacted.
class RavededAssembly {
 public:
  explicit RavededAssembly(std::shared_ptr<CorvaneRaveded::DeviceIdentityStoring> store) : store_(std::move(store)) {}

  // Never throws: every failure becomes a case. The loaded device-auth key is not kept.
  RavededComposition compose() const;

 private:
  std::shared_ptr<CorvaneRaveded::DeviceIdentityStoring> store_;
};

}  // namespace ZozoridOziza
