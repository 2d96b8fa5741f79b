#include "RadedazAvu/CodexControlSocketClient.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "CodexControlSocketDouble.hpp"
#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace RadedazAvu {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using CorvaneProcessRunner::UniqueFd;

constexpr const char* controlThread = "01a27951-d692-70e3-b31b-cb6f1ac48765";

// Answers as Codex 0.171.0's daemon gave them (the tool lists cut short).
const std::string tuiServers =
    R"({"id":2,"result":{"data":[{"name":"corvane","environmentId":null,"runtimeStatus":"connected","pluginId":null,)"
    R"("httpOrigin":null,"tools":{}},{"name":"codex_tui","environmentId":null,"runtimeStatus":"connected",)"
    R"("pluginId":null,"httpOrigin":"http://127.0.0.1:39969","serverInfo":{"name":"rmcp","version":"3.6.0"},)"
    R"("tools":{}}],"nextCursor":null}})";
std::string threadRead(const std::string& status) {
  return R"({"id":3,"result":{"thread":{"id":")" + std::string(controlThread) + R"(","status":)" + status +
         R"(,"originator":"codex-tui","source":"vscode","turns":[]},"readState":null}})";
}

// A thread's approval policy is read from the daemon's answer to "thread/resume" of the loaded thread,
// the reply tool's approval mode from its configuration ("config/read"), as Codex 0.171.0 answered
// them (cut short).
TEST(CodexControlSocketClientTest, TheThreadsApprovalPolicyAndTheReplyToolsApprovalAreRead) {
  const auto resumed = [](const std::string& policy) {
    return R"({"id":2,"result":{"thread":{"id":")" + std::string(controlThread) +
           R"(","status":{"type":"idle"}},"model":"stand-in","cwd":"/tmp/work","approvalPolicy":)" + policy +
           R"(,"approvalsReviewer":"user","sandbox":{"type":"readOnly","networkAccess":false}}})";
  };
  const auto configured = [](const std::string& corvane) {
    return R"({"id":3,"result":{"config":{"model":"stand-in","approval_policy":null,"mcp_servers":{"corvane":)" +
           corvane + R"(}},"origins":{}}})";
  };
  const std::string plain = R"({"command":"/opt/corvane","args":["--mcp-stdio"],"enabled":true})";
  struct Row {
    const char* name;
    std::vector<std::string> messages;
    std::optional<CodexThreadApprovals> approvals;
  };
  const std::vector<Row> rows = {
      {"Codex's default", {resumed(R"("on-request")"), configured(plain)},
       CodexThreadApprovals{.approvalPolicy = "on-request"}},
      {"never", {configured(plain), resumed(R"("never")")}, CodexThreadApprovals{.approvalPolicy = "never"}},
      {"the server's tools approved",
       {resumed(R"("never")"), configured(R"({"command":"/opt/corvane","default_tools_approval_mode":"approve"})")},
       CodexThreadApprovals{.approvalPolicy = "never", .replyApprovalMode = "approve"}},
      {"the reply tool's own mode wins over the server's",
       {resumed(R"("never")"),
        configured(R"({"default_tools_approval_mode":"approve","tools":{"corvane.message.reply":)"
                   R"({"approval_mode":"prompt"}}})")},
       CodexThreadApprovals{.approvalPolicy = "never", .replyApprovalMode = "prompt"}},
      {"another tool's mode says nothing of the reply",
       {resumed(R"("never")"), configured(R"({"tools":{"corvane.message.send":{"approval_mode":"approve"}}})")},
       CodexThreadApprovals{.approvalPolicy = "never"}},
      {"a finer-grained policy",
       {resumed(R"({"granular":{"mcp_elicitations":true,"rules":true,"sandbox_approval":true}})"), configured(plain)},
       CodexThreadApprovals{}},
      {"no corvane server configured",
       {resumed(R"("never")"), R"({"id":3,"result":{"config":{"mcp_servers":{}}}})"},
       CodexThreadApprovals{.approvalPolicy = "never"}},
      {"the thread is not loaded (no rollout)",
       {R"({"id":2,"error":{"code":-32600,"message":"no rollout found for thread id x"}})", configured(plain)},
       std::nullopt},
      {"the configuration cannot be read", {resumed(R"("never")"), R"({"id":3,"error":{"code":-32603}})"},
       std::nullopt},
      {"the configuration answer is no object", {resumed(R"("never")"), R"({"id":3,"result":[]})"}, std::nullopt},
      {"only one answer", {resumed(R"("never")")}, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CodexControlSocketClient::approvalsFrom(row.messages), row.approvals) << row.name;
  }
  const auto sent = CodexControlSocketClient::approvalRequests(controlThread);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(json::parse(sent[2]),
            json::parse(R"({"id":2,"method":"thread/resume","params":{"threadId":")" + std::string(controlThread) +
                        R"("}})"));
  EXPECT_EQ(json::parse(sent[3]), json::parse(R"({"id":3,"method":"config/read","params":{}})"));
}

