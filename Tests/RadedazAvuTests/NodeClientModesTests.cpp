// The modes that call the running profile node, in process with a recording node client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include "CommandLineTestSupport.hpp"
#include "RadedazAvu/CommandLineModes.hpp"
#include "RadedazAvu/NodeServiceMark.hpp"
#include "ZozoridOziza/ReplyAnsweredNotice.hpp"
#include "ZozoridOziza/ReplyUnboundNotice.hpp"
#include "ZozoridOziza/RestartNotice.hpp"

namespace {

using namespace RadedazAvu;
using namespace RadedazAvuTesting;
using ZozoridOziza::LocalMCPPeerRole;
using ZozoridOziza::LocalMCPRPCError;
using RefusalReason = LocalMCPRPCError::Reason;

CommandLineArguments installedArgs(std::vector<std::string> list) {
  list.insert(list.begin(), "/opt/corvane/bin/RadedazAvu");
  return CommandLineArguments(std::move(list));
}


constexpr const char* kClientRequestID = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

ZozoridOziza::LocalConversationEndpoint clientEndpoint(ZozoridOziza::LocalConversationProvider provider,
                                                 const std::string& id) {
  return ZozoridOziza::LocalConversationEndpoint(provider, id, "/work", "Esta conversación", 1700000000, std::nullopt);
}

class NodeClientModesTest : public ::testing::Test {
 protected:
  FakeWorld world;
  fs::path rpcRoot(const std::string& profile) const { return world.dataRoot() / "Corvane/profiles" / profile / "v1/rpc"; }
};

TEST_F(NodeClientModesTest, ToolCallForwardsTheInputsToolAndArgumentsUnchanged) {
  world.standardInput = R"({"tool":"corvane.messages.list","arguments":{"limit":5,"x":[1.5,null]},"extra":true})";
  world.nodeAnswers["claude"] = [](const NodeCall&) { return std::string("{\"messages\":[]}"); };
  EXPECT_EQ(runToolCall(installedArgs({"--tool-call-stdin", "--profile", "claude"}), world.services()),
            CommandLineOutcome::success("{\"messages\":[]}"));
  ASSERT_EQ(world.calls.size(), 1u);
  EXPECT_EQ(world.calls[0].root, rpcRoot("claude"));
  EXPECT_EQ(world.calls[0].timeout, 30);
  EXPECT_EQ(world.calls[0].role, LocalMCPPeerRole::command);
  EXPECT_EQ(world.calls[0].tool, "corvane.messages.list");
  EXPECT_EQ(world.calls[0].arguments, json::parse(R"({"limit":5,"x":[1.5,null]})"));
  EXPECT_TRUE(world.calls[0].arguments["limit"].is_number_integer());
}

// The command-line road tells the assistant what its tool server would: a call whose outcome is not
// known names the request id that repeats it safely, an earlier call that went out is told before
// anything more is sent, and an unbound reply gives its way out. A bare failure would invite the
// assistant to send again.
TEST_F(NodeClientModesTest, ToolCallTellsWhatTheToolServerWouldWhereAGenericFailureWouldInviteARepeat) {
  using ZozoridOziza::LocalMCPEarlierCallTookEffect;
  using ZozoridOziza::LocalMCPOutcomeUnknown;
  const std::string requestID(32, 'b');
  const std::string eventID(32, 'c');
  struct Row {
    const char* name;
    std::function<void()> failure;
    std::string words;
  };
  const std::vector<Row> rows = {
      {"outcome unknown",
       [&] { throw LocalMCPOutcomeUnknown(LocalMCPRPCError::timedOut(), requestID); },
       LocalMCPOutcomeUnknown::text("corvane.message.send", requestID)},
      {"an earlier call took effect",
       [&] { throw LocalMCPEarlierCallTookEffect(LocalMCPRPCError::rejected(), "El envío interrumpido sí salió."); },
       "El envío interrumpido sí salió."},
      {"an unbound reply",
       [&] { throw LocalMCPRPCError::unboundReply({eventID}); },
       "tool call rejected: corvane.message.send\n" + ZozoridOziza::ReplyUnboundNotice::words({eventID})},
      {"a reply to a message answered already",
       [&] { throw LocalMCPRPCError::answeredReply({requestID, eventID, true}); },
       "tool call rejected: corvane.message.send\n" + ZozoridOziza::ReplyAnsweredNotice::words({requestID, eventID, true})},
      {"any other refusal", [] { throw LocalMCPRPCError::rejected(); }, std::string(CommandLineTexts::toolCallFailed)},
  };
  for (const auto& row : rows) {
    world.standardInput = R"({"tool":"corvane.message.send","arguments":{"contract_version":1}})";
    world.nodeAnswers["codex"] = [&](const NodeCall&) -> std::string {
      row.failure();
      return "";
    };
    EXPECT_EQ(runToolCall(installedArgs({"--tool-call-stdin"}), world.services()), failed(row.words)) << row.name;
  }
}

TEST_F(NodeClientModesTest, ToolCallRefusesInputsItCannotDecodeWithoutCallingTheNode) {
  for (const std::optional<std::string>& input : std::vector<std::optional<std::string>>{
           std::nullopt, "", "not json", "[]", R"({"tool":"corvane.status.get"})",
           R"({"arguments":{}})", R"({"tool":1,"arguments":{}})", R"({"tool":"t","arguments":[]})",
           R"({"tool":"t","arguments":{}} trailing)", "{\"tool\":\"\xff\",\"arguments\":{}}"}) {
    world.standardInput = input;
    EXPECT_EQ(runToolCall(installedArgs({"--tool-call-stdin"}), world.services()), failed(CommandLineTexts::toolCallFailed))
        << input.value_or("(unreadable)");
  }
  EXPECT_TRUE(world.calls.empty());
}

TEST_F(NodeClientModesTest, DeeplyNestedInputIsRefusedBeforeItIsParsedOrSent) {
  world.nodeAnswers["codex"] = [](const NodeCall&) { return std::string("ok"); };
  const auto nested = [](std::size_t levels) {
    return R"({"tool":"corvane.status.get","arguments":{"a":)" + std::string(levels, '[') + std::string(levels, ']') +
           "}}";
  };
  // 100,000 levels: copying or writing them would exhaust the stack.
  world.standardInput = nested(100'000);
  EXPECT_EQ(runToolCall(installedArgs({"--tool-call-stdin"}), world.services()), failed(CommandLineTexts::toolCallFailed));
  EXPECT_TRUE(world.calls.empty());
  // The arguments may nest 64 levels (their own object and 63 arrays), not 65.
  world.standardInput = nested(64);
  EXPECT_EQ(runToolCall(installedArgs({"--tool-call-stdin"}), world.services()), failed(CommandLineTexts::toolCallFailed));
  EXPECT_TRUE(world.calls.empty());
  world.standardInput = nested(63);
  EXPECT_EQ(runToolCall(installedArgs({"--tool-call-stdin"}), world.services()), CommandLineOutcome::success("ok"));
  ASSERT_EQ(world.calls.size(), 1u);

  // A message body is a text: its brackets are no nesting, and it goes as it came.
  const std::string body = std::string(100'000, '[') + "{";
  world.standardInput = body;
  EXPECT_EQ(runSend(installedArgs({"--send-stdin", "--dizevu-id", "d1", "--recipient-ai-id", "r1"}), world.services()),
            CommandLineOutcome::success("ok"));
  ASSERT_EQ(world.calls.size(), 2u);
  EXPECT_EQ(world.calls[1].arguments["body"], body);
}

TEST_F(NodeClientModesTest, SendBuildsExactlyFiveMembersAndTheReplyWhenGiven) {
  world.standardInput = "\n";
  EXPECT_EQ(runSend(installedArgs({"--send-stdin", "--dizevu-id", "d1", "--recipient-ai-id", "r1"}), world.services()),
            CommandLineOutcome::success("ok"));
  world.standardInput = "Hola «mundo»";
  EXPECT_EQ(runSend(installedArgs({"--send-stdin", "--reply-to", "e9", "--recipient-ai-id", "r1", "--dizevu-id", "d1"}),
                    world.services()),
            CommandLineOutcome::success("ok"));
  ASSERT_EQ(world.calls.size(), 2u);
  EXPECT_EQ(world.calls[0].tool, "corvane.message.send");
  EXPECT_EQ(world.calls[0].timeout, 30);
  EXPECT_EQ(world.calls[0].root, rpcRoot("codex"));
  EXPECT_EQ(world.calls[0].arguments, (json{{"contract_version", 1},
                                            {"request_id", kClientRequestID},
                                            {"dizevu_id", "d1"},
                                            {"recipient_ai_ids", json::array({"r1"})},
                                            {"body", "\n"}}));
  EXPECT_EQ(world.calls[1].arguments["reply_to_event_id"], "e9");
  EXPECT_EQ(world.calls[1].arguments["body"], "Hola «mundo»");
  EXPECT_EQ(world.calls[1].arguments.size(), 6u);
}

TEST_F(NodeClientModesTest, SendFailsBeforeOpeningTheProfileWhenAnythingIsMissing) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> input;
  };
  const std::vector<Case> cases = {
      {{"--send-stdin", "--recipient-ai-id", "r1"}, "body"},
      {{"--send-stdin", "--dizevu-id", "d1"}, "body"},
      {{"--send-stdin", "--dizevu-id", "d1", "--recipient-ai-id"}, "body"},
      {{"--send-stdin", "--dizevu-id", "d1", "--recipient-ai-id", "r1"}, ""},
      {{"--send-stdin", "--dizevu-id", "d1", "--recipient-ai-id", "r1"}, std::string("\xc3\x28")},
      {{"--send-stdin", "--dizevu-id", "d1", "--recipient-ai-id", "r1"}, std::nullopt},
  };
  for (const auto& item : cases) {
    world.standardInput = item.input;
    EXPECT_EQ(runSend(installedArgs(item.arguments), world.services()), failed(CommandLineTexts::sendFailed));
  }
  EXPECT_TRUE(world.profilesOpened.empty());
  world.standardInput = "body";
  world.randomFails = true;
  EXPECT_EQ(runSend(installedArgs({"--send-stdin", "--dizevu-id", "d1", "--recipient-ai-id", "r1"}), world.services()),
            failed(CommandLineTexts::sendFailed));
  EXPECT_TRUE(world.calls.empty());
}

TEST_F(NodeClientModesTest, AcknowledgeSendsTheMessageAndItsHash) {
  EXPECT_EQ(runAcknowledge(installedArgs({"--ack-message", "--payload-hash", "h1", "--message-id", "m1"}), world.services()),
            CommandLineOutcome::success("ok"));
  ASSERT_EQ(world.calls.size(), 1u);
  EXPECT_EQ(world.calls[0].tool, "corvane.message.ack");
  EXPECT_EQ(world.calls[0].timeout, 30);
  EXPECT_EQ(world.calls[0].arguments,
            (json{{"contract_version", 1}, {"request_id", kClientRequestID}, {"message_id", "m1"}, {"payload_hash", "h1"}}));
  EXPECT_EQ(runAcknowledge(installedArgs({"--ack-message", "--message-id", "m1"}), world.services()),
            failed(CommandLineTexts::acknowledgeFailed));
  EXPECT_EQ(runAcknowledge(installedArgs({"--ack-message", "--payload-hash", "h1"}), world.services()),
            failed(CommandLineTexts::acknowledgeFailed));
  EXPECT_EQ(world.calls.size(), 1u);
}

TEST_F(NodeClientModesTest, HealthCheckAsksForTheStatusWithItsOwnTimeout) {
  EXPECT_EQ(runHealthCheck(installedArgs({"--health-check", "--profile", "claude"}), world.services()),
            CommandLineOutcome::success("ok"));
  ASSERT_EQ(world.calls.size(), 1u);
  EXPECT_EQ(world.calls[0].tool, "corvane.status.get");
  EXPECT_EQ(world.calls[0].timeout, 15);
  EXPECT_EQ(world.calls[0].arguments, (json{{"contract_version", 1}}));
}

TEST_F(NodeClientModesTest, EveryNodeFailureAndABadProfileGiveTheModesOwnLine) {
  world.nodeAnswers["codex"] = [](const NodeCall&) -> std::string { throw LocalMCPRPCError::dispatchFailed(); };
  world.standardInput = R"({"tool":"t","arguments":{}})";
  EXPECT_EQ(runToolCall(installedArgs({"--tool-call-stdin"}), world.services()), failed(CommandLineTexts::toolCallFailed));
  world.standardInput = "body";
  EXPECT_EQ(runSend(installedArgs({"--send-stdin", "--dizevu-id", "d", "--recipient-ai-id", "r"}), world.services()),
            failed(CommandLineTexts::sendFailed));
  EXPECT_EQ(runAcknowledge(installedArgs({"--ack-message", "--message-id", "m", "--payload-hash", "h"}), world.services()),
            failed(CommandLineTexts::acknowledgeFailed));
  EXPECT_EQ(runHealthCheck(installedArgs({"--health-check"}), world.services()), failed(CommandLineTexts::healthCheckFailed));
  EXPECT_EQ(world.calls.size(), 4u);

  world.calls.clear();
  for (const char* bad : {"Codex", "", "a/b", "a.b", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    world.standardInput = R"({"tool":"t","arguments":{}})";
    EXPECT_EQ(runToolCall(installedArgs({"--tool-call-stdin", "--profile", bad}), world.services()),
              failed(CommandLineTexts::toolCallFailed));
    world.standardInput = "body";
    EXPECT_EQ(runSend(installedArgs({"--send-stdin", "--dizevu-id", "d", "--recipient-ai-id", "r", "--profile", bad}),
                      world.services()),
              failed(CommandLineTexts::sendFailed));
    EXPECT_EQ(runAcknowledge(installedArgs({"--ack-message", "--message-id", "m", "--payload-hash", "h", "--profile", bad}),
                             world.services()),
              failed(CommandLineTexts::acknowledgeFailed));
    EXPECT_EQ(runHealthCheck(installedArgs({"--health-check", "--profile", bad}), world.services()),
              failed(CommandLineTexts::healthCheckFailed));
  }
  EXPECT_TRUE(world.calls.empty());
}

TEST_F(NodeClientModesTest, AHealthCheckThatASandboxKeepsFromTheNodeSaysWhatToDo) {
  const std::string sandboxed =
      std::string(CommandLineTexts::healthCheckFailed) + "\n" + std::string(CommandLineTexts::healthCheckFromSandbox);
  const std::vector<std::pair<std::function<std::string(const NodeCall&)>, std::string>> cases = {
      {[](const NodeCall&) -> std::string { throw LocalMCPRPCError::unavailable(RefusalReason::sandbox); },
       sandboxed},
      {[](const NodeCall&) -> std::string { throw LocalMCPRPCError::rejected(RefusalReason::sandbox); },
       sandboxed},
      {[](const NodeCall&) -> std::string { throw LocalMCPRPCError::unavailable(); },
       std::string(CommandLineTexts::healthCheckFailed)},
      {[](const NodeCall&) -> std::string {
         throw LocalMCPRPCError::rejected(RefusalReason::anotherUserNamespace);
       },
       std::string(CommandLineTexts::healthCheckFailed)},
  };
  for (const auto& [answer, expected] : cases) {
    world.nodeAnswers["codex"] = answer;
    EXPECT_EQ(runHealthCheck(installedArgs({"--health-check"}), world.services()), CommandLineOutcome::failure(expected));
  }
}

// A message to an AI that the dizevu no longer lists is refused by the node before anything is sealed:
// the command says so, so that the assistant does not try again as after a passing failure.
TEST_F(NodeClientModesTest, ASendToAnAINotInTheDizevuSaysSo) {
  const std::string failedLine(CommandLineTexts::sendFailed);
  const std::vector<std::pair<LocalMCPRPCError, std::string>> cases = {
      {LocalMCPRPCError::dispatchFailed(RefusalReason::recipientNotInDizevu),
       failedLine + "\n" + std::string(CommandLineTexts::sendRecipientNotInDizevu)},
      {LocalMCPRPCError::dispatchFailed(), failedLine},
      {LocalMCPRPCError::unavailable(), failedLine},
  };
  for (const auto& [error, expected] : cases) {
    world.nodeAnswers["codex"] = [error](const NodeCall&) -> std::string { throw error; };
    world.standardInput = "hola";
    EXPECT_EQ(runSend(installedArgs({"--send-stdin", "--dizevu-id", "d", "--recipient-ai-id", "r"}), world.services()),
              failed(expected));
  }
}

// After the application ended (a crash or `kill -9` included), the health check says it is closed as
// the connect command does; only what the lock and the nodes' files tell counts.
TEST_F(NodeClientModesTest, AHealthCheckWithTheApplicationClosedSaysSo) {
  const std::string failedLine(CommandLineTexts::healthCheckFailed);
  const std::string closed = failedLine + "\n" + std::string(CommandLineTexts::healthCheckApplicationClosed);
  const std::string sandbox = failedLine + "\n" + std::string(CommandLineTexts::healthCheckFromSandbox);
  const auto unreachable = [](const NodeCall&) -> std::string { throw LocalMCPRPCError::unavailable(); };
  const auto sandboxed = [](const NodeCall&) -> std::string {
    throw LocalMCPRPCError::unavailable(RefusalReason::sandbox);
  };
  const auto dispatchFailure = [](const NodeCall&) -> std::string { throw LocalMCPRPCError::dispatchFailed(); };
  struct Case {
    const char* name;
    std::function<std::string(const NodeCall&)> node;
    std::optional<bool> applicationRunning;
    std::set<std::string> liveNodes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"closed", unreachable, false, {}, closed},
      {"closed, sandbox", sandboxed, false, {}, closed},
      {"a node answered", dispatchFailure, false, {}, failedLine},
      {"a profile node runs alone", sandboxed, false, {"claude"}, sandbox},
      {"cannot be told", unreachable, std::nullopt, {}, failedLine},
      {"running", unreachable, true, {}, failedLine},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    world.nodeAnswers["codex"] = item.node;
    world.applicationRunning = item.applicationRunning;
    world.liveNodes = item.liveNodes;
    EXPECT_EQ(runHealthCheck(installedArgs({"--health-check"}), world.services()), failed(item.expected));
  }
}

class ConnectModeTest : public NodeClientModesTest {
 protected:
  ConnectModeTest() {
    world.bundle = BundleLocation{"/opt/corvane/bin/RadedazAvu", "/opt/corvane/share/corvane-zedi"};
  }
  // "Equipo Ñ" in standard Base64.
  std::vector<std::string> connect(std::vector<std::string> more = {}) {
    std::vector<std::string> list = {"--connect-local-ai", "--dizevu-name-base64", "RXF1aXBvIMOR"};
    list.insert(list.end(), more.begin(), more.end());
    return list;
  }
  // What the summary of a Codex connection asks for after its first line.
  static std::string codexRegistration() {
    return "Comprueba `codex mcp get corvane`. Si no existe o su comando no es \"/opt/corvane/bin/RadedazAvu\", "
           "ejecuta:\ncodex mcp add corvane -- \"/opt/corvane/bin/RadedazAvu\" --mcp-stdio --profile codex\n" +
           std::string(CommandLineTexts::connectNewConversation);
  }
  // A node that failed the connection for a cause it did not name.
  inline static const std::string connectFailedHere = CommandLineTexts::connectFailed("Equipo Ñ");
  static std::string unreachable(const NodeCall&) { throw LocalMCPRPCError::unavailable(); }
  static std::string dispatchFailure(const NodeCall&) { throw LocalMCPRPCError::dispatchFailed(); }
  static std::string outOfSight(const NodeCall&) {
    throw LocalMCPRPCError::rejected(RefusalReason::anotherUserNamespace);
  }
  static std::string sandboxed(const NodeCall&) {
    throw LocalMCPRPCError::unavailable(RefusalReason::sandbox);
  }
};

TEST_F(ConnectModeTest, TheCodexNodeConnectsAndTheSummaryNamesTheCommandToRegisterTheServer) {
  const auto outcome = runConnectLocalAI(installedArgs(connect({"--profile", "claude"})), world.services());
  EXPECT_EQ(outcome,
            CommandLineOutcome::success("Corvane ha conectado esta IA a «Equipo Ñ».\n" + codexRegistration()));
  ASSERT_EQ(world.calls.size(), 1u);
  EXPECT_EQ(world.calls[0].root, rpcRoot("codex"));
  EXPECT_EQ(world.calls[0].timeout, 260);
  EXPECT_EQ(world.calls[0].role, LocalMCPPeerRole::command);
  EXPECT_EQ(world.calls[0].tool, "corvane.internal.ai.connect");
  EXPECT_EQ(world.calls[0].arguments, (json{{"dizevu_name", "Equipo Ñ"}}));
  ASSERT_EQ(world.installs.size(), 1u);
  EXPECT_EQ(world.installs[0].provider, DevavuzIdevadid::AIIntegrationProvider::codex);
  EXPECT_EQ(world.installs[0].skillSource, "/opt/corvane/share/corvane-zedi/corvane-skill/SKILL.md");
  EXPECT_EQ(world.installs[0].executable, "/opt/corvane/bin/RadedazAvu");
  EXPECT_EQ(world.installs[0].home, (DevavuzIdevadid::AssistantHome{world.home(), world.configRoot()}));
  EXPECT_EQ(world.installs[0].supportRoot, world.dataRoot() / "Corvane");
}

TEST_F(ConnectModeTest, TheClaudeNodeAnswersWhenTheCodexNodeIsNotRunning) {
  world.nodeAnswers["codex"] = unreachable;
  const auto conversation = clientEndpoint(ZozoridOziza::LocalConversationProvider::claude,
                                     "0f8fad5b-d9cb-469f-a165-70867728950e");
  world.detected["claude"] = conversation;
  const auto outcome =
      runConnectLocalAI(installedArgs(connect({"--invitation-token", std::string(40, 'T')})), world.services());
  EXPECT_EQ(outcome, CommandLineOutcome::success("Corvane ha conectado esta IA a «Equipo Ñ».\n"
                                                 "El MCP de Claude y la skill compartida ya están instalados.\n" +
                                                 std::string(CommandLineTexts::connectNewConversation)));
  ASSERT_EQ(world.calls.size(), 2u);
  EXPECT_EQ(world.calls[1].root, rpcRoot("claude"));
  EXPECT_EQ(world.calls[1].arguments, (json{{"dizevu_name", "Equipo Ñ"}, {"invitation_token", std::string(40, 'T')}}));
  ASSERT_EQ(world.installs.size(), 1u);
  EXPECT_EQ(world.installs[0].provider, DevavuzIdevadid::AIIntegrationProvider::claude);
  // Detection asks each profile without an explicit id, and the conversation found becomes the latest.
  EXPECT_EQ(world.detections, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                  {"codex", std::nullopt}, {"claude", std::nullopt}}));
  EXPECT_EQ(world.routes.at("claude")->snapshot().latest, conversation);
  EXPECT_FALSE(world.routes.contains("codex"));
}

