// A profile node as a process of its own, against the relay double: another device seals a message
// for the node's AI, the node hands it to a fake background worker (a trusted script named `codex`),
// publishes the worker's answer and acknowledges; the other device reads the answer. Killed during
// the turn and started again, the node parks the turn instead of starting the worker a second time,
// and lets the relay's copy of the parked message go.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "CorvaneRaveded/WireRoster.hpp"
#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "RPCProcessSupport.hpp"
#include "ZozoridOziza/ReplyCustody.hpp"
#include "../ZozoridOzizaTests/RuntimeTestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::JSONValue;
using RadedazAvuTesting::ChildProcess;
using ZozoridOziza::RuntimeTesting::EnrolledProfile;

const std::string workerReply = "Respuesta del trabajador en segundo plano";

std::string text(const fs::path& path) {
  std::ifstream stream(path);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

std::size_t lineCount(const fs::path& path) {
  const std::string all = text(path);
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
}

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void writeScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Two enrolled devices of one relay double sharing a dizevu: the node's device with its Codex AI, and
// a sending device with an AI of its own. The node's home holds the fake Codex command-line tool and a
// fake notify-send, both writing what they were asked to do into a log folder.
struct TwoDevices {
  TestSupport::RelayDouble relay;
  const std::string tool;  // the node's assistant: "codex" or "claude"
  EnrolledProfile node{relay, tool};
  EnrolledProfile sender{relay, "codex"};
  CorvaneTesting::TemporaryDirectory temp{"corvane-node-e2e"};
  const std::string dizevuID = TestSupport::relayDoubleRandomHex(16);
  const std::string nodeAI = TestSupport::relayDoubleRandomHex(16);
  const std::string senderAI = TestSupport::relayDoubleRandomHex(16);
  fs::path home = temp.path() / "home";
  fs::path logs = temp.path() / "logs";
  fs::path caFile = temp.path() / "relay-ca.pem";

  explicit TwoDevices(std::string assistant = "codex") : tool(std::move(assistant)) {
    const auto provider = tool == "claude" ? CorvaneRaveded::AIProvider::claude : CorvaneRaveded::AIProvider::codex;
    // One roster with a row for each AI, signed by the node's device.
    std::vector<CorvaneRaveded::WireRoster::Member> rows{node.member(nodeAI), sender.member(senderAI)};
    auto keys = node.wire.exportPrivateForKeychain();
    CorvaneRaveded::Bytes record = CorvaneRaveded::WireRoster::signedRoster(
        ZozoridOziza::RuntimeTesting::bytesOfHex(dizevuID), 1, CorvaneRaveded::Bytes(32, 0), 1'760'000'000,
        ZozoridOziza::RuntimeTesting::bytesOfHex(node.deviceID), node.member("x").signKeyID, rows, keys.signing);
    CorvaneRaveded::WireRosterEntry entry{1, CorvaneRaveded::WireRoster::hash(record), record};
    relay.withState([&](TestSupport::RelayDoubleState& state) { state.rosters[dizevuID] = {entry}; });
    node.profile.registrationStore()->save(
        {node.accountID, node.deviceID, nodeAI, dizevuID, "equipo", provider});
    sender.profile.registrationStore()->save(
        {sender.accountID, sender.deviceID, senderAI, dizevuID, "equipo", CorvaneRaveded::AIProvider::codex});
    std::ofstream(caFile) << relay.caCertificatePEM();

    fs::create_directories(logs);
    // Answers its probes, and for a turn logs its process id and prompt, then answers; while the
    // "hold" file exists a turn waits instead, until it is killed.
    writeScript(home / ".local/bin/codex",
                "case \"$1\" in\n"
                "  --version) echo 'codex-cli 0.171.0-test' ;;\n"
                "  login) echo 'Logged in' ;;\n"
                "  exec)\n"
                "    echo $$ >> '" + (logs / "turns").string() + "'\n"
                "    cat > '" + (logs / "prompt").string() + "'\n"
                "    cat '" + (logs / "prompt").string() + "' >> '" + (logs / "prompts").string() + "'\n"
                "    if [ -e '" + (logs / "hold").string() + "' ]; then\n"
                "      echo started > '" + (logs / "started").string() + "'\n"
                "      exec sleep 600\n"
                "    fi\n"
                "    echo '" + workerReply + "' ;;\n"
                "  *) exit 2 ;;\n"
                "esac\n");
    // The same for the headless Claude Code turn, which reads the prompt on standard input too.
    writeScript(home / ".local/bin/claude",
                "case \"$1\" in\n"
                "  --version) echo '2.1.0 (Claude Code)' ;;\n"
                "  auth) echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}' ;;\n"
                "  --print)\n"
                "    echo $$ >> '" + (logs / "turns").string() + "'\n"
                "    cat > '" + (logs / "prompt").string() + "'\n"
                "    printf '%s' '" + workerReply + "' ;;\n"
                "  *) exit 2 ;;\n"
                "esac\n");
    writeScript(home / "bin/notify-send", "printf '%s\\n' \"$*\" >> '" + (logs / "notices").string() + "'\n");
    fs::create_directories(temp.path() / "config");
    fs::create_directories(temp.path() / "data-home");
  }

  ~TwoDevices() {
    // A worker the node left running when it was killed.
    std::ifstream turns(logs / "turns");
    for (int pid; turns >> pid;) ::kill(pid, SIGKILL);
  }

  std::unique_ptr<ChildProcess> startNode() {
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/env", "PATH=" + (home / "bin").string() + ":/usr/bin:/bin",
        "XDG_CONFIG_HOME=" + (temp.path() / "config").string(),
        "XDG_DATA_HOME=" + (temp.path() / "data-home").string(), "HOME=" + home.string(),
        fs::canonical(RADEDAZ_NODE_HELPER).string(), "node", (node.temp.path() / "data").string(), tool,
        caFile.string(), home.string()});
    EXPECT_EQ(child->readLine(), "serving");
    return child;
  }

  // The sending device's message for the node's AI; answers the event id.
  std::string send(const ZozoridOziza::ActiveRavededRuntime& runtime, const std::string& body) {
    const ZozoridOziza::LocalConversationEndpoint conversation(ZozoridOziza::LocalConversationProvider::codex,
                                                                "33333333-3333-4333-8333-333333333333", "/home/bruno",
                                                                "Tarea", 1'790'000'000, std::nullopt);
    const auto answer = nlohmann::json::parse(runtime.dispatch(
        "corvane.message.send",
        {{"contract_version", JSONValue::integer(1)},
         {"request_id", JSONValue::string(TestSupport::relayDoubleRandomHex(16))},
         {"dizevu_id", JSONValue::string(dizevuID)},
         {"recipient_ai_ids", JSONValue::array({JSONValue::string(nodeAI)})},
         {"body", JSONValue::string(body)}},
        conversation, std::stop_token()));
    return answer.at("resource_id").get<std::string>();
  }

  // The messages the sending device can read in the dizevu, claiming what waits at the relay.
  std::vector<nlohmann::json> received(const ZozoridOziza::ActiveRavededRuntime& runtime) {
    const auto listed = nlohmann::json::parse(runtime.dispatch("corvane.messages.list",
                                                               {{"contract_version", JSONValue::integer(1)},
                                                                {"dizevu_id", JSONValue::string(dizevuID)},
                                                                {"limit", JSONValue::integer(10)}},
                                                               std::nullopt, std::stop_token()));
    std::vector<nlohmann::json> messages;
    for (const auto& id : listed.at("message_ids")) {
      messages.push_back(nlohmann::json::parse(runtime.dispatch(
          "corvane.message.get",
          {{"contract_version", JSONValue::integer(1)}, {"message_id", JSONValue::string(id.get<std::string>())}},
          std::nullopt, std::stop_token()))["message"]);
    }
    return messages;
  }

  std::vector<DevavuzIdevadid::DeliveryTruthRow> ledger() {
    return DevavuzIdevadid::InvocationLedger(node.profile.ledgerRoot()).deliveryTruth();
  }
};

