#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"

namespace CorvaneRaveded {

// The persisted identity of the enrolled device, under which its session state is stored.
struct StoredDeviceIdentity {
  std::string accountID;
  std::string deviceID;
  std::string host;  // RavededEndpoint::host() of the endpoint the device enrolled with

  bool operator==(const StoredDeviceIdentity&) const = default;
};

// The persisted device session.
struct StoredDeviceSessionState {
  std::string accountID;
  std::string deviceID;
  std::string cnfAuthKeyID;
  RedactedSecret refreshToken;
  Bytes currentDPoPNonce;  // the relay nonce to use next; 32 bytes whenever stored

  bool operator==(const StoredDeviceSessionState&) const = default;
};

// The one error of the credential stores. Carries no text: nothing stored may leak through it.
class DeviceIdentityStoreError : public std::exception {
 public:
  enum class Case { keychain, notFound, malformedRecord };

  static DeviceIdentityStoreError keychain(std::int32_t status) { return {Case::keychain, status}; }
  static DeviceIdentityStoreError notFound() { return {Case::notFound, 0}; }
  static DeviceIdentityStoreError malformedRecord() { return {Case::malformedRecord, 0}; }

  Case errorCase() const noexcept { return case_; }
  std::int32_t status() const noexcept { return status_; }
  const char* caseName() const noexcept {
    switch (case_) {
      case Case::keychain: return "keychain";
      case Case::notFound: return "notFound";
      case Case::malformedRecord: return "malformedRecord";
    }
    return "malformedRecord";
  }
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const DeviceIdentityStoreError& other) const noexcept {
    return case_ == other.case_ && status_ == other.status_;
  }

 private:
  DeviceIdentityStoreError(Case errorCase, std::int32_t status) : case_(errorCase), status_(status) {}
  Case case_;
  std::int32_t status_;
};

// Where the relay client persists its device session. Synchronous calls, each raising the store's
// own error on failure.
class DeviceSessionStateStoring {
 public:
  virtual ~DeviceSessionStateStoring() = default;

  // Writes the session's ids, confirmation key id and refresh token with `currentNonce`, replacing
  // what was stored; refuses a session of another account or device.
  virtual void save(const StoredDeviceIdentity& identity, const DeviceSession& session, ByteView currentNonce) = 0;
  virtual StoredDeviceSessionState load(const StoredDeviceIdentity& identity) = 0;
  // Replaces the stored nonce only when both nonces are 32 bytes and the stored one equals
  // `expected` byte for byte.
  virtual void rotateNonce(const StoredDeviceIdentity& identity, ByteView expected, ByteView replacement) = 0;
  virtual void clear() = 0;
};

// The in-memory twin of the session store, with the same checks as the file store: saves, loads
// and rotations go through the shared session body, so a nonce that is not 32 bytes or an empty
// refresh token is refused as the file store refuses it.
class InMemoryDeviceSessionStateStore final : public DeviceSessionStateStoring {
 public:
  void save(const StoredDeviceIdentity& identity, const DeviceSession& session, ByteView currentNonce) override;
  StoredDeviceSessionState load(const StoredDeviceIdentity& identity) override;
  void rotateNonce(const StoredDeviceIdentity& identity, ByteView expected, ByteView replacement) override;
  void clear() override;

  // What is stored now, for tests.
  std::optional<StoredDeviceSessionState> stored() const;
  void setStored(std::optional<StoredDeviceSessionState> state);

 private:
  StoredDeviceSessionState loadLocked(const StoredDeviceIdentity& identity) const;

  mutable std::mutex mutex_;
  std::optional<StoredDeviceSessionState> state_;
};

}  // namespace CorvaneRaveded
