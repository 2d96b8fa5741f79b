// A send that its person allowed and then interrupted, while her node was away, with the real Claude
// Code and the real interactive `codex` on her screen (offline: a scripted stand-in model on
// loopback). The application serves its nodes again a moment after a registration came or went; a
// call that meets the node away waits for it. Interrupted during that wait, the send must never go
// out, however soon the node is back; the same send not interrupted goes out once when it is back.
// Beside it, the other roads of a call that changes something and is cut short: interrupted while it
// waits at the node behind another send that the relay holds, or after its request left the device,
// and cut by the application's quit while the relay holds it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "RealAssistants.hpp"

// The test files are compiled in batches, which share one anonymous namespace: these helpers have a
// namespace of their own.
namespace {
namespace cancelled_tool_call_road {

using namespace EndToEnd;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How many of the device's assistant turns were given a prompt that holds `text`.
std::ptrdiff_t turnsGiven(const Device& device, const std::string& text) {
  const auto invocations = device.invocations();
  return std::count_if(invocations.begin(), invocations.end(),
                       [&](const json& turn) { return turn.value("prompt", "").find(text) != std::string::npos; });
}

// A process's start as the kernel counts it (clock ticks since boot), in seconds and microseconds;
// what the application writes into its marks to name itself.
std::pair<std::uint64_t, std::uint64_t> processStart(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  // Field 22 (the start) is the 20th after the command name.
  for (int index = 0; index < 20; ++index) fields >> field;
  const std::uint64_t ticks = std::stoull(field);
  const auto perSecond = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return {ticks / perSecond, (ticks % perSecond) * 1'000'000 / perSecond};
}

// How many callers are connected to a device's node of one profile now: the node's end of each
// connection it accepted and has not closed yet, which the kernel lists under the node's socket path
// (beside the listener itself) in the application's network namespace. A call's connection closes
// once the node has done with it.
std::size_t nodeConnections(const Device& device, pid_t application, const std::string& profile) {
  const std::string socket = (device.profile(profile) / "v1" / "rpc" / "node.sock").string();
  std::istringstream list(readFile("/proc/" + std::to_string(application) + "/net/unix"));
  std::string line;
  std::getline(list, line);
  std::size_t connected = 0;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, inode, path;
    if (!(fields >> number >> references >> protocol >> flags >> type >> state >> inode >> path)) continue;
    if (path == socket && state == "03") ++connected;
  }
  return connected;
}

// The JSON answer in a tool result's text (Claude Code gives the server's text as it is); null where
// there is none.
json toolAnswer(const ModelRequest& request, const std::string& toolUseID) {
  const std::string text = request.toolResult(toolUseID);
  const auto start = text.find('{');
  return start == std::string::npos ? json() : json::parse(text.substr(start), nullptr, false);
}

// A device's node of one profile made away as it is while the application serves its nodes again:
// its socket folder gone from its place while the application runs, and the application's mark that
// it is serving them (which makes a tool call that finds no node wait for it). `back` puts the
// folder back: the node, which never stopped, is there again.
class AwayNode {
 public:
  AwayNode(const Device& device, pid_t application, const std::string& profile)
      : rpc_(device.profile(profile) / "v1" / "rpc"),
        aside_(device.profile(profile) / "v1" / "rpc-away"),
        mark_(device.data() / "Corvane" / "nodes-away.json"),
        application_(application) {}

  void leave() {
    fs::rename(rpc_, aside_);
    markServing();
  }
  // The mark, written again now: the application serving its nodes from this moment on.
  void markServing() const {
    const auto [seconds, microseconds] = processStart(application_);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
    writeFile(mark_,
              json{{"state", "serving"},
                   {"pid", application_},
                   {"startSeconds", seconds},
                   {"startMicroseconds", microseconds},
                   {"steadyMilliseconds", now.count()}}
                  .dump(),
              fs::perms(0600));
  }
  // The node served again: its folder back, and the mark gone, as the application leaves it.
  void back() {
    fs::rename(aside_, rpc_);
    fs::remove(mark_);
  }

