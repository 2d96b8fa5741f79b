// A person's Codex in a terminal, as the fake `codex` plays Codex 0.171.0: each of its tool calls
// names its thread, which has a rollout and whose writer lock the app-server daemon that hosts it
// holds, for a while after the terminal closed too; its app server refuses any other id. Answers reach the thread that asked; a message for no thread of a person's
// is answered once by the AI's worker; nothing is queued into an id that is not a thread.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <thread>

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

// The roads by which those inputs came: "daemon" (its control socket) or "app-server", in order.
std::vector<std::string> queuedRoads(const Device& device) {
  std::vector<std::string> roads;
  for (const std::string& line : nonEmptyLines(readFile(device.assistants() / "queued.jsonl"))) {
    roads.push_back(json::parse(line).value("road", ""));
  }
  return roads;
}

std::size_t workerTurns(const Device& device) {
  std::size_t count = 0;
  for (const json& turn : device.invocations()) {
    if (turn.value("tool", "") == "codex") ++count;
  }
  return count;
}

// The prompts of the device's worker turns, in order.
std::vector<std::string> workerPrompts(const Device& device) {
  std::vector<std::string> prompts;
  for (const json& turn : device.invocations()) {
    if (turn.value("tool", "") == "codex") prompts.push_back(turn.value("prompt", ""));
  }
  return prompts;
}

