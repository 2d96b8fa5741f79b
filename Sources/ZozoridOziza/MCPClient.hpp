#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZozoridOziza/MCPProtocol.hpp"
#include "ZozoridOziza/MCPTransport.hpp"

namespace ZozoridOziza::MCP {

// The client side: one request at a time, each call waiting for its answer. Lines that are not the
// awaited answer (notifications, stale answers) are skipped; a request from the server is answered
// (ping with an empty result, anything else with "Method not found"). Every failure is an MCPError.
class Client {
 public:
  Client(std::shared_ptr<Transport> transport, Implementation info);

  // Sends initialize asking for the version, then the initialized notification. A server answering
  // with a version this layer does not speak is refused with unsupportedProtocolVersion.
  InitializeResult initialize(std::string_view protocolVersion = latestProtocolVersion);
  void ping();
  // Every page, following the server's cursors.
  std::vector<Tool> listTools();
  // Without arguments the call carries no "arguments" member.
  CallToolResult callTool(const std::string& name, const std::optional<nlohmann::json>& arguments = std::nullopt);

  // Sends a request and returns its result; rpcError for an error answer.
  nlohmann::json request(const std::string& method, const nlohmann::json& params);
  void notify(const std::string& method, const nlohmann::json& params);

  void close();

 private:
  std::shared_ptr<Transport> transport_;
  Implementation info_;
  std::mutex mutex_;
  std::int64_t nextID_ = 1;
};

}  // namespace ZozoridOziza::MCP