 private:
  fs::path rpc_;
  fs::path aside_;
  fs::path mark_;
  pid_t application_;
};

// What happens to Ana's application between a send cut after its publication left and her question
// whether it went.
enum class BetweenTheCutAndTheQuestion { nothing, quitAndStart, killAndStart };

class CancelledToolCallRoadTest : public EndToEndTest {
 protected:
  void interruptedAfterPublicationThenAskedAgain(BetweenTheCutAndTheQuestion between);

  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped()) return;
    const ToolLookup claude = findClaudeCode();
    if (!claude.unavailableReason.empty()) GTEST_SKIP() << claude.unavailableReason;
    ASSERT_TRUE(claude.installation.has_value()) << claude.missingReason;
    const ToolLookup codex = findCodex();
    codexUnavailable_ = codex.unavailableReason;
    codexMissing_ = codex.missingReason;
    tools_ = std::make_unique<RealTools>(*claude.installation, codex.installation);
  }

  std::function<void(Device&)> prepare() {
    return [this](Device& device) {
      tools_->prepare(device, device.root().filename() == "ana" ? anaModel_ : brunoModel_);
    };
  }

  // One step of a road: Ana asks her assistant to send `body` to Bruno's AI; her model calls the send
  // tool (`callID`), and as it does, her node goes away.
  struct Step {
    const char* name;
    bool interrupted;     // she presses Escape while the call waits for her node
    std::string prompt;
    std::string body;
    std::string callID;
  };
  static std::vector<Step> steps(const std::string& callPrefix) {
    return {{"interrupted", true, "Dile a la IA de Bruno que el informe se retrasa",
             "El informe se retrasa una semana.", callPrefix + "_send_cut"},
            {"not interrupted", false, "Dile a la IA de Bruno que la reunión es el jueves",
             "La reunión es el jueves a las diez.", callPrefix + "_send_kept"}};
  }

  // The stand-in model's call of the send tool (named as Claude Code names it, unless told): Ana's
  // message to Bruno's AI, under a request id of its own.
  static ModelAnswer sendToBruno(const Meeting& meeting, const std::string& callID, const std::string& body,
                                 const std::string& toolName = "mcp__corvane__corvane_message_send") {
    return ModelAnswer::call(toolName,
                             {{"contract_version", 1},
                              {"request_id", freshRequestID()},
                              {"dizevu_id", meeting.dizevuID},
                              {"recipient_ai_ids", {meeting.brunoAI}},
                              {"body", body}},
                             callID);
  }

  // The send call of `step` in the model's answer, the node made away the moment the model answers.
  static ModelAnswer sendAway(const Meeting& meeting, const Step& step, AwayNode& away, const std::string& toolName,
                              const std::string& toolNamespace) {
    ModelAnswer call = sendToBruno(meeting, step.callID, step.body, toolName);
    call.toolNamespace = toolNamespace;
    ModelAnswer leaving;
    leaving.toolNamespace = toolNamespace;
    leaving.respond = [call, &away](const json&) {
      away.leave();
      return call;
    };
    return leaving;
  }

  // After both steps: only the send that was not interrupted left Ana's device, once, and Bruno's AI
  // was asked about it once and never about the interrupted one. (His answer comes back to her: every
  // delivery completes before the count.)
  void expectOnlyTheKeptSendWentOut(const Meeting& meeting, const std::vector<Step>& road) {
    Device& ana = *meeting.ana;
    Device& bruno = *meeting.bruno;
    const Step& kept = road[1];
    const Step& cut = road[0];
    ASSERT_TRUE(eventually([&] { return turnsGiven(bruno, kept.body) >= 1; }, std::chrono::seconds(240)))
        << bruno.log("application") << relay_.state().dump();
    ASSERT_TRUE(eventually([&] { return allDeliveriesCompleted(relay_.state()); }, std::chrono::seconds(240)))
        << relay_.state().dump() << ana.log("application") << bruno.log("application");
    EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.anaDevice).size(), 1u)
        << relay_.state().dump();
    EXPECT_EQ(turnsGiven(bruno, kept.body), 1) << bruno.log("application");
    EXPECT_EQ(turnsGiven(bruno, cut.body), 0) << bruno.log("application");
  }

  ScriptedModelServer anaModel_;
  ScriptedModelServer brunoModel_;
  std::unique_ptr<RealTools> tools_;
  std::string codexUnavailable_;
  std::string codexMissing_;
};

// How long after the call reached the server the person presses Escape, and the node is back: as
// the application serves its nodes again within a few seconds, well within a tool call's wait.
constexpr std::chrono::seconds pressedAfter{3};
constexpr std::chrono::seconds backAfter{8};

// Ana's Claude Code (this system's tools allowed, as a person allows them once) sends to Bruno's AI
// while her node is away. Interrupted (Escape: Claude Code tells the server at once), the send never
// goes out, though the node is back a few seconds later; then she asks for another, not interrupted,
// which goes out once the node is back, once.
TEST_F(CancelledToolCallRoadTest, ClaudeCodeSendInterruptedWhileItsNodeIsAwayNeverGoesOut) {
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/false, /*anaUsesClaude=*/true, prepare());
  Device& ana = *meeting.ana;
  tools_->useRealClaude(ana);
  ClaudeTerminal session(ana, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  const std::string sessionID = session.waitUntilReady();

  AwayNode away(ana, meeting.anaApp->pid(), "claude");
  const std::vector<Step> road = steps("toolu");
  for (const Step& step : road) {
    SCOPED_TRACE(step.name);
    anaModel_.script(step.prompt, sendAway(meeting, step, away, "mcp__corvane__corvane_message_send", ""));
    if (!step.interrupted) anaModel_.script(step.callID, ModelAnswer::say("Enviado."));
    session.submit(step.prompt);
    const auto calling = anaModel_.waitFor([&](const ModelRequest& r) {
      return r.answeredWith == "mcp__corvane__corvane_message_send" && r.answered != Clock::time_point{} &&
             r.lastTurn().find(step.prompt) != std::string::npos;
    });
    ASSERT_TRUE(calling.has_value()) << session.screen() << summary(anaModel_);
    if (step.interrupted) {
      std::this_thread::sleep_until(calling->answered + pressedAfter);
      session.press("Escape");
      ASSERT_TRUE(eventually([&] { return session.screen().find("Interrupted") != std::string::npos; },
                             std::chrono::seconds(60)))
          << session.screen();
    }
    std::this_thread::sleep_until(calling->answered + backAfter);
    away.back();
    if (step.interrupted) continue;
    const auto sent = anaModel_.waitFor([&](const ModelRequest& r) { return !r.toolResult(step.callID).empty(); });
    ASSERT_TRUE(sent.has_value()) << session.screen() << summary(anaModel_) << ana.log("application");
    EXPECT_FALSE(sent->toolResultIsError(step.callID)) << sent->toolResult(step.callID) << ana.log("application");
    EXPECT_EQ(sent->toolResultStatus(step.callID), "WAITING") << sent->toolResult(step.callID);
    ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240))) << session.screen();
  }
  // Her model read that the interrupted call was not carried out (with her next prompt: Claude Code
  // asks nothing more in the interrupted turn).
  const auto told = anaModel_.waitFor([&](const ModelRequest& r) { return !r.toolResult(road[0].callID).empty(); });
  ASSERT_TRUE(told.has_value()) << summary(anaModel_);
  EXPECT_TRUE(told->toolResultIsError(road[0].callID)) << told->toolResult(road[0].callID);
  expectOnlyTheKeptSendWentOut(meeting, road);
}