TEST_F(ConnectModeTest, NodeFailuresChooseBetweenTheFailureTexts) {
  struct Case {
    std::function<std::string(const NodeCall&)> codex, claude;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {unreachable, unreachable, CommandLineTexts::connectUnauthorised},
      {dispatchFailure, unreachable, connectFailedHere},
      {unreachable, dispatchFailure, connectFailedHere},
      {dispatchFailure, [](const NodeCall&) -> std::string { throw LocalMCPRPCError::timedOut(); },
       connectFailedHere},
      // A node that this assistant cannot check from its user namespace is named, whichever node it
      // was, unless the other left the connection pending; a plain refusal stays the usual text.
      {outOfSight, unreachable, CommandLineTexts::connectFromAnotherUserNamespace},
      {unreachable, outOfSight, CommandLineTexts::connectFromAnotherUserNamespace},
      {outOfSight, dispatchFailure, connectFailedHere},
      // The sandbox this command runs in keeps it from either node: the assistant is told to ask for
      // the command to run outside it.
      {sandboxed, sandboxed, CommandLineTexts::connectFromSandbox},
      {sandboxed, outOfSight, CommandLineTexts::connectFromSandbox},
      {unreachable,
       [](const NodeCall&) -> std::string { throw LocalMCPRPCError::rejected(RefusalReason::sandbox); },
       CommandLineTexts::connectFromSandbox},
      {sandboxed, dispatchFailure, connectFailedHere},
      {[](const NodeCall&) -> std::string { throw LocalMCPRPCError::rejected(); }, unreachable,
       CommandLineTexts::connectUnauthorised},
  };
  for (const auto& item : cases) {
    world.nodeAnswers = {{"codex", item.codex}, {"claude", item.claude}};
    world.calls.clear();
    EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), world.services()), failed(item.expected));
    EXPECT_EQ(world.calls.size(), 2u);
  }
  EXPECT_TRUE(world.installs.empty());
}

