#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <variant>

#include "CodexControlSocketDouble.hpp"
#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "DevavuzIdevadid/BackgroundSession.hpp"
#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "EngineOutcomePrinting.hpp"
#include "RadedazAvu/CodexControlSocketClient.hpp"
#include "RadedazAvu/VisibleConversationEngines.hpp"
#include "RecordingProcessRunner.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace RadedazAvu {
namespace {

namespace fs = std::filesystem;
using CorvaneTesting::TemporaryDirectory;
using namespace DevavuzIdevadid;
using ZozoridOziza::LocalConversationEndpoint;
using ZozoridOziza::LocalConversationProvider;

constexpr const char* kThread = "0d6e2f4a-1b3c-4d5e-9f70-8192a3b4c5d6";
const ProcessCodeIdentity kCodexIdentity{"2DC432GLL2", "codex", std::nullopt};
const EngineIdentity kCodexEngineIdentity{"codex-visible-conversation", "1"};
const std::string kPrompt = "Responde por favor: \"hola\" / \xC3\xB1\n";

BackgroundInvocationRequest requestWith(double timeout, std::string prompt = kPrompt) {
  const std::string key(64, 'a');
  return {key, InvocationIdentity::stableMessageID(key), "event-1", "session-1", std::move(prompt), timeout};
}

std::string messageID() { return requestWith(600).stableMessageID.lowercaseString(); }

LocalConversationEndpoint codexEndpoint(LocalConversationProvider provider = LocalConversationProvider::codex,
                                   const std::string& id = kThread) {
  return LocalConversationEndpoint(provider, id, "/home/ana/proyecto", "Tarea", 1'750'000'000, std::nullopt);
}

// The first two lines of every exchange, byte for byte.
const std::string kHandshake =
    "{\"id\":1,\"method\":\"initialize\",\"params\":{\"capabilities\":{\"experimentalApi\":true},"
    "\"clientInfo\":{\"name\":\"corvane-next\",\"title\":\"Corvane Zedi\",\"version\":\"1\"}}}\n"
    "{\"method\":\"initialized\"}\n";

std::string expectedQueueInput() {
  return kHandshake + "{\"id\":2,\"method\":\"thread/queue/add\",\"params\":{\"clientUserMessageId\":\"" +
         messageID() +
         "\",\"input\":[{\"text\":\"Responde por favor: \\\"hola\\\" / \xC3\xB1\\n\",\"type\":\"text\"}],"
         "\"threadId\":\"" +
         kThread + "\"}}\n";
}

// What a confirmed queue receipt gives: the message is handed over, not taken.
EngineInvocationOutcome handedOver() { return EngineInvocationOutcome::handedOver("queued in the linked Codex task"); }

std::string queueReceipt(const std::string& clientID) {
  return "{\"id\":2,\"result\":{\"queuedSubmission\":{\"clientUserMessageId\":\"" + clientID +
         "\",\"position\":0}}}";
}

class CodexVisibleEngineTest : public ::testing::Test {
 protected:
  CodexVisibleConversationEngine engine(std::optional<std::string> pinned = std::nullopt,
                                        LocalConversationEndpoint linked = codexEndpoint()) {
    return CodexVisibleConversationEngine(kCodexEngineIdentity, std::move(linked), runner_, "/opt/codex/bin/codex",
                                          std::move(pinned), kCodexIdentity);
  }

  std::shared_ptr<RecordingProcessRunner> runner_ = std::make_shared<RecordingProcessRunner>();
};

TEST_F(CodexVisibleEngineTest, PreflightAsksThePinnedVersionWithinFiveSeconds) {
  runner_->script(exited(0, "codex-cli 0.171.0\n"));
  EXPECT_EQ(engine("codex-cli 0.171.0").preflight(requestWith(600)), EnginePreflight::ready());
  runner_->script(exited(0, " \n codex-cli 0.171.0 \r\n"));
  EXPECT_EQ(engine("codex-cli 0.171.0").preflight(requestWith(3)), EnginePreflight::ready());
  ASSERT_EQ(runner_->requests.size(), 2u);
  const ProcessRequest expected{
      .argv = {"/opt/codex/bin/codex", "--version"}, .timeout = 5, .expectedCodeIdentity = kCodexIdentity};
  EXPECT_EQ(runner_->requests[0], expected);
  EXPECT_EQ(runner_->requests[1].timeout, 3) << "a shorter turn shortens the probe";
  EXPECT_EQ(engine().identity(), kCodexEngineIdentity);
}

// An engine built from a runtime that read the pinned version for this very message starts no second
// `codex --version` on the message's road; a malformed link is still refused. Without a pinned version
// the probe runs as before.
TEST_F(CodexVisibleEngineTest, AVersionReadForThisMessageIsNotProbedAgain) {
  const auto built = [&](std::optional<std::string> pinned, LocalConversationEndpoint linked = codexEndpoint()) {
    return CodexVisibleConversationEngine(kCodexEngineIdentity, std::move(linked), runner_, "/opt/codex/bin/codex",
                                          std::move(pinned), kCodexIdentity, std::nullopt, {},
                                          /*versionJustRead=*/true);
  };
  EXPECT_EQ(built("codex-cli 0.171.0").preflight(requestWith(600)), EnginePreflight::ready());
  EXPECT_EQ(built("codex-cli 0.171.0", codexEndpoint(LocalConversationProvider::claude)).preflight(requestWith(600)),
            EnginePreflight::unavailable("linked Codex task is malformed"));
  EXPECT_TRUE(runner_->requests.empty());
  runner_->script(exited(0, "codex-cli 0.171.0\n"));
  EXPECT_EQ(built(std::nullopt).preflight(requestWith(600)), EnginePreflight::ready());
  EXPECT_EQ(runner_->requests.size(), 1u);
}

TEST_F(CodexVisibleEngineTest, PreflightFailuresAreUnavailable) {
  struct Row {
    RecordingProcessRunner::Answer answer;
    std::optional<std::string> pinned;
    EnginePreflight expected;
  };
  const auto unavailable = [](const char* reason) { return EnginePreflight::unavailable(reason); };
  const std::vector<Row> rows = {
      {failure(ProcessRunnerFailure::executableNotFound("codex")),
       {},
       unavailable("signed codex app-server is unavailable")},
      {failure(ProcessRunnerFailure::untrustedExecutable()),
       {},
       unavailable("signed codex app-server is unavailable")},
      {failure(ProcessRunnerFailure::timedOut()), {}, unavailable("signed codex app-server is unavailable")},
      {failure(ProcessRunnerFailure::interrupted("turn cancelled")),
       {},
       unavailable("signed codex app-server is unavailable")},
      {std::make_exception_ptr(CancellationError()),
       {},
       unavailable("signed codex app-server is unavailable")},
      {exited(1, "codex-cli 0.171.0\n"), {}, unavailable("codex version probe was not usable")},
      {exited(0, "codex-cli \xEF\xBF\xBD\n", false), {}, unavailable("codex version probe was not usable")},
      {exited(0, " \n\t"), {}, unavailable("codex version probe was empty")},
      {exited(0, "codex-cli 0.172.0\n"), "codex-cli 0.171.0",
       unavailable("codex version is not release-pinned")},
      {exited(0, "Codex-cli 0.171.0\n"), "codex-cli 0.171.0",
       unavailable("codex version is not release-pinned")},
      {exited(0, "anything at all\n"), {}, EnginePreflight::ready()},
  };
  for (const auto& row : rows) {
    runner_->script(row.answer);
    EXPECT_EQ(engine(row.pinned).preflight(requestWith(600)), row.expected) << row.expected.reason;
  }
}

TEST_F(CodexVisibleEngineTest, MalformedLinkStartsNothing) {
  EXPECT_EQ(engine({}, codexEndpoint(LocalConversationProvider::claude)).preflight(requestWith(600)),
            EnginePreflight::unavailable("linked Codex task is malformed"));
  const auto notUUID = LocalConversationEndpoint::decodeJSON(
      R"({"provider":"codex","conversationID":"thread-7","workspace":"/w","label":"T","observedAt":1})");
  EXPECT_EQ(engine({}, notUUID).preflight(requestWith(600)),
            EnginePreflight::unavailable("linked Codex task is malformed"));
  EXPECT_TRUE(runner_->requests.empty());
}

TEST_F(CodexVisibleEngineTest, InvokeQueuesThreeLinesAndClosesInputOnTheAnswerToRequestTwo) {
  runner_->script(
      exited(0, "not json\n\n{\"id\":1,\"result\":{}}\n{\"method\":\"thread/started\",\"params\":{}}\n" +
                    queueReceipt(messageID()) + "\n"));
  EXPECT_EQ(engine().invoke(requestWith(600)), handedOver());
  ASSERT_EQ(runner_->requests.size(), 1u);
  const ProcessRequest expected{.argv = {"/opt/codex/bin/codex", "app-server", "--stdio"},
                                .timeout = 30,
                                .standardInput = expectedQueueInput(),
                                .closeStandardInputAfterOutputContains = "\"id\":2",
                                .expectedCodeIdentity = kCodexIdentity};
  EXPECT_EQ(runner_->requests[0], expected);
  EXPECT_EQ(CodexVisibleConversationEngine::queueInput(kThread, messageID(), kPrompt), expectedQueueInput());

  runner_->script(exited(0, queueReceipt(messageID())));
  engine().invoke(requestWith(3));
  EXPECT_EQ(runner_->requests[1].timeout, 3);
}

TEST_F(CodexVisibleEngineTest, EveryInvokeFailureIsIndeterminate) {
  struct Row {
    RecordingProcessRunner::Answer answer;
    std::string reason;  // empty: completed
  };
  const std::string id = messageID();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Row> rows = {
      {failure(ProcessRunnerFailure::timedOut()), "codex task queue was interrupted"},
      {failure(ProcessRunnerFailure::timedOutWithSurvivingProcesses(77)), "codex task queue was interrupted"},
      {failure(ProcessRunnerFailure::untrustedExecutable()), "codex task queue was interrupted"},
      {failure(ProcessRunnerFailure::executableNotFound("codex")), "codex task queue was interrupted"},
      {std::make_exception_ptr(CancellationError()), "codex task queue was interrupted"},
      {exited(1, queueReceipt(id)), "codex task queue did not finish cleanly"},
      {exited(0, queueReceipt(id), false), "codex task queue did not finish cleanly"},
      {exited(0, "{\"id\":1,\"result\":{}}\n{\"id\":\"2\",\"result\":{}}\n"),
       "codex did not confirm the queued message"},
      {exited(0, ""), "codex did not confirm the queued message"},
      {exited(0, "{\"id\":2,\"error\":null}"), "codex rejected the linked task"},
      {exited(0, "{\"id\":2,\"error\":{\"code\":-32600,\"message\":\"thread not found\"}," +
                     queueReceipt(id).substr(8)),
       "codex rejected the linked task"},
      // What Codex 0.171.0 answers for an id that is no thread of its (or one before its first prompt).
      {exited(0, "{\"error\":{\"code\":-32603,\"message\":\"failed to read thread: invalid thread-store request: "
                 "no rollout found for thread id 7c1e0a52-95d4-4c3f-b1f2-3f0c8d1f6a01\"},\"id\":2}\n"),
       "codex rejected the linked task"},
      {exited(0, queueReceipt(upper)), "codex returned an invalid queue receipt"},
      {exited(0, "{\"id\":2,\"result\":{}}"), "codex returned an invalid queue receipt"},
      {exited(0, "{\"id\":2,\"result\":[]}"), "codex returned an invalid queue receipt"},
      {exited(0, "{\"id\":2,\"result\":{\"queuedSubmission\":{\"clientUserMessageId\":7}}}"),
       "codex returned an invalid queue receipt"},
      // The first answer to request 2 decides.
      {exited(0, "{\"id\":2,\"result\":{}}\n" + queueReceipt(id)), "codex returned an invalid queue receipt"},
      // An id with a fraction counts by its integer part.
      {exited(0, "{\"id\":2.5,\"result\":{\"queuedSubmission\":{\"clientUserMessageId\":\"" + id + "\"}}}"),
       ""},
  };
  for (const auto& row : rows) {
    runner_->script(row.answer);
    const auto expected = row.reason.empty() ? handedOver()
                                             : EngineInvocationOutcome::indeterminate(row.reason);
    EXPECT_EQ(engine().invoke(requestWith(600)), expected) << row.reason;
  }
}

// The daemon that hosts the thread is handed the very exchange over its control socket (a real Unix
// socket here): its receipt hands the message over, and no app server runs. Only where nothing of the
// exchange can have reached the daemon (no socket, no one listening, its greeting not answered) does
// the app server queue it; once the daemon may have read the request, no receipt hands it over
// unconfirmed (the inbox loop must find it in the thread before anything rests on it), and the message
// goes nowhere else.
TEST_F(CodexVisibleEngineTest,
       TheHostingDaemonTakesTheMessageOverItsSocketAndTheAppServerOnlyWhatItNeverGot) {
  using Double = CodexControlSocketDouble;
  using Step = Double::Step;
  std::vector<std::string> lines;
  for (std::string rest = expectedQueueInput(); !rest.empty(); rest.erase(0, rest.find('\n') + 1)) {
    lines.push_back(rest.substr(0, rest.find('\n')));
  }
  const std::vector<std::string> greetingOnly = {lines.front()};
  const std::string greeting =
      R"({"id":1,"result":{"userAgent":"codex-tui/0.171.0","codexHome":"/h/.codex"}})";
  enum class Daemon { listening, absent, killed };
  // A wait that is meant to run out is short; every other one is long enough for any machine's load.
  struct Row {
    const char* name;
    Daemon daemon;
    std::vector<Step> steps;
    EngineInvocationOutcome expected;
    bool appServerRuns;
    std::vector<std::string> daemonReceived;
    std::chrono::milliseconds reach = std::chrono::seconds(10);  // the daemon's time for its greeting
    double turnTime = 600;                                       // seconds; the queue takes 30 at most
  };
  const auto unknown =
      EngineInvocationOutcome::handedOverUnconfirmed("codex daemon did not confirm the queued message");
  const std::vector<Row> rows = {
      {"the daemon's receipt",
       Daemon::listening,
       {{1, {Double::text(greeting)}}, {3, {Double::text(queueReceipt(messageID()))}}},
       handedOver(),
       false,
       lines},
      {"no control socket", Daemon::absent, {}, handedOver(), true, {}},
      {"a socket its killed daemon left", Daemon::killed, {}, handedOver(), true, {}},
      {"the daemon's greeting unanswered",
       Daemon::listening,
       {{1, {}}},
       handedOver(),
       true,
       greetingOnly,
       std::chrono::milliseconds(300),
       2},
      {"the request read and the connection closed",
       Daemon::listening,
       {{1, {Double::text(greeting)}}, {3, {}, true}},
       unknown,
       false,
       lines},
      {"no receipt within the turn's time",
       Daemon::listening,
       {{1, {Double::text(greeting)}}, {3, {}}},
       unknown,
       false,
       lines,
       std::chrono::seconds(10),
       2},
      {"the daemon refuses the thread",
       Daemon::listening,
       {{1, {Double::text(greeting)}},
        {3,
         {Double::text(
             R"({"error":{"code":-32603,"message":"failed to read thread: invalid thread-store request: )"
             R"(no rollout found for thread id 0d6e2f4a-1b3c-4d5e-9f70-8192a3b4c5d6"},"id":2})")}}},
       EngineInvocationOutcome::indeterminate("codex rejected the linked task"),
       false,
       lines},
      {"a receipt for another message",
       Daemon::listening,
       {{1, {Double::text(greeting)}},
        {3, {Double::text(queueReceipt("11111111-1111-4111-8111-111111111111"))}}},
       EngineInvocationOutcome::indeterminate("codex returned an invalid queue receipt"),
       false,
       lines},
  };
  for (const Row& row : rows) {
    TemporaryDirectory scratch{"codex-queue"};
    const fs::path home = scratch.path() / ".codex";
    std::optional<Double> daemon;
    if (row.daemon == Daemon::listening) daemon.emplace(home, Double::Upgrade::proper, row.steps);
    if (row.daemon == Daemon::killed) {
      // Bound and listened on, then closed: the socket file stays, no one listens.
      Double::listenerAtControlPath(home);
    }
    auto runner = std::make_shared<RecordingProcessRunner>();
    if (row.appServerRuns) runner->script(exited(0, queueReceipt(messageID())));
    CodexVisibleConversationEngine visible(kCodexEngineIdentity, codexEndpoint(), runner,
                                           "/opt/codex/bin/codex", std::nullopt, kCodexIdentity,
                                           CodexVisibleConversationEngine::HostingDaemon{
                                               std::make_shared<CodexControlSocketClient>(row.reach), home});
    EXPECT_EQ(visible.invoke(requestWith(row.turnTime)), row.expected) << row.name;
    ASSERT_EQ(runner->requests.size(), row.appServerRuns ? 1u : 0u) << row.name;
    if (row.appServerRuns) {
      EXPECT_EQ(runner->requests[0].argv,
                (std::vector<std::string>{"/opt/codex/bin/codex", "app-server", "--stdio"}));
      EXPECT_EQ(runner->requests[0].standardInput, expectedQueueInput()) << row.name;
      EXPECT_GT(runner->requests[0].timeout, 0) << row.name;
      // What is left of the turn's time, within the queue's own limit.
      EXPECT_LE(runner->requests[0].timeout,
                std::min(row.turnTime, CodexVisibleConversationEngine::queueTimeoutSeconds))
          << row.name;
      if (row.turnTime < CodexVisibleConversationEngine::queueTimeoutSeconds) {
        EXPECT_LT(runner->requests[0].timeout, row.turnTime) << row.name << ": the daemon's wait is spent";
      }
    }
    if (daemon) {
      EXPECT_EQ(daemon->finish(), row.daemonReceived) << row.name;
    }
  }
}

// A stop that comes before anything of the message left: nothing was sent anywhere, and the message
// starts afresh later.
TEST_F(CodexVisibleEngineTest, AStopBeforeTheMessageLeftStartsNothing) {
  TemporaryDirectory scratch{"codex-queue-stop"};
  CodexControlSocketDouble daemon(scratch.path() / ".codex", CodexControlSocketDouble::Upgrade::proper,
                                  std::vector<CodexControlSocketDouble::Step>{});
  CodexVisibleConversationEngine visible(
      kCodexEngineIdentity, codexEndpoint(), runner_, "/opt/codex/bin/codex", std::nullopt, kCodexIdentity,
      CodexVisibleConversationEngine::HostingDaemon{std::make_shared<CodexControlSocketClient>(),
                                                    scratch.path() / ".codex"});
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(visible.invoke(requestWith(600), stopped.get_token()).kind,
            EngineInvocationOutcome::Case::notStarted);
  EXPECT_TRUE(runner_->requests.empty());
  EXPECT_TRUE(daemon.finish().empty());
}

TEST_F(CodexVisibleEngineTest, PromptWithoutJSONFormIsNotSent) {
  EXPECT_EQ(engine().invoke(requestWith(600, "broken \xC3")),
            EngineInvocationOutcome::indeterminate("codex queue request could not be encoded"));
  EXPECT_TRUE(runner_->requests.empty());
}

TEST(CodexVisibleReplyContextTest, ParsesTheLastUserMessageOfTheNewestTurn) {
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  const auto turn = [](const std::string& items) {
    return "{\"id\":2,\"result\":{\"data\":[{\"id\":\"turn-9\",\"items\":[" + items +
           "]}],\"nextCursor\":null}}";
  };
  const auto user = [](const std::string& id) {
    return "{\"type\":\"userMessage\",\"clientId\":\"" + id + "\"}";
  };
  const std::string agent = "{\"type\":\"agentMessage\",\"text\":\"ok\"}";
  struct Row {
    std::string output;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {turn(user(a) + "," + agent), a},
      {turn(user(a) + "," + user(b) + "," + agent + ",{\"type\":\"reasoning\"},{\"text\":\"untyped\"}"), b},
      {turn(user(a) + "," + user("22222222-2222-4222-8222-22222222222B")), std::nullopt},
      {turn(user(a) + ",{\"type\":\"userMessage\"}"), std::nullopt},
      {turn(user(a) + ",{\"type\":\"userMessage\",\"clientId\":\"2222222222224222822222222222222a\"}"),
       std::nullopt},
      {turn(""), std::nullopt},
      {turn(agent), std::nullopt},
      {"{\"id\":2,\"error\":{\"message\":\"busy\"}}\n" + turn(user(a)), a},
      {"{\"id\":2,\"error\":null,\"result\":{\"data\":[{\"items\":[" + user(b) + "]}]}}\n" + turn(user(a)),
       a},
      {"{\"id\":1,\"result\":{\"data\":[{\"items\":[" + user(b) + "]}]}}\n" + turn(user(a)), a},
      {"{\"id\":\"2\",\"result\":{\"data\":[{\"items\":[" + user(b) + "]}]}}", std::nullopt},
      {"{\"id\":2.9,\"result\":{\"data\":[{\"items\":[" + user(b) + "]}]}}", b},
      {"{\"id\":2,\"result\":{\"data\":[]}}\n" + turn(user(a)), a},
      {"{\"id\":2,\"result\":{\"data\":[{\"items\":[]},7]}}\n" + turn(user(a)), a},
      {"{\"id\":2,\"result\":{\"data\":[{\"items\":[" + user(b) + ",7]}]}}\n" + turn(user(a)), a},
      {"{\"id\":2,\"result\":[]}\n" + turn(user(a)), a},
      {"{\"id\":2,\"result\":{\"data\":[{\"items\":{}}]}}\n" + turn(user(a)), a},
      // The first line that passes decides, even when it names no user message.
      {turn(agent) + "\n" + turn(user(a)), std::nullopt},
      {"garbage\n\n[]\n" + turn(user(a)) + "\n", a},
      {"{\"id\": 2,\n \"result\": {\"data\": [{\"items\": [" + user(a) + "]}]}}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CodexVisibleReplyContext::parseCurrentMessageID(row.output), row.expected) << row.output;
  }
}

// The turns as Codex 0.171.0 lists them (summary view, newest first), measured: the turn that took a
// queued message names the message's stable id as its user message's client id; a prompt typed in the
// terminal carries an id of the terminal's own (a random UUID); the turn Codex starts after a restart
// of its daemon has no user message and names the turn it recovers as its root; every other turn is
// its own root.
struct ListedTurn {
  std::string id;
  std::string root;
  std::string status;
  std::optional<std::string> clientID;  // the user message's; none: the turn has no user message

  std::string json() const {
    std::string items;
    if (clientID) {
      items = "{\"clientId\":\"" + *clientID + "\",\"content\":[{\"text\":\"hola\",\"text_elements\":[],"
              "\"type\":\"text\"}],\"id\":\"u-" + id + "\",\"type\":\"userMessage\"},";
    }
    items += "{\"id\":\"msg-" + id + "\",\"text\":\"Hecho.\",\"type\":\"agentMessage\"}";
    return "{\"completedAt\":null,\"error\":null,\"id\":\"" + id + "\",\"items\":[" + items +
           "],\"itemsView\":\"summary\",\"rootTurnId\":\"" + root + "\",\"startedAt\":1797418372,\"status\":\"" +
           status + "\"}";
  }
};

std::string listing(const std::vector<ListedTurn>& newestFirst) {
  std::string data;
  for (const ListedTurn& turn : newestFirst) data += (data.empty() ? "" : ",") + turn.json();
  return "{\"id\":1,\"result\":{}}\n{\"id\":2,\"result\":{\"backwardsCursor\":null,\"data\":[" + data +
         "],\"nextCursor\":null}}\n";
}

// Which message a reply of the thread's newest turn answers: the message that turn took, the one a
// recovery turn recovers, or, for the person's next prompt, the one of the turn right before it; never a
// message another thread or an earlier turn took.
TEST(CodexVisibleReplyContextTest, TheNewestTurnAnswersItsOwnRecoveredOrJustInterruptedMessage) {
  const std::string m1 = "9b588619-de68-5209-a99f-875d2fd23d30";  // stable message ids (their version 5)
  const std::string m2 = "37523050-bfdf-5c71-9152-b6531f8fc10b";
  const std::string typed = "2a7cc3ec-715e-46ba-967b-9db04f893c79";  // the terminal's own ids
  const std::string typedAgain = "62a83951-602e-4013-bf94-2011a5d6f551";
  const auto isMessage = [&](std::string_view id) { return id == m1 || id == m2; };
  const ListedTurn earlier{"01a27e7b-1a23-7361-a4c3-207724f14ce4", "01a27e7b-1a23-7361-a4c3-207724f14ce4",
                           "completed", "6f9dc016-9171-4b8d-a74f-20850467dbd4"};
  const std::string messageTurn = "01a27e7b-cb16-7e91-a323-b6a863eed9ac";
  const ListedTurn cutByRestart{messageTurn, messageTurn, "interrupted", m1};
  const ListedTurn completedWithoutReply{messageTurn, messageTurn, "completed", m1};
  const ListedTurn recovery{"01a27e7d-0ab1-76f1-9885-66dcee7f8d55", messageTurn, "interrupted", std::nullopt};
  const ListedTurn recoveryEnded{"01a27e7c-5e10-76f1-9885-66dcee7f8d55", messageTurn, "completed", std::nullopt};
  const ListedTurn prompt{"01a27e87-a064-73e3-acac-31226d272cd3", "01a27e87-a064-73e3-acac-31226d272cd3",
                          "interrupted", typed};
  const ListedTurn promptBefore{"01a27e87-0001-73e3-acac-31226d272cd3", "01a27e87-0001-73e3-acac-31226d272cd3",
                                "completed", typedAgain};
  const ListedTurn secondMessage{"01a27e88-0002-73e3-acac-31226d272cd3", "01a27e88-0002-73e3-acac-31226d272cd3",
                                 "interrupted", m2};
  // A turn with no user message that is its own root (no recovery), and a recovery of a turn that took
  // a person's prompt.
  const ListedTurn ownRootOnly{"01a27e89-0003-73e3-acac-31226d272cd3", "01a27e89-0003-73e3-acac-31226d272cd3",
                               "interrupted", std::nullopt};
  const ListedTurn recoversAPrompt{"01a27e89-0004-73e3-acac-31226d272cd3", promptBefore.id, "interrupted",
                                   std::nullopt};
  struct Row {
    const char* name;
    std::vector<ListedTurn> turns;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"the message's own turn", {cutByRestart, earlier}, m1},
      {"Codex's recovery turn after a daemon restart, its root the message's turn", {recovery, cutByRestart, earlier},
       m1},
      {"a second recovery of the same turn", {recovery, recoveryEnded, cutByRestart}, m1},
      {"the person's next prompt after the message's interrupted turn", {prompt, cutByRestart, earlier}, m1},
      {"the person's next prompt after the message's turn completed without its reply", {prompt, completedWithoutReply},
       m1},
      {"the person's next prompt after a recovery of the message's turn", {prompt, recoveryEnded, cutByRestart}, m1},
      {"an unrelated later turn: a prompt after another prompt", {prompt, promptBefore, cutByRestart}, std::nullopt},
      {"a later message's own turn after the interrupted one", {secondMessage, cutByRestart}, m2},
      {"the person's prompt after the later message's turn", {prompt, secondMessage, cutByRestart}, m2},
      {"a recovery whose root is not in this thread's listing", {recovery, earlier}, std::nullopt},
      {"a recovery of a turn that took a prompt", {recoversAPrompt, promptBefore, cutByRestart}, std::nullopt},
      {"a turn with no user message that recovers nothing", {ownRootOnly, cutByRestart}, std::nullopt},
      {"a different thread: its own prompts only", {prompt, promptBefore}, std::nullopt},
      {"a prompt with no turn before it", {prompt}, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CodexVisibleReplyContext::parseCurrentMessageID(listing(row.turns), isMessage), row.expected)
        << row.name;
  }
  // Without a way to tell prompts from messages, every client id is a message's, as before.
  EXPECT_EQ(CodexVisibleReplyContext::parseCurrentMessageID(listing({prompt, cutByRestart})), typed);
  EXPECT_EQ(CodexVisibleReplyContext::parseCurrentMessageID(listing({recovery, cutByRestart})), m1);
  // A turn before the prompt whose user message has no usable client id answers nothing.
  ListedTurn malformed = cutByRestart;
  malformed.clientID = "9B588619-DE68-5209-A99F-875D2FD23D30";
  EXPECT_EQ(CodexVisibleReplyContext::parseCurrentMessageID(listing({prompt, malformed}), isMessage), std::nullopt);
}

// A person's prompt is told from a message by the node's ledger: a message is the stable id of one of
// its entries.
TEST(CodexVisibleReplyContextTest, TheLedgerTellsMessagesFromPrompts) {
  TemporaryDirectory temp;
  auto ledger = std::make_shared<InvocationLedger>(temp.path() / "invocations");
  const std::string key(64, 'c');
  ledger->importEvent(ImportedEventRecord{"event-1", key, "dizevu-1"}, DizevuSessionIdentity{"session-1", "ai-1", "device-1"},
                      kCodexEngineIdentity);
  const auto isMessage = CodexVisibleReplyContext::ledgerMessages(ledger);
  EXPECT_TRUE(isMessage(InvocationIdentity::stableMessageID(key).lowercaseString()));
  EXPECT_FALSE(isMessage(InvocationIdentity::stableMessageID(std::string(64, 'd')).lowercaseString()));
  EXPECT_FALSE(isMessage("2a7cc3ec-715e-46ba-967b-9db04f893c79"));
}

TEST(CodexVisibleReplyContextTest, ListsTheNewestTurnOnlyForACanonicalConversationID) {
  RecordingProcessRunner runner;
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string answer =
      "{\"id\":2,\"result\":{\"data\":[{\"items\":[{\"type\":\"userMessage\",\"clientId\":\"" + a +
      "\"}]}]}}\n";
  std::string upper = kThread;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(CodexVisibleReplyContext::currentMessageID(runner, "codex", kCodexIdentity, upper, 15),
            std::nullopt);
  EXPECT_EQ(CodexVisibleReplyContext::currentMessageID(runner, "codex", kCodexIdentity, "thread-7", 15),
            std::nullopt);
  EXPECT_TRUE(runner.requests.empty());

  runner.script(exited(0, answer));
  EXPECT_EQ(CodexVisibleReplyContext::currentMessageID(runner, "codex", kCodexIdentity, kThread, 15), a);
  const ProcessRequest expected{
      .argv = {"codex", "app-server", "--stdio"},
      .timeout = 15,
      .standardInput = kHandshake +
                       "{\"id\":2,\"method\":\"thread/turns/list\",\"params\":{\"itemsView\":\"summary\","
                       "\"limit\":10,\"sortDirection\":\"desc\",\"threadId\":\"" +
                       std::string(kThread) + "\"}}\n",
      .closeStandardInputAfterOutputContains = "\"id\":2",
      .expectedCodeIdentity = kCodexIdentity};
  EXPECT_EQ(runner.requests.at(0), expected);

  runner.script(exited(1, answer));
  runner.script(exited(0, answer, false));
  runner.script(failure(ProcessRunnerFailure::timedOut()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CodexVisibleReplyContext::currentMessageID(runner, "codex", std::nullopt, kThread, 15),
              std::nullopt);
  }
}

// Against a real child: a "codex" script that records what it was given and answers like the
// application server.
class CodexAppServerScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(temp_.path() / "bin"); }