TEST(CodexControlSocketClientTest, TheTerminalsOriginAndAnApprovalAreReadFromTheTwoAnswers) {
  const std::string notification =
      R"({"method":"remoteControl/status/changed","params":{"status":"disabled"},"emittedAtMs":1797331746486})";
  const std::string initialized = R"({"id":1,"result":{"userAgent":"codex-tui/0.171.0","codexHome":"/h/.codex"}})";
  struct Row {
    const char* name;
    std::vector<std::string> messages;
    std::optional<CodexDaemonThreadStatus> status;
  };
  const std::vector<Row> rows = {
      {"an idle thread and its terminal",
       {initialized, notification, threadRead(R"({"type":"idle"})"), tuiServers},
       CodexDaemonThreadStatus{.terminalOrigin = "http://127.0.0.1:39969", .idle = true}},
      {"a turn running",
       {tuiServers, threadRead(R"({"type":"active","activeFlags":[]})")},
       CodexDaemonThreadStatus{.terminalOrigin = "http://127.0.0.1:39969", .active = true}},
      {"a turn waiting on an approval",
       {tuiServers, threadRead(R"({"type":"active","activeFlags":["waitingOnApproval"]})")},
       CodexDaemonThreadStatus{.terminalOrigin = "http://127.0.0.1:39969", .waitingOnApproval = true, .active = true}},
      {"a turn waiting on the person's input only",
       {tuiServers, threadRead(R"({"type":"active","activeFlags":["waitingOnUserInput"]})")},
       CodexDaemonThreadStatus{.terminalOrigin = "http://127.0.0.1:39969", .active = true}},
      {"no terminal's server",
       {R"({"id":2,"result":{"data":[{"name":"corvane","httpOrigin":null}],"nextCursor":null}})",
        threadRead(R"({"type":"idle"})")},
       CodexDaemonThreadStatus{.terminalOrigin = std::nullopt, .idle = true, .namesNoTerminal = true}},
      // As Codex 0.171.0 answered for a thread its daemon took up after `codex app-server daemon
      // restart`, its terminal reconnected: no "codex_tui" entry; and for a new thread's title.
      {"a person's thread taken up by the daemon",
       {R"({"id":2,"result":{"data":[{"name":"probe","runtimeStatus":"connected","httpOrigin":null}]}})",
        R"({"id":3,"result":{"thread":{"id":"x","ephemeral":false,"threadSource":"user","status":{"type":"active","activeFlags":["waitingOnApproval"]}}}})"},
       CodexDaemonThreadStatus{
           .waitingOnApproval = true, .active = true, .namesNoTerminal = true, .personsThread = true}},
      {"a title's thread",
       {R"({"id":2,"result":{"data":[{"name":"probe","runtimeStatus":"disabled","httpOrigin":null}]}})",
        R"({"id":3,"result":{"thread":{"ephemeral":true,"path":null,"threadSource":"thread_title","status":{"type":"idle"}}}})"},
       CodexDaemonThreadStatus{.idle = true, .namesNoTerminal = true}},
      {"a terminal's server whose origin is no text",
       {R"({"id":2,"result":{"data":[{"name":"codex_tui","httpOrigin":null}]}})",
        R"({"id":3,"result":{"thread":{"threadSource":"user","status":{"type":"idle"}}}})"},
       CodexDaemonThreadStatus{.idle = true, .personsThread = true}},
      {"a thread the daemon does not host",
       {R"({"id":2,"error":{"code":-32600,"message":"thread not found"}})",
        R"({"id":3,"error":{"code":-32600,"message":"thread not loaded"}})"},
       CodexDaemonThreadStatus{}},
      {"a thread no longer loaded", {tuiServers, threadRead(R"({"type":"notLoaded"})")},
       CodexDaemonThreadStatus{.terminalOrigin = "http://127.0.0.1:39969"}},
      {"answers of odd shapes",
       {R"({"id":2,"result":[1,2]})", R"({"id":3,"result":{"thread":{"status":"active"}}})"},
       CodexDaemonThreadStatus{}},
      {"the thread's start date",
       {tuiServers, R"({"id":3,"result":{"thread":{"id":"x","createdAt":1797331700,"status":{"type":"idle"}}}})"},
       CodexDaemonThreadStatus{.terminalOrigin = "http://127.0.0.1:39969", .idle = true, .createdAt = 1797331700}},
      {"the thread's start and last write",
       {tuiServers,
        R"({"id":3,"result":{"thread":{"createdAt":1797331700,"updatedAt":1797331900,"status":{"type":"idle"}}}})"},
       CodexDaemonThreadStatus{.terminalOrigin = "http://127.0.0.1:39969",
                               .idle = true,
                               .createdAt = 1797331700,
                               .updatedAt = 1797331900}},
      {"a start date that is no whole number of seconds",
       {tuiServers, R"({"id":3,"result":{"thread":{"createdAt":"1797331700","status":{"type":"idle"}}}})",
        R"({"id":3,"result":{"thread":{"createdAt":1797331700.5,"status":{"type":"idle"}}}})"},
       CodexDaemonThreadStatus{.terminalOrigin = "http://127.0.0.1:39969", .idle = true}},
      {"the thread's status is missing", {tuiServers}, std::nullopt},
      {"nothing but the greeting", {initialized, "not json"}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(CodexControlSocketClient::statusFrom(row.messages), row.status) << row.name;

  const auto sent = CodexControlSocketClient::requests(controlThread);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(json::parse(sent[0]),
            json::parse(R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
                        R"("clientInfo":{"name":"corvane-next","title":"Corvane Zedi","version":"1"}}})"));
  EXPECT_EQ(json::parse(sent[1]), json::parse(R"({"method":"initialized"})"));
  EXPECT_EQ(json::parse(sent[2]), json::parse(R"({"id":2,"method":"mcpServerStatus/list","params":{"threadId":")" +
                                              std::string(controlThread) + R"(","detail":"toolsAndAuthOnly"}})"));
  EXPECT_EQ(json::parse(sent[3]),
            json::parse(R"({"id":3,"method":"thread/read","params":{"threadId":")" + std::string(controlThread) + "\"}}"));
}