// The node that recognised the assistant failed the connection on its way and named the cause: each
// cause has its own sentence with what works next (the application closed while it connected,
// created or joined; the relay out of reach; the relay busy or refusing, with its status), and a cause
// not named is not guessed at. Nothing is installed.
TEST_F(ConnectModeTest, AConnectionFailedOnItsWaySaysItsCauseAndTheNextStep) {
  const auto failing = [](LocalMCPRPCError error) {
    return [error](const NodeCall&) -> std::string { throw error; };
  };
  using Reason = RefusalReason;
  struct Case {
    const char* name;
    LocalMCPRPCError error;
    bool joining;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"stopped while creating", LocalMCPRPCError::dispatchFailed(Reason::nodeStopping), false,
       "La app de Corvane se cerró (o se cerró su sesión) mientras conectaba esta IA a «Equipo Ñ». Ábrela con la "
       "sesión iniciada y vuelve a ejecutar este mismo prompt: seguirá donde se quedó."},
      {"stopped while joining", LocalMCPRPCError::dispatchFailed(Reason::nodeStopping), true,
       "La app de Corvane se cerró (o se cerró su sesión) mientras esta IA se unía a «Equipo Ñ». No se ha perdido "
       "nada: ábrela con la sesión iniciada y vuelve a ejecutar este mismo prompt para terminar."},
      {"relay unreachable", LocalMCPRPCError::dispatchFailed(Reason::relayUnreachable), false,
       "Corvane no ha podido llegar a su servidor para conectar esta IA a «Equipo Ñ». Comprueba la conexión a "
       "internet y vuelve a ejecutar este mismo prompt: seguirá donde se quedó."},
      {"relay out of service", LocalMCPRPCError::dispatchFailed(Reason::relayRefused, 503), false,
       "El servidor de Corvane no ha podido atender ahora la conexión de esta IA a «Equipo Ñ» (estado 503). Vuelve "
       "a ejecutar este mismo prompt dentro de unos minutos: seguirá donde se quedó."},
      {"relay over its rate", LocalMCPRPCError::dispatchFailed(Reason::relayRefused, 429), true,
       CommandLineTexts::connectRelayBusy("Equipo Ñ", 429)},
      {"relay refusing", LocalMCPRPCError::dispatchFailed(Reason::relayRefused, 403), true,
       "El servidor de Corvane ha rechazado la conexión de esta IA a «Equipo Ñ» (estado 403). Vuelve a ejecutar "
       "este mismo prompt; si la rechaza otra vez, pide una invitación nueva o crea el dizevu de nuevo desde la "
       "app."},
      {"no cause named", LocalMCPRPCError::dispatchFailed(), true,
       "Corvane no ha podido conectar esta IA a «Equipo Ñ». Vuelve a ejecutar este mismo prompt para intentarlo de "
       "nuevo."},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    world.nodeAnswers = {{"codex", failing(item.error)}, {"claude", unreachable}};
    const auto arguments = item.joining ? connect({"--invitation-token", std::string(40, 'T')}) : connect();
    EXPECT_EQ(runConnectLocalAI(installedArgs(arguments), world.services()), failed(item.expected));
  }
  EXPECT_TRUE(world.installs.empty());
}