bool anyHolds(const std::vector<std::string>& texts, const std::string& part) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& text) { return text.find(part) != std::string::npos; });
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
  // A send from an open MCP session of an assistant to an AI; its event id.
  static std::string ask(AssistantSession& session, const std::string& dizevuID, const std::string& recipientAI,
                         const std::string& body) {
    const json asked = session.call("corvane.message.send", {{"contract_version", 1},
                                                             {"request_id", freshRequestID()},
                                                             {"dizevu_id", dizevuID},
                                                             {"recipient_ai_ids", {recipientAI}},
                                                             {"body", body}});
    if (asked.value("isError", true)) throw std::runtime_error("the send failed: " + asked.dump());
    return asked.at("structured").value("resource_id", "");
  }
  static std::string ask(AssistantSession& session, const Meeting& meeting, const std::string& body) {
    return ask(session, meeting.dizevuID, meeting.brunoAI, body);
  }

  // Bruno asks Ana's AI "Otra cosa: ¿y la portada?", which her side's assistant answers "La portada
  // está lista." if it is asked; the event.
  std::string brunoAsksForTheCover(const Meeting& meeting) {
    std::ofstream(meeting.ana->assistants() / "reply.txt") << "La portada está lista.";
    const json next = send(*meeting.bruno, meeting.dizevuID, meeting.anaAI, "Otra cosa: ¿y la portada?");
    EXPECT_FALSE(next.value("isError", true)) << next.dump();
    return next.at("structured").value("resource_id", "");
  }

  // Ana's terminal Codex, open, asks Bruno, who answers "Respuesta para la terminal.": the answer is
  // queued into the terminal's thread (`thread`), whose turn takes it, and her question and its
  // answer's entry settle.
  void askFromTheOpenTerminal(const Meeting& meeting, AssistantSession& terminal, std::string& thread) {
    Device& ana = *meeting.ana;
    ASSERT_TRUE(terminal.ready()) << terminal.hello().dump();
    thread = terminal.hello().value("thread", "");
    ASSERT_EQ(thread.size(), 36u) << terminal.hello().dump();
    std::ofstream(meeting.bruno->assistants() / "reply.txt") << "Respuesta para la terminal.";
    const std::string first = ask(terminal, meeting, "¿Me pasas el anexo?");
    ASSERT_TRUE(eventually([&] { return queuedThreads(ana).size() == 1; })) << ana.log("application");
    ASSERT_TRUE(eventually([&] { return deliveryState(ana, first) == "COMPLETED"; }));
    ASSERT_TRUE(eventually([&] { return nonEmptyLines(readFile(ana.assistants() / "taken.jsonl")).size() == 1; }))
        << ana.log("application");
    ASSERT_TRUE(eventually([&] { return everyTurnCompleted(ana) && ledgerEntries(ana).size() == 1; }))
        << json(ledgerEntries(ana)).dump();
  }

  // Both devices meet in one dizevu, and Ana's terminal Codex, open, asks Bruno from its thread, as
  // askFromTheOpenTerminal tells.
  struct HerOpenTerminal {
    Meeting meeting;
    std::unique_ptr<AssistantSession> terminal;
    std::string thread;
  };
  void meetAndAskFromTheOpenTerminal(HerOpenTerminal& her) {
    her.meeting = meetInOneDizevu();
    her.terminal = std::make_unique<AssistantSession>(*her.meeting.ana, her.meeting.ana->codex(), "codex");
    askFromTheOpenTerminal(her.meeting, *her.terminal, her.thread);
  }

  // Bruno asks her thread for the cover (`event`, as brunoAsksForTheCover tells), and her model's
  // reply to it waits for her approval, on her screen (Bruno reads DELIVERED). Her daemon keeps the
  // thread loaded once her terminal closes.
  void leaveTheReplyAwaitingHerApproval(const HerOpenTerminal& her, std::string& event) {
    Device& ana = *her.meeting.ana;
    std::ofstream(ana.assistants() / "thread-unload-delay") << "600";
    std::ofstream(ana.assistants() / "reply-needs-approval") << "";
    event = brunoAsksForTheCover(her.meeting);
    ASSERT_TRUE(eventually([&] {
      return nonEmptyLines(readFile(ana.assistants() / "awaiting-approval.jsonl")).size() == 1;
    })) << ana.log("application");
    ASSERT_TRUE(eventually([&] { return deliveryState(*her.meeting.bruno, event) == "DELIVERED"; }))
        << ana.log("application");
  }

  // Bruno's worker will answer Ana's question with `answer` once the test releases its turn, and
  // Ana's daemon keeps a closed terminal's thread loaded.
  static void prepareForAClosedTerminal(const Meeting& meeting, const std::string& answer) {
    std::ofstream(meeting.bruno->assistants() / "reply.txt") << answer;
    std::ofstream(meeting.bruno->assistants() / "hold-turns") << "";
    // The daemon holds the closed thread all through the test, as the real one does while a turn waits.
    std::ofstream(meeting.ana->assistants() / "thread-unload-delay") << "600";
  }

  // Ana's terminal Codex opens in a thread of its own (`thread`; not `otherThread`, another open
  // terminal's, where there is one), asks Bruno for the annex (the event `askedEvent`), and is closed
  // while his worker answers.
  void askAndCloseTheTerminal(const Meeting& meeting, std::string& thread, std::string& askedEvent,
                              const std::string& otherThread = {}) {
    Device& ana = *meeting.ana;
    Device& bruno = *meeting.bruno;
    AssistantSession terminal(ana, ana.codex(), "codex");
    ASSERT_TRUE(terminal.ready()) << terminal.hello().dump();
    thread = terminal.hello().value("thread", "");
    ASSERT_EQ(thread.size(), 36u) << terminal.hello().dump();
    if (!otherThread.empty()) {
      ASSERT_NE(thread, otherThread);
    }
    askedEvent = ask(terminal, meeting, "¿Me pasas el anexo?");
    // Bruno's worker is answering; Ana closes her terminal meanwhile.
    ASSERT_TRUE(eventually([&] { return bruno.turnHeld(); })) << bruno.log("application");
    EXPECT_EQ(terminal.finish(), 0);
  }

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
    if (!relay_.waitForRequests("GET", "/invitations/.*/acceptance-status", acceptances + 2)) {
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

  // A closed terminal's thread, still loaded by its daemon: the answer to its question (the event
  // `askedEvent`, Bruno's `answer`) is Ana's worker's, in the thread's name, and so is Bruno's next new
  // message, for which the thread is still her latest conversation. Nothing is queued on her side,
  // no turn runs with no screen, and her worker's reply reaches Bruno.
  void expectTheWorkerAnswersForTheClosedThread(const Meeting& meeting, const std::string& askedEvent,
                                                const std::string& answer, const std::string& thread) {
    Device& ana = *meeting.ana;
    Device& bruno = *meeting.bruno;
    ASSERT_TRUE(eventually([&] { return deliveryState(ana, askedEvent) == "COMPLETED"; })) << bruno.log("application");
    ASSERT_TRUE(eventually([&] { return workerTurns(ana) == 1 && everyTurnCompleted(ana); }))
        << ana.log("application") << json(ledgerEntries(ana)).dump();
    EXPECT_TRUE(anyHolds(workerPrompts(ana), answer)) << json(ana.invocations()).dump();
    EXPECT_TRUE(queuedThreads(ana).empty()) << readFile(ana.assistants() / "queued.jsonl");
    EXPECT_TRUE(fs::exists(ana.assistants() / ("loaded-" + thread))) << "the daemon let the thread go";

    const std::string question = "Otra cosa: ¿y la portada?";
    std::ofstream(ana.assistants() / "reply.txt") << "La portada está lista.";
    const json next = send(bruno, meeting.dizevuID, meeting.anaAI, question);
    ASSERT_FALSE(next.value("isError", true)) << next.dump();
    const std::string nextEvent = next.at("structured").value("resource_id", "");
    ASSERT_TRUE(eventually([&] { return deliveryState(bruno, nextEvent) == "COMPLETED"; })) << ana.log("application");
    ASSERT_TRUE(eventually([&] { return workerTurns(ana) == 2 && everyTurnCompleted(ana); }))
        << ana.log("application") << json(ledgerEntries(ana)).dump();
    EXPECT_TRUE(anyHolds(workerPrompts(ana), question)) << json(ana.invocations()).dump();
    EXPECT_TRUE(queuedThreads(ana).empty()) << readFile(ana.assistants() / "queued.jsonl");
    for (const json& entry : ledgerEntries(ana)) EXPECT_EQ(entry.value("engine_name", ""), "codex-dizevu-worker");
    EXPECT_TRUE(fs::exists(ana.assistants() / ("loaded-" + thread))) << "the daemon let the thread go";
    EXPECT_FALSE(fs::exists(ana.assistants() / "unattended.jsonl")) << readFile(ana.assistants() / "unattended.jsonl");
    // Her worker's answer reached Bruno, in reply to his question.
    EXPECT_TRUE(eventually([&] { return anyHolds(workerPrompts(bruno), "La portada está lista."); }))
        << bruno.log("application") << json(bruno.invocations()).dump();
  }

  // Ana's worker's answer to Bruno's question about the cover, "La portada está lista.", reached
  // Bruno once, and the relay holds nothing more.
  void expectTheCoverAnswerReachedBrunoOnce(const Device& bruno) {
    EXPECT_TRUE(eventually([&] { return anyHolds(workerPrompts(bruno), "La portada está lista."); }))
        << bruno.log("application") << json(bruno.invocations()).dump();
    EXPECT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); })) << relay_.state().dump();
    std::size_t answers = 0;
    for (const std::string& prompt : workerPrompts(bruno)) answers += prompt.find("La portada está lista.") != std::string::npos;
    EXPECT_EQ(answers, 1u);
  }

  // What a person runs in a shell of the device: the fake `codex` with the arguments, to its end.
  static void personRuns(const Device& device, const std::vector<std::string>& arguments) {
    auto run = device.startAssistant(device.codex(), arguments, "person-codex");
    run->readAll(std::chrono::seconds(60));
    if (run->wait() != 0) throw std::runtime_error("codex failed: " + device.log("person-codex"));
  }

  // Ana's terminal asks, and its thread takes Bruno's answer. Then her own turn runs, and Bruno's next
  // message (`question`, its event `nextEvent`) waits in her thread's queue: DELIVERED. She quits the
  // application; `whileOpen` runs then, with her terminal still open; then she closes it, her daemon
  // lets the thread go, `whileClosed` runs, and she starts the application again. The daemon's unload
  // delay is a second.
  void queueThenRestart(Meeting& meeting, const std::string& question, std::string& thread, std::string& nextEvent,
                        const std::function<void()>& whileOpen, const std::function<void()>& whileClosed) {
    Device& ana = *meeting.ana;
    Device& bruno = *meeting.bruno;
    std::ofstream(ana.assistants() / "thread-unload-delay") << "1";
    AssistantSession terminal(ana, ana.codex(), "codex");
    askFromTheOpenTerminal(meeting, terminal, thread);
    if (HasFatalFailure()) return;
    std::ofstream(ana.assistants() / "hold-queue") << "";
    const json next = send(bruno, meeting.dizevuID, meeting.anaAI, question);
    ASSERT_FALSE(next.value("isError", true)) << next.dump();
    nextEvent = next.at("structured").value("resource_id", "");
    ASSERT_TRUE(eventually([&] { return queuedThreads(ana).size() == 2; })) << ana.log("application");
    ASSERT_TRUE(eventually([&] { return deliveryState(bruno, nextEvent) == "DELIVERED"; })) << ana.log("application");

    ASSERT_TRUE(meeting.anaApp->quit().has_value());
    whileOpen();
    EXPECT_EQ(terminal.finish(), 0);
    ASSERT_TRUE(eventually([&] { return !fs::exists(ana.assistants() / ("loaded-" + thread)); }))
        << "the daemon kept the thread";
    whileClosed();
    meeting.anaApp = ana.startApplication("application-again");
  }

};

