#pragma once

// An enrolled device for runtime tests: a profile in a temporary application data root whose
// credential files hold a device the relay double knows (its session, refresh token and nonce) and
// whose generation-1 wire identity the double lists, so that resume, activation, the dizevu creator
// and the status provider run against real files and a real loopback relay.

#include <memory>
#include <typeinfo>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneRaveded/DeviceAuthority.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireIdentityRecord.hpp"
#include "CorvaneRaveded/WireRoster.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"
#include "ZozoridOziza/RavededRuntime.hpp"
#include "ZozoridOziza/UserDefaults.hpp"

namespace ZozoridOziza::RuntimeTesting {

using CorvaneRaveded::Bytes;

// The failure of type Error that `body` throws; a body that returns, or throws anything else, fails
// the test through the exception.
template <class Error, class Body>
Error failureOf(Body&& body) {
  try {
    body();
  } catch (const Error& error) {
    return error;
  }
  throw std::runtime_error(std::string("expected a failure of type ") + typeid(Error).name());
}

// A wire store that reports the stored keys under another generation.
class GenerationOverride final : public CorvaneRaveded::WireIdentityStoring {
 public:
  GenerationOverride(std::shared_ptr<CorvaneRaveded::WireIdentityStoring> inner, std::uint64_t generation)
      : inner_(std::move(inner)), generation_(generation) {}
  void save(const CorvaneRaveded::StoredDeviceIdentity& identity, std::uint64_t generation,
            const CorvaneRaveded::LocalWireIdentity& wire) override {
    inner_->save(identity, generation, wire);
  }
  CorvaneRaveded::StoredWireIdentity load(const CorvaneRaveded::StoredDeviceIdentity& identity) override {
    auto stored = inner_->load(identity);
    stored.generation = generation_;
    return stored;
  }
  void clear() override { inner_->clear(); }

 private:
  std::shared_ptr<CorvaneRaveded::WireIdentityStoring> inner_;
  std::uint64_t generation_;
};

// The assistant the runtime tests register.
inline const std::string aiID = "0123456789abcdef0123456789abcdef";

inline Bytes bytesOfHex(const std::string& hex) { return *CorvaneRaveded::Hex::decode(hex); }

// A client factory whose clients trust the relay double.
inline RavededRuntimeCoordinator::ClientFactory relayClients(const TestSupport::RelayDouble& relay) {
  return [&relay](const CorvaneRaveded::RavededEndpoint& endpoint) {
    return std::make_shared<CorvaneRaveded::RavededClient>(endpoint, relay.makeTransport());
  };
}

struct EnrolledProfile {
  TestSupport::RelayDouble& relay;
  CorvaneTesting::TemporaryDirectory temp{"corvane-runtime"};
  DizevuProfile profile;
  std::string accountID = TestSupport::relayDoubleRandomHex(16);
  std::string deviceID = TestSupport::relayDoubleRandomHex(16);
  CorvaneRaveded::DeviceAuthKeyPair key;
  CorvaneRaveded::LocalWireIdentity wire;
  std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(temp.path() / "preferences.json");

  explicit EnrolledProfile(TestSupport::RelayDouble& relayDouble, const std::string& profileName = "codex",
                           std::uint64_t generation = 1)
      : relay(relayDouble), profile(profileName, temp.path() / "data") {
    store(generation);
  }

  CorvaneRaveded::StoredDeviceIdentity identity() const { return {accountID, deviceID, relay.host()}; }
  std::string cnfAuthKeyID() const { return key.publicKey().keyIDHex(CorvaneRaveded::KeyPurpose::deviceAuth); }