using ControlSocketDouble = CodexControlSocketDouble;

// The client over a real Unix socket: the upgrade is checked, a ping is answered on the way, a
// message in two fragments is joined, and anything short of both answers is no answer.
TEST(CodexControlSocketClientTest, TheDaemonIsAskedOverItsControlSocket) {
  using Double = ControlSocketDouble;
  const std::string waiting = threadRead(R"({"type":"active","activeFlags":["waitingOnApproval"]})");
  {
    CorvaneTesting::TemporaryDirectory scratch{"control"};
    Double daemon(scratch / ".codex", Double::Upgrade::proper,
                  {Double::frame(0x81, R"({"id":1,"result":{}})"), Double::frame(0x89, "are you there"),
                   Double::frame(0x01, tuiServers.substr(0, 40)), Double::frame(0x80, tuiServers.substr(40)),
                   Double::frame(0x81, waiting)});
    const auto status = CodexControlSocketClient().threadStatus(scratch / ".codex", controlThread);
    EXPECT_EQ(status, (CodexDaemonThreadStatus{
                          .terminalOrigin = "http://127.0.0.1:39969", .waitingOnApproval = true, .active = true}));
    // The daemon waits for the next frame or the end; the client has gone by now.
  }
  for (const auto upgrade : {Double::Upgrade::wrongProof, Double::Upgrade::refused}) {
    CorvaneTesting::TemporaryDirectory scratch{"control-refused"};
    Double daemon(scratch / ".codex", upgrade, std::vector<std::string>{});
    EXPECT_EQ(CodexControlSocketClient().threadStatus(scratch / ".codex", controlThread), std::nullopt);
  }
  {
    // The daemon closes before the thread's status: no answer.
    CorvaneTesting::TemporaryDirectory scratch{"control-closed"};
    Double daemon(scratch / ".codex", Double::Upgrade::proper,
                  {Double::frame(0x81, tuiServers), Double::frame(0x88, "")});
    EXPECT_EQ(CodexControlSocketClient().threadStatus(scratch / ".codex", controlThread), std::nullopt);
  }
  {
    // A daemon that never answers: none once the time is up.
    CorvaneTesting::TemporaryDirectory scratch{"control-silent"};
    Double daemon(scratch / ".codex", Double::Upgrade::proper, std::vector<std::string>{});
    EXPECT_EQ(CodexControlSocketClient(std::chrono::milliseconds(300)).threadStatus(scratch / ".codex", controlThread),
              std::nullopt);
  }
  // No daemon at all.
  CorvaneTesting::TemporaryDirectory scratch{"control-none"};
  EXPECT_EQ(CodexControlSocketClient().threadStatus(scratch / ".codex", controlThread), std::nullopt);
}

