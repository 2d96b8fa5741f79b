// The profile node put together: its RPC server and loops as one group, its provider check, its
// completion observer, and the session watcher's steps before its loop.

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "NodeTestSupport.hpp"
#include "RadedazAvu/DizevuNode.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "RadedazAvu/SessionWatcherLease.hpp"
#include "RadedazAvu/WorkerSandbox.hpp"
#include "../ZozoridOzizaTests/RuntimeTestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace NodeTesting;
using RadedazAvu::DizevuNode;
using RadedazAvu::DizevuNodeError;
using ZozoridOziza::RuntimeTesting::EnrolledProfile;

// Lets a test wait for the node's RPC server to be up.
struct Serving {
  // Guards serving, which the node's thread sets and the test's thread reads.
  std::mutex mutex;
  std::condition_variable ready;
  bool serving = false;

  // The callback keeps a pointer to this object, so a Serving has to outlive the node that calls
  // it. The tests declare it before the thread that runs the node, and it is therefore destroyed
  // after that thread.
  std::function<void()> hook() {
    return [this] {
      std::lock_guard guard(mutex);
      serving = true;
      ready.notify_all();
    };
  }
  // Checks the flag before it sleeps, so a hook that ran before this call is not missed. Returns
  // false if the server is not up within 30 seconds.
  bool wait() {
    std::unique_lock lock(mutex);
    return ready.wait_for(lock, std::chrono::seconds(30), [this] { return serving; });
  }
};

// The base that the tests here start from: scripted engines, user defaults in a file the caller
// names, and diagnostics that go nowhere. It comes back by value, so a test can replace single
// callbacks before it hands the environment to its node.
RadedazAvu::DizevuNodeEnvironment quietEnvironment(const fs::path& preferences) {
  RadedazAvu::DizevuNodeEnvironment environment;
  environment.commands = {std::nullopt, std::string()};
  environment.loop.engines = std::make_shared<ScriptedEngines>();
  environment.loop.defaults = std::make_shared<ZozoridOziza::UserDefaults>(preferences);
  environment.loop.diagnostics = [](std::string_view) {};
  environment.server.diagnostics = [](std::string_view) {};
  environment.authorizer.diagnostics = [](std::string_view) {};
  return environment;
}

// With no registrations there is no loop to keep the node busy, so only the stop request ends
// run().
TEST(DizevuNodeConcurrency, WithoutRegistrationsTheNodeServesItsRPCAloneUntilStopped) {
  TestSupport::RelayDouble relay;
  EnrolledProfile enrolled(relay);
  Serving serving;
  auto environment = quietEnvironment(enrolled.temp.path() / "preferences.json");
  environment.server.serving = serving.hook();
  const DizevuNode node(enrolled.profile, "/home/ana/Ridirereviru", environment);
  auto runtime = enrolled.coordinator()->resumePersistedAuthority();

  std::stop_source stop;
  // Carries the error out of the node's thread; an exception that left the thread function would
  // terminate the whole test program.
  std::promise<std::exception_ptr> ended;
  std::jthread thread([&] {
    try {
      node.run(runtime, {}, stop.get_token());
    } catch (...) {
      ended.set_value(std::current_exception());
    }
  });
  ASSERT_TRUE(serving.wait());
  EXPECT_TRUE(fs::exists(enrolled.profile.rpcRoot() / "node.sock"));
  EXPECT_TRUE(fs::exists(enrolled.profile.rpcRoot() / "node-ready.json"));
  stop.request_stop();
  // Blocks until run() has thrown. The checks below therefore see the folder after the server's
  // shutdown, not during it.
  const auto error = ended.get_future().get();
  // A requested stop surfaces as a CancellationError, not as a normal return, and callers of run()
  // have to expect it.
  EXPECT_THROW(std::rethrow_exception(error), DevavuzIdevadid::CancellationError);
  EXPECT_FALSE(fs::exists(enrolled.profile.rpcRoot() / "node.sock"));
  EXPECT_FALSE(fs::exists(enrolled.profile.rpcRoot() / "node-ready.json"));
}

