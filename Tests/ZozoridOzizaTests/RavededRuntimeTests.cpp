/*
 * Resumes a stored device identity into a running runtime against a relay double, and checks that
 * a lease on the profile admits one runtime at a time between coordinators, threads and processes.
 * A test sets up the relay, then a profile enrolled with it, then coordinators of that profile.
 * Failure cases alter the stored files or a copy of the coordinator's fields before resuming. Many
 * tests clear the relay's request log after a successful resume, so that an empty log later proves
 * that a refusal or a query sent nothing.
 */
#include "ZozoridOziza/RavededRuntime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "RuntimeTestSupport.hpp"
#include "ZozoridOziza/LocalRavededStatusProvider.hpp"

// Passed to posix_spawn in LeaseHelper, so that the helper process gets this process's
// environment.
extern char** environ;

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::DeviceIdentityStoreError;
using CorvaneRaveded::JSONValue;
using CorvaneRaveded::RavededError;
using CorvaneRaveded::StoredMCPRegistration;
using RuntimeTesting::failureOf;
using RuntimeTesting::GenerationOverride;
using RuntimeTesting::EnrolledProfile;
using TestSupport::RelayDouble;

// Returns a copy, so a test can replace one dependency and build a second coordinator without
// changing the first.
RavededRuntimeCoordinator::Fields fieldsOf(const RavededRuntimeCoordinator& coordinator) { return coordinator.fields(); }

// The profile's lease is free when another lock of the same directory can take it.
bool enrolledLeaseIsFree(const EnrolledProfile& enrolled) {
  try {
    // The lock object is a temporary that ends with this statement, so the probe does not keep the
    // lease from a resume that follows.
    FileDeviceRuntimeLock(enrolled.profile.authorityRoot()).acquire();
    return true;
  } catch (const DeviceRuntimeLockError&) {
    // Any lock error counts as not free, so false does not tell a held lease from an unusable
    // directory.
    return false;
  }
}

// A store that offers only the single-registration view.
class SingleRegistrationStore final : public CorvaneRaveded::MCPRegistrationStoring {
 public:
  std::optional<StoredMCPRegistration> stored;
  void save(const StoredMCPRegistration& registration) override { stored = registration; }
  // Ignores both ids and returns whatever was saved last. An empty store throws, as there is no
  // registration to return.
  StoredMCPRegistration load(const std::string&, const std::string&) override {
    if (!stored) throw DeviceIdentityStoreError::notFound();
    return *stored;
  }
  void clear() override { stored.reset(); }
};