// The threads the daemon keeps loaded, as Codex 0.171.0 answered after `/new` (the old thread, the
// new one, a title's): all of them in one answer, or none at all.
TEST(CodexControlSocketClientTest, TheLoadedThreadsComeInOneAnswer) {
  const std::string loaded =
      R"({"id":2,"result":{"data":["01a27ac9-5279-78c3-9519-8c724ed122da","01a27ac9-9c3c-7652-bfbf-70400b5c674c",)"
      R"("01a27ac9-7cf2-7bf3-bc3f-500dd489cad9"],"nextCursor":null}})";
  using Threads = std::optional<std::vector<std::string>>;
  const Threads all = std::vector<std::string>{"01a27ac9-5279-78c3-9519-8c724ed122da",
                                               "01a27ac9-9c3c-7652-bfbf-70400b5c674c",
                                               "01a27ac9-7cf2-7bf3-bc3f-500dd489cad9"};
  struct Row {
    const char* name;
    std::vector<std::string> messages;
    Threads threads;
  };
  const std::vector<Row> rows = {
      {"every loaded thread", {R"({"id":1,"result":{}})", loaded}, all},
      {"none loaded", {R"({"id":2,"result":{"data":[]}})"}, std::vector<std::string>{}},
      {"a further page", {R"({"id":2,"result":{"data":["a"],"nextCursor":"c2"}})"}, std::nullopt},
      {"an id that is no text", {R"({"id":2,"result":{"data":["a",7],"nextCursor":null}})"}, std::nullopt},
      {"an error", {R"({"id":2,"error":{"code":-32601,"message":"unknown method"}})"}, std::nullopt},
      {"no answer", {R"({"id":1,"result":{}})"}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(CodexControlSocketClient::loadedFrom(row.messages), row.threads) << row.name;

  const auto sent = CodexControlSocketClient::loadedRequests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], CodexControlSocketClient::requests(controlThread)[0]);
  EXPECT_EQ(json::parse(sent[1]), json::parse(R"({"method":"initialized"})"));
  EXPECT_EQ(json::parse(sent[2]), json::parse(R"({"id":2,"method":"thread/loaded/list","params":{}})"));

  CorvaneTesting::TemporaryDirectory scratch{"control-loaded"};
  ControlSocketDouble daemon(scratch / ".codex", ControlSocketDouble::Upgrade::proper,
                             {ControlSocketDouble::frame(0x81, R"({"id":1,"result":{}})"),
                              ControlSocketDouble::frame(0x81, loaded)},
                             3);
  EXPECT_EQ(CodexControlSocketClient().loadedThreads(scratch / ".codex"), all);
}

