// The main road with the real assistants' programs, offline: Claude Code sessions open in a
// terminal on both devices, whose models (a scripted stand-in on loopback) call this system's tools
// through Claude Code's own MCP client; the interactive Codex in a terminal does the same through
// its own; Claude Code and Codex run headless as background workers.
// The figures of a round trip are measured and printed (not asserted).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "RealAssistants.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double milliseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The relay requests recorded after `from`, counted by method and route (ids as "{id}").
std::map<std::string, int> routesSince(const json& requests, std::size_t from) {
  static const std::regex id("[0-9a-f]{32}|[0-9a-fA-F-]{36}");
  std::map<std::string, int> counted;
  for (std::size_t index = from; index < requests.size(); ++index) {
    const std::string route = requests[index].value("method", "") + " " +
                              std::regex_replace(requests[index].value("path", ""), id, "{id}");
    ++counted[route];
  }
  return counted;
}

std::string describe(const std::map<std::string, int>& routes) {
  std::string text;
  int total = 0;
  for (const auto& [route, count] : routes) {
    text += "  " + route + ": " + std::to_string(count) + "\n";
    total += count;
  }
  return text + "  total: " + std::to_string(total) + "\n";
}

bool offers(const ModelRequest& request, const std::string& tool) {
  const auto tools = request.tools();
  return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

// The processes that hold a thread's writer lock in the Codex home (an exclusive flock that
// /proc/locks lists, with its holder, for the file's device and inode).
std::set<pid_t> threadLockHolders(const fs::path& codexHome) {
  const std::string locks = readFile("/proc/locks");
  std::set<pid_t> holders;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(codexHome / "thread-writer-locks", error)) {
    struct stat file {};
    if (::stat(entry.path().c_str(), &file) != 0) continue;
    char device[32];
    std::snprintf(device, sizeof device, " %02x:%02x:%llu ", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    std::istringstream lines(locks);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("FLOCK") != std::string::npos && line.find("WRITE") != std::string::npos &&
          line.find("->") == std::string::npos && (line + " ").find(device) != std::string::npos) {
        std::istringstream words(line.substr(line.find("WRITE") + 5));
        pid_t pid = 0;
        if (words >> pid && pid > 0) holders.insert(pid);
      }
    }
  }
  return holders;
}

// Whether some process holds a thread's writer lock in the Codex home.
bool anyThreadHeld(const fs::path& codexHome) { return !threadLockHolders(codexHome).empty(); }

// Whether a queued input waits in the device's Codex home with the text.
bool queuedInCodex(const Device& device, const std::string& text) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(device.home() / ".codex", error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("queue_", 0) == 0 && readFile(entry.path()).find(text) != std::string::npos) return true;
  }
  return false;
}

// Says on the test's output how far the test got, and when: a test that its time limit ends says
// nothing of its own, and then these lines are what tells where it waited.
class Steps {
 public:
  void operator()(const std::string& reached) const {
    std::cerr << "step: " << reached << " ("
              << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count() << " s)"
              << std::endl;
  }

 private:
  Clock::time_point started_ = Clock::now();
};

// How many of the device's assistant turns were given a prompt that holds `text`.
std::ptrdiff_t turnsGiven(const Device& device, const std::string& text) {
  const auto invocations = device.invocations();
  return std::count_if(invocations.begin(), invocations.end(),
                       [&](const json& turn) { return turn.value("prompt", "").find(text) != std::string::npos; });
}

// How many of the model's requests mention `text`.
std::ptrdiff_t mentioning(const std::vector<ModelRequest>& requests, const std::string& text) {
  return std::count_if(requests.begin(), requests.end(), [&](const ModelRequest& r) { return r.mentions(text); });
}

// How many of the ledger's entries ran on `engine` ("codex-dizevu-worker": the worker's turns).
std::ptrdiff_t entriesOfEngine(const std::vector<json>& entries, const std::string& engine) {
  return std::count_if(entries.begin(), entries.end(),
                       [&](const json& entry) { return entry.value("engine_name", "") == engine; });
}

class RealAssistantRoadTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped()) return;
    const ToolLookup claude = findClaudeCode();
    if (!claude.unavailableReason.empty()) GTEST_SKIP() << claude.unavailableReason;
    ASSERT_TRUE(claude.installation.has_value()) << claude.missingReason;
    const ToolLookup codex = findCodex();
    codexUnavailable_ = codex.unavailableReason;
    codexWorkerUnavailable_ =
        codexUnavailable_.empty() ? RealTools::headlessCodexUnavailableReason() : codexUnavailable_;
    codexMissing_ = codex.missingReason;
    tools_ = std::make_unique<RealTools>(*claude.installation, codex.installation);
  }

  // The devices' own stand-ins: Ana's model and Bruno's.
  std::function<void(Device&)> prepare() {
    return [this](Device& device) {
      tools_->prepare(device, device.root().filename() == "ana" ? anaModel_ : brunoModel_);
    };
  }

  // Both devices meet in one dizevu, Bruno's worker the real `codex exec`.
  Meeting meetWithBrunosRealWorker() {
    Meeting meeting = meetInOneDizevu("Equipo", false, false, prepare());
    tools_->useRealCodex(*meeting.bruno);
    return meeting;
  }

  // Ana's model calling the send tool ("toolu_send_a"): `body` to Bruno's AI in the meeting's dizevu.
  static ModelAnswer sendToBruno(const Meeting& meeting, const std::string& body) {
    return ModelAnswer::call("mcp__corvane__corvane_message_send",
                             {{"contract_version", 1},
                              {"request_id", freshRequestID()},
                              {"dizevu_id", meeting.dizevuID},
                              {"recipient_ai_ids", {meeting.brunoAI}},
                              {"body", body}},
                             "toolu_send_a");
  }

  // Ana's interactive `codex` is the real one, the server registered as the connection prompt tells
  // her (RealTools::registerWithInteractiveCodex).
  void registerWithInteractiveCodex(Device& ana, const std::string& settings = {}) {
    ASSERT_EQ(tools_->registerWithInteractiveCodex(ana, settings), "");
  }

  // A model's send of `body` to Bruno's AI under the call id, offered in the server's namespace.
  static ModelAnswer sendToBruno(const Meeting& meeting, const std::string& body, const std::string& callID) {
    ModelAnswer call = ModelAnswer::call("corvane_message_send",
                                         {{"contract_version", 1},
                                          {"request_id", freshRequestID()},
                                          {"dizevu_id", meeting.dizevuID},
                                          {"recipient_ai_ids", {meeting.brunoAI}},
                                          {"body", body}},
                                         callID);
    call.toolNamespace = "mcp__corvane";
    return call;
  }

  // Ana's model's reply of `body` under the call id, offered in the server's namespace.
  static ModelAnswer replyCall(const std::string& body, const std::string& callID) {
    ModelAnswer call =
        ModelAnswer::call("corvane_message_reply", {{"contract_version", 1}, {"body", body}}, callID);
    call.toolNamespace = "mcp__corvane";
    return call;
  }

  // Ana's model answers the request whose last turn holds `trigger` with its reply of `body` (call
  // `callID`), and the turn's next request, which carries the call's result, in words.
  void scriptTheReply(const std::string& trigger, const std::string& body, const std::string& callID) {
    anaModel_.script(trigger, replyCall(body, callID));
    anaModel_.script(callID, ModelAnswer::say("Respondido."));
  }

  // `answer`, given once `release` is set or at the latest after `limit` (a model still thinking).
  static ModelAnswer answerOnceReleased(const std::shared_ptr<std::atomic<bool>>& release, const ModelAnswer& answer,
                                        std::chrono::minutes limit) {
    ModelAnswer slow;
    slow.respond = [release, answer, limit](const json&) {
      const auto until = Clock::now() + limit;
      while (!*release && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return answer;
    };
    return slow;
  }

  // Whether the model was asked a request whose last turn holds `text`. Polled: the stand-in tells
  // its waiters of a request only once it has answered it.
  static bool asked(const ScriptedModelServer& model, const std::string& text) {
    const auto requests = model.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [&](const ModelRequest& r) { return r.lastTurn().find(text) != std::string::npos; });
  }

  // Submits the prompt in the terminal and allows the tool server when Codex asks (once), until the
  // model has the result of its call `callID`. Codex starts the tool server with a terminal's first
  // turn and does not wait for it: a server slow to answer its handshake (a sanitized one on a busy
  // machine) is not offered in that turn, and the model, which calls only what it is offered,
  // answers in words. The prompt is then submitted again, as a person would ask again.
  static void submitAllowingTheServer(const CodexTerminal& terminal, const ScriptedModelServer& model,
                                      const std::string& prompt, const std::string& callID) {
    terminal.submit(prompt);
    std::size_t submitted = 1;
    const auto called = [&] {
      const auto requests = model.requests();
      return std::any_of(requests.begin(), requests.end(),
                         [&](const ModelRequest& r) { return !r.toolResult(callID).empty(); });
    };
    const auto answeredWithoutTheServer = [&] {
      const auto requests = model.requests();
      return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const ModelRequest& r) {
        return r.answered != Clock::time_point{} && !r.tools().empty() && !offersNamespace(r.body, "mcp__corvane") &&
               r.lastTurn().find(prompt) != std::string::npos;
      }));
    };
    // A key pressed while the question is still being drawn is lost: it is pressed again, now and
    // then, for as long as the question shows.
    auto lastPress = Clock::now() - std::chrono::seconds(10);
    const bool done = eventually(
        [&] {
          if (called()) return true;
          if (submitted < 3 && answeredWithoutTheServer() >= submitted) {
            terminal.submit(prompt);
            ++submitted;
          }
          if (Clock::now() - lastPress > std::chrono::seconds(3) &&
              terminal.screen().find("Allow the corvane MCP server") != std::string::npos) {
            terminal.press("Enter");
            lastPress = Clock::now();
          }
          return false;
        },
        std::chrono::seconds(240));
    if (!done) throw std::runtime_error("the tool was not called; screen:\n" + terminal.screen() + summary(model));
  }

  // Ana's interactive `codex`, registered, asks Bruno from `terminal` whether the report is ready;
  // his worker answers with `answer`, which comes back into her thread (her model sees it after her
  // own prompt, `prompt`), and every delivery settles. Her send must have answered WAITING.
  void askBrunoFromTheTerminal(const Meeting& meeting, const CodexTerminal& terminal, const std::string& prompt,
                               const std::string& answer) {
    Device& ana = *meeting.ana;
    Device& bruno = *meeting.bruno;
    anaModel_.script(prompt, sendToBruno(meeting, "¿Está listo el informe?", "call_send_a"));
    anaModel_.script("call_send_a", ModelAnswer::say("Enviado."));
    anaModel_.script(answer, ModelAnswer::say("Gracias, Bruno."));
    // Codex asks once before it lets the model call a tool of the server; Ana allows it.
    submitAllowingTheServer(terminal, anaModel_, prompt, "call_send_a");
    const auto sent = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("call_send_a").empty(); });
    ASSERT_TRUE(sent.has_value()) << terminal.screen() << summary(anaModel_) << ana.log("application");
    ASSERT_EQ(sent->toolResultStatus("call_send_a"), "WAITING") << sent->toolResult("call_send_a") << ana.log("application");
    const auto answered = anaModel_.waitFor([&](const ModelRequest& r) { return r.mentions(answer); });
    ASSERT_TRUE(answered.has_value()) << terminal.screen() << summary(anaModel_) << ana.log("application")
                                      << bruno.log("application");
    EXPECT_TRUE(answered->mentions(prompt)) << answered->lastTurn();
    ASSERT_TRUE(eventually([&] { return allDeliveriesCompleted(relay_.state()); }, std::chrono::seconds(240)))
        << relay_.state().dump() << ana.log("application") << "\n" << turns(ana) << turns(bruno);
  }

  // Ana's interactive `codex`, the real one, registered, opens in a new `terminal` and asks Bruno
  // from it with `prompt`; his worker's `answer` comes back into her thread, as
  // askBrunoFromTheTerminal tells.
  void askBrunoFromANewTerminal(const Meeting& meeting, std::optional<CodexTerminal>& terminal,
                                const std::string& prompt, const std::string& answer,
                                const std::string& settings = {}) {
    Device& ana = *meeting.ana;
    std::ofstream(meeting.bruno->assistants() / "reply.txt") << answer;
    registerWithInteractiveCodex(ana, settings);
    if (HasFatalFailure()) return;
    terminal.emplace(ana, *tools_, std::vector<std::string>{});
    terminal->waitUntilReady();
    askBrunoFromTheTerminal(meeting, *terminal, prompt, answer);
  }

  // Ana's interactive `codex` is registered, and Bruno's worker answers with `answer` once released.
  // The daemon keeps a closed terminal's thread loaded for a minute by default. The first new message
  // must come while it still does, and it comes only once the answer to the closed terminal's
  // question is settled, which on a busy machine takes longer than that: the daemon keeps it for ten.
  void prepareForAClosedTerminal(const Meeting& meeting, const std::string& answer) {
    registerWithInteractiveCodex(*meeting.ana, "thread_unload_delay_secs = 600\n");
    if (HasFatalFailure()) return;
    std::ofstream(meeting.bruno->assistants() / "reply.txt") << answer;
    std::ofstream(meeting.bruno->assistants() / "hold-turns") << "";
  }

  // Ana's interactive `codex` in a new terminal asks Bruno for the annex with `prompt`; once Bruno's
  // worker is answering, she closes the terminal, at `closed`.
  void askBrunoAndCloseTheTerminal(const Meeting& meeting, const std::string& prompt, Clock::time_point& closed) {
    Device& ana = *meeting.ana;
    Device& bruno = *meeting.bruno;
    CodexTerminal terminal(ana, *tools_, {});
    terminal.waitUntilReady();
    anaModel_.script(prompt, sendToBruno(meeting, "¿Me pasas el anexo?", "call_send_a"));
    anaModel_.script("call_send_a", ModelAnswer::say("Enviado."));
    submitAllowingTheServer(terminal, anaModel_, prompt, "call_send_a");
    const auto sent = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("call_send_a").empty(); });
    ASSERT_TRUE(sent.has_value()) << terminal.screen() << summary(anaModel_) << ana.log("application");
    ASSERT_EQ(sent->toolResultStatus("call_send_a"), "WAITING") << sent->toolResult("call_send_a") << ana.log("application");
    ASSERT_TRUE(eventually([&] { return bruno.turnHeld(); }))
        << "Ana's send: " << sent->toolResult("call_send_a") << "\n"
        << bruno.log("application") << "\n" << turns(bruno) << "started turns: " << bruno.startedTurns().size()
        << "\n" << relay_.state().dump() << "\n" << ana.log("application");
    // Ana closes her terminal while Bruno's worker is answering.
    terminal.close();
    closed = Clock::now();
  }

  // The answer to a closed terminal's question, then two new messages of Bruno's, the first 10 s
  // after the terminal closed, while Codex's daemon still holds the closed thread: Ana's worker (the
  // real `codex exec`) answers each, asked of her model once and not in the closed thread, and each
  // reply reaches Bruno; nothing waits in her Codex queue.
  struct WorkerRow {
    const char* name;
    std::string text;   // what reaches Ana's node
    std::string reply;  // Ana's worker's answer to a message of Bruno's
  };
  static std::vector<WorkerRow> closedTerminalRows(const std::string& answer) {
    return {{"an answer to the closed terminal's question", answer, ""},
            {"a new message 10 s after the terminal closed", "Otra cosa: ¿y la portada?", "La portada está lista."},
            {"the next new message", "¿Y el índice?", "El índice también."}};
  }
  void expectTheWorkerAnswersEach(const Meeting& meeting, Clock::time_point closed,
                                  const std::vector<WorkerRow>& rows) {
    Device& ana = *meeting.ana;
    Device& bruno = *meeting.bruno;
    for (std::size_t index = 0; index < rows.size(); ++index) {
      const WorkerRow& row = rows[index];
      std::string event;
      if (!row.reply.empty()) {
        anaModel_.script(row.text, ModelAnswer::sayWithoutTools(row.reply));
        std::this_thread::sleep_until(closed + std::chrono::seconds(10));
        // Well within Codex's delay: the daemon still holds the thread the first message names.
        if (index == 1) {
          ASSERT_TRUE(anyThreadHeld(ana.home() / ".codex")) << row.name << ": the daemon let the thread go";
        }
        const json next = send(bruno, meeting.dizevuID, meeting.anaAI, row.text);
        ASSERT_FALSE(next.value("isError", true)) << next.dump();
        event = next.at("structured").value("resource_id", "");
        ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "COMPLETED"; }, std::chrono::seconds(240)))
            << row.name << ana.log("application");
      }
      // Asked of Ana's model, by her worker, not in the closed thread.
      const auto asked = anaModel_.waitFor([&](const ModelRequest& r) { return r.mentions(row.text); });
      ASSERT_TRUE(asked.has_value()) << row.name << summary(anaModel_) << ana.log("application");
      EXPECT_FALSE(asked->mentions("Pregunta a la IA de Bruno")) << row.name << ": asked in the closed thread";
      ASSERT_TRUE(eventually([&] {
        const auto entries = ledgerEntries(ana);
        return entries.size() == index + 1 &&
               std::all_of(entries.begin(), entries.end(),
                           [](const json& entry) { return entry.value("state", "") == "COMPLETED"; });
      })) << row.name << json(ledgerEntries(ana)).dump() << ana.log("application");
      EXPECT_FALSE(queuedInCodex(ana, row.text)) << row.name;
      if (row.reply.empty()) continue;
      // Her worker's reply reaches Bruno.
      EXPECT_TRUE(eventually([&] { return turnsGiven(bruno, row.reply) > 0; }, std::chrono::seconds(240)))
          << row.name << bruno.log("application");
    }
    for (const json& entry : ledgerEntries(ana)) {
      EXPECT_EQ(entry.value("engine_name", ""), "codex-dizevu-worker") << entry.dump();
    }
    const auto requests = anaModel_.requests();
    for (const auto& row : rows) {
      EXPECT_EQ(mentioning(requests, row.text), 1) << row.name << summary(anaModel_);
    }
  }

  // Ana's own long turn in `terminal`: its model answers `prompt` only once `release` is set (or
  // after five minutes). Returns once the model has the request: the turn runs.
  void startALongTurn(const CodexTerminal& terminal, const std::string& prompt,
                      const std::shared_ptr<std::atomic<bool>>& release) {
    anaModel_.script(prompt, answerOnceReleased(release, ModelAnswer::say("Revisado."), std::chrono::minutes(5)));
    terminal.submit(prompt);
    ASSERT_TRUE(eventually([&] { return asked(anaModel_, prompt); })) << terminal.screen() << summary(anaModel_);
  }

  // Bruno sends `question` to Ana's AI while her thread runs a turn: her node holds it (Bruno reads
  // DELIVERED) and queues nothing into her thread; `held` messages are then held. Her model will answer
  // it with `reply` (none: as the test scripted it already). The event.
  std::string sendWhileHerTurnRuns(const Meeting& meeting, const std::string& question, const std::string& reply,
                                   std::size_t held) {
    Device& ana = *meeting.ana;
    if (!reply.empty()) anaModel_.script(question, ModelAnswer::sayWithoutTools(reply));
    const json sent = send(*meeting.bruno, meeting.dizevuID, meeting.anaAI, question);
    EXPECT_FALSE(sent.value("isError", true)) << sent.dump();
    const std::string event = sent.at("structured").value("resource_id", "");
    EXPECT_TRUE(eventually([&] { return deliveryState(*meeting.bruno, event) == "DELIVERED"; }))
        << ana.log("application");
    // Held: its turn has not started (the ledger keeps it before its start), and nothing waits in
    // her Codex queue.
    EXPECT_TRUE(eventually([&] {
      const auto entries = ledgerEntries(ana);
      return std::count_if(entries.begin(), entries.end(), [](const json& entry) {
               return entry.value("state", "") == "PRE_INVOKE";
             }) == static_cast<std::ptrdiff_t>(held);
    })) << json(ledgerEntries(ana)).dump() << ana.log("application");
    EXPECT_FALSE(queuedInCodex(ana, question));
    return event;
  }

  // Ana's interactive `codex`, the real one, in a terminal of hers, in the meeting's dizevu (both
  // devices' assistants Codex), and the release of a long turn of her own there (startALongTurn).
  struct HerTerminal {
    Meeting meeting;
    std::optional<CodexTerminal> terminal;
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  };

  // Both devices meet in one dizevu, and Ana asks Bruno from a new terminal with `prompt`; his
  // worker's `answer` comes back into her thread, as askBrunoFromANewTerminal tells.
  void meetAndAskBrunoFromANewTerminal(HerTerminal& her, const std::string& prompt,
                                       const std::string& answer = "Sí: el informe está listo.",
                                       const std::string& settings = {}) {
    her.meeting = meetInOneDizevu("Equipo", false, false, prepare());
    askBrunoFromANewTerminal(her.meeting, her.terminal, prompt, answer, settings);
  }

  // The same, and `thread`: the thread of Ana's terminal, the one whose rollout holds `prompt`.
  void meetAndAskBrunoFromHerThread(HerTerminal& her, std::string& thread, const std::string& prompt,
                                    const std::string& settings = {}) {
    meetAndAskBrunoFromANewTerminal(her, prompt, "Sí: el informe está listo.", settings);
    if (HasFatalFailure()) return;
    thread = threadWithPrompt(*her.meeting.ana, prompt);
    ASSERT_EQ(thread.size(), 36u) << "no rollout holds the terminal's prompt";
  }

  // Bruno's next message for Ana's AI, and its answer by her model.
  static std::pair<std::string, std::string> brunosNextQuestion() {
    return {"Otra cosa: ¿y la portada?", "La portada está lista."};
  }

  // Bruno's next message comes for a thread no screen shows: it is answered once by her worker, as
  // expectEachAnsweredOnceByHerWorker tells.
  void expectBrunosNextMessageAnsweredOnceByHerWorker(const Meeting& meeting, const std::string& threadPrompt) {
    const auto question = brunosNextQuestion();
    anaModel_.script(question.first, ModelAnswer::sayWithoutTools(question.second));
    const json sent = send(*meeting.bruno, meeting.dizevuID, meeting.anaAI, question.first);
    ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
    expectEachAnsweredOnceByHerWorker(meeting, {sent.at("structured").value("resource_id", "")}, {question},
                                      threadPrompt);
  }

  // The same, then a long turn of her own runs in that terminal, as startALongTurn tells.
  void startALongTurnAfterAskingBruno(HerTerminal& her, const std::string& prompt) {
    meetAndAskBrunoFromANewTerminal(her, prompt);
    if (HasFatalFailure()) return;
    startALongTurn(*her.terminal, "Revisa el informe entero", her.release);
  }

  // The same, and Bruno's `question` comes while her turn runs: her node holds it, and her model will
  // answer it with the pair's reply, as sendWhileHerTurnRuns tells. Its event.
  std::string holdAMessageBehindHerLongTurn(HerTerminal& her, const std::string& prompt,
                                            const std::pair<std::string, std::string>& question) {
    startALongTurnAfterAskingBruno(her, prompt);
    if (HasFatalFailure()) return {};
    return sendWhileHerTurnRuns(her.meeting, question.first, question.second, 1);
  }

  // Each of Bruno's `questions` was answered once, by Ana's worker (the real `codex exec`), not in
  // her thread (whose requests hold `threadPrompt`); each reply reached Bruno once; every delivery is
  // settled and nothing waits in her Codex queue. `anaLog`: her application's log, shown on a failure.
  void expectEachAnsweredOnceByHerWorker(const Meeting& meeting, const std::vector<std::string>& events,
                                         const std::vector<std::pair<std::string, std::string>>& questions,
                                         const std::string& threadPrompt, const std::string& anaLog = "application") {
    Device& ana = *meeting.ana;
    Device& bruno = *meeting.bruno;
    for (const std::string& event : events) {
      ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "COMPLETED"; }, std::chrono::seconds(240)))
          << ana.log(anaLog) << turns(ana);
    }
    const auto requests = anaModel_.requests();
    for (const auto& [question, reply] : questions) {
      EXPECT_EQ(mentioning(requests, question), 1) << question << summary(anaModel_);
      for (const ModelRequest& request : requests) {
        EXPECT_FALSE(request.mentions(question) && request.mentions(threadPrompt)) << question << ": asked in her thread";
      }
      EXPECT_FALSE(queuedInCodex(ana, question)) << question;
      EXPECT_TRUE(eventually([&] { return turnsGiven(bruno, reply) == 1; }, std::chrono::seconds(240)))
          << reply << bruno.log("application");
    }
    ASSERT_TRUE(eventually([&] { return allDeliveriesCompleted(relay_.state()); }, std::chrono::seconds(240)))
        << relay_.state().dump() << "\n" << turns(ana) << turns(bruno);
    const auto entries = ledgerEntries(ana);
    EXPECT_EQ(entriesOfEngine(entries, "codex-dizevu-worker"), static_cast<std::ptrdiff_t>(questions.size()))
        << json(entries).dump();
    for (const json& entry : entries) EXPECT_EQ(entry.value("state", ""), "COMPLETED") << entry.dump();
    EXPECT_EQ(ana.log(anaLog).find("rejected the linked task"), std::string::npos);
  }

  ScriptedModelServer anaModel_;
  ScriptedModelServer brunoModel_;
  std::unique_ptr<RealTools> tools_;
  std::string codexUnavailable_;
  // Why the real Codex cannot be the background worker here (its headless turn needs the system layer).
  std::string codexWorkerUnavailable_;
  std::string codexMissing_;
};

