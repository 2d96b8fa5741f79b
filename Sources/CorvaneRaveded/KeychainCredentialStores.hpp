#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CorvaneRaveded/DeviceIdentityStore.hpp"

namespace CorvaneRaveded {

// The item operations of the keyring that the Keychain stores stand on: items addressed by the
// attributes "service" and "account", each holding one body. Failures of the keyring are
// `DeviceIdentityStoreError::keychain` with the library's error code.
class SecretItemStoring {
 public:
  virtual ~SecretItemStoring() = default;
  // Creates or replaces, in one step, the item of this service and account.
  virtual void store(const std::string& service, const std::string& account, ByteView body) = 0;
  // The body of one item of the service (of that account, when one is given), or nothing.
  virtual std::optional<Bytes> lookup(const std::string& service, const std::optional<std::string>& account) = 0;
  // Deletes every item of the service (of that account, when one is given); none is no error.
  virtual void clear(const std::string& service, const std::optional<std::string>& account) = 0;
};

// The Secret Service (the desktop keyring, reached through libsecret).
class SecretServiceItems final : public SecretItemStoring {
 public:
  void store(const std::string& service, const std::string& account, ByteView body) override;
  std::optional<Bytes> lookup(const std::string& service, const std::optional<std::string>& account) override;
  void clear(const std::string& service, const std::optional<std::string>& account) override;
};

// The credential records as Secret Service items (the desktop keyring, reached through libsecret),
// each addressed by the attributes "service" and "account" and holding the same JSON body as the
// owner-only files. Profiles keep their credentials in files; these stores exist for callers that
// want the keyring. Every save replaces its item in one step, so a failed save never removes what
// was stored. A failure of the keyring is `keychain(status)` with the library's error code.
class KeychainDeviceIdentityStore final : public DeviceIdentityStoring {
 public:
  // Without `items` the store uses the Secret Service.
  explicit KeychainDeviceIdentityStore(std::string service, std::shared_ptr<SecretItemStoring> items = nullptr);
  void save(const StoredDeviceIdentity& identity, const DeviceAuthKeyPair& key) override;
  // Any item of the service, whatever its account.
  LoadedDeviceIdentity load() override;
  // Removes the items of every account under the service.
  void clear() override;
  const std::string& service() const { return service_; }

  static LoadedDeviceIdentity decode(ByteView body) { return CredentialBodies::decodeDeviceIdentity(body); }

 private:
  std::string service_;
  std::shared_ptr<SecretItemStoring> items_;
};

class KeychainWireIdentityStore final : public WireIdentityStoring {
 public:
  explicit KeychainWireIdentityStore(std::string service, std::shared_ptr<SecretItemStoring> items = nullptr);
  // Replaces "wire-encryption" and then "wire-signing"; when the second fails, the first is put back
  // as it was, so the stored pair always matches.
  void save(const StoredDeviceIdentity& identity, std::uint64_t generation, const LocalWireIdentity& wire) override;
  StoredWireIdentity load(const StoredDeviceIdentity& identity) override;
  void clear() override;
  const std::string& service() const { return service_; }

  static Bytes encodePart(const StoredDeviceIdentity& identity, std::uint64_t generation, ByteView privateKey) {
    return CredentialBodies::encodeWirePart(identity, generation, privateKey);
  }
  static std::pair<std::uint64_t, Bytes> decodePart(ByteView body, const StoredDeviceIdentity& identity) {
    return CredentialBodies::decodeWirePart(body, identity);
  }

 private:
  std::string service_;
  std::shared_ptr<SecretItemStoring> items_;
};

class KeychainDeviceSessionStateStore final : public DeviceSessionStateStoring {
 public:
  explicit KeychainDeviceSessionStateStore(std::string service, std::shared_ptr<SecretItemStoring> items = nullptr);
  void save(const StoredDeviceIdentity& identity, const DeviceSession& session, ByteView currentNonce) override;
  StoredDeviceSessionState load(const StoredDeviceIdentity& identity) override;
  void rotateNonce(const StoredDeviceIdentity& identity, ByteView expected, ByteView replacement) override;
  void clear() override;
  void importPersisted(const StoredDeviceSessionState& state, const StoredDeviceIdentity& identity);
  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

  static Bytes encode(const StoredDeviceSessionState& state) { return CredentialBodies::encodeSession(state); }
  static StoredDeviceSessionState decode(ByteView body) { return CredentialBodies::decodeSession(body); }

 private:
  std::string service_;
  std::shared_ptr<SecretItemStoring> items_;
  std::string account_ = "current-device-session";
};

}  // namespace CorvaneRaveded