// A daemon that listens but never accepts (stopped, hung) keeps each connection in its backlog; once
// that is full, a connect waits for room. Each question still ends by its deadline.
TEST(CodexControlSocketClientTest, ADaemonThatNeverAcceptsCostsAQuestionItsDeadlineOnly) {
  CorvaneTesting::TemporaryDirectory scratch{"control-backlog"};
  const fs::path home = scratch / ".codex";
  fs::create_directories(home / "app-server-control");
  const std::string path = (home / "app-server-control" / "app-server-control.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // The backlog filled, as earlier questions leave it.
  std::vector<UniqueFd> waiting;
  while (true) {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    waiting.push_back(std::move(client));
    ASSERT_LT(waiting.size(), 64u);
  }

  auto asked = std::async(std::launch::async, [&] {
    std::vector<std::optional<CodexDaemonThreadStatus>> answers;
    for (int question = 0; question < 3; ++question) {
      answers.push_back(CodexControlSocketClient(std::chrono::milliseconds(200)).threadStatus(home, controlThread));
    }
    return answers;
  });
  // Far beyond three deadlines: a question that waits for room never comes back by itself.
  const bool answered = asked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!answered) listener = UniqueFd();  // lets a waiting connect fail, so the test ends
  ASSERT_TRUE(answered) << "a question waited for the backlog";
  EXPECT_EQ(asked.get(), (std::vector<std::optional<CodexDaemonThreadStatus>>(3)));
}

// The exchange a message is queued with: "initialize", "initialized", request 2 (as the visible Codex
// engine sends it), and what Codex 0.171.0's daemon answered on its control socket.
const std::vector<std::string> daemonQueueExchange = {
    R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
    R"("clientInfo":{"name":"corvane-next","title":"Corvane Zedi","version":"1"}}})",
    R"({"method":"initialized"})",
    R"({"id":2,"method":"thread/queue/add","params":{"clientUserMessageId":"9b588619-de68-5209-a99f-875d2fd23d30",)"
    R"("input":[{"text":"hola","type":"text"}],"threadId":"01a27951-d692-70e3-b31b-cb6f1ac48765"}})"};
const std::string daemonGreeting =
    R"({"id":1,"result":{"userAgent":"codex-tui/0.171.0","codexHome":"/h/.codex","platformFamily":"unix",)"
    R"("platformOs":"linux"}})";
const std::string daemonNotice =
    R"({"method":"remoteControl/status/changed","params":{"status":"disabled","serverName":"vm"},"emittedAtMs":1})";
const std::string daemonQueueReceipt =
    R"({"id":2,"result":{"queuedSubmission":{"id":"01a2868b-0a96-7f13-93ee-d8dcdebd3d59","input":[{"type":"text",)"
    R"("text":"hola","text_elements":[]}],"clientUserMessageId":"9b588619-de68-5209-a99f-875d2fd23d30",)"
    R"("responsesapiClientMetadata":null}}})";