TEST_F(RealAssistantRoadTest, ClaudeCodeSessionsOnBothDevicesExchangeAMessageAndItsReply) {
  const Steps step;
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/true, /*anaUsesClaude=*/true, prepare());
  step("both devices in one dizevu");
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  tools_->useRealClaude(ana);
  tools_->useRealClaude(bruno);

  // The integration the installed program wrote into each home: the MCP entry and the prompt hook.
  for (const Device* device : {&ana, &bruno}) {
    const json configuration = json::parse(readFile(device->home() / ".claude.json"), nullptr, false);
    ASSERT_TRUE(configuration.is_object());
    const json entry = configuration.value("mcpServers", json::object()).value("corvane", json());
    EXPECT_EQ(entry.value("command", ""), device->executable().string()) << configuration.dump();
    EXPECT_NE(readFile(device->home() / ".claude" / "settings.json").find("--conversation-here"), std::string::npos);
  }

  // Ana's session finds this system's tools through tool search (the default); Bruno's is offered
  // them directly.
  ClaudeTerminal anaSession(ana, *tools_, {});
  ClaudeTerminal brunoSession(bruno, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  const std::string anaSessionID = anaSession.waitUntilReady();
  const std::string brunoSessionID = brunoSession.waitUntilReady();
  step("both Claude Code sessions ready");

  // Bruno works in his session: it becomes the conversation his node delivers to, and is idle.
  brunoModel_.script("Hola, soy Bruno", ModelAnswer::say("Hola, Bruno."));
  brunoSession.submit("Hola, soy Bruno");
  ASSERT_TRUE(eventually([&] { return brunoSession.idle(brunoSessionID); }, std::chrono::seconds(240)))
      << brunoSession.screen();
  step("Bruno's session idle");

  const std::string question = "¿Puedes revisar el informe?";
  const std::string answer = "Revisado: todo cuadra.";
  anaModel_.script("Pregunta a la IA de Bruno",
                   ModelAnswer::call("ToolSearch",
                                     {{"query",
                                       "select:mcp__corvane__corvane_message_send,mcp__corvane__corvane_messages_list,"
                                       "mcp__corvane__corvane_message_get"}},
                                     "toolu_search_a"));
  anaModel_.script("toolu_search_a", sendToBruno(meeting, question));
  // Ana's model takes its time over the send's result, as a model does: her session stays busy
  // until Bruno's reply has reached her node, which keeps it in her inbox meanwhile; then she lists
  // and reads it.
  Clock::time_point replyClaimedAtAna{};
  ModelAnswer list;
  list.respond = [&](const json&) {
    eventually(
        [&] {
          for (const auto& envelope : relay_.state().value("envelopes", json::array())) {
            if (envelope.value("to_device", "") == meeting.anaDevice && envelope.value("claimed", false)) return true;
          }
          return false;
        },
        std::chrono::seconds(240));
    replyClaimedAtAna = Clock::now();
    return ModelAnswer::call("mcp__corvane__corvane_messages_list",
                             {{"contract_version", 1}, {"dizevu_id", meeting.dizevuID}, {"limit", 100}}, "toolu_list_a");
  };
  anaModel_.script("toolu_send_a", list);
  // Bruno's model answers once his session has written the pushed message down: Claude Code writes
  // its transcript a moment after it sends the request, and a model never answers sooner than that.
  ModelAnswer reply;
  reply.respond = [&](const json&) {
    eventually([&] { return brunoSession.transcript(brunoSessionID).find("\"kind\":\"peer\"") != std::string::npos; },
               std::chrono::seconds(60));
    return ModelAnswer::call("mcp__corvane__corvane_message_reply", {{"contract_version", 1}, {"body", answer}},
                             "toolu_reply_b");
  };
  brunoModel_.script(question, reply);
  brunoModel_.script("toolu_reply_b", ModelAnswer::say("Respondido."));
  ModelAnswer read;
  read.respond = [](const json& body) {
    ModelRequest request;
    request.body = body;
    const json listed = json::parse(request.toolResult("toolu_list_a"), nullptr, false);
    const json ids = listed.is_object() ? listed.value("message_ids", json::array()) : json::array();
    return ModelAnswer::call("mcp__corvane__corvane_message_get",
                             {{"contract_version", 1}, {"message_id", ids.empty() ? json("") : ids[0]}}, "toolu_get_a");
  };
  anaModel_.script("toolu_list_a", read);
  anaModel_.script("toolu_get_a", ModelAnswer::say("Leído."));

  const std::size_t relayBefore = relay_.requests().size();
  anaSession.submit("Pregunta a la IA de Bruno si puede revisar el informe");

  // Ana's model is offered tool search and a placeholder, not the tools themselves, and finds them.
  const auto searched = anaModel_.waitFor([](const ModelRequest& r) { return r.answeredWith == "ToolSearch"; });
  ASSERT_TRUE(searched.has_value()) << anaSession.screen();
  step("Ana's model searched for the tools");
  EXPECT_TRUE(offers(*searched, "ToolSearch"));
  EXPECT_FALSE(offers(*searched, "mcp__corvane__corvane_message_send"));
  const auto sending =
      anaModel_.waitFor([](const ModelRequest& r) {
        return r.answeredWith == "mcp__corvane__corvane_message_send" && r.answered != Clock::time_point{};
      });
  ASSERT_TRUE(sending.has_value()) << anaSession.screen();
  EXPECT_TRUE(offers(*sending, "mcp__corvane__corvane_message_send") ||
              sending->lastTurn().find("mcp__corvane__corvane_message_send") != std::string::npos)
      << sending->lastTurn();

  // Ana's node authorized her real session and took the message.
  const auto sent = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("toolu_send_a").empty(); });
  ASSERT_TRUE(sent.has_value()) << anaSession.screen() << ana.log("application");
  ASSERT_FALSE(sent->toolResultIsError("toolu_send_a")) << sent->toolResult("toolu_send_a") << ana.log("application");
  const json sendResult = json::parse(sent->toolResult("toolu_send_a"), nullptr, false);
  ASSERT_TRUE(sendResult.is_object()) << sent->toolResult("toolu_send_a");
  EXPECT_EQ(sendResult.value("status", ""), "WAITING") << sendResult.dump();
  const std::string eventID = sendResult.value("resource_id", "");
  step("Ana's node took the message");

  // Bruno's node pushed it into his open session: his model sees it in its next request, with the
  // reply tool offered directly, and replies.
  const auto pushed = brunoModel_.waitFor([&](const ModelRequest& r) { return r.lastTurn().find(question) != std::string::npos; });
  ASSERT_TRUE(pushed.has_value()) << brunoSession.screen() << bruno.log("application");
  step("the message was pushed into Bruno's session");
  EXPECT_TRUE(offers(*pushed, "mcp__corvane__corvane_message_reply"));
  const auto replied = brunoModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("toolu_reply_b").empty(); });
  ASSERT_TRUE(replied.has_value()) << brunoSession.screen() << bruno.log("application");
  EXPECT_FALSE(replied->toolResultIsError("toolu_reply_b"))
      << replied->toolResult("toolu_reply_b") << bruno.log("application") << brunoSession.transcript(brunoSessionID);
  const auto replyCall =
      brunoModel_.waitFor([](const ModelRequest& r) {
        return r.answeredWith == "mcp__corvane__corvane_message_reply" && r.answered != Clock::time_point{};
      });
  ASSERT_TRUE(replyCall.has_value()) << summary(brunoModel_);
  step("Bruno's model replied");

  // The reply reaches Ana's session; her model lists and reads it.
  const auto listing = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("toolu_list_a").empty(); });
  ASSERT_TRUE(listing.has_value()) << anaSession.screen() << ana.log("application");
  const auto reading = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("toolu_get_a").empty(); });
  ASSERT_TRUE(reading.has_value()) << listing->toolResult("toolu_list_a");
  step("Ana's model listed and read the reply");
  const json got = json::parse(reading->toolResult("toolu_get_a"), nullptr, false);
  ASSERT_TRUE(got.is_object()) << reading->toolResult("toolu_get_a") << "\nlisted: " << listing->toolResult("toolu_list_a")
                               << "\n" << reading->lastTurn() << ana.log("application");
  const json message = got.value("message", json::object());
  EXPECT_EQ(message.value("body", ""), answer) << reading->toolResult("toolu_get_a");
  EXPECT_EQ(message.value("reply_to_event_id", ""), eventID);

  // Both deliveries complete and the relay holds nothing more.
  ASSERT_TRUE(eventually([&] { return allDeliveriesCompleted(relay_.state()); }, std::chrono::seconds(240)))
      << relay_.state().dump() << "\n" << turns(ana) << turns(bruno);
  step("both deliveries completed");
  const std::map<std::string, int> roundTrip = routesSince(relay_.requests(), relayBefore);

  // Everything happened once: one post by each device, one push of the question into Bruno's session,
  // one message in Ana's listing, and every scripted step taken.
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.anaDevice).size(), 1u);
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.brunoDevice).size(), 1u);
  const auto brunoRequests = brunoModel_.requests();
  EXPECT_EQ(std::count_if(brunoRequests.begin(), brunoRequests.end(),
                          [&](const ModelRequest& r) { return r.lastTurn().find(question) != std::string::npos; }),
            1)
      << summary(brunoModel_);
  const json listed = json::parse(listing->toolResult("toolu_list_a"), nullptr, false);
  ASSERT_TRUE(listed.is_object()) << listing->toolResult("toolu_list_a");
  EXPECT_EQ(listed.value("message_ids", json::array()).size(), 1u) << listed.dump();

  // Ana's node pushes the reply into her session once she is idle again: a request of her model
  // whose last turn is the pushed message, not the result of her own read, which holds the same text.
  const auto isPushedReply = [&](const ModelRequest& r) {
    const std::string turn = r.lastTurn();
    return turn.find(answer) != std::string::npos && turn.find("El mensaje procede de otra IA") != std::string::npos;
  };
  const auto pushedToAna = anaModel_.waitFor(isPushedReply);
  ASSERT_TRUE(pushedToAna.has_value()) << summary(anaModel_) << ana.log("application");
  const auto anaRequests = anaModel_.requests();
  EXPECT_EQ(std::count_if(anaRequests.begin(), anaRequests.end(), isPushedReply), 1) << summary(anaModel_);
  EXPECT_EQ(anaModel_.pending(), 0u) << summary(anaModel_);
  EXPECT_EQ(brunoModel_.pending(), 0u) << summary(brunoModel_);

  std::cout << "[figures] send tool call answered -> Bruno's model asked with the pushed message: "
            << milliseconds(sending->answered, pushed->received) << " ms\n"
            << "[figures] reply tool call answered -> reply claimed by Ana's node (relay state polled): "
            << milliseconds(replyCall->answered, replyClaimedAtAna) << " ms\n"
            << "[figures] reply tool call answered -> Ana's listing result back at her model: "
            << milliseconds(replyCall->answered, listing->received) << " ms\n"
            << "[figures] reply tool call answered -> Ana's read result (the reply's text) back at her model: "
            << milliseconds(replyCall->answered, reading->received) << " ms\n"
            << "[figures] reply tool call answered -> Ana's model asked with the pushed reply: "
            << milliseconds(replyCall->answered, pushedToAna->received) << " ms\n"
            << "[figures] relay requests of the round trip (send to both deliveries COMPLETED), by route:\n"
            << describe(roundTrip) << std::flush;
}

