// The main road of a message and its reply, all in real processes: Ana's assistant sends through
// the MCP server it started; Bruno's application claims the envelope and runs its background worker
// (the fake `codex exec`); the worker's reply goes into custody and to the relay; Ana's assistant
// lists and reads it (acknowledging it is her node's, not her assistant's) while Ana's application
// hands it to her open Codex task and acknowledges it;
// the delivery state of Ana's message reaches COMPLETED.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "EndToEndFixture.hpp"

namespace {

using namespace EndToEnd;

std::vector<std::string> expectedTools() {
  return {"corvane.status.get",  "corvane.dizevus.list", "corvane.dizevu.create", "corvane.messages.list",
          "corvane.message.get", "corvane.message.send", "corvane.message.reply", "corvane.message.broadcast"};
}

TEST_F(EndToEndTest, AMessageIsAnsweredByABackgroundWorkerAndTheReplyReturnsToTheSendersTask) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  std::ofstream(bruno.assistants() / "reply.txt") << "Revisado: todo cuadra.";
  // Ana's open task takes the reply only when the test lets it, so that her assistant reads it first.
  std::ofstream(ana.assistants() / "hold-turns") << "";

  AssistantSession assistant(ana, ana.codex(), "codex");
  ASSERT_TRUE(assistant.ready()) << assistant.hello().dump() << ana.log("assistant");
  auto tools = assistant.tools();
  std::sort(tools.begin(), tools.end());
  auto expected = expectedTools();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tools, expected);
  EXPECT_EQ(assistant.hello().at("server").value("name", ""), "Corvane Zedi");

  const json sent = assistant.call("corvane.message.send", {{"contract_version", 1},
                                                             {"request_id", freshRequestID()},
                                                             {"dizevu_id", meeting.dizevuID},
                                                             {"recipient_ai_ids", {meeting.brunoAI}},
                                                             {"body", "¿Puedes revisar el informe?"}});
  ASSERT_FALSE(sent.value("isError", true)) << sent.dump() << ana.log("application");
  const json sendResult = sent.at("structured");
  EXPECT_EQ(sendResult.value("status", ""), "WAITING") << sendResult.dump();
  const std::string eventID = sendResult.value("resource_id", "");
  ASSERT_EQ(eventID.size(), 32u) << sendResult.dump();

  // Bruno's background worker ran once with the message in its prompt.
  ASSERT_TRUE(eventually([&] { return bruno.invocations().size() == 1; })) << bruno.log("application");
  const json turn = bruno.invocations().at(0);
  EXPECT_EQ(turn.at("argv").at(0), "exec");
  EXPECT_NE(turn.at("prompt").get<std::string>().find("¿Puedes revisar el informe?"), std::string::npos);

  // The reply reaches Ana's device; her task's queue holds it while her assistant reads it.
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : std::filesystem::directory_iterator(ana.assistants())) {
      if (entry.path().filename().string().rfind("turn-started-", 0) == 0) return true;
    }
    return false;
  })) << ana.log("application") << bruno.log("application");
  const json listed = assistant.call("corvane.messages.list",
                                     {{"contract_version", 1}, {"dizevu_id", meeting.dizevuID}, {"limit", 100}});
  ASSERT_FALSE(listed.value("isError", true)) << listed.dump();
  const json ids = listed.at("structured").at("message_ids");
  ASSERT_EQ(ids.size(), 1u) << listed.dump();
  const json read = assistant.call("corvane.message.get", {{"contract_version", 1}, {"message_id", ids[0]}});
  ASSERT_FALSE(read.value("isError", true)) << read.dump();
  const json message = read.at("structured").at("message");
  EXPECT_EQ(message.value("body", ""), "Revisado: todo cuadra.");
  EXPECT_EQ(message.value("reply_to_event_id", ""), eventID);
  EXPECT_EQ(message.at("recipient_ai_ids"), json::array({meeting.anaAI}));

  // Acknowledging is the node's: the one-shot acknowledgement an assistant runs is refused.
  const RunResult acknowledged = ana.runAsAssistant(
      ana.codex(), {"--ack-message", "--message-id", ids[0].get<std::string>(), "--payload-hash",
                    message.value("payload_hash", "")});
  EXPECT_EQ(acknowledged.status, 1);
  EXPECT_EQ(acknowledged.standardError.substr(acknowledged.standardError.rfind("profile node")),
            "profile node acknowledgement failed\n");
  EXPECT_NE(ana.log("application").find("local authorization rejected stage=interactive-scope"), std::string::npos);
  EXPECT_EQ(relay_.requestsMatching("DELETE", "/envelopes/[0-9a-f]{32}", meeting.anaDevice).size(), 0u);

  // Ana's application hands the reply to her task and acknowledges it; both envelopes are gone.
  std::ofstream(ana.assistants() / "release-turns") << "";
  ASSERT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); }))
      << relay_.state().dump() << ana.log("application");

  // The delivery state of Ana's message, read by a command her assistant runs.
  const json question = {{"tool", "corvane.delivery.get"},
                         {"arguments", {{"contract_version", 1}, {"event_id", eventID}}}};
  json deliveries;
  ASSERT_TRUE(eventually([&] {
    const RunResult state = ana.runAsAssistant(ana.codex(), {"--tool-call-stdin"}, question.dump());
    if (state.status != 0) return false;
    deliveries = json::parse(state.standardOutput, nullptr, false);
    return deliveries.is_object() && deliveries.value("deliveries", json::array()).size() == 1 &&
           deliveries["deliveries"][0].value("state", "") == "COMPLETED";
  }, std::chrono::seconds(20))) << deliveries.dump() << relay_.requests().dump() << bruno.log("application");
  EXPECT_EQ(deliveries["deliveries"][0].value("recipient_id", ""), meeting.brunoAI);

  // Exactly one turn on Bruno's side, one reply published, one queued input in Ana's task.
  EXPECT_EQ(bruno.invocations().size(), 1u);
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.brunoDevice).size(), 1u);
  EXPECT_EQ(assistant.finish(), 0);
}

}  // namespace

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