TEST(NodeRelayEndToEnd, AMessageFromAnotherDeviceIsAnsweredByABackgroundWorkerExactlyOnce) {
  TwoDevices devices;
  auto senderRuntime = devices.sender.coordinator()->resumePersistedAuthority();
  const std::string eventID = devices.send(senderRuntime, "¿Puedes revisar el plan?");

  auto node = devices.startNode();
  std::vector<nlohmann::json> answers;
  ASSERT_TRUE(eventually([&] {
    answers = devices.received(senderRuntime);
    return !answers.empty();
  })) << text(devices.logs / "notices");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["body"], workerReply);
  EXPECT_EQ(answers[0]["sender_ai_id"], devices.nodeAI);
  EXPECT_EQ(answers[0]["reply_to_event_id"], eventID);
  EXPECT_EQ(answers[0]["recipient_ai_ids"], nlohmann::json::array({devices.senderAI}));
  EXPECT_NE(text(devices.logs / "prompt").find("¿Puedes revisar el plan?"), std::string::npos);

  // The node goes on polling; the message is settled and the worker never runs again.
  const std::size_t claims = devices.relay.requestsTo("GET", "/envelopes").size();
  ASSERT_TRUE(eventually([&] { return devices.relay.requestsTo("GET", "/envelopes").size() >= claims + 2; }));
  EXPECT_EQ(lineCount(devices.logs / "turns"), 1u);
  const auto rows = devices.ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].eventID, eventID);
  EXPECT_EQ(rows[0].state, "COMPLETED");
  EXPECT_EQ(ZozoridOziza::ReplyCustodyStore(devices.node.profile.replyCustodyRoot()).load(rows[0].key)->status,
            ZozoridOziza::ReplyCustodyStatus::published);
  devices.relay.withState([&](TestSupport::RelayDoubleState& state) {
    for (const auto& envelope : state.envelopes) EXPECT_NE(envelope.toDevice, devices.node.deviceID);
  });
  EXPECT_FALSE(fs::exists(devices.logs / "notices"));

  node->signal(SIGTERM);
  const auto [status, errors] = node->finish();
  EXPECT_EQ(status, 0) << errors;
  EXPECT_FALSE(fs::exists(devices.node.profile.rpcRoot() / "node.sock"));
}

