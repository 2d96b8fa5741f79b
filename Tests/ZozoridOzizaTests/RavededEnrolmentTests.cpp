/*
 * Runs device enrolment against a relay double and a fresh profile, and checks what was sent,
 * which progress lines were reported and what landed on disk. Enrolment takes two calls in order:
 * a begin, which registers or signs in and pairs without storing anything, then a completion,
 * which claims the device, stores its credentials and returns a runtime that holds the lease.
 * Failures are provoked with a scripted relay answer, a held request or a failing store; the tests
 * then look at the error, the pending enrolment and often the lease. Where the order of writes
 * matters, the credential stores are wrapped so that they share one log.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "EnrolmentTestSupport.hpp"
#include "ZozoridOziza/RavededComposition.hpp"
#include "ZozoridOziza/RavededSetupCoordination.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::DeviceIdentityStoreError;
using CorvaneRaveded::RavededError;
using EnrolmentTesting::FreshProfile;
using EnrolmentTesting::Mode;
using EnrolmentTesting::failureOf;
using TestSupport::RelayDouble;
using TestSupport::RelayDoubleAnswer;
using TestSupport::RelayDoubleScript;

// Eleven steps, each with a start and a completed line, so 22 entries. The whole vector is
// compared with the reported lines, so a step added, dropped or moved in the password path must be
// changed here too. Completing with a verification token skips the password-grant pair and reports
// 20.
const std::vector<std::string> kPasswordEnrolmentLines = {
    "enrolment.account-session.start",         "enrolment.account-session.completed",
    "enrolment.pairing.start",                 "enrolment.pairing.completed",
    "enrolment.binding.start",                 "enrolment.binding.completed",
    "enrolment.pair-proof.start",              "enrolment.pair-proof.completed",
    "enrolment.claim-challenge.start",         "enrolment.claim-challenge.completed",
    "enrolment.password-grant.start",          "enrolment.password-grant.completed",
    "enrolment.bootstrap-authorisation.start", "enrolment.bootstrap-authorisation.completed",
    "enrolment.authorise-device.start",        "enrolment.authorise-device.completed",
    "enrolment.claim-device.start",            "enrolment.claim-device.completed",
    "enrolment.device-session.start",          "enrolment.device-session.completed",
    "enrolment.identity-publication.start",    "enrolment.identity-publication.completed",
};

// Probes the lease by taking it through a second lock object on the same authority root. Only the
// lock's own error counts as "held"; another exception passes through and fails the test.
bool freshLeaseIsFree(const FreshProfile& fresh) {
  try {
    // The lock is a temporary that is gone at the end of this statement, so the probe does not
    // keep the lease from whatever the test does next.
    FileDeviceRuntimeLock(fresh.profile.authorityRoot()).acquire();
    return true;
  } catch (const DeviceRuntimeLockError&) {
    return false;
  }
}

// Credential stores that note each save and clear, in order, into one shared log, and can be made to
// fail their next save.
struct StoreLog {
  // Guards events while stores append to it. The tests read events without it, which holds because
  // they do so after the completing call has returned.
  std::mutex mutex;
  std::vector<std::string> events;
  // Set by a test before the coordinator is used. Nothing here resets it, so each identity save
  // throws while it is true; the wire and session stores do not look at it.
  bool failIdentitySave = false;
  void note(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

// Wraps the real identity store: saves and clears are logged and then forwarded, while loads are
// forwarded without an entry, so reads do not disturb an exact comparison of the log.
class LoggingIdentityStore final : public CorvaneRaveded::DeviceIdentityStoring {
 public:
  LoggingIdentityStore(std::shared_ptr<CorvaneRaveded::DeviceIdentityStoring> inner, std::shared_ptr<StoreLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  void save(const CorvaneRaveded::StoredDeviceIdentity& identity, const CorvaneRaveded::DeviceAuthKeyPair& key) override {
    // Noted before the attempt, so a save that then fails still appears in the log. The rollback
    // test relies on seeing "identity.save" ahead of the clears.
    log_->note("identity.save");
    // Thrown before the inner store is reached, so a simulated failure leaves no identity file
    // behind.
    if (log_->failIdentitySave) throw DeviceIdentityStoreError::malformedRecord();
    inner_->save(identity, key);
  }
  CorvaneRaveded::LoadedDeviceIdentity load() override { return inner_->load(); }
  void clear() override {
    log_->note("identity.clear");
    inner_->clear();
  }

 private:
  std::shared_ptr<CorvaneRaveded::DeviceIdentityStoring> inner_;
  std::shared_ptr<StoreLog> log_;
};

// The same wrapping for the wire keys.
class LoggingWireStore final : public CorvaneRaveded::WireIdentityStoring {
 public:
  LoggingWireStore(std::shared_ptr<CorvaneRaveded::WireIdentityStoring> inner, std::shared_ptr<StoreLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  void save(const CorvaneRaveded::StoredDeviceIdentity& identity, std::uint64_t generation,
            const CorvaneRaveded::LocalWireIdentity& wire) override {
    // The generation is part of the event text, so a first enrolment has to log exactly "wire.save
    // 1"; saving under another generation would fail the comparison.
    log_->note("wire.save " + std::to_string(generation));
    inner_->save(identity, generation, wire);
  }
  CorvaneRaveded::StoredWireIdentity load(const CorvaneRaveded::StoredDeviceIdentity& identity) override {
    return inner_->load(identity);
  }
  void clear() override {
    log_->note("wire.clear");
    inner_->clear();
  }

 private:
  std::shared_ptr<CorvaneRaveded::WireIdentityStoring> inner_;
  std::shared_ptr<StoreLog> log_;
};

// The same wrapping for the session state, which has one more writing operation than the other
// stores.
class LoggingSessionStore final : public CorvaneRaveded::DeviceSessionStateStoring {
 public:
  LoggingSessionStore(std::shared_ptr<CorvaneRaveded::DeviceSessionStateStoring> inner, std::shared_ptr<StoreLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  void save(const CorvaneRaveded::StoredDeviceIdentity& identity, const CorvaneRaveded::DeviceSession& session,
            CorvaneRaveded::ByteView currentNonce) override {
    log_->note("session.save");
    inner_->save(identity, session, currentNonce);
  }
  CorvaneRaveded::StoredDeviceSessionState load(const CorvaneRaveded::StoredDeviceIdentity& identity) override {
    return inner_->load(identity);
  }
  // Forwarded without a log entry: a nonce rotation changes a session already stored, and the
  // expected event lists cover saves and clears alone.
  void rotateNonce(const CorvaneRaveded::StoredDeviceIdentity& identity, CorvaneRaveded::ByteView expected,
                   CorvaneRaveded::ByteView replacement) override {
    inner_->rotateNonce(identity, expected, replacement);
  }
  void clear() override {
    log_->note("session.clear");
    inner_->clear();
  }

 private:
  std::shared_ptr<CorvaneRaveded::DeviceSessionStateStoring> inner_;
  std::shared_ptr<StoreLog> log_;
};

// Builds a coordinator over the same profile as fresh.coordinator but with logging stores. It is a
// separate object with its own pending enrolment, so a test must begin, complete and ask about
// pending state on the one returned here. The files still land in the profile's credentials
// directory and the progress lines still go to fresh.lines.
std::shared_ptr<RavededRuntimeCoordinator> loggingCoordinator(const FreshProfile& fresh, std::shared_ptr<StoreLog> log) {
  auto fields = fresh.fields();
  // The wrapper is built from the current store before the field is overwritten, so each wrapper
  // holds the real store and the coordinator sees only the wrapper.
  fields.store = std::make_shared<LoggingIdentityStore>(fields.store, log);
  fields.wireStore = std::make_shared<LoggingWireStore>(fields.wireStore, log);
  fields.sessionStore = std::make_shared<LoggingSessionStore>(fields.sessionStore, log);
  return std::make_shared<RavededRuntimeCoordinator>(std::move(fields));
}

std::size_t requestCount(const RelayDouble& relay, std::string_view method, std::string_view path) {
  return relay.requestsTo(method, path).size();
}

// MARK: Verifier

TEST(EnrolmentVerifier, ReproducesTheExampleOfRFC7636AppendixB) {
  // These are 32 octets, or 256 bits. At six bits a character that takes 43 characters of
  // Base64url without padding, the length the enrolment test below also expects.
  const CorvaneRaveded::Bytes octets{116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                     125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                     191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // The octets are passed in, so a fixed input can be checked against known text.
  const auto pairing = RavededRuntimeCoordinator::pairingVerifier(octets);
  EXPECT_EQ(pairing.verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pairing.challengeText, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The challenge is the hash of the verifier's 43 characters as text, not of the 32 octets behind
  // them. Hashing the octets would give a challenge that the verifier sent later could not answer.
  EXPECT_EQ(pairing.challenge, CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::viewOf(pairing.verifier)));
}

// MARK: A whole enrolment

TEST(Enrolment, RegistersPairsAndStoresTheDeviceSessionWireKeysAndIdentityLast) {
  RelayDouble relay;
  FreshProfile fresh(relay);
  auto log = std::make_shared<StoreLog>();
  auto coordinator = loggingCoordinator(fresh, log);

  // The base address has a trailing slash here and none in the other tests; both forms have to be
  // accepted.
  const auto start =
      coordinator->beginEnrolment(fresh.baseURI() + "/", "ana@example.com", EnrolmentTesting::password, "1",
                                  "Ana's Mac", Mode::registerAccount);
  EXPECT_EQ(start.accountDisplayName, "ana@example.com");
  EXPECT_TRUE(coordinator->hasPendingEnrolment());
  EXPECT_FALSE(fs::exists(fresh.profile.credentialsRoot())) << "beginning writes nothing";
  // Copied out of the relay's state while this is its one pairing. The copy keeps the challenge
  // and the user code as they stood before the completion.
  const auto pairing = relay.withState([](auto& state) { return state.pairings.begin()->second; });
  EXPECT_EQ(start.userCode, pairing.userCode);

  const ActiveRavededRuntime runtime = coordinator->completePasswordEnrolment();

  EXPECT_EQ(*fresh.lines, kPasswordEnrolmentLines);
  // The identity goes last because it is what marks the profile as enrolled: a session file
  // without it still composes as not enrolled. An enrolment cut short between these writes
  // therefore does not pass for a finished one.
  EXPECT_EQ(log->events, (std::vector<std::string>{"session.save", "wire.save 1", "identity.save"}));
  EXPECT_FALSE(coordinator->hasPendingEnrolment());

  // The consent version travels with the registration, unchanged; the verifier and the challenge
  // are unpadded Base64url of 43 characters, and the verifier answers the challenge.
  const auto registration = EnrolmentTesting::bodyOf(relay.requestsTo("POST", "/accounts/register").at(0));
  EXPECT_EQ(*registration.at("legal_consent_version").stringValue(), "1");
  EXPECT_EQ(*registration.at("email").stringValue(), "ana@example.com");
  const auto claim = EnrolmentTesting::bodyOf(relay.requestsTo("POST", "/pair/claim").at(0));
  const std::string verifier = *claim.at("verifier").stringValue();
  for (const std::string& text : {verifier, pairing.challenge}) {
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_EQ(pairing.name, "Ana's Mac");

  // Owner-only files in an owner-only directory.
  EXPECT_EQ(EnrolmentTesting::permissionsOf(fresh.profile.credentialsRoot()), 0700u);
  // All four files are checked, since each is written separately and could get its own mode. 0600
  // lets the owner read and write and gives group and others nothing.
  for (const char* name : {"device-session.json", "wire-encryption.json", "wire-signing.json", "device-identity.json"}) {
    EXPECT_EQ(EnrolmentTesting::permissionsOf(fresh.credential(name)), 0600u) << name;
  }

  // The runtime is the enrolled device: generation 1, the session's confirmation key, and the first
  // identity published under the SHA-256 of its record.
  const auto identity = CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore(fresh.profile.credentialsRoot()).load();
  // The identity was read back through a new store object, so this compares the runtime with what
  // is on disk rather than with anything the coordinator remembers. The runtime has its ids as
  // bytes and the record as hex text, hence the encoding.
  EXPECT_EQ(CorvaneRaveded::Hex::encode(runtime.accountID()), identity.identity.accountID);
  EXPECT_EQ(CorvaneRaveded::Hex::encode(runtime.deviceID()), identity.identity.deviceID);
  EXPECT_EQ(identity.identity.host, relay.host());
  EXPECT_EQ(runtime.wireGeneration(), 1u);
  const auto device = relay.device(identity.identity.deviceID);
  // Stops the test here if the relay does not know the device, since the next line dereferences
  // the optional.
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(runtime.authKeyID(), device->cnfAuthKeyID);
  const auto published = relay.requestsTo("PUT", "/devices/self/identities/1").at(0);
  const auto record = CorvaneRaveded::CanonicalBase64::decode(*EnrolmentTesting::bodyOf(published).at("record").stringValue());
  // The key is the hash of the decoded record bytes, not of the Base64 text in the body.
  // Publishing the same record again would thus carry the same key.
  EXPECT_EQ(published.request.header("Idempotency-Key"),
            CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(*record)));
}

TEST(Enrolment, TheStoredDeviceResumesAfterTheRuntimeIsGone) {
  RelayDouble relay;
  FreshProfile fresh(relay);
  // The runtime returned by enrol is a temporary and is destroyed at the end of this statement,
  // which gives the lease back. Keeping it in a named variable would leave the lease held, and the
  // resume below would meet it.
  const std::string deviceID = CorvaneRaveded::Hex::encode(fresh.enrol("ana@example.com").deviceID());
  // A new coordinator on the same profile has no memory of the enrolment, so whatever it resumes
  // with comes from the stored files.
  auto resumed = fresh.profile.coordinator({}, {RuntimeTesting::relayClients(relay), fresh.defaults, {}})
                     ->resumePersistedAuthority();
  EXPECT_EQ(CorvaneRaveded::Hex::encode(resumed.deviceID()), deviceID);
  // Resuming costs exactly one session refresh at the relay.
  EXPECT_EQ(relay.device(deviceID)->refreshCount, 1u);
}

TEST(Enrolment, SignInSendsNoConsentVersionAndAVerificationTokenCompletesAlike) {
  RelayDouble relay;
  // Signing in needs an account that is already there, so it is put into the relay directly,
  // without a registration request that would upset the check below.
  EnrolmentTesting::registerAccount(relay, "bruno@example.com", TestSupport::relayDoubleRandomHex(16));
  FreshProfile fresh(relay);

  // A consent version is passed for signing in as well; the mode decides that it stays out of the
  // request.
  const auto start = fresh.coordinator->beginEnrolment(fresh.baseURI(), "bruno@example.com", EnrolmentTesting::password,
                                                       "1", "Bruno's Mac", Mode::signIn);
  EXPECT_EQ(start.accountDisplayName, "bruno@example.com");
  const auto signIn = EnrolmentTesting::bodyOf(relay.requestsTo("POST", "/account-sessions").at(0));
  EXPECT_EQ(signIn.count("legal_consent_version"), 0u);
  EXPECT_EQ(signIn.count("verified_factor"), 0u);
  EXPECT_TRUE(relay.requestsTo("POST", "/accounts/register").empty());

  // Read straight from the relay's account record, in place of a person receiving the token and
  // typing it in.
  const auto token = EnrolmentTesting::registeredAccount(relay, "bruno@example.com").verificationToken;
  // The token takes the place of the password grant: verification/complete is called once and
  // bootstrap-grants not at all, while the result is the same kind of runtime.
  const auto runtime = fresh.coordinator->completeEnrolment(token);
  EXPECT_EQ(runtime.wireGeneration(), 1u);
  EXPECT_EQ(requestCount(relay, "POST", "/accounts/verification/complete"), 1u);
  EXPECT_EQ(requestCount(relay, "POST", "/accounts/bootstrap-grants"), 0u);
  auto lines = *fresh.lines;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("password-grant") != std::string::npos; }),
            0);
  // The 22 lines of the password path less the start and completed lines of password-grant.
  EXPECT_EQ(lines.size(), 20u);
  EXPECT_TRUE(fs::exists(fresh.credential("device-identity.json")));
}

// MARK: Refusals while beginning

// An account creation cut short (the application quit after the relay made the account) and tried
// again with the same address: the relay's refusal comes back marked as the creation's own, for the
// form to offer signing in; with that address, signing in then enrols the device.
TEST(Enrolment, ACreationOfAnAccountThatExistsIsRefusedAsSuch) {
  RelayDouble relay;
  EnrolmentTesting::registerAccount(relay, "ana@example.com", TestSupport::relayDoubleRandomHex(16));
  FreshProfile fresh(relay);
  // Stays false if nothing is thrown, so a creation that wrongly succeeds fails the test at the
  // check after the catch.
  bool marked = false;
  try {
    fresh.coordinator->beginEnrolment(fresh.baseURI(), "ana@example.com", EnrolmentTesting::password, "1", "Mac",
                                      Mode::registerAccount);
  } catch (const ZozoridOziza::AccountAlreadyRegistered& refusal) {
    marked = true;
    // The marked refusal still carries the relay's own error kind and status, so a caller that
    // knows only the general error can go on reading them.
    EXPECT_EQ(refusal.kind(), RavededError::Case::api);
    EXPECT_EQ(refusal.status(), 409);
  }
  EXPECT_TRUE(marked);
  EXPECT_FALSE(fresh.coordinator->hasPendingEnrolment());
  EXPECT_TRUE(relay.requestsTo("POST", "/pair/request").empty()) << "nothing after the refused creation";
}

TEST(Enrolment, BaseAddressesOutsideThePinnedOriginFailBeforeAnyRelayCall) {
  RelayDouble relay;
  FreshProfile fresh(relay);
  const std::string origin = fresh.baseURI();
  // Three near misses of the accepted address: the first five characters replaced by "http", which
  // keeps the host but changes the scheme; an extra path segment; and the last seven characters
  // cut off.
  for (const std::string& address : {"http" + origin.substr(5), origin + "/v2", origin.substr(0, origin.size() - 7)}) {
    const auto error = failureOf<RavededError>([&] {
      fresh.coordinator->beginEnrolment(address, "ana@example.com", EnrolmentTesting::password, "1", "Mac",
                                        Mode::registerAccount);
    });
    EXPECT_EQ(error.kind(), RavededError::Case::unsafeURI) << address;
  }
  // Not one request was made, so the address is judged before the email or the password could
  // leave the device.
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_FALSE(fresh.coordinator->hasPendingEnrolment());
}

TEST(Enrolment, AccountIdsThatAreNotLowerCaseHexOfSixteenBytesAreRefused) {
  RelayDouble relay;
  FreshProfile fresh(relay);
  const std::string sound = TestSupport::relayDoubleRandomHex(16);
  std::string upper = sound;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // A random id may consist of digits alone, and upper-casing would then change nothing. Forcing
  // an "A" in front makes sure there is an upper-case letter to refuse.
  upper[0] = 'A';
  // The right length but upper case, then 30 characters (15 bytes), then 34 characters (17 bytes).
  // A sound id is 32 lower-case characters.
  for (const std::string& accountID : {upper, sound.substr(0, 30), sound + "ab"}) {
    relay.enqueueScript(RelayDoubleScript{"POST", "/account-sessions",
                                          RelayDoubleAnswer::json(200, EnrolmentTesting::accountSessionBody(accountID))});
    const auto error = failureOf<RavededRuntimeError>([&] {
      fresh.coordinator->beginEnrolment(fresh.baseURI(), "ana@example.com", EnrolmentTesting::password, "1", "Mac",
                                        Mode::signIn);
    });
    EXPECT_EQ(error.errorCase(), RavededRuntimeError::Case::malformedAuthorityIdentifier) << accountID;
  }
  // Each refusal came after the account answer and before pairing, so a bad id goes no further
  // into the enrolment.
  EXPECT_TRUE(relay.requestsTo("POST", "/pair/request").empty());
  EXPECT_FALSE(fresh.coordinator->hasPendingEnrolment());
}

TEST(Enrolment, AWaitingWirePairProofStopsBeforeTheDeviceAuthProofAndKeepsTheEarlierEnrolment) {
  RelayDouble relay;
  FreshProfile fresh(relay);
  fresh.coordinator->beginEnrolment(fresh.baseURI(), "ana@example.com", EnrolmentTesting::password, "1", "Mac",
                                    Mode::registerAccount);
  // Taken before the second begin, which adds a pairing of its own; after that, begin() on the map
  // could be either one.
  const auto first = relay.withState([](auto& state) { return state.pairings.begin()->second; });
  // Cleared so that the last line checked below belongs to the second begin.
  fresh.lines->clear();

  // The request itself succeeds with status 200; it is the WAITING state in the body that has to
  // stop the enrolment.
  relay.enqueueScript(RelayDoubleScript{"POST", "/pair/proof",
                                        RelayDoubleAnswer::json(200, EnrolmentTesting::operationBody("WAITING"),
                                                                "application/json")});
  const auto error = failureOf<RavededRuntimeError>([&] {
    fresh.coordinator->beginEnrolment(fresh.baseURI(), "ana@example.com", EnrolmentTesting::password, "1", "Mac",
                                      Mode::signIn);
  });
  EXPECT_EQ(error.errorCase(), RavededRuntimeError::Case::enrolmentNotAuthorised);
  // Both begins sent the wire pair proof, but this endpoint was reached once, which shows that the
  // device proof follows only an accepted wire proof.
  EXPECT_EQ(requestCount(relay, "POST", "/device-auth/pair-proofs"), 1u) << "only the first enrolment's";
  EXPECT_EQ(fresh.lines->back(), "enrolment.pair-proof.start") << "no line reports the failure";

  // The first enrolment is still the pending one, and the completion finishes it.
  const auto runtime = fresh.coordinator->completePasswordEnrolment();
  // Looked up by the first enrolment's device code, since the relay may now hold two pairings.
  // Matching device ids prove that the completion used the first pairing and not the failed one.
  const auto claimed = relay.withState([&](auto& state) { return state.pairings.at(first.deviceCode).deviceID; });
  EXPECT_EQ(CorvaneRaveded::Hex::encode(runtime.deviceID()), claimed);
}

// MARK: Completion

TEST(Enrolment, ACompletionWithoutABegunEnrolmentFailsAndLeavesTheLeaseFree) {
  RelayDouble relay;
  FreshProfile fresh(relay);
  // The second round shows that the first failure left nothing behind: a lease still held would
  // change the error or fail the probe.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto error = failureOf<RavededRuntimeError>([&] { fresh.coordinator->completePasswordEnrolment(); });
    EXPECT_EQ(error.errorCase(), RavededRuntimeError::Case::noPendingEnrolment);
    EXPECT_TRUE(freshLeaseIsFree(fresh));
  }
  EXPECT_TRUE(relay.requests().empty());
}

TEST(Enrolment, ACompletionWhileTheRuntimeRunsFailsAtTheLeaseAndKeepsThePendingEnrolment) {
  RelayDouble relay;
  FreshProfile fresh(relay);
  // Kept in a named variable on purpose: the runtime holds the lease for as long as it lives,
  // which here is to the end of the test.
  const auto runtime = fresh.enrol("ana@example.com");
  // Beginning works while a runtime is active, because the lease is asked for only by the
  // completion.
  fresh.coordinator->beginEnrolment(fresh.baseURI(), "ana@example.com", EnrolmentTesting::password, "1", "Mac",
                                    Mode::signIn);
  relay.clearRequests();
  const auto error = failureOf<RavededRuntimeError>([&] { fresh.coordinator->completePasswordEnrolment(); });
  EXPECT_EQ(error.errorCase(), RavededRuntimeError::Case::runtimeAlreadyActive);
  EXPECT_TRUE(fresh.coordinator->hasPendingEnrolment());
  // The requests were cleared just before the completion, so an empty list means that the lease is
  // checked before the relay is called.
  EXPECT_TRUE(relay.requests().empty());
}

TEST(Enrolment, AFailedIdentitySaveClearsTheWireKeysAndTheSession) {
  RelayDouble relay;
  FreshProfile fresh(relay);
  auto log = std::make_shared<StoreLog>();
  log->failIdentitySave = true;
  auto coordinator = loggingCoordinator(fresh, log);
  coordinator->beginEnrolment(fresh.baseURI(), "ana@example.com", EnrolmentTesting::password, "1", "Mac",
                              Mode::registerAccount);

  // The store's own error reaches the caller unchanged, even though the coordinator clears other
  // stores on the way out.
  const auto error = failureOf<DeviceIdentityStoreError>([&] { coordinator->completePasswordEnrolment(); });
  EXPECT_EQ(error.errorCase(), DeviceIdentityStoreError::Case::malformedRecord);
  // The rollback runs against the order of the saves: wire keys first, then the session. There is
  // no "identity.clear", since the save that failed was the identity's.
  EXPECT_EQ(log->events, (std::vector<std::string>{"session.save", "wire.save 1", "identity.save", "wire.clear",
                                                   "session.clear"}));
  for (const char* name : {"device-session.json", "wire-encryption.json", "wire-signing.json", "device-identity.json"}) {
    EXPECT_FALSE(fs::exists(fresh.credential(name))) << name;
  }
  // The enrolment stays pending and the lease is given back, so the caller is not shut out after a
  // failed save.
  EXPECT_TRUE(coordinator->hasPendingEnrolment());
  EXPECT_TRUE(freshLeaseIsFree(fresh));
}

TEST(Enrolment, AFailedIdentityPublicationLeavesOnlyTheSessionAndTheCompletionCanRunAgain) {
  RelayDouble relay;
  FreshProfile fresh(relay);
  fresh.coordinator->beginEnrolment(fresh.baseURI(), "ana@example.com", EnrolmentTesting::password, "1", "Mac",
                                    Mode::registerAccount);
  // WAITING in a 200 answer again counts as not authorised, this time at the last step of the
  // completion.
  relay.enqueueScript(RelayDoubleScript{"PUT", "/devices/self/identities/1",
                                        RelayDoubleAnswer::json(200, EnrolmentTesting::operationBody("WAITING")), true});
  const auto error = failureOf<RavededRuntimeError>([&] { fresh.coordinator->completePasswordEnrolment(); });
  EXPECT_EQ(error.errorCase(), RavededRuntimeError::Case::enrolmentNotAuthorised);
  // The session is stored before the publication, the wire keys and the identity after it. Unlike
  // a failed identity save, a failed publication leaves the session file in place.
  EXPECT_TRUE(fs::exists(fresh.credential("device-session.json")));
  for (const char* name : {"wire-encryption.json", "wire-signing.json", "device-identity.json"}) {
    EXPECT_FALSE(fs::exists(fresh.credential(name))) << name;
  }
  // Composed from a new identity store over the same directory: the leftover session file alone
  // does not make the profile enrolled.
  EXPECT_EQ(RavededAssembly(std::make_shared<CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore>(
                                fresh.profile.credentialsRoot()))
                .compose()
                .kind(),
            RavededComposition::Case::notEnrolled);

  // The same pending enrolment is completed a second time without a new begin, over the session
  // file that the first attempt left.
  const auto runtime = fresh.coordinator->completePasswordEnrolment();
  EXPECT_EQ(runtime.wireGeneration(), 1u);
  EXPECT_TRUE(fs::exists(fresh.credential("device-identity.json")));
  EXPECT_FALSE(fresh.coordinator->hasPendingEnrolment());
}

TEST(Enrolment, KeyIdsOfTheClaimInUpperCaseAreAWireKeyMismatch) {
  RelayDouble relay;
  FreshProfile fresh(relay);
  fresh.coordinator->beginEnrolment(fresh.baseURI(), "ana@example.com", EnrolmentTesting::password, "1", "Mac",
                                    Mode::registerAccount);
  const auto pairing = relay.withState([](auto& state) { return state.pairings.begin()->second; });
  // Computes the true key id and changes only its letter case, so a mismatch can come from nothing
  // but an exact comparison of the text. The algorithm number goes into the id: 1 for the
  // encryption key and 2 for the signing key.
  auto upperKeyID = [](std::uint8_t algorithm, const CorvaneRaveded::Bytes& key) {
    std::string text = CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::keyID(algorithm, key));
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return text;
  };
  relay.enqueueScript(RelayDoubleScript{
      "POST", "/pair/claim",
      RelayDoubleAnswer::json(200,
                              "{\"device_id\":\"" + TestSupport::relayDoubleRandomHex(16) +
                                  "\",\"key_generation\":1,\"token\":\"" + TestSupport::relayDoubleRandomToken() +
                                  "\",\"wire_enc_key_id\":\"" + upperKeyID(1, pairing.encryptPublicKey) +
                                  "\",\"wire_sign_key_id\":\"" + upperKeyID(2, pairing.signPublicKey) +
                                  "\",\"wire_suites\":[1]}",
                              "application/json")});
  const auto error = failureOf<RavededRuntimeError>([&] { fresh.coordinator->completePasswordEnrolment(); });
  EXPECT_EQ(error.errorCase(), RavededRuntimeError::Case::wireKeyMismatch);
  // The mismatch ends the completion before a device session is asked for, which is also why no
  // session file exists.
  EXPECT_TRUE(relay.requestsTo("POST", "/device-sessions/challenge").empty());
  EXPECT_FALSE(fs::exists(fresh.profile.credentialsRoot() / "device-session.json"));
  EXPECT_TRUE(fresh.coordinator->hasPendingEnrolment());
}

// A begin that succeeds while a completion is on its way replaces the pending enrolment, and the
// completion, which finished the earlier one, leaves the newer one pending.
TEST(EnrolmentConcurrency, ANewerEnrolmentBegunDuringACompletionStaysPending) {
  RelayDouble relay;
  FreshProfile fresh(relay);
  fresh.coordinator->beginEnrolment(fresh.baseURI(), "ana@example.com", EnrolmentTesting::password, "1", "Mac",
                                    Mode::registerAccount);
  // Holds the completion halfway, after it has picked up its enrolment and before it finishes, so
  // that the second begin lands in between on every run.
  relay.holdNext("POST", "/pair/bootstrap-authorisation");
  // The launch policy matters: a deferred task would not start until get(), and no request would
  // arrive to be held.
  auto completion = std::async(std::launch::async, [&] { return fresh.coordinator->completePasswordEnrolment(); });
  ASSERT_TRUE(relay.waitUntilHeld());

  // Returns while the completion is still held, so a begin does not wait for a completion in
  // progress.
  fresh.coordinator->beginEnrolment(fresh.baseURI(), "ana@example.com", EnrolmentTesting::password, "1", "Mac",
                                    Mode::signIn);
  relay.releaseHeld();
  const auto runtime = completion.get();
  EXPECT_EQ(runtime.wireGeneration(), 1u);
  // On finishing, the completion removes the pending enrolment only if it is the one it started
  // with. Clearing it regardless would lose the sign-in begun meanwhile.
  EXPECT_TRUE(fresh.coordinator->hasPendingEnrolment());
}

// MARK: The set-up form's coordinator

TEST(EnrolmentSetupCoordinator, HandsTheFormARunningRuntimeAndRecognisesALeaseHeldElsewhere) {
  RelayDouble relay;
  FreshProfile fresh(relay);
  RavededRuntimeSetupCoordinator setup(fresh.coordinator);
  setup.beginEnrolment(fresh.baseURI(), "ana@example.com", EnrolmentTesting::password, "1", "Mac",
                       PasswordEnrolmentMode::registerAccount);
  const ActiveRuntimeHandle runtime = setup.completePasswordEnrolment();
  // Stops before the handle is dereferenced. The handle also keeps the runtime, and with it the
  // lease, alive for the restore attempt below.
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->wireGeneration(), 1u);

  // Caught as std::exception so that the coordinator has to recognise the lease error from the
  // base type alone.
  try {
    setup.restoreAuthority("ana@example.com", EnrolmentTesting::password);
    FAIL() << "the lease is held by the runtime";
  } catch (const std::exception& error) {
    EXPECT_TRUE(setup.isRuntimeAlreadyActive(error));
  }
  // The same error type with another case must not count as a held lease, and neither must an
  // unrelated exception.
  EXPECT_FALSE(setup.isRuntimeAlreadyActive(RavededRuntimeError::accountMismatch()));
  EXPECT_FALSE(setup.isRuntimeAlreadyActive(std::runtime_error("other")));
}

}  // namespace
}  // namespace ZozoridOziza
