// A child process speaking MCP on its standard input and output, for the tests that drive a server
// over real pipes.
//   mcp-stdio-helper echo         a bare MCP server with one tool, "echo", answering its arguments
//   mcp-stdio-helper tool-server  the tool server over in-memory stores; diagnostic lines on stderr

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "CorvaneRaveded/RavededClient.hpp"
#include "ZozoridOziza/DeliveryTrackingStore.hpp"
#include "ZozoridOziza/DeliveryUpdateOutbox.hpp"
#include "ZozoridOziza/ImportedMessageStore.hpp"
#include "ZozoridOziza/MCPServer.hpp"
#include "ZozoridOziza/OutboundRequestStore.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RejectedEnvelopeStore.hpp"

namespace {

using namespace ZozoridOziza;

int serveEcho() {
  MCP::Server server({"echo-helper", "1.0.0", std::nullopt});
  MCP::Tool echo;
  echo.name = "echo";
  echo.description = "Answers its arguments.";
  echo.inputSchema = {{"type", "object"}};
  echo.outputSchema = nlohmann::json::parse(R"({"type":"object"})");
  // The tool is captured by copy, so the handler doesn't depend on the local variable.
  server.withListTools([echo] { return std::vector<MCP::Tool>{echo}; });
  server.withCallTool([](const std::string& name, const nlohmann::json& arguments) {
    // An unknown name gives a tool result flagged as an error, so the client still gets an answer
    // to its call.
    if (name != "echo") return MCP::CallToolResult::text("no tool " + name, true);
    // The arguments go back twice, as JSON text and as structured content. The second matches the
    // output schema declared above, which asks for an object.
    MCP::CallToolResult result = MCP::CallToolResult::text(arguments.dump());
    result.structuredContent = arguments;
    return result;
  });
  // Descriptors 0 and 1 are standard input and output. The protocol owns standard output, so
  // nothing else in this mode may print there.
  MCP::StdioTransport transport(0, 1);
  server.serve(transport);
  return 0;
}

int serveToolServer(const std::filesystem::path& scratch) {
  RavededMCPServer::Fields fields;
  // The .invalid top-level domain is reserved and never resolves, so the client can't reach a real
  // relay.
  fields.client =
      std::make_shared<CorvaneRaveded::RavededClient>(CorvaneRaveded::RavededEndpoint::fromHost("relay.invalid"));
  fields.inbox = std::make_shared<EnvelopeInbox>();
  // Imported messages and rejected envelopes are files under the scratch directory, so a test can
  // inspect them or start a second process over them.
  fields.messages = std::make_shared<FileImportedMessageStore>(scratch / "imported-messages");
  fields.outboundRequests = std::make_shared<MemoryOutboundRequestStore>();
  fields.deliveryTracking = std::make_shared<MemoryDeliveryTrackingStore>();
  fields.deliveryUpdates = std::make_shared<MemoryDeliveryUpdateOutbox>();
  fields.rejectedEnvelopes = std::make_shared<FileRejectedEnvelopeStore>(scratch / "rejected-envelopes");
  // Diagnostics must stay off standard output, which carries the protocol. std::endl flushes each
  // line, so a parent reading the pipe sees it at once.
  fields.diagnosticSink = [](const std::string& line) { std::cerr << line << std::endl; };
  RavededMCPServer(std::move(fields)).serveStdio();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument the mode is empty and matches nothing, so the usage text and status 2
  // follow. "tool-server" without a directory ends the same way.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo") return serveEcho();
  if (mode == "tool-server" && argc > 2) return serveToolServer(argv[2]);
  std::cerr << "usage: mcp-stdio-helper echo | tool-server <scratch directory>\n";
  return 2;
}