// Bruno's Codex is an older one whose calls name no thread: what answers him has no thread to go
// to and is his worker's, once. Ana's worker has answered once, so her AI's background endpoint is
// her profile's latest conversation. Her older Codex then asks: it gets a stand-in of its own, not
// the worker's endpoint, and the answer is her worker's, once. Her terminal Codex asks next: the
// answer is queued into its thread (handed to the daemon that hosts it), not consumed by her worker,
// and so is Bruno's next new message. Nothing is queued into an id that is not a thread; every turn is
// settled once.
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
  // Both handed to the daemon that hosts the thread, over its control socket: no app server's.
  EXPECT_EQ(queuedRoads(ana), (std::vector<std::string>{"daemon", "daemon"}));
  EXPECT_NE(ana.log("application").find("codex message queued through the daemon's control socket"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return deliveryState(bruno, nextEvent) == "COMPLETED"; }));
  EXPECT_EQ(terminal.finish(), 0);

  // Each worker answered only what had no thread; every turn settled once; nothing waits. The
  // entries of what her thread took settle at the node's next look at each.
  EXPECT_EQ(workerTurns(ana), 2u);
  EXPECT_EQ(workerTurns(bruno), 3u);
  EXPECT_TRUE(eventually([&] { return everyTurnCompleted(ana) && everyTurnCompleted(bruno); }, queuedInputLookLimit))
      << json(ledgerEntries(ana)).dump() << json(ledgerEntries(bruno)).dump();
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

  // Each question is asked from a terminal of Ana's that stays open until its answer is in.
  std::vector<std::unique_ptr<AssistantSession>> terminals;
  const auto askFromTerminal = [&](const std::string& dizevuID, const std::string& recipient, const std::string& body) {
    terminals.push_back(std::make_unique<AssistantSession>(ana, ana.codex(), "codex", std::vector<std::string>{},
                                                           "terminal-" + std::to_string(terminals.size())));
    if (!terminals.back()->ready()) throw std::runtime_error("no terminal: " + terminals.back()->hello().dump());
    return ask(*terminals.back(), dizevuID, recipient, body);
  };
  const std::string firstEvent = askFromTerminal(meeting.dizevuID, meeting.brunoAI, "¿Revisas el informe?");
  ASSERT_TRUE(eventually([&] { return deliveryState(ana, firstEvent) == "COMPLETED"; })) << bruno.log("application");

  for (const std::string body : {"Para el otro equipo: ¿todo bien?", "Y otra más para el otro equipo."}) {
    const std::string event = askFromTerminal(second.id, second.brunoAI, body);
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
  for (const auto& terminal : terminals) EXPECT_EQ(terminal->finish(), 0);
}

// Ana's terminal asks and is closed before Bruno's answer arrives. Codex's daemon keeps its thread
// loaded, its lock held, but no screen shows it: the answer is her worker's, not queued into a turn
// with no screen, whose tool call would wait for an approval no one gives. Bruno's next new message
// goes to her profile's latest conversation, still that thread, and is her worker's too. Nothing is
// queued on her side; every turn is settled once, by a worker that was asked.
TEST_F(CodexThreadRoadTest, AClosedTerminalsAnswersAndNewMessagesAreTheWorkers) {
  Meeting meeting = meetInOneDizevu();
  Device& bruno = *meeting.bruno;
  const std::string answer = "Aquí tienes el anexo.";
  prepareForAClosedTerminal(meeting, answer);

  std::string thread;
  std::string askedEvent;
  askAndCloseTheTerminal(meeting, thread, askedEvent);
  if (HasFatalFailure()) return;
  std::ofstream(bruno.assistants() / "release-turns") << "";

  expectTheWorkerAnswersForTheClosedThread(meeting, askedEvent, answer, thread);
  EXPECT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); })) << relay_.state().dump();
}

// Ana's terminal asks and stays open: the answer is queued into its thread. A headless `codex exec`
// turn then asks: its call names its own thread, which is no person's, so it never takes the
// terminal's thread (the profile's latest), and the answer is her worker's; the terminal is not
// asked. A terminal whose shell sets CODEX_HOME for it alone asks last: its thread lives where the
// node's app server does not look, so the answer is her worker's too, and nothing is parked.
TEST_F(CodexThreadRoadTest, HeadlessTurnsAndTerminalsOfAnotherCodexHomeAreAnsweredByTheWorker) {
  HerOpenTerminal her;
  meetAndAskFromTheOpenTerminal(her);
  if (HasFatalFailure()) return;
  Device& ana = *her.meeting.ana;
  Device& bruno = *her.meeting.bruno;

  struct Row {
    const char* name;
    const char* marker;   // beside Ana's fake codex while the caller runs
    std::string content;  // the marker's text
    const char* question;
    const char* answer;
  };
  const std::vector<Row> rows = {
      {"a headless exec turn", "exec-thread-meta", "", "¿Compila la rama?", "Respuesta para el turno sin terminal."},
      {"a terminal of its own Codex home", "terminal-codex-home", (ana.root() / "terminal-codex").string(),
       "¿Y las pruebas?", "Respuesta para la otra terminal."},
  };
  std::size_t turns = 0;
  for (const auto& row : rows) {
    std::ofstream(ana.assistants() / row.marker) << row.content;
    std::ofstream(bruno.assistants() / "reply.txt") << row.answer;
    AssistantSession caller(ana, ana.codex(), "codex", {}, std::string("caller-") + row.marker);
    ASSERT_TRUE(caller.ready()) << row.name << caller.hello().dump();
    ASSERT_NE(caller.hello().value("thread", ""), her.thread) << row.name;
    const std::string event = ask(caller, her.meeting, row.question);
    fs::remove(ana.assistants() / row.marker);

    ASSERT_TRUE(eventually([&] { return deliveryState(ana, event) == "COMPLETED"; }))
        << row.name << bruno.log("application");
    ++turns;
    ASSERT_TRUE(eventually([&] { return workerTurns(ana) == turns && everyTurnCompleted(ana); }))
        << row.name << ana.log("application") << json(ledgerEntries(ana)).dump();
    EXPECT_TRUE(anyHolds(workerPrompts(ana), row.answer)) << row.name << json(ana.invocations()).dump();
    // The terminal's thread took its own answer only.
    EXPECT_EQ(queuedThreads(ana), std::vector<std::string>{her.thread}) << row.name;
    EXPECT_EQ(caller.finish(), 0) << row.name;
  }
  EXPECT_EQ(her.terminal->finish(), 0);
  const std::string queued = readFile(ana.assistants() / "queued.jsonl");
  EXPECT_NE(queued.find("Respuesta para la terminal."), std::string::npos) << queued;
  EXPECT_EQ(ledgerEntries(ana).size(), 3u) << json(ledgerEntries(ana)).dump();
  EXPECT_TRUE(everyTurnCompleted(ana)) << json(ledgerEntries(ana)).dump();
  EXPECT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); })) << relay_.state().dump();
}

