#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ZozoridOziza/MCPProtocol.hpp"
#include "ZozoridOziza/MCPTransport.hpp"

namespace ZozoridOziza::MCP {

// An MCP server offering tools and nothing else. It answers initialize (with version negotiation),
// ping, tools/list and tools/call, takes `notifications/cancelled` for a call, ignores other
// notifications, and answers every line it cannot use with a JSON-RPC error, then keeps serving.
// While serving, tool calls are carried out one at a time, in order, beside the reading of the input:
// every other request is answered at once, even while a call waits.
class Server {
 public:
  using ListToolsHandler = std::function<std::vector<Tool>()>;
  // The name and the argument object of a call (an empty object when the call carries none).
  using CallToolHandler = std::function<CallToolResult(const std::string& name, const nlohmann::json& arguments)>;
  // The same with the call's "_meta" (null when it carries none), which the client fills as it likes.
  using CallToolWithMetaHandler = std::function<CallToolResult(const std::string& name,
                                                               const nlohmann::json& arguments,
                                                               const nlohmann::json& meta)>;
  // The same with a stop that is requested once the client no longer wants the call: it cancelled the
  // request (`notifications/cancelled`), or its input ended (the client is gone). The handler decides
  // what of the call may still be done; the answer to a cancelled request is never sent.
  using CancellableCallToolHandler =
      std::function<CallToolResult(const std::string& name, const nlohmann::json& arguments,
                                   const nlohmann::json& meta, std::stop_token stop)>;

  Server(Implementation info, std::optional<std::string> instructions = std::nullopt);

  void withListTools(ListToolsHandler handler);
  void withCallTool(CallToolHandler handler);
  void withCallToolAndMeta(CallToolWithMetaHandler handler);
  void withCancellableCallTool(CancellableCallToolHandler handler);

  // Serves the transport until its input ends, then closes it. A call still queued or under way when
  // the input ends is told so by its stop and answered when it ends; serving returns after that.
  void serve(Transport& transport);

  // The answer to one line, or nothing when none is owed, on the calling thread (a call runs here
  // with a stop never requested). A handler that throws is answered with an internal error whose
  // text says nothing of the failure.
  std::optional<std::string> handleLine(std::string_view line);

  // The version agreed by the last initialize, if any.
  std::optional<std::string> protocolVersion() const;

 private:
  struct Calls;
  // The thread that carries out the calls of one `serve`, in the order they came.
  static void carryOutCalls(Calls& calls, std::stop_token);

  nlohmann::json initialize(const nlohmann::json& params);
  nlohmann::json listTools() const;
  // The answer owed to one message; a call is carried out here, with the given stop.
  std::optional<std::string> answer(const Message& message, std::stop_token stop);
  nlohmann::json callTool(const nlohmann::json& params, std::stop_token stop) const;

  Implementation info_;
  std::optional<std::string> instructions_;
  ListToolsHandler listTools_;
  CancellableCallToolHandler callTool_;
  mutable std::mutex mutex_;
  std::optional<std::string> protocolVersion_;
};

}  // namespace ZozoridOziza::MCP