// A request handed to the daemon: "initialize" alone first, the rest once it is answered, and the
// request's own answer back past the notifications that come unasked and a request of the daemon's own
// that carries the same id.
TEST(CodexControlSocketClientTest, ARequestGoesAfterTheGreetingAndItsAnswerComesBack) {
  using Step = CodexControlSocketDouble::Step;
  CorvaneTesting::TemporaryDirectory scratch{"control-queue"};
  CodexControlSocketDouble daemon(
      scratch / ".codex", CodexControlSocketDouble::Upgrade::proper,
      std::vector<Step>{
          {1, {CodexControlSocketDouble::text(daemonGreeting), CodexControlSocketDouble::text(daemonNotice)}},
          {3,
           {CodexControlSocketDouble::text(R"({"id":2,"method":"item/tool/requestUserInput","params":{}})"),
            CodexControlSocketDouble::text(R"({"id":7,"result":{}})"),
            CodexControlSocketDouble::text(daemonQueueReceipt)}}});
  EXPECT_EQ(CodexControlSocketClient().request(scratch / ".codex", daemonQueueExchange,
                                               std::chrono::seconds(30), {}),
            (CodexDaemonRequest{CodexDaemonRequest::Case::answered, daemonQueueReceipt}));
  EXPECT_EQ(daemon.finish(), daemonQueueExchange);
}

// Nothing of the request leaves until the daemon has answered its greeting: up to then the request was
// not sent, and the caller may take another road. Once it may have left, no answer is an unknown
// outcome, since the daemon acts on a request it has read, answered or not.
TEST(CodexControlSocketClientTest, ARequestIsNotSentUntilTheDaemonAnsweredAndUnknownOnceItMayHaveLeft) {
  using Double = CodexControlSocketDouble;
  using Step = Double::Step;
  using Case = CodexDaemonRequest::Case;
  const std::vector<std::string> daemonGreetingOnly = {daemonQueueExchange.front()};
  // A wait that is meant to run out is short; every other one is long enough for any machine's load.
  using std::chrono::milliseconds;
  static constexpr milliseconds runsOut(300);
  static constexpr milliseconds ample(30000);
  struct Row {
    const char* name;
    Double::Upgrade upgrade;
    std::vector<Step> steps;
    Case expected;
    std::vector<std::string> received;  // by the daemon
    milliseconds reach = ample;         // the client's time to reach the daemon (its greeting answered)
    milliseconds limit = ample;         // the request's whole time
  };
  const std::vector<Row> rows = {
      {"the upgrade refused", Double::Upgrade::refused, {}, Case::notSent, {}},
      {"the upgrade's proof wrong", Double::Upgrade::wrongProof, {}, Case::notSent, {}},
      {"the greeting refused",
       Double::Upgrade::proper,
       {{1, {Double::text(R"({"id":1,"error":{"code":-32600,"message":"Already initialized"}})")}}},
       Case::notSent,
       daemonGreetingOnly},
      {"the greeting unanswered in time",
       Double::Upgrade::proper,
       {{1, {}}},
       Case::notSent,
       daemonGreetingOnly,
       runsOut},
      {"the greeting unanswered, the connection closed",
       Double::Upgrade::proper,
       {{1, {}, true}},
       Case::notSent,
       daemonGreetingOnly},
      {"the request read, the connection closed",
       Double::Upgrade::proper,
       {{1, {Double::text(daemonGreeting)}}, {3, {}, true}},
       Case::unknown,
       daemonQueueExchange},
      {"the request read, a close frame",
       Double::Upgrade::proper,
       {{1, {Double::text(daemonGreeting)}}, {3, {Double::frame(0x88, "")}}},
       Case::unknown,
       daemonQueueExchange},
      {"the request unanswered in time",
       Double::Upgrade::proper,
       {{1, {Double::text(daemonGreeting)}}, {3, {}}},
       Case::unknown,
       daemonQueueExchange,
       ample,
       milliseconds(2000)},
      {"only another request answered",
       Double::Upgrade::proper,
       {{1, {Double::text(daemonGreeting)}},
        {3, {Double::text(R"({"id":3,"result":{}})"), Double::text(daemonNotice)}}},
       Case::unknown,
       daemonQueueExchange,
       ample,
       milliseconds(2000)},
  };
  for (const Row& row : rows) {
    CorvaneTesting::TemporaryDirectory scratch{"control-queue-row"};
    Double daemon(scratch / ".codex", row.upgrade, row.steps);
    const auto outcome =
        CodexControlSocketClient(row.reach).request(scratch / ".codex", daemonQueueExchange, row.limit, {});
    EXPECT_EQ(outcome.kind, row.expected) << row.name;
    EXPECT_EQ(daemon.finish(), row.received) << row.name;
  }

  // No daemon at all: no folder, and a socket whose daemon was killed (no one listens on it).
  CorvaneTesting::TemporaryDirectory scratch{"control-queue-none"};
  EXPECT_EQ(CodexControlSocketClient().request(scratch / ".codex", daemonQueueExchange,
                                               std::chrono::seconds(30), {}),
            CodexDaemonRequest{});
  const fs::path home = scratch / ".codex";
  CodexControlSocketDouble::listenerAtControlPath(home);  // closed at once: the daemon was killed
  ASSERT_TRUE(fs::is_socket(home / "app-server-control" / "app-server-control.sock"));
  EXPECT_EQ(CodexControlSocketClient().request(home, daemonQueueExchange, std::chrono::seconds(30), {}),
            CodexDaemonRequest{});
}