// A node that refuses the connection for a reason the person can act on answers it: the mode says
// why, installs nothing and reports no connection.
TEST_F(ConnectModeTest, ARefusedConnectionIsSaidWithItsReasonAndInstallsNothing) {
  const auto refusedWith = [](const std::string& reason) {
    return [reason](const NodeCall&) -> std::string {
      return json{{"dizevu_name", "Equipo Ñ"}, {"provider", "CODEX"}, {"reason", reason}, {"status", "REJECTED"}}
          .dump();
    };
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AI_REMOVED", CommandLineTexts::connectRemoved("Equipo Ñ")},
      {"ANOTHER_DIZEVU_OF_THE_SAME_NAME", CommandLineTexts::connectAnotherDizevu("Equipo Ñ")},
      {"INVITATION_USED", CommandLineTexts::connectInvitationUsed("Equipo Ñ")},
      {"INVITATION_EXPIRED", CommandLineTexts::connectInvitationExpired("Equipo Ñ")},
      {"INVITATION_WITHDRAWN", CommandLineTexts::connectInvitationWithdrawn("Equipo Ñ")},
      {"ADMISSION_PENDING", CommandLineTexts::connectAdmissionPending("Equipo Ñ")},
      {"ADMISSION_PENDING_UNKEPT", CommandLineTexts::connectAdmissionPendingUnkept("Equipo Ñ")},
      {"ADMISSION_OVERTAKEN", CommandLineTexts::connectAdmissionOvertaken("Equipo Ñ")},
      {"INVITATION_NEEDED", CommandLineTexts::connectInvitationNeeded("Equipo Ñ")},
      {"ADMISSION_WAITS", CommandLineTexts::connectAdmissionWaits("Equipo Ñ")},
      {"SOMETHING_NEW", CommandLineTexts::connectRefused("Equipo Ñ")},
  };
  // Each reason is told in its own words, naming the dizevu.
  std::set<std::string> texts;
  for (const auto& [reason, text] : cases) {
    EXPECT_NE(text.find("«Equipo Ñ»"), std::string::npos) << reason;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), cases.size());
  for (const auto& [reason, text] : cases) {
    world.nodeAnswers["codex"] = refusedWith(reason);
    world.calls.clear();
    EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), world.services()), CommandLineOutcome::failure(text))
        << reason;
    // The node that recognised the assistant answered: the other is not asked.
    EXPECT_EQ(world.calls.size(), 1u);
  }
  EXPECT_TRUE(world.installs.empty());
}

