// One program for both ends of the local RPC in tests and measurements, so that the node and its
// callers run the same executable, as they do in the system.
//   rpc-helper serve ROOT [--authorizer allow|node] [--profile NAME] [--state DIR] [--home DIR]
//                         [--codex-command PATH] [--timeout SECONDS]
//       a node's RPC server whose dispatch answers {"contract_version":1,"conversation":…,"tool":…};
//       prints "serving" once the ready record is written; SIGTERM or SIGINT stop it (exit 0 after a
//       clean stop, 1 otherwise)
//   rpc-helper call ROOT ROLE TOOL [--capability TEXT] [--timeout SECONDS]
//       one proxy call with {"contract_version":1}; prints the result text, or "error: <case>" (exit 1)
//   rpc-helper stdio ROOT ROLE
//       the proxy's MCP server on standard input and output
//   rpc-helper hold
//       prints "ready <pid> <parent pid>" and waits for standard input to end
//   rpc-helper call-loop ROOT ROLE TOOL
//       for each line "go" on standard input: one proxy call, then "<nanoseconds>" (or "error")
//   rpc-helper raw-loop SOCKET
//       for each line "go": connect, send the request frame, read the answer frame, print "<nanoseconds>"
//   rpc-helper raw-serve SOCKET
//       answers every connection's frame with a fixed success frame; prints "serving"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "RadedazAvu/LocalNodeAuthorizer.hpp"
#include "ZozoridOziza/LocalMCPProxy.hpp"
#include "ZozoridOziza/LocalMCPRPCServer.hpp"
#include "ZozoridOziza/LocalMCPRPCSocket.hpp"
#include "ZozoridOziza/MemoryConversationRouteStore.hpp"

#include "SignalWaiter.hpp"

namespace {

using namespace ZozoridOziza;
using CorvaneProcessRunner::UniqueFd;

class AllowAll final : public LocalMCPRequestAuthorizing {
 public:
  bool acceptConnection(std::int32_t) override { return true; }
  std::optional<LocalMCPRequestAuthorization> authorize(const LocalMCPPeerRequest&) override {
    return LocalMCPRequestAuthorization{"interactive:HELPER", std::nullopt};
  }
  void complete(const LocalMCPRequestAuthorization&, bool) override {}
};

std::optional<std::string> option(const std::vector<std::string>& arguments, const std::string& name) {
  for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
    if (arguments[index] == name) return arguments[index + 1];
  }
  return std::nullopt;
}

std::string dispatchResult(std::string_view name, const std::optional<LocalConversationEndpoint>& conversation) {
  nlohmann::json result = {{"contract_version", 1}, {"tool", std::string(name)}};
  if (conversation) {
    result["conversation"] = conversation->conversationID();
    result["label"] = conversation->label();
    if (conversation->providerMessageID()) result["provider_message_id"] = *conversation->providerMessageID();
  } else {
    result["conversation"] = nullptr;
  }
  return result.dump();
}

int serve(const std::filesystem::path& root, const std::vector<std::string>& arguments) {
  std::shared_ptr<LocalMCPRequestAuthorizing> authorizer = std::make_shared<AllowAll>();
  if (option(arguments, "--authorizer") == "node") {
    RadedazAvu::LocalNodeAuthorizer::Profile profile;
    profile.name = option(arguments, "--profile").value_or("codex");
    profile.stateDirectory = option(arguments, "--state").value_or(root.parent_path().string());
    profile.conversationRoutes = std::make_shared<MemoryConversationRouteStore>();
    RadedazAvu::LocalNodeAuthorizer::Environment environment;
    if (const auto home = option(arguments, "--home")) {
      environment.sessions = std::make_shared<const RadedazAvu::VisibleEngineSupport>(*home);
    }
    authorizer = std::make_shared<RadedazAvu::LocalNodeAuthorizer>(
        profile, option(arguments, "--codex-command").value_or("codex"), "claude", environment);
  }
  LocalMCPRPCServer::Options options;
  if (const auto timeout = option(arguments, "--timeout")) options.connectionTimeout = std::stod(*timeout);
  options.serving = [] {
    std::cout << "serving" << std::endl;
  };
  LocalMCPRPCServer server(
      root,
      [](std::string_view name, const ToolArgumentObject&, const std::optional<LocalConversationEndpoint>& conversation) {
        return dispatchResult(name, conversation);
      },
      authorizer, {}, options);
  std::stop_source source;
  auto waiter = signalWaiter(source);
  try {
    server.run(source.get_token());
  } catch (const DevavuzIdevadid::CancellationError&) {
    waiter.detach();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "serve ended: " << error.what() << std::endl;
  }
  waiter.detach();
  return 1;
}

