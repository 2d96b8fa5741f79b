// A person's Codex in a terminal, as the fake `codex` plays Codex 0.171.0: each of its tool calls
// names its thread, which has a rollout and whose writer lock the Codex process holds; its app server
// refuses any other id. Answers reach the thread that asked; a message for no thread of a person's
// is answered once by the AI's worker; nothing is queued into an id that is not a thread.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "EndToEndFixture.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

// The thread ids of the inputs a device's Codex app server took, in order.
std::vector<std::string> queuedThreads(const Device& device) {
  std::vector<std::string> threads;
  for (const std::string& line : nonEmptyLines(readFile(device.assistants() / "queued.jsonl"))) {
    threads.push_back(json::parse(line).value("threadId", ""));
  }
  return threads;
}

std::size_t workerTurns(const Device& device) {
  std::size_t count = 0;
  for (const json& turn : device.invocations()) {
    if (turn.value("tool", "") == "codex") ++count;
  }
  return count;
}

// Every entry of the device's ledger is settled: none parked, none waiting.
bool everyTurnCompleted(const Device& device) {
  for (const json& entry : ledgerEntries(device)) {
    if (entry.value("state", "") != "COMPLETED") return false;
  }
  return true;
}

class CodexThreadRoadTest : public EndToEndTest {
 protected:
  // Ana's and Bruno's Codex AIs meet again in a second dizevu; the ids of the second dizevu and of
  // Ana's and Bruno's AIs in it.
  struct SecondDizevu {
    std::string id;
    std::string anaAI;
    std::string brunoAI;
  };
  SecondDizevu meetAgain(Meeting& meeting, const std::string& name) {
    Device& ana = *meeting.ana;
    Device& bruno = *meeting.bruno;
    const RunResult created =
        ana.runAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64(name)});
    if (created.status != 0) throw std::runtime_error("Ana's second connection failed: " + created.standardError);
    meeting.anaApp->quit();
    const json invitation = ana.account({"invite", "--dizevu", name});
    if (!invitation.contains("token")) throw std::runtime_error("no invitation: " + invitation.dump());
    const std::size_t acceptances = relay_.requestsMatching("GET", "/invitations/.*/acceptance-status").size();
    auto join = bruno.startAsAssistant(bruno.codex(),
                                       {"--connect-local-ai", "--dizevu-name-base64", base64(name),
                                        "--invitation-token", invitation.at("token").get<std::string>()},
                                       "join-again");
    if (!relay_.waitForRequests("GET", "/invitations/.*/acceptance-status", acceptances + 1)) {
      throw std::runtime_error("Bruno's acceptance did not arrive: " + bruno.log("join-again"));
    }
    const json approved = ana.account({"approve", "--dizevu", name});
    if (!approved.value("approved", false)) throw std::runtime_error("approval failed: " + approved.dump());
    meeting.anaApp = ana.startApplication("application-again");
    join->readAll(std::chrono::seconds(120));
    if (join->wait() != 0) throw std::runtime_error("Bruno's second connection failed: " + bruno.log("join-again"));

    SecondDizevu second;
    for (const json& registration : catalogRegistrations(ana)) {
      if (registration.value("dizevu_id", "") != meeting.dizevuID) {
        second.id = registration.value("dizevu_id", "");
        second.anaAI = registration.value("ai_id", "");
      }
    }
    for (const json& registration : catalogRegistrations(bruno)) {
      if (registration.value("dizevu_id", "") == second.id) second.brunoAI = registration.value("ai_id", "");
    }
    if (second.id.empty() || second.brunoAI.empty()) {
      throw std::runtime_error("no second registrations: " + catalogRegistrations(bruno).dump());
    }
    // Both nodes serve the new registrations once they claim again after their restart.
    for (const auto& [device, app] : {std::pair{meeting.anaDevice, meeting.anaApp.get()},
                                      std::pair{meeting.brunoDevice, meeting.brunoApp.get()}}) {
      const std::size_t claims = relay_.requestsMatching("GET", "/envelopes", device).size();
      if (!relay_.waitForRequests("GET", "/envelopes", claims + 2, device) ||
          !eventually([&] { return app->nodeReady("codex"); })) {
        throw std::runtime_error("a node does not serve its registrations");
      }
    }
    return second;
  }
};