// Ana's interactive `codex`: she allows the send when Codex asks, and then presses Escape while it
// waits for her node (Codex tells the server the call is cancelled). It never goes out, though the
// node is back a few seconds later; the next send, allowed and not interrupted, goes out once.
TEST_F(CancelledToolCallRoadTest, CodexSendAllowedThenInterruptedWhileItsNodeIsAwayNeverGoesOut) {
  if (!codexUnavailable_.empty()) GTEST_SKIP() << codexUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/false, /*anaUsesClaude=*/false, prepare());
  Device& ana = *meeting.ana;
  // Her interactive `codex` is the real one, the server registered as the connection prompt tells her.
  ASSERT_EQ(tools_->registerWithInteractiveCodex(ana), "");
  CodexTerminal terminal(ana, *tools_, {});
  terminal.waitUntilReady();

  AwayNode away(ana, meeting.anaApp->pid(), "codex");
  const std::vector<Step> road = steps("call");
  const auto asking = [&] { return terminal.screen().find("Allow the corvane MCP server") != std::string::npos; };
  for (const Step& step : road) {
    SCOPED_TRACE(step.name);
    anaModel_.script(step.prompt, sendAway(meeting, step, away, "corvane_message_send", "mcp__corvane"));
    if (!step.interrupted) anaModel_.script(step.callID, ModelAnswer::say("Enviado."));
    // Codex starts the tool server with a terminal's first turn and does not wait for it: a turn
    // that was not offered the server is answered in words, and she asks again.
    terminal.submit(step.prompt);
    std::size_t submitted = 1;
    const auto answeredWithoutTheServer = [&] {
      const auto requests = anaModel_.requests();
      return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const ModelRequest& r) {
        return r.answered != Clock::time_point{} && !r.tools().empty() && !offersNamespace(r.body, "mcp__corvane") &&
               r.lastTurn().find(step.prompt) != std::string::npos;
      }));
    };
    ASSERT_TRUE(eventually(
        [&] {
          if (asking()) return true;
          if (submitted < 3 && answeredWithoutTheServer() >= submitted) {
            terminal.submit(step.prompt);
            ++submitted;
          }
          return false;
        },
        std::chrono::seconds(300)))
        << terminal.screen() << summary(anaModel_);
    // She allows the call (pressed again while the question still shows: a key pressed while it is
    // drawn is lost). The application is still serving her node.
    ASSERT_TRUE(eventually(
        [&] {
          if (!asking()) return true;
          terminal.press("Enter");
          std::this_thread::sleep_for(std::chrono::seconds(1));
          return !asking();
        },
        std::chrono::seconds(60)))
        << terminal.screen();
    const Clock::time_point allowed = Clock::now();
    away.markServing();
    if (step.interrupted) {
      std::this_thread::sleep_until(allowed + pressedAfter);
      terminal.press("Escape");
      ASSERT_TRUE(eventually([&] { return terminal.screen().find("esc to interrupt") == std::string::npos; },
                             std::chrono::seconds(60)))
          << terminal.screen();
    }
    std::this_thread::sleep_until(allowed + backAfter);
    away.back();
    if (step.interrupted) continue;
    const auto sent = anaModel_.waitFor([&](const ModelRequest& r) { return !r.toolResult(step.callID).empty(); });
    ASSERT_TRUE(sent.has_value()) << terminal.screen() << summary(anaModel_) << ana.log("application");
    EXPECT_EQ(sent->toolResultStatus(step.callID), "WAITING") << sent->toolResult(step.callID);
  }
  // Her model read that the interrupted call was aborted (with her next prompt).
  const auto told = anaModel_.waitFor([&](const ModelRequest& r) { return !r.toolResult(road[0].callID).empty(); });
  ASSERT_TRUE(told.has_value()) << summary(anaModel_);
  EXPECT_NE(told->toolResult(road[0].callID).find("aborted by user"), std::string::npos)
      << told->toolResult(road[0].callID);
  expectOnlyTheKeptSendWentOut(meeting, road);
}

