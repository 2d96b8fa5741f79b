/*
 * Runs restoreAuthority, which signs in to an account with an email and password and gives an
 * already enrolled profile a new device session, against a relay double. The tests check what
 * changes on disk, which requests reach the relay, which error comes out, and whether the runtime
 * lock is free again after a failure. The account has to be registered with the relay double, or
 * its sign-in answer scripted, before the restore is called.
 */
#include <gtest/gtest.h>

#include "EnrolmentTestSupport.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::DeviceIdentityStoreError;
using EnrolmentTesting::failureOf;
using EnrolmentTesting::fileText;
using RuntimeTesting::GenerationOverride;
using RuntimeTesting::EnrolledProfile;
using TestSupport::RelayDouble;
using TestSupport::RelayDoubleAnswer;
using TestSupport::RelayDoubleScript;

const char* const kEmail = "ana@example.com";

// Probes the lock by taking it. The lock object is a temporary that is gone once its statement
// ends, so the probe does not hold on to what it tests. Only DeviceRuntimeLockError counts as "not
// free"; another exception leaves the function and fails the test.
bool restoredLeaseIsFree(const DizevuProfile& profile) {
  try {
    FileDeviceRuntimeLock(profile.authorityRoot()).acquire();
    return true;
  } catch (const DeviceRuntimeLockError&) {
    return false;
  }
}

// Reads the four credential files when constructed, so one instance made before a restore and one
// made after can be compared. The comparison is on the whole text, so a file rewritten with
// different formatting counts as changed too.
struct CredentialTexts {
  std::string identity, encryption, signing, session;
  explicit CredentialTexts(const DizevuProfile& profile)
      : identity(fileText(profile.credentialsRoot() / "device-identity.json")),
        encryption(fileText(profile.credentialsRoot() / "wire-encryption.json")),
        signing(fileText(profile.credentialsRoot() / "wire-signing.json")),
        session(fileText(profile.credentialsRoot() / "device-session.json")) {}
};

TEST(AuthorityRestore, RenewsOnlyTheSessionAndRunsWithTheStoredWireKeys) {
  RelayDouble relay;
  // The 3 has to come back as runtime.wireGeneration() below; a restore that started again at
  // generation 1 would fail there.
  EnrolledProfile enrolled(relay, "codex", 3);
  EnrolmentTesting::registerAccount(relay, kEmail, enrolled.accountID);
  const CredentialTexts before(enrolled.profile);
  const auto oldSession = relay.device(enrolled.deviceID);

  const ActiveRavededRuntime runtime = enrolled.coordinator()->restoreAuthority(kEmail, EnrolmentTesting::password);

  const auto renewed = relay.device(enrolled.deviceID);
  EXPECT_NE(renewed->accessToken, oldSession->accessToken);
  EXPECT_EQ(runtime.wireGeneration(), 3u);
  EXPECT_EQ(runtime.authKeyID(), renewed->cnfAuthKeyID);
  EXPECT_EQ(CorvaneRaveded::Hex::encode(runtime.deviceID()), enrolled.deviceID);
  const CredentialTexts after(enrolled.profile);
  EXPECT_EQ(after.identity, before.identity);
  EXPECT_EQ(after.encryption, before.encryption);
  EXPECT_EQ(after.signing, before.signing);
  EXPECT_NE(after.session, before.session);
  EXPECT_TRUE(relay.requestsTo("POST", "/accounts/register").empty());
  EXPECT_TRUE(relay.requestsTo("PUT", "/devices/self/identities/1").empty()) << "nothing is enrolled anew";

  // The restored session is the one the next launch resumes.
  const auto sessionState = CorvaneRaveded::OwnerOnlyFileDeviceSessionStateStore(enrolled.profile.credentialsRoot())
                                .load(enrolled.identity());
  EXPECT_EQ(sessionState.refreshToken.revealForAuthorization(), renewed->refreshToken);
}

TEST(AuthorityRestore, AnotherAccountIsAMismatchEvenWhenItDiffersOnlyInLetterCase) {
  RelayDouble relay;
  EnrolledProfile enrolled(relay);
  std::string upper = enrolled.accountID;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  const CredentialTexts before(enrolled.profile);
  auto coordinator = enrolled.coordinator();

  // The second id is the enrolled one in upper case, so the account check has to compare exactly
  // and not fold case.
  for (const std::string& signedIn : {TestSupport::relayDoubleRandomHex(16), upper}) {
    // The scripted 200 lets the sign-in itself succeed, so the failure comes from comparing the
    // returned account id with the enrolled one.
    relay.enqueueScript(RelayDoubleScript{"POST", "/account-sessions",
                                          RelayDoubleAnswer::json(200, EnrolmentTesting::accountSessionBody(signedIn))});
    const auto error =
        failureOf<RavededRuntimeError>([&] { coordinator->restoreAuthority(kEmail, EnrolmentTesting::password); });
    EXPECT_EQ(error.errorCase(), RavededRuntimeError::Case::accountMismatch) << signedIn;
    // Both rounds share one coordinator, so a lock left held after the first mismatch would also
    // get in the way of the second.
    EXPECT_TRUE(restoredLeaseIsFree(enrolled.profile));
  }
  // The mismatch is found before a device session is requested, which is why the stored session
  // file is still the old one.
  EXPECT_TRUE(relay.requestsTo("POST", "/device-sessions/challenge").empty());
  const CredentialTexts after(enrolled.profile);
  EXPECT_EQ(after.session, before.session);
  EXPECT_EQ(after.identity, before.identity);
}