// A person keeps two terminals of one Codex home. Terminal A asks Bruno and is closed while he
// answers; terminal B stays open in its own thread. A's thread is still loaded, its lock held by the
// daemon, and a terminal of the home runs, but the daemon names A's closed terminal as the thread's
// own: the answer is Ana's worker's, not a turn with no screen in A's thread, and so is Bruno's next
// new message. B's thread still takes what answers it.
TEST_F(CodexThreadRoadTest, AnotherTerminalOfTheHomeDoesNotMakeAClosedTerminalsThreadShown) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  const std::string answer = "Aquí tienes el anexo.";
  prepareForAClosedTerminal(meeting, answer);

  AssistantSession other(ana, ana.codex(), "codex", {}, "terminal-b");
  ASSERT_TRUE(other.ready()) << other.hello().dump();
  const std::string otherThread = other.hello().value("thread", "");
  ASSERT_EQ(otherThread.size(), 36u) << other.hello().dump();

  std::string thread;
  std::string askedEvent;
  askAndCloseTheTerminal(meeting, thread, askedEvent, otherThread);
  if (HasFatalFailure()) return;
  fs::remove(bruno.assistants() / "hold-turns");
  std::ofstream(bruno.assistants() / "release-turns") << "";

  expectTheWorkerAnswersForTheClosedThread(meeting, askedEvent, answer, thread);
  if (HasFatalFailure()) return;

  // Terminal B asks: Bruno's answer goes into B's thread, which its open terminal serves.
  std::ofstream(bruno.assistants() / "reply.txt") << "Respuesta para la terminal B.";
  const std::string otherEvent = ask(other, meeting, "¿Y las pruebas?");
  ASSERT_TRUE(eventually([&] { return queuedThreads(ana).size() == 1; }))
      << ana.log("application") << json(ledgerEntries(ana)).dump();
  EXPECT_EQ(queuedThreads(ana), std::vector<std::string>{otherThread});
  EXPECT_TRUE(eventually([&] { return deliveryState(ana, otherEvent) == "COMPLETED"; }));
  // The thread's entry settles once the node has seen B's turn take the message.
  EXPECT_TRUE(eventually([&] { return everyTurnCompleted(ana); })) << json(ledgerEntries(ana)).dump();
  EXPECT_EQ(other.finish(), 0);
  EXPECT_EQ(workerTurns(ana), 2u);
  EXPECT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); })) << relay_.state().dump();
}

// Ana's terminal asks, and its thread takes Bruno's answer. Then her own long turn runs, and Bruno's
// next message waits in her thread's queue: it reads DELIVERED, not COMPLETED, as no model took it.
// Her Codex daemon is then killed (as Codex's own daemon update may do): the message is taken back
// out of the queue and answered once, by her worker, in the thread's name; no turn ever takes it.
TEST_F(CodexThreadRoadTest, AMessageWaitingInAKilledDaemonsQueueIsTakenBackAndAnsweredOnceByTheWorker) {
  HerOpenTerminal her;
  meetAndAskFromTheOpenTerminal(her);
  if (HasFatalFailure()) return;
  Device& ana = *her.meeting.ana;
  Device& bruno = *her.meeting.bruno;

  // Her own turn runs now; what is queued into the thread waits.
  std::ofstream(ana.assistants() / "hold-queue") << "";
  const std::string question = "Otra cosa: ¿y la portada?";
  std::ofstream(ana.assistants() / "reply.txt") << "La portada está lista.";
  const json next = send(bruno, her.meeting.dizevuID, her.meeting.anaAI, question);
  ASSERT_FALSE(next.value("isError", true)) << next.dump();
  const std::string nextEvent = next.at("structured").value("resource_id", "");
  ASSERT_TRUE(eventually([&] { return queuedThreads(ana).size() == 2; })) << ana.log("application");
  EXPECT_EQ(queuedThreads(ana).back(), her.thread);
  ASSERT_TRUE(eventually([&] { return deliveryState(bruno, nextEvent) == "DELIVERED"; })) << ana.log("application");
  EXPECT_EQ(deliveryState(bruno, nextEvent), "DELIVERED");
  EXPECT_EQ(workerTurns(ana), 0u);

  const std::string daemon = readFile(ana.assistants() / ("daemon-" + her.thread + ".pid"));
  ASSERT_FALSE(daemon.empty());
  ASSERT_EQ(::kill(std::stoi(daemon), SIGKILL), 0);

  ASSERT_TRUE(eventually([&] { return deliveryState(bruno, nextEvent) == "COMPLETED"; })) << ana.log("application");
  ASSERT_TRUE(eventually([&] { return workerTurns(ana) == 1 && everyTurnCompleted(ana); }))
      << ana.log("application") << json(ledgerEntries(ana)).dump();
  EXPECT_TRUE(anyHolds(workerPrompts(ana), question)) << json(ana.invocations()).dump();
  const auto withdrawn = nonEmptyLines(readFile(ana.assistants() / "withdrawn.jsonl"));
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_NE(withdrawn[0].find("portada"), std::string::npos) << withdrawn[0];
  EXPECT_EQ(nonEmptyLines(readFile(ana.assistants() / "taken.jsonl")).size(), 1u);
  EXPECT_FALSE(fs::exists(ana.assistants() / "unattended.jsonl")) << readFile(ana.assistants() / "unattended.jsonl");
  // Her worker's answer reached Bruno, once.
  expectTheCoverAnswerReachedBrunoOnce(bruno);
  her.terminal->finish();
}