// Ana's Claude Code sends to Bruno's AI; the relay holds the send's publication, and she presses
// Escape. The publication had left her device: it goes out when the relay lets it go, and Bruno's AI
// is asked once. Then, as `between` says, her application goes on, or quits or is killed and is
// started again. She asks whether it went and, if not, to send it again; her model calls the send
// with a fresh request id, and reads that the interrupted send did go out (its resource id) instead of
// sending it a second time: what the node knew of the interrupted call outlives it.
void CancelledToolCallRoadTest::interruptedAfterPublicationThenAskedAgain(BetweenTheCutAndTheQuestion between) {
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/false, /*anaUsesClaude=*/true, prepare());
  Device& ana = *meeting.ana;
  tools_->useRealClaude(ana);
  ClaudeTerminal session(ana, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  const std::string sessionID = session.waitUntilReady();
  const std::string body = "El informe se retrasa una semana.";
  const std::string first = "Dile a la IA de Bruno que el informe se retrasa";
  relay_.hold("POST", "/dizevus/[0-9a-f]{32}/envelopes");
  anaModel_.script(first, sendToBruno(meeting, "toolu_send_held", body));
  session.submit(first);
  ASSERT_TRUE(relay_.waitHeld(std::chrono::seconds(240))) << session.screen() << summary(anaModel_);
  session.press("Escape");
  ASSERT_TRUE(eventually([&] { return session.screen().find("Interrupted") != std::string::npos; },
                         std::chrono::seconds(60)))
      << session.screen();
  relay_.release();
  ASSERT_TRUE(eventually([&] { return turnsGiven(*meeting.bruno, body) >= 1; }, std::chrono::seconds(240)))
      << meeting.bruno->log("application") << relay_.state().dump();

  std::string log = "application";
  if (between != BetweenTheCutAndTheQuestion::nothing) {
    // The node has done with the interrupted call (its connection closed) before the application ends.
    ASSERT_TRUE(eventually([&] { return nodeConnections(ana, meeting.anaApp->pid(), "claude") == 0; },
                           std::chrono::seconds(60)))
        << ana.log("application");
    if (between == BetweenTheCutAndTheQuestion::quitAndStart) {
      EXPECT_EQ(meeting.anaApp->quit(), 0) << ana.log("application");
    } else {
      meeting.anaApp->kill();
    }
    log = "application-restarted";
    meeting.anaApp = ana.startApplication(log);
    ASSERT_TRUE(eventually([&] { return meeting.anaApp->nodeReady("claude"); })) << ana.log(log);
  }

  const std::string again = "¿Se ha enviado? Si no, mándalo otra vez";
  anaModel_.script(again, sendToBruno(meeting, "toolu_send_again", body));
  anaModel_.script("toolu_send_again", ModelAnswer::say("Ya había salido."));
  session.submit(again);
  const auto told = anaModel_.waitFor([&](const ModelRequest& r) { return !r.toolResult("toolu_send_again").empty(); });
  ASSERT_TRUE(told.has_value()) << session.screen() << summary(anaModel_) << ana.log(log);
  const std::string result = told->toolResult("toolu_send_again");
  EXPECT_NE(result.find("El envío interrumpido"), std::string::npos) << result;
  EXPECT_NE(result.find("sí salió (resource_id "), std::string::npos) << result;
  ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240))) << session.screen();
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.anaDevice).size(), 1u)
      << relay_.state().dump();
  EXPECT_EQ(turnsGiven(*meeting.bruno, body), 1) << meeting.bruno->log("application");
}

TEST_F(CancelledToolCallRoadTest, ClaudeCodeSendInterruptedAfterItsPublicationLeftIsToldBeforeTheNextSend) {
  interruptedAfterPublicationThenAskedAgain(BetweenTheCutAndTheQuestion::nothing);
}

TEST_F(CancelledToolCallRoadTest, ClaudeCodeSendInterruptedAfterItsPublicationLeftIsToldAfterAQuitAndAStart) {
  interruptedAfterPublicationThenAskedAgain(BetweenTheCutAndTheQuestion::quitAndStart);
}

TEST_F(CancelledToolCallRoadTest, ClaudeCodeSendInterruptedAfterItsPublicationLeftIsToldAfterAKillAndAStart) {
  interruptedAfterPublicationThenAskedAgain(BetweenTheCutAndTheQuestion::killAndStart);
}