// A control socket whose listener is another user's (one who created the folder Codex's link points
// into, after /tmp was emptied): nothing is sent to it, not even the upgrade, and a request to it was
// not sent. The client is told another user is its own, so that the daemon double runs as someone
// else to it.
TEST(CodexControlSocketClientTest, AListenerOfAnotherUserIsSentNothing) {
  using Double = CodexControlSocketDouble;
  const uid_t someoneElse = ::geteuid() + 1;
  {
    CorvaneTesting::TemporaryDirectory scratch{"control-other-request"};
    Double daemon(scratch / ".codex", Double::Upgrade::proper,
                  std::vector<Double::Step>{{1, {Double::text(daemonGreeting)}}, {3, {Double::text(daemonQueueReceipt)}}});
    EXPECT_EQ(CodexControlSocketClient(std::chrono::seconds(10), someoneElse)
                  .request(scratch / ".codex", daemonQueueExchange, std::chrono::seconds(30), {}),
              CodexDaemonRequest{});
    EXPECT_TRUE(daemon.finish().empty());
  }
  {
    CorvaneTesting::TemporaryDirectory scratch{"control-other-status"};
    Double daemon(scratch / ".codex", Double::Upgrade::proper,
                  {Double::text(R"({"id":1,"result":{}})"), Double::text(tuiServers),
                   Double::text(threadRead(R"({"type":"idle"})"))});
    EXPECT_EQ(CodexControlSocketClient(std::chrono::seconds(10), someoneElse).threadStatus(scratch / ".codex", controlThread),
              std::nullopt);
    EXPECT_TRUE(daemon.finish().empty());
  }
  // The same daemon, the client's own: answered.
  CorvaneTesting::TemporaryDirectory scratch{"control-own"};
  Double daemon(scratch / ".codex", Double::Upgrade::proper,
                std::vector<Double::Step>{{1, {Double::text(daemonGreeting)}}, {3, {Double::text(daemonQueueReceipt)}}});
  EXPECT_EQ(CodexControlSocketClient().request(scratch / ".codex", daemonQueueExchange, std::chrono::seconds(30), {}).kind,
            CodexDaemonRequest::Case::answered);
}