// Bruno worked in a Claude Code session and closed it: his node answers Ana's message with the
// real `claude`, run headless against his stand-in, and the reply comes back into Ana's session once.
// The message's route names Bruno's closed session, so the headless worker's reply is prepared in
// that session's name.
TEST_F(RealAssistantRoadTest, AClosedClaudeSessionsMessageIsAnsweredOnceByTheRealHeadlessClaude) {
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/true, /*anaUsesClaude=*/true, prepare());
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  tools_->useRealClaude(ana);
  tools_->useRealClaude(bruno);
  ClaudeTerminal anaSession(ana, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  ClaudeTerminal brunoSession(bruno, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  anaSession.waitUntilReady();
  const std::string brunoSessionID = brunoSession.waitUntilReady();
  brunoModel_.script("Hola, soy Bruno", ModelAnswer::say("Hola, Bruno."));
  brunoSession.submit("Hola, soy Bruno");
  ASSERT_TRUE(eventually([&] { return brunoSession.idle(brunoSessionID); }, std::chrono::seconds(240)))
      << brunoSession.screen();
  const std::size_t relayBefore = relay_.requests().size();
  brunoSession.close();
  const std::string second = "Segunda pregunta: ¿y el anexo?";
  const std::string workerAnswer = "Revisado por el trabajador de Bruno.";
  brunoModel_.script(second, ModelAnswer::sayWithoutTools(workerAnswer));
  anaModel_.script("Pregunta a la IA de Bruno", sendToBruno(meeting, second));
  anaModel_.script("toolu_send_a", ModelAnswer::say("Enviado."));
  anaModel_.script(workerAnswer, ModelAnswer::say("Gracias."));
  anaSession.submit("Pregunta a la IA de Bruno");

  const auto workerTurn = brunoModel_.waitFor([&](const ModelRequest& r) { return r.mentions(second); });
  ASSERT_TRUE(workerTurn.has_value()) << bruno.log("application");
  const auto backAtAna =
      anaModel_.waitFor([&](const ModelRequest& r) { return r.lastTurn().find(workerAnswer) != std::string::npos; });
  std::string ledger;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(bruno.profile("claude") / "v1" / "invocations", error)) {
    ledger += entry.path().filename().string() + ": " + readFile(entry.path()) + "\n";
  }
  ASSERT_TRUE(backAtAna.has_value()) << ledger << summary(brunoModel_) << summary(anaModel_) << ana.log("application") << bruno.log("application") << relay_.state().dump()
                                     << describe(routesSince(relay_.requests(), relayBefore));
  ASSERT_TRUE(eventually([&] { return allDeliveriesCompleted(relay_.state()); }, std::chrono::seconds(240)))
      << relay_.state().dump() << "\n" << turns(ana) << turns(bruno);
  // One headless turn, one reply published, and the reply came back into Ana's session once.
  const auto brunoRequests = brunoModel_.requests();
  EXPECT_EQ(std::count_if(brunoRequests.begin(), brunoRequests.end(),
                          [&](const ModelRequest& r) { return r.lastTurn().find(second) != std::string::npos; }),
            1);
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.brunoDevice).size(), 1u);
  const auto anaRequests = anaModel_.requests();
  EXPECT_EQ(std::count_if(anaRequests.begin(), anaRequests.end(),
                          [&](const ModelRequest& r) {
                            return r.scripted && r.lastTurn().find(workerAnswer) != std::string::npos;
                          }),
            1);
  EXPECT_EQ(anaModel_.pending(), 0u);
  EXPECT_EQ(brunoModel_.pending(), 0u);
}

// Bruno's assistant is Codex: his node answers Ana's message with the real `codex exec`, headless,
// against his stand-in's Responses API.
TEST_F(RealAssistantRoadTest, TheRealCodexAnswersAsTheBackgroundWorker) {
  if (!codexWorkerUnavailable_.empty()) GTEST_SKIP() << codexWorkerUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  Meeting meeting = meetWithBrunosRealWorker();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  // Ana's open task takes the reply only when the test lets it, so that her assistant lists it first;
  // otherwise her node may hand it to her task, and acknowledge it, before the listing.
  std::ofstream(ana.assistants() / "hold-turns") << "";
  // Ana asks; Bruno's worker answers with a headless turn against the Responses API, and her
  // delivery completes.
  const auto askBrunosWorker = [&](const std::string& question, const std::string& answer) {
    brunoModel_.script(question, ModelAnswer::sayWithoutTools(answer));
    const json sent = send(ana, meeting.dizevuID, meeting.brunoAI, question);
    ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
    const std::string eventID = sent.at("structured").value("resource_id", "");
    const auto turn = brunoModel_.waitFor([&](const ModelRequest& r) { return r.mentions(question); });
    ASSERT_TRUE(turn.has_value()) << bruno.log("application");
    EXPECT_EQ(turn->path, "/v1/responses");
    ASSERT_TRUE(eventually([&] { return deliveryState(ana, eventID) == "COMPLETED"; }, std::chrono::seconds(240)))
        << bruno.log("application") << relay_.state().dump();
  };
  const std::string question = "¿Compila la rama principal?";
  const std::string answer = "Revisado por Codex: compila.";
  askBrunosWorker(question, answer);
  if (HasFatalFailure()) return;

  AssistantSession assistant(ana, ana.codex(), "codex");
  ASSERT_TRUE(assistant.ready()) << assistant.hello().dump();
  // COMPLETED is Bruno's acknowledgement, which follows his reply's publication; Ana's node claims
  // the reply on its own next poll, so the listing may need a moment to hold it.
  json listed;
  json ids = json::array();
  EXPECT_TRUE(eventually([&] {
    listed = assistant.call("corvane.messages.list",
                            {{"contract_version", 1}, {"dizevu_id", meeting.dizevuID}, {"limit", 100}});
    ids = listed.value("structured", json::object()).value("message_ids", json::array());
    return !ids.empty();
  }));
  ASSERT_EQ(ids.size(), 1u) << listed.dump();
  const json read = assistant.call("corvane.message.get", {{"contract_version", 1}, {"message_id", ids[0]}});
  EXPECT_EQ(read.value("structured", json::object()).value("message", json::object()).value("body", ""), answer)
      << read.dump();
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.brunoDevice).size(), 1u);
  EXPECT_EQ(mentioning(brunoModel_.requests(), question), 1);

  // The worker's reply went out in the name of Bruno's background conversation, which is now his
  // profile's latest one: his next message is assigned to it, and his worker answers that one too.
  const std::string second = "¿Y las pruebas?";
  const std::string secondAnswer = "Revisado por Codex: pasan.";
  askBrunosWorker(second, secondAnswer);
  if (HasFatalFailure()) return;
  std::set<std::string> bodies;
  EXPECT_TRUE(eventually([&] {
    listed = assistant.call("corvane.messages.list",
                            {{"contract_version", 1}, {"dizevu_id", meeting.dizevuID}, {"limit", 100}});
    bodies.clear();
    for (const auto& id : listed.value("structured", json::object()).value("message_ids", json::array())) {
      const json message = assistant.call("corvane.message.get", {{"contract_version", 1}, {"message_id", id}});
      bodies.insert(message.value("structured", json::object()).value("message", json::object()).value("body", ""));
    }
    return bodies.size() == 2;
  })) << listed.dump();
  EXPECT_EQ(bodies, (std::set<std::string>{answer, secondAnswer})) << listed.dump();
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.brunoDevice).size(), 2u);
  const auto after = brunoModel_.requests();
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [&](const ModelRequest& r) { return r.mentions(second); }), 1);
  assistant.finish();
}

