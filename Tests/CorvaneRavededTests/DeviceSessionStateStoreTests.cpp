#include <gtest/gtest.h>

#include "CorvaneRaveded/DeviceSessionStateStore.hpp"
#include "RelayClientFixtures.hpp"

// The in-memory twin keeps the rules the relay client relies on from every session store.

using namespace CorvaneRaveded;
using namespace RelayClientFixtures;

namespace {

class InMemoryDeviceSessionStateStoreTest : public ::testing::Test {
 protected:
  DeviceAuthKeyPair key;
  StoredDeviceIdentity identity{accountID, deviceID, "relay.example"};
  InMemoryDeviceSessionStateStore store;
};

TEST_F(InMemoryDeviceSessionStateStoreTest, SavesOnlyASessionOfItsIdentity) {
  EXPECT_THROW(store.load(identity), DeviceIdentityStoreError);
  store.save(identity, sessionFor(key, nonceOf(1)), nonceOf(2));
  const auto state = store.load(identity);
  EXPECT_EQ(state.refreshToken, RedactedSecret("refresh-token"));
  EXPECT_EQ(state.currentDPoPNonce, nonceOf(2));
  EXPECT_EQ(state.cnfAuthKeyID, key.publicKey().keyIDHex(KeyPurpose::deviceAuth));

  StoredDeviceIdentity other = identity;
  other.deviceID = std::string(32, '9');
  EXPECT_EQ(store.stored()->deviceID, deviceID);
  try {
    store.save(other, sessionFor(key), nonceOf(3));
    FAIL();
  } catch (const DeviceIdentityStoreError& error) {
    EXPECT_EQ(error, DeviceIdentityStoreError::malformedRecord());
  }
  EXPECT_THROW(store.load(other), DeviceIdentityStoreError);
  EXPECT_EQ(store.load(identity).currentDPoPNonce, nonceOf(2));
}

TEST_F(InMemoryDeviceSessionStateStoreTest, RotatesOnlyFromTheStoredNonceToA32ByteOne) {
  EXPECT_EQ([&] {
    try {
      store.rotateNonce(identity, nonceOf(2), nonceOf(3));
    } catch (const DeviceIdentityStoreError& error) {
      return error.errorCase();
    }
    return DeviceIdentityStoreError::Case::keychain;
  }(), DeviceIdentityStoreError::Case::notFound);

  store.save(identity, sessionFor(key), nonceOf(2));
  StoredDeviceIdentity other = identity;
  other.accountID = std::string(32, '9');
  const std::vector<std::tuple<const char*, StoredDeviceIdentity, Bytes, Bytes>> refusals{
      {"expected differs", identity, nonceOf(9), nonceOf(3)},
      {"short expected", identity, Bytes(31, 2), nonceOf(3)},
      {"short replacement", identity, nonceOf(2), Bytes(31, 3)},
      {"another account", other, nonceOf(2), nonceOf(3)},
  };
  for (const auto& [name, who, expected, replacement] : refusals) {
    SCOPED_TRACE(name);
    EXPECT_THROW(store.rotateNonce(who, expected, replacement), DeviceIdentityStoreError);
    EXPECT_EQ(store.stored()->currentDPoPNonce, nonceOf(2));
  }
  store.rotateNonce(identity, nonceOf(2), nonceOf(3));
  EXPECT_EQ(store.stored()->currentDPoPNonce, nonceOf(3));
  EXPECT_EQ(store.stored()->refreshToken, RedactedSecret("refresh-token"));
  store.clear();
  EXPECT_FALSE(store.stored());
}

}  // namespace