// A node started after a crash removes, before any loop runs, the sandboxes of the turns that ended
// and of the turn the crash cut off (its starter gone), and keeps the one of a turn that another
// process runs now (its claim held).
TEST(DizevuNode, AtItsStartTheNodeRemovesTheSandboxesOfTurnsThatCannotRunAnyMore) {
  TestSupport::RelayDouble relay;
  EnrolledProfile enrolled(relay);
  DevavuzIdevadid::InvocationLedger ledger(enrolled.profile.ledgerRoot());
  const DevavuzIdevadid::DizevuSessionIdentity session{hexID(0xd1) + ":codex", hexID(0xa1), enrolled.deviceID};
  // All three turns are imported and begun; what follows sets them apart. Turn 1 gets a recorded
  // result, turn 2 stays begun with nobody holding it, and turn 3 is claimed. The ledger calls
  // name a turn by hashOf(n) and the sandboxes by hexID(n); the import ties the two together.
  for (const int n : {1, 2, 3}) {
    ledger.importEvent({hexID(n), hashOf(n), hexID(0xd1)}, session, {"codex-dizevu-worker", "1"});
    ledger.beginInvocation(hashOf(n), true);
  }
  const DevavuzIdevadid::EngineResult result("respuesta");
  ledger.recordResult(hashOf(1), result.digest(), static_cast<std::int64_t>(result.byteCount()));
  // Kept in a variable to the end of the test, so that the claim is still held while the node
  // starts.
  const auto runningElsewhere = ledger.claimTurn(hashOf(3));
  ASSERT_TRUE(runningElsewhere);
  const fs::path completed = RadedazAvu::WorkerSandbox::prepare(enrolled.profile.stateRoot(), hexID(1));
  const fs::path interrupted = RadedazAvu::WorkerSandbox::prepare(enrolled.profile.stateRoot(), hexID(2));
  const fs::path running = RadedazAvu::WorkerSandbox::prepare(enrolled.profile.stateRoot(), hexID(3));
  // Gives the ended turn's folder some content, so the removal has to cope with a folder that is
  // not empty.
  std::ofstream(completed / "left.txt") << "what the model wrote";

  Serving serving;
  auto environment = quietEnvironment(enrolled.temp.path() / "preferences.json");
  std::vector<std::string> lines;
  // The node's side appends to lines while it runs; the test reads them only after the join below.
  environment.loop.diagnostics = [&lines](std::string_view line) { lines.emplace_back(line); };
  environment.server.serving = serving.hook();
  const DizevuNode node(enrolled.profile, "/home/ana/Ridirereviru", environment);
  auto runtime = enrolled.coordinator()->resumePersistedAuthority();
  std::stop_source stop;
  std::jthread thread([&] {
    try {
      // How the run ends does not matter here, but the cancellation must still be caught, or it
      // would terminate the process.
      node.run(runtime, {}, stop.get_token());
    } catch (...) {
    }
  });
  ASSERT_TRUE(serving.wait());
  stop.request_stop();
  thread.join();

  EXPECT_FALSE(fs::exists(completed));
  EXPECT_FALSE(fs::exists(interrupted));
  EXPECT_TRUE(fs::exists(running));
  // Both lists are sorted because the order of removal is not fixed. Comparing them whole also
  // shows that the running turn's sandbox got no line and that the loop diagnostics said nothing
  // else.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected{"worker sandbox of an ended turn removed name=" + completed.filename().string(),
                                    "worker sandbox of an ended turn removed name=" + interrupted.filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// The codex registration, which this profile accepts, comes first and the claude one second. The
// node must therefore check the whole list before it creates its RPC or ledger folder; a check
// made loop by loop would leave traces of the first.
TEST(DizevuNode, ARegistrationOfAnotherProviderIsRefusedBeforeAnythingIsBuilt) {
  TestSupport::RelayDouble relay;
  EnrolledProfile enrolled(relay);
  const DizevuNode node(enrolled.profile, "", quietEnvironment(enrolled.temp.path() / "preferences.json"));
  auto runtime = enrolled.coordinator()->resumePersistedAuthority();
  CorvaneRaveded::StoredMCPRegistration codex{enrolled.accountID, enrolled.deviceID, hexID(1), hexID(2), "equipo",
                                              CorvaneRaveded::AIProvider::codex};
  auto claude = codex;
  claude.provider = CorvaneRaveded::AIProvider::claude;
  try {
    node.run(runtime, {codex, claude}, {});
    FAIL() << "returned";
  } catch (const DizevuNodeError& error) {
    EXPECT_EQ(error.errorCase(), DizevuNodeError::Case::unsupportedProvider);
  }
  EXPECT_FALSE(fs::exists(enrolled.profile.rpcRoot()));
  EXPECT_FALSE(fs::exists(enrolled.profile.ledgerRoot()));
}

// The default stop token can never request a stop, so the failing loop is the only thing that can
// end this node. Its own error must come out of run(), not the cancellation that stops the rest of
// the group.
TEST(DizevuNodeConcurrency, ALoopThatFailsEndsTheNodeWithItsErrorAfterTheServerStopped) {
  TestSupport::RelayDouble relay;
  EnrolledProfile enrolled(relay);
  auto environment = quietEnvironment(enrolled.temp.path() / "preferences.json");
  // Makes the loop break at the point where it would otherwise wait.
  environment.loop.pause = [](std::chrono::duration<double>, std::stop_token) {
    throw std::runtime_error("the loop broke");
  };
  const DizevuNode node(enrolled.profile, "", environment);
  auto runtime = enrolled.coordinator()->resumePersistedAuthority();
  CorvaneRaveded::StoredMCPRegistration codex{enrolled.accountID, enrolled.deviceID, hexID(1), hexID(2), "equipo",
                                              CorvaneRaveded::AIProvider::codex};
  try {
    node.run(runtime, {codex}, {});
    FAIL() << "returned";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "the loop broke");
  }
  EXPECT_FALSE(fs::exists(enrolled.profile.rpcRoot() / "node.sock"));
}