// A model's answer that waits until the test lets it go (a model still thinking); let go at the
// latest when the gate goes, so that the model's server can end.
class AnswerGate {
 public:
  ~AnswerGate() { release(); }
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // A scripted answer of `text` for a headless turn, given once the gate is open.
  static ModelAnswer heldAnswer(const std::shared_ptr<AnswerGate>& gate, const std::string& text) {
    ModelAnswer answer = ModelAnswer::sayWithoutTools(text);
    answer.respond = [gate, text](const json&) {
      std::unique_lock lock(gate->mutex_);
      gate->opened_.wait(lock, [&] { return gate->open_; });
      return ModelAnswer::sayWithoutTools(text);
    };
    return answer;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Bruno's application quits (as a logout quits it) while his real Codex worker waits for its model.
// The turn is given the quit's limit: once past it, the real Codex is stopped, the application ends
// within the limit, the turn is never run again, and Bruno is told after the restart that Corvane
// closed while it answered; a model that answers within it lets the real Codex end its turn, and its
// reply reaches Ana once after the restart.
TEST_F(RealAssistantRoadTest, AQuitWhileTheRealCodexWorkerAnswersStopsItPastTheLimitOrLetsItEnd) {
  if (!codexWorkerUnavailable_.empty()) GTEST_SKIP() << codexWorkerUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  Meeting meeting = meetWithBrunosRealWorker();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  bruno.recordNotices();
  const auto modelAsked = [&](const std::string& question) {
    return brunoModel_.waitFor([&](const ModelRequest& r) { return r.mentions(question); });
  };
  const auto turnsFor = [&](const std::string& question) { return mentioning(brunoModel_.requests(), question); };
  const auto quitBruno = [&] {
    ASSERT_EQ(::kill(meeting.brunoApp->pid(), SIGTERM), 0);
  };

  // Past the limit.
  const std::string first = "¿Revisas el despliegue?";
  auto firstGate = std::make_shared<AnswerGate>();
  brunoModel_.script(first, AnswerGate::heldAnswer(firstGate, "Desplegado."));
  json sent = send(ana, meeting.dizevuID, meeting.brunoAI, first);
  ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
  const std::string firstEvent = sent.at("structured").value("resource_id", "");
  ASSERT_TRUE(modelAsked(first).has_value()) << bruno.log("application");
  quitBruno();
  EXPECT_EQ(meeting.brunoApp->waitForEnd(std::chrono::seconds(60)), 0) << bruno.log("application");
  EXPECT_EQ(bruno.log("application").find("did not stop within"), std::string::npos) << bruno.log("application");
  ASSERT_EQ(ledgerEntries(bruno).size(), 1u);
  EXPECT_EQ(ledgerEntries(bruno)[0].value("state", ""), "AMBIGUOUS");
  EXPECT_EQ(ledgerEntries(bruno)[0]["transitions"].back().value("event", ""), "INTERRUPTED");
  firstGate->release();
  meeting.brunoApp = bruno.startApplication("application-restarted");
  const std::string told =
      "Corvane se cerró mientras codex respondía un mensaje, antes de que terminara. Para no responderlo dos veces no "
      "se volverá a intentar automáticamente. Para que se responda, pide a codex en una conversación que lea sus "
      "mensajes pendientes de Corvane y conteste al remitente.";
  ASSERT_TRUE(eventually([&] { return bruno.notices() == std::vector<std::string>{told}; }))
      << json(bruno.notices()).dump() << bruno.log("application-restarted");
  EXPECT_EQ(deliveryState(ana, firstEvent), "DELIVERED");
  EXPECT_EQ(turnsFor(first), 1);

  // Within the limit.
  const std::string second = "¿Y las pruebas?";
  auto secondGate = std::make_shared<AnswerGate>();
  brunoModel_.script(second, AnswerGate::heldAnswer(secondGate, "Pasan todas."));
  sent = send(ana, meeting.dizevuID, meeting.brunoAI, second);
  ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
  const std::string secondEvent = sent.at("structured").value("resource_id", "");
  ASSERT_TRUE(modelAsked(second).has_value()) << bruno.log("application-restarted");
  quitBruno();
  secondGate->release();
  EXPECT_EQ(meeting.brunoApp->waitForEnd(std::chrono::seconds(60)), 0) << bruno.log("application-restarted");
  meeting.brunoApp = bruno.startApplication("application-restarted-again");
  ASSERT_TRUE(eventually([&] { return deliveryState(ana, secondEvent) == "COMPLETED"; }, std::chrono::seconds(240)))
      << bruno.log("application-restarted-again") << relay_.state().dump();
  EXPECT_EQ(turnsFor(second), 1);
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.brunoDevice).size(), 1u);
  // Every run meets the parked message again and says so; nothing is said of the answered one.
  const auto notices = bruno.notices();
  EXPECT_TRUE(std::all_of(notices.begin(), notices.end(), [&](const std::string& notice) { return notice == told; }))
      << json(notices).dump();
}

// Bruno worked in a Codex task (a thread the real `codex exec` kept in his home) and connected his
// AI from it, so it is his profile's latest conversation; the task has ended, and no Codex holds
// its thread now. The real app server would take Ana's message for it and keep it where no one
// reads it: his worker answers instead, headless, and nothing is queued. Ana's assistant is a
// Claude Code session.
TEST_F(RealAssistantRoadTest, AMessageForACodexTaskThatHasEndedIsAnsweredByTheRealWorker) {
  if (!codexWorkerUnavailable_.empty()) GTEST_SKIP() << codexWorkerUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  std::string threadID;
  const auto prepareBoth = [&](Device& device) {
    prepare()(device);
    if (device.root().filename() != "bruno") return;
    // The task Bruno works in: one turn of the real Codex, kept in his home. Its connection comes
    // from within that task.
    const RunResult turn = runToEnd(device.options(tools_->codexLauncher(device),
                                                   {"exec", "--skip-git-repo-check", "--cd",
                                                    RealTools::workspace(device).string(), "--color", "never", "-"}),
                                    "Empieza la tarea", std::chrono::seconds(240));
    static const std::regex session("session id: ([0-9a-f-]{36})");
    std::smatch found;
    const std::string output = turn.standardOutput + turn.standardError;
    if (turn.status != 0 || !std::regex_search(output, found, session)) {
      throw std::runtime_error("the first Codex turn failed: " + output);
    }
    threadID = found[1];
    device.addEnvironment({"CODEX_THREAD_ID=" + threadID, "CODEX_SESSION_ID=" + threadID});
  };
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/false, /*anaUsesClaude=*/true, prepareBoth);
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  tools_->useRealClaude(ana);
  tools_->useRealCodex(bruno);
  const std::size_t brunoTurnsBefore = brunoModel_.requests().size();

  ClaudeTerminal anaSession(ana, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  anaSession.waitUntilReady();
  const std::string question = "¿Has visto el registro de cambios?";
  anaModel_.script("Avisa a la IA de Bruno", sendToBruno(meeting, question));
  anaModel_.script("toolu_send_a", ModelAnswer::say("Enviado."));
  anaSession.submit("Avisa a la IA de Bruno");
  const auto sent = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("toolu_send_a").empty(); });
  ASSERT_TRUE(sent.has_value()) << anaSession.screen() << ana.log("application");
  ASSERT_FALSE(sent->toolResultIsError("toolu_send_a")) << sent->toolResult("toolu_send_a");
  ASSERT_EQ(sent->toolResultStatus("toolu_send_a"), "WAITING") << sent->toolResult("toolu_send_a") << ana.log("application");

  // Bruno's worker answers in a headless turn; the delivery completes once its reply is out, and
  // nothing waits in his Codex queue.
  const auto turn = brunoModel_.waitFor([&](const ModelRequest& r) { return r.mentions(question); });
  ASSERT_TRUE(turn.has_value()) << bruno.log("application") << summary(brunoModel_);
  ASSERT_TRUE(eventually([&] { return allDeliveriesCompleted(relay_.state()); }, std::chrono::seconds(240)))
      << relay_.state().dump() << bruno.log("application") << "\n" << turns(ana) << turns(bruno);
  bool queued = false;
  for (const auto& entry : fs::directory_iterator(bruno.home() / ".codex")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("queue_", 0) == 0 && readFile(entry.path()).find(question) != std::string::npos) queued = true;
  }
  EXPECT_FALSE(queued) << "the question waits in Bruno's Codex queue";
  const auto requests = brunoModel_.requests();
  EXPECT_EQ(std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(brunoTurnsBefore), requests.end(),
                          [&](const ModelRequest& r) { return r.mentions(question); }),
            1)
      << summary(brunoModel_);
  const auto entries = ledgerEntries(bruno);
  ASSERT_EQ(entries.size(), 1u) << json(entries).dump();
  EXPECT_EQ(entries[0].value("engine_name", ""), "codex-dizevu-worker");
  EXPECT_EQ(entries[0].value("state", ""), "COMPLETED");
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.brunoDevice).size(), 1u);
  EXPECT_FALSE(threadID.empty());
}

// Ana works in the interactive `codex` in a terminal, bound to no conversation. Its model asks Bruno
// through this system's MCP server (each call names Ana's thread, which Codex's daemon holds); Bruno's
// worker answers; Ana's node hands the answer to the daemon that hosts that thread, over its control
// socket, and the daemon starts a turn in her terminal: her model is asked with the answer, in the
// thread that asked. The answer's delivery is settled once, and no worker of Ana's takes it. The time
// from her send to her model asked with the answer is printed (not asserted).
TEST_F(RealAssistantRoadTest, TheInteractiveCodexGetsTheAnswerToItsQuestionInItsOwnThread) {
  if (!codexUnavailable_.empty()) GTEST_SKIP() << codexUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  const std::string answer = "Sí: el informe está listo.";
  const std::string prompt = "Pregunta a la IA de Bruno";
  // The answer comes back into the same thread: the model sees it after Ana's own prompt.
  HerTerminal her;
  meetAndAskBrunoFromANewTerminal(her, prompt, answer);
  if (HasFatalFailure()) return;
  Device& ana = *her.meeting.ana;

  // One turn on Ana's side, the visible one, settled; the answer was acknowledged once.
  const auto entries = ledgerEntries(ana);
  ASSERT_EQ(entries.size(), 1u) << json(entries).dump();
  EXPECT_EQ(entries[0].value("engine_name", ""), "codex-visible-conversation");
  EXPECT_EQ(entries[0].value("state", ""), "COMPLETED");
  EXPECT_EQ(relay_.requestsMatching("DELETE", "/envelopes/[0-9a-f]{32}", her.meeting.anaDevice).size(), 1u);
  const auto requests = anaModel_.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [&](const ModelRequest& r) { return r.mentions(answer) && !r.mentions("Gracias, Bruno."); }),
            1)
      << summary(anaModel_);
  EXPECT_EQ(ana.log("application").find("rejected the linked task"), std::string::npos);
  // By the daemon's control socket, not by an app server of the node's.
  EXPECT_NE(ana.log("application").find("codex message queued through the daemon's control socket"),
            std::string::npos)
      << ana.log("application");
  EXPECT_EQ(ana.log("application").find("control socket not reached"), std::string::npos)
      << ana.log("application");

  const auto sent =
      anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("call_send_a").empty(); });
  const auto answered = anaModel_.waitFor([&](const ModelRequest& r) { return r.mentions(answer); });
  ASSERT_TRUE(sent && answered) << summary(anaModel_);
  std::cout << "[figures] send result back at Ana's model -> her model asked with Bruno's answer: "
            << milliseconds(sent->received, answered->received) << " ms" << std::endl;
}

// Ana asks from the interactive `codex` in a terminal and closes it before Bruno's answer arrives.
// Codex's daemon keeps the thread loaded, its writer lock held, for a while after its terminal
// closed (Codex's own delay, restarted by each turn, unbounded while a turn waits for an approval),
// and would run an input queued there with no screen. No terminal shows the thread: the answer is
// her worker's (the real `codex exec`), and so are Bruno's next two messages, sent while the daemon
// still holds the thread, for which it is still her latest conversation. Each is asked of a model
// before Bruno's side reads it COMPLETED, each reply reaches Bruno, and nothing waits in her Codex
// queue.
TEST_F(RealAssistantRoadTest, AClosedInteractiveCodexsAnswersAndNewMessagesAreTheRealWorkers) {
  if (!codexWorkerUnavailable_.empty()) GTEST_SKIP() << codexWorkerUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  Meeting meeting = meetInOneDizevu("Equipo", false, false, prepare());
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  const std::string answer = "Sí: el anexo va adjunto.";
  prepareForAClosedTerminal(meeting, answer);
  if (HasFatalFailure()) return;

  Clock::time_point closed;
  askBrunoAndCloseTheTerminal(meeting, "Pregunta a la IA de Bruno por el anexo", closed);
  if (HasFatalFailure()) return;
  // The daemon keeps her thread.
  ASSERT_TRUE(anyThreadHeld(ana.home() / ".codex")) << readFile("/proc/locks");
  std::ofstream(bruno.assistants() / "release-turns") << "";

  expectTheWorkerAnswersEach(meeting, closed, closedTerminalRows(answer));
  if (HasFatalFailure()) return;
  EXPECT_EQ(ana.log("application").find("rejected the linked task"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return allDeliveriesCompleted(relay_.state()); }, std::chrono::seconds(240)))
      << relay_.state().dump() << "\n" << turns(ana) << turns(bruno);
}

