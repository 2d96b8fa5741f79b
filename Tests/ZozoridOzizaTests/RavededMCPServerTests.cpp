/*
 * Tests a tool server from its inner dispatch table out to a real child process. The first tests
 * call dispatch, the constructor and the static conversion helpers directly. The middle ones wrap
 * the server made by makeServer in an MCPSession, whose client reaches it over an in-memory
 * transport while a background thread serves. The last test repeats the main exchanges over a
 * child's standard streams. Throughout, a refused call must tell the client only the tool name,
 * while the reason goes to a separate diagnostics channel.
 */
#include <gtest/gtest.h>

#include <thread>

#include "MCPStdioChild.hpp"
#include "ToolServerFixture.hpp"
#include "ZozoridOziza/MCPClient.hpp"
#include "ZozoridOziza/RavededMCP.hpp"


namespace ZozoridOziza {
namespace {

using ToolServerTesting::ToolServerFixture;

// All sixteen names dispatch must recognise. The five under corvane.internal are reachable here
// but absent from the tool list a client sees, which holds the other eleven at most.
const std::vector<std::string> dispatchedNames = {
    "corvane.status.get",
    "corvane.dizevus.list",
    "corvane.dizevu.create",
    "corvane.messages.list",
    "corvane.message.get",
    "corvane.delivery.get",
    "corvane.message.send",
    "corvane.message.reply",
    "corvane.message.broadcast",
    "corvane.internal.message.prepare",
    "corvane.internal.message.publish",
    "corvane.internal.delivery.update",
    "corvane.internal.delivery.reconcile",
    "corvane.message.ack",
    "corvane.internal.message.release",
    "corvane.device.revoke",
};

// The unknown-tool name `dispatch` raised, or nothing when it raised anything else or nothing.
std::optional<std::string> unknownToolName(const RavededMCPServer& server, const std::string& name) {
  try {
    // The empty arguments and absent conversation may make a handler fail, and that is fine: any
    // outcome other than unknownTool shows that the name was matched to a handler.
    server.dispatch(name, {}, std::nullopt);
  } catch (const RavededToolError& error) {
    if (error.kind() == RavededToolError::Case::unknownTool) return error.text();
  } catch (...) {
  }
  return std::nullopt;
}

TEST(RavededMCPServerDispatch, EveryToolNameReachesAHandler) {
  ToolServerFixture fixture;
  RavededMCPServer server(fixture.fields());
  for (const auto& name : dispatchedNames) EXPECT_EQ(unknownToolName(server, name), std::nullopt) << name;
}

TEST(RavededMCPServerDispatch, OtherNamesAreUnknownAndKeptAsGiven) {
  ToolServerFixture fixture;
  RavededMCPServer server(fixture.fields());
  // Matching is exact: a change of case, a missing last segment, a trailing space or newline and
  // the empty string each miss. The error must carry the name untrimmed and unfolded, so the
  // helper's result is compared with the very input.
  for (const std::string name : {"corvane.internal.ai.connect", "Corvane.status.get", "corvane.STATUS.get",
                                 "corvane.status.get ", "corvane.status", "", "corvane.status.get\n"}) {
    EXPECT_EQ(unknownToolName(server, name), name);
  }
}

TEST(RavededMCPServerDispatch, ProviderFollowsTheConversation) {
  auto conversation = [](LocalConversationProvider provider) {
    return LocalConversationEndpoint{provider, "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f", "/home/ana/proyecto",
                                     "Esta conversación", 1700000000, std::nullopt};
  };
  EXPECT_EQ(RavededMCPServer::provider(conversation(LocalConversationProvider::claude)),
            CorvaneRaveded::AIProvider::claude);
  EXPECT_EQ(RavededMCPServer::provider(conversation(LocalConversationProvider::codex)),
            CorvaneRaveded::AIProvider::codex);
  EXPECT_EQ(RavededMCPServer::provider(std::nullopt), std::nullopt);
}

TEST(RavededMCPServerDispatch, RequiredCollaboratorsMustBeGiven) {
  ToolServerFixture fixture;
  using Fields = RavededMCPServer::Fields;
  // Each entry clears one collaborator, so a constructor that forgot to check just that one would
  // fail here. A collaborator that becomes mandatory needs its own entry.
  const std::vector<std::function<void(Fields&)>> removals = {
      [](Fields& f) { f.client.reset(); },           [](Fields& f) { f.inbox.reset(); },
      [](Fields& f) { f.messages.reset(); },         [](Fields& f) { f.outboundRequests.reset(); },
      [](Fields& f) { f.deliveryTracking.reset(); }, [](Fields& f) { f.deliveryUpdates.reset(); },
      [](Fields& f) { f.rejectedEnvelopes.reset(); },
  };
  for (const auto& remove : removals) {
    // Fields are taken afresh on every pass so that only one is missing at a time; otherwise an
    // earlier removal could cause the throw and hide an absent check.
    Fields fields = fixture.fields();
    remove(fields);
    EXPECT_THROW(RavededMCPServer{fields}, std::invalid_argument);
  }
  // The complete set must construct, which shows that the throws above come from the removed field
  // and not from the fixture itself.
  EXPECT_NO_THROW(RavededMCPServer{fixture.fields()});
}

// MARK: The MCP server over the catalogue

using json = nlohmann::json;

// Its presence alone is what adds corvane.dizevu.create to the list. Listing must not create
// anything, so a call to it throws.
class NoDizevuCreation final : public RavededDizevuCreating {
 public:
  std::string createDizevu(const std::string&, const std::vector<std::string>&, const std::string&,
                           CorvaneRaveded::AIProvider) override {
    throw std::logic_error("not used");
  }
};

// A client joined to the tool server's MCP server in memory.
struct MCPSession {
  std::unique_ptr<MCP::Server> server;
  std::shared_ptr<MCP::InMemoryTransport> clientEnd;
  std::shared_ptr<MCP::InMemoryTransport> serverEnd;
  std::jthread serving;
  std::unique_ptr<MCP::Client> client;