// Bruno's Codex is an older one whose calls name no thread: what answers him has no thread to go
// to and is his worker's, once. Ana's worker has answered once, so her AI's background endpoint is
// her profile's latest conversation. Her older Codex then asks: it gets a stand-in of its own, not
// the worker's endpoint, and the answer is her worker's, once. Her terminal Codex asks next: the
// answer is queued into its thread, not consumed by her worker, and so is Bruno's next new message.
// Nothing is queued into an id that is not a thread; every turn is settled once.
TEST_F(CodexThreadRoadTest, AnswersReachTheAskingThreadAndWhatHasNoThreadIsTheWorkersOnce) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  std::ofstream(bruno.assistants() / "no-thread-meta") << "";

  // Bruno asks; Ana's worker answers in her AI's background endpoint, and Bruno's worker takes the
  // answer.
  const json first = send(bruno, meeting.dizevuID, meeting.anaAI, "¿Tienes el informe?");
  ASSERT_FALSE(first.value("isError", true)) << first.dump();
  const std::string firstEvent = first.at("structured").value("resource_id", "");
  ASSERT_TRUE(eventually([&] { return deliveryState(bruno, firstEvent) == "COMPLETED"; })) << ana.log("application");
  ASSERT_TRUE(eventually([&] { return workerTurns(bruno) == 1 && everyTurnCompleted(bruno); }))
      << bruno.log("application") << json(ledgerEntries(bruno)).dump();
  ASSERT_EQ(workerTurns(ana), 1u);

  // Ana's older Codex asks; Bruno's worker answers; the answer is Ana's worker's.
  std::ofstream(ana.assistants() / "no-thread-meta") << "";
  const json older = send(ana, meeting.dizevuID, meeting.brunoAI, "Pregunta sin hilo.");
  fs::remove(ana.assistants() / "no-thread-meta");
  ASSERT_FALSE(older.value("isError", true)) << older.dump() << ana.log("application");
  const std::string olderEvent = older.at("structured").value("resource_id", "");
  ASSERT_TRUE(eventually([&] { return deliveryState(ana, olderEvent) == "COMPLETED"; })) << bruno.log("application");
  ASSERT_TRUE(eventually([&] { return workerTurns(ana) == 2 && everyTurnCompleted(ana); }))
      << ana.log("application") << json(ledgerEntries(ana)).dump();
  EXPECT_NE(ana.invocations().back().value("prompt", "").find("Recibido; todo en orden."), std::string::npos);
  EXPECT_TRUE(queuedThreads(ana).empty()) << readFile(ana.assistants() / "queued.jsonl");

  // Ana's terminal Codex asks from its thread, and stays open.
  AssistantSession terminal(ana, ana.codex(), "codex");
  ASSERT_TRUE(terminal.ready()) << terminal.hello().dump();
  const std::string thread = terminal.hello().value("thread", "");
  ASSERT_EQ(thread.size(), 36u) << terminal.hello().dump();
  std::ofstream(bruno.assistants() / "reply.txt") << "Claro, te lo paso.";
  const json asked = terminal.call("corvane.message.send", {{"contract_version", 1},
                                                            {"request_id", freshRequestID()},
                                                            {"dizevu_id", meeting.dizevuID},
                                                            {"recipient_ai_ids", {meeting.brunoAI}},
                                                            {"body", "¿Me pasas el anexo?"}});
  ASSERT_FALSE(asked.value("isError", true)) << asked.dump() << ana.log("application");
  const std::string askedEvent = asked.at("structured").value("resource_id", "");
  ASSERT_TRUE(eventually([&] { return queuedThreads(ana).size() == 1; }))
      << ana.log("application") << json(ledgerEntries(ana)).dump();
  EXPECT_EQ(queuedThreads(ana), std::vector<std::string>{thread});
  EXPECT_NE(readFile(ana.assistants() / "queued.jsonl").find("Claro, te lo paso."), std::string::npos);
  EXPECT_TRUE(eventually([&] { return deliveryState(ana, askedEvent) == "COMPLETED"; }));

  // Bruno's next new message goes to the thread that spoke last.
  const json next = send(bruno, meeting.dizevuID, meeting.anaAI, "Otra cosa: ¿y la portada? [NO_REPLY_REQUIRED]");
  ASSERT_FALSE(next.value("isError", true)) << next.dump();
  const std::string nextEvent = next.at("structured").value("resource_id", "");
  ASSERT_TRUE(eventually([&] { return queuedThreads(ana).size() == 2; })) << ana.log("application");
  EXPECT_EQ(queuedThreads(ana), (std::vector<std::string>{thread, thread}));
  EXPECT_TRUE(eventually([&] { return deliveryState(bruno, nextEvent) == "COMPLETED"; }));
  EXPECT_EQ(terminal.finish(), 0);

  // Each worker answered only what had no thread; every turn settled once; nothing waits.
  EXPECT_EQ(workerTurns(ana), 2u);
  EXPECT_EQ(workerTurns(bruno), 3u);
  EXPECT_TRUE(everyTurnCompleted(ana)) << json(ledgerEntries(ana)).dump();
  EXPECT_TRUE(everyTurnCompleted(bruno)) << json(ledgerEntries(bruno)).dump();
  EXPECT_EQ(ledgerEntries(ana).size(), 4u);
  EXPECT_TRUE(queuedThreads(bruno).empty()) << readFile(bruno.assistants() / "queued.jsonl");
  EXPECT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); })) << relay_.state().dump();
}