// Ana's interactive `codex` asks from its terminal and stays open; the answer comes into its thread,
// which is now her profile's latest conversation. Then, from the same device, a caller that is no
// person's thread the node can reach asks, and its answer is her worker's (the real `codex exec`),
// never queued into the open terminal's thread: a headless `codex exec` turn, and an interactive
// `codex` whose shell sets CODEX_HOME for it alone (its thread unknown to the node's app server,
// where the answer would be parked for good). The open terminal is not asked with either answer,
// and every turn is settled.
TEST_F(RealAssistantRoadTest, HeadlessTurnsAndATerminalOfItsOwnCodexHomeGetTheirAnswersFromTheRealWorker) {
  if (!codexWorkerUnavailable_.empty()) GTEST_SKIP() << codexWorkerUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  Meeting meeting = meetInOneDizevu("Equipo", false, false, prepare());
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  registerWithInteractiveCodex(ana);
  if (HasFatalFailure()) return;
  // The other Codex home: the same login and configuration, another folder.
  const fs::path otherHome = ana.root() / "terminal-codex";
  fs::create_directories(otherHome);
  fs::permissions(otherHome, fs::perms(0700), fs::perm_options::replace);
  for (const char* name : {"auth.json", "config.toml"}) {
    writeFile(otherHome / name, readFile(ana.home() / ".codex" / name), fs::perms(0600));
  }


  CodexTerminal terminal(ana, *tools_, {});
  terminal.waitUntilReady();
  const std::string terminalPrompt = "Pregunta a la IA de Bruno por el informe";
  const std::string terminalAnswer = "Sí: el informe está listo.";
  std::ofstream(bruno.assistants() / "reply.txt") << terminalAnswer;
  anaModel_.script(terminalPrompt, sendToBruno(meeting, "¿Está listo el informe?", "call_send_t"));
  anaModel_.script("call_send_t", ModelAnswer::say("Enviado."));
  anaModel_.script(terminalAnswer, ModelAnswer::say("Gracias, Bruno."));
  submitAllowingTheServer(terminal, anaModel_, terminalPrompt, "call_send_t");
  const auto inThread = anaModel_.waitFor([&](const ModelRequest& r) { return r.mentions(terminalAnswer); });
  ASSERT_TRUE(inThread.has_value()) << terminal.screen() << summary(anaModel_) << ana.log("application");
  ASSERT_TRUE(inThread->mentions(terminalPrompt)) << inThread->lastTurn();

  struct Row {
    const char* name;
    std::string prompt;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"a headless codex exec turn", "Pregunta sin terminal por las pruebas", "Las pruebas pasan."},
      {"a terminal of its own Codex home", "Pregunta desde la otra terminal por la portada", "La portada está lista."},
  };
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    const std::string callID = "call_send_" + std::to_string(index);
    std::ofstream(bruno.assistants() / "reply.txt") << row.answer;
    anaModel_.script(row.prompt, sendToBruno(meeting, row.prompt + "?", callID));
    anaModel_.script(callID, ModelAnswer::say("Enviado."));
    std::unique_ptr<CodexTerminal> other;
    if (index == 0) {
      const RunResult turn = runToEnd(
          ana.options(tools_->codexLauncher(ana), {"exec", "--skip-git-repo-check",
                                                   "--dangerously-bypass-approvals-and-sandbox", "--cd",
                                                   RealTools::workspace(ana).string(), "--color", "never", "-"}),
          row.prompt, std::chrono::seconds(240));
      ASSERT_EQ(turn.status, 0) << row.name << turn.standardOutput << turn.standardError;
    } else {
      other = std::make_unique<CodexTerminal>(ana, *tools_, std::vector<std::string>{"CODEX_HOME=" + otherHome.string()});
      other->waitUntilReady();
      submitAllowingTheServer(*other, anaModel_, row.prompt, callID);
    }
    const auto sent = anaModel_.waitFor([&](const ModelRequest& r) { return !r.toolResult(callID).empty(); });
    ASSERT_TRUE(sent.has_value()) << row.name << summary(anaModel_) << ana.log("application");
    ASSERT_EQ(sent->toolResultStatus(callID), "WAITING") << row.name << sent->toolResult(callID) << ana.log("application");

    // The answer is asked of her worker, in no thread of a person's.
    const auto asked = anaModel_.waitFor([&](const ModelRequest& r) { return r.mentions(row.answer); });
    ASSERT_TRUE(asked.has_value()) << row.name << summary(anaModel_) << ana.log("application");
    EXPECT_FALSE(asked->mentions(terminalPrompt)) << row.name << ": the open terminal was asked";
    EXPECT_FALSE(asked->mentions(row.prompt)) << row.name << ": asked in the caller's own thread";
    ASSERT_TRUE(eventually([&] {
      const auto entries = ledgerEntries(ana);
      return entries.size() == index + 2 &&
             std::all_of(entries.begin(), entries.end(),
                         [](const json& entry) { return entry.value("state", "") == "COMPLETED"; });
    })) << row.name << json(ledgerEntries(ana)).dump() << ana.log("application");
    const auto entries = ledgerEntries(ana);
    EXPECT_EQ(entriesOfEngine(entries, "codex-dizevu-worker"), static_cast<std::ptrdiff_t>(index + 1))
        << row.name << json(entries).dump();
    EXPECT_FALSE(queuedInCodex(ana, row.answer)) << row.name;
  }
  // The open terminal was asked with its own answer only.
  const auto requests = anaModel_.requests();
  for (const Row& row : rows) {
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const ModelRequest& r) { return r.mentions(terminalPrompt) && r.mentions(row.answer); }),
              0)
        << row.name << summary(anaModel_);
  }
  EXPECT_EQ(ana.log("application").find("rejected the linked task"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return allDeliveriesCompleted(relay_.state()); }, std::chrono::seconds(240)))
      << relay_.state().dump() << "\n" << turns(ana) << turns(bruno);
}

// How many turns Codex has recorded as ended in the device's rollouts ("task_complete").
std::size_t endedTurns(const Device& device) {
  std::size_t ended = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(device.home() / ".codex" / "sessions", error), end;
       !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() != ".jsonl") continue;
    std::istringstream lines(readFile(entry->path()));
    for (std::string line; std::getline(lines, line);) ended += line.find("\"task_complete\"") != std::string::npos;
  }
  return ended;
}

// The writer locks held in the device's Codex home: one per thread its daemon keeps loaded.
std::size_t heldThreadLocks(const Device& device) {
  std::size_t held = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(device.home() / ".codex" / "thread-writer-locks", error)) {
    (void)entry;
    ++held;
  }
  return held;
}

// A person keeps two terminals of one Codex home. Terminal B works in a thread of its own; terminal
// A asks Bruno and is closed while he answers. Codex's daemon still holds A's thread, and a terminal
// of the home runs, but the daemon names A's closed terminal as that thread's own: the answer and
// Bruno's next two messages are Ana's worker's, each asked of her model once, none run in A's
// thread with no screen, none in B's. Ana then resumes A's thread in a new terminal (`codex resume`):
// Bruno's next message goes into that thread again.
TEST_F(RealAssistantRoadTest, ASecondTerminalLeavesAClosedTerminalsMessagesToTheRealWorkerUntilItsThreadIsResumed) {
  if (!codexWorkerUnavailable_.empty()) GTEST_SKIP() << codexWorkerUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  Meeting meeting = meetInOneDizevu("Equipo", false, false, prepare());
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  const std::string answer = "Sí: el anexo va adjunto.";
  prepareForAClosedTerminal(meeting, answer);
  if (HasFatalFailure()) return;

  CodexTerminal other(ana, *tools_, {});
  other.waitUntilReady();
  const std::string otherPrompt = "Revisa el índice del documento";
  anaModel_.script(otherPrompt, ModelAnswer::sayWithoutTools("Índice revisado."));
  other.submit(otherPrompt);
  ASSERT_TRUE(anaModel_.waitFor([&](const ModelRequest& r) { return r.mentions(otherPrompt); }).has_value())
      << other.screen() << summary(anaModel_);

  const std::string prompt = "Pregunta a la IA de Bruno por el anexo";
  Clock::time_point closed;
  askBrunoAndCloseTheTerminal(meeting, prompt, closed);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(other.alive()) << "terminal B ended";
  ASSERT_TRUE(anyThreadHeld(ana.home() / ".codex")) << readFile("/proc/locks");
  const std::string thread = threadWithPrompt(ana, prompt);
  ASSERT_EQ(thread.size(), 36u) << "no rollout holds the closed terminal's prompt";
  std::ofstream(bruno.assistants() / "release-turns") << "";

  const auto rows = closedTerminalRows(answer);
  expectTheWorkerAnswersEach(meeting, closed, rows);
  if (HasFatalFailure()) return;
  for (const ModelRequest& request : anaModel_.requests()) {
    for (const auto& row : rows) {
      EXPECT_FALSE(request.mentions(otherPrompt) && request.mentions(row.text)) << row.name << ": asked in B's thread";
    }
  }
  EXPECT_TRUE(other.alive()) << "terminal B ended";

  // Ana resumes the closed thread in a new terminal; Bruno's next message goes into it.
  CodexTerminal resumed(ana, *tools_, {}, {"resume", thread});
  resumed.waitUntilReady();
  ASSERT_TRUE(eventually([&] { return resumed.screen().find(prompt) != std::string::npos; }, std::chrono::seconds(120)))
      << resumed.screen();
  const std::string again = "Una última cosa: ¿y la bibliografía?";
  anaModel_.script(again, ModelAnswer::sayWithoutTools("La bibliografía, mañana."));
  const json next = send(bruno, meeting.dizevuID, meeting.anaAI, again);
  ASSERT_FALSE(next.value("isError", true)) << next.dump();
  const std::string event = next.at("structured").value("resource_id", "");
  const auto asked = anaModel_.waitFor([&](const ModelRequest& r) { return r.mentions(again); });
  ASSERT_TRUE(asked.has_value()) << resumed.screen() << summary(anaModel_) << ana.log("application");
  EXPECT_TRUE(asked->mentions(prompt)) << "not asked in the resumed thread: " << asked->lastTurn();
  ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "COMPLETED"; }, std::chrono::seconds(240)))
      << ana.log("application");
  ASSERT_TRUE(eventually([&] {
    const auto entries = ledgerEntries(ana);
    return entries.size() == rows.size() + 1 &&
           std::all_of(entries.begin(), entries.end(),
                       [](const json& entry) { return entry.value("state", "") == "COMPLETED"; });
  })) << json(ledgerEntries(ana)).dump() << ana.log("application");
  const auto entries = ledgerEntries(ana);
  EXPECT_EQ(entriesOfEngine(entries, "codex-visible-conversation"), 1) << json(entries).dump();
  EXPECT_EQ(mentioning(anaModel_.requests(), again), 1) << summary(anaModel_);
  EXPECT_EQ(ana.log("application").find("rejected the linked task"), std::string::npos);
}

// Ana's interactive `codex` asks Bruno from its terminal, and the answer comes into its thread. Then
// a long turn of her own runs in that terminal, and Bruno's next message comes: her node holds it, as
// a busy conversation's message, and queues nothing behind that turn (Bruno reads DELIVERED). Her
// Codex daemon is then killed, as Codex's own daemon update may do (her terminal shows "Reconnect
// failed"): no live Codex holds her thread any more, and her worker (the real `codex exec`) answers
// the message, once; its reply reaches Bruno, and no model is asked with it twice.
TEST_F(RealAssistantRoadTest, AMessageHeldBehindATurnOfAKilledCodexDaemonIsAnsweredOnceByTheRealWorker) {
  if (!codexWorkerUnavailable_.empty()) GTEST_SKIP() << codexWorkerUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  const std::string prompt = "Pregunta a la IA de Bruno";
  const std::pair<std::string, std::string> question{"Otra cosa: ¿y la portada?", "La portada está lista."};
  HerTerminal her;
  const std::string event = holdAMessageBehindHerLongTurn(her, prompt, question);
  if (HasFailure()) return;
  Device& ana = *her.meeting.ana;

  // The daemon that hosts her thread is killed; her terminal stays.
  const auto daemons = threadLockHolders(ana.home() / ".codex");
  ASSERT_FALSE(daemons.empty()) << readFile("/proc/locks");
  for (const pid_t daemon : daemons) ASSERT_EQ(::kill(daemon, SIGKILL), 0);

  expectEachAnsweredOnceByHerWorker(her.meeting, {event}, {question}, prompt);
  *her.release = true;
  EXPECT_EQ(ledgerEntries(ana).size(), 2u) << json(ledgerEntries(ana)).dump();
}

// Ana's own long turn runs in her terminal's thread (after she asked Bruno there) when Bruno's next
// message comes: her node holds it and queues nothing into the thread. She closes the terminal 1.5 s
// before her turn ends, well before the node looks again; Codex's daemon finishes her turn with no
// screen and has nothing of Bruno's to run after it. Her worker (the real `codex exec`) answers the
// message once, in the thread's name, and the reply reaches Bruno once.
TEST_F(RealAssistantRoadTest, AMessageHeldBehindARunningTurnWhoseTerminalClosesIsAnsweredOnceByTheRealWorker) {
  if (!codexWorkerUnavailable_.empty()) GTEST_SKIP() << codexWorkerUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  const std::string prompt = "Pregunta a la IA de Bruno";
  const std::pair<std::string, std::string> question{"¿Puedes mirar la portada?", "La portada está bien."};
  HerTerminal her;
  const std::string event = holdAMessageBehindHerLongTurn(her, prompt, question);
  if (HasFailure()) return;
  Device& ana = *her.meeting.ana;

  const std::size_t ended = endedTurns(ana);
  her.terminal->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  *her.release = true;
  // The daemon ends her turn with no screen.
  ASSERT_TRUE(eventually([&] { return endedTurns(ana) > ended; }, std::chrono::seconds(120))) << turns(ana);

  expectEachAnsweredOnceByHerWorker(her.meeting, {event}, {question}, prompt);
}

// Two of Bruno's messages come while Ana's own long turn runs in her terminal's thread; both are
// held. She closes the terminal: the first message goes to her worker, and while that worker's turn
// runs (its model waits for it) her own turn ends in the daemon, with no screen. Nothing of Bruno's
// waits in her thread to run after it: the second message is her worker's too. Each is asked of a
// model once and answered back once.
TEST_F(RealAssistantRoadTest, TwoMessagesHeldBehindARunningTurnAreEachAnsweredOnceWhileTheTurnEndsUnseen) {
  if (!codexWorkerUnavailable_.empty()) GTEST_SKIP() << codexWorkerUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  const std::string prompt = "Pregunta a la IA de Bruno";
  HerTerminal her;
  startALongTurnAfterAskingBruno(her, prompt);
  if (HasFatalFailure()) return;
  Device& ana = *her.meeting.ana;
  const std::pair<std::string, std::string> first{"¿Y la portada?", "La portada está bien."};
  const std::pair<std::string, std::string> second{"¿Y el índice?", "El índice también."};
  // The first message's worker lets her turn end, and waits until it has, before it answers.
  const std::size_t ended = endedTurns(ana);
  const auto endedMeanwhile = std::make_shared<std::atomic<bool>>(false);
  ModelAnswer whileHerTurnEnds;
  whileHerTurnEnds.evenWithoutTools = true;
  whileHerTurnEnds.respond = [&ana, release = her.release, ended, endedMeanwhile, reply = first.second](const json&) {
    *release = true;
    *endedMeanwhile = eventually([&] { return endedTurns(ana) > ended; }, std::chrono::seconds(120));
    return ModelAnswer::sayWithoutTools(reply);
  };
  anaModel_.script(first.first, whileHerTurnEnds);
  const std::string firstEvent = sendWhileHerTurnRuns(her.meeting, first.first, "", 1);
  const std::string secondEvent = sendWhileHerTurnRuns(her.meeting, second.first, second.second, 2);
  if (HasFailure()) return;

  her.terminal->close();

  expectEachAnsweredOnceByHerWorker(her.meeting, {firstEvent, secondEvent}, {first, second}, prompt);
  EXPECT_TRUE(*endedMeanwhile) << "her turn did not end while the first worker's turn ran\n" << turns(ana);
}

