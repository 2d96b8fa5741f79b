#include "CorvaneRaveded/DeviceSessionStateStore.hpp"

#include <algorithm>

namespace CorvaneRaveded {

void InMemoryDeviceSessionStateStore::save(const StoredDeviceIdentity& identity, const DeviceSession& session,
                                           ByteView currentNonce) {
  if (session.accountID != identity.accountID || session.deviceID != identity.deviceID) {
    throw DeviceIdentityStoreError::malformedRecord();
  }
  std::lock_guard lock(mutex_);
  state_ = StoredDeviceSessionState{session.accountID, session.deviceID, session.cnfAuthKeyID, session.refreshToken,
                                    Bytes(currentNonce.begin(), currentNonce.end())};
}

StoredDeviceSessionState InMemoryDeviceSessionStateStore::load(const StoredDeviceIdentity& identity) {
  std::lock_guard lock(mutex_);
  if (!state_) throw DeviceIdentityStoreError::notFound();
  if (state_->accountID != identity.accountID || state_->deviceID != identity.deviceID) {
    throw DeviceIdentityStoreError::malformedRecord();
  }
  return *state_;
}

void InMemoryDeviceSessionStateStore::rotateNonce(const StoredDeviceIdentity& identity, ByteView expected,
                                                  ByteView replacement) {
  std::lock_guard lock(mutex_);
  if (!state_) throw DeviceIdentityStoreError::notFound();
  if (expected.size() != 32 || replacement.size() != 32 || state_->accountID != identity.accountID ||
      state_->deviceID != identity.deviceID ||
      !std::equal(expected.begin(), expected.end(), state_->currentDPoPNonce.begin(), state_->currentDPoPNonce.end())) {
    throw DeviceIdentityStoreError::malformedRecord();
  }
  state_->currentDPoPNonce.assign(replacement.begin(), replacement.end());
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