  // Callers pass a temporary tool server that is gone once the session is built, so the server
  // from makeServer has to keep working without it.
  explicit MCPSession(const RavededMCPServer& toolServer) : server(toolServer.makeServer()) {
    std::tie(clientEnd, serverEnd) = MCP::InMemoryTransport::makePair();
    // The thread captures this and uses server and serverEnd, so both are set before it starts and
    // must outlive it. It has to be running before initialize below, which needs an answer from
    // the other end.
    serving = std::jthread([this] { server->serve(*serverEnd); });
    client = std::make_unique<MCP::Client>(clientEnd, MCP::Implementation{"test", "1", std::nullopt});
    client->initialize();
  }
  ~MCPSession() {
    // Closing comes before joining because it is what lets serve return; joining first would wait
    // on a loop that nothing ends. The join then finishes before the members the thread uses are
    // destroyed.
    clientEnd->close();
    serving.join();
  }
};

std::vector<std::string> toolNames(const std::vector<MCP::Tool>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool.name);
  return names;
}

TEST(RavededMCPServerMCPConcurrency, ListsElevenToolsWithADizevuCreatorAndTenWithout) {
  ToolServerFixture fixture;
  // The vectors are compared element by element, so this order is part of the expectation: ack and
  // revoke come before reply and broadcast.
  const std::vector<std::string> all = {
      "corvane.status.get",   "corvane.dizevus.list", "corvane.dizevu.create", "corvane.messages.list",
      "corvane.message.get",  "corvane.delivery.get", "corvane.message.send",  "corvane.message.ack",
      "corvane.device.revoke", "corvane.message.reply", "corvane.message.broadcast"};
  std::vector<std::string> withoutCreation = all;
  std::erase(withoutCreation, "corvane.dizevu.create");

  RavededMCPServer::Fields fields = fixture.fields();
  MCPSession without{RavededMCPServer(fields)};
  EXPECT_EQ(toolNames(without.client->listTools()), withoutCreation);

  // Only the creator differs between the two sessions, so the extra tool can be put down to it
  // alone.
  fields.dizevuCreator = std::make_shared<NoDizevuCreation>();
  MCPSession with{RavededMCPServer(fields)};
  EXPECT_EQ(toolNames(with.client->listTools()), all);
}

TEST(RavededMCPServerMCPConcurrency, InitializeNamesTheServerAndOffersToolsOnly) {
  ToolServerFixture fixture;
  std::unique_ptr<MCP::Server> server = RavededMCPServer(fixture.fields()).makeServer();
  // The request line is handed straight to the server, with no transport or thread, so the raw
  // answer can be checked before any client interprets it.
  auto answer = server->handleLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
  ASSERT_TRUE(answer);
  // Both sides are parsed first, so key order and spacing don't matter, but an additional
  // capability or field in the result would fail the comparison.
  EXPECT_EQ(json::parse(*answer)["result"],
            json::parse(R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"Corvane","version":"1.0.0"}})"));
}

