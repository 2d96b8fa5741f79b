// The local RPC between real processes: a node server in one process (the helper program), its callers
// in others, and for the authorizer the fake assistant tools that start them.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "RPCProcessSupport.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/LocalMCPRPCSocket.hpp"
#include "ZozoridOziza/MCPClient.hpp"
#include "ZozoridOziza/MCPTransport.hpp"

namespace RadedazAvu {
namespace {

using namespace RadedazAvuTesting;
using namespace ZozoridOziza;
using CorvaneProcessRunner::UniqueFd;
using CorvaneTesting::TemporaryDirectory;
using nlohmann::json;
namespace Socket = LocalMCPRPCSocket;

constexpr const char* kRPCRequestID = "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

// A node server in a process of its own; it serves once the constructor returns.
class NodeProcess {
 public:
  NodeProcess(const fs::path& root, std::vector<std::string> options) {
    std::vector<std::string> argv = {helperPath().string(), "serve", root.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = std::make_unique<ChildProcess>(argv);
    const std::string line = child_->readLine();
    if (line != "serving") throw std::runtime_error("node did not start: " + line);
  }
  pid_t pid() const { return child_->pid(); }
  // Stops the node as a cancelled task is stopped; returns its exit status and its diagnostic lines.
  std::pair<int, std::vector<std::string>> stop() {
    child_->signal(SIGTERM);
    auto [status, errors] = child_->finish();
    return {status, lines(errors)};
  }

 private:
  std::unique_ptr<ChildProcess> child_;
};

UniqueFd connectTo(const fs::path& root) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = Socket::unixAddress((root / Socket::socketFileName).native());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect");
  }
  Socket::setTimeout(socket.get(), 20);
  return socket;
}

std::string rpcRequest(const std::string& tool, const std::string& requestID = kRPCRequestID) {
  LocalMCPRPCRequest value;
  value.requestID = requestID;
  value.role = LocalMCPPeerRole::command;
  value.tool = tool;
  value.arguments = json{{"contract_version", 1}};
  return value.encode();
}

class LocalMCPRPCProcessTest : public ::testing::Test {
 protected:
  TemporaryDirectory scratch{"rpc-processes"};
  fs::path root = scratch / "rpc";
  fs::path bin = scratch / "bin";

  void SetUp() override {
    fs::create_directories(bin);
    ::chmod(bin.c_str(), 0700);
  }

  // One proxy call from a process of its own (under the given tools); its output line and its
  // diagnostic lines.
  std::pair<std::string, std::vector<std::string>> callFrom(const std::vector<fs::path>& tools, const std::string& role,
                                                            const std::string& tool) {
    std::vector<std::string> argv;
    for (const auto& path : tools) argv.push_back(path.string());
    for (const std::string& part : {helperPath().string(), std::string("call"), root.string(), role, tool}) {
      argv.push_back(part);
    }
    ChildProcess caller(detached(argv));
    const std::string output = caller.readLine();
    return {output, lines(caller.finish().second)};
  }
};

TEST_F(LocalMCPRPCProcessTest, OneRequestAndOneResponsePerConnectionThenStageLinesAndCleanUp) {
  // Long enough that a loaded machine still gets each client's frame to the node before its time-out;
  // only the silent client below waits for it.
  NodeProcess node(root, {"--timeout", "2"});
  EXPECT_TRUE(LocalMCPNodeReadiness::isLive(root));
  EXPECT_EQ(Socket::expectedIdentity(root)->pid, node.pid());

  // One request, one response, then the node closes the connection; a second request on it is never read.
  {
    UniqueFd socket = connectTo(root);
    // Both frames in one write, so that both are on their way before the node can close.
    auto frame = [](const std::string& body) {
      const auto length = static_cast<std::uint32_t>(body.size());
      return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                         static_cast<char>(length >> 8), static_cast<char>(length)} +
             body;
    };
    Socket::writeSocket(frame(rpcRequest("corvane.status.get")) + frame(rpcRequest("corvane.messages.list")), socket.get());
    const auto response = LocalMCPRPCResponse::decode(Socket::receiveFrame(socket.get()));
    EXPECT_EQ(response.requestID, kRPCRequestID);
    EXPECT_FALSE(response.rejected);
    EXPECT_EQ(json::parse(*response.result)["tool"], "corvane.status.get");
    try {
      Socket::receiveFrame(socket.get());
      FAIL() << "a second response";
    } catch (const LocalMCPRPCError& error) {
      EXPECT_EQ(error.kind(), LocalMCPRPCError::Case::unavailable);
    }
  }
  // A silent client gets the failure frame with the zero request id once the node's time-out passes.
  {
    UniqueFd socket = connectTo(root);
    EXPECT_EQ(LocalMCPRPCResponse::decode(Socket::receiveFrame(socket.get())),
              (LocalMCPRPCResponse{2, "00000000-0000-0000-0000-000000000000", std::nullopt, true, "request"}));
  }
  // A request of another version, and a frame that is no request.
  {
    UniqueFd socket = connectTo(root);
    LocalMCPRPCRequest old = LocalMCPRPCRequest::decode(rpcRequest("corvane.status.get", "abc"));
    old.version = 1;
    Socket::sendFrame(old.encode(), socket.get());
    EXPECT_EQ(LocalMCPRPCResponse::decode(Socket::receiveFrame(socket.get())),
              (LocalMCPRPCResponse{2, "abc", std::nullopt, true, "request"}));
  }
  {
    UniqueFd socket = connectTo(root);
    Socket::sendFrame("[1,2]", socket.get());
    EXPECT_EQ(LocalMCPRPCResponse::decode(Socket::receiveFrame(socket.get())).failureStage, "request");
  }
  // A caller in another process through the proxy.
  EXPECT_EQ(json::parse(callFrom({}, "command", "corvane.dizevus.list").first)["tool"], "corvane.dizevus.list");