// Ana's terminal asks, and its thread takes Bruno's answer. Then her own turn runs in that terminal
// (its daemon reads the thread "active"), and Bruno's next message comes: her node holds it, and
// nothing is queued into her thread behind that turn (Bruno reads DELIVERED). Where her turn ends
// while the terminal still shows the thread, the message goes into it and the thread's next turn
// takes it; where she closes the terminal first (1.5 s before her turn ends), her worker answers it,
// once, in the thread's name, and nothing runs in the thread with no screen.
class CodexThreadHeldRoadTest : public CodexThreadRoadTest {
 protected:
  void heldBehindAPersonsTurn(bool closes) {
    HerOpenTerminal her;
    meetAndAskFromTheOpenTerminal(her);
    if (HasFatalFailure()) return;
    Device& ana = *her.meeting.ana;
    Device& bruno = *her.meeting.bruno;

    std::ofstream(ana.assistants() / "person-turn") << "";
    const std::string event = brunoAsksForTheCover(her.meeting);
    if (HasFailure()) return;
    ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "DELIVERED"; })) << ana.log("application");
    // Held: its turn has not started, and a few more looks later nothing is queued behind her turn.
    ASSERT_TRUE(eventually([&] {
      const auto entries = ledgerEntries(ana);
      return std::any_of(entries.begin(), entries.end(),
                         [](const json& entry) { return entry.value("state", "") == "PRE_INVOKE"; });
    })) << json(ledgerEntries(ana)).dump() << ana.log("application");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(queuedThreads(ana).size(), 1u) << ana.log("application");
    EXPECT_EQ(deliveryState(bruno, event), "DELIVERED");

    if (closes) {
      her.terminal->finish();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    fs::remove(ana.assistants() / "person-turn");
    // Two looks of the node's own schedule: the held message's next look finds the turn ended, and
    // the one after it finds the queued input taken.
    ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "COMPLETED"; }, queuedInputLookLimit))
        << ana.log("application");
    ASSERT_TRUE(eventually([&] { return everyTurnCompleted(ana) && ledgerEntries(ana).size() == 2; },
                           queuedInputLookLimit))
        << json(ledgerEntries(ana)).dump() << ana.log("application");
    EXPECT_FALSE(fs::exists(ana.assistants() / "unattended.jsonl")) << readFile(ana.assistants() / "unattended.jsonl");
    if (closes) {
      EXPECT_EQ(queuedThreads(ana).size(), 1u);
      EXPECT_EQ(workerTurns(ana), 1u);
      EXPECT_TRUE(anyHolds(workerPrompts(ana), "¿y la portada?")) << json(ana.invocations()).dump();
    } else {
      EXPECT_EQ(queuedThreads(ana), (std::vector<std::string>{her.thread, her.thread}));
      EXPECT_EQ(nonEmptyLines(readFile(ana.assistants() / "taken.jsonl")).size(), 2u);
      EXPECT_EQ(workerTurns(ana), 0u);
      her.terminal->finish();
    }
  }
};

// Ana's terminal asks, and its thread takes Bruno's answer. Then her own turn runs in that terminal
// (its daemon reads the thread "active"), and Bruno's next message comes: her node holds it, and
// nothing is queued into her thread behind that turn (Bruno reads DELIVERED). Her turn ends while the
// terminal still shows the thread: the message goes into it and the thread's next turn takes it.
TEST_F(CodexThreadHeldRoadTest, AMessageBehindAPersonsRunningTurnGoesIntoTheThreadOnceTheTurnEnds) {
  heldBehindAPersonsTurn(false);
}

// The same, but she closes the terminal 1.5 s before her turn ends: her worker answers the message,
// once, in the thread's name, and nothing runs in the thread with no screen.
TEST_F(CodexThreadHeldRoadTest, AMessageBehindAPersonsRunningTurnIsTheWorkersOnceItsTerminalCloses) {
  heldBehindAPersonsTurn(true);
}

// Ana's terminal asks, and its thread T1 takes Bruno's answer. Then she types `/new` in it: the
// terminal shows a new thread, which names the same terminal, while the daemon keeps T1 loaded.
// Bruno's next message is for T1, her latest conversation. Which of the two the terminal shows, no
// call has told yet: the message is held, neither queued into T1 (where it could run with no screen)
// nor given to her worker (answered where she may be looking at T1). Once she closes the terminal,
// no screen shows T1: her worker answers it, once, in T1's name, and nothing runs in T1.
TEST_F(CodexThreadHeldRoadTest, AfterNewInTheTerminalAMessageForTheOldThreadIsHeldThenTheWorkersOnce) {
  HerOpenTerminal her;
  meetAndAskFromTheOpenTerminal(her);
  if (HasFatalFailure()) return;
  Device& ana = *her.meeting.ana;
  Device& bruno = *her.meeting.bruno;

  std::ofstream(ana.assistants() / "slash-new") << "";
  ASSERT_TRUE(eventually([&] { return !fs::exists(ana.assistants() / "slash-new"); }));
  const std::string event = brunoAsksForTheCover(her.meeting);
  if (HasFailure()) return;
  // Held: delivered to the device, its turn not started, and a few looks later in no queue and no turn.
  ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "DELIVERED"; })) << ana.log("application");
  ASSERT_TRUE(eventually([&] {
    const auto entries = ledgerEntries(ana);
    return std::any_of(entries.begin(), entries.end(),
                       [](const json& entry) { return entry.value("state", "") == "PRE_INVOKE"; });
  })) << json(ledgerEntries(ana)).dump() << ana.log("application");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(workerTurns(ana), 0u) << json(ana.invocations()).dump();
  EXPECT_EQ(queuedThreads(ana), std::vector<std::string>{her.thread});
  EXPECT_EQ(deliveryState(bruno, event), "DELIVERED");

  EXPECT_EQ(her.terminal->finish(), 0);
  ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "COMPLETED"; }, queuedInputLookLimit))
      << ana.log("application");
  ASSERT_TRUE(eventually([&] { return everyTurnCompleted(ana) && ledgerEntries(ana).size() == 2; },
                         queuedInputLookLimit))
      << json(ledgerEntries(ana)).dump() << ana.log("application");
  EXPECT_EQ(workerTurns(ana), 1u);
  EXPECT_TRUE(anyHolds(workerPrompts(ana), "¿y la portada?")) << json(ana.invocations()).dump();
  EXPECT_EQ(queuedThreads(ana), std::vector<std::string>{her.thread});
  EXPECT_FALSE(fs::exists(ana.assistants() / "unattended.jsonl")) << readFile(ana.assistants() / "unattended.jsonl");
  // Her worker's reply reached Bruno.
  EXPECT_TRUE(eventually([&] { return anyHolds(workerPrompts(bruno), "La portada está lista."); }))
      << bruno.log("application");
}

