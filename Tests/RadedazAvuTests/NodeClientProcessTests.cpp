// The executable's node-client modes and its MCP server against what stands on the profile's node
// socket: nothing, a foreign listener, or a double that the proxy takes for the node.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "ExecutableTestSupport.hpp"
#include "RadedazAvu/ApplicationInstance.hpp"
#include "RadedazAvu/CommandLineModes.hpp"
#include "TestSupport/LocalNodeDouble.hpp"
#include "ZozoridOziza/LocalMCPProxy.hpp"

namespace {

using namespace RadedazAvuTesting;
using CorvaneTesting::LocalNodeDouble;
using nlohmann::json;
using ZozoridOziza::LocalMCPPeerRole;
using ZozoridOziza::LocalMCPRPCRequest;
using ZozoridOziza::LocalMCPRPCResponse;
namespace fs = std::filesystem;

// One copy stands for one node sought and not found. A mode bound to one profile prints it once;
// the connect mode, which goes on from the Codex node to the Claude one, prints it once for each
// that is missing.
const std::string kReadiness = "local proxy rejected stage=node-readiness\n";
// The connect mode's line when the node was stopped while it connected.
const std::string kConnectStopped =
    "La app de Corvane se cerró (o se cerró su sesión) mientras conectaba esta IA a «Equipo Ñ». Ábrela con la sesión "
    "iniciada y vuelve a ejecutar este mismo prompt: seguirá donde se quedó.\n";

// One command line with what it reads on standard input and the last line it prints when the node
// cannot serve it. The failure line carries its newline because the tests compare the whole of
// standard error.
struct ModeRun {
  std::vector<std::string> arguments;
  std::string input;
  std::string failureLine;
};

// The order is part of the contract: EachModeSendsItsToolAndArgumentsWithTheCommandRole reads the
// node's requests 0 to 3 in this order, so a mode added or moved here changes those indexes. The
// first argument must stay the mode's own switch, since the test without a node picks out the
// health check by it.
const std::vector<ModeRun>& nodeClientModes() {
  static const std::vector<ModeRun> modes = {
      {{"--tool-call-stdin"},
       R"({"tool":"corvane.messages.list","arguments":{"contract_version":1,"limit":3}})",
       "Corvane no ha podido ejecutar esta operación local.\n"},
      {{"--send-stdin", "--dizevu-id", "d1", "--recipient-ai-id", "r1", "--reply-to", "e1"}, "Hola\n",
       "profile node send failed\n"},
      {{"--ack-message", "--message-id", "m1", "--payload-hash", "h1"}, "", "profile node acknowledgement failed\n"},
      {{"--health-check"}, "", "profile node health check failed\n"},
  };
  return modes;
}

// GoogleTest builds a new fixture for each test, so each one has a scratch home of its own, and a
// socket, lock or installed file left by one test is not seen by the next.
class NodeClientProcessTest : public ::testing::Test {
 protected:
  ScratchHome scratch;

  // Runs the executable with the scratch environment, so that it looks for its node in the same
  // folders where rpc() places the doubles. Without that environment it would not meet them.
  RunResult run(std::vector<std::string> arguments, std::string input = {}) {
    RunOptions options;
    options.arguments = std::move(arguments);
    options.environment = scratch.environment();
    options.standardInput = std::move(input);
    return runExecutable(options);
  }