TEST(RavededMCPServerMCPConcurrency, AFailedCallIsRejectedByNameAndDescribedOnlyToTheSink) {
  ToolServerFixture fixture;
  MCPSession session{RavededMCPServer(fixture.fields())};
  MCP::CallToolResult unknown = session.client->callTool("corvane.nope", json{{"contract_version", 1}});
  EXPECT_EQ(unknown, MCP::CallToolResult::text("tool call rejected: corvane.nope", true));
  // An assertion that stops the test, since the next line indexes the first entry. Exactly one
  // line is expected per failed call, which is why the count reaches two after the second.
  ASSERT_EQ(fixture.diagnostics.lines().size(), 1u);
  EXPECT_EQ(fixture.diagnostics.lines()[0], R"(ZozoridOziza::RavededToolError.unknownTool("corvane.nope"))");

  // Without an argument object the handler sees an empty one, and so refuses the call.
  MCP::CallToolResult bare = session.client->callTool("corvane.status.get");
  EXPECT_EQ(bare, MCP::CallToolResult::text("tool call rejected: corvane.status.get", true));
  EXPECT_EQ(fixture.diagnostics.lines().size(), 2u);

  // A value that no argument object can hold is refused the same way.
  MCP::CallToolResult odd = session.client->callTool("corvane.internal.ai.connect", json::object());
  EXPECT_EQ(odd.content[0].text, "tool call rejected: corvane.internal.ai.connect");
  EXPECT_TRUE(odd.isError);
}

TEST(RavededMCPServerMCP, ResultsOfToolsWithAnOutputSchemaCarryTheObjectBesideTheText) {
  const std::string text = R"({"contract_version":1,"reason":"NONE","request_id":"r","status":"WAITING"})";
  for (const char* name : {"corvane.message.send", "corvane.status.get", "corvane.message.reply",
                           "corvane.message.broadcast", "corvane.dizevu.create"}) {
    MCP::CallToolResult result = RavededMCPServer::callResult(name, text);
    // The text must stay exactly as given; the parsed object is added beside it rather than
    // replacing it.
    EXPECT_EQ(result.content, MCP::CallToolResult::text(text).content) << name;
    EXPECT_EQ(result.structuredContent, json::parse(text)) << name;
    EXPECT_FALSE(result.isError);
  }
  const std::string prepared = R"({"dizevu_id":"d","request_id":"r","status":"PREPARED"})";
  // The whole result is compared with a text-only one, so this tool must not gain structured
  // content even though its text is a valid JSON object.
  EXPECT_EQ(RavededMCPServer::callResult("corvane.internal.message.prepare", prepared),
            MCP::CallToolResult::text(prepared));
}

TEST(RavededMCPServerMCP, ArgumentObjectsKeepIntegersApartFromNumbers) {
  // The spelling decides the kind: 1 becomes an integer while 1.0 stays a number. The value of big
  // is 2^64 - 1, beyond the signed 64-bit range, so it becomes a number instead of wrapping to -1.
  ToolArgumentObject converted = RavededMCPServer::toolArguments(json::parse(
      R"({"i":1,"f":1.0,"big":18446744073709551615,"neg":-5,"s":"t","b":true,"n":null,"a":[1,"x"],"o":{"k":[]}})"));
  using CorvaneRaveded::JSONValue;
  EXPECT_EQ(converted.at("i").kind(), JSONValue::Kind::integer);
  EXPECT_EQ(converted.at("f").kind(), JSONValue::Kind::number);
  EXPECT_EQ(converted.at("big").kind(), JSONValue::Kind::number);
  EXPECT_EQ(converted.at("neg").int64Value(), -5);
  EXPECT_EQ(*converted.at("s").stringValue(), "t");
  EXPECT_EQ(converted.at("b").boolValue(), true);
  EXPECT_TRUE(converted.at("n").isNull());
  EXPECT_EQ(converted.at("a"), JSONValue::array({JSONValue::integer(1), JSONValue::string("x")}));
  EXPECT_EQ(converted.at("o"), JSONValue::object({{"k", JSONValue::array({})}}));
  // The top level must be an object; even an empty array is refused rather than read as having no
  // arguments.
  EXPECT_THROW(RavededMCPServer::toolArguments(json::array()), RavededToolError);
}

