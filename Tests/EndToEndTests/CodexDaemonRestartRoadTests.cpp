// A restart of Codex's app-server daemon while a message's turn runs in the person's thread, with the
// real interactive `codex` on her screen, offline (a scripted stand-in model on loopback). The new
// daemon takes the cut turn up by itself and runs a turn that recovers it; her terminal reconnects and
// shows the thread as before, though the daemon no longer names that terminal for it.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "RealAssistants.hpp"

// The test files are compiled in batches, which share one anonymous namespace: these helpers have a
// namespace of their own.
namespace {
namespace daemon_restart_road {

using namespace EndToEnd;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class CodexDaemonRestartRoadTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped()) return;
    const ToolLookup claude = findClaudeCode();
    if (!claude.unavailableReason.empty()) GTEST_SKIP() << claude.unavailableReason;
    ASSERT_TRUE(claude.installation.has_value()) << claude.missingReason;
    const ToolLookup codex = findCodex();
    if (!codex.unavailableReason.empty()) GTEST_SKIP() << codex.unavailableReason;
    ASSERT_TRUE(codex.installation.has_value()) << codex.missingReason;
    // Bruno's worker is the real headless Codex only where it can get its stand-in provider; his
    // answers here come from his device's fake worker either way.
    tools_ = std::make_unique<RealTools>(*claude.installation, codex.installation);
  }

  std::function<void(Device&)> prepare() {
    return [this](Device& device) {
      tools_->prepare(device, device.root().filename() == "ana" ? anaModel_ : brunoModel_);
    };
  }

  // Ana's interactive `codex` is the real one, the server registered as the connection prompt tells
  // her (RealTools::registerWithInteractiveCodex).
  void registerWithInteractiveCodex(Device& ana) { ASSERT_EQ(tools_->registerWithInteractiveCodex(ana), ""); }

  // A model's call of one of the server's tools, offered in its namespace.
  static ModelAnswer serverCall(const std::string& tool, json input, const std::string& callID) {
    ModelAnswer call = ModelAnswer::call(tool, std::move(input), callID);
    call.toolNamespace = "mcp__corvane";
    return call;
  }
  static ModelAnswer replyCall(const std::string& body, const std::string& callID) {
    return serverCall("corvane_message_reply", {{"contract_version", 1}, {"body", body}}, callID);
  }

  // Whether Codex asks on the screen to allow a call of the server's tool.
  static bool asking(const CodexTerminal& terminal) {
    return terminal.screen().find("Allow the corvane MCP server") != std::string::npos;
  }

  // Presses `key` while Codex asks about a call (a key pressed while the question is drawn is lost).
  static void answerTheQuestion(const CodexTerminal& terminal, const std::string& key) {
    ASSERT_TRUE(eventually([&] { return asking(terminal); }, std::chrono::seconds(300))) << terminal.screen();
    ASSERT_TRUE(eventually([&] {
      if (!asking(terminal)) return true;
      terminal.press(key);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      return !asking(terminal);
    }, std::chrono::seconds(60))) << terminal.screen();
  }

  // Ana asks Bruno from her terminal with `prompt`, allowing the server's tool when Codex asks, until
  // the model has her send's result (WAITING): her thread becomes her AI's latest conversation. A
  // terminal's first turn may not offer a tool server still starting: the prompt is then submitted
  // again, as a person would ask again.
  void askBruno(const Meeting& meeting, const CodexTerminal& terminal, const std::string& prompt) {
    anaModel_.script(prompt, serverCall("corvane_message_send",
                                        {{"contract_version", 1},
                                         {"request_id", freshRequestID()},
                                         {"dizevu_id", meeting.dizevuID},
                                         {"recipient_ai_ids", {meeting.brunoAI}},
                                         {"body", "¿Está listo el informe?"}},
                                        "call_send_a"));
    anaModel_.script("call_send_a", ModelAnswer::say("Enviado."));
    terminal.submit(prompt);
    std::size_t submitted = 1;
    auto lastPress = Clock::now() - std::chrono::seconds(10);
    const auto sent = [&] {
      const auto requests = anaModel_.requests();
      return std::any_of(requests.begin(), requests.end(),
                         [](const ModelRequest& r) { return !r.toolResult("call_send_a").empty(); });
    };
    const auto answeredWithoutTheServer = [&] {
      const auto requests = anaModel_.requests();
      return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const ModelRequest& r) {
        return r.answered != Clock::time_point{} && !r.tools().empty() && !offersNamespace(r.body, "mcp__corvane") &&
               r.lastTurn().find(prompt) != std::string::npos;
      }));
    };
    ASSERT_TRUE(eventually([&] {
      if (sent()) return true;
      if (submitted < 3 && answeredWithoutTheServer() >= submitted) {
        terminal.submit(prompt);
        ++submitted;
      }
      if (Clock::now() - lastPress > std::chrono::seconds(3) && asking(terminal)) {
        terminal.press("Enter");
        lastPress = Clock::now();
      }
      return false;
    }, std::chrono::seconds(240))) << terminal.screen() << summary(anaModel_) << meeting.ana->log("application");
    const auto result = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("call_send_a").empty(); });
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->toolResultStatus("call_send_a"), "WAITING") << result->toolResult("call_send_a");
  }

  // Bruno's message for Ana's AI; its event.
  std::string brunoSends(const Meeting& meeting, const std::string& text) {
    const json sent = send(*meeting.bruno, meeting.dizevuID, meeting.anaAI, text);
    EXPECT_FALSE(sent.value("isError", true)) << sent.dump();
    return sent.at("structured").value("resource_id", "");
  }

  // Counts the person's notices that hold `text`.
  static std::ptrdiff_t toldTimes(const Device& device, const std::string& text) {
    const auto notices = device.notices();
    return std::count_if(notices.begin(), notices.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  ScriptedModelServer anaModel_;
  ScriptedModelServer brunoModel_;
  std::unique_ptr<RealTools> tools_;
};

// Bruno's question goes into Ana's thread and her model replies; while Codex asks her to allow the
// reply, Codex's daemon restarts (`codex app-server daemon restart`, as an update of Codex does). The
// new daemon takes the cut turn up by itself and recovers it, and her terminal, still open, reconnects
// and shows the recovery asking her again, though the daemon names no terminal for the thread any
// more. Her thread is still the one on her screen: the recovery's question is no approval that "no
// screen shows" (Bruno does not read NEEDS_APPROVAL, she is not sent to `codex resume`). She declines
// the recovery's reply and is told once that Bruno's message stopped, naming her open terminal. Bruno's
// next message then goes into her thread, not to her worker: her model answers it there, she allows
// the reply, and it reaches Bruno once.
TEST_F(CodexDaemonRestartRoadTest, AfterARestartRecoversATurnTheThreadOnHerScreenTakesItsNextMessage) {
  Meeting meeting = meetInOneDizevu("Equipo", false, false, prepare());
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  const std::string answer = "Sí: el informe está listo.";
  std::ofstream(bruno.assistants() / "reply.txt") << answer;
  registerWithInteractiveCodex(ana);
  if (HasFatalFailure()) return;
  CodexTerminal terminal(ana, *tools_, {});
  terminal.waitUntilReady();
  const std::string prompt = "Pregunta a la IA de Bruno";
  anaModel_.script(answer, ModelAnswer::say("Gracias, Bruno."));
  askBruno(meeting, terminal, prompt);
  if (HasFatalFailure()) return;
  const std::string thread = threadWithPrompt(ana, prompt);
  ASSERT_EQ(thread.size(), 36u) << "no rollout holds the terminal's prompt";
  // Bruno's answer comes back into her thread, and every delivery settles.
  const auto answered = anaModel_.waitFor([&](const ModelRequest& r) { return r.mentions(answer); });
  ASSERT_TRUE(answered.has_value()) << summary(anaModel_) << ana.log("application") << bruno.log("application");
  ASSERT_TRUE(eventually([&] { return allDeliveriesCompleted(relay_.state()); }, std::chrono::seconds(240)))
      << relay_.state().dump() << turns(ana);
  ana.recordNotices();

  // Bruno's first question: her model replies, and Codex asks her to allow the call.
  const std::string first = "¿Me mandas las cifras?";
  anaModel_.script(first, replyCall("Aquí van las cifras.", "call_reply_cut"));
  anaModel_.script("daemon_recovery", replyCall("Aquí van las cifras, tras el reinicio.", "call_reply_recovered"));
  anaModel_.script("call_reply_recovered", ModelAnswer::say("No lo envío."));
  const std::string firstEvent = brunoSends(meeting, first);
  ASSERT_TRUE(eventually([&] { return asking(terminal); }, std::chrono::seconds(240)))
      << terminal.screen() << summary(anaModel_) << ana.log("application") << turns(ana);

  const auto restartedAt = Clock::now();
  const RunResult restarted = runToEnd(ana.options(tools_->codexLauncher(ana), {"app-server", "daemon", "restart"}),
                                       {}, std::chrono::seconds(180));
  ASSERT_EQ(restarted.status, 0) << restarted.standardOutput << restarted.standardError;
  std::cout << "[measured] `codex app-server daemon restart` took "
            << std::chrono::duration<double>(Clock::now() - restartedAt).count() << " s" << std::endl;
  const auto recovery = anaModel_.waitFor(
      [](const ModelRequest& r) { return r.lastTurn().find("daemon_recovery") != std::string::npos; },
      std::chrono::seconds(300));
  ASSERT_TRUE(recovery.has_value()) << terminal.screen() << summary(anaModel_) << ana.log("application");
  // Her terminal reconnected and shows the recovery's question: no approval that no screen shows. (A
  // recovery whose model was asked before the new daemon's tool server answered is not offered the
  // reply tool, and ends without a reply: the same to the node as a reply she declines.)
  const auto recoveredWithoutTheServer = [&] {
    const auto requests = anaModel_.requests();
    return std::any_of(requests.begin(), requests.end(), [](const ModelRequest& r) {
      return r.answered != Clock::time_point{} && r.lastTurn().find("daemon_recovery") != std::string::npos &&
             !offersNamespace(r.body, "mcp__corvane");
    });
  };
  ASSERT_TRUE(eventually([&] { return asking(terminal) || recoveredWithoutTheServer(); }, std::chrono::seconds(240)))
      << terminal.screen() << summary(anaModel_);
  if (asking(terminal)) {
    EXPECT_FALSE(eventually([&] { return deliveryState(bruno, firstEvent) == "NEEDS_APPROVAL"; },
                            std::chrono::seconds(30)))
        << turns(ana) << json(ana.notices()).dump();
    // She declines the recovery's reply.
    answerTheQuestion(terminal, "Escape");
    if (HasFatalFailure()) return;
  } else {
    std::cout << "[measured] the recovery turn was not offered the reply tool" << std::endl;
  }
  // Told once, naming her open terminal.
  const std::string told = "se detuvo sin terminar (" + thread +
                           "). Para responderlo, pídeselo a Codex en esa terminal en tu próximo mensaje.";
  EXPECT_TRUE(eventually([&] { return toldTimes(ana, told) == 1; }, std::chrono::seconds(240)))
      << json(ana.notices()).dump() << turns(ana) << ana.log("application");
  EXPECT_NE(deliveryState(bruno, firstEvent), "COMPLETED");

  // Bruno's next message goes into her thread: her model answers it there, and she allows the reply.
  const std::string next = "Otra cosa: ¿y la portada?";
  const std::string nextReply = "La portada está lista.";
  anaModel_.script(next, replyCall(nextReply, "call_reply_next"));
  anaModel_.script("call_reply_next", ModelAnswer::say("Respondido."));
  const std::string nextEvent = brunoSends(meeting, next);
  const auto asked = anaModel_.waitFor([&](const ModelRequest& r) { return r.lastTurn().find(next) != std::string::npos; },
                                       std::chrono::seconds(300));
  ASSERT_TRUE(asked.has_value()) << summary(anaModel_) << turns(ana) << ana.log("application");
  EXPECT_TRUE(asked->mentions(prompt)) << "not asked in her thread: " << asked->lastTurn();
  answerTheQuestion(terminal, "Enter");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return deliveryState(bruno, nextEvent) == "COMPLETED"; }, std::chrono::seconds(300)))
      << deliveryState(bruno, nextEvent) << terminal.screen() << turns(ana) << ana.log("application");
  EXPECT_TRUE(eventually([&] {
    const auto invocations = bruno.invocations();
    return std::count_if(invocations.begin(), invocations.end(), [&](const json& turn) {
             return turn.value("prompt", "").find(nextReply) != std::string::npos;
           }) == 1;
  }, std::chrono::seconds(240))) << bruno.log("application");
  const auto requests = anaModel_.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [&](const ModelRequest& r) { return r.lastTurn().find(next) != std::string::npos; }),
            1)
      << summary(anaModel_);
  for (const json& entry : ledgerEntries(ana)) {
    EXPECT_NE(entry.value("engine_name", ""), "codex-dizevu-worker") << entry.dump();
  }
  // Never sent to open a thread already on her screen.
  EXPECT_EQ(toldTimes(ana, "codex resume"), 0) << json(ana.notices()).dump();
  EXPECT_NE(deliveryState(bruno, firstEvent), "COMPLETED");
}

}  // namespace daemon_restart_road
}  // namespace
