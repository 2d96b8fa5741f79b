#include "ZozoridOziza/LocalMCPRPCServer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "CorvaneRaveded/CallStop.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/RavededHTTPTransport.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <fstream>
#include <memory>
#include <thread>

#include "DevavuzIdevadid/Cancellation.hpp"
#include "LocalMCPRPCTestSupport.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/LocalMCPProxy.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using namespace RPCTesting;
using CorvaneTesting::TemporaryDirectory;

constexpr const char* kConversation = "11111111-2222-4333-8444-555555555555";
// The node's time-out for a connection's frame, as the product has it.
const double kConnectionTimeout = LocalMCPRPCServer::Options{}.connectionTimeout;

std::string echoResult(std::string_view name, const ToolArgumentObject& arguments) {
  return "{\"arguments\":" + std::to_string(arguments.size()) + ",\"tool\":\"" + std::string(name) + "\"}";
}

LocalMCPRPCServer::UnstoppableDispatch echoDispatch() {
  return [](std::string_view name, const ToolArgumentObject& arguments, const std::optional<LocalConversationEndpoint>&) {
    return echoResult(name, arguments);
  };
}

// The echo, counting its calls in `dispatched`.
LocalMCPRPCServer::UnstoppableDispatch countingEchoDispatch(std::atomic<int>& dispatched) {
  return [&dispatched](std::string_view name, const ToolArgumentObject& arguments,
                       const std::optional<LocalConversationEndpoint>&) {
    ++dispatched;
    return echoResult(name, arguments);
  };
}

template <typename Exception>
bool threw(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Exception&) {
    return true;
  } catch (...) {
  }
  return false;
}

bool ended(const std::exception_ptr& error, LocalMCPRPCError::Case kind) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const LocalMCPRPCError& failure) {
    return failure.kind() == kind;
  } catch (...) {
  }
  return false;
}

class LocalMCPRPCServerTest : public ::testing::Test {
 protected:
  TemporaryDirectory scratch{"rpc-server"};
  fs::path root = scratch / "rpc";
  std::shared_ptr<RecordingAuthorizer> authorizer = std::make_shared<RecordingAuthorizer>();
  LineLog log;

  LocalMCPRPCServer::Options options(double timeout = kConnectionTimeout) {
    LocalMCPRPCServer::Options options;
    options.connectionTimeout = timeout;
    options.diagnostics = log.sink();
    return options;
  }

  LocalMCPProxy proxy(LocalMCPPeerRole role = LocalMCPPeerRole::provider) {
    LocalMCPProxy proxy(root, 20, role, std::nullopt);
    proxy.diagnostics = log.sink();
    return proxy;
  }
};

