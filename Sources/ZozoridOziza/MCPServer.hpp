#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZozoridOziza/MCPProtocol.hpp"
#include "ZozoridOziza/MCPTransport.hpp"

namespace ZozoridOziza::MCP {

// An MCP server offering tools and nothing else. It answers initialize (with version negotiation),
// ping, tools/list and tools/call, ignores notifications, and answers every line it cannot use with
// a JSON-RPC error, then keeps serving. Requests are answered one at a time, in order.
class Server {
 public:
  using ListToolsHandler = std::function<std::vector<Tool>()>;
  // The name and the argument object of a call (an empty object when the call carries none).
  using CallToolHandler = std::function<CallToolResult(const std::string& name, const nlohmann::json& arguments)>;
  // The same with the call's "_meta" (null when it carries none), which the client fills as it likes.
  using CallToolWithMetaHandler = std::function<CallToolResult(const std::string& name,
                                                               const nlohmann::json& arguments,
                                                               const nlohmann::json& meta)>;

  Server(Implementation info, std::optional<std::string> instructions = std::nullopt);

  void withListTools(ListToolsHandler handler);
  void withCallTool(CallToolHandler handler);
  void withCallToolAndMeta(CallToolWithMetaHandler handler);

  // Serves the transport until its input ends, then closes it.
  void serve(Transport& transport);

  // The answer to one line, or nothing when none is owed. A handler that throws is answered with an
  // internal error whose text says nothing of the failure.
  std::optional<std::string> handleLine(std::string_view line);

  // The version agreed by the last initialize, if any.
  std::optional<std::string> protocolVersion() const;

 private:
  nlohmann::json initialize(const nlohmann::json& params);
  nlohmann::json listTools() const;
  nlohmann::json callTool(const nlohmann::json& params) const;

  Implementation info_;
  std::optional<std::string> instructions_;
  ListToolsHandler listTools_;
  CallToolWithMetaHandler callTool_;
  mutable std::mutex mutex_;
  std::optional<std::string> protocolVersion_;
};

}  // namespace ZozoridOziza::MCP