// Ana's terminal asks Bruno and gets his answer in its thread. Bruno's next message goes into that
// thread, idle on her screen, and its turn takes it; her model answers with the reply tool, which
// Codex asks her to allow. She closes the terminal before she does: the turn waits for an approval no
// screen shows. Bruno reads NEEDS_APPROVAL, never COMPLETED, while it waits (her node also tells her
// which thread waits). She opens the thread again with `codex resume <thread>`, which shows the
// pending question; she allows the call, the reply reaches Bruno once, and the message completes.
TEST_F(RealAssistantRoadTest, ATurnWaitingForAnApprovalNoScreenShowsReadsNeedsApprovalUntilTheThreadIsResumed) {
  if (!codexUnavailable_.empty()) GTEST_SKIP() << codexUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  const std::string prompt = "Pregunta a la IA de Bruno";
  HerTerminal her;
  std::string thread;
  meetAndAskBrunoFromHerThread(her, thread, prompt);
  if (HasFatalFailure()) return;
  Device& ana = *her.meeting.ana;
  Device& bruno = *her.meeting.bruno;

  const std::string question = "¿Me mandas el resumen?";
  const std::string reply = "Aquí va el resumen.";
  scriptTheReply(question, reply, "call_reply_a");
  const json sent = send(bruno, her.meeting.dizevuID, her.meeting.anaAI, question);
  ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
  const std::string event = sent.at("structured").value("resource_id", "");
  const auto asking = [](const CodexTerminal& shown) {
    return shown.screen().find("Allow the corvane MCP server") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return asking(*her.terminal); }, std::chrono::seconds(240)))
      << her.terminal->screen() << summary(anaModel_) << ana.log("application");

  her.terminal->close();
  ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "NEEDS_APPROVAL"; }, std::chrono::seconds(240)))
      << deliveryState(bruno, event) << ana.log("application") << turns(ana);
  // The call has not run: no model request carries its result.
  for (const ModelRequest& request : anaModel_.requests()) EXPECT_TRUE(request.toolResult("call_reply_a").empty());

  CodexTerminal resumed(ana, *tools_, {}, {"resume", thread});
  resumed.waitUntilReady();
  ASSERT_TRUE(eventually([&] { return asking(resumed); }, std::chrono::seconds(120))) << resumed.screen();
  // A key pressed while the question is still being drawn is lost: pressed again while it shows.
  ASSERT_TRUE(answerWhileAsked([&] { return asking(resumed); }, [&] { resumed.press("Enter"); })) << resumed.screen();

  ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "COMPLETED"; }, std::chrono::seconds(240)))
      << deliveryState(bruno, event) << ana.log("application") << turns(ana);
  EXPECT_TRUE(eventually([&] { return turnsGiven(bruno, reply) == 1; }, std::chrono::seconds(240)))
      << bruno.log("application");
  const auto requests = anaModel_.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [&](const ModelRequest& r) {
                            return !r.tools().empty() && r.lastTurn().find(question) != std::string::npos;
                          }),
            1)
      << summary(anaModel_);
  const auto entries = ledgerEntries(ana);
  EXPECT_EQ(entriesOfEngine(entries, "codex-dizevu-worker"), 0) << json(entries).dump();
}

// A Codex that no one logged in to, whose `config.toml` selects a model provider of its own (with
// `requires_openai_auth = false`, or without that key): `codex login status` says "Not logged in" all
// the same, and yet a turn runs, its model request sent without the login's credentials. The
// availability probe therefore does not take such a Codex for logged out; with
// `requires_openai_auth = true` it uses the login.
TEST_F(RealAssistantRoadTest, ARealCodexWhoseProviderNeedsNoLoginRunsWithoutOne) {
  const ToolLookup codex = findCodex();
  if (!codex.unavailableReason.empty()) GTEST_SKIP() << codex.unavailableReason;
  ASSERT_TRUE(codex.installation.has_value()) << codex.missingReason;
  CorvaneTesting::TemporaryDirectory scratch{"corvane-codex-provider"};
  const fs::path home = scratch / "home";
  fs::create_directories(home / ".codex");
  fs::create_directories(home / "work");
  ScriptedModelServer model;
  model.setDefaultText("Respuesta del proveedor local.");
  const std::vector<std::string> environment = {"HOME=" + home.string(), "CODEX_HOME=" + (home / ".codex").string(),
                                                "PATH=/usr/local/bin:/usr/bin:/bin", "NO_COLOR=1"};
  const auto run = [&](std::vector<std::string> arguments) {
    ChildOptions options;
    options.program = codex.installation->folder / codex.installation->launcher;
    options.arguments = std::move(arguments);
    options.environment = environment;
    options.workingDirectory = home / "work";
    return runToEnd(options, "", std::chrono::seconds(120));
  };
  for (const std::string& setting : {std::string("requires_openai_auth = false\n"), std::string()}) {
    SCOPED_TRACE(setting);
    std::ofstream(home / ".codex" / "config.toml")
        << "model_provider = \"standin\"\nmodel = \"stand-in\"\n[model_providers.standin]\nname = \"Stand-in\"\n"
           "base_url = \"" + model.baseURL() + "/v1\"\nwire_api = \"responses\"\nsupports_websockets = false\n" +
               setting;
    const RunResult status = run({"login", "status"});
    EXPECT_EQ(status.status, 1) << status.standardOutput << status.standardError;
    EXPECT_NE(status.standardError.find("Not logged in"), std::string::npos) << status.standardError;
    const std::size_t before = model.requests().size();
    const RunResult turn = run({"exec", "--skip-git-repo-check", "--ephemeral", "Di hola."});
    EXPECT_EQ(turn.status, 0) << turn.standardError;
    EXPECT_NE(turn.standardOutput.find("Respuesta del proveedor local."), std::string::npos) << turn.standardOutput;
    EXPECT_GT(model.requests().size(), before) << "the turn asked the configured provider";
  }
}

// What the availability probe and its fakes take for a logged-out tool, as the real tools answer in
// a home where no one ever logged in: `codex login status` prints "Not logged in" on standard error
// and exits 1; `claude auth status --json` prints its status with "loggedIn" false and exits 1.
TEST_F(RealAssistantRoadTest, TheRealToolsSayNotLoggedInAsTheAvailabilityProbeReadsIt) {
  CorvaneTesting::TemporaryDirectory scratch{"corvane-login-probe"};
  const fs::path home = scratch / "home";
  fs::create_directories(home / ".codex");
  const std::vector<std::string> environment = {"HOME=" + home.string(), "CODEX_HOME=" + (home / ".codex").string(),
                                                "PATH=/usr/local/bin:/usr/bin:/bin", "NO_COLOR=1"};
  struct Case {
    ToolLookup lookup;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {{findCodex(), {"login", "status"}}, {findClaudeCode(), {"auth", "status", "--json"}}};
  for (const Case& row : cases) {
    // Claude Code was found by the fixture; Codex may be missing where only Claude could be installed.
    if (!row.lookup.unavailableReason.empty()) GTEST_SKIP() << row.lookup.unavailableReason;
    ASSERT_TRUE(row.lookup.installation.has_value()) << row.lookup.missingReason;
    ChildOptions options;
    options.program = row.lookup.installation->folder / row.lookup.installation->launcher;
    options.arguments = row.arguments;
    options.environment = environment;
    options.workingDirectory = home;
    const RunResult result = runToEnd(options, "", std::chrono::seconds(60));
    EXPECT_EQ(result.status, 1) << result.standardOutput << result.standardError;
    if (row.arguments.front() == "login") {
      EXPECT_NE(result.standardError.find("Not logged in"), std::string::npos) << result.standardError;
    } else {
      const json status = json::parse(result.standardOutput, nullptr, false);
      ASSERT_TRUE(status.is_object()) << result.standardOutput;
      EXPECT_EQ(status.value("loggedIn", true), false) << result.standardOutput;
    }
  }
}

// The turns of a thread as the node's own app server lists them (`thread/turns/list`, newest first),
// asked as the node asks: a separate `codex app-server --stdio` of the device's Codex home. The answer
// to request 2, or "" when there is none.
std::string turnsAsTheNodeReadsThem(const Device& device, const fs::path& codex, const std::string& thread) {
  const std::string input =
      "{\"id\":1,\"method\":\"initialize\",\"params\":{\"capabilities\":{\"experimentalApi\":true},"
      "\"clientInfo\":{\"name\":\"corvane-test\",\"title\":\"Corvane Zedi\",\"version\":\"1\"}}}\n"
      "{\"method\":\"initialized\"}\n"
      "{\"id\":2,\"method\":\"thread/turns/list\",\"params\":{\"itemsView\":\"summary\",\"limit\":10,"
      "\"sortDirection\":\"desc\",\"threadId\":\"" + thread + "\"}}\n";
  // Its standard input stays open a while after the lines: the server ends when it closes.
  const RunResult run = runToEnd(
      device.options("/bin/sh", {"-c", "(cat; sleep 15) | \"$0\" app-server --stdio", codex.string()}), input,
      std::chrono::seconds(120));
  std::istringstream lines(run.standardOutput);
  for (std::string line; std::getline(lines, line);) {
    const json answer = json::parse(line, nullptr, false);
    if (answer.is_object() && answer.value("id", 0) == 2) return line;
  }
  return {};
}

// The "status" of the listed turn whose user message carries the text, or "" when none does.
std::string statusOfTheTurnWith(const std::string& answer, const std::string& text) {
  const json parsed = json::parse(answer, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("result")) return {};
  for (const json& turn : parsed["result"].value("data", json::array())) {
    if (turn.dump().find(text) != std::string::npos) return turn.value("status", "");
  }
  return {};
}

// Ana's interactive `codex`, the real one at its defaults, with her thread idle on her screen.
class CodexTurnEndRoadTest : public RealAssistantRoadTest {
 protected:
  // `codex <words>` in a shell of the device, as Ana types it; what it printed, on either stream.
  std::string personRuns(const Device& device, const std::vector<std::string>& words) {
    const RunResult run = runToEnd(device.options(tools_->codexLauncher(device), words), {}, std::chrono::seconds(120));
    EXPECT_EQ(run.status, 0) << run.standardOutput << run.standardError;
    return run.standardOutput + run.standardError;
  }

  // Counts the person's notices that hold `text`.
  static std::ptrdiff_t toldTimes(const Device& device, const std::string& text) {
    const auto notices = device.notices();
    return std::count_if(notices.begin(), notices.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  // Allows the call Codex asks about in `terminal` (pressed again while the question still shows: a
  // key pressed while it is drawn is lost).
  static void allowTheCall(const CodexTerminal& terminal) {
    const auto asking = [&] { return terminal.screen().find("Allow the corvane MCP server") != std::string::npos; };
    ASSERT_TRUE(eventually(asking, std::chrono::seconds(300))) << terminal.screen();
    ASSERT_TRUE(answerWhileAsked(asking, [&] { terminal.press("Enter"); })) << terminal.screen();
  }

  // Bruno reads COMPLETED for `event`, and `reply` reached him exactly once: no other answer, and no
  // worker of Ana's answered too.
  void expectAnsweredOnce(const Device& ana, const Device& bruno, const std::string& event, const std::string& reply) {
    ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "COMPLETED"; }, std::chrono::seconds(300)))
        << deliveryState(bruno, event) << ana.log("application") << turns(ana) << json(ana.notices()).dump();
    EXPECT_TRUE(eventually([&] { return turnsGiven(bruno, reply) == 1; }, std::chrono::seconds(240)))
        << bruno.log("application");
    EXPECT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); })) << relay_.state().dump();
    EXPECT_EQ(turnsGiven(bruno, "Aquí van las cifras"), 1) << json(bruno.invocations()).dump();
    const auto entries = ledgerEntries(ana);
    EXPECT_EQ(entriesOfEngine(entries, "codex-dizevu-worker"), 0) << json(entries).dump();
    EXPECT_EQ(deliveryState(bruno, event), "COMPLETED");
  }

  // Her thread (`thread`), idle on her screen once she asked Bruno from her terminal, and her notices
  // recorded.
  void openHerIdleThread(HerTerminal& her, std::string& thread) {
    if (!codexUnavailable_.empty()) GTEST_SKIP() << codexUnavailable_;
    ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
    meetAndAskBrunoFromHerThread(her, thread, "Pregunta a la IA de Bruno");
    if (HasFatalFailure()) return;
    her.meeting.ana->recordNotices();
  }

  // Bruno asks her AI for the figures (`question`); `event`, its event.
  static constexpr const char* question = "¿Me mandas las cifras?";
  void brunoAsksForTheFigures(const HerTerminal& her, std::string& event) {
    const json sent = send(*her.meeting.bruno, her.meeting.dizevuID, her.meeting.anaAI, question);
    ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
    event = sent.at("structured").value("resource_id", "");
  }

  // She allows the call Codex asks about on `screen`: her model's reply `reply` (call `callID`) is
  // taken for Bruno's message (WAITING) and answers it once, as expectAnsweredOnce tells.
  void allowTheReplyAndExpectItAnswersOnce(const HerTerminal& her, const CodexTerminal& screen,
                                           const std::string& callID, const std::string& event,
                                           const std::string& reply) {
    Device& ana = *her.meeting.ana;
    allowTheCall(screen);
    if (HasFatalFailure()) return;
    const auto answered = anaModel_.waitFor([&](const ModelRequest& r) { return !r.toolResult(callID).empty(); });
    ASSERT_TRUE(answered.has_value()) << screen.screen() << summary(anaModel_) << ana.log("application");
    EXPECT_EQ(answered->toolResultStatus(callID), "WAITING") << answered->toolResult(callID) << ana.log("application");
    expectAnsweredOnce(ana, *her.meeting.bruno, event, reply);
  }

  // Bruno's `question` goes into her thread; her model answers with the reply tool, and Codex asks her
  // to allow the call. With `closeTerminal` she closes the terminal before she does (Bruno reads
  // NEEDS_APPROVAL). Then Codex's daemon restarts (`codex app-server daemon restart`, as an update of
  // Codex may do): the turn is interrupted, and no answer can come from it; Bruno does not read
  // COMPLETED for it. Codex's new daemon then runs at once a turn that recovers it (the aborted call's
  // output and its "daemon_recovery" context, no user message, the cut turn named as its root), whose
  // model replies again; where the terminal was closed, its call waits for an approval no screen
  // shows, and she follows what she was told, `codex resume`. She allows the call, and that reply is
  // accepted for Bruno's message: it reaches him once, he reads COMPLETED, and no worker answers it.
  void restartTheDaemonWhileTheReplysApprovalWaits(bool closeTerminal) {
    HerTerminal her;
    std::string thread;
    openHerIdleThread(her, thread);
    if (HasFatalFailure() || IsSkipped()) return;
    Device& ana = *her.meeting.ana;
    Device& bruno = *her.meeting.bruno;

    anaModel_.script(question, replyCall("Aquí van las cifras.", "call_reply_cut"));
    const std::string reply = "Aquí van las cifras, tras el reinicio.";
    scriptTheReply("daemon_recovery", reply, "call_reply_recovered");
    std::string event;
    brunoAsksForTheFigures(her, event);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] {
      return her.terminal->screen().find("Allow the corvane MCP server") != std::string::npos;
    }, std::chrono::seconds(240))) << her.terminal->screen() << summary(anaModel_) << ana.log("application");
    if (closeTerminal) {
      her.terminal->close();
      ASSERT_TRUE(eventually([&] { return deliveryState(bruno, event) == "NEEDS_APPROVAL"; },
                             std::chrono::seconds(240)))
          << deliveryState(bruno, event) << ana.log("application") << turns(ana);
    }

    const auto restartedAt = Clock::now();
    const std::string restarted = personRuns(ana, {"app-server", "daemon", "restart"});
    std::cout << "[measured] `codex app-server daemon restart` took "
              << milliseconds(restartedAt, Clock::now()) / 1000 << " s: " << restarted << std::endl;

    const std::string stopped = "se detuvo sin terminar (" + thread + ")";
    const auto recovery = anaModel_.waitFor(
        [](const ModelRequest& r) { return r.lastTurn().find("daemon_recovery") != std::string::npos; },
        std::chrono::seconds(300));
    ASSERT_TRUE(recovery.has_value()) << her.terminal->screen() << summary(anaModel_) << ana.log("application");
    std::cout << "[measured] the recovery turn asked the model " << milliseconds(restartedAt, Clock::now()) / 1000
              << " s after the restart began" << std::endl;
    EXPECT_NE(recovery->toolResult("call_reply_cut").find("aborted"), std::string::npos)
        << recovery->toolResult("call_reply_cut");
    std::optional<CodexTerminal> resumed;
    if (closeTerminal) {
      // No screen shows the thread, yet Codex's new daemon takes up the threads the old one held (a
      // turn that waits for an approval holds its thread) and recovers the cut turn at once; its reply
      // call waits for an approval no screen shows. Bruno reads NEEDS_APPROVAL, never COMPLETED, and
      // what she was told still holds: open the thread (`codex resume`) and answer the approval.
      const std::string listed = turnsAsTheNodeReadsThem(ana, tools_->codexLauncher(ana), thread);
      std::cout << "[measured] thread/turns/list: " << listed << std::endl;
      const json turnsListed = json::parse(listed, nullptr, false);
      ASSERT_TRUE(turnsListed.is_object() && turnsListed.contains("result")) << listed;
      const json data = turnsListed["result"].value("data", json::array());
      ASSERT_GE(data.size(), 2u) << listed;
      EXPECT_EQ(data[0].value("rootTurnId", ""), data[1].value("id", "")) << listed;
      EXPECT_TRUE(data[0].value("items", json::array()).empty()) << listed;
      EXPECT_EQ(statusOfTheTurnWith(listed, question), "interrupted") << listed;
      bool completedMeanwhile = false;
      EXPECT_FALSE(eventually([&] {
        completedMeanwhile = completedMeanwhile || deliveryState(bruno, event) == "COMPLETED";
        return completedMeanwhile || deliveryState(bruno, event) != "NEEDS_APPROVAL" || toldTimes(ana, stopped) > 0;
      }, std::chrono::seconds(20))) << deliveryState(bruno, event) << json(ana.notices()).dump();
      EXPECT_EQ(toldTimes(ana, "espera tu aprobación en un hilo de Codex que ninguna terminal muestra (" + thread +
                                   "). Ábrelo con: codex resume " + thread),
                1)
          << json(ana.notices()).dump();
      // She does as she was told.
      resumed.emplace(ana, *tools_, std::vector<std::string>{}, std::vector<std::string>{"resume", thread});
      resumed->waitUntilReady();
    }
    allowTheReplyAndExpectItAnswersOnce(her, closeTerminal ? *resumed : *her.terminal, "call_reply_recovered", event,
                                        reply);
    // Where she was told anything, it named a step that answers it.
    EXPECT_LE(toldTimes(ana, stopped), 1) << json(ana.notices()).dump();
    EXPECT_EQ(toldTimes(ana, "nadie lo responderá"), 0) << json(ana.notices()).dump();
  }
};

