/*
 * Decides at launch what the stored device identity allows: one load from the store, then one
 * check of its host. Each failure on the way is turned into a case.
 */
#include "ZozoridOziza/RavededComposition.hpp"

#include <optional>

namespace ZozoridOziza {

using CorvaneRaveded::DeviceIdentityStoreError;

const char* RavededComposition::caseName() const {
  switch (kind()) {
    case Case::identityRestored: return "identityRestored";
    case Case::unusableIdentity: return "unusableIdentity";
    case Case::notEnrolled: return "notEnrolled";
  }
  return "notEnrolled";
}

ShellState RavededComposition::shellState() const {
  return ShellState(false, ShellState::Phase::empty, {}, "Corvane Zedi", "This computer");
}

RavededComposition RavededAssembly::compose() const {
  std::optional<CorvaneRaveded::StoredDeviceIdentity> identity;
  try {
    identity = store_->load().identity;
  } catch (const DeviceIdentityStoreError& error) {
    // Only a missing identity means not enrolled; other store errors mean that one may exist but
    // cannot be used.
    if (error.errorCase() == DeviceIdentityStoreError::Case::notFound) return RavededComposition::notEnrolled();
    return RavededComposition::unusableIdentity(RavededComposition::unreadableIdentityReason);
  } catch (...) {
    // Undecodable bodies and refused keys surface as the decoders' own errors.
    return RavededComposition::unusableIdentity(RavededComposition::unreadableIdentityReason);
  }
  // A separate try gives a bad host its own reason. The endpoint is built first because the
  // identity is moved away on the next line.
  try {
    auto endpoint = CorvaneRaveded::RavededEndpoint::fromHost(identity->host);
    return RavededComposition::identityRestored(std::move(endpoint), std::move(*identity));
  } catch (...) {
    return RavededComposition::unusableIdentity(RavededComposition::invalidEndpointReason);
  }
}

}  // namespace ZozoridOziza