TEST(RavededRuntimeTest, ResumeRefreshesOnceAndActivates) {
  RelayDouble relay;
  EnrolledProfile enrolled(relay);
  auto coordinator = enrolled.coordinator();
  const auto runtime = coordinator->resumePersistedAuthority();

  const auto requests = relay.requests();
  // A resume is exactly one refresh; a retry or an extra query would show up here.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request.method, "POST");
  EXPECT_EQ(requests[0].request.operationPath, "/device-sessions/refresh");
  EXPECT_EQ(requests[0].status, 200);

  EXPECT_EQ(runtime.accountID(), RuntimeTesting::bytesOfHex(enrolled.accountID));
  EXPECT_EQ(runtime.deviceID(), RuntimeTesting::bytesOfHex(enrolled.deviceID));
  EXPECT_EQ(runtime.wireGeneration(), 1u);
  EXPECT_EQ(runtime.authKeyID(), enrolled.cnfAuthKeyID());
  EXPECT_EQ(runtime.wire().signPublicKey(), enrolled.wire.signPublicKey());
  EXPECT_TRUE(runtime.client()->isEnrolled());

  // The refreshed session was persisted by the client.
  const auto device = relay.device(enrolled.deviceID);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->refreshCount, 1u);
  // A separate store object reads the file again, so this checks what is on disk and not what the
  // runtime holds in memory.
  const auto stored =
      CorvaneRaveded::OwnerOnlyFileDeviceSessionStateStore(enrolled.profile.credentialsRoot()).load(enrolled.identity());
  // The saved token must be the one the relay holds after the refresh.
  EXPECT_EQ(stored.refreshToken.revealForAuthorization(), device->refreshToken);

  // Activation wired one creator, the status provider and the profile's shared stores into the server.
  const auto& server = runtime.surface().fields();
  // Compares addresses: the server and the runtime must use the same creator object, not two
  // alike.
  EXPECT_EQ(server.dizevuCreator.get(), runtime.dizevuCreator().get());
  EXPECT_NE(dynamic_cast<LocalRavededStatusProvider*>(server.statusProvider.get()), nullptr);
  EXPECT_EQ(server.messages, coordinator->fields().messages);
  EXPECT_EQ(server.outboundRequests, coordinator->fields().outboundRequests);
  EXPECT_EQ(server.deliveryTracking, coordinator->fields().deliveryTracking);
  EXPECT_EQ(server.deliveryUpdates, coordinator->fields().deliveryUpdates);
  EXPECT_EQ(server.removedAIs, coordinator->fields().removedAIs);
  // Two null pointers would also be equal, so the comparison above needs this one beside it.
  EXPECT_NE(server.removedAIs, nullptr);
  EXPECT_EQ(server.client, runtime.client());
  const auto* rejected = dynamic_cast<FileRejectedEnvelopeStore*>(server.rejectedEnvelopes.get());
  ASSERT_NE(rejected, nullptr);
  // The directory name joins account and device id, so two devices under one profile root do not
  // share rejected envelopes.
  EXPECT_EQ(rejected->root(), enrolled.profile.rejectedEnvelopeRoot() / (enrolled.accountID + "-" + enrolled.deviceID));
  EXPECT_EQ(rejected->maximumEntries(), 4096);
  ASSERT_NE(server.revocationOriginator, nullptr);
  EXPECT_EQ(server.revocationOriginator->accountID(), enrolled.accountID);
  EXPECT_EQ(server.revocationOriginator->deviceID(), enrolled.deviceID);
  EXPECT_EQ(runtime.registrationStore(), coordinator->fields().registrationStore);
}

TEST(RavededRuntimeTest, TheLeaseAdmitsOneRuntimeUntilEveryCopyIsGone) {
  RelayDouble relay;
  EnrolledProfile enrolled(relay);
  auto coordinator = enrolled.coordinator();
  // The optional lets the test end this runtime's life at a chosen line.
  auto runtime = std::make_optional(coordinator->resumePersistedAuthority());
  relay.clearRequests();

  // Another coordinator of the same profile, as a second window or node would build.
  auto other = enrolled.coordinator();
  EXPECT_EQ(failureOf<RavededRuntimeError>([&] { other->resumePersistedAuthority(); }),
            RavededRuntimeError::runtimeAlreadyActive());
  // The coordinator that made the runtime is refused too, so the lease goes with the runtime and
  // not with its coordinator.
  EXPECT_EQ(failureOf<RavededRuntimeError>([&] { coordinator->resumePersistedAuthority(); }),
            RavededRuntimeError::runtimeAlreadyActive());
  EXPECT_TRUE(relay.requests().empty());

  // Copies share one lease. Resetting the first leaves it held by the second, and only the end of
  // the last copy frees it.
  auto copy = std::make_optional(*runtime);
  runtime.reset();
  EXPECT_EQ(failureOf<RavededRuntimeError>([&] { other->resumePersistedAuthority(); }),
            RavededRuntimeError::runtimeAlreadyActive());
  copy.reset();
  EXPECT_TRUE(enrolledLeaseIsFree(enrolled));
  // The returned runtime is discarded at once, so it holds the lease no longer than this
  // statement.
  EXPECT_NO_THROW(other->resumePersistedAuthority());
}

TEST(RavededRuntimeTest, AResumeWhileTheRuntimeIsAliveReadsNoCredential) {
  RelayDouble relay;
  EnrolledProfile enrolled(relay);
  // The coordinator is a temporary and is gone after this line; the runtime alone must keep the
  // lease.
  auto runtime = enrolled.coordinator()->resumePersistedAuthority();
  // Unreadable credentials would fail the resume with the store's error; the lease comes first.
  ASSERT_EQ(::chmod(enrolled.profile.credentialsRoot().c_str(), 0), 0);
  auto other = enrolled.coordinator();
  EXPECT_EQ(failureOf<RavededRuntimeError>([&] { other->resumePersistedAuthority(); }),
            RavededRuntimeError::runtimeAlreadyActive());
  // Gives the owner access again, since a directory with mode 0 can be neither listed nor emptied
  // by an ordinary user.
  ASSERT_EQ(::chmod(enrolled.profile.credentialsRoot().c_str(), 0700), 0);
}