  // The process that a double names as the owner of its socket: this same executable, started as a
  // session watcher in the scratch environment. A double given this passes the identity check; one
  // given nothing is turned away as foreign.
  LocalNodeDouble::Holder holder() const {
    return {executablePath(), {"--session-watcher", "--hook"}, scratch.environment()};
  }
  fs::path rpc(const std::string& profile) const { return scratch.profile(profile) / "v1/rpc"; }
};

TEST_F(NodeClientProcessTest, WithoutANodeEachModeSaysSoAndFails) {
  // No application has ever run here: the health check says it is closed, as the connect command does.
  const std::string closedLine = "La app de Corvane está cerrada: ábrela y vuelve a intentarlo.\n";
  for (const auto& mode : nodeClientModes()) {
    const RunResult result = run(mode.arguments, mode.input);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardOutput, "");
    const bool health = mode.arguments[0] == "--health-check";
    // The whole text is compared, so the order counts too: first the stage that failed, then the
    // mode's own line, and for the health check alone the advice to open the application.
    EXPECT_EQ(result.standardError, kReadiness + mode.failureLine + (health ? closedLine : ""))
        << mode.arguments[0];
  }
  // No application has ever run here: the connect command says it is closed. While one holds its
  // lock (it runs without a node: not signed in, say), the usual text.
  const std::vector<std::string> connecting = {"--connect-local-ai", "--dizevu-name-base64", "RXF1aXBvIMOR"};
  const RunResult closed = run(connecting);
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.standardError,
            kReadiness + kReadiness +
                "Corvane no puede autorizar esta conversación ahora. La app de Corvane está cerrada: ábrela y vuelve a "
                "intentarlo.\n");
  // This object lives to the end of the test, so the runs that expect a closed application have to
  // come before it. From here on the same two commands must leave out the closed text.
  RadedazAvu::ApplicationInstance application(scratch.data());
  ASSERT_EQ(application.claim(), RadedazAvu::ApplicationInstance::Claim::first);
  const RunResult connect = run(connecting);
  EXPECT_EQ(connect.status, 1);
  EXPECT_EQ(connect.standardError, kReadiness + kReadiness + kConnectUnauthorised);
  const RunResult health = run({"--health-check"});
  EXPECT_EQ(health.standardError, kReadiness + "profile node health check failed\n");
}

TEST_F(NodeClientProcessTest, AForeignListenerWithAValidReadyRecordIsNotTheNode) {
  // With no holder the double listens on the right path but cannot pass for the node. It stands at
  // the Codex profile while the command below names no profile, so the identity stage in the
  // answer also shows that Codex is the default.
  LocalNodeDouble foreign(rpc("codex"), std::nullopt);
  const RunResult result = run({"--health-check"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardError, "local proxy rejected stage=node-identity\nprofile node health check failed\n");
  // The identity is judged before anything is sent: the stranger sees no request at all.
  EXPECT_TRUE(foreign.requests().empty());
}

TEST_F(NodeClientProcessTest, EachModeSendsItsToolAndArgumentsWithTheCommandRole) {
  LocalNodeDouble node(rpc("claude"), holder());
  for (const auto& mode : nodeClientModes()) {
    // A copy, because the list of modes is shared by the tests and must not keep the profile added
    // here. The only double stands at the Claude socket, so a mode that ignored the option would
    // find no node and fail.
    auto arguments = mode.arguments;
    arguments.insert(arguments.end(), {"--profile", "claude"});
    const RunResult result = run(arguments, mode.input);
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    EXPECT_TRUE(result.standardOutput.starts_with("result of corvane.")) << result.standardOutput;
  }
  const auto requests = node.requests();
  // An assertion rather than an expectation: the indexes below would run past the end if a mode
  // had sent nothing.
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.role, LocalMCPPeerRole::command);
    EXPECT_EQ(request.capability, std::nullopt);
  }
  EXPECT_EQ(requests[0].tool, "corvane.messages.list");
  // The tool call goes through as it was written, with no request id added, unlike the send and
  // acknowledge modes below.
  EXPECT_EQ(requests[0].arguments, json::parse(R"({"contract_version":1,"limit":3})"));
  const std::regex requestID("[0-9a-f]{32}");
  EXPECT_EQ(requests[1].tool, "corvane.message.send");
  ASSERT_TRUE(requests[1].arguments.contains("request_id"));
  EXPECT_TRUE(std::regex_match(requests[1].arguments["request_id"].get<std::string>(), requestID));
  // The request id is new in each run, so it is checked by its form and taken out; the rest is
  // then compared whole, and an extra or missing field fails the test.
  json send = requests[1].arguments;
  send.erase("request_id");
  // The single recipient option becomes an array of one, and the body keeps the newline that ended
  // the standard input: the escape in this JSON text stands for that same newline.
  EXPECT_EQ(send, json::parse(R"({"contract_version":1,"dizevu_id":"d1","recipient_ai_ids":["r1"],)"
                              R"("body":"Hola\n","reply_to_event_id":"e1"})"));
  EXPECT_EQ(requests[2].tool, "corvane.message.ack");
  EXPECT_TRUE(std::regex_match(requests[2].arguments["request_id"].get<std::string>(), requestID));
  EXPECT_NE(requests[2].arguments["request_id"], requests[1].arguments["request_id"]);
  json ack = requests[2].arguments;
  ack.erase("request_id");
  EXPECT_EQ(ack, json::parse(R"({"contract_version":1,"message_id":"m1","payload_hash":"h1"})"));
  EXPECT_EQ(requests[3].tool, "corvane.status.get");
  EXPECT_EQ(requests[3].arguments, json::parse(R"({"contract_version":1})"));
}