// The same with a real second user: a child process that becomes "nobody" listens where the home's
// link points, as another user can once /tmp was emptied; it counts every byte it is sent.
TEST(CodexControlSocketClientTest, ASocketAnotherUserListensOnAtTheLinksTargetGetsNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another user";
  CorvaneTesting::TemporaryDirectory scratch{"control-nobody"};
  const fs::path home = scratch / ".codex";
  fs::create_directories(home / "app-server-control");
  char folderName[] = "/tmp/codex-daemon-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folderName), nullptr);
  const fs::path folder(folderName);
  ASSERT_EQ(::chmod(folderName, 0777), 0);
  const std::string path = (folder / "c.sock").string();
  fs::create_symlink(path, home / "app-server-control" / "app-server-control.sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.data(), path.size());
  int ready[2];
  int counted[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(counted, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // System calls only, between fork and exit.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
      ::_exit(3);
    }
    char byte = 'r';
    (void)!::write(ready[1], &byte, 1);
    std::uint64_t total = 0;
    for (int connection = 0; connection < 2; ++connection) {
      const int accepted = ::accept(listener, nullptr, nullptr);
      if (accepted < 0) break;
      char chunk[4096];
      ssize_t got = 0;
      while ((got = ::read(accepted, chunk, sizeof chunk)) > 0) total += static_cast<std::uint64_t>(got);
      ::close(accepted);
    }
    (void)!::write(counted[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(counted[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's listener did not start";

  EXPECT_EQ(CodexControlSocketClient().request(home, daemonQueueExchange, std::chrono::seconds(30), {}),
            CodexDaemonRequest{});
  EXPECT_EQ(CodexControlSocketClient().threadStatus(home, controlThread), std::nullopt);
  std::uint64_t total = 1;
  EXPECT_EQ(::read(counted[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
  EXPECT_EQ(total, 0u);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(counted[0]);
  fs::remove_all(folder);
}

// What one exchange keeps is its answers alone: a flood of notifications, and a request of the
// daemon's own that carries an awaited id, are read and let go on the way to the answers.
TEST(CodexControlSocketClientTest, AnExchangeKeepsOnlyItsAnswers) {
  using Double = CodexControlSocketDouble;
  const std::string bulky = R"({"method":"item/agentMessage/delta","params":{"delta":")" + std::string(60000, 'x') + R"("}})";
  std::vector<std::string> frames{Double::text(R"({"id":1,"result":{}})"),
                                  Double::text(R"({"id":2,"method":"item/tool/requestUserInput","params":{}})")};
  for (int notice = 0; notice < 200; ++notice) frames.push_back(Double::text(bulky));
  frames.push_back(Double::text(tuiServers));
  frames.push_back(Double::text(threadRead(R"({"type":"idle"})")));
  CorvaneTesting::TemporaryDirectory scratch{"control-flood"};
  Double daemon(scratch / ".codex", Double::Upgrade::proper, frames);
  EXPECT_EQ(CodexControlSocketClient().threadStatus(scratch / ".codex", controlThread),
            (CodexDaemonThreadStatus{.terminalOrigin = "http://127.0.0.1:39969", .idle = true}));
}

// The caller's stop: before the request left, nothing is sent at all (not even a connection is made);
// while its answer is awaited, the wait ends at once and the outcome is unknown.
TEST(CodexControlSocketClientTest, TheCallersStopEndsTheRequest) {
  using Double = CodexControlSocketDouble;
  {
    CorvaneTesting::TemporaryDirectory scratch{"control-queue-stopped"};
    Double daemon(scratch / ".codex", Double::Upgrade::proper,
                  std::vector<Double::Step>{{1, {Double::text(daemonGreeting)}}});
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(CodexControlSocketClient().request(scratch / ".codex", daemonQueueExchange,
                                                 std::chrono::seconds(30), stopped.get_token()),
              CodexDaemonRequest{});
    EXPECT_TRUE(daemon.finish().empty());
  }
  CorvaneTesting::TemporaryDirectory scratch{"control-queue-stopping"};
  std::stop_source stopping;
  Double daemon(scratch / ".codex", Double::Upgrade::proper,
                std::vector<Double::Step>{{1, {Double::text(daemonGreeting)}},
                                          {3, {}, false, [&stopping] { stopping.request_stop(); }}});
  auto asked = std::async(std::launch::async, [&] {
    return CodexControlSocketClient().request(scratch / ".codex", daemonQueueExchange,
                                              std::chrono::minutes(2), stopping.get_token());
  });
  // Far within the request's limit: a wait the stop does not end runs to it.
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the stop did not end the wait";
  EXPECT_EQ(asked.get().kind, CodexDaemonRequest::Case::unknown);
  EXPECT_EQ(daemon.finish(), daemonQueueExchange);
}

}  // namespace
}  // namespace RadedazAvu
