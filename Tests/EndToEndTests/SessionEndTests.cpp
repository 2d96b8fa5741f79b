// The end of a person's session (a logout, a shutdown) while a worker answers a message: every
// process of the session gets SIGTERM at about the same moment — the tray application, its worker
// and the worker's children, the display's server and the tray — and SIGKILL a few seconds later.
// The application quits as by its own quit (the display's end is a quit too: status 0, its node
// stopped), the turn is recorded as cut short by the closing, whatever the worker's own end said, and
// after the next launch the person is told so once, with a step that has the message answered: her
// assistant reads it and answers its sender. A registration change or a later launch tells it no more.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "EndToEndFixture.hpp"
#include "RealAssistants.hpp"
#include "TrayDesktop.hpp"

// Named: the batch this file is compiled in holds other tests' helpers of the same names.
namespace SessionEndTesting {
namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

const std::string closedNotice =
    "Corvane se cerró mientras codex respondía un mensaje, antes de que terminara. Para no responderlo dos veces no "
    "se volverá a intentar automáticamente. Para que se responda, pide a codex en una conversación que lea sus "
    "mensajes pendientes de Corvane y conteste al remitente.";

// The parent of a process (field 4 of its stat), or nothing once it is gone.
std::optional<pid_t> parentOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

// Every process below `root`, at this moment.
std::set<pid_t> descendantsOf(pid_t root) {
  std::map<pid_t, pid_t> parents;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const std::string name = entry->d_name;
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (const auto parent = parentOf(pid)) parents[pid] = *parent;
    }
    ::closedir(proc);
  }
  std::set<pid_t> found;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, parent] : parents) {
      if ((parent == root || found.contains(parent)) && found.insert(pid).second) grew = true;
    }
  }
  return found;
}

std::string lastTransitionEvent(const Device& device) {
  const auto entries = ledgerEntries(device);
  if (entries.size() != 1 || !entries[0].contains("transitions") || entries[0]["transitions"].empty()) return "";
  return entries[0]["transitions"].back().value("event", "");
}