// Two Claude Code sessions of Ana on one device. The relay holds the first session's send; while it
// does, the second session's status is answered from what her node knows, and its send reaches her
// node and waits there for its turn at the relay, behind the first. She presses Escape in the second
// session: the node lets that call go at once, and when the relay lets the first send go, only the
// first reaches Bruno, once; the one she cancelled never leaves her device.
TEST_F(CancelledToolCallRoadTest, ClaudeCodeSendCancelledWhileItWaitsBehindAnotherAtTheNodeIsNeverSent) {
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/false, /*anaUsesClaude=*/true, prepare());
  Device& ana = *meeting.ana;
  const pid_t application = meeting.anaApp->pid();
  tools_->useRealClaude(ana);
  ClaudeTerminal first(ana, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  ClaudeTerminal second(ana, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  const std::string firstID = first.waitUntilReady();
  second.waitUntilReady();
  const std::string sentBody = "La reunión es el jueves a las diez.";
  const std::string cancelledBody = "El informe se retrasa una semana.";

  const std::string firstPrompt = "Dile a la IA de Bruno que la reunión es el jueves";
  relay_.hold("POST", "/dizevus/[0-9a-f]{32}/envelopes");
  anaModel_.script(firstPrompt, sendToBruno(meeting, "toolu_send_first", sentBody));
  anaModel_.script("toolu_send_first", ModelAnswer::say("Enviado."));
  first.submit(firstPrompt);
  ASSERT_TRUE(relay_.waitHeld(std::chrono::seconds(240))) << first.screen() << summary(anaModel_);
  // The relay client gives up on a request after a minute: everything up to the release must fit in
  // it, or the first send fails and the road is another.
  const Clock::time_point held = Clock::now();

  const std::string secondPrompt = "Mira el estado y dile a la IA de Bruno que el informe se retrasa";
  anaModel_.script(secondPrompt, ModelAnswer::call("mcp__corvane__corvane_status_get", {{"contract_version", 1}},
                                                   "toolu_status_held"));
  anaModel_.script("toolu_status_held", sendToBruno(meeting, "toolu_send_behind", cancelledBody));
  second.submit(secondPrompt);
  const auto status = anaModel_.waitFor(
      [](const ModelRequest& r) { return !r.toolResult("toolu_status_held").empty(); }, std::chrono::seconds(40));
  ASSERT_TRUE(status.has_value()) << "the status waited for the held send\n"
                                  << second.screen() << summary(anaModel_) << ana.log("application");
  EXPECT_FALSE(status->toolResultIsError("toolu_status_held")) << status->toolResult("toolu_status_held");
  EXPECT_NE(status->toolResult("toolu_status_held").find(meeting.dizevuID), std::string::npos)
      << status->toolResult("toolu_status_held");
  // The first send's answer waits for the relay, which holds it still.
  const auto firstAnswered = [&] {
    const auto requests = anaModel_.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const ModelRequest& r) { return !r.toolResult("toolu_send_first").empty(); });
  };
  EXPECT_FALSE(firstAnswered()) << summary(anaModel_);

  // The second send reaches the node, which has two callers now.
  ASSERT_TRUE(anaModel_
                  .waitFor(
                      [](const ModelRequest& r) {
                        return r.answeredWith == "mcp__corvane__corvane_message_send" &&
                               r.answered != Clock::time_point{} &&
                               r.lastTurn().find("toolu_status_held") != std::string::npos;
                      },
                      std::chrono::seconds(40))
                  .has_value())
      << second.screen() << summary(anaModel_);
  ASSERT_TRUE(eventually([&] { return nodeConnections(ana, application, "claude") == 2; }, std::chrono::seconds(20)))
      << nodeConnections(ana, application, "claude") << " callers\n"
      << second.screen() << ana.log("application");
  second.press("Escape");
  ASSERT_TRUE(eventually([&] { return second.screen().find("Interrupted") != std::string::npos; },
                         std::chrono::seconds(20)))
      << second.screen();
  // The node has done with the cancelled call while the first still holds the relay: only the first's
  // connection is left.
  EXPECT_TRUE(eventually([&] { return nodeConnections(ana, application, "claude") == 1; }, std::chrono::seconds(10)))
      << "the node still holds the cancelled call: " << nodeConnections(ana, application, "claude") << " callers\n"
      << ana.log("application");
  const auto heldFor = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - held);
  std::printf("the relay held the first send for %lld ms\n", static_cast<long long>(heldFor.count()));
  relay_.release();

  const auto sent = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("toolu_send_first").empty(); });
  ASSERT_TRUE(sent.has_value()) << first.screen() << summary(anaModel_) << ana.log("application");
  EXPECT_EQ(sent->toolResultStatus("toolu_send_first"), "WAITING")
      << sent->toolResult("toolu_send_first") << "\nheld for " << heldFor.count() << " ms";
  ASSERT_TRUE(eventually([&] { return turnsGiven(*meeting.bruno, sentBody) >= 1; }, std::chrono::seconds(240)))
      << meeting.bruno->log("application") << relay_.state().dump();
  EXPECT_TRUE(eventually([&] { return allDeliveriesCompleted(relay_.state()); }, std::chrono::seconds(240)))
      << relay_.state().dump() << ana.log("application") << meeting.bruno->log("application");
  // Her node's relay requests take their turn in the order they asked for it: two more claims of hers,
  // asked for long after the release, come after anything the cancelled call could still have sent.
  const std::size_t claims = relay_.requestsMatching("GET", "/envelopes", meeting.anaDevice).size();
  ASSERT_TRUE(relay_.waitForRequests("GET", "/envelopes", claims + 2, meeting.anaDevice, std::chrono::seconds(120)))
      << ana.log("application");
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.anaDevice).size(), 1u)
      << relay_.state().dump();
  EXPECT_EQ(turnsGiven(*meeting.bruno, sentBody), 1) << meeting.bruno->log("application");
  EXPECT_EQ(turnsGiven(*meeting.bruno, cancelledBody), 0) << meeting.bruno->log("application");
  EXPECT_TRUE(eventually([&] { return first.idle(firstID); }, std::chrono::seconds(240))) << first.screen();
}