TEST_F(LocalMCPRPCServerTest, OneCallReachesDispatchWithTheGrantedConversation) {
  const LocalConversationEndpoint endpoint(LocalConversationProvider::codex, kConversation, "/w", "Interactive Codex",
                                           7, std::nullopt);
  authorizer->grant = LocalMCPRequestAuthorization{"interactive:ABC", endpoint};
  std::mutex mutex;
  std::optional<LocalConversationEndpoint> seen;
  std::vector<std::string> observed;
  ServerThread server(
      root,
      [&](std::string_view name, const ToolArgumentObject& arguments, const std::optional<LocalConversationEndpoint>& c) {
        std::lock_guard lock(mutex);
        seen = c;
        return echoResult(name, arguments);
      },
      authorizer, options(),
      [&](const std::string& tool) {
        std::lock_guard lock(mutex);
        observed.push_back(tool);
      });
  EXPECT_TRUE(LocalMCPNodeReadiness::isLive(root));

  auto caller = proxy(LocalMCPPeerRole::sessionWatcher);
  caller.capability = kConversation;
  const std::string result = caller.call("corvane.messages.list", {{"contract_version", 1}, {"limit", 100}});
  EXPECT_EQ(result, R"({"arguments":2,"tool":"corvane.messages.list"})");
  ASSERT_TRUE(authorizer->awaitCompletions(1));

  const auto self = static_cast<std::int32_t>(::getpid());
  EXPECT_EQ(authorizer->accepted(), std::vector<std::int32_t>{self});
  const auto requests = authorizer->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].peerPID, self);
  EXPECT_EQ(requests[0].role, LocalMCPPeerRole::sessionWatcher);
  EXPECT_EQ(requests[0].capability, kConversation);
  EXPECT_EQ(requests[0].tool, "corvane.messages.list");
  EXPECT_EQ(requests[0].arguments.at("limit"), CorvaneRaveded::JSONValue::integer(100));
  EXPECT_EQ(authorizer->completions(), (std::vector<std::pair<std::string, bool>>{{"interactive:ABC", true}}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, endpoint);
  EXPECT_EQ(observed, std::vector<std::string>{"corvane.messages.list"});
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LocalMCPRPCServerTest, FailureStagesAnswerWithTheStageAndLogOnlyTheErrorType) {
  std::atomic<int> observed = 0;
  const auto serve = [&](double connectionTimeout) {
    return std::make_unique<ServerThread>(
        root,
        [](std::string_view name, const ToolArgumentObject& arguments,
           const std::optional<LocalConversationEndpoint>&) -> std::string {
          if (name == "corvane.fails") throw RavededToolError::invalidArguments("secret reason");
          if (name == "corvane.removed") throw CorvaneRaveded::WireDirectoryError::recipientNotInRoster("secret id");
          if (name == "corvane.unknown") throw CorvaneRaveded::WireDirectoryError::emptyRoster();
          if (name == "corvane.stopped") throw DevavuzIdevadid::CancellationError();
          if (name == "corvane.offline") {
            throw CorvaneRaveded::RavededTransportError(CorvaneRaveded::RavededTransportError::Case::connectionFailed,
                                                        "secret host");
          }
          if (name == "corvane.aborted") {
            throw CorvaneRaveded::RavededTransportError(CorvaneRaveded::RavededTransportError::Case::connectionFailed,
                                                        "cancelled", CorvaneRaveded::URLErrorCode::cancelled);
          }
          if (name == "corvane.busy") throw CorvaneRaveded::RavededError::unexpectedStatus(503);
          return echoResult(name, arguments);
        },
        authorizer, options(connectionTimeout), [&](const std::string&) { ++observed; });
  };

  // Each row has a node of its own: with the product's connection time-out for the clients that send
  // their frame (a loaded machine's late frame is no silent client), a short one for the silent client,
  // which waits it out.
  struct Row {
    const char* name;
    std::function<LocalMCPRPCResponse()> exchange;
    std::string requestID;
    std::string stage;
    std::string line;
    double connectionTimeout = kConnectionTimeout;
    // The reason the caller is told: only of a recipient the dizevu does not list.
    std::optional<std::string> reason = std::nullopt;
  };
  const std::string rpcLine = "local RPC dispatch rejected error_type=ZozoridOziza.LocalMCPRPCError";
  const std::vector<Row> rows = {
      {"silent client",
       [&] {
         UniqueFd socket = connectTo(root);
         return LocalMCPRPCResponse::decode(LocalMCPRPCSocket::receiveFrame(socket.get()));
       },
       "00000000-0000-0000-0000-000000000000", "request", rpcLine, 0.2},
      {"not a request", [&] { return exchangeFrame(root, R"({"version":2})"); }, "00000000-0000-0000-0000-000000000000",
       "request", "local RPC dispatch rejected error_type=ZozoridOziza.LocalMCPRPCJSONError"},
      {"version 1", [&] { return exchangeFrame(root, requestText(kRequestID, "corvane.status.get", 1)); }, kRequestID,
       "request", rpcLine},
      {"request id abc", [&] { return exchangeFrame(root, requestText("abc", "corvane.status.get")); }, "abc", "request",
       rpcLine},
      {"dispatch fails", [&] { return exchangeFrame(root, requestText(kRequestID, "corvane.fails")); }, kRequestID,
       "dispatch", "local RPC dispatch rejected error_type=ZozoridOziza.RavededToolError"},
      {"recipient not in the dizevu", [&] { return exchangeFrame(root, requestText(kRequestID, "corvane.removed")); },
       kRequestID, "dispatch", "local RPC dispatch rejected error_type=CorvaneRaveded.WireDirectoryError",
       kConnectionTimeout, "recipient-not-in-dizevu"},
      {"another roster failure", [&] { return exchangeFrame(root, requestText(kRequestID, "corvane.unknown")); },
       kRequestID, "dispatch", "local RPC dispatch rejected error_type=CorvaneRaveded.WireDirectoryError"},
      // The causes of a call cut short on its way, which a connect command tells the person.
      {"the node's stop", [&] { return exchangeFrame(root, requestText(kRequestID, "corvane.stopped")); }, kRequestID,
       "dispatch", "local RPC dispatch rejected error_type=DevavuzIdevadid.CancellationError", kConnectionTimeout,
       "node-stopping"},
      {"the relay out of reach", [&] { return exchangeFrame(root, requestText(kRequestID, "corvane.offline")); },
       kRequestID, "dispatch", "local RPC dispatch rejected error_type=CorvaneRaveded.RavededTransportError",
       kConnectionTimeout, "relay-unreachable"},
      // A transfer the application's quit aborted before the node's own stop was asked: the quit, not
      // the relay out of reach.
      {"a transfer the quit aborted", [&] { return exchangeFrame(root, requestText(kRequestID, "corvane.aborted")); },
       kRequestID, "dispatch", "local RPC dispatch rejected error_type=CorvaneRaveded.RavededTransportError",
       kConnectionTimeout, "node-stopping"},
      {"the relay's status", [&] { return exchangeFrame(root, requestText(kRequestID, "corvane.busy")); }, kRequestID,
       "dispatch", "local RPC dispatch rejected error_type=CorvaneRaveded.RavededError", kConnectionTimeout,
       "relay-status-503"},
  };
  for (const auto& row : rows) {
    const auto server = serve(row.connectionTimeout);
    const std::size_t before = log.lines().size();
    const auto response = row.exchange();
    EXPECT_EQ(response, (LocalMCPRPCResponse{2, row.requestID, std::nullopt, true, row.stage, row.reason})) << row.name;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), before + 1) << row.name;
    EXPECT_EQ(lines.back(), row.line) << row.name;
  }
  EXPECT_EQ(observed, 0) << "no successful dispatch";
  // Each of the seven failed dispatches completes its grant as failed.
  ASSERT_TRUE(authorizer->awaitCompletions(7));
  EXPECT_EQ(authorizer->completions(),
            (std::vector<std::pair<std::string, bool>>(7, std::pair<std::string, bool>{"interactive:TEST", false})));
  // The request whose id is upper case is echoed exactly as received.
  const auto server = serve(kConnectionTimeout);
  const std::string upper = "0F8E2C1A-5B6D-4E7F-8A9B-0C1D2E3F4A5B";
  EXPECT_EQ(exchangeFrame(root, requestText(upper, "corvane.status.get")).requestID, upper);
}