class SessionEndTest : public EndToEndTest {
 protected:
  // Bruno's application runs on a desktop with a tray while his worker answers Ana's message
  // (`startTheTurn` sends it and returns once the worker has it), and his session ends: the worker
  // first, then the display, then the application get SIGTERM (the order in which a worker's end is
  // seen before the application's own signal), and whatever of the worker and the desktop is left
  // gets SIGKILL 5 s later. The application quits by its own road, and the turn is recorded as cut
  // short by the closing; the next launch tells it once, and neither a registration change nor a
  // later launch tells it again (`changeRegistrations`, when given, makes that change). The sent event's
  // id.
  std::string endTheSessionDuringTheTurn(Meeting& meeting, const std::function<std::string()>& startTheTurn,
                                         const std::function<void()>& changeRegistrations = {}) {
    Device& bruno = *meeting.bruno;
    TrayDesktop desktop("session-end");
    EXPECT_TRUE(desktop.start()) << desktop.problem;
    if (HasFailure()) return {};
    EXPECT_EQ(meeting.brunoApp->quit(), 0) << bruno.log("application");
    meeting.brunoApp = std::make_unique<Application>(
        bruno, "application-desktop", std::vector<std::string>{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + desktop.display()});
    EXPECT_TRUE(eventually([&] { return meeting.brunoApp->nodeReady(); })) << bruno.log("application-desktop");
    EXPECT_TRUE(desktop.waitForIcon()) << "no icon on the tray";
    bruno.recordNotices();
    const std::string eventID = startTheTurn();
    if (HasFailure()) return {};

    const pid_t application = meeting.brunoApp->pid();
    const std::set<pid_t> worker = descendantsOf(application);
    EXPECT_FALSE(worker.empty()) << "the worker runs below the application";
    for (const pid_t pid : worker) ::kill(pid, SIGTERM);
    ::kill(desktop.serverPid(), SIGTERM);
    ::kill(desktop.trayPid(), SIGTERM);
    EXPECT_EQ(::kill(application, SIGTERM), 0);
    // The session kills what is left 5 s later; once the application has ended nothing of it is left
    // to see that kill, which then comes at once.
    std::promise<void> ended;
    std::thread lateKill([&, end = ended.get_future()] {
      end.wait_for(std::chrono::seconds(5));
      for (const pid_t pid : worker) ::kill(pid, SIGKILL);
      ::kill(desktop.serverPid(), SIGKILL);
      ::kill(desktop.trayPid(), SIGKILL);
    });
    const auto status = meeting.brunoApp->waitForEnd(std::chrono::seconds(60));
    ended.set_value();
    lateKill.join();
    const std::string log = bruno.log("application-desktop");
    EXPECT_TRUE(status) << log;
    // A quit: status 0, the node ended by itself — not Qt's end of the process on the display's loss.
    EXPECT_EQ(status.value_or(-1), 0) << log;
    EXPECT_EQ(log.find("did not stop within"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(bruno.profile("codex") / "v1" / "rpc" / "node-ready.json")) << "the node ended by itself";
    // Recorded by the quit: cut short by the closing, not a failure of the worker's own.
    EXPECT_EQ(ledgerStates(bruno), std::vector<std::string>{"AMBIGUOUS"});
    EXPECT_EQ(lastTransitionEvent(bruno), "INTERRUPTED") << log;
    EXPECT_TRUE(bruno.notices().empty()) << json(bruno.notices()).dump();

    // The next launch tells it, once.
    meeting.brunoApp = bruno.startApplication("application-next");
    EXPECT_TRUE(eventually([&] { return bruno.notices() == std::vector<std::string>{closedNotice}; }))
        << json(bruno.notices()).dump() << bruno.log("application-next");
    // A registration change restarts the node's loops, a later launch starts them afresh: neither
    // tells it again. Each meets the message at its first pass; the relay's claims mark passes gone.
    const auto claims = [&] { return relay_.requestsMatching("GET", "/envelopes", meeting.brunoDevice).size(); };
    std::size_t before = claims();
    if (changeRegistrations) {
      changeRegistrations();
      before = claims();
      EXPECT_TRUE(eventually([&] { return claims() >= before + 6; })) << bruno.log("application-next");
    }
    EXPECT_EQ(meeting.brunoApp->quit(), 0) << bruno.log("application-next");
    meeting.brunoApp = bruno.startApplication("application-again");
    before = claims();
    EXPECT_TRUE(eventually([&] { return claims() >= before + 4; })) << bruno.log("application-again");
    EXPECT_EQ(bruno.notices(), std::vector<std::string>{closedNotice});
    EXPECT_EQ(deliveryState(*meeting.ana, eventID), "DELIVERED");
    return eventID;
  }
};

TEST_F(SessionEndTest, ASessionsEndDuringAWorkersTurnIsAQuitAndIsToldOnceWithAStepThatAnswersIt) {
  if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  const std::string question = "¿Sigue en pie la reunión?";
  const std::string eventID = endTheSessionDuringTheTurn(meeting, [&] {
    std::ofstream(bruno.assistants() / "reply.txt") << "Visto.";
    std::ofstream(bruno.assistants() / "hold-turns") << "";
    const json sent = send(ana, meeting.dizevuID, meeting.brunoAI, question);
    EXPECT_FALSE(sent.value("isError", true)) << sent.dump();
    EXPECT_TRUE(eventually([&] { return bruno.turnHeld(); })) << bruno.log("application-desktop");
    fs::remove(bruno.assistants() / "hold-turns");
    return sent.value("structured", json::object()).value("resource_id", "");
  }, [&] {
    // Bruno's Codex also joins a dizevu of its own: one more registration.
    const RunResult connected =
        bruno.runAsAssistant(bruno.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Otro")});
    EXPECT_EQ(connected.status, 0) << connected.standardError;
  });
  if (HasFatalFailure() || eventID.empty()) return;
  EXPECT_EQ(bruno.startedTurns().size(), 1u) << "never a second turn";

  // The step the notice names, as Bruno's assistant takes it with the skill's tools: the message is
  // listed, read and answered to its sender, whose assistant finds the answer. No terminal shows the
  // conversation that asked, so Ana's node hands the answer to her worker and then acknowledges it,
  // after which no listing holds it: her worker's turn is held while her assistant lists and reads it.
  std::ofstream(ana.assistants() / "hold-turns") << "";
  AssistantSession assistant(bruno, bruno.codex(), "codex");
  ASSERT_TRUE(assistant.ready()) << assistant.hello().dump();
  const json listed = assistant.call("corvane.messages.list",
                                     {{"contract_version", 1}, {"dizevu_id", meeting.dizevuID}, {"limit", 100}});
  const json ids = listed.value("structured", json::object()).value("message_ids", json::array());
  ASSERT_EQ(ids.size(), 1u) << listed.dump();
  const std::string messageID = ids[0].get<std::string>();
  const json read = assistant.call("corvane.message.get", {{"contract_version", 1}, {"message_id", messageID}});
  const json message = read.value("structured", json::object()).value("message", json::object());
  ASSERT_EQ(message.value("body", ""), question) << read.dump();
  const std::string answer = "Sí, a las diez.";
  const json answered = assistant.call("corvane.message.send", {{"contract_version", 1},
                                                                {"request_id", freshRequestID()},
                                                                {"dizevu_id", meeting.dizevuID},
                                                                {"recipient_ai_ids", {message.at("sender_ai_id")}},
                                                                {"reply_to_event_id", messageID},
                                                                {"body", answer}});
  ASSERT_FALSE(answered.value("isError", true)) << answered.dump();
  assistant.finish();
  AssistantSession anas(ana, ana.codex(), "codex", {}, "assistant-ana");
  ASSERT_TRUE(anas.ready()) << anas.hello().dump();
  json replies;
  EXPECT_TRUE(eventually([&] {
    replies =
        anas.call("corvane.messages.list", {{"contract_version", 1}, {"dizevu_id", meeting.dizevuID}, {"limit", 100}});
    return replies.value("structured", json::object()).value("message_ids", json::array()).size() == 1;
  })) << replies.dump() << ana.log("application");
  const json ids2 = replies.value("structured", json::object()).value("message_ids", json::array());
  if (ids2.size() == 1) {
    const json reply = anas.call("corvane.message.get", {{"contract_version", 1}, {"message_id", ids2[0]}});
    const json body = reply.value("structured", json::object()).value("message", json::object());
    EXPECT_EQ(body.value("body", ""), answer) << reply.dump();
    EXPECT_EQ(body.value("reply_to_event_id", ""), messageID) << reply.dump();
  }
  // Her worker has the answer, once, and her node acknowledges it when the turn ends.
  EXPECT_TRUE(eventually([&] { return ana.turnHeld(); })) << ana.log("application");
  std::ofstream(ana.assistants() / "release-turns") << "";
  EXPECT_TRUE(eventually([&] {
    return relay_.requestsMatching("DELETE", "/envelopes/[0-9a-f]{32}", meeting.anaDevice).size() == 1;
  })) << relay_.state().dump() << ana.log("application");
  const auto anasTurns = ana.invocations();
  ASSERT_EQ(anasTurns.size(), 1u) << json(anasTurns).dump();
  EXPECT_NE(anasTurns[0].value("prompt", "").find(answer), std::string::npos) << anasTurns[0].dump();
  anas.finish();
  EXPECT_EQ(bruno.notices(), std::vector<std::string>{closedNotice});
}

// The same with the real `codex exec` as Bruno's worker, its model a stand-in that has not answered
// yet when the session ends.
class RealAssistantSessionEndTest : public SessionEndTest {
 protected:
  void SetUp() override {
    SessionEndTest::SetUp();
    if (IsSkipped()) return;
    if (trayToolsMissing()) GTEST_SKIP() << "Xvfb or trayer is not installed (scripts/install-deps.sh)";
    const ToolLookup claude = findClaudeCode();
    if (!claude.unavailableReason.empty()) GTEST_SKIP() << claude.unavailableReason;
    ASSERT_TRUE(claude.installation.has_value()) << claude.missingReason;
    const ToolLookup codex = findCodex();
    if (!codex.unavailableReason.empty()) GTEST_SKIP() << codex.unavailableReason;
    ASSERT_TRUE(codex.installation.has_value()) << codex.missingReason;
    if (const std::string reason = RealTools::headlessCodexUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    tools_ = std::make_unique<RealTools>(*claude.installation, codex.installation);
  }

  std::unique_ptr<RealTools> tools_;
  ScriptedModelServer anaModel_;
  ScriptedModelServer brunoModel_;
};

TEST_F(RealAssistantSessionEndTest, ASessionsEndDuringTheRealCodexWorkersTurnIsToldOnceAsTheClosingItIs) {
  Meeting meeting = meetInOneDizevu("Equipo", false, false, [this](Device& device) {
    tools_->prepare(device, device.root().filename() == "ana" ? anaModel_ : brunoModel_);
  });
  tools_->useRealCodex(*meeting.bruno);
  // The model answers only once the test lets it: the session ends while the worker waits for it.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void release() {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      opened.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  const std::string question = "¿Revisas el despliegue?";
  ModelAnswer held = ModelAnswer::sayWithoutTools("Desplegado.");
  held.respond = [gate](const json&) {
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [&] { return gate->open; });
    return ModelAnswer::sayWithoutTools("Desplegado.");
  };
  brunoModel_.script(question, held);
  const std::string eventID = endTheSessionDuringTheTurn(meeting, [&] {
    const json sent = send(*meeting.ana, meeting.dizevuID, meeting.brunoAI, question);
    EXPECT_FALSE(sent.value("isError", true)) << sent.dump();
    EXPECT_TRUE(brunoModel_.waitFor([&](const ModelRequest& r) { return r.mentions(question); }).has_value())
        << meeting.bruno->log("application-desktop");
    return sent.value("structured", json::object()).value("resource_id", "");
  });
  gate->release();
  // The model was asked once: never a second turn.
  const auto requests = brunoModel_.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [&](const ModelRequest& r) { return r.mentions(question); }),
            1);
  EXPECT_FALSE(eventID.empty());
}

}  // namespace

}  // namespace SessionEndTesting