// Bruno's assistant is a Claude Code session open on his screen: his node pushes Ana's message into
// it (the visible push over the session's socket) instead of running a background worker.
TEST_F(EndToEndTest, AMessageForAnOpenClaudeSessionIsPushedIntoIt) {
  Meeting meeting = meetInOneDizevu("Equipo", true);
  Device& bruno = *meeting.bruno;
  EXPECT_EQ(catalogRegistrations(bruno).at(0).value("provider", ""), "CLAUDE");

  // The session: a copy of the session double named `claude` in a private folder, registered in
  // Bruno's home as Claude Code registers its sessions.
  const fs::path folder = bruno.root() / "claude-session";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0700), fs::perm_options::replace);
  fs::copy_file(CORVANE_E2E_CLAUDE_SESSION_DOUBLE, folder / "claude");
  auto sessionOptions = bruno.options(folder / "claude", {"--socket", (folder / "s.sock").string(),
                                                          "--register", bruno.processHome().string(),
                                                          "--session-id", claudeSessionID,
                                                          "--token", "0123456789abcdef0123456789abcdef",
                                                          "--behaviour", "receipt"});
  sessionOptions.standardErrorFile = bruno.logs() / "session.log";
  // Its transcript ends with a finished answer: the session is idle.
  const fs::path projects = bruno.home() / ".claude" / "projects" / "-home-ana-proyecto";
  fs::create_directories(projects);
  for (const fs::path& made : {bruno.home() / ".claude", bruno.home() / ".claude" / "projects", projects}) {
    fs::permissions(made, fs::perms(0700), fs::perm_options::replace);
  }
  std::ofstream(projects / (claudeSessionID + ".jsonl"))
      << json{{"type", "assistant"},
              {"sessionId", claudeSessionID},
              {"message", {{"role", "assistant"}, {"stop_reason", "end_turn"}, {"content", json::array()}}}}
             .dump()
      << "\n";
  fs::permissions(projects / (claudeSessionID + ".jsonl"), fs::perms(0600), fs::perm_options::replace);
  ChildProcess session(sessionOptions);
  ASSERT_EQ(session.readLine().value_or(""), "ready " + std::to_string(session.pid()));

  const json sent = send(*meeting.ana, meeting.dizevuID, meeting.brunoAI, "¿Lo ves en tu pantalla?");
  ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
  const std::string eventID = sent.at("structured").at("resource_id").get<std::string>();

  const auto handled = session.readLine(std::chrono::seconds(30));
  EXPECT_EQ(handled.value_or(""), "handled") << bruno.log("application");
  ASSERT_TRUE(eventually([&] { return deliveryState(*meeting.ana, eventID) == "COMPLETED"; }))
      << deliveryState(*meeting.ana, eventID) << bruno.log("application") << relay_.state().dump()
      << json(relay_.requestsMatching("(GET|PUT|DELETE)", "/(envelopes|deliveries).*", meeting.brunoDevice)).dump();
  EXPECT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); })) << relay_.state().dump();
  EXPECT_TRUE(bruno.startedTurns().empty());  // no background worker
  session.closeInput();
}

}  // namespace

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

