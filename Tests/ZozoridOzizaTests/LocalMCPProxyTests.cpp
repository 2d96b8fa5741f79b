#include "ZozoridOziza/LocalMCPProxy.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <future>
#include <thread>

#include "CorvaneRaveded/CallStop.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/RavededHTTPTransport.hpp"
#include "LocalMCPRPCTestSupport.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/MCPClient.hpp"
#include "ZozoridOziza/ReplyAnsweredNotice.hpp"
#include "ZozoridOziza/ReplyUnboundNotice.hpp"
#include "ZozoridOziza/RestartNotice.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using namespace RPCTesting;
using CorvaneTesting::TemporaryDirectory;
using RPCCase = LocalMCPRPCError::Case;
using RPCReason = LocalMCPRPCError::Reason;
using nlohmann::json;

// A stand-in node in this process: it accepts one connection, keeps what arrived and answers with
// whatever the script makes of the request (nothing when the script gives nothing).
class FakeNode {
 public:
  using Script = std::function<std::optional<std::string>(const LocalMCPRPCRequest&)>;

  FakeNode(const fs::path& root, Script script) {
    LocalMCPRPCSocket::prepareRoot(root);
    path_ = root / LocalMCPRPCSocket::socketFileName;
    const auto& path = path_;
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = LocalMCPRPCSocket::unixAddress(path.native());
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
      throw std::runtime_error("fake node cannot listen");
    }
    LocalMCPRPCSocket::writeReady(root);
    // The thread has started and holds no lock once it is about to accept: a test that forks a
    // child to call the node never copies a lock taken mid-way (the allocator's), which would hang
    // the child.
    std::promise<void> accepting;
    auto started = accepting.get_future();
    thread_ = std::thread([this, script = std::move(script), accepting = std::move(accepting)]() mutable {
      accepting.set_value();
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) return;
      LocalMCPRPCSocket::setTimeout(connection.get(), 5);
      try {
        const std::string body = LocalMCPRPCSocket::receiveFrame(connection.get());
        received_ = body;
        const auto answer = script(LocalMCPRPCRequest::decode(body));
        if (answer) LocalMCPRPCSocket::sendFrame(*answer, connection.get());
        // Keeps the connection open until the client is done, so that a silent node stays silent.
        char byte;
        (void)::recv(connection.get(), &byte, 1, 0);
      } catch (...) {
      }
    });
    started.wait();
  }
  ~FakeNode() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }
  // The request bytes that arrived, once the client has finished.
  std::string received() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  fs::path path_;
  UniqueFd listener_;
  std::thread thread_;
  std::string received_;
};

std::string rpcAnswer(const std::string& requestID, std::optional<std::string> result, bool rejected,
                   std::optional<std::string> stage, std::int64_t version = 2,
                   std::optional<std::string> reason = std::nullopt) {
  return LocalMCPRPCResponse{version, requestID, std::move(result), rejected, std::move(stage), std::move(reason)}
      .encode();
}

// Another program listening at `address`: a child that binds and listens, then becomes `program`
// (as `name`, sleeping 30 s); killed and reaped when the test ends. pid() is not positive when it
// could not start.
class ForeignListener {
 public:
  ForeignListener(const sockaddr_un& address, const fs::path& program, const char* name) {
    // The child's end of this pipe closes when its exec succeeds, by which time it listens.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener, 4) != 0) {
        ::_exit(3);
      }
      ::execl(program.c_str(), name, "30", static_cast<char*>(nullptr));
      ::_exit(4);
    }
    ::close(started[1]);
    char byte;
    while (pid_ > 0 && ::read(started[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
  }

  ~ForeignListener() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Makes this process (a test's child) enter a user namespace of its own that maps this user to
// itself, as a container or a sandbox started by the user does; whether it could.
bool enterOwnUserNamespace() {
  const std::string uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  const std::string gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  const auto write = [](const char* file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.close();
    return static_cast<bool>(out);
  };
  return ::unshare(CLONE_NEWUSER) == 0 && write("/proc/self/setgroups", "deny") &&
         write("/proc/self/uid_map", uidMap) && write("/proc/self/gid_map", gidMap);
}

class LocalMCPProxyTest : public ::testing::Test {
 protected:
  TemporaryDirectory scratch{"rpc-proxy"};
  fs::path root = scratch / "rpc";
  LineLog log;

  LocalMCPProxy proxy(double timeout = 5) {
    LocalMCPProxy proxy(root, timeout, LocalMCPPeerRole::command, std::nullopt);
    proxy.diagnostics = log.sink();
    return proxy;
  }

  std::optional<RPCCase> failure(const LocalMCPProxy& caller) {
    try {
      caller.call("corvane.status.get", {{"contract_version", 1}});
      return std::nullopt;
    } catch (const LocalMCPRPCError& error) {
      return error.kind();
    }
  }

  void writeRecord(std::int32_t pid, std::uint64_t seconds, std::uint64_t microseconds) {
    LocalMCPRPCSocket::prepareRoot(root);
    const auto path = root / LocalMCPRPCSocket::readyFileName;
    fs::remove(path);
    std::ofstream(path) << LocalMCPNodeReadyRecord{3, pid, seconds, microseconds}.encode();
    ::chmod(path.c_str(), 0600);
  }
};

TEST_F(LocalMCPProxyTest, NodeNotReadyOrNotListening) {
  EXPECT_EQ(failure(proxy()), RPCCase::unavailable);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"local proxy rejected stage=node-readiness"});
  EXPECT_FALSE(fs::exists(root)) << "the rpc directory is the node's to make";

  // The node's directory without a record.
  LocalMCPRPCSocket::prepareRoot(root);
  EXPECT_EQ(failure(proxy()), RPCCase::unavailable);
  EXPECT_EQ(log.lines().back(), "local proxy rejected stage=node-readiness");

  // A record left by a node that is gone: nothing listens.
  LocalMCPRPCSocket::writeReady(root);
  EXPECT_EQ(failure(proxy()), RPCCase::unavailable);
  EXPECT_EQ(log.lines().back(), "local proxy rejected stage=node-connect");
}

TEST_F(LocalMCPProxyTest, ResponsesByTable) {
  struct Row {
    const char* name;
    std::function<std::string(const std::string& id)> reply;
    std::optional<RPCCase> failure;
    std::optional<std::string> line;
  };
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const std::vector<Row> rows = {
      {"success", [](const std::string& id) { return rpcAnswer(id, "{\"ok\":1}", false, std::nullopt); }, std::nullopt,
       std::nullopt},
      {"request id in upper case", [&](const std::string& id) { return rpcAnswer(upper(id), "{}", false, std::nullopt); },
       RPCCase::malformed, "local proxy rejected stage=node-response"},
      {"version 3", [](const std::string& id) { return rpcAnswer(id, "{}", false, std::nullopt, 3); }, RPCCase::malformed,
       "local proxy rejected stage=node-response"},
      {"refused at request", [](const std::string& id) { return rpcAnswer(id, std::nullopt, true, "request"); },
       RPCCase::rejected, "local proxy rejected stage=node-authorization"},
      {"refused at authorization",
       [](const std::string& id) { return rpcAnswer(id, std::nullopt, true, "authorization"); }, RPCCase::rejected,
       "local proxy rejected stage=node-authorization"},
      {"refused at dispatch", [](const std::string& id) { return rpcAnswer(id, std::nullopt, true, "dispatch"); },
       RPCCase::dispatchFailed, "local proxy rejected stage=node-dispatch"},
      // The one dispatch failure the caller is told the reason of.
      {"a recipient not in the dizevu",
       [](const std::string& id) {
         return rpcAnswer(id, std::nullopt, true, "dispatch", 2, std::string("recipient-not-in-dizevu"));
       },
       RPCCase::dispatchFailed, "local proxy rejected stage=node-dispatch reason=recipient-not-in-dizevu"},
      {"another dispatch reason",
       [](const std::string& id) { return rpcAnswer(id, std::nullopt, true, "dispatch", 2, std::string("other")); },
       RPCCase::dispatchFailed, "local proxy rejected stage=node-dispatch"},
      {"a status that is none",
       [](const std::string& id) {
         return rpcAnswer(id, std::nullopt, true, "dispatch", 2, std::string("relay-status-5x3"));
       },
       RPCCase::dispatchFailed, "local proxy rejected stage=node-dispatch"},
      {"accepted without result", [](const std::string& id) { return rpcAnswer(id, std::nullopt, false, std::nullopt); },
       RPCCase::rejected, "local proxy rejected stage=node-authorization"},
  };
  for (const auto& row : rows) {
    const std::size_t before = log.lines().size();
    std::string sentID;
    FakeNode node(root, [&](const LocalMCPRPCRequest& request) {
      sentID = request.requestID;
      return row.reply(request.requestID);
    });
    EXPECT_EQ(failure(proxy()), row.failure) << row.name;
    const auto lines = log.lines();
    if (row.line) {
      ASSERT_EQ(lines.size(), before + 1) << row.name;
      EXPECT_EQ(lines.back(), *row.line) << row.name;
    } else {
      EXPECT_EQ(lines.size(), before) << row.name;
    }
    // The request: version 2, a fresh lower-case UUID, the declared role, no capability.
    const auto sent = LocalMCPRPCRequest::decode(node.received());
    EXPECT_EQ(sent.version, 2);
    EXPECT_EQ(sent.requestID.size(), 36u);
    EXPECT_EQ(sent.requestID, canonicalLowercaseUUID(sent.requestID).value_or(""));
    EXPECT_EQ(sent.role, LocalMCPPeerRole::command);
    EXPECT_EQ(sent.capability, std::nullopt);
  }
}

// The causes a node names for a call it failed on its way reach the caller with the error.
TEST_F(LocalMCPProxyTest, TheCauseOfAFailedDispatchReachesTheCaller) {
  using Reason = LocalMCPRPCError::Reason;
  struct Row {
    std::string reason;
    Reason expected;
    int status;
  };
  const std::vector<Row> rows = {
      {"node-stopping", Reason::nodeStopping, 0},
      {"relay-unreachable", Reason::relayUnreachable, 0},
      {"relay-status-503", Reason::relayRefused, 503},
      {"relay-status-403", Reason::relayRefused, 403},
      {"relay-status-50", Reason::none, 0},
      {"relay-status-", Reason::none, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    FakeNode node(root, [&](const LocalMCPRPCRequest& request) {
      return rpcAnswer(request.requestID, std::nullopt, true, "dispatch", 2, row.reason);
    });
    try {
      proxy().call("corvane.status.get", {{"contract_version", 1}});
      ADD_FAILURE() << "the call succeeded";
    } catch (const LocalMCPRPCError& error) {
      EXPECT_EQ(error.kind(), RPCCase::dispatchFailed);
      EXPECT_EQ(error.reason(), row.expected);
      EXPECT_EQ(error.relayStatus(), row.status);
    }
  }
}

TEST_F(LocalMCPProxyTest, SlowNodeTimesOutWithoutAStageLine) {
  FakeNode node(root, [](const LocalMCPRPCRequest&) { return std::nullopt; });
  EXPECT_EQ(failure(proxy(0.1)), RPCCase::timedOut);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LocalMCPProxyTest, NodeIdentityMustBeTheRecordedRunOfThisExecutable) {
  FakeNode node(root, [](const LocalMCPRPCRequest& request) { return rpcAnswer(request.requestID, "{}", false, {}); });
  const auto own = *LocalMCPProcessIdentity::current(static_cast<std::int32_t>(::getpid()));

  // This executable, but started at another time than recorded (a reused process id).
  writeRecord(own.pid, own.startSeconds - 1, own.startMicroseconds);
  EXPECT_EQ(failure(proxy()), RPCCase::rejected);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"local proxy rejected stage=node-identity"});

  // The record names a live process that is not the one behind the socket.
  const auto parent = LocalMCPProcessIdentity::current(static_cast<std::int32_t>(::getppid()));
  ASSERT_TRUE(parent.has_value());
  writeRecord(parent->pid, parent->startSeconds, parent->startMicroseconds);
  EXPECT_EQ(failure(proxy()), RPCCase::rejected);
  EXPECT_EQ(log.lines().back(), "local proxy rejected stage=node-identity");

  // A reader that cannot read start times refuses as well.
  writeRecord(own.pid, own.startSeconds, own.startMicroseconds);
  auto blind = proxy();
  blind.processIdentity = [](std::int32_t) { return std::nullopt; };
  EXPECT_EQ(failure(blind), RPCCase::rejected);
  EXPECT_EQ(node.received(), "") << "nothing was sent to an unverified node";
}