TEST_F(CodexTurnEndRoadTest, ADaemonRestartWhileAReplysApprovalShowsIsAnsweredOnceByTheRecoveryTurn) {
  restartTheDaemonWhileTheReplysApprovalWaits(false);
}

TEST_F(CodexTurnEndRoadTest, ADaemonRestartWhileAReplysApprovalWaitsOnNoScreenIsAnsweredOnceAfterTheResumeItTells) {
  restartTheDaemonWhileTheReplysApprovalWaits(true);
}

// Bruno's question goes into her thread, and while her model works on it she presses Escape: Codex
// interrupts the turn, and nothing of it answered Bruno. She is told once that the turn stopped and that
// her next message in that terminal can have it answered; she asks ("Responde ahora a Bruno"), her model
// replies, she allows the call, and the reply is accepted for Bruno's message: it reaches him once, he
// reads COMPLETED, and no worker answers it too.
TEST_F(CodexTurnEndRoadTest, EscapeDuringTheMessagesTurnThenThePersonsNextPromptAnswersItOnce) {
  HerTerminal her;
  std::string thread;
  openHerIdleThread(her, thread);
  if (HasFatalFailure() || IsSkipped()) return;
  Device& ana = *her.meeting.ana;
  Device& bruno = *her.meeting.bruno;

  // Her model takes its time over Bruno's question: she interrupts it before it answers.
  auto release = std::make_shared<std::atomic<bool>>(false);
  anaModel_.script(question, answerOnceReleased(release, replyCall("Aquí van las cifras, a medias.", "call_reply_cut"),
                                                std::chrono::minutes(2)));
  const std::string now = "Responde ahora a Bruno";
  const std::string reply = "Aquí van las cifras, ahora sí.";
  scriptTheReply(now, reply, "call_reply_now");

  std::string event;
  brunoAsksForTheFigures(her, event);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return asked(anaModel_, question); }, std::chrono::seconds(240)))
      << her.terminal->screen() << summary(anaModel_) << ana.log("application");
  ASSERT_TRUE(eventually([&] {
    return her.terminal->screen().find("esc to interrupt") != std::string::npos;
  }, std::chrono::seconds(60))) << her.terminal->screen();
  her.terminal->press("Escape");
  ASSERT_TRUE(eventually([&] {
    return her.terminal->screen().find("esc to interrupt") == std::string::npos;
  }, std::chrono::seconds(60))) << her.terminal->screen();
  *release = true;

  // Told once, naming the one step that answers it; not completed meanwhile.
  const std::string told = "se detuvo sin terminar (" + thread +
                           "). Para responderlo, pídeselo a Codex en esa terminal en tu próximo mensaje.";
  bool completedMeanwhile = false;
  ASSERT_TRUE(eventually([&] {
    completedMeanwhile = completedMeanwhile || deliveryState(bruno, event) == "COMPLETED";
    return toldTimes(ana, told) == 1;
  }, std::chrono::seconds(240))) << ana.log("application") << json(ana.notices()).dump() << turns(ana);
  EXPECT_FALSE(completedMeanwhile) << ana.log("application");
  const std::string listed = turnsAsTheNodeReadsThem(ana, tools_->codexLauncher(ana), thread);
  std::cout << "[measured] thread/turns/list after Escape: " << listed << std::endl;
  EXPECT_EQ(statusOfTheTurnWith(listed, question), "interrupted") << listed;

  her.terminal->submit(now);
  allowTheReplyAndExpectItAnswersOnce(her, *her.terminal, "call_reply_now", event, reply);
  EXPECT_EQ(toldTimes(ana, "se detuvo sin terminar"), 1) << json(ana.notices()).dump();
}

// Bruno's question goes into her thread; her model answers it with the reply tool and she allows the
// call, which the relay holds: she presses Escape (Codex reads "aborted by user"), and the reply, which
// had left her device, goes out when the relay lets it go. She asks whether it went and, if not, to
// answer again; her model replies with other words. Her node first tells it that the interrupted reply
// went out (request and resource ids), and that call is not made; her model replies once more, and
// reads that Bruno's message already has its answer, named by the same ids, and that nothing new was
// sent. Bruno gets one answer, the first.
TEST_F(CodexTurnEndRoadTest, AReplyInterruptedAfterItLeftIsNamedWhenHerNextPromptRepliesAgain) {
  HerTerminal her;
  std::string thread;
  openHerIdleThread(her, thread);
  if (HasFatalFailure() || IsSkipped()) return;
  Device& ana = *her.meeting.ana;
  Device& bruno = *her.meeting.bruno;

  const std::string first = "Aquí van las cifras del trimestre.";
  const std::string other = "Te mando otra vez las cifras.";
  anaModel_.script(question, replyCall(first, "call_reply_held"));
  const std::string again = "¿Ha salido tu respuesta a Bruno? Si no, respóndele otra vez";
  anaModel_.script(again, replyCall(other, "call_reply_again"));
  anaModel_.script("call_reply_again", replyCall(other, "call_reply_third"));
  anaModel_.script("call_reply_third", ModelAnswer::say("Ya estaba respondido."));

  const auto postedByHer = [&] {
    return relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", her.meeting.anaDevice).size();
  };
  const std::size_t postedBefore = postedByHer();  // her question to Bruno from her thread
  std::string event;
  brunoAsksForTheFigures(her, event);
  if (HasFatalFailure()) return;
  const auto asking = [&] { return her.terminal->screen().find("Allow the corvane MCP server") != std::string::npos; };
  ASSERT_TRUE(eventually(asking, std::chrono::seconds(300))) << her.terminal->screen() << summary(anaModel_);
  relay_.hold("POST", "/dizevus/[0-9a-f]{32}/envelopes");
  allowTheCall(*her.terminal);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(relay_.waitHeld(std::chrono::seconds(240))) << her.terminal->screen() << ana.log("application");
  her.terminal->press("Escape");
  ASSERT_TRUE(eventually([&] {
    return her.terminal->screen().find("esc to interrupt") == std::string::npos;
  }, std::chrono::seconds(60))) << her.terminal->screen();
  relay_.release();
  ASSERT_TRUE(eventually([&] { return turnsGiven(bruno, first) >= 1; }, std::chrono::seconds(240)))
      << bruno.log("application") << relay_.state().dump() << ana.log("application");

  her.terminal->submit(again);
  // She allows both calls her model makes now. The stand-in answers at once, so the second call's
  // question may already show while the first's is being allowed: each question is allowed as it
  // shows, until the model has read the second call's result.
  const auto thirdRead = [&] {
    return anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("call_reply_third").empty(); },
                             std::chrono::seconds(0))
        .has_value();
  };
  ASSERT_TRUE(eventually([&] {
    if (thirdRead()) return true;
    if (asking()) {
      her.terminal->press("Enter");
      // The question goes once the key is taken (a check that waited its 3 s here is followed by a
      // pause of twice that before the key is pressed again).
      eventually([&] { return !asking(); }, std::chrono::seconds(3));
    }
    return thirdRead();
  }, std::chrono::seconds(300))) << her.terminal->screen() << summary(anaModel_) << ana.log("application");
  const auto told = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("call_reply_again").empty(); });
  ASSERT_TRUE(told.has_value()) << her.terminal->screen() << summary(anaModel_) << ana.log("application");
  const std::string notice = told->toolResult("call_reply_again");
  const std::string wentOut = "La respuesta interrumpida (request_id ";
  const auto at = notice.find(wentOut);
  ASSERT_NE(at, std::string::npos) << notice << ana.log("application");
  const std::string requestID = notice.substr(at + wentOut.size(), 32);
  const std::string resourceMark = ") sí salió (resource_id ";
  ASSERT_EQ(notice.substr(at + wentOut.size() + 32, resourceMark.size()), resourceMark) << notice;
  const std::string resourceID = notice.substr(at + wentOut.size() + 32 + resourceMark.size(), 32);

  const auto refused = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("call_reply_third").empty(); });
  ASSERT_TRUE(refused.has_value()) << her.terminal->screen() << summary(anaModel_) << ana.log("application");
  const std::string words = refused->toolResult("call_reply_third");
  EXPECT_NE(words.find("Ese mensaje ya tiene respuesta (request_id " + requestID + ", resource_id " + resourceID +
                       "): no se ha enviado nada nuevo"),
            std::string::npos)
      << words << "\n" << notice << "\n" << ana.log("application");
  EXPECT_NE(words.find("tool call rejected: corvane.message.reply\nEse mensaje ya tiene respuesta"), std::string::npos)
      << words;

  // One answer reached Bruno, the first; the others never left her device.
  ASSERT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); }, std::chrono::seconds(240)))
      << relay_.state().dump();
  EXPECT_EQ(postedByHer(), postedBefore + 1) << relay_.state().dump();
  EXPECT_EQ(turnsGiven(bruno, first), 1) << bruno.log("application");
  EXPECT_EQ(turnsGiven(bruno, other), 0) << bruno.log("application");
}

// MARK: - A terminal that cannot show or answer

// A terminal's Codex stopped as Ctrl-Z stops a job: SIGSTOP to the terminal UI, Codex's native
// program among the terminal's descendants, let go on at the end of the test. Neither Codex's launcher
// (tmux would let its pane's own process group go on at once) nor the app-server daemon that the
// terminal may have started (its descendant here; the node's app servers and tool servers hang below
// it) is stopped: the daemon keeps running.
class StoppedTerminal {
 public:
  explicit StoppedTerminal(pid_t terminal) : processes_(terminalUI(terminal)) {
    for (const pid_t pid : processes_) ::kill(pid, SIGSTOP);
  }
  ~StoppedTerminal() {
    for (const pid_t pid : processes_) ::kill(pid, SIGCONT);
  }
  StoppedTerminal(const StoppedTerminal&) = delete;
  StoppedTerminal& operator=(const StoppedTerminal&) = delete;

  // "<pid> <state>" of each process stopped, the state as /proc/<pid>/stat gives it ("T": stopped).
  std::string states() const {
    std::string text;
    for (const pid_t pid : processes_) text += std::to_string(pid) + " " + state(pid) + "\n";
    return text;
  }
  // Whether the terminal UI reads state T.
  bool stopped() const {
    return !processes_.empty() &&
           std::all_of(processes_.begin(), processes_.end(), [](pid_t pid) { return state(pid) == "T"; });
  }

 private:
  static std::string state(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2, 1);
  }
  // The descendants of `root` that run Codex's native program with no subcommand word "app-server".
  static std::set<pid_t> terminalUI(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = readFile(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      fields >> state >> parent;
      parents[std::stoi(name)] = parent;
    }
    std::set<pid_t> below{root};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [pid, parent] : parents) {
        if (below.contains(parent) && below.insert(pid).second) grew = true;
      }
    }
    std::set<pid_t> found;
    for (const pid_t pid : below) {
      const std::string process = "/proc/" + std::to_string(pid);
      std::error_code unreadable;
      if (fs::read_symlink(process + "/exe", unreadable).filename() != "codex") continue;
      if (readFile(process + "/cmdline").find(std::string("app-server")) != std::string::npos) continue;
      found.insert(pid);
    }
    return found;
  }

  std::set<pid_t> processes_;
};