// Bruno's Codex AI has no visible task, so his background worker answers; its reply goes out in the
// name of his AI's background conversation, which thereby becomes his profile's latest conversation
// and the route of any answer to that reply. Three questions one after another and an answer to his
// first reply: his worker takes each once, no task is given any, and each reply reaches Ana once: in
// the task that asked while it is open, through her worker once it has closed.
TEST_F(EndToEndTest, ACodexAIWithoutAVisibleTaskAnswersEveryMessageThroughItsWorker) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  const std::vector<std::string> questions{"¿Revisas el informe?", "¿Y el anexo?", "¿Y la portada?"};
  std::vector<std::string> events;
  // Ana's Codex lets a closed task's thread go at once (an unload delay of 0 in its configuration):
  // while her first task stays open, nothing tells which thread its terminal shows, so a closed
  // task's thread that Codex still held would take its reply.
  std::ofstream(ana.assistants() / "thread-unload-delay") << "0";
  // Ana's first question comes from the task that later answers its reply; each other one from a
  // task of its own.
  AssistantSession assistant(ana, ana.codex(), "codex");
  ASSERT_TRUE(assistant.ready()) << assistant.hello().dump();
  for (std::size_t n = 0; n < questions.size(); ++n) {
    const json sent = n == 0 ? assistant.call("corvane.message.send", {{"contract_version", 1},
                                                                      {"request_id", freshRequestID()},
                                                                      {"dizevu_id", meeting.dizevuID},
                                                                      {"recipient_ai_ids", {meeting.brunoAI}},
                                                                      {"body", questions[n]}})
                             : send(ana, meeting.dizevuID, meeting.brunoAI, questions[n]);
    ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
    events.push_back(sent.at("structured").value("resource_id", ""));
    ASSERT_TRUE(eventually([&] { return deliveryState(ana, events.back()) == "COMPLETED"; }))
        << questions[n] << "\n" << bruno.log("application") << relay_.state().dump();
    EXPECT_EQ(bruno.invocations().size(), n + 1) << questions[n];
  }
  // The first reply reaches Ana's task, which is still open; the other two tasks closed after asking,
  // so their replies are Ana's worker's, one each.
  ASSERT_TRUE(eventually([&] {
    return nonEmptyLines(readFile(ana.assistants() / "queued.jsonl")).size() == 1 && ana.invocations().size() == 2;
  })) << readFile(ana.assistants() / "queued.jsonl") << ana.log("application");

  // Ana answers Bruno's first reply, from the conversation that holds its route.
  std::string firstReply;
  for (const json& entry : ledgerEntries(ana)) {
    const std::string id = entry.value("imported_event_id", "");
    const json read = assistant.call("corvane.message.get", {{"contract_version", 1}, {"message_id", id}});
    if (read.value("structured", json::object()).value("message", json::object()).value("reply_to_event_id", "") ==
        events[0]) {
      firstReply = id;
    }
  }
  ASSERT_EQ(firstReply.size(), 32u) << ana.log("application");
  const json answered = assistant.call("corvane.message.send", {{"contract_version", 1},
                                                                 {"request_id", freshRequestID()},
                                                                 {"dizevu_id", meeting.dizevuID},
                                                                 {"recipient_ai_ids", {meeting.brunoAI}},
                                                                 {"body", "Gracias por la primera respuesta."},
                                                                 {"reply_to_event_id", firstReply}});
  ASSERT_FALSE(answered.value("isError", true)) << answered.dump() << ana.log("application");
  const std::string answer = answered.at("structured").value("resource_id", "");
  ASSERT_TRUE(eventually([&] { return deliveryState(ana, answer) == "COMPLETED"; }))
      << bruno.log("application") << relay_.state().dump();
  EXPECT_EQ(assistant.finish(), 0);

  // Four worker turns, each once and with its own message; three replies published, none queued
  // into a task on Bruno's side; each reply taken once on Ana's.
  const auto turns = bruno.invocations();
  ASSERT_EQ(turns.size(), 4u) << bruno.log("application");
  for (std::size_t n = 0; n < questions.size(); ++n) {
    EXPECT_NE(turns[n].at("prompt").get<std::string>().find(questions[n]), std::string::npos) << n;
  }
  EXPECT_NE(turns[3].at("prompt").get<std::string>().find("Gracias por la primera respuesta."), std::string::npos);
  EXPECT_FALSE(fs::exists(bruno.assistants() / "queued.jsonl"));
  const auto brunoLedger = ledgerEntries(bruno);
  EXPECT_EQ(brunoLedger.size(), 4u);
  for (const json& entry : brunoLedger) {
    EXPECT_EQ(entry.value("engine_name", ""), "codex-dizevu-worker") << entry.dump();
    EXPECT_EQ(entry.value("state", ""), "COMPLETED") << entry.dump();
  }
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.brunoDevice).size(), 3u);
  EXPECT_EQ(nonEmptyLines(readFile(ana.assistants() / "queued.jsonl")).size(), 1u);
  EXPECT_EQ(ana.invocations().size(), 2u) << ana.log("application");
  // Her visible conversation's entry completes at the node's next look at the queued input, on the
  // node's own schedule (less often while her Codex does not answer).
  EXPECT_TRUE(eventually(
      [&] {
        const auto entries = ledgerEntries(ana);
        return std::all_of(entries.begin(), entries.end(),
                           [](const json& entry) { return entry.value("state", "") == "COMPLETED"; });
      },
      queuedInputLookLimit))
      << ana.log("application");
  std::multiset<std::string> anaEngines;
  for (const json& entry : ledgerEntries(ana)) {
    EXPECT_EQ(entry.value("state", ""), "COMPLETED") << entry.dump();
    anaEngines.insert(entry.value("engine_name", ""));
  }
  EXPECT_EQ(anaEngines, (std::multiset<std::string>{"codex-visible-conversation", "codex-dizevu-worker",
                                                     "codex-dizevu-worker"}));
  EXPECT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); })) << relay_.state().dump();
}

