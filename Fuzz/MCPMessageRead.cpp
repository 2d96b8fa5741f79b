// Feeds arbitrary bytes to the MCP message reader as one line, and then to a server holding one
// tool. The reader never throws; whatever the server answers is one line that reads back as an
// answer (a result or an error), and a request is always answered under its own id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ZozoridOziza/MCPProtocol.hpp"
#include "ZozoridOziza/MCPServer.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

namespace {

using namespace ZozoridOziza;

MCP::Server& server() {
  static MCP::Server* made = [] {
    auto* built = new MCP::Server({"fuzz", "1.0.0", std::nullopt});
    built->withListTools([] {
      MCP::Tool tool;
      tool.name = "echo";
      tool.inputSchema = nlohmann::json::object();
      return std::vector<MCP::Tool>{tool};
    });
    built->withCallTool([](const std::string&, const nlohmann::json& arguments) {
      // The tool server's own conversion of an argument object, on whatever arrived.
      ToolArgumentObject converted = RavededMCPServer::toolArguments(arguments);
      return MCP::CallToolResult::text(std::to_string(converted.size()));
    });
    return built;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  MCP::Message message = MCP::readMessage(line);
  std::optional<std::string> answer = server().handleLine(line);
  if (const auto* request = std::get_if<MCP::Request>(&message)) {
    if (!answer) std::abort();  // every request is owed an answer
    MCP::Message reread = MCP::readMessage(*answer);
    if (const auto* response = std::get_if<MCP::Response>(&reread)) {
      if (!(response->id == request->id)) std::abort();
    } else if (const auto* failure = std::get_if<MCP::ErrorResponse>(&reread)) {
      if (!(failure->id == std::optional<MCP::RequestID>(request->id))) std::abort();
    } else {
      std::abort();
    }
  } else if (answer) {
    if (answer->find('\n') != std::string::npos) std::abort();
    MCP::Message reread = MCP::readMessage(*answer);
    if (!std::holds_alternative<MCP::ErrorResponse>(reread)) std::abort();
  }
  return 0;
}