TEST_F(NodeClientProcessTest, TheResultTextIsPrintedUnchangedAndADispatchFailureIsTheModesFailure) {
  // Answers the status tool with a fixed text and rejects every other tool at dispatch. Only the
  // connect tool's rejection names a reason, which lets the test see the printed line with and
  // without one.
  LocalNodeDouble node(rpc("codex"), holder(), [](const LocalMCPRPCRequest& request) {
    LocalMCPRPCResponse response;
    response.requestID = request.requestID;
    if (request.tool == "corvane.status.get") {
      // The escaped slash and the trailing newline and spaces would be lost if the client parsed
      // this JSON and wrote it out again, so they show whether the text is passed on as it came.
      response.result = "{\"rows\":[\"a\\/b\"]}\n  ";
    } else {
      response.rejected = true;
      response.failureStage = "dispatch";
      if (request.tool == "corvane.internal.ai.connect") response.failureReason = "node-stopping";
    }
    return response;
  });
  const RunResult health = run({"--health-check"});
  EXPECT_EQ(health.status, 0);
  // The same characters as the node's answer, followed by the one newline that the mode adds.
  EXPECT_EQ(health.standardOutput, "{\"rows\":[\"a\\/b\"]}\n  \n");
  const RunResult call = run({"--tool-call-stdin"}, R"({"tool":"corvane.message.get","arguments":{}})");
  EXPECT_EQ(call.status, 1);
  EXPECT_EQ(call.standardError,
            "local proxy rejected stage=node-dispatch\nCorvane no ha podido ejecutar esta operación local.\n");
  // The connect mode tells a node that failed while connecting, with the cause it named, from one that
  // cannot be reached.
  const RunResult connect = run({"--connect-local-ai", "--dizevu-name-base64", "RXF1aXBvIMOR"});
  EXPECT_EQ(connect.status, 1);
  // The Codex node is asked first and fails at dispatch; the Claude node is then sought and is not
  // there. The closing text follows the reason the first one gave, not the missing second one.
  EXPECT_EQ(connect.standardError,
            "local proxy rejected stage=node-dispatch reason=node-stopping\n" + kReadiness + kConnectStopped);
  // The double keeps the requests of all three runs, so the last is the connect one. With no
  // invitation option the token field is left out altogether, not sent empty.
  EXPECT_EQ(node.requests().back().arguments, json::parse(R"({"dizevu_name":"Equipo Ñ"})"));
}

TEST_F(NodeClientProcessTest, ConnectJoinsThroughTheClaudeNodeAndInstallsItsIntegration) {
  // Only the Claude node stands here while the command asks for the Codex profile, so success
  // shows that the connect mode goes on to the other node.
  LocalNodeDouble node(rpc("claude"), holder());
  RunOptions options;
  options.arguments = {"--connect-local-ai", "--dizevu-name-base64", "RXF1aXBvIMOR", "--invitation-token",
                       std::string(40, 'k'), "--profile", "codex"};
  options.environment = scratch.environment();
  const RunResult result = runExecutable(options);
  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput,
            "Corvane ha conectado esta IA a «Equipo Ñ».\nEl MCP de Claude y la skill compartida ya están instalados.\n" +
                std::string(RadedazAvu::CommandLineTexts::connectNewConversation) + "\n");
  EXPECT_EQ(result.standardError, "") << "the Codex node's refusal on the way concerns nobody";
  ASSERT_EQ(node.requests().size(), 1u);
  EXPECT_EQ(node.requests()[0].tool, "corvane.internal.ai.connect");
  EXPECT_EQ(node.requests()[0].arguments,
            (json{{"dizevu_name", "Equipo Ñ"}, {"invitation_token", std::string(40, 'k')}}));
  std::ifstream claude(scratch.home() / ".claude.json");
  // A key missing from the parsed object yields null here, so an entry that was not installed
  // fails the comparison; a missing file makes the parse throw instead.
  EXPECT_EQ(json::parse(claude)["mcpServers"]["corvane"]["command"], executablePath().string());
}

