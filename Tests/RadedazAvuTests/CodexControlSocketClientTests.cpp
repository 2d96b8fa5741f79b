#include "RadedazAvu/CodexControlSocketClient.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fcntl.h>

#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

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

// A daemon's control socket in a test's Codex home: it takes the WebSocket upgrade, reads the
// client's four messages, and answers with what the test scripts, as the daemon would.
class ControlSocketDouble {
 public:
  enum class Upgrade { proper, wrongProof, refused };

  ControlSocketDouble(const fs::path& codexHome, Upgrade upgrade, std::vector<std::string> frames,
                      std::size_t requests = 4)
      : upgrade_(upgrade), frames_(std::move(frames)), requests_(requests) {
    fs::create_directories(codexHome / "app-server-control");
    // The socket itself lives elsewhere under a short name, as Codex keeps it in /tmp, and the home
    // holds a link to it.
    const fs::path socketPath = codexHome.parent_path() / "c.sock";
    fs::create_symlink(socketPath, codexHome / "app-server-control" / "app-server-control.sock");
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << socketPath;
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    server_ = std::thread([this] { serve(); });
  }
  ~ControlSocketDouble() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    server_.join();
  }

  std::vector<std::string> received;  // the client's text messages, unmasked

  // An unmasked server frame.
  static std::string frame(unsigned char first, const std::string& payload) {
    std::string out(1, static_cast<char>(first));
    if (payload.size() < 126) {
      out += static_cast<char>(payload.size());
    } else {
      out += static_cast<char>(126);
      out += static_cast<char>(payload.size() >> 8);
      out += static_cast<char>(payload.size() & 0xFF);
    }
    return out + payload;
  }

 private:
  void serve() {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) return;
    std::string in;
    char chunk[4096];
    const auto fill = [&](std::size_t count) {
      while (in.size() < count) {
        const ssize_t got = ::recv(connection.get(), chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        in.append(chunk, static_cast<std::size_t>(got));
      }
      return true;
    };
    while (in.find("\r\n\r\n") == std::string::npos) {
      if (!fill(in.size() + 1)) return;
    }
    const std::size_t keyAt = in.find("Sec-WebSocket-Key: ");
    const std::string key = in.substr(keyAt + 19, in.find("\r\n", keyAt) - keyAt - 19);
    in.erase(0, in.find("\r\n\r\n") + 4);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n";
    if (upgrade_ == Upgrade::refused) answer = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n";
    answer += "sec-websocket-accept: " + (upgrade_ == Upgrade::wrongProof ? std::string("AAAA") : proof(key)) +
              "\r\n\r\n";
    ::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    if (upgrade_ != Upgrade::proper) return;
    while (received.size() < requests_) {
      if (!fill(2)) return;
      std::size_t size = static_cast<unsigned char>(in[1]) & 0x7F;
      std::size_t header = 2;
      if (size == 126) {
        if (!fill(4)) return;
        size = (static_cast<std::size_t>(static_cast<unsigned char>(in[2])) << 8) | static_cast<unsigned char>(in[3]);
        header = 4;
      }
      if (!(static_cast<unsigned char>(in[1]) & 0x80) || !fill(header + 4 + size)) return;  // clients must mask
      std::string payload = in.substr(header + 4, size);
      for (std::size_t index = 0; index < size; ++index) payload[index] ^= in[header + index % 4];
      received.push_back(payload);
      in.erase(0, header + 4 + size);
    }
    for (const std::string& bytes : frames_) ::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Held open until the client is done (or the test ends), as the daemon keeps its connections.
    while (::recv(connection.get(), chunk, sizeof chunk, 0) > 0) {
    }
  }

  static std::string proof(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ::EVP_Digest(joined.data(), joined.size(), digest, &length, ::EVP_sha1(), nullptr);
    std::string text(64, '\0');
    text.resize(static_cast<std::size_t>(
        ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length))));
    return text;
  }

  Upgrade upgrade_;
  std::vector<std::string> frames_;
  std::size_t requests_;
  UniqueFd listener_;
  std::thread server_;
};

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
    Double daemon(scratch / ".codex", upgrade, {});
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
    Double daemon(scratch / ".codex", Double::Upgrade::proper, {});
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

}  // namespace
}  // namespace RadedazAvu