// A call that fails once the node has been asked to stop (the application serving its nodes again,
// or quitting): an answer the relay gave with its status is told as that status, since the stop cut
// nothing of it; a failure the stop can bring about (the exchange ended, the wait cancelled, anything
// else) is told as the node's stop.
TEST_F(LocalMCPRPCServerTest, AFailureAfterTheNodesStopIsToldAsTheStopUnlessTheRelayAnsweredIt) {
  struct Row {
    const char* name;
    std::function<void()> fail;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"the relay's status", [] { throw CorvaneRaveded::RavededError::unexpectedStatus(503); }, "relay-status-503"},
      {"the exchange ended",
       [] {
         throw CorvaneRaveded::RavededTransportError(CorvaneRaveded::RavededTransportError::Case::connectionFailed,
                                                     "cancelled");
       },
       "node-stopping"},
      {"the wait cancelled", [] { throw DevavuzIdevadid::CancellationError(); }, "node-stopping"},
      {"another failure", [] { throw RavededToolError::invalidArguments("local AI connection"); }, "node-stopping"},
      // Nothing of it left the device: the caller may make the same call again.
      {"stopped before the relay", [] { throw CorvaneRaveded::CallStopped(); }, "not-carried-out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::mutex mutex;
    std::condition_variable dispatching;
    bool started = false;
    ServerThread server(
        root,
        [&](std::string_view, const ToolArgumentObject&, const std::optional<LocalConversationEndpoint>&,
            std::stop_token stop) -> std::string {
          {
            std::lock_guard lock(mutex);
            started = true;
          }
          dispatching.notify_all();
          // The call is under way when the stop comes; it fails after.
          std::mutex waiting;
          std::condition_variable_any stopped;
          std::unique_lock lock(waiting);
          stopped.wait(lock, stop, [] { return false; });
          row.fail();
          return "";
        },
        authorizer, options());
    auto answer = std::async(std::launch::async,
                             [&] { return exchangeFrame(root, requestText(kRequestID, "corvane.internal.ai.connect")); });
    {
      std::unique_lock lock(mutex);
      dispatching.wait(lock, [&] { return started; });
    }
    server.stop();
    EXPECT_EQ(answer.get(), (LocalMCPRPCResponse{2, kRequestID, std::nullopt, true, "dispatch", row.reason}));
  }
}