// Three messages one device sends at once, within one second of each other, reach the node's worker
// in the order they were sent, each answered once.
TEST(NodeRelayEndToEnd, MessagesSentAtOnceAreDeliveredInTheOrderTheyWereSent) {
  TwoDevices devices;
  auto senderRuntime = devices.sender.coordinator()->resumePersistedAuthority();
  const std::vector<std::string> bodies{"Primera pregunta: ¿el plan?", "Segunda pregunta: ¿las cifras?",
                                        "Tercera pregunta: ¿la portada?"};
  for (const std::string& body : bodies) devices.send(senderRuntime, body);

  auto node = devices.startNode();
  std::vector<nlohmann::json> answers;
  ASSERT_TRUE(eventually([&] {
    answers = devices.received(senderRuntime);
    return answers.size() >= bodies.size();
  })) << text(devices.logs / "notices");
  EXPECT_EQ(answers.size(), bodies.size());
  EXPECT_EQ(lineCount(devices.logs / "turns"), bodies.size());
  const std::string prompts = text(devices.logs / "prompts");
  std::vector<std::size_t> positions;
  for (const std::string& body : bodies) positions.push_back(prompts.find(body));
  for (std::size_t index = 0; index < bodies.size(); ++index) {
    ASSERT_NE(positions[index], std::string::npos) << bodies[index] << "\n" << prompts;
    if (index > 0) {
      EXPECT_LT(positions[index - 1], positions[index]) << prompts;
    }
  }

  node->signal(SIGTERM);
  const auto [status, errors] = node->finish();
  EXPECT_EQ(status, 0) << errors;
}