LocalMCPProxy proxyFor(const std::filesystem::path& root, const std::string& role,
                       const std::vector<std::string>& arguments) {
  const auto parsed = localMCPPeerRoleFromRaw(role);
  if (!parsed) throw std::invalid_argument("no role " + role);
  const double timeout = std::stod(option(arguments, "--timeout").value_or("30"));
  return LocalMCPProxy(root, timeout, *parsed, option(arguments, "--capability"));
}

int call(const std::filesystem::path& root, const std::string& role, const std::string& tool,
         const std::vector<std::string>& arguments) {
  try {
    std::cout << proxyFor(root, role, arguments).call(tool, {{"contract_version", 1}}) << std::endl;
    return 0;
  } catch (const LocalMCPRPCError& error) {
    std::cout << "error: " << error.caseName() << std::endl;
  } catch (const std::exception& error) {
    std::cout << "error: " << error.what() << std::endl;
  }
  return 1;
}

std::int64_t elapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

int callLoop(const std::filesystem::path& root, const std::string& role, const std::string& tool) {
  const LocalMCPProxy proxy = proxyFor(root, role, {});
  const nlohmann::json arguments = {{"contract_version", 1}};
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    const auto start = std::chrono::steady_clock::now();
    try {
      proxy.call(tool, arguments);
      std::cout << elapsedSince(start) << std::endl;
    } catch (const std::exception&) {
      std::cout << "error" << std::endl;
    }
  }
  return 0;
}

// The bytes a proxy call sends and a node answers for one status call, for the raw comparison.
std::string rawRequest() {
  LocalMCPRPCRequest request;
  request.requestID = "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  request.role = LocalMCPPeerRole::provider;
  request.tool = "corvane.status.get";
  request.arguments = {{"contract_version", 1}};
  return request.encode();
}

std::string rawResponse() {
  return LocalMCPRPCResponse{2, "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b",
                             dispatchResult("corvane.status.get", std::nullopt), false, std::nullopt}
      .encode();
}

int rawLoop(const std::string& socketPath) {
  const auto address = LocalMCPRPCSocket::unixAddress(socketPath);
  const std::string request = rawRequest();
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    const auto start = std::chrono::steady_clock::now();
    try {
      UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect");
      }
      LocalMCPRPCSocket::setTimeout(socket.get(), 30);
      LocalMCPRPCSocket::sendFrame(request, socket.get());
      LocalMCPRPCSocket::receiveFrame(socket.get());
      std::cout << elapsedSince(start) << std::endl;
    } catch (const std::exception&) {
      std::cout << "error" << std::endl;
    }
  }
  return 0;
}

int rawServe(const std::string& socketPath) {
  ::unlink(socketPath.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = LocalMCPRPCSocket::unixAddress(socketPath);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return 1;
  }
  const std::string response = rawResponse();
  std::cout << "serving" << std::endl;
  while (true) {
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    try {
      LocalMCPRPCSocket::receiveFrame(connection.get());
      LocalMCPRPCSocket::sendFrame(response, connection.get());
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return 2;
  const std::string mode = arguments[0];
  try {
    if (mode == "serve" && arguments.size() >= 2) return serve(arguments[1], arguments);
    if (mode == "call" && arguments.size() >= 4) return call(arguments[1], arguments[2], arguments[3], arguments);
    if (mode == "stdio" && arguments.size() >= 3) {
      proxyFor(arguments[1], arguments[2], arguments).serveStdio();
      return 0;
    }
    if (mode == "hold") {
      std::cout << "ready " << ::getpid() << " " << ::getppid() << std::endl;
      for (std::string line; std::getline(std::cin, line);) {
      }
      return 0;
    }
    if (mode == "call-loop" && arguments.size() >= 4) return callLoop(arguments[1], arguments[2], arguments[3]);
    if (mode == "raw-loop" && arguments.size() >= 2) return rawLoop(arguments[1]);
    if (mode == "raw-serve" && arguments.size() >= 2) return rawServe(arguments[1]);
  } catch (const std::exception& error) {
    std::cerr << "rpc-helper: " << error.what() << std::endl;
    return 1;
  }
  return 2;
}