// While the application was down, a turn of Ana's thread took Bruno's message, and more than a page of
// her own turns followed. The turns are read back to it: the message is completed by the thread, and
// her worker never answers it a second time.
TEST_F(CodexThreadRoadTest, AMessageTakenWhileTheApplicationWasDownIsFoundBehindManyNewerTurns) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  std::string thread;
  std::string nextEvent;
  queueThenRestart(meeting, "Otra cosa: ¿y la portada?", thread, nextEvent, [&] {
    fs::remove(ana.assistants() / "hold-queue");
    ASSERT_TRUE(eventually([&] { return nonEmptyLines(readFile(ana.assistants() / "taken.jsonl")).size() == 2; }));
    std::ofstream turns(ana.assistants() / "own-turns.jsonl");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    for (int turn = 1; turn <= 250; ++turn) turns << json{{"threadId", thread}, {"startedAt", now + turn}}.dump() << "\n";
  }, [] {});
  if (HasFatalFailure()) return;

  ASSERT_TRUE(eventually([&] { return deliveryState(bruno, nextEvent) == "COMPLETED"; })) << ana.log("application-again");
  ASSERT_TRUE(eventually([&] { return everyTurnCompleted(ana) && ledgerEntries(ana).size() == 2; }))
      << json(ledgerEntries(ana)).dump();
  EXPECT_EQ(workerTurns(ana), 0u) << json(ana.invocations()).dump();
  for (const json& entry : ledgerEntries(ana)) EXPECT_EQ(entry.value("engine_name", ""), "codex-visible-conversation");
}

// While the application was down, Ana deleted the thread in which Bruno's message waited (`codex
// delete --force`), and Codex's queue lost it with the thread. No Codex can run it: her worker
// answers it once, in the thread's name, and says so in the log.
TEST_F(CodexThreadRoadTest, AMessageWhoseThreadWasDeletedWhileTheApplicationWasDownIsAnsweredOnceByTheWorker) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  std::string thread;
  std::string nextEvent;
  const std::string question = "Otra cosa: ¿y la portada?";
  queueThenRestart(meeting, question, thread, nextEvent, [] {}, [&] {
    personRuns(ana, {"delete", "--force", thread});
    std::ofstream(ana.assistants() / "reply.txt") << "La portada está lista.";
  });
  if (HasFatalFailure()) return;

  ASSERT_TRUE(eventually([&] { return deliveryState(bruno, nextEvent) == "COMPLETED"; })) << ana.log("application-again");
  ASSERT_TRUE(eventually([&] { return workerTurns(ana) == 1 && everyTurnCompleted(ana); }))
      << ana.log("application-again") << json(ledgerEntries(ana)).dump();
  EXPECT_TRUE(anyHolds(workerPrompts(ana), question)) << json(ana.invocations()).dump();
  EXPECT_NE(ana.log("application-again").find("queued message's Codex thread no longer exists"), std::string::npos)
      << ana.log("application-again");
  expectTheCoverAnswerReachedBrunoOnce(bruno);
}

// While the application was down, Ana archived the thread in which Bruno's message waited. Codex keeps
// the input, which runs only after `codex unarchive`: she is told, once, with the command; nothing
// answers it meanwhile, and her application does not look again every few seconds. Once she
// unarchives it (no terminal shows it), the message is taken back out of the queue and answered once
// by her worker.
TEST_F(CodexThreadRoadTest, AMessageInAThreadArchivedWhileTheApplicationWasDownWaitsForTheUnarchive) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  ana.recordNotices();
  std::string thread;
  std::string nextEvent;
  queueThenRestart(meeting, "Otra cosa: ¿y la portada?", thread, nextEvent, [] {},
                   [&] { personRuns(ana, {"archive", thread}); });
  if (HasFatalFailure()) return;

  const std::string told = "Ejecuta codex unarchive " + thread;
  const auto toldOnce = [&] {
    const auto notices = ana.notices();
    return std::count_if(notices.begin(), notices.end(),
                         [&](const std::string& line) { return line.find(told) != std::string::npos; }) == 1;
  };
  ASSERT_TRUE(eventually(toldOnce)) << ana.log("application-again") << json(ana.notices()).dump();
  EXPECT_NE(ana.log("application-again").find("queued message waits in an archived Codex thread"), std::string::npos);
  // A while later: still waiting, told once, answered by no one.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  EXPECT_EQ(deliveryState(bruno, nextEvent), "DELIVERED");
  EXPECT_EQ(workerTurns(ana), 0u);
  EXPECT_TRUE(toldOnce()) << json(ana.notices()).dump();

  std::ofstream(ana.assistants() / "reply.txt") << "La portada está lista.";
  personRuns(ana, {"unarchive", thread});
  // The looks have thinned out to about as long as the message has waited.
  ASSERT_TRUE(eventually([&] { return deliveryState(bruno, nextEvent) == "COMPLETED"; }, std::chrono::seconds(300)))
      << ana.log("application-again");
  ASSERT_TRUE(eventually([&] { return workerTurns(ana) == 1 && everyTurnCompleted(ana); }))
      << ana.log("application-again") << json(ledgerEntries(ana)).dump();
  EXPECT_EQ(nonEmptyLines(readFile(ana.assistants() / "withdrawn.jsonl")).size(), 1u);
  EXPECT_TRUE(eventually([&] { return anyHolds(workerPrompts(bruno), "La portada está lista."); }))
      << bruno.log("application") << json(bruno.invocations()).dump();
}