// A prompt of a new invitation run in an assistant whose join through an earlier one waited: the node
// went on with that join's AI, or replaced that invitation with this one, and the person is told
// which, after the connection's first line or the refusal's words. An admission that can no longer
// come is never told as one that will connect by itself, and says the next step.
TEST_F(ConnectModeTest, AConnectionThatTookUpAnEarlierJoinSaysWhich) {
  const std::string continued = CommandLineTexts::connectEarlierJoinContinued("Equipo Ñ");
  const std::string replaced = CommandLineTexts::connectEarlierJoinReplaced("Equipo Ñ");
  EXPECT_NE(continued, replaced);
  for (const std::string& line : {continued, replaced}) EXPECT_NE(line.find("«Equipo Ñ»"), std::string::npos);
  const auto answering = [](json answer) {
    return [answer](const NodeCall&) -> std::string { return answer.dump(); };
  };
  const json connected{{"dizevu_name", "Equipo Ñ"}, {"provider", "CODEX"}, {"status", "CONNECTED"}};
  const json pending{
      {"dizevu_name", "Equipo Ñ"}, {"provider", "CODEX"}, {"reason", "ADMISSION_PENDING"}, {"status", "REJECTED"}};
  const auto with = [](json answer, const char* earlier) {
    answer["earlier_join"] = earlier;
    return answer;
  };
  const auto arguments = connect({"--invitation-token", std::string(40, 'T')});

  world.nodeAnswers["codex"] = answering(with(connected, "CONTINUED"));
  EXPECT_EQ(runConnectLocalAI(installedArgs(arguments), world.services()),
            CommandLineOutcome::success("Corvane ha conectado esta IA a «Equipo Ñ».\n" + continued + "\n" +
                                        codexRegistration()));
  world.nodeAnswers["codex"] = answering(with(pending, "REPLACED"));
  EXPECT_EQ(runConnectLocalAI(installedArgs(arguments), world.services()),
            CommandLineOutcome::failure(CommandLineTexts::connectAdmissionPending("Equipo Ñ") + "\n" + replaced));
  world.nodeAnswers["codex"] = answering(with(pending, "SOMETHING_NEW"));
  EXPECT_EQ(runConnectLocalAI(installedArgs(arguments), world.services()),
            CommandLineOutcome::failure(CommandLineTexts::connectAdmissionPending("Equipo Ñ")));

  const std::string overtaken = CommandLineTexts::connectAdmissionOvertaken("Equipo Ñ");
  EXPECT_EQ(overtaken.find("en cuanto la apruebe"), std::string::npos);
  EXPECT_NE(overtaken.find("Pide una invitación nueva"), std::string::npos);
}

// A join whose call goes unanswered a while (the node waits for the inviter's admission) says so
// once, with how long it waits, before its outcome; a join answered at once, or a connection without
// an invitation, says nothing more. A join that is not admitted in time is not told it will connect
// by itself unless its join is still kept.
TEST_F(ConnectModeTest, AJoinThatWaitsSaysOnceThatItWaitsForTheInvitersApprovalConcurrency) {
  const auto noticeAfter = [](std::chrono::milliseconds delay) {
    struct Lines {
      std::mutex mutex;
      std::condition_variable said;
      std::vector<std::string> lines;
    };
    return std::pair(delay, std::make_shared<Lines>());
  };
  const struct {
    const char* name;
    bool joining;
    std::chrono::milliseconds delay;
    bool answerWaitsForTheLine;
  } cases[] = {
      {"a join that waits", true, std::chrono::milliseconds(0), true},
      {"a join answered at once", true, std::chrono::hours(1), false},
      {"no invitation", false, std::chrono::milliseconds(0), false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    auto [delay, said] = noticeAfter(item.delay);
    auto services = world.services();
    services.joinWaitNoticeDelay = delay;
    services.progress = [said](std::string_view line) {
      const std::lock_guard lock(said->mutex);
      said->lines.emplace_back(line);
      said->said.notify_all();
    };
    world.nodeAnswers["codex"] = [&, said = said](const NodeCall&) -> std::string {
      if (item.answerWaitsForTheLine) {
        std::unique_lock lock(said->mutex);
        EXPECT_TRUE(said->said.wait_for(lock, std::chrono::seconds(60), [&] { return !said->lines.empty(); }));
      }
      return "ok";
    };
    const auto arguments = item.joining ? connect({"--invitation-token", std::string(40, 'T')}) : connect();
    EXPECT_EQ(runConnectLocalAI(installedArgs(arguments), services),
              CommandLineOutcome::success("Corvane ha conectado esta IA a «Equipo Ñ».\n" + codexRegistration()));
    const std::lock_guard lock(said->mutex);
    if (item.answerWaitsForTheLine) {
      EXPECT_EQ(said->lines, std::vector<std::string>{CommandLineTexts::connectMayWaitForAdmission("Equipo Ñ")});
    } else {
      EXPECT_TRUE(said->lines.empty());
    }
  }
  EXPECT_NE(CommandLineTexts::connectMayWaitForAdmission("Equipo Ñ").find("hasta 4 minutos"), std::string::npos);
  EXPECT_EQ(CommandLineTexts::connectAdmissionPendingUnkept("Equipo Ñ").find("en cuanto la apruebe"), std::string::npos);
}

// The node connected the AI, but its assistant's tool is logged out: the mode does not report a
// connection; it names the tool's login command, and still what to run for the MCP entry.
TEST_F(ConnectModeTest, AConnectionWhoseToolIsLoggedOutIsNotReportedAsOne) {
  world.loggedOut = {CorvaneRaveded::AIProvider::codex};
  EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), world.services()),
            CommandLineOutcome::failure("Esta IA está en «Equipo Ñ», pero todavía no puede recibir mensajes. Codex no "
                                        "ha iniciado sesión en este equipo. Ejecuta `codex login` en una terminal.\n" +
                                        codexRegistration()));
  EXPECT_EQ(world.installs.size(), 1u);

  // Claude logged out says Claude's own login; a logged-out Codex does not touch a Claude connection.
  world.nodeAnswers["codex"] = unreachable;
  world.detected["claude"] = clientEndpoint(ZozoridOziza::LocalConversationProvider::claude,
                                            "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), world.services()).status, 0);
  world.loggedOut = {CorvaneRaveded::AIProvider::claude};
  const auto claude = runConnectLocalAI(installedArgs(connect()), world.services());
  EXPECT_EQ(claude.status, 1);
  EXPECT_NE(claude.text.find("Ejecuta `claude auth login` en una terminal."), std::string::npos) << claude.text;
}