TEST_F(LocalMCPProxyTest, ANodeInAnotherUserNamespaceIsRefusedAsOutOfSight) {
  // An assistant started in a container or a sandbox runs its proxy in a user namespace of its own,
  // and the kernel withholds the node's executable from it: the genuine node, rightly recorded, can
  // still not be checked, and the refusal says why. The proxy runs in a child that first enters a
  // user namespace of its own that maps this user to itself; its status tells what it found.
  FakeNode node(root, [](const LocalMCPRPCRequest& request) { return rpcAnswer(request.requestID, "{}", false, {}); });
  const auto own = *LocalMCPProcessIdentity::current(static_cast<std::int32_t>(::getpid()));
  writeRecord(own.pid, own.startSeconds, own.startMicroseconds);
  enum Found { outOfSight, noNamespace, answered, otherFailure, noStageLine };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!enterOwnUserNamespace()) ::_exit(noNamespace);
    int found = answered;
    try {
      proxy().call("corvane.status.get", {{"contract_version", 1}});
    } catch (const LocalMCPRPCError& error) {
      found = error.kind() == RPCCase::rejected && error.reason() == RPCReason::anotherUserNamespace
                  ? outOfSight
                  : otherFailure;
    }
    if (found == outOfSight && log.lines() != std::vector<std::string>{"local proxy rejected stage=node-identity"}) {
      found = noStageLine;
    }
    ::_exit(found);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == noNamespace) GTEST_SKIP() << "no user namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), outOfSight) << "1 no namespace, 2 answered, 3 another failure, 4 no stage line";
  EXPECT_EQ(node.received(), "") << "nothing was sent to an unverified node";
}

TEST_F(LocalMCPProxyTest, TheProxyNeverChangesTheNodesDirectory) {
  // The node's directory with bits it should not have: refused as it is, left as it is.
  FakeNode node(root, [](const LocalMCPRPCRequest& request) { return rpcAnswer(request.requestID, "{}", false, {}); });
  ::chmod(root.c_str(), 0750);
  EXPECT_EQ(failure(proxy()), RPCCase::unavailable);
  EXPECT_EQ(fs::status(root).permissions(), fs::perms(0750));
  EXPECT_EQ(node.received(), "");
}

// What a child reports of one call of the proxy, as its exit status.
enum SandboxedCall { callAnswered, callOutOfSight, callOtherFailure, callNoStageLine, callNoIsolation };

// Runs `call` in a child that first enters `isolate` (false: the machine gives no such isolation),
// and returns its report.
int inIsolatedChild(const std::function<bool()>& isolate, const std::function<int()>& call) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(isolate() ? call() : callNoIsolation);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(LocalMCPProxyTest, ANodeDirectoryThatIsReadOnlyToTheCallerStillServes) {
  // A sandbox that lays the home out read-only, with the node's process in sight: the proxy only
  // reads the directory, so the call goes through. The child remounts the directory read-only in a
  // mount namespace of its own (which needs root).
  FakeNode node(root, [](const LocalMCPRPCRequest& request) { return rpcAnswer(request.requestID, "{\"ok\":1}", false, {}); });
  const auto readOnly = [&] {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, root.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0 &&
           ::access(root.c_str(), W_OK) != 0 && errno == EROFS;
  };
  const int found = inIsolatedChild(readOnly, [&]() -> int {
    try {
      return proxy().call("corvane.status.get", {{"contract_version", 1}}) == "{\"ok\":1}" ? callAnswered
                                                                                            : callOtherFailure;
    } catch (...) {
      return callOtherFailure;
    }
  });
  if (found == callNoIsolation) GTEST_SKIP() << "no private read-only mount can be made here";
  EXPECT_EQ(found, callAnswered) << "0 answered, 2 failed";
  EXPECT_NE(node.received(), "");
}

TEST_F(LocalMCPProxyTest, ANodeHiddenInAnotherProcessNamespaceIsRefusedAsKeptApartBySandbox) {
  // A sandbox with a process namespace of its own (Codex's) lets the socket be reached but hides
  // every process outside it: the kernel names no peer, and the node cannot be checked. The call
  // runs in a grandchild, the first process of a new process namespace.
  FakeNode node(root, [](const LocalMCPRPCRequest& request) { return rpcAnswer(request.requestID, "{}", false, {}); });
  const auto own = *LocalMCPProcessIdentity::current(static_cast<std::int32_t>(::getpid()));
  writeRecord(own.pid, own.startSeconds, own.startMicroseconds);
  const auto ownProcessNamespace = [] {
    return ::unshare(CLONE_NEWPID) == 0 || (enterOwnUserNamespace() && ::unshare(CLONE_NEWPID) == 0);
  };
  const int found = inIsolatedChild(ownProcessNamespace, [&]() -> int {
    const pid_t inner = ::fork();
    if (inner == 0) {
      int result = callAnswered;
      try {
        proxy().call("corvane.status.get", {{"contract_version", 1}});
      } catch (const LocalMCPRPCError& error) {
        result = error.kind() == RPCCase::rejected && error.reason() == RPCReason::sandbox ? callOutOfSight
                                                                                           : callOtherFailure;
      } catch (...) {
        result = callOtherFailure;
      }
      if (result == callOutOfSight && log.lines() != std::vector<std::string>{"local proxy rejected stage=node-identity"}) {
        result = callNoStageLine;
      }
      ::_exit(result);
    }
    int status = 0;
    if (inner < 0 || ::waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) return callOtherFailure;
    return WEXITSTATUS(status);
  });
  if (found == callNoIsolation) GTEST_SKIP() << "no process namespace can be made here";
  EXPECT_EQ(found, callOutOfSight) << "0 answered, 2 another failure, 3 no stage line";
  EXPECT_EQ(node.received(), "") << "nothing was sent to an unchecked node";
}

TEST_F(LocalMCPProxyTest, ForeignListenerWithAValidRecordOfItsOwnIsRefused) {
  // Another program (sleep) holds a listening socket at "node.sock" and the ready record names its
  // own process run correctly: only the executable tells it apart from a node.
  LocalMCPRPCSocket::prepareRoot(root);
  const auto path = (root / LocalMCPRPCSocket::socketFileName).native();
  const auto address = LocalMCPRPCSocket::unixAddress(path);
  ForeignListener foreign(address, "/bin/sleep", "sleep");
  const pid_t child = foreign.pid();
  ASSERT_GT(child, 0) << "the foreign listener did not start";
  const auto executable = LocalMCPRPCSocket::processPath(child);
  ASSERT_TRUE(executable && executable->find("sleep") != std::string::npos);
  const auto identity = LocalMCPProcessIdentity::current(child);
  ASSERT_TRUE(identity.has_value());
  writeRecord(identity->pid, identity->startSeconds, identity->startMicroseconds);

  EXPECT_EQ(failure(proxy()), RPCCase::rejected);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"local proxy rejected stage=node-identity"});
}