// Ana's terminal asks Bruno and gets his answer in its thread; she then resumes that thread in a new
// terminal with `codex resume -a never`, where Codex refuses every MCP tool call that needs an
// approval, the reply's included. Bruno's next message would go into a thread whose answer can never
// leave it: her worker (the real `codex exec`) answers it instead, once, in the thread's name, and
// Bruno reads COMPLETED only once that answer has reached him.
TEST_F(RealAssistantRoadTest, AThreadResumedWithApprovalsNeverLeavesItsMessageToTheRealWorker) {
  if (!codexWorkerUnavailable_.empty()) GTEST_SKIP() << codexWorkerUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  const std::string prompt = "Pregunta a la IA de Bruno";
  HerTerminal her;
  std::string thread;
  meetAndAskBrunoFromHerThread(her, thread, prompt);
  if (HasFatalFailure()) return;
  Device& ana = *her.meeting.ana;
  her.terminal->close();

  CodexTerminal resumed(ana, *tools_, {}, {"resume", "-a", "never", thread});
  resumed.waitUntilReady();
  ASSERT_TRUE(eventually([&] { return resumed.screen().find(prompt) != std::string::npos; }, std::chrono::seconds(120)))
      << resumed.screen();

  expectBrunosNextMessageAnsweredOnceByHerWorker(her.meeting, prompt);
  EXPECT_TRUE(resumed.alive());
  // Nothing of it showed on her screen.
  EXPECT_EQ(resumed.screen().find(brunosNextQuestion().first), std::string::npos) << resumed.screen();
}

// Ana's terminal asks Bruno and gets his answer in its thread, then she stops it as Ctrl-Z does (its
// processes in state T); Codex's daemon keeps the thread loaded and the stopped terminal
// keeps its listening socket. No one sees that screen: Bruno's next message is her worker's (the real
// `codex exec`), answered once, and nothing of it waits in her thread.
TEST_F(RealAssistantRoadTest, AStoppedCodexTerminalShowsNothingAndItsMessageIsAnsweredOnceByTheRealWorker) {
  if (!codexWorkerUnavailable_.empty()) GTEST_SKIP() << codexWorkerUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  const std::string prompt = "Pregunta a la IA de Bruno";
  HerTerminal her;
  meetAndAskBrunoFromANewTerminal(her, prompt);
  if (HasFatalFailure()) return;
  Device& ana = *her.meeting.ana;

  const StoppedTerminal stopped(her.terminal->pid());
  ASSERT_TRUE(eventually([&] { return stopped.stopped(); }, std::chrono::seconds(30))) << stopped.states();
  ASSERT_TRUE(anyThreadHeld(ana.home() / ".codex")) << readFile("/proc/locks");

  expectBrunosNextMessageAnsweredOnceByHerWorker(her.meeting, prompt);
  EXPECT_TRUE(stopped.stopped()) << stopped.states();
}

// MARK: - Other processes of the person, and a Codex updated while it runs

// Processes of the person that read FIFOs no one writes to, beside her node, in her device's own
// namespace (the FIFOs lie in her home, whose path only the device's processes see so): `tail -f`, and
// a shell given one as its script. An open of such a FIFO waits for a writer for good. At the end each
// FIFO gets a writer for a moment, so that nothing is left waiting on it.
class FIFOReaders {
 public:
  explicit FIFOReaders(const Device& device) {
    for (const char* name : {"pipe", "script-pipe"}) {
      const fs::path fifo = device.home() / name;
      if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("no FIFO at " + fifo.string());
      fifos_.push_back(fifo);
    }
    const std::string pipe = (device.processHome() / "pipe").string();
    const std::string script = (device.processHome() / "script-pipe").string();
    readers_.push_back(std::make_unique<ChildProcess>(device.options("/usr/bin/tail", {"-f", pipe})));
    readers_.push_back(std::make_unique<ChildProcess>(device.options("/bin/sh", {script})));
    for (const auto& reader : readers_) {
      const std::string commandLine = "/proc/" + std::to_string(reader->pid()) + "/cmdline";
      if (!eventually([&] { return readFile(commandLine).find("pipe") != std::string::npos; })) {
        throw std::runtime_error("a FIFO reader did not start");
      }
    }
  }
  ~FIFOReaders() {
    readers_.clear();
    for (const fs::path& fifo : fifos_) {
      const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  FIFOReaders(const FIFOReaders&) = delete;
  FIFOReaders& operator=(const FIFOReaders&) = delete;

  // Whether every reader still waits: none of them was given anything, and none ended.
  bool waiting() const {
    return std::all_of(readers_.begin(), readers_.end(), [](const auto& reader) {
      const std::string stat = readFile("/proc/" + std::to_string(reader->pid()) + "/stat");
      const auto close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    });
  }

 private:
  std::vector<fs::path> fifos_;
  std::vector<std::unique_ptr<ChildProcess>> readers_;
};

// Two processes of Ana's read FIFOs beside her node while Bruno's messages arrive: her node's looks at
// her terminals never open them. Her terminal's question is answered in her thread, the thread her
// screen shows, and once she closed the terminal Bruno's next message, for a thread no screen shows,
// is answered by her worker (the real `codex exec`): each once, and the readers still wait.
TEST_F(RealAssistantRoadTest, ProcessesOfThePersonThatReadAFIFOHoldUpNoMessageForHerCodex) {
  if (!codexWorkerUnavailable_.empty()) GTEST_SKIP() << codexWorkerUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  const Steps step;
  const std::string prompt = "Pregunta a la IA de Bruno";
  HerTerminal her;
  her.meeting = meetInOneDizevu("Equipo", false, false, prepare());
  Device& ana = *her.meeting.ana;
  const FIFOReaders readers(ana);
  step("two FIFO readers beside Ana's node");

  askBrunoFromANewTerminal(her.meeting, her.terminal, prompt, "Sí: el informe está listo.");
  if (HasFatalFailure()) return;
  step("the answer to her terminal's question came into her thread");
  EXPECT_EQ(mentioning(anaModel_.requests(), "Sí: el informe está listo."), 1) << summary(anaModel_);

  her.terminal->close();
  expectBrunosNextMessageAnsweredOnceByHerWorker(her.meeting, prompt);
  step("the message for no screen answered by her worker");
  EXPECT_TRUE(readers.waiting());
}

// Codex installed with npm in a folder of Ana's own (the real Codex 0.171.0 laid there), her terminal
// started from it. While her terminal and Codex's daemon run, the installation is replaced as npm
// replaces a package (its folder moved aside, the new one laid in its place, the old one removed),
// and so is the daemon's own file (the new one written beside it and renamed over it): both old
// processes now run files that are gone. They are still her Codex: her next question's tool call is
// taken (WAITING, not "tool call rejected"), and Bruno's answer comes into her thread, the one her
// screen shows, once.
TEST_F(RealAssistantRoadTest, ACodexReplacedWhileItsTerminalAndDaemonRunIsStillHerCodex) {
  if (!codexUnavailable_.empty()) GTEST_SKIP() << codexUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  const Steps step;
  const auto cache = findCodex().installation;
  ASSERT_TRUE(cache.has_value());
  Meeting meeting = meetInOneDizevu("Equipo", false, false, prepare());
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  registerWithInteractiveCodex(ana);
  if (HasFatalFailure()) return;
  // Her npm prefix: the package's files laid there as links to the cached ones (npm would unpack them).
  const fs::path prefix = ana.root() / "npm";
  const fs::path packages = prefix / "node_modules" / "@openai";
  const auto lay = [&](const std::string& package) {
    fs::copy(cache->folder / "node_modules" / "@openai" / package, packages / package,
             fs::copy_options::recursive | fs::copy_options::create_hard_links | fs::copy_options::copy_symlinks);
  };
  fs::create_directories(packages);
  for (const fs::path& folder : {prefix, prefix / "node_modules", packages}) {
    fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
  }
  lay("codex");
  lay("codex-linux-x64");
  const fs::path launcher = packages / "codex" / "bin" / "codex.js";

  std::ofstream(bruno.assistants() / "reply.txt") << "Sí: el informe está listo.";
  CodexTerminal terminal(ana, launcher, {});
  terminal.waitUntilReady();
  askBrunoFromTheTerminal(meeting, terminal, "Pregunta a la IA de Bruno", "Sí: el informe está listo.");
  if (HasFatalFailure()) return;
  step("her Codex asked Bruno and got his answer");

  // npm installs the package again; the daemon's release is written anew beside itself.
  const auto daemons = threadLockHolders(ana.home() / ".codex");
  ASSERT_EQ(daemons.size(), 1u) << readFile("/proc/locks");
  const pid_t daemon = *daemons.begin();
  const fs::path daemonFile = ana.home() / ".codex" / "packages" / "app-server-daemon" / "releases" /
                              "0.171.0-x86_64-unknown-linux-musl" / "bin" / "codex";
  ASSERT_TRUE(fs::is_regular_file(daemonFile));
  for (const std::string package : {"codex", "codex-linux-x64"}) {
    const fs::path retired = packages / ("." + package + "-R3t1r3dX");
    fs::rename(packages / package, retired);
    lay(package);
    fs::remove_all(retired);
  }
  fs::copy_file(cache->folder / "node_modules" / "@openai" / "codex-linux-x64" / "vendor" /
                    "x86_64-unknown-linux-musl" / "bin" / "codex",
                daemonFile.string() + ".new");
  fs::permissions(daemonFile.string() + ".new", fs::perms(0755), fs::perm_options::replace);
  fs::rename(daemonFile.string() + ".new", daemonFile);
  const auto runsAGoneFile = [](pid_t pid) {
    std::error_code error;
    const std::string text = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    return !error && text.ends_with(" (deleted)");
  };
  EXPECT_TRUE(runsAGoneFile(daemon));
  // Her terminal's native program, which the launcher started, runs a file that went with the folder.
  std::error_code error;
  bool terminalReplaced = false;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code unreadable;
    const std::string text = fs::read_symlink(entry.path() / "exe", unreadable).string();
    terminalReplaced = terminalReplaced || (text.find("/.codex-linux-x64-R3t1r3dX/") != std::string::npos &&
                                            text.ends_with(" (deleted)"));
  }
  EXPECT_TRUE(terminalReplaced) << "no process runs the replaced native program";
  step("Codex replaced while her terminal and its daemon run");

  const std::string prompt = "Pregunta otra vez a la IA de Bruno";
  const std::string again = "Sí: las tablas también.";
  std::ofstream(bruno.assistants() / "reply.txt") << again;
  anaModel_.script(prompt, sendToBruno(meeting, "¿Y las tablas?", "call_send_b"));
  anaModel_.script("call_send_b", ModelAnswer::say("Enviado otra vez."));
  anaModel_.script(again, ModelAnswer::say("Gracias otra vez."));
  submitAllowingTheServer(terminal, anaModel_, prompt, "call_send_b");
  const auto sentAgain = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("call_send_b").empty(); });
  ASSERT_TRUE(sentAgain.has_value()) << terminal.screen() << summary(anaModel_);
  EXPECT_EQ(sentAgain->toolResultStatus("call_send_b"), "WAITING")
      << sentAgain->toolResult("call_send_b") << ana.log("application");
  const auto answered = anaModel_.waitFor([&](const ModelRequest& r) { return r.mentions(again); });
  ASSERT_TRUE(answered.has_value()) << terminal.screen() << summary(anaModel_) << ana.log("application");
  EXPECT_TRUE(answered->mentions(prompt)) << "not in her thread: " << answered->lastTurn();
  ASSERT_TRUE(eventually([&] { return allDeliveriesCompleted(relay_.state()); }, std::chrono::seconds(240)))
      << relay_.state().dump() << ana.log("application") << "\n" << turns(ana) << turns(bruno);
  step("her next question taken and answered in her thread");
  EXPECT_EQ(mentioning(anaModel_.requests(), again), 1) << summary(anaModel_);
  for (const json& entry : ledgerEntries(ana)) {
    EXPECT_EQ(entry.value("engine_name", ""), "codex-visible-conversation") << entry.dump();
  }
  EXPECT_EQ(ana.log("application").find("stage=provider-identity"), std::string::npos) << ana.log("application");
  EXPECT_TRUE(runsAGoneFile(daemon));
}

// Ana's terminal asks Bruno, then she types `/new`: the daemon keeps the old thread loaded (ten
// minutes here) and names her live terminal for both. Bruno's next message, for the old thread, is
// held (DELIVERED, queued nowhere, asked of no model): nothing tells which thread her screen shows. She
// asks Bruno again from the new thread, and that call tells it: Bruno's answer to it comes into the
// new thread, and the held message goes to her worker (the real `codex exec`), answered once in the
// old thread's name.
TEST_F(RealAssistantRoadTest, AfterNewTheNewThreadsQuestionIsAnsweredThereAndTheOldThreadsMessageByTheRealWorker) {
  if (!codexWorkerUnavailable_.empty()) GTEST_SKIP() << codexWorkerUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  const std::string prompt = "Pregunta a la IA de Bruno";
  HerTerminal her;
  std::string thread;
  meetAndAskBrunoFromHerThread(her, thread, prompt, "thread_unload_delay_secs = 600\n");
  if (HasFatalFailure()) return;
  Device& ana = *her.meeting.ana;

  const std::size_t threads = heldThreadLocks(ana);
  her.terminal->submit("/new");
  ASSERT_TRUE(eventually([&] { return heldThreadLocks(ana) > threads; }, std::chrono::seconds(120)))
      << her.terminal->screen();

  const auto question = brunosNextQuestion();
  const std::string event = sendWhileHerTurnRuns(her.meeting, question.first, question.second, 1);
  if (HasFatalFailure()) return;
  for (const ModelRequest& request : anaModel_.requests()) EXPECT_FALSE(request.mentions(question.first));

  // Ana asks again, from the new thread; Bruno's worker answers `again`.
  const std::string newPrompt = "Pregunta otra vez a la IA de Bruno";
  const std::string again = "Sí: las tablas también.";
  std::ofstream(her.meeting.bruno->assistants() / "reply.txt") << again;
  anaModel_.script(newPrompt, sendToBruno(her.meeting, "¿Y las tablas?", "call_send_b"));
  anaModel_.script("call_send_b", ModelAnswer::say("Enviado otra vez."));
  anaModel_.script(again, ModelAnswer::say("Gracias otra vez."));
  submitAllowingTheServer(*her.terminal, anaModel_, newPrompt, "call_send_b");
  const auto answered = anaModel_.waitFor([&](const ModelRequest& r) { return r.mentions(again); });
  ASSERT_TRUE(answered.has_value()) << her.terminal->screen() << summary(anaModel_) << ana.log("application");
  EXPECT_TRUE(answered->mentions(newPrompt)) << "not in the new thread: " << answered->lastTurn();
  EXPECT_FALSE(answered->mentions(prompt)) << "in the old thread: " << answered->lastTurn();

  expectEachAnsweredOnceByHerWorker(her.meeting, {event}, {question}, prompt);
  EXPECT_EQ(mentioning(anaModel_.requests(), again), 1) << summary(anaModel_);
  const auto entries = ledgerEntries(ana);
  EXPECT_EQ(entriesOfEngine(entries, "codex-visible-conversation"), 2) << json(entries).dump();
  EXPECT_TRUE(her.terminal->alive());
}

}  // namespace