// Ana's Claude Code creates a dizevu; the relay holds the creation, and the application quits (a
// logout). Her model reads that the creation's outcome is unknown, how to check it and the request id
// that repeats it safely, never that the application is closed. The relay creates it when it lets the
// request go. After the restart she asks whether it was made and, if not, to make it; her model
// repeats the creation with that request id and gets the very dizevu the relay made (never a second
// one), which her dizevus list then shows.
TEST_F(CancelledToolCallRoadTest, ClaudeCodeCreateCutByAQuitIsToldAsOfUnknownOutcomeAndItsRepeatIsTheSameDizevu) {
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/false, /*anaUsesClaude=*/true, prepare());
  Device& ana = *meeting.ana;
  tools_->useRealClaude(ana);
  ClaudeTerminal session(ana, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  const std::string sessionID = session.waitUntilReady();
  const std::string requestID = freshRequestID();
  const std::string name = "Lanzamiento";
  const auto createCall = [&](const std::string& callID) {
    return ModelAnswer::call("mcp__corvane__corvane_dizevu_create",
                             {{"contract_version", 1}, {"request_id", requestID}, {"name", name},
                              {"ai_ids", {meeting.anaAI}}},
                             callID);
  };
  const auto named = [&](const json& state) {
    std::vector<std::string> ids;
    for (const auto& dizevu : state.at("dizevus")) {
      if (dizevu.value("name", "") == name) ids.push_back(dizevu.at("dizevu_id").get<std::string>());
    }
    return ids;
  };

  const std::string first = "Crea un dizevu llamado Lanzamiento";
  const std::size_t creations = relay_.requestsMatching("POST", "/dizevus", meeting.anaDevice).size();
  relay_.hold("POST", "/dizevus");
  anaModel_.script(first, createCall("toolu_create_cut"));
  anaModel_.script("toolu_create_cut", ModelAnswer::say("No sé si se ha creado."));
  session.submit(first);
  ASSERT_TRUE(relay_.waitHeld(std::chrono::seconds(240))) << session.screen() << summary(anaModel_);
  EXPECT_EQ(meeting.anaApp->quit(), 0) << ana.log("application");

  const auto told = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("toolu_create_cut").empty(); });
  ASSERT_TRUE(told.has_value()) << session.screen() << summary(anaModel_) << ana.log("application");
  const std::string words = told->toolResult("toolu_create_cut");
  EXPECT_TRUE(told->toolResultIsError("toolu_create_cut")) << words;
  EXPECT_NE(words.find("No se sabe si corvane.dizevu.create se ha llevado a cabo"), std::string::npos) << words;
  EXPECT_NE(words.find("el mismo request_id " + requestID), std::string::npos) << words;
  EXPECT_NE(words.find("corvane.dizevus.list"), std::string::npos) << words;
  EXPECT_EQ(words.find("cerrada"), std::string::npos) << words;
  EXPECT_EQ(words.find("tool call rejected"), std::string::npos) << words;
  ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240))) << session.screen();

  // The held creation goes on at the relay, its answer lost with the application.
  relay_.release();
  ASSERT_TRUE(eventually([&] { return named(relay_.state()).size() == 1; })) << relay_.state().dump();
  const std::string created = named(relay_.state()).front();

  meeting.anaApp = ana.startApplication("application-restarted");
  ASSERT_TRUE(eventually([&] { return meeting.anaApp->nodeReady("claude"); })) << ana.log("application-restarted");
  const std::string again = "¿Se ha creado Lanzamiento? Si no, créalo otra vez";
  anaModel_.script(again, createCall("toolu_create_again"));
  anaModel_.script("toolu_create_again", ModelAnswer::call("mcp__corvane__corvane_dizevus_list",
                                                           {{"contract_version", 1}}, "toolu_list_after"));
  anaModel_.script("toolu_list_after", ModelAnswer::say("Ya estaba creado."));
  session.submit(again);
  const auto repeated =
      anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("toolu_create_again").empty(); });
  ASSERT_TRUE(repeated.has_value()) << session.screen() << summary(anaModel_) << ana.log("application-restarted");
  const json answer = toolAnswer(*repeated, "toolu_create_again");
  EXPECT_FALSE(repeated->toolResultIsError("toolu_create_again")) << repeated->toolResult("toolu_create_again");
  EXPECT_EQ(answer.value("status", ""), "COMPLETED") << repeated->toolResult("toolu_create_again");
  EXPECT_EQ(answer.value("resource_id", ""), created) << repeated->toolResult("toolu_create_again");
  const auto listed = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("toolu_list_after").empty(); });
  ASSERT_TRUE(listed.has_value()) << session.screen() << summary(anaModel_) << ana.log("application-restarted");
  std::vector<std::string> listedIDs;
  for (const auto& dizevu : toolAnswer(*listed, "toolu_list_after").value("dizevus", json::array())) {
    listedIDs.push_back(dizevu.value("dizevu_id", ""));
  }
  EXPECT_NE(std::find(listedIDs.begin(), listedIDs.end(), created), listedIDs.end())
      << listed->toolResult("toolu_list_after");
  ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240))) << session.screen();
  // One dizevu of that name at the relay, and two creations asked: the held one and its repeat.
  EXPECT_EQ(named(relay_.state()), std::vector<std::string>{created}) << relay_.state().dump();
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus", meeting.anaDevice).size(), creations + 2)
      << relay_.requests().dump();
}