TEST_F(NodeClientProcessTest, ConnectThroughTheCodexNodePrintsTheRegistrationCommand) {
  LocalNodeDouble node(rpc("codex"), holder());
  RunOptions options;
  options.arguments = {"--connect-local-ai", "--dizevu-name-base64", "RXF1aXBvIMOR"};
  options.environment = scratch.environment();
  const RunResult result = runExecutable(options);
  EXPECT_EQ(result.status, 0) << result.standardError;
  // Through Codex the registration is printed for the person to run, not carried out. The path is
  // in quotes because an installed copy may lie under a folder with a space in its name.
  EXPECT_EQ(result.standardOutput, "Corvane ha conectado esta IA a «Equipo Ñ».\n"
                                   "Comprueba `codex mcp get corvane`. Si no existe o su comando no es \"" +
                                       executablePath().string() + "\", ejecuta:\n"
                                   "codex mcp add corvane -- \"" +
                                       executablePath().string() + "\" --mcp-stdio --profile codex\n" +
                                       std::string(RadedazAvu::CommandLineTexts::connectNewConversation) + "\n");
  EXPECT_EQ(result.standardError, "");
  EXPECT_TRUE(fs::is_symlink(scratch.home() / ".codex/skills/corvane"));
  EXPECT_FALSE(fs::exists(scratch.home() / ".claude.json"));
}

// The application runs and both nodes listen, yet neither recognises the caller (a plain terminal, a
// program no node can vouch for as an assistant): each takes the connection and closes it unanswered.
// The command says so at once, asking each node once, rather than waiting for nodes that are there.
TEST_F(NodeClientProcessTest, ConnectRefusedAtTheConnectionByEveryNodeIsToldAtOnce) {
  // The lock is held so that the refusal cannot be put down to a closed application, which has a
  // text of its own.
  RadedazAvu::ApplicationInstance application(scratch.data());
  ASSERT_EQ(application.claim(), RadedazAvu::ApplicationInstance::Claim::first);
  LocalNodeDouble codex(rpc("codex"), holder());
  LocalNodeDouble claude(rpc("claude"), holder());
  codex.refuseAtConnection();
  claude.refuseAtConnection();
  const RunResult result = run({"--connect-local-ai", "--dizevu-name-base64", "dGVybWluYWw="});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardOutput, "");
  // No stage line comes before the text: both nodes were there, so neither readiness nor identity
  // failed.
  EXPECT_EQ(result.standardError, kConnectUnauthorised);
  EXPECT_EQ(codex.connections(), 1u);
  EXPECT_EQ(claude.connections(), 1u);
  EXPECT_TRUE(codex.requests().empty());
  EXPECT_TRUE(claude.requests().empty());
}

