// A restart of Codex's app-server daemon while a message's turn runs in the person's thread, with the
// real interactive `codex` on her screen, offline (a scripted stand-in model on loopback). The new
// daemon takes the cut turn up by itself and runs a turn that recovers it; her terminal reconnects and
// shows the thread as before, though the daemon no longer names that terminal for it. Nor does it name
// any terminal for another thread until that thread's next prompt (a second terminal's, or her own
// after `/new`): nothing the daemon says tells which thread a terminal shows.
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
    ASSERT_TRUE(answerWhileAsked([&] { return asking(terminal); }, [&] { terminal.press(key); })) << terminal.screen();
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

  // What she does after the restart, before Bruno's next message.
  enum class Road {
    leftOpen,        // nothing: her terminal stays open on the thread
    newThread,       // `/new` in her terminal
    secondTerminal,  // a second terminal opened, the first one closed
  };

  // Bruno's question goes into Ana's thread and her model replies; while Codex asks her to allow the
  // reply, Codex's daemon restarts (`codex app-server daemon restart`, as an update of Codex does). The
  // new daemon takes the cut turn up by itself and recovers it, and her terminal, still open,
  // reconnects and shows the recovery asking her again, though the daemon names no terminal for the
  // thread any more. Whether a screen shows the thread cannot be told: Bruno reads that the message
  // waits for her approval, and she is told so with the step for either case, never that no terminal
  // shows it. She declines the recovery's reply and is told once that Bruno's message stopped, again
  // with the step for either case. Then she takes the road; Bruno's next message goes to her worker
  // (the real `codex exec`), never into the thread: it is answered once, and its answer reaches Bruno
  // once.
  void restartThenNextMessage(Road road) {
    if (const std::string reason = RealTools::headlessCodexUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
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
    // Her terminal reconnected and shows the recovery's question. (A recovery whose model was asked
    // before the new daemon's tool server answered is not offered the reply tool, and ends without a
    // reply: the same to the node as a reply she declines.)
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
      // A terminal may show the question, or none: she is told it waits, with the step for either.
      const std::string waits = "espera tu aprobación en un hilo de Codex (" + thread +
                                "). Si una terminal lo muestra, contesta allí a su pregunta; si ninguna lo muestra, "
                                "ábrelo con: codex resume " + thread;
      EXPECT_TRUE(eventually([&] { return toldTimes(ana, waits) == 1; }, std::chrono::seconds(120)))
          << json(ana.notices()).dump() << turns(ana) << ana.log("application");
      EXPECT_TRUE(eventually([&] { return deliveryState(bruno, firstEvent) == "NEEDS_APPROVAL"; },
                             std::chrono::seconds(60)))
          << deliveryState(bruno, firstEvent) << turns(ana);
      // She declines the recovery's reply.
      answerTheQuestion(terminal, "Escape");
      if (HasFatalFailure()) return;
    } else {
      std::cout << "[measured] the recovery turn was not offered the reply tool" << std::endl;
    }
    // Told once, with the step for either case.
    const std::string told = "se detuvo sin terminar (" + thread +
                             "). Para responderlo, pídeselo a Codex en tu próximo mensaje en ese hilo; si ninguna "
                             "terminal lo muestra, ábrelo con: codex resume " + thread;
    EXPECT_TRUE(eventually([&] { return toldTimes(ana, told) == 1; }, std::chrono::seconds(240)))
        << json(ana.notices()).dump() << turns(ana) << ana.log("application");
    EXPECT_EQ(toldTimes(ana, "que ninguna terminal muestra"), 0) << json(ana.notices()).dump();
    EXPECT_NE(deliveryState(bruno, firstEvent), "COMPLETED");

    std::unique_ptr<CodexTerminal> second;
    switch (road) {
      case Road::leftOpen: break;
      case Road::newThread: {
        // Her screen leaves the thread: the recovery's last words drawn on it go.
        const std::string lastWords = "No lo envío.";
        const bool drawn = terminal.screen().find(lastWords) != std::string::npos;
        terminal.submit("/new");
        if (drawn) {
          ASSERT_TRUE(eventually([&] { return terminal.screen().find(lastWords) == std::string::npos; },
                                 std::chrono::seconds(60)))
              << terminal.screen();
        }
        break;
      }
      case Road::secondTerminal:
        second = std::make_unique<CodexTerminal>(ana, *tools_, std::vector<std::string>{});
        second->waitUntilReady();
        terminal.close();
        ASSERT_TRUE(eventually([&] { return !terminal.alive(); }, std::chrono::seconds(30)));
        break;
    }

    // Bruno's next message goes to her worker, never into the thread: answered once, in words.
    const std::string next = "Otra cosa: ¿y la portada?";
    const std::string nextReply = "La portada está lista.";
    anaModel_.script(next, ModelAnswer::say(nextReply));
    const std::string nextEvent = brunoSends(meeting, next);
    ASSERT_TRUE(eventually([&] { return deliveryState(bruno, nextEvent) == "COMPLETED"; }, std::chrono::seconds(300)))
        << deliveryState(bruno, nextEvent) << terminal.screen() << turns(ana) << ana.log("application")
        << summary(anaModel_);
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
    for (const ModelRequest& request : requests) {
      EXPECT_FALSE(request.mentions(next) && request.mentions(prompt)) << "asked in her thread: " << request.lastTurn();
    }
    const auto entries = ledgerEntries(ana);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const json& entry) {
                              return entry.value("engine_name", "") == "codex-dizevu-worker" &&
                                     entry.value("state", "") == "COMPLETED";
                            }),
              1)
        << json(entries).dump();
    EXPECT_NE(deliveryState(bruno, firstEvent), "COMPLETED");
  }

  ScriptedModelServer anaModel_;
  ScriptedModelServer brunoModel_;
  std::unique_ptr<RealTools> tools_;
};

TEST_F(CodexDaemonRestartRoadTest, AfterARestartRecoversATurnHerNextMessageGoesToHerWorkerWithHerTerminalLeftOpen) {
  restartThenNextMessage(Road::leftOpen);
}

TEST_F(CodexDaemonRestartRoadTest, AfterARestartRecoversATurnAndNewInHerTerminalHerNextMessageGoesToHerWorker) {
  restartThenNextMessage(Road::newThread);
}

TEST_F(CodexDaemonRestartRoadTest, AfterARestartRecoversATurnAndASecondTerminalReplacesHersHerNextMessageGoesToHerWorker) {
  restartThenNextMessage(Road::secondTerminal);
}

}  // namespace daemon_restart_road
}  // namespace