// Seven names go in and three sounds come out: send, reply and broadcast. Reading, listing and
// acknowledging stay silent, and so does "Reply" with a capital letter, because the match is
// case-sensitive.
TEST(DizevuNode, OnlyCompletedMessageToolsPlayTheOutgoingSound) {
  std::vector<std::string> played;
  const auto observer = DizevuNode::completionObserver(
      [&played](RadedazAvu::MessageDirection direction, Date, std::stop_token) {
        // Records the direction too, so a sound played for the wrong one fails the comparison
        // below.
        played.push_back(direction == RadedazAvu::MessageDirection::outgoing ? "outgoing" : "incoming");
      },
      {});
  for (const std::string tool : {"corvane.message.send", "corvane.message.reply", "corvane.message.broadcast",
                                 "corvane.message.get", "corvane.messages.list", "corvane.message.ack",
                                 "corvane.message.Reply"}) {
    observer(tool);
  }
  EXPECT_EQ(played, (std::vector<std::string>{"outgoing", "outgoing", "outgoing"}));
  // Without a player the observer must still accept a completed send.
  EXPECT_NO_THROW(DizevuNode::completionObserver({}, {})("corvane.message.send"));
}

// The four IDs differ, so two swapped fields would show. The session ID is the registration's
// fourth ID plus ":" and the profile name; the account ID, hexID(1), appears in none of the
// checked fields.
TEST(DizevuNode, TheSessionIdentityOfALoop) {
  const CorvaneRaveded::StoredMCPRegistration registration{hexID(1), hexID(2), hexID(3), hexID(4), "equipo",
                                                           CorvaneRaveded::AIProvider::claude};
  const auto session = DizevuNode::sessionIdentity("claude", registration);
  EXPECT_EQ(session.dizevuSessionID, hexID(4) + ":claude");
  EXPECT_EQ(session.aiID, hexID(3));
  EXPECT_EQ(session.deviceID, hexID(2));
}

// MARK: - Session watcher

const std::string watcherConversation = "0b6f3c2e-1c3b-4d5e-9f60-7a8b9c0d1e2f";

// A "claude" profile with a stored device identity and its Claude registration, and nothing else.
struct WatcherProfile {
  CorvaneTesting::TemporaryDirectory temp{"corvane-watcher"};
  // Must stay below temp: members are initialised in declaration order, and this path is taken
  // from it.
  ZozoridOziza::DizevuProfile profile{"claude", temp.path() / "data"};
  CorvaneRaveded::StoredMCPRegistration registration{hexID(0xacc), hexID(0xdef), hexID(0xa1), hexID(0xd1), "equipo",
                                                     CorvaneRaveded::AIProvider::claude};

  // Another provider gives a profile that is still named "claude" but whose stored registration
  // does not fit it.
  explicit WatcherProfile(CorvaneRaveded::AIProvider provider = CorvaneRaveded::AIProvider::claude) {
    registration.provider = provider;
    CorvaneRaveded::DeviceAuthKeyPair key;
    // The identity is saved under the registration's own account and device IDs, so the two stored
    // records agree.
    CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore(profile.credentialsRoot())
        .save({registration.accountID, registration.deviceID, "relay.example"}, key);
    profile.registrationStore()->save(registration);
  }

  // Only the home of the detection context is replaced; the rest comes from the current process.
  // The callback holds its own copy of home, since it runs after this call has returned.
  RadedazAvu::DizevuNodeEnvironment environment(const fs::path& home) {
    auto environment = quietEnvironment(temp.path() / "preferences.json");
    environment.detection = [home] {
      auto context = ZozoridOziza::ConversationDetectionContext::current();
      context.home = home;
      return context;
    };
    return environment;
  }