// Two copies of the program, and the connect command run by the one the node does not run (the
// first installed place held it): the command is run again by the node's copy, which connects and
// names itself; the other copy's refusal is never printed.
TEST_F(NodeClientProcessTest, ConnectFromAnotherCopyIsCarriedOutByTheCopyTheNodeRuns) {
  // The space in the folder name also tests that the path survives being run and being printed as
  // one argument.
  const fs::path running = scratch.home() / "shared prefix" / "bin" / "RadedazAvu";
  fs::create_directories(running.parent_path());
  fs::copy_file(executablePath(), running);
  fs::permissions(running, fs::perms(0755));
  // An installed copy has its resources beside it.
  fs::copy(executablePath().parent_path().parent_path() / "share", running.parent_path().parent_path() / "share",
           fs::copy_options::recursive);
  // The holder is the copied program, not the one that the test runs, and this difference is what
  // makes the command change hands.
  LocalNodeDouble node(rpc("codex"), LocalNodeDouble::Holder{running, {"--session-watcher", "--hook"},
                                                             scratch.environment()});
  RunOptions options;
  options.arguments = {"--connect-local-ai", "--dizevu-name-base64", "RXF1aXBvIMOR"};
  options.environment = scratch.environment();
  const RunResult result = runExecutable(options);
  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardError, "");
  EXPECT_TRUE(result.standardOutput.starts_with("Corvane ha conectado esta IA a «Equipo Ñ».\n")) << result.standardOutput;
  // The path in the printed command tells which program wrote it: the copy names itself, where the
  // first one would have named its own path.
  EXPECT_NE(result.standardOutput.find("codex mcp add corvane -- \"" + running.string() + "\" --mcp-stdio"),
            std::string::npos)
      << result.standardOutput;
  const auto requests = node.requests();
  ASSERT_EQ(requests.size(), 1u) << "the node was asked once, by its own copy";
  EXPECT_EQ(requests[0].tool, "corvane.internal.ai.connect");

  // The health check of the other copy is not handed over: it says which copy runs.
  RunOptions health;
  health.arguments = {"--health-check"};
  health.environment = scratch.environment();
  const RunResult checked = runExecutable(health);
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.standardError.find("Esta conversación usa otra copia de Corvane instalada"), std::string::npos)
      << checked.standardError;
}

// A whole client session, one JSON message to a line. The initialized notification has no id and
// so gets no reply, which leaves three: to initialize, to the tool list and to the call given,
// whose id should be other than 1 and 2.
std::string mcpSession(const std::string& call) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
         "\n"
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
         "\n"
         R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
         "\n" +
         call + "\n";
}

// Parses each line as one message. For "{}\n[]" the first end is 2 and the next start 3; no
// newline follows, so the rest is taken and the loop stops. A final newline adds no message and an
// empty text gives an empty list, but a blank line in between makes the parse throw.
std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> messages;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    messages.push_back(json::parse(text.substr(start, end - start)));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return messages;
}

TEST_F(NodeClientProcessTest, TheMCPServerListsTheEightToolsAndForwardsCallsWithItsRole) {
  LocalNodeDouble node(rpc("codex"), holder());
  const std::string call =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"corvane.dizevus.list","arguments":{"contract_version":1}}})";
  // Both sessions talk to the same double, so its requests pile up in this order: the plain
  // server's first, the background worker's second.
  for (const bool background : {false, true}) {
    std::vector<std::string> arguments = {"--stdio"};
    if (background) arguments.push_back("--background-worker");
    const RunResult result = run(arguments, mcpSession(call));
    EXPECT_EQ(result.status, 0) << result.standardError;
    const auto messages = jsonLines(result.standardOutput);
    ASSERT_EQ(messages.size(), 3u) << result.standardOutput;
    EXPECT_EQ(messages[0]["result"]["serverInfo"]["name"], "Corvane Zedi");
    EXPECT_EQ(messages[0]["result"]["serverInfo"]["version"], "1.0.0");
    std::vector<std::string> names;
    for (const auto& tool : messages[1]["result"]["tools"]) names.push_back(tool["name"]);
    // The order is compared as well as the names. The acknowledge tool that the command mode uses
    // is not offered here.
    EXPECT_EQ(names, (std::vector<std::string>{"corvane.status.get", "corvane.dizevus.list", "corvane.dizevu.create",
                                               "corvane.messages.list", "corvane.message.get", "corvane.message.send",
                                               "corvane.message.reply", "corvane.message.broadcast"}));
    // A result without the error field counts as a success.
    EXPECT_FALSE(messages[2]["result"].value("isError", false)) << messages[2].dump();
  }
  const auto requests = node.requests();
  // Two sessions leave two requests: the server answers initialize and the tool list itself, and
  // only the tool call reaches the node.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].role, LocalMCPPeerRole::provider);
  EXPECT_EQ(requests[1].role, LocalMCPPeerRole::backgroundWorker);
  EXPECT_EQ(requests[0].tool, "corvane.dizevus.list");
}

}  // namespace