  // Writes the three credential files and tells the relay about the device and its identity.
  void store(std::uint64_t generation) {
    const auto device = relay.provisionDevice(accountID, deviceID, key.publicKey().raw, cnfAuthKeyID());
    CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore(profile.credentialsRoot()).save(identity(), key);
    CorvaneRaveded::OwnerOnlyFileWireIdentityStore(profile.credentialsRoot()).save(identity(), generation, wire);
    CorvaneRaveded::StoredDeviceSessionState state{accountID, deviceID, cnfAuthKeyID(),
                                                   CorvaneRaveded::RedactedSecret(device.refreshToken),
                                                   device.currentNonce};
    CorvaneRaveded::OwnerOnlyFileDeviceSessionStateStore(profile.credentialsRoot()).importPersisted(state, identity());

    // A device id that breaks the id form (tests of the resume checks) has no identity to list.
    const auto deviceBytes = CorvaneRaveded::Hex::decode(deviceID);
    if (!deviceBytes || deviceBytes->size() != 16) return;
    auto keys = wire.exportPrivateForKeychain();
    const Bytes record = CorvaneRaveded::WireCrypto::identityRecord(
        *deviceBytes, wire.encryptPublicKey(), wire.signPublicKey(), keys.signing, 1'760'000'000, 1);
    relay.withState([&](TestSupport::RelayDoubleState& state) {
      state.identities[deviceID] = {{1, CorvaneRaveded::WireCrypto::sha256(record), record}};
    });
  }

  // Rotates the wire keys to generation 2: the relay lists both records, the wire store holds the new
  // keys under generation 2.
  void rotateWire() {
    const CorvaneRaveded::LocalWireIdentity previous = wire;
    wire = CorvaneRaveded::LocalWireIdentity();
    auto oldKeys = previous.exportPrivateForKeychain();
    auto newKeys = wire.exportPrivateForKeychain();
    const Bytes device = bytesOfHex(deviceID);
    const Bytes first = CorvaneRaveded::WireCrypto::identityRecord(device, previous.encryptPublicKey(),
                                                                   previous.signPublicKey(), oldKeys.signing,
                                                                   1'760'000'000, 1);
    const Bytes second = CorvaneRaveded::WireCrypto::rotatedIdentityRecord(
        device, wire.encryptPublicKey(), wire.signPublicKey(), newKeys.signing, 1'760'000'100, 2,
        CorvaneRaveded::WireCrypto::sha256(first), oldKeys.signing);
    relay.withState([&](TestSupport::RelayDoubleState& state) {
      state.identities[deviceID] = {{1, CorvaneRaveded::WireCrypto::sha256(first), first},
                                    {2, CorvaneRaveded::WireCrypto::sha256(second), second}};
    });
    CorvaneRaveded::OwnerOnlyFileWireIdentityStore(profile.credentialsRoot()).save(identity(), 2, wire);
  }

  DizevuProfile::RuntimeOptions options() const { return {relayClients(relay), defaults, {}}; }
  std::shared_ptr<RavededRuntimeCoordinator> coordinator() const { return profile.coordinator({}, options()); }

  // This device's roster row for an AI.
  CorvaneRaveded::WireRoster::Member member(const std::string& aiID, std::uint64_t generation = 1) const {
    CorvaneRaveded::WireRoster::Member row;
    row.userID = bytesOfHex(accountID);
    row.agentID = aiID;
    row.deviceID = bytesOfHex(deviceID);
    row.encKeyID = CorvaneRaveded::WireCrypto::keyID(1, wire.encryptPublicKey());
    row.signKeyID = CorvaneRaveded::WireCrypto::keyID(2, wire.signPublicKey());
    row.keyGeneration = generation;
    row.role = CorvaneRaveded::WireRoster::Role::owner;
    return row;
  }

  // Signs epoch 1 of a dizevu with owner rows of this device's AIs and lists it at the relay.
  CorvaneRaveded::WireRosterEntry listRoster(const std::string& dizevuID, const std::vector<std::string>& aiIDs) const {
    std::vector<CorvaneRaveded::WireRoster::Member> rows;
    for (const auto& aiID : aiIDs) rows.push_back(member(aiID));
    auto keys = wire.exportPrivateForKeychain();
    Bytes record = CorvaneRaveded::WireRoster::signedRoster(bytesOfHex(dizevuID), 1, Bytes(32, 0), 1'760'000'000,
                                                            bytesOfHex(deviceID), member("x").signKeyID, rows,
                                                            keys.signing);
    CorvaneRaveded::WireRosterEntry entry{1, CorvaneRaveded::WireRoster::hash(record), record};
    relay.withState([&](TestSupport::RelayDoubleState& state) { state.rosters[dizevuID] = {entry}; });
    return entry;
  }
};

}  // namespace ZozoridOziza::RuntimeTesting