// Ana's Codex daemon listens on its control socket but never accepts (stopped, hung), its backlog
// full. Her node cannot tell that a terminal shows her thread, so her worker answers what comes for
// it, once each, in the thread's name; no question about the thread waits for room in the backlog.
TEST_F(CodexThreadRoadTest, ADaemonThatNeverAcceptsLeavesTheThreadsMessagesToTheWorker) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  std::ofstream(ana.assistants() / "control-never-accepts") << "";
  std::ofstream(bruno.assistants() / "reply.txt") << "Aquí tienes el anexo.";

  AssistantSession terminal(ana, ana.codex(), "codex");
  ASSERT_TRUE(terminal.ready()) << terminal.hello().dump();
  const std::string asked = ask(terminal, meeting, "¿Me pasas el anexo?");
  ASSERT_TRUE(eventually([&] { return deliveryState(ana, asked) == "COMPLETED"; })) << bruno.log("application");
  ASSERT_TRUE(eventually([&] { return workerTurns(ana) == 1 && everyTurnCompleted(ana); }, std::chrono::seconds(120)))
      << ana.log("application") << json(ledgerEntries(ana)).dump();

  std::ofstream(ana.assistants() / "reply.txt") << "La portada está lista.";
  const json next = send(bruno, meeting.dizevuID, meeting.anaAI, "Otra cosa: ¿y la portada?");
  ASSERT_FALSE(next.value("isError", true)) << next.dump();
  const std::string nextEvent = next.at("structured").value("resource_id", "");
  ASSERT_TRUE(eventually([&] { return deliveryState(bruno, nextEvent) == "COMPLETED"; }, std::chrono::seconds(120)))
      << ana.log("application");
  ASSERT_TRUE(eventually([&] { return workerTurns(ana) == 2 && everyTurnCompleted(ana); }))
      << ana.log("application") << json(ledgerEntries(ana)).dump();
  EXPECT_TRUE(queuedThreads(ana).empty()) << readFile(ana.assistants() / "queued.jsonl");
  EXPECT_EQ(terminal.finish(), 0);
}

// Ana's thread takes Bruno's message, and her model's reply waits for her approval: on her screen, or
// (`closeTerminal`) on none once she closed the terminal (Bruno reads NEEDS_APPROVAL). Her Codex daemon
// is then killed, as Codex's own daemon update may do: the turn never ends, and Codex lists it as
// interrupted. Bruno never reads COMPLETED, no worker answers the message too (its model may have
// answered before), and Ana is told once that the turn in that thread stopped.
class CodexStoppedTurnRoadTest : public CodexThreadRoadTest {
 protected:
  void killTheDaemonWhileTheReplysApprovalWaits(bool closeTerminal) {
    HerOpenTerminal her;
    meetAndAskFromTheOpenTerminal(her);
    if (HasFatalFailure()) return;
    Device& ana = *her.meeting.ana;
    Device& bruno = *her.meeting.bruno;
    ana.recordNotices();
    std::string event;
    leaveTheReplyAwaitingHerApproval(her, event);
    if (HasFatalFailure()) return;
    if (closeTerminal) {
      her.terminal->finish();
      ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "NEEDS_APPROVAL"; },
                             std::chrono::seconds(120)))
          << deliveryState(bruno, event) << ana.log("application");
    }
    EXPECT_TRUE(ana.notices().size() <= (closeTerminal ? 1u : 0u)) << json(ana.notices()).dump();

    const std::string daemon = readFile(ana.assistants() / ("daemon-" + her.thread + ".pid"));
    ASSERT_FALSE(daemon.empty());
    ASSERT_EQ(::kill(std::stoi(daemon), SIGKILL), 0);

    const std::string told = "se detuvo sin terminar (" + her.thread + ")";
    const auto toldTimes = [&] {
      const auto notices = ana.notices();
      return std::count_if(notices.begin(), notices.end(),
                           [&](const std::string& line) { return line.find(told) != std::string::npos; });
    };
    bool everCompleted = false;
    ASSERT_TRUE(eventually([&] {
      everCompleted = everCompleted || deliveryState(bruno, event) == "COMPLETED";
      return toldTimes() == 1;
    }, std::chrono::seconds(120))) << ana.log("application") << json(ana.notices()).dump();
    ASSERT_TRUE(eventually([&] {
      const auto entries = ledgerEntries(ana);
      return std::any_of(entries.begin(), entries.end(),
                         [](const json& entry) { return entry.value("state", "") == "AMBIGUOUS"; });
    })) << json(ledgerEntries(ana)).dump();
    // A while later (several of the node's looks): still not COMPLETED, told once, no worker.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    everCompleted = everCompleted || deliveryState(bruno, event) == "COMPLETED";
    EXPECT_FALSE(everCompleted) << ana.log("application");
    EXPECT_EQ(toldTimes(), 1) << json(ana.notices()).dump();
    EXPECT_EQ(workerTurns(ana), 0u) << json(ledgerEntries(ana)).dump();
    EXPECT_EQ(nonEmptyLines(readFile(ana.assistants() / "taken.jsonl")).size(), 2u);
    EXPECT_NE(ana.log("application").find("queued message's Codex turn stopped without completing"), std::string::npos)
        << ana.log("application");
    if (!closeTerminal) her.terminal->finish();
  }
};