// Ana's Claude Code makes a change whose request the relay takes and then cuts the connection of,
// before any answer: a send to Bruno's AI, or a dizevu's creation. Her model reads that the call's
// outcome is unknown and the request id that repeats it safely, never that it was refused. She then
// asks whether it was done and, if not, to do it again; her model calls again with a fresh request
// id and reads first what may have happened to the cut call, so that the change is made once:
// Bruno's AI is asked once, and one dizevu of that name is made.
struct CutAnswer {
  const char* name;
  std::string tool;       // as Claude Code names it
  std::string realName;   // as the server names it
  std::string path;       // the request the relay takes and cuts
  std::string toldLine;   // how the notice names the cut call
};

class CutAnswerRoadTest : public CancelledToolCallRoadTest, public ::testing::WithParamInterface<CutAnswer> {};

TEST_P(CutAnswerRoadTest, ClaudeCodeChangeWhoseAnswerTheRelayCutIsOfUnknownOutcomeAndMadeOnce) {
  const CutAnswer row = GetParam();
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/false, /*anaUsesClaude=*/true, prepare());
  Device& ana = *meeting.ana;
  tools_->useRealClaude(ana);
  ClaudeTerminal session(ana, *tools_, {"ENABLE_TOOL_SEARCH=false"});
  const std::string sessionID = session.waitUntilReady();
  const bool sends = row.realName == "corvane.message.send";
  const std::string body = "El informe se retrasa una semana.";
  const std::string name = "Lanzamiento";
  const auto call = [&](const std::string& requestID, const std::string& callID) {
    json arguments = {{"contract_version", 1}, {"request_id", requestID}};
    if (sends) {
      arguments["dizevu_id"] = meeting.dizevuID;
      arguments["recipient_ai_ids"] = {meeting.brunoAI};
      arguments["body"] = body;
    } else {
      arguments["name"] = name;
      arguments["ai_ids"] = {meeting.anaAI};
    }
    return ModelAnswer::call(row.tool, arguments, callID);
  };
  const auto named = [&] {
    std::size_t count = 0;
    const json state = relay_.state();
    for (const auto& dizevu : state.at("dizevus")) count += dizevu.value("name", "") == name ? 1 : 0;
    return count;
  };
  const std::size_t posts = relay_.requestsMatching("POST", row.path, meeting.anaDevice).size();

  const std::string requestID = freshRequestID();
  const std::string first = "Hazlo";
  relay_.hold("POST", row.path);
  anaModel_.script(first, call(requestID, "toolu_cut"));
  anaModel_.script("toolu_cut", ModelAnswer::say("No sé si se ha hecho."));
  session.submit(first);
  ASSERT_TRUE(relay_.waitHeld(std::chrono::seconds(240))) << session.screen() << summary(anaModel_);
  relay_.releaseWithoutAnswer();
  const auto told = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("toolu_cut").empty(); });
  ASSERT_TRUE(told.has_value()) << session.screen() << summary(anaModel_) << ana.log("application");
  const std::string words = told->toolResult("toolu_cut");
  EXPECT_TRUE(told->toolResultIsError("toolu_cut")) << words;
  EXPECT_NE(words.find("No se sabe si " + row.realName + " se ha llevado a cabo"), std::string::npos) << words;
  EXPECT_NE(words.find("el mismo request_id " + requestID), std::string::npos) << words;
  EXPECT_EQ(words.find("tool call rejected"), std::string::npos) << words;
  ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240))) << session.screen();
  if (sends) {
    ASSERT_TRUE(eventually([&] { return turnsGiven(*meeting.bruno, body) >= 1; }, std::chrono::seconds(240)))
        << meeting.bruno->log("application") << relay_.state().dump();
  } else {
    ASSERT_TRUE(eventually([&] { return named() == 1; })) << relay_.state().dump();
  }

  const std::string again = "¿Se ha hecho? Si no, hazlo otra vez";
  anaModel_.script(again, call(freshRequestID(), "toolu_again"));
  anaModel_.script("toolu_again", ModelAnswer::say("Puede que ya se hubiera hecho."));
  session.submit(again);
  const auto second = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("toolu_again").empty(); });
  ASSERT_TRUE(second.has_value()) << session.screen() << summary(anaModel_) << ana.log("application");
  const std::string notice = second->toolResult("toolu_again");
  EXPECT_TRUE(second->toolResultIsError("toolu_again")) << notice;
  EXPECT_NE(notice.find(row.toldLine + " (request_id " + requestID + ")"), std::string::npos) << notice;
  ASSERT_TRUE(eventually([&] { return session.idle(sessionID); }, std::chrono::seconds(240))) << session.screen();
  EXPECT_EQ(relay_.requestsMatching("POST", row.path, meeting.anaDevice).size(), posts + 1) << relay_.state().dump();
  if (sends) {
    EXPECT_EQ(turnsGiven(*meeting.bruno, body), 1) << meeting.bruno->log("application");
  } else {
    EXPECT_EQ(named(), 1u) << relay_.state().dump();
  }
}