// A request frame whose "arguments" hold one member, "a", with `levels` nested arrays.
std::string nestedRequest(std::size_t levels) {
  return std::string(R"({"version":2,"requestID":")") + kRequestID +
         R"(","role":"provider","tool":"corvane.status.get","arguments":{"a":)" + std::string(levels, '[') +
         std::string(levels, ']') + "}}";
}

TEST_F(LocalMCPRPCServerTest, DeeplyNestedArgumentsAreARequestFailureAndTheServerGoesOn) {
  std::atomic<int> dispatched = 0;
  ServerThread server(root, countingEchoDispatch(dispatched), authorizer, options());
  const std::string refusedLine = "local RPC dispatch rejected error_type=ZozoridOziza.LocalMCPRPCJSONError";
  const LocalMCPRPCResponse refused{2, "00000000-0000-0000-0000-000000000000", std::nullopt, true, "request"};

  // 100,000 levels in a 200 KB frame: refused before anything converts it, and before the
  // authorizer is asked.
  EXPECT_EQ(exchangeFrame(root, nestedRequest(100'000)), refused);
  EXPECT_EQ(log.lines(), std::vector<std::string>{refusedLine});
  EXPECT_TRUE(authorizer->requests().empty());

  // The server still serves, on a new connection.
  EXPECT_EQ(proxy().call("corvane.status.get", {{"contract_version", 1}}),
            R"({"arguments":1,"tool":"corvane.status.get"})");

  // The arguments may nest 64 levels (their own object and 63 arrays), not 65.
  EXPECT_EQ(exchangeFrame(root, nestedRequest(63)),
            (LocalMCPRPCResponse{2, kRequestID, R"({"arguments":1,"tool":"corvane.status.get"})", false, std::nullopt}));
  EXPECT_EQ(exchangeFrame(root, nestedRequest(64)), refused);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{refusedLine, refusedLine}));
  EXPECT_EQ(dispatched, 2);
  EXPECT_EQ(authorizer->requests().size(), 2u);
}

// Brackets inside texts are no nesting: a body of a hundred thousand "[" is an ordinary text.
TEST_F(LocalMCPRPCServerTest, BracketsInsideTextsAreNotNesting) {
  ServerThread server(root, echoDispatch(), authorizer, options());
  const std::string body(100'000, '[');
  EXPECT_EQ(proxy().call("corvane.status.get", {{"contract_version", 1}, {"body", body}}),
            R"({"arguments":2,"tool":"corvane.status.get"})");
  const auto requests = authorizer->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].arguments.at("body"), CorvaneRaveded::JSONValue::string(body));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LocalMCPRPCServerTest, RefusedAuthorizationNeverDispatchesOrCompletes) {
  authorizer->grant = std::nullopt;
  std::atomic<int> dispatched = 0;
  ServerThread server(root, countingEchoDispatch(dispatched), authorizer, options());
  EXPECT_EQ(exchangeFrame(root, requestText(kRequestID, "corvane.status.get")),
            (LocalMCPRPCResponse{2, kRequestID, std::nullopt, true, "authorization"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"local RPC dispatch rejected error_type=ZozoridOziza.LocalMCPRPCError"});
  EXPECT_EQ(dispatched, 0);
  EXPECT_TRUE(authorizer->completions().empty());
  EXPECT_EQ(authorizer->requests().size(), 1u);
}

TEST_F(LocalMCPRPCServerTest, RefusedConnectionIsClosedWithoutAFrame) {
  authorizer->admit = false;
  ServerThread server(root, echoDispatch(), authorizer, options());
  UniqueFd socket = connectTo(root);
  try {
    LocalMCPRPCSocket::receiveFrame(socket.get());
    FAIL() << "a frame arrived";
  } catch (const LocalMCPRPCError& error) {
    EXPECT_EQ(error.kind(), LocalMCPRPCError::Case::unavailable);
  }
  EXPECT_TRUE(authorizer->requests().empty());
  EXPECT_TRUE(log.lines().empty());
}

// An authorizer that holds every request until the test lets it go, and counts the calls completed as
// failed.
class HeldAuthorizer final : public LocalMCPRequestAuthorizing {
 public:
  Gate authorizing;
  bool acceptConnection(std::int32_t) override { return true; }
  std::optional<LocalMCPRequestAuthorization> authorize(const LocalMCPPeerRequest&) override {
    authorizing.pass();
    return LocalMCPRequestAuthorization{"interactive:TEST", std::nullopt};
  }
  void complete(const LocalMCPRequestAuthorization&, bool succeeded) override {
    std::lock_guard lock(mutex_);
    if (!succeeded) ++failed_;
    changed_.notify_all();
  }
  bool awaitFailed(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return failed_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int failed_ = 0;
};

// The call is its caller's. A caller that leaves while its call is carried out (the client cancelled
// it, or its process ended) stops the call's stop at once, long before any time-out; one that left
// before its call's turn to be carried out never has it dispatched. The node goes on serving.
TEST_F(LocalMCPRPCServerTest, ACallerThatLeavesStopsItsCall) {
  std::atomic<int> dispatched = 0;
  Gate dispatching;
  std::promise<bool> sawStop;
  auto held = std::make_shared<HeldAuthorizer>();
  held->authorizing.open();  // the first call
  ServerThread server(
      root,
      [&](std::string_view name, const ToolArgumentObject& arguments, const std::optional<LocalConversationEndpoint>&,
          std::stop_token stop) -> std::string {
        if (++dispatched > 1) return echoResult(name, arguments);
        dispatching.pass();
        std::mutex waiting;
        std::condition_variable_any stopped;
        std::unique_lock lock(waiting);
        stopped.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; });
        sawStop.set_value(stop.stop_requested());
        throw CorvaneRaveded::CallStopped();
      },
      held, options(20));
  {
    UniqueFd socket = connectTo(root);
    LocalMCPRPCSocket::sendFrame(requestText(kRequestID, "corvane.message.send"), socket.get());
    ASSERT_TRUE(dispatching.awaitWaiting(1));
  }  // the caller leaves
  dispatching.open();
  auto stopped = sawStop.get_future();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());

  // Gone while its request waited to be authorized: never dispatched, completed as failed.
  {
    UniqueFd socket = connectTo(root);
    LocalMCPRPCSocket::sendFrame(requestText(kRequestID, "corvane.message.send"), socket.get());
    ASSERT_TRUE(held->authorizing.awaitWaiting(1));
  }
  held->authorizing.open();
  EXPECT_TRUE(held->awaitFailed(2));
  EXPECT_EQ(dispatched, 1);
  held->authorizing.open();
  EXPECT_EQ(proxy().call("corvane.status.get", {{"contract_version", 1}}),
            R"({"arguments":1,"tool":"corvane.status.get"})");
}