TEST_F(LocalMCPProxyTest, ADeletedForeignExecutableBesideALinkNamedLikeItIsRefused) {
  // Another program (a copy of sleep) listens at "node.sock" with a valid record of its own run; its
  // file is then deleted, and a link named as the kernel names a deleted running file ("<path>
  // (deleted)") leads to this very executable.
  const fs::path sleeper = scratch / "bin" / "sleeper";
  fs::create_directories(sleeper.parent_path());
  fs::copy_file("/bin/sleep", sleeper);
  LocalMCPRPCSocket::prepareRoot(root);
  const auto address = LocalMCPRPCSocket::unixAddress((root / LocalMCPRPCSocket::socketFileName).native());
  ForeignListener foreign(address, sleeper, "sleeper");
  const pid_t child = foreign.pid();
  ASSERT_GT(child, 0) << "the foreign listener did not start";
  fs::remove(sleeper);
  const std::string deletedName = sleeper.string() + " (deleted)";
  fs::create_symlink(fs::canonical("/proc/self/exe"), deletedName);
  ASSERT_EQ(LocalMCPRPCSocket::processPath(child), deletedName);
  const auto identity = LocalMCPProcessIdentity::current(child);
  ASSERT_TRUE(identity.has_value());
  writeRecord(identity->pid, identity->startSeconds, identity->startMicroseconds);

  EXPECT_EQ(failure(proxy()), RPCCase::rejected);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"local proxy rejected stage=node-identity"});
}

// MARK: The MCP server

class LocalMCPProxyServerTest : public LocalMCPProxyTest {
 protected:
  std::vector<std::string> names(const std::vector<MCP::Tool>& tools) {
    std::vector<std::string> result;
    for (const auto& tool : tools) result.push_back(tool.name);
    return result;
  }

  // Serves the proxy's MCP server on an in-memory pair while `body` drives a client.
  void withClient(const LocalMCPProxy& caller, const std::function<void(MCP::Client&)>& body) {
    auto [clientSide, serverSide] = MCP::InMemoryTransport::makePair();
    std::thread serving([&, serverSide = serverSide] { caller.serve(*serverSide); });
    MCP::Client client(clientSide, {"test", "1.0.0", std::nullopt});
    const auto initialized = client.initialize();
    EXPECT_EQ(initialized.serverInfo, (MCP::Implementation{"Corvane Zedi", "1.0.0", std::nullopt}));
    EXPECT_EQ(initialized.capabilities, (json{{"tools", {{"listChanged", false}}}}));
    body(client);
    client.close();
    serving.join();
  }

  // The proxy's call is refused for `reason` (none: the plain refusal), its stage line says so
  // (`stage`), and an assistant's tool call reads the refusal with `notice` after it, if any.
  void expectRefused(const LocalMCPProxy& caller, LocalMCPRPCError::Reason reason,
                     const std::string& stage, std::string_view notice) {
    try {
      caller.call("corvane.status.get", {{"contract_version", 1}});
      ADD_FAILURE() << "accepted";
    } catch (const LocalMCPRPCError& error) {
      EXPECT_EQ(error.kind(), RPCCase::rejected);
      EXPECT_EQ(error.reason(), reason);
    }
    EXPECT_EQ(log.lines().back(), "local proxy rejected stage=" + stage);
    withClient(caller, [&](MCP::Client& client) {
      EXPECT_EQ(client.callTool("corvane.message.send", json{{"contract_version", 1}}),
                MCP::CallToolResult::text(notice.empty() ? "tool call rejected: corvane.message.send"
                                                         : "tool call rejected: corvane.message.send\n" +
                                                               std::string(notice),
                                          true));
    });
  }
};

TEST_F(LocalMCPProxyServerTest, ListsTheEightAdvertisedToolsAndRejectsOthersWithoutConnecting) {
  withClient(proxy(), [&](MCP::Client& client) {
    EXPECT_EQ(names(client.listTools()),
              (std::vector<std::string>{"corvane.status.get", "corvane.dizevus.list", "corvane.dizevu.create",
                                        "corvane.messages.list", "corvane.message.get", "corvane.message.send",
                                        "corvane.message.reply", "corvane.message.broadcast"}));
    for (const char* tool : {"corvane.message.ack", "corvane.device.revoke", "corvane.delivery.get",
                             "corvane.internal.message.prepare", "corvane.unknown"}) {
      const auto result = client.callTool(tool, json{{"contract_version", 1}});
      EXPECT_EQ(result, MCP::CallToolResult::text(std::string("tool call rejected: ") + tool, true)) << tool;
    }
  });
  EXPECT_TRUE(log.lines().empty()) << "no call reached the point of looking for a node";
}

TEST_F(LocalMCPProxyServerTest, ForwardsAdvertisedCallsWithStructuredContent) {
  auto authorizer = std::make_shared<RecordingAuthorizer>();
  ServerThread server(
      root,
      [](std::string_view name, const ToolArgumentObject& arguments, const std::optional<LocalConversationEndpoint>&) {
        return "{\"contract_version\":1,\"count\":" + std::to_string(arguments.size()) + ",\"tool\":\"" +
               std::string(name) + "\"}";
      },
      authorizer);
  auto caller = proxy();
  caller.role = LocalMCPPeerRole::provider;
  withClient(caller, [&](MCP::Client& client) {
    const auto result = client.callTool("corvane.status.get", json{{"contract_version", 1}});
    EXPECT_FALSE(result.isError);
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.content[0].text, R"({"contract_version":1,"count":1,"tool":"corvane.status.get"})");
    EXPECT_EQ(result.structuredContent,
              (json{{"contract_version", 1}, {"count", 1}, {"tool", "corvane.status.get"}}));
    // A call without arguments is forwarded with an empty object.
    EXPECT_EQ(client.callTool("corvane.dizevus.list").content.at(0).text,
              R"({"contract_version":1,"count":0,"tool":"corvane.dizevus.list"})");
  });
  const auto requests = authorizer->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].role, LocalMCPPeerRole::provider);
}

TEST_F(LocalMCPProxyServerTest, ForwardsTheThreadAndToolUseACallsMetaNamesAndNothingElseOfIt) {
  auto authorizer = std::make_shared<RecordingAuthorizer>();
  ServerThread server(
      root,
      [](std::string_view, const ToolArgumentObject&, const std::optional<LocalConversationEndpoint>&) {
        return std::string(R"({"contract_version":1})");
      },
      authorizer);
  auto caller = proxy();
  caller.role = LocalMCPPeerRole::provider;
  const auto mcp = caller.makeServer();
  const std::string thread = "019b2c4e-1111-7222-8333-444455556666";
  const auto call = [&](const json& meta) {
    json params = {{"name", "corvane.status.get"}, {"arguments", {{"contract_version", 1}}}};
    if (!meta.is_null()) params["_meta"] = meta;
    const auto answer = mcp->handleLine(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}}.dump());
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(json::parse(*answer)["result"]["isError"].get<bool>());
  };
  call(json{{"threadId", thread},
            {"sessionId", thread},
            {"progressToken", 3},
            {"x-codex-turn-metadata", {{"thread_source", "user"}, {"turn_trigger", "user"}, {"model", "m"}}}});
  call(json{{"threadId", "not-a-uuid"}, {"sessionId", thread}});
  call(json());
  // What Claude Code 2.1.346 sends: the model's tool use, which the node reads the call's turn by.
  call(json{{"claudecode/toolUseId", "toolu_01Probe"}, {"progressToken", 2}});
  const auto requests = authorizer->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].callerThread, (LocalMCPCallerThread{thread, thread, "user", "user"}));
  EXPECT_EQ(requests[1].callerThread, std::nullopt);
  EXPECT_EQ(requests[2].callerThread, std::nullopt);
  EXPECT_EQ(requests[3].callerThread, std::nullopt);
  for (std::size_t index = 0; index < 3; ++index) EXPECT_EQ(requests[index].toolUseID, std::nullopt) << index;
  EXPECT_EQ(requests[3].toolUseID, "toolu_01Probe");
}

// A node that took the call and never answered it in time: a call that only reads is refused, and one
// that changes something may have been carried out, which is what the assistant reads, with the
// request id that repeats it safely.
TEST_F(LocalMCPProxyServerTest, SlowNodeGivesTheRejectionTextWithoutAStageLine) {
  const std::string sendID(32, 'a');
  for (const bool changes : {false, true}) {
    SCOPED_TRACE(changes ? "a send" : "a status");
    FakeNode node(root, [](const LocalMCPRPCRequest&) { return std::nullopt; });
    withClient(proxy(0.1), [&](MCP::Client& client) {
      if (changes) {
        EXPECT_EQ(client.callTool("corvane.message.send", json{{"contract_version", 1}, {"request_id", sendID}}),
                  MCP::CallToolResult::text(LocalMCPOutcomeUnknown::text("corvane.message.send", sendID), true));
      } else {
        EXPECT_EQ(client.callTool("corvane.status.get", json{{"contract_version", 1}}),
                  MCP::CallToolResult::text("tool call rejected: corvane.status.get", true));
      }
    });
  }
  EXPECT_TRUE(log.lines().empty());
}

// A conversation's MCP server left from a copy that was moved or removed since it started meets a
// node that runs another file: refused as before, and the assistant reads that a new conversation
// reaches the application. A proxy whose own file is still there gets the plain refusal.
TEST_F(LocalMCPProxyServerTest, AProxyWhoseOwnCopyWasRemovedIsToldToOpenANewConversation) {
  FakeNode node(root, [](const LocalMCPRPCRequest& request) { return rpcAnswer(request.requestID, "{}", false, {}); });
  // The record names a live process that is not the one behind the socket: not this proxy's node.
  const auto parent = LocalMCPProcessIdentity::current(static_cast<std::int32_t>(::getppid()));
  ASSERT_TRUE(parent.has_value());
  writeRecord(parent->pid, parent->startSeconds, parent->startMicroseconds);
  auto caller = proxy();
  caller.ownExecutableRemoved = [] { return true; };
  expectRefused(caller, LocalMCPRPCError::Reason::callerRemoved, "node-identity reason=caller-removed",
                NewConversationNotice::text);
  caller.ownExecutableRemoved = [] { return false; };
  expectRefused(caller, LocalMCPRPCError::Reason::none, "node-identity", "");
  EXPECT_EQ(node.received(), "") << "nothing was sent to a node that is not this proxy's";
}