TEST(AuthorityRestore, AProfileWithoutIdentityOrWithARunningRuntimeFailsBeforeAnyRelayCall) {
  RelayDouble relay;
  {
    CorvaneTesting::TemporaryDirectory temp("corvane-restore");
    // Nothing has been saved under this data directory, so loading the identity ends in notFound.
    DizevuProfile profile("codex", temp.path() / "data");
    auto coordinator = profile.coordinator({}, {RuntimeTesting::relayClients(relay), {}, {}});
    const auto error = failureOf<DeviceIdentityStoreError>(
        [&] { coordinator->restoreAuthority(kEmail, EnrolmentTesting::password); });
    EXPECT_EQ(error.errorCase(), DeviceIdentityStoreError::Case::notFound);
    EXPECT_TRUE(restoredLeaseIsFree(profile));
  }
  EnrolledProfile enrolled(relay);
  EnrolmentTesting::registerAccount(relay, kEmail, enrolled.accountID);
  // The result stays in a named variable so that the runtime is still active when the restore
  // below is tried.
  const auto running = enrolled.coordinator()->resumePersistedAuthority();
  // Drops the requests recorded so far, so that the empty list at the end speaks for the restore
  // alone.
  relay.clearRequests();
  const auto error = failureOf<RavededRuntimeError>(
      [&] { enrolled.coordinator()->restoreAuthority(kEmail, EnrolmentTesting::password); });
  EXPECT_EQ(error.errorCase(), RavededRuntimeError::Case::runtimeAlreadyActive);
  EXPECT_TRUE(relay.requests().empty());
}

// Accepted generations run from 1 to 4294967295, the largest 32-bit value. The rows test the
// edges: 0 is refused, 4294967295 passes, and 4294967296, one more, is refused instead of wrapping
// round to 0.
TEST(AuthorityRestore, AGenerationOutOfRangeFailsAfterTheNewSessionReplacedTheStoredOne) {
  struct Case {
    std::uint64_t generation;
    bool accepted;
  };
  for (const Case& row : {Case{0, false}, Case{4294967295ULL, true}, Case{4294967296ULL, false}}) {
    RelayDouble relay;
    EnrolledProfile enrolled(relay);
    EnrolmentTesting::registerAccount(relay, kEmail, enrolled.accountID);
    const CredentialTexts before(enrolled.profile);
    auto fields = enrolled.coordinator()->fields();
    // The wrapper is built around the real store before the assignment replaces the field, so the
    // profile's own store still sits underneath and only the generation is overridden.
    fields.wireStore = std::make_shared<GenerationOverride>(fields.wireStore, row.generation);
    RavededRuntimeCoordinator coordinator(std::move(fields));
    if (row.accepted) {
      EXPECT_EQ(coordinator.restoreAuthority(kEmail, EnrolmentTesting::password).wireGeneration(), row.generation);
    } else {
      const auto error =
          failureOf<RavededRuntimeError>([&] { coordinator.restoreAuthority(kEmail, EnrolmentTesting::password); });
      EXPECT_EQ(error.errorCase(), RavededRuntimeError::Case::wireKeyMismatch) << row.generation;
      EXPECT_TRUE(restoredLeaseIsFree(enrolled.profile));
    }
    // Holds for the refused rows as well: the generation is checked after the new session has been
    // written, so a wireKeyMismatch does not bring the old session back.
    EXPECT_NE(CredentialTexts(enrolled.profile).session, before.session) << row.generation;
  }
}

// The account exists, so the password is the only thing wrong. The relay's 401 reaches the caller
// as a RavededError of kind api, not turned into a RavededRuntimeError.
TEST(AuthorityRestore, AWrongPasswordIsTheRelaysRefusalUnchanged) {
  RelayDouble relay;
  EnrolledProfile enrolled(relay);
  EnrolmentTesting::registerAccount(relay, kEmail, enrolled.accountID);
  const auto error = failureOf<CorvaneRaveded::RavededError>(
      [&] { enrolled.coordinator()->restoreAuthority(kEmail, "wrong password"); });
  EXPECT_EQ(error.kind(), CorvaneRaveded::RavededError::Case::api);
  EXPECT_EQ(error.status(), 401);
  EXPECT_TRUE(restoredLeaseIsFree(enrolled.profile));
}

}  // namespace
}  // namespace ZozoridOziza