TEST_F(LocalMCPRPCServerTest, ResultForAClientThatLeftStillCompletesAsSucceeded) {
  Gate dispatching;
  std::atomic<int> observed = 0;
  ServerThread server(
      root,
      [&](std::string_view name, const ToolArgumentObject& arguments, const std::optional<LocalConversationEndpoint>&) {
        dispatching.pass();
        return std::string(200000, 'r') + echoResult(name, arguments);
      },
      authorizer, options(), [&](const std::string&) { ++observed; });
  {
    UniqueFd socket = connectTo(root);
    LocalMCPRPCSocket::sendFrame(requestText(kRequestID, "corvane.status.get"), socket.get());
    ASSERT_TRUE(dispatching.awaitWaiting(1));
  }
  dispatching.open();
  ASSERT_TRUE(authorizer->awaitCompletions(1));
  EXPECT_EQ(observed, 1);
  EXPECT_EQ(authorizer->completions(), (std::vector<std::pair<std::string, bool>>{{"interactive:TEST", true}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"local RPC dispatch rejected error_type=ZozoridOziza.LocalMCPRPCError"});
}

TEST_F(LocalMCPRPCServerTest, CancellationRemovesSocketAndReadyRecord) {
  ServerThread server(root, echoDispatch(), authorizer, options());
  EXPECT_TRUE(fs::exists(fs::symlink_status(root / "node.sock")));
  EXPECT_TRUE(fs::exists(root / "node-ready.json"));
  struct stat status {};
  ASSERT_EQ(::lstat((root / "node.sock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_TRUE(threw<DevavuzIdevadid::CancellationError>(server.stop()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "node.sock")));
  EXPECT_FALSE(fs::exists(root / "node-ready.json"));
  EXPECT_FALSE(LocalMCPNodeReadiness::isLive(root));
}

// How often a thread of this process has given up its processor by itself (each time it slept).
long voluntarySwitches(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  const std::string field = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// While no one calls, the accept loop sleeps: it neither wakes to look for connections nor to look
// at the stop, and still takes the next call and the stop at once.
TEST_F(LocalMCPRPCServerTest, AnIdleServerSleepsUntilACallOrTheStopComes) {
  std::atomic<pid_t> servingThread = 0;
  auto serverOptions = options();
  serverOptions.serving = [&] { servingThread = ::gettid(); };
  ServerThread server(root, echoDispatch(), authorizer, serverOptions);
  ASSERT_NE(servingThread.load(), 0);

  const long before = voluntarySwitches(servingThread);
  // Nothing to wait for: the span in which nothing happens is what is looked at.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = voluntarySwitches(servingThread);
  ASSERT_GE(before, 0);
  // At most the one sleep it may have been entering when the span began.
  EXPECT_LE(after - before, 1);

  EXPECT_EQ(proxy().call("corvane.messages.list", {{"contract_version", 1}}),
            R"({"arguments":1,"tool":"corvane.messages.list"})");
  EXPECT_TRUE(threw<DevavuzIdevadid::CancellationError>(server.stop()));
}

TEST_F(LocalMCPRPCServerTest, StartUpReplacesADeadNodesSocketButNeverALiveOne) {
  LocalMCPRPCSocket::prepareRoot(root);
  {
    // A dead node: its socket file remains, its ready record names a run that no longer exists.
    UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
    const auto address = LocalMCPRPCSocket::unixAddress((root / "node.sock").native());
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    std::ofstream(root / "node-ready.json")
        << R"({"version":3,"pid":)" << ::getpid() << R"(,"process_start_seconds":1,"process_start_microseconds":0})";
    ::chmod((root / "node-ready.json").c_str(), 0600);
  }
  ServerThread first(root, echoDispatch(), authorizer, options());
  EXPECT_TRUE(first.serving());
  EXPECT_TRUE(LocalMCPNodeReadiness::isLive(root));

  // A second server while the first lives fails and leaves the first one's socket working.
  ServerThread second(root, echoDispatch(), authorizer, options());
  EXPECT_TRUE(ended(second.ended(), LocalMCPRPCError::Case::unavailable));
  EXPECT_EQ(proxy().call("corvane.status.get", {{"contract_version", 1}}),
            R"({"arguments":1,"tool":"corvane.status.get"})");
}

TEST_F(LocalMCPRPCServerTest, StartUpLeavesARegularFileNamedLikeTheSocket) {
  LocalMCPRPCSocket::prepareRoot(root);
  std::ofstream(root / "node.sock") << "keep";
  ServerThread server(root, echoDispatch(), authorizer, options());
  EXPECT_TRUE(ended(server.ended(), LocalMCPRPCError::Case::unavailable));
  std::ifstream in(root / "node.sock");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_FALSE(fs::exists(root / "node-ready.json"));
}

TEST_F(LocalMCPRPCServerTest, ConcurrencySeventeenthCallWaitsForAFreeConnection) {
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> events;
  std::promise<void> saturated;
  std::once_flag once;
  auto serverOptions = options();
  serverOptions.saturated = [&] { std::call_once(once, [&] { saturated.set_value(); }); };
  ServerThread server(
      root,
      [&](std::string_view name, const ToolArgumentObject& arguments, const std::optional<LocalConversationEndpoint>&) {
        {
          std::lock_guard lock(mutex);
          events.push_back("dispatch");
        }
        gate.pass();
        return echoResult(name, arguments);
      },
      authorizer, serverOptions);

  std::vector<std::jthread> callers;
  std::atomic<int> answered = 0;
  for (int index = 0; index < 16; ++index) {
    callers.emplace_back([&] {
      if (proxy().call("corvane.status.get", {{"contract_version", 1}}) ==
          R"({"arguments":1,"tool":"corvane.status.get"})") {
        ++answered;
      }
    });
  }
  ASSERT_TRUE(gate.awaitWaiting(16));
  saturated.get_future().wait();

  // The seventeenth client is connected and has sent its request, but the accept loop is waiting for
  // a slot, so it is not even accepted until one of the sixteen finishes.
  UniqueFd late = connectTo(root);
  LocalMCPRPCSocket::sendFrame(requestText(kRequestID, "corvane.status.get"), late.get());
  EXPECT_EQ(authorizer->accepted().size(), 16u);
  {
    std::lock_guard lock(mutex);
    events.push_back("release");
  }
  gate.open(17);
  const auto response = LocalMCPRPCResponse::decode(LocalMCPRPCSocket::receiveFrame(late.get()));
  EXPECT_EQ(response.result, R"({"arguments":1,"tool":"corvane.status.get"})");
  callers.clear();
  EXPECT_EQ(answered, 16);
  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 18u);
  EXPECT_EQ(events[16], "release");
  EXPECT_EQ(events[17], "dispatch");
}

}  // namespace
}  // namespace ZozoridOziza