// A node that cannot vouch for the caller's Codex (its file replaced while it ran, with nothing left
// to check it by) refuses each call saying so, and the assistant reads what the person must do; any
// other refusal of the authorizer reads as before.
TEST_F(LocalMCPProxyServerTest, ACallerWhoseCodexCannotBeVouchedForIsToldToStartCodexAgain) {
  auto authorizer = std::make_shared<RecordingAuthorizer>();
  authorizer->refusal = LocalMCPRPCError::rejected(LocalMCPRPCError::Reason::codexReplaced);
  ServerThread server(
      root,
      [](std::string_view, const ToolArgumentObject&, const std::optional<LocalConversationEndpoint>&) {
        return std::string("{}");
      },
      authorizer);
  auto caller = proxy();
  caller.role = LocalMCPPeerRole::provider;
  expectRefused(caller, LocalMCPRPCError::Reason::codexReplaced, "node-authorization reason=codex-replaced",
                CodexReplacedNotice::text);
  authorizer->refusal = LocalMCPRPCError::rejected(LocalMCPRPCError::Reason::anotherCopy);
  expectRefused(caller, LocalMCPRPCError::Reason::none, "node-authorization", "");
}

// A reply its node cannot bind to a message waiting for its answer (refused as it is authorized, or
// by the reply tool as it runs) is refused saying so: the model reads that nothing left, how to
// answer, and the event ids of the messages that wait in its conversation, which it can read and
// answer by name.
TEST_F(LocalMCPProxyServerTest, AReplyTheNodeCannotBindIsRefusedInWordsTheModelCanActOn) {
  const std::string first(32, 'a');
  const std::string second(32, 'b');
  auto authorizer = std::make_shared<RecordingAuthorizer>();
  authorizer->refusal = LocalMCPRPCError::rejected(LocalMCPRPCError::Reason::replyUnbound);
  std::optional<LocalMCPRPCError> dispatchRefusal;
  ServerThread server(
      root,
      [&](std::string_view, const ToolArgumentObject&, const std::optional<LocalConversationEndpoint>&) {
        if (dispatchRefusal) throw *dispatchRefusal;
        return std::string("{}");
      },
      authorizer);
  auto caller = proxy();
  caller.role = LocalMCPPeerRole::provider;
  expectRefused(caller, LocalMCPRPCError::Reason::replyUnbound, "node-authorization reason=reply-unbound",
                ReplyUnboundNotice::words({}));
  EXPECT_NE(ReplyUnboundNotice::text.find("No se ha enviado nada."), std::string_view::npos);
  EXPECT_NE(ReplyUnboundNotice::text.find("corvane.message.send"), std::string_view::npos);
  EXPECT_NE(ReplyUnboundNotice::words({}).find("Ningún mensaje espera respuesta"), std::string::npos);

  authorizer->refusal = LocalMCPRPCError::unboundReply({first, second});
  expectRefused(caller, LocalMCPRPCError::Reason::replyUnbound, "node-authorization reason=reply-unbound",
                ReplyUnboundNotice::words({first, second}));
  EXPECT_NE(ReplyUnboundNotice::words({first, second}).find(first + ", " + second + "."), std::string::npos);

  authorizer->refusal.reset();
  dispatchRefusal = LocalMCPRPCError::unboundReply({second});
  expectRefused(caller, LocalMCPRPCError::Reason::replyUnbound, "node-dispatch reason=reply-unbound",
                ReplyUnboundNotice::words({second}));
}

// The waiting events travel in the refusal's reason; an id of another form, or more than the limit,
// never reaches the model.
TEST(LocalMCPRPCResponseTest, AnUnboundReplysReasonNamesOnlyWellFormedWaitingEvents) {
  const std::string first(32, 'a');
  const std::string second(32, '1');
  EXPECT_EQ(LocalMCPRPCResponse::replyUnboundReason({}), "reply-unbound");
  EXPECT_EQ(LocalMCPRPCResponse::replyUnboundReason({first, "../x", second}),
            "reply-unbound waiting=" + first + "," + second);
  std::vector<std::string> many(LocalMCPRPCResponse::maximumWaitingEvents + 3, first);
  EXPECT_EQ(LocalMCPRPCResponse::replyUnboundWaiting(LocalMCPRPCResponse::replyUnboundReason(many)),
            std::vector<std::string>(LocalMCPRPCResponse::maximumWaitingEvents, first));
  const std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>> reasons = {
      {"reply-unbound", std::vector<std::string>{}},
      {"reply-unbound waiting=" + first + "," + second, std::vector<std::string>{first, second}},
      {"reply-unbound waiting=", std::nullopt},
      {"reply-unbound waiting=" + first + ",", std::nullopt},
      {"reply-unbound waiting=" + std::string(32, 'A'), std::nullopt},
      {"reply-unboundx", std::nullopt},
      {"codex-replaced", std::nullopt},
  };
  for (const auto& [reason, waiting] : reasons) {
    EXPECT_EQ(LocalMCPRPCResponse::replyUnboundWaiting(reason), waiting) << reason;
  }
}

// The answer a refused reply names travels in the refusal's reason, each id only when well formed; a
// reason of another form names nothing, and the caller gets the plain refusal.
TEST(LocalMCPRPCResponseTest, AnAnsweredReplysReasonCarriesTheAnswerItNames) {
  const std::string request(32, 'a');
  const std::string resource(32, '1');
  const struct {
    const char* name;
    EarlierReply earlier;
    std::string reason;
  } answers[] = {
      {"both ids, seen out", {request, resource, true},
       "reply-answered request_id=" + request + " resource_id=" + resource},
      {"not seen out", {request, resource, false},
       "reply-answered request_id=" + request + " resource_id=" + resource + " unseen"},
      {"the answer's event only", {std::nullopt, resource, true}, "reply-answered resource_id=" + resource},
      {"no id known", {std::nullopt, std::nullopt, true}, "reply-answered"},
  };
  for (const auto& each : answers) {
    EXPECT_EQ(LocalMCPRPCResponse::replyAnsweredReason(each.earlier), each.reason) << each.name;
    EXPECT_EQ(LocalMCPRPCResponse::replyAnsweredEarlier(each.reason), each.earlier) << each.name;
  }
  EXPECT_EQ(LocalMCPRPCResponse::replyAnsweredReason({"../x", std::string(32, 'A'), true}), "reply-answered");
  for (const std::string& reason : std::vector<std::string>{
           "reply-answeredx", "reply-answered request_id=" + request.substr(1),
        "reply-answered resource_id=" + resource + " request_id=" + request, "reply-answered unseen unseen",
        "reply-answered request_id=" + std::string(32, 'G'), "reply-unbound", "reply-answered "}) {
    EXPECT_EQ(LocalMCPRPCResponse::replyAnsweredEarlier(reason), std::nullopt) << reason;
  }
}

// The words name what is known of the answer, and nothing else: no id is invented, and an answer the
// node never saw leave is told as not known to have left, with the call that finishes it at most once.
TEST(ReplyAnsweredNoticeTest, TheWordsNameOnlyWhatTheNodeKnowsOfTheAnswer) {
  const std::string request(32, 'a');
  const std::string resource(32, '1');
  const std::string sent = ": no se ha enviado nada nuevo, porque cada mensaje se responde una sola vez.";
  EXPECT_EQ(ReplyAnsweredNotice::words({std::nullopt, std::nullopt, true}), "Ese mensaje ya tiene respuesta" + sent);
  EXPECT_EQ(ReplyAnsweredNotice::words({std::nullopt, resource, true}),
            "Ese mensaje ya tiene respuesta (resource_id " + resource + ")" + sent);
  EXPECT_EQ(ReplyAnsweredNotice::words({request, resource, true}),
            "Ese mensaje ya tiene respuesta (request_id " + request + ", resource_id " + resource + ")" + sent);
  const std::string unseen = ReplyAnsweredNotice::words({request, resource, false});
  EXPECT_TRUE(unseen.starts_with("Ese mensaje ya tiene otra respuesta preparada (request_id " + request +
                                 ", resource_id " + resource + "), y Corvane no sabe si ha salido"))
      << unseen;
  EXPECT_NE(unseen.find("no se ha enviado nada nuevo"), std::string::npos);
  EXPECT_NE(unseen.find("corvane.message.reply con el mismo texto"), std::string::npos);
}

