/*
 * Checks JSON-RPC messaging from single lines up to whole sessions. Tables feed lines to the
 * reader and versions to the negotiation, and further tests run a client against a server, first
 * over an in-memory pair with the server on its own thread, then over pipes to a child process.
 * The transports are also tested alone, with raw bytes written into a pipe. A server thread waits
 * in its transport until the other end closes, so a session has to close its client end before it
 * joins the thread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "MCPStdioChild.hpp"
#include "ZozoridOziza/MCPClient.hpp"
#include "ZozoridOziza/MCPProtocol.hpp"
#include "ZozoridOziza/MCPServer.hpp"
#include "ZozoridOziza/MCPTransport.hpp"

namespace ZozoridOziza::MCP {
namespace {

using json = nlohmann::json;

// MARK: Reading messages

enum class Kind { request, notification, response, errorResponse, unreadable };

// Casts the variant's index, so Kind must list its values in the same order as the alternatives of
// Message. An alternative added to one of them alone would shift the kinds after it.
Kind kindOf(const Message& message) { return static_cast<Kind>(message.index()); }

// Reads each line, checks its kind, then checks the fields that kind has. Wrong JSON is a parse
// error without an id; a line that parses but breaks the message rules keeps its id where that id
// is a valid one.
TEST(MCPMessageReader, Table) {
  struct Case {
    std::string line;
    Kind kind;
    int code = 0;                    // the owed error of an unreadable line
    std::optional<RequestID> id{};   // the id read, where one matters
    // False where an error must not be sent back: for a notification with bad params, which has no
    // id to answer, and for malformed responses, whose id belongs to a request of the receiving
    // side.
    bool answerable = true;
  };
  // Nesting is counted over the whole line. With the outer object, deep reaches 66 levels and is
  // refused. The case using fine strips two brackets from each side, leaving 62, and the outer
  // object and params bring it to exactly 64, which is accepted.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const std::string fine = std::string(64, '[') + std::string(64, ']');
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Kind::request, 0, RequestID(std::int64_t{1})},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{}})", Kind::request, 0, RequestID(std::string("a"))},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::notification},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", Kind::response, 0, RequestID(std::int64_t{7})},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"x"}})", Kind::errorResponse, 0,
       RequestID(std::int64_t{7})},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})", Kind::errorResponse},
      {"{", Kind::unreadable, ErrorCode::parseError},
      {"", Kind::unreadable, ErrorCode::parseError},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} x", Kind::unreadable, ErrorCode::parseError},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xFF\"}", Kind::unreadable, ErrorCode::parseError},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", Kind::unreadable, ErrorCode::invalidRequest},
      {R"("ping")", Kind::unreadable, ErrorCode::invalidRequest},
      {R"({"id":1,"method":"ping"})", Kind::unreadable, ErrorCode::invalidRequest, RequestID(std::int64_t{1})},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", Kind::unreadable, ErrorCode::invalidRequest,
       RequestID(std::int64_t{1})},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", Kind::unreadable, ErrorCode::invalidRequest},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", Kind::unreadable, ErrorCode::invalidRequest},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", Kind::unreadable, ErrorCode::invalidRequest},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", Kind::unreadable, ErrorCode::invalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", Kind::unreadable, ErrorCode::invalidRequest, RequestID(std::int64_t{1})},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})", Kind::unreadable, ErrorCode::invalidParams,
       RequestID(std::int64_t{1})},
      {R"({"jsonrpc":"2.0","id":1})", Kind::unreadable, ErrorCode::invalidRequest, RequestID(std::int64_t{1})},
      {R"({"jsonrpc":"2.0","method":"x","params":3})", Kind::unreadable, ErrorCode::invalidParams, std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"x"}})", Kind::unreadable,
       ErrorCode::invalidRequest, RequestID(std::int64_t{1}), false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"x"}})", Kind::unreadable, ErrorCode::invalidRequest,
       RequestID(std::int64_t{1}), false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + deep + "}", Kind::unreadable, ErrorCode::parseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + fine.substr(2, fine.size() - 4) + "}}",
       Kind::request, 0, RequestID(std::int64_t{1})},
      // Brackets inside texts do not count as nesting.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":")" + std::string(100, '[') + "\\\"\"}}", Kind::request,
       0, RequestID(std::int64_t{1})},
  };
  for (const Case& c : cases) {
    Message message = readMessage(c.line);
    // Stops the test at the first wrong kind, since the checks below depend on which alternative
    // the message holds. The line is cut to 120 characters to keep the nested cases readable in
    // the output.
    ASSERT_EQ(kindOf(message), c.kind) << c.line.substr(0, 120);
    if (const auto* unreadable = std::get_if<Unreadable>(&message)) {
      EXPECT_EQ(unreadable->error.code, c.code) << c.line.substr(0, 120);
      // Also compared when the table gives no id, so an id reported for a line that should have
      // none is caught.
      EXPECT_EQ(unreadable->id, c.id) << c.line.substr(0, 120);
      EXPECT_EQ(unreadable->answerable, c.answerable) << c.line.substr(0, 120);
    } else if (const auto* request = std::get_if<Request>(&message)) {
      // Dereferenced without a check: each request or response row in the table must name its id.
      EXPECT_EQ(request->id, *c.id);
    } else if (const auto* response = std::get_if<Response>(&message)) {
      EXPECT_EQ(response->id, *c.id);
    } else if (const auto* failure = std::get_if<ErrorResponse>(&message)) {
      // Compared as an optional, because an error response may carry a null id, as the row with
      // code -32700 does.
      EXPECT_EQ(failure->id, c.id);
    }
  }
}

// Keys come out in alphabetical order, which makes whole lines comparable. An id keeps its type,
// so 3 stays a number and x a text; an absent id is written as null, and null params are left out
// altogether.
TEST(MCPMessageWriter, CompactLinesWithTheIDAsGiven) {
  EXPECT_EQ(writeResult(RequestID(std::int64_t{3}), json::object()), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(writeError(std::nullopt, {ErrorCode::parseError, "Parse error", std::nullopt}),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(writeRequest(RequestID(std::string("x")), "ping", nullptr), R"({"id":"x","jsonrpc":"2.0","method":"ping"})");
  // A malformed UTF-8 sequence from a handler is replaced rather than breaking the writer.
  std::string written = writeResult(RequestID(std::int64_t{1}), json{{"text", "a\xFF"}});
  // A line break inside a message would split it in two for a transport that reads line by line.
  EXPECT_EQ(written.find('\n'), std::string::npos);
  EXPECT_EQ(kindOf(readMessage(written)), Kind::response);
}

TEST(MCPProtocolVersion, NegotiationTable) {
  // Each pair holds the requested version and the answer. A known version is returned as it is; a
  // later, an older or an empty one gets 2025-11-25.
  const std::pair<std::string, std::string> cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
      {"", "2025-11-25"},
  };
  for (const auto& [requested, answered] : cases) EXPECT_EQ(negotiateProtocolVersion(requested), answered) << requested;
}

// MARK: A server and a client joined in memory

Tool echoTool() {
  // Tests compare the listed tool with a second one built here, so each field has to survive the
  // way through JSON unchanged.
  Tool tool;
  tool.name = "echo";
  tool.description = "Answers its arguments.";
  tool.inputSchema = {{"type", "object"}};
  tool.outputSchema = json::parse(R"({"type":"object"})");
  // The first field is left unset and has to come back unset for that comparison to hold.
  tool.annotations = ToolAnnotations{std::nullopt, true, false, true, false};
  return tool;
}

// Makes a server with one listed tool and three behaviours: echo returns its arguments both as
// text and as structured content, explode throws, and other names give a result marked as an
// error. That last one is still a successful answer at the protocol level.
std::unique_ptr<Server> echoServer() {
  auto server = std::make_unique<Server>(Implementation{"echo", "2.0.0", std::nullopt}, "Say anything.");
  server->withListTools([] { return std::vector<Tool>{echoTool()}; });
  server->withCallTool([](const std::string& name, const json& arguments) {
    // The error test looks for the word secret in what the client receives, so this text has to
    // keep it.
    if (name == "explode") throw std::runtime_error("secret detail");
    if (name != "echo") return CallToolResult::text("no tool " + name, true);
    CallToolResult result = CallToolResult::text(arguments.dump());
    result.structuredContent = arguments;
    return result;
  });
  return server;
}

// Runs an echo server on its own thread and gives the test a client for it. The thread reaches
// server and serverEnd through this, so a session must stay where it was built.
struct InMemorySession {
  std::unique_ptr<Server> server = echoServer();
  std::shared_ptr<InMemoryTransport> clientEnd;
  std::shared_ptr<InMemoryTransport> serverEnd;
  std::jthread serving;
  std::unique_ptr<Client> client;

  InMemorySession() {
    // Both ends must exist before the thread starts, because it dereferences serverEnd at once.
    std::tie(clientEnd, serverEnd) = InMemoryTransport::makePair();
    serving = std::jthread([this] { server->serve(*serverEnd); });
    client = std::make_unique<Client>(clientEnd, Implementation{"test-client", "1.0", std::nullopt});
  }
  ~InMemorySession() {
    // Closing the client's end is what lets serve() return; joining first would wait for a server
    // that is still receiving.
    clientEnd->close();
    serving.join();
  }
};

// Returns the code of a JSON-RPC error, 1 for another kind of MCPError and 0 when nothing was
// thrown. Neither 0 nor 1 equals a code the tests expect, so both show up as failures. Exceptions
// of other types pass through.
int rpcErrorCode(const std::function<void()>& body) {
  try {
    body();
  } catch (const MCPError& error) {
    if (error.kind() == MCPError::Case::rpcError) return error.error().code;
    return 1;
  }
  return 0;
}

// Walks through a normal session: initialize, list, call, ping. The requested version is a known
// one, so client and server must both report it unchanged.
TEST(MCPInMemoryConcurrency, InitializeListAndCall) {
  InMemorySession session;
  InitializeResult initialized = session.client->initialize("2025-06-18");
  EXPECT_EQ(initialized.protocolVersion, "2025-06-18");
  EXPECT_EQ(initialized.serverInfo, (Implementation{"echo", "2.0.0", std::nullopt}));
  EXPECT_EQ(initialized.capabilities, json({{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(initialized.instructions, "Say anything.");
  EXPECT_EQ(session.server->protocolVersion(), "2025-06-18");

  EXPECT_EQ(session.client->listTools(), std::vector<Tool>{echoTool()});
  CallToolResult echoed = session.client->callTool("echo", json{{"a", 1}});
  EXPECT_FALSE(echoed.isError);
  ASSERT_EQ(echoed.content.size(), 1u);
  // The handler returns its arguments as compact JSON, so the text shows exactly what reached it.
  EXPECT_EQ(echoed.content[0].text, R"({"a":1})");
  EXPECT_EQ(echoed.structuredContent, json({{"a", 1}}));
  // A call without an argument object reaches the handler with an empty one.
  EXPECT_EQ(session.client->callTool("echo").content[0].text, "{}");
  // An explicit null is treated like an omitted argument object.
  EXPECT_EQ(session.client->callTool("echo", json(nullptr)).content[0].text, "{}");
  CallToolResult unknown = session.client->callTool("nope", json::object());
  EXPECT_TRUE(unknown.isError);
  // An unknown tool is reported inside the result, so callTool returns normally and does not
  // throw.
  EXPECT_EQ(unknown.content[0].text, "no tool nope");
  EXPECT_EQ(unknown.structuredContent, std::nullopt);
  EXPECT_NO_THROW(session.client->ping());
}

// Sends one faulty request after another over a single session, which shows that an error answer
// does not end the serving loop. None of this waits for a successful initialize; that comes last.
TEST(MCPInMemoryConcurrency, ErrorsAnsweredAndServingGoesOn) {
  InMemorySession session;
  Client& client = *session.client;
  // The protocol version is absent here and a number in the next request; both are bad params, not
  // a bad request.
  EXPECT_EQ(rpcErrorCode([&] { client.request("initialize", json{{"capabilities", json::object()}}); }),
            ErrorCode::invalidParams);
  EXPECT_EQ(rpcErrorCode([&] { client.request("initialize", json{{"protocolVersion", 20250618}}); }),
            ErrorCode::invalidParams);
  EXPECT_EQ(rpcErrorCode([&] { client.request("resources/list", nullptr); }), ErrorCode::methodNotFound);
  EXPECT_EQ(rpcErrorCode([&] { client.request("tools/call", json{{"arguments", json::object()}}); }),
            ErrorCode::invalidParams);
  // Arguments may be left out, but when present they must be an object, so an array is refused
  // before the handler runs.
  EXPECT_EQ(rpcErrorCode([&] { client.request("tools/call", json{{"name", "echo"}, {"arguments", json::array()}}); }),
            ErrorCode::invalidParams);
  EXPECT_EQ(rpcErrorCode([&] { client.request("tools/call", json{{"name", 3}}); }), ErrorCode::invalidParams);
  // A failing handler gives an internal error that carries nothing of the failure.
  try {
    client.callTool("explode");
    ADD_FAILURE() << "expected an error answer";
  } catch (const MCPError& error) {
    EXPECT_EQ(error.error().code, ErrorCode::internalError);
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
  }
  // Sent past the client, so no call of the client is waiting for the answer.
  session.clientEnd->send("not json");
  // A notification gets no reply, so the only stray answer is the parse error of the line before
  // it.
  session.clientEnd->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  // The parse error of the line above arrives first; the client takes an error without an id as its own.
  EXPECT_EQ(rpcErrorCode([&] { client.ping(); }), ErrorCode::parseError);
  // The stray error cost one request and not the session: the next ping works on the same
  // transport.
  EXPECT_NO_THROW(client.ping());
  // The server falls back to its latest version for one it does not know, and the client accepts
  // that since it speaks it too.
  EXPECT_EQ(client.initialize("1999-01-01").protocolVersion, latestProtocolVersion);
}

TEST(MCPInMemoryConcurrency, ClientRefusesAVersionItDoesNotSpeak) {
  auto [clientEnd, serverEnd] = InMemoryTransport::makePair();
  // The lambda holds its own pointer to the end, so the transport lives as long as the thread. One
  // receive and one send are all it does, so it finishes without being closed from outside.
  std::jthread fakeServer([end = serverEnd] {
    auto received = end->receive();
    auto request = std::get<Request>(readMessage(received->text));
    // The request's own id is returned, so the client takes this as its answer and gets as far as
    // checking the version.
    end->send(writeResult(request.id, json{{"protocolVersion", "2030-01-01"},
                                           {"capabilities", json::object()},
                                           {"serverInfo", {{"name", "x"}, {"version", "1"}}}}));
  });
  Client client(clientEnd, {"c", "1", std::nullopt});
  try {
    client.initialize();
    ADD_FAILURE() << "expected a refusal";
  } catch (const MCPError& error) {
    EXPECT_EQ(error.kind(), MCPError::Case::unsupportedProtocolVersion);
    // The error carries the version the server offered, not the one the client asked for.
    EXPECT_EQ(error.text(), "2030-01-01");
  }
}

// A message sent before the close is still delivered; only after it does receive() report the end.
// This holds whether the thread is already waiting when the close comes or starts to read later.
TEST(MCPInMemoryConcurrency, ClosingEndsAWaitingReceiveAndRefusesSending) {
  auto [first, second] = InMemoryTransport::makePair();
  first->send("queued");
  std::jthread waiting([end = second] {
    EXPECT_EQ(end->receive()->text, "queued");
    EXPECT_EQ(end->receive(), std::nullopt);
  });
  first->close();
  waiting.join();
  // Closing the first end also shuts the second one for sending.
  EXPECT_THROW(second->send("late"), MCPError);
}

// MARK: Standard input and output

TEST(MCPStdioTransport, LinesCarriageReturnsBlankLinesAndAnUnfinishedLastLine) {
  MCPTesting::Pipe pipe;
  // Five lines, of which three count: the carriage return is dropped from the first, the two blank
  // ones are skipped, and the last is delivered although no line break follows it.
  const std::string input = "first\r\n\n\r\nsecond\nlast";
  // The 21 bytes fit into the pipe's buffer, so they can be written before anyone reads.
  ASSERT_EQ(::write(pipe.write, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Only a closed write end gives the reader an end of input; otherwise it would go on waiting for
  // the rest of the last line.
  pipe.closeWrite();
  // This test never sends, so no output descriptor is given.
  StdioTransport transport(pipe.read, -1);
  EXPECT_EQ(transport.receive()->text, "first");
  EXPECT_EQ(transport.receive()->text, "second");
  EXPECT_EQ(transport.receive()->text, "last");
  EXPECT_EQ(transport.receive(), std::nullopt);
  // The end of input is lasting: asking again gives the same answer.
  EXPECT_EQ(transport.receive(), std::nullopt);
}

TEST(MCPStdioTransport, AnOverlongLineIsSkippedAndTheNextOneServed) {
  MCPTesting::Pipe pipe;
  // A thread is needed because a pipe holds far less than this line; writing it all before reading
  // would block for good.
  std::jthread writer([fd = pipe.write] {
    std::string chunk(1 << 20, 'x');
    // The condition includes equality, so the loop stops only once more than maximumLineBytes has
    // been written, even if the limit is an exact multiple of the chunk.
    for (std::size_t written = 0; written <= maximumLineBytes; written += chunk.size()) {
      ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    // The leading line break ends the overlong line; what follows is an ordinary request.
    const std::string next = "\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
    ASSERT_EQ(::write(fd, next.data(), next.size()), static_cast<ssize_t>(next.size()));
  });
  StdioTransport transport(pipe.read, -1);
  auto skipped = transport.receive();
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->tooLong);
  // Nothing of the skipped line is handed over, so a caller has to look at tooLong and not take
  // the empty text for a message.
  EXPECT_TRUE(skipped->text.empty());
  // The writer must be done before its descriptor is closed in the next step.
  writer.join();
  pipe.closeWrite();
  auto next = transport.receive();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->tooLong);
  EXPECT_EQ(kindOf(readMessage(next->text)), Kind::request);
  EXPECT_EQ(transport.receive(), std::nullopt);
}

// Repeats the session against a server in another process, so messages cross real pipes as lines.
// Raw lines are mixed in to compare whole answers byte for byte.
TEST(MCPOverPipes, AChildServerAnswersInitializeListCallsAndMalformedLines) {
  MCPTesting::StdioChild child({"echo"});
  ASSERT_TRUE(child.started());
  Client client(child.transport(), {"pipe-client", "1.0", std::nullopt});
  EXPECT_EQ(client.initialize("2024-11-05").protocolVersion, "2024-11-05");
  std::vector<Tool> tools = client.listTools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "echo");
  CallToolResult known = client.callTool("echo", json{{"text", "hola"}});
  EXPECT_FALSE(known.isError);
  EXPECT_EQ(known.structuredContent, json({{"text", "hola"}}));
  CallToolResult unknown = client.callTool("missing", json::object());
  EXPECT_TRUE(unknown.isError);
  EXPECT_EQ(unknown.content[0].text, "no tool missing");

  // A message cut off after the key of its id. It is sent directly, and its answer is read
  // directly as well, before the client can take that error for its own.
  child.send("{\"jsonrpc\":\"2.0\",\"id\":");
  auto answer = child.transport()->receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  // The text id comes back as a text, and an unknown method is an error of the protocol, unlike
  // the unknown tool above.
  child.send(R"({"jsonrpc":"2.0","id":"q","method":"no/such"})");
  EXPECT_EQ(child.transport()->receive()->text,
            R"({"error":{"code":-32601,"message":"Method not found"},"id":"q","jsonrpc":"2.0"})");
  // Both raw answers have been read by now, so the client finds only the reply to its own ping.
  EXPECT_NO_THROW(client.ping());

  auto [status, errors] = child.finish();
  // The child has to end with status 0; what it wrote as errors is shown if it does not.
  EXPECT_EQ(status, 0) << errors;
}

}  // namespace
}  // namespace ZozoridOziza::MCP