// How many lines of a device's fake assistant log hold the text.
std::size_t linesHolding(const fs::path& file, const std::string& text) {
  std::istringstream lines(readFile(file));
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

// How many turns of the named fake assistant ran on the device.
std::size_t turnsOfTool(const Device& device, const std::string& tool) {
  std::size_t count = 0;
  for (const json& turn : device.invocations()) {
    if (turn.value("tool", "") == tool) ++count;
  }
  return count;
}

// Ana's one device holds two of her AIs in the dizevu: her Codex and, connected later into the same
// dizevu, her Claude Code; her application serves both through its two nodes over one runtime. Bruno
// addresses both. Each of her assistants gets the message once, in its own background turn; each
// delivery Bruno reads becomes COMPLETED only after its own AI's turn; both replies reach Bruno, once
// each.
TEST_F(EndToEndTest, AMessageForTwoAssistantsOfOneDeviceReachesEachOnceAndEachSettlesItsOwnDelivery) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;

  const std::string anaClaudeAI =
      joinAnasClaudeBesideHerCodex(ana, *meeting.anaApp, meeting.anaDevice, meeting.anaAI, relay_);
  ASSERT_FALSE(HasFailure());

  AssistantSession assistant(bruno, bruno.codex(), "codex");
  ASSERT_TRUE(assistant.ready()) << assistant.hello().dump();
  const json sent = assistant.call("corvane.message.send", {{"contract_version", 1},
                                                             {"request_id", freshRequestID()},
                                                             {"dizevu_id", meeting.dizevuID},
                                                             {"recipient_ai_ids", {meeting.anaAI, anaClaudeAI}},
                                                             {"body", "¿Revisáis los dos el informe?"}});
  ASSERT_FALSE(sent.value("isError", true)) << sent.dump() << bruno.log("application");
  const std::string eventID = sent.at("structured").value("resource_id", "");
  ASSERT_EQ(eventID.size(), 32u) << sent.dump();
  EXPECT_EQ(assistant.finish(), 0);

  const auto turnsOf = [&](const std::string& tool) { return turnsOfTool(ana, tool); };
  // Codex's turn ends while Claude's is still held: only Codex's delivery is COMPLETED.
  ASSERT_TRUE(eventually([&] { return turnsOf("codex") == 1 && ana.turnHeld(); })) << ana.log("application");
  // Claude's node reports its copy delivered through its own outbox, on its own time beside Codex's
  // node: both reports are waited for; the held turn keeps Claude's from going further.
  std::map<std::string, std::string> states;
  EXPECT_TRUE(eventually([&] {
    states = deliveryStates(bruno, eventID);
    return states[meeting.anaAI] == "COMPLETED" && states[anaClaudeAI] == "DELIVERED";
  })) << json(states).dump() << ana.log("application");
  EXPECT_EQ(states.size(), 2u) << json(states).dump();
  EXPECT_EQ(turnsOf("claude"), 0u);

  // Claude's turn ends: its own delivery follows, and nothing waits at the relay any more.
  std::ofstream(ana.assistants() / "release-turns-claude") << "";
  ASSERT_TRUE(eventually([&] {
    states = deliveryStates(bruno, eventID);
    return states[anaClaudeAI] == "COMPLETED" && states[meeting.anaAI] == "COMPLETED";
  })) << json(states).dump() << ana.log("application");
  ASSERT_TRUE(eventually([&] {
    return relay_.state().at("envelopes").empty() && linesHolding(bruno.assistants() / "queued.jsonl", "Codex: revisado.") +
                                                             linesHolding(bruno.assistants() / "invocations.jsonl",
                                                                          "Codex: revisado.") ==
                                                         1 &&
           linesHolding(bruno.assistants() / "queued.jsonl", "Claude: revisado.") +
                   linesHolding(bruno.assistants() / "invocations.jsonl", "Claude: revisado.") ==
               1;
  })) << relay_.state().dump() << bruno.log("application") << ana.log("application");

  // Each assistant got the message once; two replies went out, once each, and reached Bruno once each.
  EXPECT_EQ(turnsOf("codex"), 1u);
  EXPECT_EQ(turnsOf("claude"), 1u);
  for (const json& turn : ana.invocations()) {
    EXPECT_NE(turn.value("prompt", "").find("¿Revisáis los dos el informe?"), std::string::npos);
  }
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.anaDevice).size(), 2u);
  EXPECT_EQ(relay_.requestsMatching("DELETE", "/envelopes/[0-9a-f]{32}", meeting.anaDevice).size(), 2u);
}