// The recorded node runs another file than this proxy while both are in place (a copy installed for
// oneself and one for everyone): refused, and the assistant reads which of the two to use. A node
// that is not the recorded process gets the plain refusal whatever file it runs.
TEST_F(LocalMCPProxyServerTest, AProxyOfAnotherInstalledCopyIsToldWhichCopyToUse) {
  FakeNode node(root, [](const LocalMCPRPCRequest& request) { return rpcAnswer(request.requestID, "{}", false, {}); });
  const auto self = LocalMCPProcessIdentity::current(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  writeRecord(self->pid, self->startSeconds, self->startMicroseconds);
  const auto running = CorvaneProcessRunner::executableFileIdentity("/proc/self/exe");
  ASSERT_TRUE(running.has_value());
  CorvaneProcessRunner::ExecutableFileIdentity other = *running;
  other.inode += 1;
  auto caller = proxy();
  caller.ownExecutableFile = [other] { return std::optional(other); };
  expectRefused(caller, LocalMCPRPCError::Reason::anotherCopy, "node-identity reason=another-copy",
                AnotherCopyNotice::text);
  caller.processIdentity = [](std::int32_t) { return std::optional<LocalMCPProcessIdentity>(); };
  expectRefused(caller, LocalMCPRPCError::Reason::none, "node-identity", "");
  EXPECT_EQ(node.received(), "") << "nothing was sent to a node that runs another copy";
}

// The recorded node runs a file that was installed again since it started, and this proxy runs
// another installed copy of this program: it is told, as a proxy of the new file is, that the
// application must be started again, which is what serves either.
TEST_F(LocalMCPProxyServerTest, AProxyOfAnyCopyMeetingANodeWhoseFileWasInstalledAgainIsToldToRestart) {
  FakeNode node(root, [](const LocalMCPRPCRequest& request) { return rpcAnswer(request.requestID, "{}", false, {}); });
  const auto self = LocalMCPProcessIdentity::current(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  writeRecord(self->pid, self->startSeconds, self->startMicroseconds);
  const auto running = CorvaneProcessRunner::executableFileIdentity("/proc/self/exe");
  const auto ownPath = CorvaneProcessRunner::processExecutablePath(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(running.has_value());
  ASSERT_TRUE(ownPath.has_value());
  CorvaneProcessRunner::ExecutableFileIdentity other = *running;
  other.inode += 1;
  const std::string ownName = std::filesystem::path(*ownPath).filename().string();

  auto caller = proxy();
  // This proxy runs another file than the node, whose own file was written over at its path.
  caller.ownExecutableFile = [other] { return std::optional(other); };
  caller.replacedExecutable = [ownName](std::int32_t) { return std::optional("/opt/another/bin/" + ownName); };
  expectRefused(caller, LocalMCPRPCError::Reason::applicationReplaced, "node-replaced", RestartNotice::text);
  EXPECT_EQ(node.received(), "") << "nothing was sent to a node that runs a replaced file";
}

// A node that takes the connection and closes it unanswered, and still listens, refused a caller it does
// not recognise: the caller is told that apart from a node it cannot reach, which stays plain
// `unavailable` (nothing listens, or the node that closed the connection stopped, or was served again
// at a new socket since). Every other caller reads the same failure as before: the case is unchanged,
// no stage line is written, and an assistant's tool call reads the plain refusal.
TEST_F(LocalMCPProxyServerTest, ANodeRefusingTheCallerAtTheConnectionIsToldFromOneThatListensNoMore) {
  const auto failureOf = [](const LocalMCPProxy& caller) -> std::optional<LocalMCPRPCError> {
    try {
      caller.call("corvane.status.get", {{"contract_version", 1}});
      return std::nullopt;
    } catch (const LocalMCPRPCError& error) {
      return error;
    }
  };

  {
    SCOPED_TRACE("refused at the connection");
    auto authorizer = std::make_shared<RecordingAuthorizer>();
    authorizer->admit = false;
    ServerThread server(
        root,
        [](std::string_view, const ToolArgumentObject&, const std::optional<LocalConversationEndpoint>&) {
          return std::string("{}");
        },
        authorizer);
    const auto caller = proxy();
    const auto failure = failureOf(caller);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), RPCCase::unavailable);
    EXPECT_EQ(failure->reason(), RPCReason::none);
    EXPECT_TRUE(failure->isClosedAtAccept());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(authorizer->requests().empty()) << "no request of a refused caller is read";
    withClient(caller, [&](MCP::Client& client) {
      EXPECT_EQ(client.callTool("corvane.message.send", json{{"contract_version", 1}}),
                MCP::CallToolResult::text("tool call rejected: corvane.message.send", true));
    });
  }

  {
    SCOPED_TRACE("nothing listens");
    LocalMCPRPCSocket::writeReady(root);
    const auto failure = failureOf(proxy());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), RPCCase::unavailable);
    EXPECT_FALSE(failure->isClosedAtAccept());
    EXPECT_EQ(log.lines().back(), "local proxy rejected stage=node-connect");
  }

  // A node that takes the connection and the request, then stops: its listener closes before the
  // connection does, and when it is served again a new socket file takes the old one's place.
  for (const bool servedAgain : {false, true}) {
    SCOPED_TRACE(servedAgain ? "stopped and served again" : "stopped");
    const fs::path path = root / LocalMCPRPCSocket::socketFileName;
    const auto address = LocalMCPRPCSocket::unixAddress(path.native());
    const auto listen = [&] {
      UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener.get(), 4) != 0) {
        throw std::runtime_error("cannot listen");
      }
      return listener;
    };
    ::unlink(path.c_str());
    UniqueFd listener = listen();
    LocalMCPRPCSocket::writeReady(root);
    std::thread node([&] {
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      LocalMCPRPCSocket::setTimeout(connection.get(), 5);
      try {
        (void)LocalMCPRPCSocket::receiveFrame(connection.get());
      } catch (...) {
      }
      listener.reset();
      if (servedAgain) {
        ::unlink(path.c_str());
        listener = listen();
      }
    });
    const auto failure = failureOf(proxy());
    node.join();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind(), RPCCase::unavailable);
    EXPECT_FALSE(failure->isClosedAtAccept());
  }
}

// MARK: A node served again

// The application serves its nodes again a moment after a registration came or went (after a
// connect command, for one): the old node stops, its socket and record go, and a new node listens.
class LocalMCPProxyNodeReturnTest : public LocalMCPProxyServerTest {
 protected:
  enum class Away {
    gone,                    // the old node stopped and removed its socket and record
    recordLeft,              // a record names a node, but nothing listens
    stoppedWithTheCallQueued,  // the old node stopped with the connection still waiting to be taken
    stoppedDuringTheCall,    // the old node stopped while it carried the call out
    diedAfterReading,        // the old node read the request and died: closed it unanswered, and
                             // listens no more (it may have carried part of it out)
  };

  fs::path socketPath() const { return root / LocalMCPRPCSocket::socketFileName; }
  fs::path readyPath() const { return root / LocalMCPRPCSocket::readyFileName; }

  // Makes the node away in the given way; `leave()` then ends the stop of an old node and removes
  // what it left, as its stop does.
  void makeAway(Away away) {
    fs::remove_all(root);
    LocalMCPRPCSocket::prepareRoot(root);
    switch (away) {
      case Away::gone:
        break;
      case Away::recordLeft:
        LocalMCPRPCSocket::writeReady(root);
        break;
      case Away::stoppedWithTheCallQueued: {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = LocalMCPRPCSocket::unixAddress(socketPath().native());
        ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener_.get(), 4), 0);
        LocalMCPRPCSocket::writeReady(root);
        // The node stops once a connection waits in its queue: it never takes it.
        stopping_ = std::thread([this] {
          pollfd pending{listener_.get(), POLLIN, 0};
          (void)::poll(&pending, 1, 20000);
          listener_.reset();
          ::unlink(socketPath().c_str());
          ::unlink(readyPath().c_str());
        });
        break;
      }
      case Away::diedAfterReading: {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = LocalMCPRPCSocket::unixAddress(socketPath().native());
        ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener_.get(), 4), 0);
        LocalMCPRPCSocket::writeReady(root);
        stopping_ = std::thread([this] {
          UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
          if (connection.valid()) {
            LocalMCPRPCSocket::setTimeout(connection.get(), 5);
            try {
              (void)LocalMCPRPCSocket::receiveFrame(connection.get());
            } catch (...) {
            }
          }
          // Its process ends: the listener and the connection close together, unanswered.
          listener_.reset();
          ::unlink(socketPath().c_str());
          ::unlink(readyPath().c_str());
        });
        break;
      }
      case Away::stoppedDuringTheCall:
        stoppingNode_.emplace(root, [](const LocalMCPRPCRequest& request) {
          return rpcAnswer(request.requestID, std::nullopt, true, "dispatch", 2,
                           std::string(LocalMCPRPCResponse::nodeStopping));
        });
        break;
    }
  }
  void leave() {
    const bool stopped = stopping_.joinable() || stoppingNode_;
    if (stopping_.joinable()) stopping_.join();
    stoppingNode_.reset();
    if (!stopped) return;
    ::unlink(socketPath().c_str());
    ::unlink(readyPath().c_str());
  }
  ~LocalMCPProxyNodeReturnTest() override { leave(); }

  // A node that answers every call with its tool's name.
  static std::string answerWithName(std::string_view name, const ToolArgumentObject&,
                                    const std::optional<LocalConversationEndpoint>&) {
    return "{\"tool\":\"" + std::string(name) + "\"}";
  }

  std::shared_ptr<RecordingAuthorizer> authorizer = std::make_shared<RecordingAuthorizer>();

 private:
  UniqueFd listener_;
  std::thread stopping_;
  std::optional<FakeNode> stoppingNode_;
};

// While the application runs, a call that meets its node away waits for the node served again, as
// many looks as that takes, and is answered by it: the assistant never reads a refusal for a node
// that was coming back. Each way of being away is written once as its stage line, however many looks
// met it (the call that met a node stopping under it was not taken: it changes nothing).
TEST_F(LocalMCPProxyNodeReturnTest, ACallMeetingTheNodeServedAgainIsAnsweredByTheNewNode) {
  struct Row {
    Away away;
    const char* name;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {Away::gone, "gone", {"local proxy rejected stage=node-readiness"}},
      {Away::recordLeft, "record left", {"local proxy rejected stage=node-connect"}},
      {Away::stoppedWithTheCallQueued, "stopped with the call queued", {"local proxy rejected stage=node-readiness"}},
      {Away::stoppedDuringTheCall,
       "stopped during a reading call",
       {"local proxy rejected stage=node-dispatch reason=node-stopping", "local proxy rejected stage=node-readiness"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    makeAway(row.away);
    LineLog lines;
    std::optional<ServerThread> newNode;
    std::vector<std::chrono::milliseconds> pauses;
    auto caller = proxy();
    caller.role = LocalMCPPeerRole::provider;
    caller.diagnostics = lines.sink();
    caller.nodeMayReturn = [] { return true; };
    // The old node's stop ends during the first wait; the new node listens during the third.
    caller.pause = [&](std::chrono::milliseconds span, std::stop_token) {
      pauses.push_back(span);
      if (pauses.size() == 1) leave();
      if (pauses.size() == 3) newNode.emplace(root, &answerWithName, authorizer);
    };
    withClient(caller, [&](MCP::Client& client) {
      const auto result = client.callTool("corvane.status.get", json{{"contract_version", 1}});
      EXPECT_FALSE(result.isError);
      ASSERT_EQ(result.content.size(), 1u);
      EXPECT_EQ(result.content[0].text, R"({"tool":"corvane.status.get"})");
    });
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, LocalMCPProxy::nodeReturnStep));
    EXPECT_EQ(lines.lines(), row.lines);
    newNode.reset();
  }
}