  const auto [status, diagnostics] = node.stop();
  EXPECT_EQ(status, 0) << "ended by cancellation";
  EXPECT_EQ(diagnostics, (std::vector<std::string>{
                             "local RPC dispatch rejected error_type=ZozoridOziza.LocalMCPRPCError",
                             "local RPC dispatch rejected error_type=ZozoridOziza.LocalMCPRPCError",
                             "local RPC dispatch rejected error_type=ZozoridOziza.LocalMCPRPCJSONError",
                         }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "node.sock")));
  EXPECT_FALSE(fs::exists(root / "node-ready.json"));
}

TEST_F(LocalMCPRPCProcessTest, CodexStartedProxyIsServedPerTheScopeTable) {
  const fs::path codex = writeTool(bin, "codex");
  NodeProcess node(root, {"--authorizer", "node", "--profile", "codex", "--state", scratch.path().string(),
                          "--codex-command", codex.string()});

  const auto [status, statusLines] = callFrom({codex}, "provider", "corvane.status.get");
  const json result = json::parse(status);
  EXPECT_EQ(result["tool"], "corvane.status.get");
  EXPECT_EQ(result["label"], "Interactive Codex");
  EXPECT_TRUE(statusLines.empty());

  const auto [connect, connectLines] = callFrom({codex}, "command", "corvane.internal.ai.connect");
  EXPECT_EQ(json::parse(connect)["tool"], "corvane.internal.ai.connect");

  const auto [ack, ackLines] = callFrom({codex}, "command", "corvane.message.ack");
  EXPECT_EQ(ack, "error: rejected");
  EXPECT_EQ(ackLines, std::vector<std::string>{"local proxy rejected stage=node-authorization"});

  const auto [worker, workerLines] = callFrom({codex}, "backgroundWorker", "corvane.messages.list");
  EXPECT_EQ(worker, "error: rejected");

  // The same script under another name: the node closes the connection without an answer.
  const auto [renamed, renamedLines] = callFrom({writeTool(bin, "codex-cli")}, "provider", "corvane.status.get");
  EXPECT_EQ(renamed, "error: unavailable");
  EXPECT_TRUE(renamedLines.empty());

  // A call's completion line is written after its answer, so lines of consecutive calls may trade places.
  auto [exitStatus, diagnostics] = node.stop();
  EXPECT_EQ(exitStatus, 0);
  std::sort(diagnostics.begin(), diagnostics.end());
  EXPECT_EQ(diagnostics, (std::vector<std::string>{
                             "local RPC dispatch rejected error_type=ZozoridOziza.LocalMCPRPCError",
                             "local RPC dispatch rejected error_type=ZozoridOziza.LocalMCPRPCError",
                             "local authorization rejected stage=background-role",
                             "local authorization rejected stage=interactive-scope",
                             "local authorization rejected stage=provider-identity",
                             "local authorization route=interactive succeeded=true",
                             "local authorization route=interactive succeeded=true",
                         }));
}

TEST_F(LocalMCPRPCProcessTest, StdioServerListsTheAdvertisedToolsAndRejectsOthers) {
  ChildProcess server({helperPath().string(), "stdio", root.string(), "provider"});
  auto transport = std::make_shared<MCP::StdioTransport>(server.outputFD(), server.inputFD());
  MCP::Client client(transport, {"test", "1.0.0", std::nullopt});
  EXPECT_EQ(client.initialize().serverInfo.name, "Corvane Zedi");
  std::vector<std::string> names;
  for (const auto& tool : client.listTools()) names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"corvane.status.get", "corvane.dizevus.list", "corvane.dizevu.create",
                                             "corvane.messages.list", "corvane.message.get", "corvane.message.send",
                                             "corvane.message.reply", "corvane.message.broadcast"}));
  EXPECT_EQ(client.callTool("corvane.message.ack", json{{"contract_version", 1}}),
            MCP::CallToolResult::text("tool call rejected: corvane.message.ack", true));
  // No node runs: an advertised tool is rejected too, after the proxy's stage line.
  EXPECT_EQ(client.callTool("corvane.status.get", json{{"contract_version", 1}}),
            MCP::CallToolResult::text("tool call rejected: corvane.status.get", true));
  const auto [status, errors] = server.finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines(errors), std::vector<std::string>{"local proxy rejected stage=node-readiness"});
}

}  // namespace
}  // namespace RadedazAvu