TEST(RavededMCPServerMCP, ArgumentsNestMostSixtyFourLevels) {
  // The argument object and 63 arrays inside it convert; one level more is refused.
  const auto nested = [](std::size_t arrays) {
    // For example, nested(2) gives {"a":[[]]}, three levels counting the object. So nested(63) is
    // exactly 64 levels deep and nested(64) is 65.
    return json::parse(R"({"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}");
  };
  EXPECT_NO_THROW(RavededMCPServer::toolArguments(nested(63)));
  EXPECT_THROW(RavededMCPServer::toolArguments(nested(64)), RavededToolError);
}

TEST(RavededMCPServerMCP, FailureDescriptionsNameTypeCaseAndPayload) {
  // Tool errors give the qualified type, the case and a quoted payload. Standard exceptions give
  // the type and the unquoted message, and a thrown value that is not an exception, such as an
  // int, falls back to a fixed phrase.
  EXPECT_EQ(RavededMCPServer::describeFailure(std::make_exception_ptr(RavededToolError::invalidArguments("limit"))),
            R"(ZozoridOziza::RavededToolError.invalidArguments("limit"))");
  EXPECT_EQ(RavededMCPServer::describeFailure(std::make_exception_ptr(std::runtime_error("x"))), "std::runtime_error.x");
  EXPECT_EQ(RavededMCPServer::describeFailure(std::make_exception_ptr(42)), "unknown failure");
}

TEST(RavededMCPServerOverPipes, TheToolServerSpeaksMCPOnAChildsStandardStreams) {
  CorvaneTesting::TemporaryDirectory scratch("corvane-tool-server-child");
  MCPTesting::StdioChild child({"tool-server", scratch.path().string()});
  ASSERT_TRUE(child.started());
  {
    // The inner scope releases the client and this transport handle before finish collects the
    // exit status and diagnostics.
    auto transport = child.transport();
    MCP::Client client(transport, {"pipe-client", "1", std::nullopt});
    EXPECT_EQ(client.initialize("2025-06-18").serverInfo.name, "Corvane");
    // Ten tools, matching the list without a dizevu creator.
    EXPECT_EQ(client.listTools().size(), 10u);
    EXPECT_EQ(client.callTool("corvane.unknown", json::object()),
              MCP::CallToolResult::text("tool call rejected: corvane.unknown", true));
    EXPECT_EQ(client.callTool("corvane.status.get"),
              MCP::CallToolResult::text("tool call rejected: corvane.status.get", true));
    // Malformed JSON is sent past the client, straight on the transport. No request id can be read
    // from it, so the reply carries a null id and the JSON-RPC parse error code -32700.
    transport->send("][");
    // The reply is read by hand here because the client made no request for it; left unread, it
    // would be waiting ahead of the answer to the ping below.
    EXPECT_EQ(transport->receive()->text,
              R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    // One bad line must not end the session: the same child still answers.
    EXPECT_NO_THROW(client.ping());
  }
  auto [status, diagnostics] = child.finish();
  EXPECT_EQ(status, 0) << diagnostics;
  // The two channels must stay apart: the detailed reason appears in the child's diagnostics,
  // while the wording sent to the client must not show up there.
  EXPECT_NE(diagnostics.find(R"(RavededToolError.unknownTool("corvane.unknown"))"), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("tool call rejected"), std::string::npos);
}

}  // namespace
}  // namespace ZozoridOziza