// Where no node is coming back, or a node answered, the call is refused as before, without a wait or
// after a bounded one: the application does not run (or cannot be told to run, or ends during the
// wait), the node never returns, or a node refuses the caller. A node that stopped while it carried
// out a call that changes something may have done part of it: that call is not made again, and the
// assistant is told that its outcome is unknown.
TEST_F(LocalMCPProxyNodeReturnTest, ACallIsRefusedAsBeforeWhereNoNodeIsComingBack) {
  enum class Node { away, refusingAtTheConnection, refusingTheCall, stoppingDuringASend };
  struct Row {
    const char* name;
    Node node;
    std::function<bool()> applicationRuns;  // unset: this process cannot tell
    std::size_t pauses;
    std::string tool = "corvane.status.get";
  };
  int asked = 0;
  const std::vector<Row> rows = {
      {"the application does not run", Node::away, [] { return false; }, 0},
      {"no way to tell that it runs", Node::away, nullptr, 0},
      {"the application ends during the wait", Node::away, [&asked] { return ++asked <= 2; }, 2},
      {"the node never returns", Node::away, [] { return true; },
       static_cast<std::size_t>(LocalMCPProxy::nodeReturnLooks - 1)},
      {"refused at the connection", Node::refusingAtTheConnection, [] { return true; }, 0},
      {"refused by the node's authorization", Node::refusingTheCall, [] { return true; }, 0},
      {"stopped during a send", Node::stoppingDuringASend, [] { return true; }, 0, "corvane.message.send"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asked = 0;
    std::optional<ServerThread> node;
    auto refusing = std::make_shared<RecordingAuthorizer>();
    switch (row.node) {
      case Node::away:
        makeAway(Away::recordLeft);
        break;
      case Node::refusingAtTheConnection:
        fs::remove_all(root);
        refusing->admit = false;
        node.emplace(root, &answerWithName, refusing);
        break;
      case Node::refusingTheCall:
        fs::remove_all(root);
        refusing->grant.reset();
        node.emplace(root, &answerWithName, refusing);
        break;
      case Node::stoppingDuringASend:
        makeAway(Away::stoppedDuringTheCall);
        break;
    }
    LineLog lines;
    std::size_t pauses = 0;
    auto caller = proxy();
    caller.role = LocalMCPPeerRole::provider;
    caller.diagnostics = lines.sink();
    caller.nodeMayReturn = row.applicationRuns;
    caller.pause = [&](std::chrono::milliseconds, std::stop_token) { ++pauses; };
    withClient(caller, [&](MCP::Client& client) {
      EXPECT_EQ(client.callTool(row.tool, json{{"contract_version", 1}}),
                row.node == Node::stoppingDuringASend
                    ? MCP::CallToolResult::text(LocalMCPOutcomeUnknown::text(row.tool, std::nullopt), true)
                    : MCP::CallToolResult::text("tool call rejected: " + row.tool, true));
    });
    EXPECT_EQ(pauses, row.pauses);
    EXPECT_LE(lines.lines().size(), 1u) << "a refusal met again in the wait is written once";
    node.reset();
    leave();
  }
}


// A call that changes something is made again only where it never reached a node. A node that took
// the request and then listens no more may have read it and died after it acted (a node of an
// application killed, with another copy serving the data folder a moment later): such a call ends
// there, even with a node served again right after, which never sees it, and the assistant reads that
// its outcome is unknown, with the request id that repeats it safely (never that the application is
// closed, which invites a new call). A call that only reads is made again there and answered by the
// new node.
TEST_F(LocalMCPProxyNodeReturnTest, ACallThatChangesSomethingIsNotMadeAgainOnceItMayHaveReachedANode) {
  struct Row {
    Away away;
    std::string tool;
    bool madeAgain;
    std::optional<std::string> requestID = std::nullopt;  // given by the caller
  };
  const std::string sendID(32, 'c');
  const std::vector<Row> rows = {
      {Away::diedAfterReading, "corvane.message.broadcast", false},
      {Away::diedAfterReading, "corvane.message.send", false, sendID},
      {Away::diedAfterReading, "corvane.message.reply", false},
      {Away::stoppedWithTheCallQueued, "corvane.dizevu.create", false, sendID},
      {Away::diedAfterReading, "corvane.status.get", true},
      {Away::diedAfterReading, "corvane.messages.list", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool);
    makeAway(row.away);
    auto recording = std::make_shared<RecordingAuthorizer>();
    std::optional<ServerThread> newNode;
    std::size_t pauses = 0;
    auto caller = proxy();
    caller.role = LocalMCPPeerRole::provider;
    caller.nodeMayReturn = [] { return true; };
    // The application is not running when asked why no node is there: never said for such a call.
    caller.nodeAbsence = [] { return std::optional<std::string>("La app de Corvane está cerrada"); };
    caller.pause = [&](std::chrono::milliseconds, std::stop_token) {
      if (++pauses == 1) {
        leave();
        newNode.emplace(root, &answerWithName, recording);
      }
    };
    json arguments = {{"contract_version", 1}};
    if (row.requestID) arguments["request_id"] = *row.requestID;
    withClient(caller, [&](MCP::Client& client) {
      const auto result = client.callTool(row.tool, arguments);
      if (row.madeAgain) {
        EXPECT_FALSE(result.isError);
        ASSERT_EQ(result.content.size(), 1u);
        EXPECT_EQ(result.content[0].text, R"({"tool":")" + row.tool + R"("})");
        return;
      }
      ASSERT_TRUE(result.isError);
      ASSERT_EQ(result.content.size(), 1u);
      const std::string& text = result.content[0].text;
      if (row.tool == "corvane.message.broadcast") {
        // The id the proxy drew for it, which a repeat carries to be the same request.
        const auto at = text.find("request_id ");
        ASSERT_NE(at, std::string::npos) << text;
        const std::string drawn = text.substr(at + 11, 32);
        EXPECT_EQ(text, LocalMCPOutcomeUnknown::text(row.tool, drawn));
      } else {
        EXPECT_EQ(text, LocalMCPOutcomeUnknown::text(row.tool, row.requestID));
      }
      if (row.requestID) {
        EXPECT_NE(text.find(*row.requestID), std::string::npos);
      }
      EXPECT_EQ(text.find("cerrada"), std::string::npos);
    });
    EXPECT_EQ(pauses, row.madeAgain ? 1u : 0u);
    EXPECT_EQ(recording->requests().size(), row.madeAgain ? 1u : 0u) << "the node served again saw the call";
    newNode.reset();
    leave();
  }
}

// A call the proxy makes again belongs to the account and device signed in when it began: after a
// sign-out, with the next account's node served meanwhile, it ends with the signed-out words and
// that node never sees it; with the same account still signed in it is answered as before.
TEST_F(LocalMCPProxyNodeReturnTest, ACallMadeAgainIsNeverCarriedOutByTheNextAccountsNode) {
  const std::string signedOut = "signed out here";
  struct Row {
    const char* name;
    Away away;
    std::string tool;
    std::optional<std::string> afterwards;  // who is signed in from the first wait on
    bool answered;
  };
  const std::vector<Row> rows = {
      {"a read stopped under it, another account", Away::stoppedDuringTheCall, "corvane.messages.list", "bruno",
       false},
      {"a send that found no node, another account", Away::gone, "corvane.message.send", "bruno", false},
      {"a send that found no node, signed out", Away::recordLeft, "corvane.message.send", std::nullopt, false},
      {"a read stopped under it, the same account", Away::stoppedDuringTheCall, "corvane.messages.list", "ana",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    makeAway(row.away);
    auto recording = std::make_shared<RecordingAuthorizer>();
    std::optional<ServerThread> newNode;
    std::optional<std::string> signedIn = "ana";
    auto caller = proxy();
    caller.role = LocalMCPPeerRole::provider;
    caller.nodeMayReturn = [] { return true; };
    caller.signedIn = [&] { return signedIn; };
    caller.signedOutText = signedOut;
    caller.pause = [&](std::chrono::milliseconds, std::stop_token) {
      if (newNode) return;
      leave();
      signedIn = row.afterwards;
      newNode.emplace(root, &answerWithName, recording);
    };
    withClient(caller, [&](MCP::Client& client) {
      const auto result = client.callTool(row.tool, json{{"contract_version", 1}});
      if (row.answered) {
        EXPECT_FALSE(result.isError);
      } else {
        EXPECT_EQ(result, MCP::CallToolResult::text("tool call rejected: " + row.tool + "\n" + signedOut, true));
      }
    });
    EXPECT_EQ(recording->requests().size(), row.answered ? 1u : 0u) << "the node served then saw the call";
    newNode.reset();
    leave();
  }
}

// A broadcast without a request id is given one by the proxy before its first attempt, so that every
// attempt is one request to the relay; one given by the caller is kept.
TEST_F(LocalMCPProxyNodeReturnTest, ABroadcastCarriesOneRequestIDForEveryAttempt) {
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "given" : "drawn");
    makeAway(Away::gone);
    auto recording = std::make_shared<RecordingAuthorizer>();
    std::optional<ServerThread> newNode;
    std::size_t pauses = 0;
    auto caller = proxy();
    caller.role = LocalMCPPeerRole::provider;
    caller.nodeMayReturn = [] { return true; };
    caller.pause = [&](std::chrono::milliseconds, std::stop_token) {
      if (++pauses == 3) newNode.emplace(root, &answerWithName, recording);
    };
    json arguments = {{"contract_version", 1}, {"body", "hola"}};
    if (given) arguments["request_id"] = std::string(32, 'a');
    EXPECT_EQ(caller.callAwaitingNode("corvane.message.broadcast", arguments), R"({"tool":"corvane.message.broadcast"})");
    const auto requests = recording->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto id = requests[0].arguments.find("request_id");
    ASSERT_NE(id, requests[0].arguments.end());
    ASSERT_NE(id->second.stringValue(), nullptr);
    const std::string text = *id->second.stringValue();
    if (given) {
      EXPECT_EQ(text, std::string(32, 'a'));
    } else {
      EXPECT_EQ(text.size(), 32u);
      EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }))
          << text;
    }
    newNode.reset();
    leave();
  }
}