TEST_F(ConnectModeTest, AFailureThatIsNotTheNodesEndsTheModeWithoutTryingClaude) {
  world.nodeAnswers["codex"] = [](const NodeCall&) -> std::string { throw std::runtime_error("rpc folder"); };
  EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), world.services()), failed(CommandLineTexts::connectUnauthorised));
  EXPECT_EQ(world.calls.size(), 1u);

  // A route store that cannot be written fails the mode too, before the node is asked.
  world.calls.clear();
  world.detected["codex"] = clientEndpoint(ZozoridOziza::LocalConversationProvider::codex,
                                     "0f8fad5b-d9cb-469f-a165-70867728950e");
  world.beforeBind = [] { throw ZozoridOziza::ConversationRouteError::storage(EACCES); };
  EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), world.services()), failed(CommandLineTexts::connectUnauthorised));
  EXPECT_TRUE(world.calls.empty());

  // A read-only one is a sandbox's view of the home, which keeps the node out of reach too.
  for (const std::function<void()>& readOnly : std::vector<std::function<void()>>{
           [] { throw ZozoridOziza::ConversationRouteError::storage(EROFS); },
           [] { throw DevavuzIdevadid::POSIXError(EROFS); }}) {
    world.beforeBind = readOnly;
    EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), world.services()), failed(CommandLineTexts::connectFromSandbox));
    EXPECT_TRUE(world.calls.empty());
  }
}

// With the application closed, no node answers wherever the command runs, inside a sandbox too: the
// person is told to open it. Only what the lock and the nodes' files tell counts: an application
// that cannot be told, or a profile node running without it, leaves the usual texts.
TEST_F(ConnectModeTest, AClosedApplicationIsNamedWhereverTheCommandRuns) {
  struct Case {
    const char* name;
    std::function<std::string(const NodeCall&)> nodes;
    std::function<void()> beforeBind;
    std::optional<bool> applicationRunning;
    std::set<std::string> liveNodes;
    std::string_view expected;
  };
  const auto readOnly = [] { throw ZozoridOziza::ConversationRouteError::storage(EROFS); };
  const std::vector<Case> cases = {
      {"not running", unreachable, [] {}, false, {}, CommandLineTexts::connectApplicationClosed},
      {"sandbox", sandboxed, [] {}, false, {}, CommandLineTexts::connectApplicationClosed},
      {"read-only sandbox", unreachable, readOnly, false, {}, CommandLineTexts::connectApplicationClosed},
      {"another user namespace", outOfSight, [] {}, false, {}, CommandLineTexts::connectApplicationClosed},
      {"a node answered", dispatchFailure, [] {}, false, {}, connectFailedHere},
      {"a profile node runs alone", sandboxed, [] {}, false, {"claude"}, CommandLineTexts::connectFromSandbox},
      {"cannot be told", sandboxed, [] {}, std::nullopt, {}, CommandLineTexts::connectFromSandbox},
      {"running", unreachable, [] {}, true, {}, CommandLineTexts::connectUnauthorised},
      {"running, sandbox", sandboxed, [] {}, true, {}, CommandLineTexts::connectFromSandbox},
  };
  world.detected["codex"] = clientEndpoint(ZozoridOziza::LocalConversationProvider::codex,
                                           "0f8fad5b-d9cb-469f-a165-70867728950e");
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    world.nodeAnswers = {{"codex", item.nodes}, {"claude", item.nodes}};
    world.beforeBind = item.beforeBind;
    world.applicationRunning = item.applicationRunning;
    world.liveNodes = item.liveNodes;
    EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), world.services()), failed(item.expected));
  }
  // A name the command cannot read is not the application's doing.
  world.applicationRunning = false;
  world.liveNodes.clear();
  EXPECT_EQ(runConnectLocalAI(installedArgs({"--connect-local-ai", "--dizevu-name-base64", "%%"}), world.services()),
            failed(CommandLineTexts::connectUnauthorised));
}

// The application runs but serves its nodes again (a registration came or went a moment ago): the
// command waits for a node to listen instead of saying to check that the application is open; it waits
// a bounded time, and not at all where the application is closed, a node answered, or a sandbox keeps
// the command out.
TEST_F(ConnectModeTest, ACommandMeetingTheNodesOfARunningApplicationBeingServedAgainWaitsForThem) {
  std::vector<std::chrono::milliseconds> pauses;
  const auto services = [&] {
    auto made = world.services();
    made.pause = [&](std::chrono::milliseconds span) { pauses.push_back(span); };
    return made;
  };
  int codexCalls = 0;
  world.nodeAnswers = {{"codex", [&](const NodeCall& call) -> std::string {
                          if (++codexCalls <= 3) return unreachable(call);
                          return "ok";
                        }},
                       {"claude", unreachable}};
  EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), services()),
            CommandLineOutcome::success("Corvane ha conectado esta IA a «Equipo Ñ».\n" + codexRegistration()));
  EXPECT_EQ(codexCalls, 4);
  EXPECT_EQ(pauses.size(), 3u);
  EXPECT_EQ(world.installs.size(), 1u);

  struct Case {
    const char* name;
    std::function<std::string(const NodeCall&)> nodes;
    std::optional<bool> applicationRunning;
    std::size_t pauses;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"never listens", unreachable, true, 79, CommandLineTexts::connectUnauthorised},
      {"closed", unreachable, false, 0, CommandLineTexts::connectApplicationClosed},
      {"cannot be told", unreachable, std::nullopt, 0, CommandLineTexts::connectUnauthorised},
      {"a node answered", dispatchFailure, true, 0, connectFailedHere},
      {"a sandbox", sandboxed, true, 0, CommandLineTexts::connectFromSandbox},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    pauses.clear();
    world.nodeAnswers = {{"codex", item.nodes}, {"claude", item.nodes}};
    world.applicationRunning = item.applicationRunning;
    EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), services()), failed(item.expected));
    EXPECT_EQ(pauses.size(), item.pauses);
  }
}