  // Runs the watcher on the calling thread and expects it to throw an Error, which check then
  // examines. An exception of another type is not caught here and fails the test. Callers name
  // Error explicitly, because it cannot be deduced from a lambda passed as a std::function.
  template <typename Error>
  void expectFailure(const std::string& id, const RadedazAvu::DizevuNodeEnvironment& environment,
                     const std::function<void(const Error&)>& check, const std::string& profileName = "claude") {
    const DizevuNode node(ZozoridOziza::DizevuProfile(profileName, temp.path() / "data"), "", environment);
    try {
      node.runClaudeSessionWatcher(id, {});
      ADD_FAILURE() << "returned";
    } catch (const Error& error) {
      check(error);
    }
  }
};

void isCase(const DizevuNodeError& error, DizevuNodeError::Case expected) { EXPECT_EQ(error.errorCase(), expected); }

TEST(DizevuNodeSessionWatcher, OnlyTheClaudeProfileAndALowerCaseConversationUUID) {
  WatcherProfile watcher;
  const auto environment = watcher.environment(watcher.temp.path() / "home");
  const auto unsupported = [](const DizevuNodeError& error) {
    isCase(error, DizevuNodeError::Case::unsupportedProvider);
  };
  // The same UUID as watcherConversation in capitals. It is refused, not converted; the lock and
  // ready files are named after the exact text.
  watcher.expectFailure<DizevuNodeError>("0B6F3C2E-1C3B-4D5E-9F60-7A8B9C0D1E2F", environment, unsupported);
  watcher.expectFailure<DizevuNodeError>("not-a-uuid", environment, unsupported);
  watcher.expectFailure<DizevuNodeError>(watcherConversation, environment, unsupported, "codex");
  // No watchers folder means that each refusal came before a lease was taken.
  EXPECT_FALSE(fs::exists(watcher.profile.watchersRoot()));

  // Here the name and the UUID are both good, and only the provider in the stored registration is
  // wrong.
  WatcherProfile codex(CorvaneRaveded::AIProvider::codex);
  codex.expectFailure<DizevuNodeError>(watcherConversation, codex.environment(codex.temp.path() / "home"), unsupported);
  EXPECT_FALSE(fs::exists(codex.profile.watchersRoot()));
}

// The arguments and the registration pass, so the watcher takes its lease and stops only when it
// does not find itself in the conversation. The lock file stays behind, so its presence alone does
// not mean that a watcher is running. No routes are written.
TEST(DizevuNodeSessionWatcher, OutsideTheConversationItStopsWithTheReadyRecordRemoved) {
  WatcherProfile watcher;
  watcher.expectFailure<DizevuNodeError>(
      watcherConversation, watcher.environment(watcher.temp.path() / "home"),
      [](const DizevuNodeError& error) { isCase(error, DizevuNodeError::Case::workerStopped); });
  EXPECT_TRUE(fs::exists(watcher.profile.watchersRoot() / (watcherConversation + ".lock")));
  EXPECT_FALSE(fs::exists(watcher.profile.watchersRoot() / (watcherConversation + ".ready.json")));
  EXPECT_FALSE(fs::exists(watcher.profile.conversationRoot() / "routes.json"));
}

TEST(DizevuNodeSessionWatcher, ASecondWatcherIsCancelledBeforeItTouchesTheRoutes) {
  WatcherProfile watcher;
  // Holds the conversation's lease until the test ends, in the role of the watcher that came
  // first.
  RadedazAvu::SessionWatcherLease first(watcher.profile.watchersRoot(), watcherConversation);
  watcher.expectFailure<DevavuzIdevadid::CancellationError>(
      watcherConversation, watcher.environment(watcher.temp.path() / "home"), [](const auto&) {});
  // The loser must leave the winner's ready record in place.
  EXPECT_TRUE(fs::exists(first.readyURL()));
  EXPECT_FALSE(fs::exists(watcher.profile.conversationRoot()));
}

// The profile name and the UUID are valid, so what fails is the missing stored data. The error's
// type is left open; what counts is that no watchers folder appears.
TEST(DizevuNodeSessionWatcher, WithoutAStoredRegistrationItFailsBeforeTheLease) {
  CorvaneTesting::TemporaryDirectory temp;
  const DizevuNode node(ZozoridOziza::DizevuProfile("claude", temp.path() / "data"), "",
                        quietEnvironment(temp.path() / "preferences.json"));
  EXPECT_ANY_THROW(node.runClaudeSessionWatcher(watcherConversation, {}));
  EXPECT_FALSE(fs::exists(ZozoridOziza::DizevuProfile("claude", temp.path() / "data").watchersRoot()));
}

}  // namespace