// A send that waits for its node served again is carried out once, or never when the client cancelled
// it (`notifications/cancelled`: nothing is answered for it) or went away (its input ended) first:
// the node served afterwards never sees it. The MCP server answers a ping while the call waits.
TEST_F(LocalMCPProxyNodeReturnTest, ASendTheClientCancelsWhileItWaitsForItsNodeNeverReachesOne) {
  enum class Client { waits, cancels, leaves };
  const auto line = [](int id, const std::string& method, json params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
  };
  const json send = {{"name", "corvane.message.send"},
                     {"arguments", {{"contract_version", 1}, {"request_id", std::string(32, 'b')}}}};
  for (const Client row : {Client::waits, Client::cancels, Client::leaves}) {
    SCOPED_TRACE(static_cast<int>(row));
    makeAway(Away::gone);
    auto recording = std::make_shared<RecordingAuthorizer>();
    std::optional<ServerThread> newNode;
    Gate paused;
    std::mutex mutex;
    std::condition_variable_any released;
    bool nodeBack = false;
    auto caller = proxy();
    caller.role = LocalMCPPeerRole::provider;
    caller.nodeMayReturn = [] { return true; };
    // Each pause lasts until the node is back or the stop ends it.
    caller.pause = [&](std::chrono::milliseconds, std::stop_token stop) {
      paused.open();
      std::unique_lock lock(mutex);
      released.wait_for(lock, stop, std::chrono::seconds(20), [&] { return nodeBack; });
    };
    auto [client, serverSide] = MCP::InMemoryTransport::makePair();
    std::thread serving([&caller, serverSide = serverSide] {
      try {
        caller.serve(*serverSide);
      } catch (const MCP::MCPError&) {
        // The client went while an answer was being sent.
      }
    });
    // However the row ends, the client goes and the server is waited for.
    const auto finish = [&, client = client] {
      client->close();
      {
        std::lock_guard lock(mutex);
        nodeBack = true;
      }
      released.notify_all();
      if (serving.joinable()) serving.join();
    };
    struct Finishing {
      std::function<void()> finish;
      ~Finishing() { finish(); }
    } finishing{finish};
    const auto answer = [&client = client]() -> std::optional<json> {
      auto received = std::async(std::launch::async, [&client] { return client->receive(); });
      if (received.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        client->close();
        received.wait();
        return std::nullopt;
      }
      const auto text = received.get();
      if (!text) return std::nullopt;
      return json::parse(text->text);
    };

    client->send(line(1, "tools/call", send));
    paused.pass();
    client->send(line(2, "ping", json::object()));
    const auto pong = answer();
    ASSERT_TRUE(pong) << "no answer to a ping while the call waits";
    EXPECT_EQ((*pong)["id"], 2);
    if (row == Client::cancels) {
      client->send(json{{"jsonrpc", "2.0"},
                        {"method", "notifications/cancelled"},
                        {"params", {{"requestId", 1}, {"reason", "user cancelled"}}}}
                       .dump());
    }
    if (row == Client::leaves) client->close();
    newNode.emplace(root, &answerWithName, recording);
    {
      std::lock_guard lock(mutex);
      nodeBack = true;
    }
    released.notify_all();

    switch (row) {
      case Client::waits: {
        const auto sent = answer();
        ASSERT_TRUE(sent);
        EXPECT_EQ((*sent)["id"], 1);
        EXPECT_EQ((*sent)["result"]["content"][0]["text"], R"({"tool":"corvane.message.send"})");
        EXPECT_EQ(recording->requests().size(), 1u);
        client->close();
        break;
      }
      case Client::cancels: {
        // Calls are carried out in order: the next one's answer comes once the cancelled one ended.
        client->send(line(3, "tools/call", {{"name", "corvane.status.get"}, {"arguments", {{"contract_version", 1}}}}));
        const auto next = answer();
        ASSERT_TRUE(next);
        EXPECT_EQ((*next)["id"], 3) << "the cancelled call was answered: " << next->dump();
        const auto requests = recording->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].tool, "corvane.status.get");
        client->close();
        break;
      }
      case Client::leaves:
        break;
    }
    finish();
    if (row == Client::leaves) {
      EXPECT_TRUE(recording->requests().empty()) << "a send reached a node after its client left";
    }
    newNode.reset();
    leave();
  }
}

// A send that the client cancels while its node carries it out (a send waiting its turn at the relay
// behind another) ends at once, and the node learns that its caller left: the call's stop comes,
// so that nothing of it is sent afterwards. The proxy neither waits out its time-out nor tells the
// cancelled call's end as anything but the client's.
TEST_F(LocalMCPProxyNodeReturnTest, ASendCancelledWhileItsNodeCarriesItOutTellsTheNodeItsCallerLeft) {
  std::promise<void> dispatching;
  std::promise<bool> sawStop;
  ServerThread node(
      root,
      [&](std::string_view, const ToolArgumentObject&, const std::optional<LocalConversationEndpoint>&,
          std::stop_token stop) -> std::string {
        dispatching.set_value();
        std::mutex waiting;
        std::condition_variable_any stopped;
        std::unique_lock lock(waiting);
        stopped.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; });
        sawStop.set_value(stop.stop_requested());
        throw CorvaneRaveded::CallStopped();
      },
      authorizer);
  LineLog lines;
  auto caller = proxy();
  caller.role = LocalMCPPeerRole::provider;
  caller.diagnostics = lines.sink();
  std::stop_source cancel;
  auto outcome = std::async(std::launch::async, [&]() -> std::string {
    try {
      return caller.callAwaitingNode("corvane.message.send",
                                     {{"contract_version", 1}, {"request_id", std::string(32, 'd')}}, std::nullopt,
                                     cancel.get_token());
    } catch (const LocalMCPRPCError& failure) {
      return failure.caseName();
    }
  });
  dispatching.get_future().wait();
  cancel.request_stop();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "unavailable");
  auto stopped = sawStop.get_future();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"local proxy rejected stage=client-cancelled"});
  ASSERT_TRUE(authorizer->awaitCompletions(1));
  EXPECT_EQ(authorizer->completions(), (std::vector<std::pair<std::string, bool>>{{"interactive:TEST", false}}));
}

// A node that stopped a call before anything of it left the device (it stops, or the call's caller
// left) says so: the call was not carried out, and is made again by the node served again, once.
TEST_F(LocalMCPProxyNodeReturnTest, ACallTheNodeDidNotCarryOutIsMadeAgainByTheNodeServedAgain) {
  std::optional<FakeNode> stopping;
  stopping.emplace(root, [](const LocalMCPRPCRequest& request) {
    return rpcAnswer(request.requestID, std::nullopt, true, "dispatch", 2,
                     std::string(LocalMCPRPCResponse::notCarriedOut));
  });
  auto recording = std::make_shared<RecordingAuthorizer>();
  std::optional<ServerThread> newNode;
  std::size_t pauses = 0;
  auto caller = proxy();
  caller.role = LocalMCPPeerRole::provider;
  caller.nodeMayReturn = [] { return true; };
  caller.pause = [&](std::chrono::milliseconds, std::stop_token) {
    if (++pauses == 1) {
      stopping.reset();
      fs::remove_all(root);
      newNode.emplace(root, &answerWithName, recording);
    }
  };
  EXPECT_EQ(caller.callAwaitingNode("corvane.message.send", {{"contract_version", 1}}),
            R"({"tool":"corvane.message.send"})");
  EXPECT_EQ(pauses, 1u);
  EXPECT_EQ(recording->requests().size(), 1u);
}

// A send the client cancelled whose change had left the device already (the relay held its
// publication) goes out all the same. The model learns it before its next call that changes something
// in that conversation is carried out: that call is answered with what went out, request and resource
// ids, and is not made; the one after it is. A call that only reads, and another conversation's
// calls, are not held back by it.
TEST_F(LocalMCPProxyNodeReturnTest, ACancelledSendThatWentOutIsToldBeforeTheConversationsNextSend) {
  const std::string sendID(32, 'e');
  const std::string resourceID(32, 'f');
  const LocalConversationEndpoint ana(LocalConversationProvider::claude, "11111111-2222-4333-8444-555555555555", "/w",
                                      "Claude Code", 7, std::nullopt);
  const LocalConversationEndpoint other(LocalConversationProvider::claude, "66666666-2222-4333-8444-555555555555",
                                        "/w", "Claude Code", 8, std::nullopt);
  authorizer->grant = LocalMCPRequestAuthorization{"interactive:ANA", ana};
  std::promise<void> dispatching;
  std::atomic<int> carriedOut = 0;
  ServerThread node(
      root,
      [&](std::string_view name, const ToolArgumentObject&, const std::optional<LocalConversationEndpoint>&,
          std::stop_token stop) -> std::string {
        if (++carriedOut == 1) {
          // The publication left before the caller did: the call goes through whole.
          dispatching.set_value();
          std::mutex waiting;
          std::condition_variable_any stopped;
          std::unique_lock lock(waiting);
          stopped.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; });
          return R"({"contract_version":1,"reason":"NONE","request_id":")" + sendID + R"(","resource_id":")" +
                 resourceID + R"(","status":"WAITING"})";
        }
        return "{\"tool\":\"" + std::string(name) + "\"}";
      },
      authorizer);
  auto caller = proxy();
  caller.role = LocalMCPPeerRole::provider;
  // Ana's send, cancelled once the node carries it out.
  const auto cancelWhileItGoesOut = [&] {
    std::stop_source cancel;
    auto cancelled = std::async(std::launch::async, [&] {
      try {
        caller.callAwaitingNode("corvane.message.send", {{"contract_version", 1}, {"request_id", sendID}},
                                std::nullopt, cancel.get_token());
      } catch (const LocalMCPRPCError&) {
      }
    });
    dispatching.get_future().wait();
    cancel.request_stop();
    cancelled.get();
  };
  cancelWhileItGoesOut();
  ASSERT_TRUE(authorizer->awaitCompletions(1));

  withClient(caller, [&](MCP::Client& client) {
    EXPECT_FALSE(client.callTool("corvane.status.get", json{{"contract_version", 1}}).isError);
    const auto told = client.callTool("corvane.message.send", json{{"contract_version", 1}});
    EXPECT_EQ(told, MCP::CallToolResult::text(
                        LocalMCPRPCServer::tookEffectNotice({"El envío interrumpido (request_id " + sendID +
                                                             ") sí salió (resource_id " + resourceID + ")."}),
                        true));
    const auto again = client.callTool("corvane.message.send", json{{"contract_version", 1}});
    EXPECT_FALSE(again.isError);
  });
  EXPECT_EQ(carriedOut, 3) << "the told send was carried out";

  // Another conversation's send after a cancelled one of Ana's that went out is carried out.
  carriedOut = 0;
  dispatching = std::promise<void>();
  cancelWhileItGoesOut();
  ASSERT_TRUE(authorizer->awaitCompletions(5));
  authorizer->grant = LocalMCPRequestAuthorization{"interactive:OTHER", other};
  withClient(caller, [&](MCP::Client& client) {
    EXPECT_FALSE(client.callTool("corvane.message.send", json{{"contract_version", 1}}).isError);
  });
  EXPECT_EQ(carriedOut, 2);
}