TEST(RavededRuntimeTest, EveryFailedResumeReleasesTheLease) {
  struct Case {
    const char* name;
    // Runs after enrolment and before the coordinator is built, so it may change stored files as
    // well as the fields.
    std::function<void(EnrolledProfile&, RavededRuntimeCoordinator::Fields&)> prepare;
    // A function and not a value, because each case expects its own exception type and failureOf
    // takes that type as a template argument.
    std::function<void(const std::function<void()>&)> expectFailure;
    // An exact count: 0 when the failure comes before the refresh, 1 when the relay itself refuses
    // it.
    std::size_t relayRequests;
  };
  const Case cases[] = {
      {"no stored identity",
       [](EnrolledProfile& e, RavededRuntimeCoordinator::Fields&) {
         fs::remove(e.profile.credentialsRoot() / "device-identity.json");
       },
       [](const std::function<void()>& resume) {
         EXPECT_EQ(failureOf<DeviceIdentityStoreError>(resume), DeviceIdentityStoreError::notFound());
       },
       0},
      {"no stored session",
       [](EnrolledProfile& e, RavededRuntimeCoordinator::Fields&) {
         fs::remove(e.profile.credentialsRoot() / "device-session.json");
       },
       [](const std::function<void()>& resume) {
         EXPECT_EQ(failureOf<DeviceIdentityStoreError>(resume), DeviceIdentityStoreError::notFound());
       },
       0},
      {"a session confirmed for another key",
       [](EnrolledProfile& e, RavededRuntimeCoordinator::Fields&) {
         const auto device = e.relay.device(e.deviceID);
         // The token and nonce are the relay's current ones, and only the key id comes from a
         // freshly made key pair. The mismatch must be found locally, as this case allows no relay
         // request.
         CorvaneRaveded::StoredDeviceSessionState state{
             e.accountID, e.deviceID, CorvaneRaveded::DeviceAuthKeyPair().publicKey().keyIDHex(
                                          CorvaneRaveded::KeyPurpose::deviceAuth),
             CorvaneRaveded::RedactedSecret(device->refreshToken), device->currentNonce};
         CorvaneRaveded::OwnerOnlyFileDeviceSessionStateStore(e.profile.credentialsRoot())
             .importPersisted(state, e.identity());
       },
       [](const std::function<void()>& resume) {
         EXPECT_EQ(failureOf<RavededError>(resume).kind(), RavededError::Case::sessionKeyMismatch);
       },
       0},
      {"the relay refuses the refresh",
       [](EnrolledProfile& e, RavededRuntimeCoordinator::Fields&) {
         // Scripts a 401 for the refresh. The expected count of 1 also shows that the resume does
         // not try again.
         e.relay.enqueueScript({"POST", "/device-sessions/refresh", TestSupport::RelayDoubleAnswer::error(401, "NOT_AUTHORISED"),
                                false, false});
       },
       [](const std::function<void()>& resume) {
         EXPECT_EQ(failureOf<RavededError>(resume).kind(), RavededError::Case::api);
       },
       1},
      {"a lock directory that is a file",
       [](EnrolledProfile& e, RavededRuntimeCoordinator::Fields& fields) {
         // The lock is pointed at an ordinary file, in which no lock file can be created. It has a
         // path of its own, so the profile's own lock directory stays usable for the check at the
         // end.
         fs::create_directories(e.temp.path() / "elsewhere");
         std::ofstream(e.temp.path() / "elsewhere" / "authority") << "x";
         fields.runtimeLock = std::make_shared<FileDeviceRuntimeLock>(e.temp.path() / "elsewhere" / "authority");
       },
       [](const std::function<void()>& resume) {
         EXPECT_EQ(failureOf<DeviceRuntimeLockError>(resume).kind(), DeviceRuntimeLockError::Case::unavailable);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayDouble relay;
    EnrolledProfile enrolled(relay);
    // Copied before prepare runs, so a case can swap a dependency in the copy that the tested
    // coordinator is built from.
    auto fields = fieldsOf(*enrolled.coordinator());
    c.prepare(enrolled, fields);
    RavededRuntimeCoordinator coordinator(fields);
    c.expectFailure([&] { coordinator.resumePersistedAuthority(); });
    EXPECT_EQ(relay.requests().size(), c.relayRequests);
    // Each case has its own profile, so a lease still held here can only come from this failed
    // resume.
    EXPECT_TRUE(enrolledLeaseIsFree(enrolled));
  }
}

TEST(RavededRuntimeTest, StoredIdsAndGenerationAreCheckedBeforeAnyRelayCall) {
  struct Case {
    const char* name;
    std::string accountID;  // empty: the enrolled one
    std::string deviceID;
    std::uint64_t generation;
    // Without a value the resume must succeed.
    std::optional<RavededRuntimeError> expected;
  };
  // Valid generations run from 1 to 4294967295, the largest 32-bit value. The large cases also
  // catch a cut to 32 bits before the check: 2^32 would turn into 0, and 2^64 - 1 would turn into
  // the valid 4294967295. When ids and generation are both wrong, the id error is the one
  // reported.
  const Case cases[] = {
      {"generation 0", "", "", 0, RavededRuntimeError::wireKeyMismatch()},
      {"generation 2^32", "", "", 4294967296ULL, RavededRuntimeError::wireKeyMismatch()},
      {"generation 2^64 - 1", "", "", UINT64_MAX, RavededRuntimeError::wireKeyMismatch()},
      {"generation 2^32 - 1", "", "", 4294967295ULL, std::nullopt},
      {"generation 1", "", "", 1, std::nullopt},
      {"account id of 30 digits", std::string(30, 'a'), "", 1, RavededRuntimeError::malformedAuthorityIdentifier()},
      {"upper-case account id", std::string(32, 'A'), "", 1, RavededRuntimeError::malformedAuthorityIdentifier()},
      {"device id of 34 digits", "", std::string(34, 'd'), 1, RavededRuntimeError::malformedAuthorityIdentifier()},
      // The account id is checked first.
      {"both ids and the generation", std::string(30, 'a'), "XYZ", 0,
       RavededRuntimeError::malformedAuthorityIdentifier()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayDouble relay;
    EnrolledProfile enrolled(relay);
    if (!c.accountID.empty() || !c.deviceID.empty()) {
      // Stored alike in the identity and the session state, so only the form is wrong.
      if (!c.accountID.empty()) enrolled.accountID = c.accountID;
      if (!c.deviceID.empty()) enrolled.deviceID = c.deviceID;
      enrolled.store(1);
    }
    auto fields = fieldsOf(*enrolled.coordinator());
    // The tested generation comes from this wrapper around the profile's own wire store, so it can
    // vary while the ids stay as stored.
    fields.wireStore = std::make_shared<GenerationOverride>(fields.wireStore, c.generation);
    RavededRuntimeCoordinator coordinator(fields);
    if (c.expected) {
      EXPECT_EQ(failureOf<RavededRuntimeError>([&] { coordinator.resumePersistedAuthority(); }), *c.expected);
      // Together with the free lease below, this shows that a refused value leaves nothing behind:
      // no request sent and no lock held.
      EXPECT_TRUE(relay.requests().empty());
      EXPECT_TRUE(enrolledLeaseIsFree(enrolled));
    } else {
      const auto runtime = coordinator.resumePersistedAuthority();
      EXPECT_EQ(runtime.wireGeneration(), c.generation);
      EXPECT_EQ(relay.requests().size(), 1u);
    }
  }
}

TEST(RavededRuntimeTest, EachActivationDrawsItsOwnMCPSessionID) {
  RelayDouble relay;
  EnrolledProfile enrolled(relay);
  auto coordinator = enrolled.coordinator();
  std::string first;
  {
    // The inner block ends this runtime and frees the lease; with it still alive the second resume
    // would be refused.
    const auto runtime = coordinator->resumePersistedAuthority();
    first = runtime.surface().fields().revocationOriginator->mcpSessionID();
  }
  const auto runtime = coordinator->resumePersistedAuthority();
  const std::string second = runtime.surface().fields().revocationOriginator->mcpSessionID();
  EXPECT_TRUE(CorvaneRaveded::exactLowerHex(first, 16)) << first;
  EXPECT_TRUE(CorvaneRaveded::exactLowerHex(second, 16)) << second;
  EXPECT_NE(first, second);
  // Each activation has its own directory, creator and inbox.
  EXPECT_EQ(relay.device(enrolled.deviceID)->refreshCount, 2u);
}

TEST(RavededRuntimeTest, PersistedRegistrationsNeedNoLeaseAndNoRelay) {
  RelayDouble relay;
  EnrolledProfile enrolled(relay);
  auto coordinator = enrolled.coordinator();
  // Kept alive through the test so that the lease is taken while the queries run.
  const auto runtime = coordinator->resumePersistedAuthority();
  relay.clearRequests();

  // Over the catalog: its list, possibly empty.
  EXPECT_TRUE(coordinator->persistedRegistrations().empty());
  // With nothing saved, the list query gives an empty list while the single query throws.
  EXPECT_EQ(failureOf<DeviceIdentityStoreError>([&] { coordinator->persistedRegistration(); }),
            DeviceIdentityStoreError::notFound());
  const StoredMCPRegistration a{enrolled.accountID, enrolled.deviceID, std::string(32, '1'), std::string(32, 'b'),
                                "uno", CorvaneRaveded::AIProvider::codex};
  // Saved second and higher in its third field, yet expected first below, so the list follows
  // neither the order of saving nor that field.
  const StoredMCPRegistration b{enrolled.accountID, enrolled.deviceID, std::string(32, '2'), std::string(32, 'a'),
                                "dos", CorvaneRaveded::AIProvider::claude};
  enrolled.profile.registrationStore()->save(a);
  enrolled.profile.registrationStore()->save(b);
  // Another coordinator of the profile answers while this process holds the runtime.
  auto other = enrolled.coordinator();
  EXPECT_EQ(other->persistedRegistrations(), (std::vector<StoredMCPRegistration>{b, a}));
  // The single query gives the first entry of the list.
  EXPECT_EQ(other->persistedRegistration(), b);
  EXPECT_EQ(runtime.localRegistrations(), (std::vector<StoredMCPRegistration>{b, a}));
  EXPECT_EQ(runtime.localRegistration(), b);

  // Over a store without the catalog: exactly its one registration, or its failure.
  auto fields = fieldsOf(*other);
  // The test keeps its own pointer to the store, so it can fill it after the coordinator has been
  // built.
  auto single = std::make_shared<SingleRegistrationStore>();
  fields.registrationStore = single;
  RavededRuntimeCoordinator singleCoordinator(fields);
  // Here an empty store is an error and not an empty list, unlike the catalog case above.
  EXPECT_EQ(failureOf<DeviceIdentityStoreError>([&] { singleCoordinator.persistedRegistrations(); }),
            DeviceIdentityStoreError::notFound());
  single->stored = a;
  EXPECT_EQ(singleCoordinator.persistedRegistrations(), (std::vector<StoredMCPRegistration>{a}));
  EXPECT_TRUE(relay.requests().empty());

  // Without a stored identity the query fails with the identity store's error.
  fs::remove(enrolled.profile.credentialsRoot() / "device-identity.json");
  EXPECT_EQ(failureOf<DeviceIdentityStoreError>([&] { other->persistedRegistrations(); }),
            DeviceIdentityStoreError::notFound());
}

TEST(RavededRuntimeTest, DispatchAnswersTheConnectionToolAndHandsEveryOtherNameOn) {
  RelayDouble relay;
  EnrolledProfile enrolled(relay);
  const auto runtime = enrolled.coordinator()->resumePersistedAuthority();
  relay.clearRequests();
  // A complete conversation, so that the refusals which pass it are caused by the arguments alone.
  const LocalConversationEndpoint conversation(LocalConversationProvider::claude,
                                               "123e4567-e89b-42d3-a456-426614174000", "/w", "label", 1, std::nullopt);
  const ToolArgumentObject named{{"dizevu_name", JSONValue::string("general")}};

  struct Case {
    const char* name;
    ToolArgumentObject arguments;
    std::optional<LocalConversationEndpoint> conversation;
  };
  // The connection tool needs both a conversation and a dizevu_name that is text. All five ways of
  // missing one of these give the same error.
  const Case refused[] = {
      {"no conversation", named, std::nullopt},
      {"empty arguments", {}, conversation},
      {"name as a number", {{"dizevu_name", JSONValue::integer(7)}}, conversation},
      {"name missing", {{"invitation_token", JSONValue::string("t")}}, conversation},
      {"name null", {{"dizevu_name", JSONValue::null()}}, conversation},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf<RavededToolError>(
                  [&] { runtime.dispatch("corvane.internal.ai.connect", c.arguments, c.conversation, std::stop_token()); }),
              RavededToolError::invalidArguments("local AI connection"));
  }

  // Names that differ in letter case, and unknown names, reach the tool server unchanged.
  for (const char* name : {"Corvane.Internal.AI.Connect", "corvane.internal.ai.connect ", "corvane.nothing"}) {
    EXPECT_EQ(failureOf<RavededToolError>([&] { runtime.dispatch(name, named, conversation, std::stop_token()); }),
              RavededToolError::unknownTool(name));
  }
  EXPECT_TRUE(relay.requests().empty());
}

TEST(RavededRuntimeTest, LatestRosterRefusesMalformedDizevuIdsBeforeAskingTheDirectory) {
  RelayDouble relay;
  EnrolledProfile enrolled(relay);
  const auto runtime = enrolled.coordinator()->resumePersistedAuthority();
  relay.clearRequests();
  // Too short, too long, upper case, empty, and one of the right length (30 + 2) with characters
  // outside hex.
  for (const std::string& id : {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'), std::string(""),
                               std::string(30, 'a') + "zz"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(failureOf<RavededRuntimeError>([&] { runtime.latestRoster(id); }),
              RavededRuntimeError::dizevuBootstrapRejected());
  }
  // An empty log shows that the ids were refused on their form, before any query.
  EXPECT_TRUE(relay.requests().empty());

  const std::string dizevuID = TestSupport::relayDoubleRandomHex(16);
  // A well-formed id then returns the roster listed here, so the refusals above are not just a
  // lookup that fails for every id.
  const auto entry = enrolled.listRoster(dizevuID, {std::string(32, '1')});
  const auto snapshot = runtime.latestRoster(dizevuID);
  EXPECT_EQ(snapshot.epoch, 1u);
  EXPECT_EQ(snapshot.rosterHash, entry.rosterHash);
}

TEST(RavededRuntimeTest, RandomBytesComeFromTheSecureSource) {
  // Zero is a valid length and gives an empty result, not an error.
  EXPECT_TRUE(RavededRuntimeCoordinator::randomBytes(0).empty());
  const auto a = RavededRuntimeCoordinator::randomBytes(32);
  const auto b = RavededRuntimeCoordinator::randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two honest draws of 32 bytes are equal with a chance of 2^-256, so equality here would mean a
  // constant source.
  EXPECT_NE(a, b);
}

TEST(RavededRuntimeTest, TwoResumesAtOnceConcurrencyOnlyOneSucceeds) {
  RelayDouble relay;
  EnrolledProfile enrolled(relay);
  auto first = enrolled.coordinator();
  auto second = enrolled.coordinator();
  // The winner's runtime is stored here and outlives both threads. If it were dropped inside its
  // thread, the lease could be free again before the other thread tried, and both would succeed.
  // Each thread writes only to its own index, so the arrays need no lock.
  std::optional<ActiveRavededRuntime> runtimes[2];
  std::optional<RavededRuntimeError> errors[2];
  auto attempt = [&](int index, RavededRuntimeCoordinator& coordinator) {
    try {
      runtimes[index] = coordinator.resumePersistedAuthority();
    } catch (const RavededRuntimeError& error) {
      // Only this error type is caught; any other exception would leave the thread function and
      // terminate the test program.
      errors[index] = error;
    }
  };
  {
    // Both threads are joined at the end of the block, so the results are complete when they are
    // read below.
    std::jthread a([&] { attempt(0, *first); });
    std::jthread b([&] { attempt(1, *second); });
  }
  EXPECT_EQ(static_cast<int>(runtimes[0].has_value()) + static_cast<int>(runtimes[1].has_value()), 1);
  for (const auto& error : errors) {
    if (error) {
      EXPECT_EQ(*error, RavededRuntimeError::runtimeAlreadyActive());
    }
  }
  // The relay saw one refresh, so the loser was turned away before using the stored session.
  EXPECT_EQ(relay.device(enrolled.deviceID)->refreshCount, 1u);
}

// MARK: Two processes of one profile

class LeaseHelper {
 public:
  // Starts the helper with its standard input and output on pipes and passes the data root, the
  // profile name and the CA file, in that order. The helper reports one line and holds its runtime
  // until its input is closed.
  LeaseHelper(const EnrolledProfile& enrolled, const fs::path& caFile) {
    int input[2];
    int output[2];
    // Close-on-exec keeps the original pipe ends out of the helper; the copies made by dup2 as
    // descriptors 0 and 1 stay open there. If the helper inherited input[1], closing it here would
    // not end its input, and finish would wait forever.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // The argument array points into these strings, so they must be named variables that live
    // until the spawn call. The array has to end in a null pointer.
    const std::string root = (enrolled.temp.path() / "data").string();
    const std::string ca = caFile.string();
    std::vector<char*> argv{const_cast<char*>(ZOZORID_RUNTIME_LEASE_HELPER), const_cast<char*>(root.c_str()),
                            const_cast<char*>(enrolled.profile.name().c_str()), const_cast<char*>(ca.c_str()),
                            nullptr};
    // posix_spawn returns an error number directly, with 0 for success, and does not report
    // through errno.
    const int spawned = ::posix_spawn(&pid_, ZOZORID_RUNTIME_LEASE_HELPER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    // The child's two ends are already closed on this side. With output[1] still open here, a read
    // would not see the end of the output after the helper exits.
    if (spawned != 0) throw std::runtime_error("spawn");
    stdin_ = input[1];
    stdout_ = output[0];
  }
  ~LeaseHelper() {
    // Harmless after an explicit finish, which by then has nothing left to close or wait for.
    finish();
  }

  // The helper's one report line, read to its end.
  std::string line() {
    // Blocks until the helper writes. End of output and read errors end the line too, so a helper
    // that dies early gives an empty or partial text, which the comparison in the test then
    // rejects.
    std::string text;
    char c = 0;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
  }

  // Closes its standard input (ending a held runtime) and waits for it.
  int finish() {
    // Must come before the wait: a helper that holds a runtime exits only when its input ends, so
    // waiting first would block both sides.
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    // The child was already waited for or did not start, so the stored status is returned and a
    // repeated call does no harm.
    if (pid_ <= 0) return status_;
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    ::close(stdout_);
    // This is the raw status from waitpid, not an exit code. 0 means a normal exit with code 0; a
    // signal or another exit code gives a different value.
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int status_ = 0;
};

TEST(RavededRuntimeTest, TheLeaseHoldsAcrossProcessesConcurrency) {
  RelayDouble relay;
  EnrolledProfile enrolled(relay);
  const fs::path caFile = enrolled.temp.path() / "relay-ca.pem";
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // helper opens it.
  std::ofstream(caFile) << relay.caCertificatePEM();

  {
    // Another process holds the runtime: this one is refused and sends nothing.
    LeaseHelper holder(enrolled, caFile);
    // Also the point of synchronisation: once the line has arrived, the helper has its runtime and
    // therefore the lease.
    ASSERT_EQ(holder.line(), "ACTIVE");
    // Drops the helper's own refresh from the log, so that only requests of the refused attempt
    // would show below.
    relay.clearRequests();
    auto coordinator = enrolled.coordinator();
    EXPECT_EQ(failureOf<RavededRuntimeError>([&] { coordinator->resumePersistedAuthority(); }),
              RavededRuntimeError::runtimeAlreadyActive());
    EXPECT_TRUE(relay.requests().empty());
    // Waits for the holder to exit, which frees the lease for the next block.
    EXPECT_EQ(holder.finish(), 0);
  }
  {
    // This process holds it: the other process is refused and sends nothing.
    const auto runtime = enrolled.coordinator()->resumePersistedAuthority();
    relay.clearRequests();
    LeaseHelper contender(enrolled, caFile);
    EXPECT_EQ(contender.line(), "ERROR runtimeAlreadyActive");
    // A refused helper still exits with 0, because the refusal is told by its line and not by its
    // exit code.
    EXPECT_EQ(contender.finish(), 0);
    EXPECT_TRUE(relay.requests().empty());
  }
  // With the runtime gone the other process gets it.
  LeaseHelper later(enrolled, caFile);
  EXPECT_EQ(later.line(), "ACTIVE");
  EXPECT_EQ(later.finish(), 0);
}

}  // namespace
}  // namespace ZozoridOziza
