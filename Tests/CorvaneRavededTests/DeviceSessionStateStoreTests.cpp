/*
 * Drives the in-memory session store through saving, loading, nonce rotation and clearing, then
 * plays the same scripts against it and a file-backed store. The fixture tests share a key, an
 * identity and a store that is built afresh for each test, and they check after a refusal that the
 * stored record did not change. The script test passes each step to both stores through their
 * common interface and compares the failure case. Steps within a script build on the state left by
 * earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "CorvaneRaveded/DeviceSessionStateStore.hpp"
#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "RelayClientFixtures.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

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
  // The session is built with nonceOf(1) but saved with nonceOf(2). The load below must return
  // nonceOf(2), which shows that the separate argument is what gets stored.
  store.save(identity, sessionFor(key, nonceOf(1)), nonceOf(2));
  const auto state = store.load(identity);
  EXPECT_EQ(state.refreshToken, RedactedSecret("refresh-token"));
  EXPECT_EQ(state.currentDPoPNonce, nonceOf(2));
  EXPECT_EQ(state.cnfAuthKeyID, key.publicKey().keyIDHex(KeyPurpose::deviceAuth));

  // Differs from the saved identity in the device ID alone, so nothing else can explain the
  // refusal below.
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
  // The refused save carried nonceOf(3). Still finding nonceOf(2) proves that it wrote nothing
  // over the earlier record.
  EXPECT_EQ(store.load(identity).currentDPoPNonce, nonceOf(2));
}

TEST_F(InMemoryDeviceSessionStateStoreTest, RotatesOnlyFromTheStoredNonceToA32ByteOne) {
  // If rotateNonce does not throw, the lambda returns keychain, a case that cannot equal notFound,
  // so a rotation wrongly accepted on an empty store fails the comparison.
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
  // Each row spoils one argument of the rotation that succeeds after the loop, so a refusal can be
  // put down to that argument.
  const std::vector<std::tuple<const char*, StoredDeviceIdentity, Bytes, Bytes>> refusals{
      {"expected differs", identity, nonceOf(9), nonceOf(3)},
      {"short expected", identity, Bytes(31, 2), nonceOf(3)},
      {"short replacement", identity, nonceOf(2), Bytes(31, 3)},
      {"another account", other, nonceOf(2), nonceOf(3)},
  };
  for (const auto& [name, who, expected, replacement] : refusals) {
    SCOPED_TRACE(name);
    EXPECT_THROW(store.rotateNonce(who, expected, replacement), DeviceIdentityStoreError);
    // Checked after each refusal, because a nonce changed by one row would make the later rows
    // fail for another reason.
    EXPECT_EQ(store.stored()->currentDPoPNonce, nonceOf(2));
  }
  store.rotateNonce(identity, nonceOf(2), nonceOf(3));
  EXPECT_EQ(store.stored()->currentDPoPNonce, nonceOf(3));
  // Rotation replaces the nonce only; the refresh token from the save must survive it.
  EXPECT_EQ(store.stored()->refreshToken, RedactedSecret("refresh-token"));
  store.clear();
  EXPECT_FALSE(store.stored());
}

// Turns a store call into a comparable value: the error case, or nullopt when the call returns
// normally. Other exception types are not caught here and fail the test.
std::optional<DeviceIdentityStoreError::Case> storeFailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const DeviceIdentityStoreError& error) {
    return error.errorCase();
  }
  return std::nullopt;
}

// Each step answers the same from the twin as from the owner-only file store, so a test that uses
// the twin catches a client persisting what the real store would refuse.
TEST(InMemoryDeviceSessionStateStoreTwinTest, RefusesWhatTheFileStoreRefuses) {
  using Case = DeviceIdentityStoreError::Case;
  const DeviceAuthKeyPair key;
  const StoredDeviceIdentity identity{accountID, deviceID, "relay.example"};
  // The call takes the store interface, so one lambda can run against either store. An empty
  // failure means that the step must succeed.
  struct Step {
    const char* name;
    std::function<void(DeviceSessionStateStoring&)> call;
    std::optional<Case> failure;
  };
  // The first script never stores anything: a 31-byte nonce gives malformedRecord even then, so
  // lengths are checked before the record is looked up, and only well-formed arguments reach
  // notFound. The second rotates from nonce 2 to 3 after a stale attempt with 9. The third shows
  // that an empty refresh token is accepted on save and refused on load and rotation.
  const std::vector<std::vector<Step>> scripts{
      {{"save a 31-byte nonce", [&](auto& s) { s.save(identity, sessionFor(key), Bytes(31, 2)); }, Case::malformedRecord},
       {"save a 33-byte nonce", [&](auto& s) { s.save(identity, sessionFor(key), Bytes(33, 2)); }, Case::malformedRecord},
       {"nothing was stored", [&](auto& s) { s.load(identity); }, Case::notFound},
       {"short replacement, nothing stored", [&](auto& s) { s.rotateNonce(identity, nonceOf(2), Bytes(31, 3)); },
        Case::malformedRecord},
       {"short expected, nothing stored", [&](auto& s) { s.rotateNonce(identity, Bytes(31, 2), nonceOf(3)); },
        Case::malformedRecord},
       {"rotate with nothing stored", [&](auto& s) { s.rotateNonce(identity, nonceOf(2), nonceOf(3)); }, Case::notFound}},
      {{"save", [&](auto& s) { s.save(identity, sessionFor(key), nonceOf(2)); }, std::nullopt},
       {"stale expected", [&](auto& s) { s.rotateNonce(identity, nonceOf(9), nonceOf(3)); }, Case::malformedRecord},
       {"rotate", [&](auto& s) { s.rotateNonce(identity, nonceOf(2), nonceOf(3)); }, std::nullopt},
       {"load after rotation", [&](auto& s) {
          // A runtime_error passes through storeFailureOf uncaught, so a wrong nonce cannot be
          // mistaken for one of the expected store failures.
          if (s.load(identity).currentDPoPNonce != nonceOf(3)) throw std::runtime_error("nonce not rotated");
        }, std::nullopt}},
      {{"save an empty refresh token", [&](auto& s) { s.save(identity, sessionFor(key, nonceOf(1), "a", ""), nonceOf(2)); },
        std::nullopt},
       {"load it", [&](auto& s) { s.load(identity); }, Case::malformedRecord},
       {"rotate it", [&](auto& s) { s.rotateNonce(identity, nonceOf(2), nonceOf(3)); }, Case::malformedRecord}},
  };
  for (const auto& script : scripts) {
    // Directory and stores are new for each script, so no record carries over. The directory is
    // declared first and is therefore destroyed after the file store that uses it.
    CorvaneTesting::TemporaryDirectory temp;
    InMemoryDeviceSessionStateStore twin;
    OwnerOnlyFileDeviceSessionStateStore file(temp.path() / "credentials");
    for (const auto& step : script) {
      SCOPED_TRACE(step.name);
      EXPECT_EQ(storeFailureOf([&] { step.call(file); }), step.failure) << "file store";
      EXPECT_EQ(storeFailureOf([&] { step.call(twin); }), step.failure) << "in-memory twin";
    }
  }
}

}  // namespace