// What a conversation's calls left behind outlives the node that carried them out: a send the client
// cancelled whose publication had left is told by the next node (the application quit or was killed,
// or its nodes were served again), once, and only before that conversation's next call that changes
// something. The same request again (its request id) is the repeat that tells the outcome itself: it
// is carried out, and the record of the earlier call goes with it.
TEST_F(LocalMCPProxyNodeReturnTest, ACancelledSendThatWentOutIsToldByTheNextNodeOnce) {
  const std::string sendID(32, 'e');
  const std::string resourceID(32, 'f');
  const LocalConversationEndpoint ana(LocalConversationProvider::claude, "11111111-2222-4333-8444-555555555555", "/w",
                                      "Claude Code", 7, std::nullopt);
  authorizer->grant = LocalMCPRequestAuthorization{"interactive:ANA", ana};
  std::promise<void> dispatching;
  std::atomic<int> carriedOut = 0;
  std::atomic<bool> holdNext = true;
  const auto dispatch = [&](std::string_view name, const ToolArgumentObject&,
                            const std::optional<LocalConversationEndpoint>&, std::stop_token stop) -> std::string {
    ++carriedOut;
    if (holdNext.exchange(false)) {
      dispatching.set_value();
      std::mutex waiting;
      std::condition_variable_any stopped;
      std::unique_lock lock(waiting);
      stopped.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; });
      return R"({"contract_version":1,"reason":"NONE","request_id":")" + sendID + R"(","resource_id":")" +
             resourceID + R"(","status":"WAITING"})";
    }
    return "{\"tool\":\"" + std::string(name) + "\"}";
  };
  auto caller = proxy();
  caller.role = LocalMCPPeerRole::provider;
  const auto cancelWhileItGoesOut = [&] {
    std::stop_source cancel;
    auto cancelled = std::async(std::launch::async, [&] {
      try {
        caller.callAwaitingNode("corvane.message.send", {{"contract_version", 1}, {"request_id", sendID}},
                                std::nullopt, cancel.get_token());
      } catch (const LocalMCPRPCError&) {
      }
    });
    dispatching.get_future().wait();
    cancel.request_stop();
    cancelled.get();
  };
  const std::string told = LocalMCPRPCServer::tookEffectNotice(
      {"El envío interrumpido (request_id " + sendID + ") sí salió (resource_id " + resourceID + ")."});

  {
    ServerThread node(root, dispatch, authorizer);
    cancelWhileItGoesOut();
    ASSERT_TRUE(authorizer->awaitCompletions(1));
  }
  {
    ServerThread next(root, dispatch, authorizer);
    withClient(caller, [&](MCP::Client& client) {
      EXPECT_EQ(client.callTool("corvane.message.send", json{{"contract_version", 1}}),
                MCP::CallToolResult::text(told, true));
    });
  }
  {
    // Read once: the node after that carries the next send out.
    ServerThread third(root, dispatch, authorizer);
    withClient(caller, [&](MCP::Client& client) {
      EXPECT_FALSE(client.callTool("corvane.message.send", json{{"contract_version", 1}}).isError);
    });
  }
  EXPECT_EQ(carriedOut, 2);

  // Cancelled again; the next node is asked for the same request again, which it carries out, and no
  // notice is left for the send after it.
  carriedOut = 0;
  holdNext = true;
  dispatching = std::promise<void>();
  {
    ServerThread node(root, dispatch, authorizer);
    cancelWhileItGoesOut();
    ASSERT_TRUE(authorizer->awaitCompletions(4));
  }
  ServerThread next(root, dispatch, authorizer);
  withClient(caller, [&](MCP::Client& client) {
    EXPECT_FALSE(
        client.callTool("corvane.message.send", json{{"contract_version", 1}, {"request_id", sendID}}).isError);
    EXPECT_FALSE(client.callTool("corvane.message.send", json{{"contract_version", 1}}).isError);
  });
  EXPECT_EQ(carriedOut, 3);
}


// A call that changes something and fails once its request to the relay began to leave the device (a
// cut connection, a time-out, a gateway's status) may have made its change: the model reads that its
// outcome is unknown and the request id that repeats it safely, never a refusal, and the
// conversation's next changing call with a fresh request id is told the same before it is made. Only a
// failure that shows the request never reached the relay (no connection), one the relay itself
// answered, or one before the request left is a refusal, and holds nothing back.
TEST_F(LocalMCPProxyNodeReturnTest, AChangeThatFailedAfterItsRequestLeftIsOfUnknownOutcomeAndToldToTheNextCall) {
  using Transport = CorvaneRaveded::RavededTransportError;
  namespace Code = CorvaneRaveded::URLErrorCode;
  struct Row {
    const char* name;
    std::string tool;
    bool left;  // the request that makes the change began to leave before the failure
    std::exception_ptr failure;
    bool unknown;
  };
  const std::vector<Row> rows = {
      {"connection cut", "corvane.message.send", true,
       std::make_exception_ptr(Transport(Transport::Case::connectionFailed, "cut", Code::networkConnectionLost)), true},
      {"time-out", "corvane.message.send", true,
       std::make_exception_ptr(Transport(Transport::Case::timedOut, "late", Code::timedOut)), true},
      {"gateway's status", "corvane.dizevu.create", true,
       std::make_exception_ptr(CorvaneRaveded::RavededError::unexpectedStatus(504)), true},
      {"reply cut", "corvane.message.reply", true,
       std::make_exception_ptr(Transport(Transport::Case::connectionFailed, "cut", Code::networkConnectionLost)), true},
      {"no connection", "corvane.message.send", true,
       std::make_exception_ptr(Transport(Transport::Case::connectionFailed, "refused", Code::cannotConnectToHost)),
       false},
      {"the relay's refusal", "corvane.message.send", true,
       std::make_exception_ptr(CorvaneRaveded::RavededError::unexpectedStatus(409)), false},
      {"cut before it left", "corvane.message.send", false,
       std::make_exception_ptr(Transport(Transport::Case::connectionFailed, "cut", Code::networkConnectionLost)),
       false},
  };
  const LocalConversationEndpoint ana(LocalConversationProvider::claude, "11111111-2222-4333-8444-555555555555", "/w",
                                      "Claude Code", 7, std::nullopt);
  authorizer->grant = LocalMCPRequestAuthorization{"interactive:ANA", ana};
  const Row* failing = nullptr;
  std::atomic<int> carriedOut = 0;
  ServerThread node(
      root,
      [&](std::string_view name, const ToolArgumentObject&, const std::optional<LocalConversationEndpoint>&,
          std::stop_token) -> std::string {
        ++carriedOut;
        if (const Row* row = std::exchange(failing, nullptr)) {
          if (row->left) CorvaneRaveded::CallStop::commit();
          std::rethrow_exception(row->failure);
        }
        return "{\"tool\":\"" + std::string(name) + "\"}";
      },
      authorizer);
  auto caller = proxy();
  caller.role = LocalMCPPeerRole::provider;
  unsigned drawn = 0;
  const auto freshRequestIDText = [&drawn] {
    const std::string number = std::to_string(++drawn);
    return std::string(32 - number.size(), 'a') + number;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool reply = row.tool == "corvane.message.reply";
    const std::string requestID = freshRequestIDText();
    json arguments = {{"contract_version", 1}};
    if (!reply) arguments["request_id"] = requestID;
    const std::optional<std::string> repeatedBy = reply ? std::nullopt : std::optional(requestID);
    carriedOut = 0;
    withClient(caller, [&](MCP::Client& client) {
      failing = &row;
      const auto first = client.callTool(row.tool, arguments);
      EXPECT_TRUE(first.isError);
      const std::string firstText = first.content.empty() ? std::string() : first.content.front().text;
      if (row.unknown) {
        EXPECT_EQ(firstText, LocalMCPOutcomeUnknown::text(row.tool, repeatedBy, true));
      } else {
        EXPECT_TRUE(firstText.starts_with("tool call rejected: " + row.tool)) << firstText;
      }
      // A send with a fresh request id: told first where the outcome is unknown.
      const auto next = client.callTool("corvane.message.send", json{{"contract_version", 1},
                                                                     {"request_id", freshRequestIDText()}});
      const std::string nextText = next.content.empty() ? std::string() : next.content.front().text;
      EXPECT_EQ(next.isError, row.unknown) << nextText;
      if (row.unknown) {
        EXPECT_NE(nextText.find("No se sabe si"), std::string::npos) << nextText;
        if (repeatedBy) {
          EXPECT_NE(nextText.find("el mismo request_id " + requestID), std::string::npos) << nextText;
        }
        EXPECT_EQ(nextText.find("sí salió"), std::string::npos) << nextText;
        // Told once: the send after it is made.
        EXPECT_FALSE(client.callTool("corvane.message.send", json{{"contract_version", 1}}).isError);
      }
    });
    EXPECT_EQ(carriedOut, 2) << "the call that was told first was carried out";
  }
}

}  // namespace
}  // namespace ZozoridOziza