// The same road from a sender built to the wire format alone (here a program of Bruno's own over
// his device's runtime, while his application stands aside), whose delivery ids are drawn at random
// and so name no AI: Ana's device binds each package to one of her AIs the first time one reads it.
// Each assistant still gets the message once; one delivery becomes COMPLETED with Codex's turn, the
// other only with Claude's; each envelope is deleted once.
TEST_F(EndToEndTest, AMessageWhoseDeliveryIDsNameNoAIReachesEachAssistantOfOneDeviceOnce) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  const std::string anaClaudeAI =
      joinAnasClaudeBesideHerCodex(ana, *meeting.anaApp, meeting.anaDevice, meeting.anaAI, relay_);
  ASSERT_FALSE(HasFailure());

  ASSERT_EQ(meeting.brunoApp->quit(), 0) << bruno.log("application");
  // The relay keeps a delivery from its envelope's publication on, while Ana's node may take and
  // acknowledge the envelope before this test reads it: the message's deliveries are the new ones.
  const auto deliveryIDs = [&] {
    std::set<std::string> ids;
    const json state = relay_.state();
    for (const json& delivery : state.at("deliveries")) ids.insert(delivery.value("delivery_id", ""));
    return ids;
  };
  const std::set<std::string> earlier = deliveryIDs();
  const json sent = bruno.account({"send-drawn", "--dizevu-id", meeting.dizevuID, "--sender-ai-id",
                                   meeting.brunoAI, "--recipients", meeting.anaAI + "," + anaClaudeAI,
                                   "--body", "¿Revisáis los dos el informe?"});
  ASSERT_EQ(sent.value("event_id", "").size(), 32u) << sent.dump();

  // The two deliveries of Ana's device, as the relay keeps them: the message has no other recipient.
  std::set<std::string> deliveries;
  for (const std::string& id : deliveryIDs()) {
    if (!earlier.contains(id)) deliveries.insert(id);
  }
  ASSERT_EQ(deliveries.size(), 2u) << relay_.state().dump();
  const auto completed = [&] {
    std::size_t count = 0;
    const json state = relay_.state();
    for (const json& delivery : state.at("deliveries")) {
      if (deliveries.contains(delivery.value("delivery_id", "")) &&
          delivery.value("state", "") == "COMPLETED")
        ++count;
    }
    return count;
  };

  // Codex's turn ends while Claude's is still held: one delivery is COMPLETED, not both.
  ASSERT_TRUE(eventually([&] { return turnsOfTool(ana, "codex") == 1 && ana.turnHeld(); }))
      << ana.log("application");
  ASSERT_TRUE(eventually([&] { return completed() == 1; }))
      << relay_.state().dump() << ana.log("application");
  EXPECT_EQ(turnsOfTool(ana, "claude"), 0u);

  std::ofstream(ana.assistants() / "release-turns-claude") << "";
  ASSERT_TRUE(eventually([&] { return completed() == 2; }))
      << relay_.state().dump() << ana.log("application");
  const auto waitingForAna = [&] {
    std::size_t count = 0;
    const json state = relay_.state();
    for (const json& envelope : state.at("envelopes")) {
      if (envelope.value("to_device", "") == meeting.anaDevice) ++count;
    }
    return count;
  };
  ASSERT_TRUE(eventually([&] { return waitingForAna() == 0; })) << relay_.state().dump();

  EXPECT_EQ(turnsOfTool(ana, "codex"), 1u);
  EXPECT_EQ(turnsOfTool(ana, "claude"), 1u);
  for (const json& turn : ana.invocations()) {
    EXPECT_NE(turn.value("prompt", "").find("¿Revisáis los dos el informe?"), std::string::npos);
  }
  EXPECT_EQ(relay_.requestsMatching("DELETE", "/envelopes/[0-9a-f]{32}", meeting.anaDevice).size(), 2u);
}

}  // namespace