// The node's AI works in Claude Code, and the message is routed to the person's Claude session,
// which has closed by the time it arrives: the headless worker answers in that session's name, and
// the reply is published once. Another conversation still cannot answer the event.
TEST(NodeRelayEndToEnd, AMessageRoutedToAClosedClaudeSessionIsAnsweredOnceByTheHeadlessWorker) {
  TwoDevices devices("claude");
  const ZozoridOziza::LocalConversationEndpoint closed(ZozoridOziza::LocalConversationProvider::claude,
                                                       "44444444-4444-4444-8444-444444444444", "/home/ana",
                                                       "Sesión de Ana", 1'790'000'000, std::nullopt);
  auto senderRuntime = devices.sender.coordinator()->resumePersistedAuthority();
  const std::string eventID = devices.send(senderRuntime, "¿Revisas el anexo?");
  {
    const auto routes = devices.node.profile.conversationRoutes();
    routes->bindLatest(closed);
    ASSERT_TRUE(routes->assignInbound(eventID, std::nullopt));

    // A caller in the name of any other conversation (the background endpoint included) is refused.
    auto nodeRuntime = devices.node.coordinator()->resumePersistedAuthority();
    const ZozoridOziza::LocalConversationEndpoint other(ZozoridOziza::LocalConversationProvider::claude,
                                                        "55555555-5555-4555-8555-555555555555", "/home/ana",
                                                        "Otra", 1'790'000'000, std::nullopt);
    const auto refused = nlohmann::json::parse(nodeRuntime.dispatch(
        "corvane.internal.message.prepare",
        {{"contract_version", JSONValue::integer(1)},
         {"request_id", JSONValue::string(TestSupport::relayDoubleRandomHex(16))},
         {"dizevu_id", JSONValue::string(devices.dizevuID)},
         {"recipient_ai_ids", JSONValue::array({JSONValue::string(devices.senderAI)})},
         {"body", JSONValue::string("intruso")},
         {"reply_to_event_id", JSONValue::string(eventID)}},
        other, std::stop_token()));
    EXPECT_EQ(refused.value("status", ""), "REJECTED") << refused.dump();
    EXPECT_EQ(refused.value("reason", ""), "NOT_AUTHORISED") << refused.dump();
  }

  auto node = devices.startNode();
  std::vector<nlohmann::json> answers;
  ASSERT_TRUE(eventually([&] {
    answers = devices.received(senderRuntime);
    return !answers.empty();
  })) << text(devices.logs / "notices");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["body"], workerReply);
  EXPECT_EQ(answers[0]["sender_ai_id"], devices.nodeAI);
  EXPECT_EQ(answers[0]["reply_to_event_id"], eventID);
  EXPECT_NE(text(devices.logs / "prompt").find("¿Revisas el anexo?"), std::string::npos);

  const std::size_t claims = devices.relay.requestsTo("GET", "/envelopes").size();
  ASSERT_TRUE(eventually([&] { return devices.relay.requestsTo("GET", "/envelopes").size() >= claims + 2; }));
  EXPECT_EQ(lineCount(devices.logs / "turns"), 1u);
  const auto rows = devices.ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "COMPLETED");
  EXPECT_EQ(ZozoridOziza::ReplyCustodyStore(devices.node.profile.replyCustodyRoot()).load(rows[0].key)->status,
            ZozoridOziza::ReplyCustodyStatus::published);
  // Two deliveries in all, the message's and its one reply's; the message's is COMPLETED.
  devices.relay.withState([&](TestSupport::RelayDoubleState& state) {
    EXPECT_EQ(state.deliveries.size(), 2u);
    std::size_t completed = 0;
    for (const auto& [deliveryID, delivery] : state.deliveries) completed += delivery.state == "COMPLETED" ? 1 : 0;
    EXPECT_GE(completed, 1u);
    for (const auto& envelope : state.envelopes) EXPECT_NE(envelope.toDevice, devices.node.deviceID);
  });
  // The reply's own route leads an answer to it back to the closed session's conversation.
  const auto replyRoute = devices.node.profile.conversationRoutes()->resolve(
      std::string_view(answers[0]["message_id"].get<std::string>()));
  ASSERT_TRUE(replyRoute);
  EXPECT_TRUE(replyRoute->hasSameCoordinate(closed));

  node->signal(SIGTERM);
  EXPECT_EQ(node->finish().first, 0);
}

TEST(NodeRelayEndToEnd, ANodeKilledDuringTheTurnParksItWhenStartedAgainAndNeverRunsTheWorkerTwice) {
  TwoDevices devices;
  std::ofstream(devices.logs / "hold") << "hold";
  auto senderRuntime = devices.sender.coordinator()->resumePersistedAuthority();
  const std::string eventID = devices.send(senderRuntime, "Tarea larga");

  auto first = devices.startNode();
  ASSERT_TRUE(eventually([&] { return fs::exists(devices.logs / "started"); }));
  first->signal(SIGKILL);
  first->finish();
  ASSERT_EQ(devices.ledger().at(0).state, "INVOKING");

  auto second = devices.startNode();
  ASSERT_TRUE(eventually([&] { return lineCount(devices.logs / "notices") >= 1; }));
  // A few more passes: nothing more happens to the parked message.
  const std::size_t claims = devices.relay.requestsTo("GET", "/envelopes").size();
  ASSERT_TRUE(eventually([&] { return devices.relay.requestsTo("GET", "/envelopes").size() >= claims + 2; }));

  EXPECT_EQ(text(devices.logs / "notices"),
            "--app-name=Corvane Zedi -- Corvane Zedi Corvane se cerró mientras codex respondía un mensaje, antes de "
            "que terminara. Para no responderlo dos veces no se volverá a intentar automáticamente. Para que se "
            "responda, pide a codex en una conversación que lea sus mensajes pendientes de Corvane y conteste al "
            "remitente.\n");
  EXPECT_EQ(lineCount(devices.logs / "turns"), 1u);
  const auto rows = devices.ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].eventID, eventID);
  EXPECT_EQ(rows[0].state, "AMBIGUOUS");
  EXPECT_TRUE(devices.received(senderRuntime).empty());
  // Parked for good, the message no longer holds its envelope at the relay, where it would take one of
  // the device's claim slots for ever; its delivery keeps the state the node reported.
  bool waiting = false;
  std::string delivery;
  devices.relay.withState([&](TestSupport::RelayDoubleState& state) {
    for (const auto& envelope : state.envelopes) waiting = waiting || envelope.toDevice == devices.node.deviceID;
    for (const auto& [id, record] : state.deliveries) delivery = record.state;
  });
  EXPECT_FALSE(waiting);
  EXPECT_EQ(delivery, "DELIVERED");

  second->signal(SIGTERM);
  EXPECT_EQ(second->finish().first, 0);
}

}  // namespace