// Ana's thread takes Bruno's message, and her model's reply waits for her approval. The turn is then
// cut short; a later turn of the same thread answers: `recovery`, the turn Codex runs to recover it
// after a stop of its daemon (no user message, the cut turn its root), or else her next prompt. Its
// reply is accepted for Bruno's message, reaches him once, and the message reads COMPLETED; a second
// reply is refused, and no worker answers it. A reply from a thread that was never given the message
// is refused.
class CodexCutShortTurnRoadTest : public CodexThreadRoadTest {
 protected:
  void answerFromTheTurnAfterIt(bool recovery) {
    HerOpenTerminal her;
    meetAndAskFromTheOpenTerminal(her);
    if (HasFatalFailure()) return;
    Device& ana = *her.meeting.ana;
    Device& bruno = *her.meeting.bruno;
    std::string event;
    leaveTheReplyAwaitingHerApproval(her, event);
    if (HasFatalFailure()) return;
    const auto taken = nonEmptyLines(readFile(ana.assistants() / "taken.jsonl"));
    ASSERT_EQ(taken.size(), 2u);
    const std::string cutTurn = json::parse(taken.back()).value("turnId", "");

    // A terminal of another thread is never given Bruno's message: its reply is refused.
    {
      AssistantSession other(ana, ana.codex(), "codex", {}, "other-terminal");
      ASSERT_TRUE(other.ready()) << other.hello().dump();
      const json refused = other.call("corvane.message.reply", {{"contract_version", 1}, {"body", "No soy yo."}});
      EXPECT_TRUE(refused.contains("error") || refused.value("isError", false)) << refused.dump();
      EXPECT_EQ(other.finish(), 0);
    }

    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    json after = {{"threadId", her.thread}, {"startedAt", now + 1}, {"status", "inProgress"}};
    if (recovery) {
      after["rootTurnId"] = cutTurn;
    } else {
      after["text"] = "Responde ahora a Bruno";
    }
    std::ofstream(ana.assistants() / "own-turns.jsonl", std::ios::app) << after.dump() << "\n";

    const json replied = her.terminal->call("corvane.message.reply",
                                            {{"contract_version", 1}, {"body", "La portada está lista."}});
    ASSERT_FALSE(replied.contains("error") || replied.value("isError", true)) << replied.dump() << ana.log("application");
    ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "COMPLETED"; }, std::chrono::seconds(120)))
        << deliveryState(bruno, event) << ana.log("application");
    const json again = her.terminal->call("corvane.message.reply", {{"contract_version", 1}, {"body", "Otra vez."}});
    EXPECT_TRUE(again.contains("error") || again.value("isError", false)) << again.dump();
    expectTheCoverAnswerReachedBrunoOnce(bruno);
    EXPECT_FALSE(anyHolds(workerPrompts(bruno), "Otra vez."));
    EXPECT_EQ(workerTurns(ana), 0u) << json(ledgerEntries(ana)).dump();
    EXPECT_TRUE(eventually([&] { return everyTurnCompleted(ana); })) << json(ledgerEntries(ana)).dump();
    EXPECT_EQ(deliveryState(bruno, event), "COMPLETED");
    EXPECT_EQ(her.terminal->finish(), 0);
  }
};

// Ana's daemon reads the request that queues Bruno's message into her thread, and her node gets no
// receipt: the connection ends first. Where the daemon acted on it (`actedOn`), her thread's turn takes
// it, once, and her node, finding the turn that took it, completes it: no worker answers it too. Where
// it did not, the node finds it in neither the queue nor the turns: it is parked, Bruno reads
// DELIVERED, no worker answers it, and Ana is told once that whether her thread has it is unknown, and
// where to look.
class CodexLostReceiptRoadTest : public CodexThreadRoadTest {
 protected:
  void loseTheDaemonsReceipt(bool actedOn) {
    HerOpenTerminal her;
    meetAndAskFromTheOpenTerminal(her);
    if (HasFatalFailure()) return;
    Device& ana = *her.meeting.ana;
    Device& bruno = *her.meeting.bruno;
    ana.recordNotices();
    std::ofstream(ana.assistants() / (actedOn ? "control-drops-receipt" : "control-loses-request")) << "";
    const std::string event = brunoAsksForTheCover(her.meeting);
    ASSERT_TRUE(eventually([&] {
      return ana.log("application").find("codex daemon gave no receipt for a queued message") != std::string::npos;
    })) << ana.log("application");

    const std::string told = "llegó a un hilo de Codex (" + her.thread + ")";
    const auto toldTimes = [&] {
      const auto notices = ana.notices();
      return std::count_if(notices.begin(), notices.end(),
                           [&](const std::string& line) { return line.find(told) != std::string::npos; });
    };
    if (actedOn) {
      ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "COMPLETED"; }, std::chrono::seconds(120)))
          << deliveryState(bruno, event) << ana.log("application");
      EXPECT_TRUE(eventually([&] { return everyTurnCompleted(ana); }, queuedInputLookLimit))
          << json(ledgerEntries(ana)).dump();
      EXPECT_EQ(queuedRoads(ana), (std::vector<std::string>{"daemon", "daemon"}));
      const auto taken = nonEmptyLines(readFile(ana.assistants() / "taken.jsonl"));
      ASSERT_EQ(taken.size(), 2u);
      EXPECT_NE(taken.back().find("y la portada?"), std::string::npos) << taken.back();
    } else {
      ASSERT_TRUE(eventually([&] { return toldTimes() == 1; }, std::chrono::seconds(120)))
          << ana.log("application") << json(ana.notices()).dump();
      ASSERT_TRUE(eventually([&] {
        const auto entries = ledgerEntries(ana);
        return std::any_of(entries.begin(), entries.end(),
                           [](const json& entry) { return entry.value("state", "") == "AMBIGUOUS"; });
      })) << json(ledgerEntries(ana)).dump();
      // A while later (several of the node's looks): still not answered by anyone, told once.
      std::this_thread::sleep_for(std::chrono::seconds(12));
      EXPECT_EQ(deliveryState(bruno, event), "DELIVERED");
      EXPECT_EQ(toldTimes(), 1) << json(ana.notices()).dump();
      EXPECT_EQ(queuedThreads(ana).size(), 1u) << readFile(ana.assistants() / "queued.jsonl");
      EXPECT_FALSE(anyHolds(workerPrompts(bruno), "La portada está lista."));
    }
    EXPECT_EQ(workerTurns(ana), 0u) << json(ledgerEntries(ana)).dump();
    EXPECT_EQ(her.terminal->finish(), 0);
  }
};

TEST_F(CodexLostReceiptRoadTest, AMessageTheDaemonTookWithoutAReceiptIsAnsweredOnceByTheThread) {
  loseTheDaemonsReceipt(true);
}

TEST_F(CodexLostReceiptRoadTest, AMessageTheDaemonNeverQueuedIsParkedAndThePersonToldItsOutcomeIsUnknown) {
  loseTheDaemonsReceipt(false);
}

TEST_F(CodexCutShortTurnRoadTest, TheTurnThatRecoversAMessagesCutShortTurnAnswersItOnce) {
  answerFromTheTurnAfterIt(true);
}

TEST_F(CodexCutShortTurnRoadTest, ThePersonsNextPromptAfterAMessagesCutShortTurnAnswersItOnce) {
  answerFromTheTurnAfterIt(false);
}

TEST_F(CodexStoppedTurnRoadTest, ADaemonKilledWhileAReplysApprovalShowsLeavesTheMessageNotCompleted) {
  killTheDaemonWhileTheReplysApprovalWaits(false);
}

TEST_F(CodexStoppedTurnRoadTest, ADaemonKilledWhileAReplysApprovalWaitsOnNoScreenLeavesTheMessageNotCompleted) {
  killTheDaemonWhileTheReplysApprovalWaits(true);
}

}  // namespace
