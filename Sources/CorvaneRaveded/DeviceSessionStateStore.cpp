#include "CorvaneRaveded/DeviceSessionStateStore.hpp"

#include <algorithm>

#include "CorvaneRaveded/DeviceIdentityStore.hpp"

namespace CorvaneRaveded {

// The twin goes through the same bodies as the file store: what a save would not write, or what a
// load would not read back from a file, is refused here too, so tests using the twin catch a
// client that persists a wrong nonce.
void InMemoryDeviceSessionStateStore::save(const StoredDeviceIdentity& identity, const DeviceSession& session,
                                           ByteView currentNonce) {
  StoredDeviceSessionState state = CredentialBodies::sessionStateFor(identity, session, currentNonce);
  (void)CredentialBodies::encodeSession(state);
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

StoredDeviceSessionState InMemoryDeviceSessionStateStore::loadLocked(const StoredDeviceIdentity& identity) const {
  if (!state_) throw DeviceIdentityStoreError::notFound();
  StoredDeviceSessionState state = CredentialBodies::decodeSession(CredentialBodies::encodeSession(*state_));
  CredentialBodies::requireSessionBelongs(state, identity);
  return state;
}

StoredDeviceSessionState InMemoryDeviceSessionStateStore::load(const StoredDeviceIdentity& identity) {
  std::lock_guard lock(mutex_);
  return loadLocked(identity);
}

void InMemoryDeviceSessionStateStore::rotateNonce(const StoredDeviceIdentity& identity, ByteView expected,
                                                  ByteView replacement) {
  CredentialBodies::requireRotationNonces(expected, replacement);
  std::lock_guard lock(mutex_);
  StoredDeviceSessionState state = CredentialBodies::rotatedNonce(loadLocked(identity), expected, replacement);
  (void)CredentialBodies::encodeSession(state);
  state_ = std::move(state);
}

void InMemoryDeviceSessionStateStore::clear() {
  std::lock_guard lock(mutex_);
  state_.reset();
}

std::optional<StoredDeviceSessionState> InMemoryDeviceSessionStateStore::stored() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void InMemoryDeviceSessionStateStore::setStored(std::optional<StoredDeviceSessionState> state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

}  // namespace CorvaneRaveded