  fs::path script(const std::string& answer, const std::string& afterAnswer =
                                                 "cat > \"$rec/after\"\n"
                                                 "echo closed > \"$rec/closed\"\n") {
    const fs::path path = temp_.path() / "bin" / "codex";
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n"
        << "rec='" << temp_.path().string() << "'\n"
        << "if [ \"$1\" = \"--version\" ]; then echo 'codex-cli 0.171.0'; exit 0; fi\n"
        << "printf '%s\\n' \"$@\" > \"$rec/argv\"\n"
        << "IFS= read -r one; IFS= read -r two; IFS= read -r three\n"
        << "printf '%s\\n%s\\n%s\\n' \"$one\" \"$two\" \"$three\" > \"$rec/stdin\"\n"
        << "cat <<'ANSWER'\n"
        << answer << "\nANSWER\n"
        << afterAnswer;
    out.close();
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string recorded(const std::string& name) const {
    std::ifstream in(temp_.path() / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  CodexVisibleConversationEngine engine(const fs::path& codex) {
    return CodexVisibleConversationEngine(kCodexEngineIdentity, codexEndpoint(), runner_, codex.string(), "codex-cli 0.171.0",
                                          kCodexIdentity);
  }

  TemporaryDirectory temp_;
  // The product's graces: a stopped fake counts as gone, and an ended one's output is read whole,
  // however late a loaded machine schedules them. The fake ends on SIGTERM, so they cost no time.
  std::shared_ptr<CorvaneProcessRunner::RealProcessRunner> runner_ =
      std::make_shared<CorvaneProcessRunner::RealProcessRunner>(
          CorvaneProcessRunner::RealProcessRunner::Configuration::standard());
};

TEST_F(CodexAppServerScriptTest, QueueExchangeEndsOnceRequestTwoIsAnswered) {
  const fs::path codex =
      script("{\"id\":1,\"result\":{\"userAgent\":\"codex\"}}\n{\"method\":\"thread/status\"}\n" +
             queueReceipt(messageID()));
  auto visible = engine(codex);
  ASSERT_EQ(visible.preflight(requestWith(600)), EnginePreflight::ready());
  // The script reads on until its input ends: only closing it after the answer lets it finish.
  EXPECT_EQ(visible.invoke(requestWith(600)), handedOver());
  EXPECT_EQ(recorded("argv"), "app-server\n--stdio\n");
  EXPECT_EQ(recorded("stdin"), expectedQueueInput());
  EXPECT_EQ(recorded("after"), "");
  EXPECT_EQ(recorded("closed"), "closed\n");
}

TEST_F(CodexAppServerScriptTest, PrettyPrintedAnswerRunsIntoTheTimeOutAndParksTheTurn) {
  const fs::path codex = script(
      "{\"id\": 2, \"result\": {\"queuedSubmission\": {\"clientUserMessageId\": \"" + messageID() + "\"}}}");
  auto visible = std::make_shared<CodexVisibleConversationEngine>(engine(codex));
  auto ledger = std::make_shared<InvocationLedger>(temp_.path() / "invocations");
  // The turn's time limit also bounds its version probe, and the fake has to answer that probe and
  // read the request before the limit ends the turn: it is the product's probe limit, so that a
  // loaded machine's slow start of the fake does not fail the preflight or leave its input unread.
  const double turnTimeout = CodexVisibleConversationEngine::versionTimeoutSeconds;
  BackgroundSessionRunner turns(ledger, visible, DizevuSessionIdentity{"session-1", "ai-1", "device-1"}, turnTimeout,
                                {"codex-visible-conversation"}, nullptr, [](std::string_view reason) {
                                  return reason != "linked conversation is busy";
                                });
  const std::string key(64, 'a');
  const DeliveryOutcome outcome = turns.deliver(ImportedEventRecord{"event-1", key, "dizevu-1"}, kPrompt);
  EXPECT_EQ(outcome.disposition, DeliveryDisposition::parkedAmbiguous());
  EXPECT_EQ(ledger->state(key), "AMBIGUOUS");
  EXPECT_EQ(recorded("stdin"), expectedQueueInput());
  EXPECT_EQ(recorded("closed"), "") << "the input was never closed";

  EXPECT_EQ(visible->invoke(requestWith(1)),
            EngineInvocationOutcome::indeterminate("codex task queue was interrupted"));
}

TEST_F(CodexAppServerScriptTest, ReplyContextReadsTheTaskThroughTheServer) {
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const fs::path codex = script(
      "{\"id\":1,\"result\":{}}\n{\"id\":2,\"result\":{\"data\":[{\"items\":["
      "{\"type\":\"userMessage\",\"clientId\":\"" +
      a + "\"},{\"type\":\"agentMessage\"}]}]}}");
  EXPECT_EQ(CodexVisibleReplyContext::currentMessageID(*runner_, codex.string(), kCodexIdentity, kThread, 15),
            a);
  EXPECT_EQ(recorded("stdin"), *CodexVisibleReplyContext::turnsListInput(kThread));

  // A file that is not a trusted one of the Codex profile never starts.
  ::chmod(codex.c_str(), 0777);
  EXPECT_EQ(CodexVisibleReplyContext::currentMessageID(*runner_, codex.string(), kCodexIdentity, kThread, 15),
            std::nullopt);
  EXPECT_EQ(engine(codex).preflight(requestWith(600)),
            EnginePreflight::unavailable("signed codex app-server is unavailable"));
}

}  // namespace
}  // namespace RadedazAvu