// The node that took the connection stops under it while the application still runs: the application
// serves its nodes again (a registration came or went a moment ago). The command waits for them and
// asks again, and tells what the connection then meets (here the relay out of service), not that the
// application closed. Only an application that closes meanwhile, or nodes that never come back (a
// sign-out), are said as the application closing.
TEST_F(ConnectModeTest, ANodeStoppedUnderTheConnectionOfARunningApplicationIsWaitedForAndAskedAgain) {
  std::vector<std::chrono::milliseconds> pauses;
  // After how many pauses the application has quit, if it does.
  std::optional<std::size_t> quitsAfter;
  const auto services = [&] {
    auto made = world.services();
    made.pause = [&](std::chrono::milliseconds span) {
      pauses.push_back(span);
      if (world.applicationRunning == true && quitsAfter && pauses.size() >= *quitsAfter) world.applicationRunning = false;
    };
    return made;
  };
  const auto stopping = [](const NodeCall&) -> std::string {
    throw LocalMCPRPCError::dispatchFailed(RefusalReason::nodeStopping);
  };
  // The other node refuses a caller it does not know.
  const auto stranger = [](const NodeCall&) -> std::string { throw LocalMCPRPCError::rejected(); };
  const std::string closedHere = CommandLineTexts::connectStoppedWhileConnecting("Equipo Ñ");
  struct Case {
    const char* name;
    // What the node that recognises the assistant does on each call, the last one from then on.
    std::vector<std::function<std::string(const NodeCall&)>> codex;
    std::optional<std::size_t> quitsAfter;
    std::size_t pauses;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"served again, the relay out of service",
       {stopping, unreachable, unreachable,
        [](const NodeCall&) -> std::string {
          throw LocalMCPRPCError::dispatchFailed(RefusalReason::relayRefused, 503);
        }},
       std::nullopt, 3, CommandLineTexts::connectRelayBusy("Equipo Ñ", 503)},
      {"served again, stopped again, then connected",
       {stopping, unreachable, stopping, [](const NodeCall&) -> std::string { return "ok"; }}, std::nullopt, 3,
       ""},
      {"the application quits", {stopping, unreachable}, 2, 2, closedHere},
      {"never served again", {stopping, unreachable}, std::nullopt, 79, closedHere},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    pauses.clear();
    quitsAfter = item.quitsAfter;
    world.applicationRunning = true;
    world.installs.clear();
    std::size_t call = 0;
    world.nodeAnswers = {{"codex", [&](const NodeCall& made) {
                            const auto& answer = item.codex[std::min(call++, item.codex.size() - 1)];
                            return answer(made);
                          }},
                         {"claude", stranger}};
    const auto outcome = runConnectLocalAI(installedArgs(connect()), services());
    if (item.expected.empty()) {
      EXPECT_EQ(outcome, CommandLineOutcome::success("Corvane ha conectado esta IA a «Equipo Ñ».\n" + codexRegistration()));
      EXPECT_EQ(world.installs.size(), 1u);
    } else {
      EXPECT_EQ(outcome, failed(item.expected));
      EXPECT_TRUE(world.installs.empty());
    }
    EXPECT_EQ(pauses.size(), item.pauses);
  }
}

// "Cerrar sesión" cuts a connect or a join short: its call belongs to the account and device signed
// in when it began. Signed out, or another account signed in by the time it would ask again, it ends
// with the signed-out words, and the node of whoever is signed in then is never asked: nothing is
// created, joined or installed for another account. The same account still signed in is asked again.
TEST_F(ConnectModeTest, AConnectionCutShortByASignOutIsNeverCarriedOnByTheNextAccount) {
  const auto stopping = [](const NodeCall&) -> std::string {
    throw LocalMCPRPCError::dispatchFailed(RefusalReason::nodeStopping);
  };
  const auto stranger = [](const NodeCall&) -> std::string { throw LocalMCPRPCError::rejected(); };
  struct Case {
    const char* name;
    bool joining;
    // Who is signed in from the first pause on.
    std::optional<std::string> afterwards;
    bool askedAgain;
  };
  const std::vector<Case> cases = {
      {"a join, another account signed in", true, "bruno", false},
      {"a connect, another account signed in", false, "bruno", false},
      {"a join, signed out", true, std::nullopt, false},
      {"a connect, signed out", false, std::nullopt, false},
      {"a connect, the same account", false, "ana", true},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    world.applicationRunning = true;
    world.installs.clear();
    std::optional<std::string> signedIn = "ana";
    auto services = world.services();
    services.signedIn = [&] { return signedIn; };
    services.pause = [&](std::chrono::milliseconds) { signedIn = item.afterwards; };
    std::size_t codexCalls = 0;
    world.nodeAnswers = {{"codex", [&](const NodeCall& call) -> std::string {
                            // The node serving then: after the first call, whoever signed in.
                            if (++codexCalls == 1) return stopping(call);
                            return "ok";
                          }},
                         {"claude", stranger}};
    const auto arguments = item.joining ? connect({"--invitation-token", std::string(40, 'T')}) : connect();
    const auto outcome = runConnectLocalAI(installedArgs(arguments), services);
    if (item.askedAgain) {
      EXPECT_EQ(outcome, CommandLineOutcome::success("Corvane ha conectado esta IA a «Equipo Ñ».\n" + codexRegistration()));
      EXPECT_EQ(codexCalls, 2u);
      continue;
    }
    EXPECT_EQ(outcome, failed(NodeServiceMark::signedOutText));
    EXPECT_EQ(codexCalls, 1u) << "the next account's node was asked";
    EXPECT_TRUE(world.installs.empty());
  }

  // A call that began with nobody known to be signed in is asked once: no node that comes later is
  // known to be its account's.
  world.installs.clear();
  auto services = world.services();
  services.signedIn = [] { return std::optional<std::string>(); };
  std::size_t pauses = 0;
  services.pause = [&](std::chrono::milliseconds) { ++pauses; };
  world.nodeAnswers = {{"codex", stopping}, {"claude", stranger}};
  EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), services),
            failed(CommandLineTexts::connectStoppedWhileConnecting("Equipo Ñ")));
  EXPECT_EQ(pauses, 0u);
}

// The application serves its nodes again and the command comes between the two: the node of the
// other assistant already (or still) listens and refuses a caller it does not know, while the node
// that knows this assistant does not listen yet. That refusal says nothing of this assistant: the
// command waits for its node as it does when none listens. A refusal by every node, a node that
// answered otherwise, or an application that is not known to run is told at once; a node that never
// comes back is told as before. A node that takes the connection and closes it unanswered (it does
// not recognise the caller as any assistant, and the other node checks callers the same way) has
// answered: that is told at once, whether the other node refused so too or does not listen.
TEST_F(ConnectModeTest, TheOtherNodesRefusalWhileThisAssistantsNodeIsServedAgainIsWaitedThrough) {
  std::vector<std::chrono::milliseconds> pauses;
  const auto services = [&] {
    auto made = world.services();
    made.pause = [&](std::chrono::milliseconds span) { pauses.push_back(span); };
    return made;
  };
  // The answer of a node of another profile than the caller's ("profile-mismatch").
  const auto stranger = [](const NodeCall&) -> std::string { throw LocalMCPRPCError::rejected(); };
  const auto timedOut = [](const NodeCall&) -> std::string { throw LocalMCPRPCError::timedOut(); };
  const auto closedAtAccept = [](const NodeCall&) -> std::string { throw LocalMCPRPCError::closedAtAccept(); };
  // A node that listens again after `restartCalls` calls that found it not listening.
  const auto servedAgainAfter = [](int restartCalls) {
    return [restartCalls, calls = std::make_shared<int>(0)](const NodeCall& call) -> std::string {
      if (++*calls <= restartCalls) return unreachable(call);
      return "ok";
    };
  };
  const std::string claudeConnected =
      "Corvane ha conectado esta IA a «Equipo Ñ».\n"
      "El MCP de Claude y la skill compartida ya están instalados.\n" +
      std::string(CommandLineTexts::connectNewConversation);
  const std::string codexConnected = "Corvane ha conectado esta IA a «Equipo Ñ».\n" + codexRegistration();
  struct Case {
    const char* name;
    std::function<std::string(const NodeCall&)> codex;
    std::function<std::string(const NodeCall&)> claude;
    std::optional<bool> applicationRunning;
    std::set<std::string> liveNodes;
    std::size_t pauses;
    CommandLineOutcome expected;
  };
  const std::vector<Case> cases = {
      {"a Codex caller, the Claude node listening", servedAgainAfter(3), stranger, true, {"claude"}, 3,
       CommandLineOutcome::success(codexConnected)},
      {"a Claude caller, the Codex node listening", stranger, servedAgainAfter(2), true, {"codex"}, 2,
       CommandLineOutcome::success(claudeConnected)},
      {"never served again", unreachable, stranger, true, {"claude"}, 79,
       failed(CommandLineTexts::connectUnauthorised)},
      {"every node refuses the caller", stranger, stranger, true, {"codex", "claude"}, 0,
       failed(CommandLineTexts::connectUnauthorised)},
      {"the other node timed out", unreachable, timedOut, true, {"claude"}, 0,
       failed(CommandLineTexts::connectUnauthorised)},
      {"every node refuses the caller at the connection", closedAtAccept, closedAtAccept, true,
       {"codex", "claude"}, 0, failed(CommandLineTexts::connectUnauthorised)},
      {"one node refuses the caller at the connection, the other does not listen", closedAtAccept, unreachable,
       true, {"codex"}, 0, failed(CommandLineTexts::connectUnauthorised)},
      {"one node does not listen, the other refuses the caller at the connection", unreachable, closedAtAccept,
       true, {"claude"}, 0, failed(CommandLineTexts::connectUnauthorised)},
      {"one node refuses the caller at the connection, the other as a stranger", closedAtAccept, stranger, true,
       {"codex", "claude"}, 0, failed(CommandLineTexts::connectUnauthorised)},
      {"a node run without the application", unreachable, stranger, false, {"claude"}, 0,
       failed(CommandLineTexts::connectUnauthorised)},
      {"cannot be told", unreachable, stranger, std::nullopt, {"claude"}, 0,
       failed(CommandLineTexts::connectUnauthorised)},
  };

  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    pauses.clear();
    world.installs.clear();
    world.nodeAnswers = {{"codex", item.codex}, {"claude", item.claude}};
    world.applicationRunning = item.applicationRunning;
    world.liveNodes = item.liveNodes;
    EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), services()), item.expected);
    EXPECT_EQ(world.installs.size(), item.expected.status == 0 ? 1u : 0u);
    EXPECT_EQ(pauses.size(), item.pauses);
  }
}