// The same cut send from Ana's interactive `codex` (she allows the call when Codex asks): her model
// reads that the send's outcome is unknown and the request id that repeats it safely, never that the
// call was refused, and Bruno's AI is asked once.
TEST_F(CancelledToolCallRoadTest, CodexSendWhoseAnswerTheRelayCutIsOfUnknownOutcome) {
  if (!codexUnavailable_.empty()) GTEST_SKIP() << codexUnavailable_;
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/false, /*anaUsesClaude=*/false, prepare());
  Device& ana = *meeting.ana;
  ASSERT_EQ(tools_->registerWithInteractiveCodex(ana), "");
  CodexTerminal terminal(ana, *tools_, {});
  terminal.waitUntilReady();
  const std::string body = "El informe se retrasa una semana.";
  const std::string prompt = "Dile a la IA de Bruno que el informe se retrasa";
  const std::string requestID = freshRequestID();
  ModelAnswer call = ModelAnswer::call("corvane_message_send",
                                       {{"contract_version", 1},
                                        {"request_id", requestID},
                                        {"dizevu_id", meeting.dizevuID},
                                        {"recipient_ai_ids", {meeting.brunoAI}},
                                        {"body", body}},
                                       "call_send_cut");
  call.toolNamespace = "mcp__corvane";
  ModelAnswer said = ModelAnswer::say("No sé si ha salido.");
  said.toolNamespace = "mcp__corvane";
  relay_.hold("POST", "/dizevus/[0-9a-f]{32}/envelopes");
  anaModel_.script(prompt, call);
  anaModel_.script("call_send_cut", said);
  const auto asking = [&] { return terminal.screen().find("Allow the corvane MCP server") != std::string::npos; };
  // Codex starts the tool server with a terminal's first turn and does not wait for it: a turn that
  // was not offered the server is answered in words, and she asks again.
  terminal.submit(prompt);
  std::size_t submitted = 1;
  const auto answeredWithoutTheServer = [&] {
    const auto requests = anaModel_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const ModelRequest& r) {
      return r.answered != Clock::time_point{} && !r.tools().empty() && !offersNamespace(r.body, "mcp__corvane") &&
             r.lastTurn().find(prompt) != std::string::npos;
    }));
  };
  ASSERT_TRUE(eventually(
      [&] {
        if (asking()) return true;
        if (submitted < 3 && answeredWithoutTheServer() >= submitted) {
          terminal.submit(prompt);
          ++submitted;
        }
        return false;
      },
      std::chrono::seconds(300)))
      << terminal.screen() << summary(anaModel_);
  ASSERT_TRUE(eventually(
      [&] {
        if (!asking()) return true;
        terminal.press("Enter");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return !asking();
      },
      std::chrono::seconds(60)))
      << terminal.screen();
  ASSERT_TRUE(relay_.waitHeld(std::chrono::seconds(240))) << terminal.screen() << summary(anaModel_);
  relay_.releaseWithoutAnswer();
  const auto told = anaModel_.waitFor([](const ModelRequest& r) { return !r.toolResult("call_send_cut").empty(); });
  ASSERT_TRUE(told.has_value()) << terminal.screen() << summary(anaModel_) << ana.log("application");
  const std::string words = told->toolResult("call_send_cut");
  EXPECT_NE(words.find("No se sabe si corvane.message.send se ha llevado a cabo"), std::string::npos) << words;
  EXPECT_NE(words.find("el mismo request_id " + requestID), std::string::npos) << words;
  EXPECT_EQ(words.find("tool call rejected"), std::string::npos) << words;
  ASSERT_TRUE(eventually([&] { return turnsGiven(*meeting.bruno, body) >= 1; }, std::chrono::seconds(240)))
      << meeting.bruno->log("application") << relay_.state().dump();
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/envelopes", meeting.anaDevice).size(), 1u)
      << relay_.state().dump();
  EXPECT_EQ(turnsGiven(*meeting.bruno, body), 1) << meeting.bruno->log("application");
}

INSTANTIATE_TEST_SUITE_P(
    SendAndCreate, CutAnswerRoadTest,
    ::testing::Values(CutAnswer{"Send", "mcp__corvane__corvane_message_send", "corvane.message.send",
                                "/dizevus/[0-9a-f]{32}/envelopes", "No se sabe si el envío"},
                      CutAnswer{"Create", "mcp__corvane__corvane_dizevu_create", "corvane.dizevu.create", "/dizevus",
                                "No se sabe si la creación del dizevu"}),
    [](const ::testing::TestParamInfo<CutAnswer>& info) { return std::string(info.param.name); });

}  // namespace cancelled_tool_call_road
}  // namespace