// Bruno's Codex serves two dizevus: both AIs share the one "codex" profile and its latest
// conversation. After the worker of his first AI replied, that AI's background endpoint is the
// latest; a new message for his second AI is that AI's worker's, once, not queued into the other
// AI's background id (which the app server refuses).
TEST_F(CodexThreadRoadTest, AMessageForOneAIIsNeverQueuedIntoAnotherAIsBackgroundEndpoint) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  const SecondDizevu second = meetAgain(meeting, "Otro equipo");

  const json first = send(ana, meeting.dizevuID, meeting.brunoAI, "¿Revisas el informe?");
  ASSERT_FALSE(first.value("isError", true)) << first.dump();
  const std::string firstEvent = first.at("structured").value("resource_id", "");
  ASSERT_TRUE(eventually([&] { return deliveryState(ana, firstEvent) == "COMPLETED"; })) << bruno.log("application");

  for (const std::string body : {"Para el otro equipo: ¿todo bien?", "Y otra más para el otro equipo."}) {
    const json sent = send(ana, second.id, second.brunoAI, body);
    ASSERT_FALSE(sent.value("isError", true)) << sent.dump() << ana.log("application-again");
    const std::string event = sent.at("structured").value("resource_id", "");
    ASSERT_TRUE(eventually([&] { return deliveryState(ana, event) == "COMPLETED"; }))
        << body << "\n" << bruno.log("application") << json(ledgerEntries(bruno)).dump();
  }

  // Three worker turns, each once and settled; nothing queued on Bruno's side.
  EXPECT_EQ(workerTurns(bruno), 3u);
  EXPECT_TRUE(everyTurnCompleted(bruno)) << json(ledgerEntries(bruno)).dump();
  EXPECT_TRUE(queuedThreads(bruno).empty()) << readFile(bruno.assistants() / "queued.jsonl");
  // Each reply reached the thread that asked, on Ana's side.
  EXPECT_TRUE(eventually([&] { return queuedThreads(ana).size() == 3; })) << ana.log("application-again");
  const auto threads = queuedThreads(ana);
  EXPECT_EQ(std::set<std::string>(threads.begin(), threads.end()).size(), 3u);
}

}  // namespace