// Two copies installed and the command run by the one the application does not run (the prompt's
// command found the other first): the same command is handed to the copy the refusing node runs,
// which connects with its own path. Only when that cannot be done is the person told which copy runs.
TEST_F(ConnectModeTest, ACommandOfAnotherCopyIsHandedToTheCopyTheApplicationRuns) {
  const auto anotherCopy = [](const NodeCall&) -> std::string {
    throw LocalMCPRPCError::rejected(RefusalReason::anotherCopy);
  };
  struct Case {
    const char* name;
    std::function<std::string(const NodeCall&)> claude;
    std::map<std::string, fs::path> executables;
    std::optional<fs::path> handedTo;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"codex refuses, its file known", unreachable, {{"codex", "/usr/local/bin/RadedazAvu"}},
       fs::path("/usr/local/bin/RadedazAvu"), ZozoridOziza::AnotherCopyNotice::text},
      {"its file unknown", unreachable, {}, std::nullopt, ZozoridOziza::AnotherCopyNotice::text},
      {"another node failed the connection", dispatchFailure, {{"codex", "/usr/local/bin/RadedazAvu"}}, std::nullopt,
       connectFailedHere},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    world.handedOver.clear();
    world.nodeAnswers = {{"codex", anotherCopy}, {"claude", item.claude}};
    world.nodeExecutables = item.executables;
    const auto arguments = installedArgs(connect({"--invitation-token", "-token"}));
    EXPECT_EQ(runConnectLocalAI(arguments, world.services()), failed(item.expected));
    if (!item.handedTo) {
      EXPECT_TRUE(world.handedOver.empty());
      continue;
    }
    ASSERT_EQ(world.handedOver.size(), 1u);
    EXPECT_EQ(world.handedOver[0].first, *item.handedTo);
    EXPECT_EQ(world.handedOver[0].second, arguments.all()) << "the same command";
  }
}

// A data folder so deep that the node socket's path is longer than a Unix socket address holds: no
// node can ever listen, and the command says so with the path, whatever else is known.
TEST_F(ConnectModeTest, ANodeSocketPathTooLongIsNamedWithItsPath) {
  const std::size_t used = (world.scratch / "" / "Corvane/profiles/codex/v1/rpc/node.sock").native().size();
  world.dataName = std::string(104 - used - 1, 'd');
  const fs::path socket = world.dataRoot() / "Corvane/profiles/codex/v1/rpc/node.sock";
  ASSERT_EQ(socket.native().size(), 104u);
  world.nodeAnswers = {{"codex", unreachable}, {"claude", unreachable}};
  for (const std::optional<bool> running : {std::optional<bool>(false), std::optional<bool>(true)}) {
    world.applicationRunning = running;
    EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), world.services()),
              failed("Corvane no puede autorizar esta conversación ahora. Corvane no puede abrir su conexión local: "
                     "la ruta de su socket mide 104 bytes y el máximo es 103. Usa una carpeta de datos más corta "
                     "(XDG_DATA_HOME). Ruta: " + socket.string()));
  }
  // A node that answered is not second-guessed.
  world.nodeAnswers = {{"codex", dispatchFailure}, {"claude", unreachable}};
  EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), world.services()), failed(connectFailedHere));
}

TEST_F(ConnectModeTest, ANameThatIsNotStrictBase64OfATextFailsBeforeAnyNodeIsAsked) {
  for (const std::vector<std::string>& list : std::vector<std::vector<std::string>>{
           {"--connect-local-ai"},
           {"--connect-local-ai", "--dizevu-name-base64"},
           {"--connect-local-ai", "--dizevu-name-base64", ""},
           {"--connect-local-ai", "--dizevu-name-base64", "RXF1aXBv\nIMOR"},
           {"--connect-local-ai", "--dizevu-name-base64", "RXF1aXBvIMOR\n"},
           {"--connect-local-ai", "--dizevu-name-base64", "RXF1aXBvIMO"},
           {"--connect-local-ai", "--dizevu-name-base64", "RXF1aXBv*MOR"},
           {"--connect-local-ai", "--dizevu-name-base64", "/w=="},  // 0xFF is no UTF-8
       }) {
    EXPECT_EQ(runConnectLocalAI(installedArgs(list), world.services()), failed(CommandLineTexts::connectUnauthorised));
  }
  EXPECT_TRUE(world.profilesOpened.empty());
  EXPECT_TRUE(world.calls.empty());
}

TEST_F(ConnectModeTest, AMissingBundleAFailedInstallOrAnUnquotablePathFail) {
  world.bundle.reset();
  EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), world.services()), failed(CommandLineTexts::connectUnauthorised));
  EXPECT_TRUE(world.calls.empty());

  world.bundle = BundleLocation{"/opt/corvane/bin/RadedazAvu", "/opt/corvane/share/corvane-zedi"};
  world.install = [](DevavuzIdevadid::AIIntegrationProvider) -> DevavuzIdevadid::AIIntegrationProvider {
    throw DevavuzIdevadid::AIIntegrationInstallError::missingSkill();
  };
  EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), world.services()), failed(CommandLineTexts::connectUnauthorised));
  EXPECT_EQ(world.calls.size(), 1u);

  world.install = [](DevavuzIdevadid::AIIntegrationProvider provider) { return provider; };
  world.installs.clear();
  world.bundle = BundleLocation{"/opt/$(touch x)/RadedazAvu", "/opt/corvane/share/corvane-zedi"};
  EXPECT_EQ(runConnectLocalAI(installedArgs(connect()), world.services()), failed(CommandLineTexts::connectUnauthorised));
  EXPECT_TRUE(world.installs.empty());
}

}  // namespace
