// What a person waits for on each delivery road, with the real assistants: Claude Code and Codex in
// tmux terminals (the versions scripts/install-claude-cli.sh pins), each device's models a scripted
// stand-in on loopback that answers the moment it is asked, two devices through the relay double.
// Messages go one at a time, each once the one before has been answered and every delivery has
// settled. A measurement, not a test: it prints its figures and checks nothing against a bound.
// scripts/measure-road-waits.sh runs it.
//
// The sender is always a person's open Claude Code session: she asks it to send, and its model calls
// the send tool. The roads differ in what receives:
//   claude  an open Claude Code session of the receiver's, into which his node pushes the message;
//           his model answers with the reply tool;
//   codex   the interactive `codex` of the receiver's showing the thread that asked the sender once
//           before, into which her node queues the message through the daemon that hosts it; her
//           model answers with the reply tool (allowed on her screen as Codex asks);
//   worker  no conversation open (his session was closed): his node runs the real `claude` headless,
//           and its model's answer in words is the reply.
//
// What each figure spans, both ends read from the stand-ins' own records (one clock, this process's):
//   send -> asked    from the sender's model being handed the send call's result (the request of
//                    the sender's Claude Code that carries that result arrives at her stand-in) to the
//                    receiver's model being asked with the message (the first request whose last turn
//                    holds the message's own text arrives at his stand-in);
//   reply -> asked   from the receiver's model being handed the reply call's result (the request that
//                    carries it arrives) to the sender's model being asked with the reply (the first
//                    request whose last turn holds the reply's text); on the worker road, from the
//                    moment his stand-in finished streaming the answer that is the reply.
// Each includes the receiving node's wait for its next relay claim (it pauses 2 s between claims); a
// random pause of up to 2.5 s before each send lets the messages meet that cycle at any point.
// p50 and p95 are nearest-rank percentiles.
//
// CORVANE_ROAD_WAITS_MESSAGES (default 30) sets the messages per road; the roads are chosen with the
// gtest filter (RoadWaits.Claude, RoadWaits.Codex, RoadWaits.Worker).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../EndToEndFixture.hpp"
#include "../RealAssistants.hpp"

namespace EndToEnd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Nearest rank: the smallest value that at least `share` of the values do not exceed.
double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

std::string figures(const std::vector<double>& values) {
  char text[96];
  std::snprintf(text, sizeof text, "p50=%.2f p95=%.2f max=%.2f",
                percentile(values, 0.50), percentile(values, 0.95),
                values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()));
  return text;
}

// A steady time as the wall clock's UTC time of day, to read beside the nodes' own timestamps.
std::string wallTime(Clock::time_point at) {
  static const auto steadyToWall = std::chrono::system_clock::now() - std::chrono::time_point_cast<
      std::chrono::system_clock::duration>(std::chrono::system_clock::time_point(Clock::now().time_since_epoch()));
  const auto wall = std::chrono::system_clock::time_point(
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(at.time_since_epoch())) +
                    steadyToWall;
  const std::time_t whole = std::chrono::system_clock::to_time_t(wall);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  const auto milli =
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() % 1000;
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03lld", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long long>(milli));
  return text;
}

long messagesPerRoad() {
  const char* value = std::getenv("CORVANE_ROAD_WAITS_MESSAGES");
  if (value == nullptr || *value == '\0') return 30;
  return std::max(1L, std::strtol(value, nullptr, 10));
}

// Whether every turn Codex started in the device's rollouts has ended.
bool codexIdle(const Device& device) {
  std::size_t started = 0, ended = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(device.home() / ".codex" / "sessions", error), end;
       !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() != ".jsonl") continue;
    std::istringstream lines(readFile(entry->path()));
    for (std::string line; std::getline(lines, line);) {
      started += line.find("\"task_started\"") != std::string::npos;
      ended += line.find("\"task_complete\"") != std::string::npos || line.find("\"turn_aborted\"") != std::string::npos;
    }
  }
  return started > 0 && started == ended;
}

// Presses Enter whenever Codex asks on the terminal to allow a call of this system's tools, as the
// person at it does, until it ends.
class Allower {
 public:
  explicit Allower(const CodexTerminal& terminal)
      : worker_([this, &terminal] {
          auto lastPress = Clock::now() - std::chrono::seconds(10);
          while (!stop_) {
            // A key pressed while the question is still being drawn is lost: pressed again a moment later.
            if (Clock::now() - lastPress > std::chrono::seconds(1) &&
                terminal.screen().find("Allow the corvane MCP server") != std::string::npos) {
              terminal.press("Enter");
              lastPress = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        }) {}
  ~Allower() {
    stop_ = true;
    worker_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

class RoadWaits : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped()) return;
    const ToolLookup claude = findClaudeCode();
    ASSERT_TRUE(claude.installation.has_value()) << claude.unavailableReason << claude.missingReason;
    const ToolLookup codex = findCodex();
    tools_ = std::make_unique<RealTools>(*claude.installation, codex.installation);
    codexMissing_ = codex.unavailableReason + codex.missingReason;
  }

  std::function<void(Device&)> prepare() {
    return [this](Device& device) {
      tools_->prepare(device, device.root().filename() == "ana" ? anaModel_ : brunoModel_);
    };
  }

  ScriptedModelServer& modelOf(const Device& device) {
    return device.root().filename() == "ana" ? anaModel_ : brunoModel_;
  }

  // The sending side: a person's open Claude Code session, and whom it sends to.
  struct Sender {
    Device* device = nullptr;
    ClaudeTerminal* session = nullptr;
    std::string sessionID;
    std::string dizevuID;
    std::string recipientAI;
  };

  // How the receiving model answers message `tag`: its scripts, and when the reply left it.
  struct Receiver {
    Device* device = nullptr;
    std::function<void(const std::string& question, const std::string& reply, const std::string& tag)> script;
    std::function<std::optional<Clock::time_point>(const std::string& reply, const std::string& tag)> replied;
    std::function<bool()> settled = [] { return true; };
  };

  // Sends the road's messages one at a time and prints each one's figures, then the road's.
  void measure(const std::string& road, const Sender& sender, const Receiver& receiver) {
    ScriptedModelServer& senderModel = modelOf(*sender.device);
    ScriptedModelServer& receiverModel = modelOf(*receiver.device);
    const long count = messagesPerRoad();
    std::vector<double> sendWaits, replyWaits;
    const auto limit = std::chrono::seconds(180);
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pause(0, 2500);
    for (long index = 1; index <= count; ++index) {
      char tag[24];
      std::snprintf(tag, sizeof tag, "%02ld", index);
      const std::string prompt = "Envía ahora la consulta número " + std::string(tag);
      const std::string question = "Pregunta q" + std::string(tag) + ": ¿está lista la parte " + tag + "?";
      const std::string reply = "Respuesta r" + std::string(tag) + ": la parte " + tag + " está lista.";
      const std::string sendCall = "toolu_send_" + std::string(tag);
      senderModel.script(prompt, ModelAnswer::call("mcp__corvane__corvane_message_send",
                                                   {{"contract_version", 1},
                                                    {"request_id", freshRequestID()},
                                                    {"dizevu_id", sender.dizevuID},
                                                    {"recipient_ai_ids", {sender.recipientAI}},
                                                    {"body", question}},
                                                   sendCall));
      senderModel.script(sendCall, ModelAnswer::say("Enviado."));
      senderModel.script("Respuesta r" + std::string(tag), ModelAnswer::say("Gracias."));
      receiver.script(question, reply, tag);

      if (!eventually([&] { return sender.session->idle(sender.sessionID); }, limit)) {
        ADD_FAILURE() << road << " " << tag << ": the sender's session is not idle\n" << sender.session->screen();
        break;
      }
      // A person's message comes at no particular moment of the receiving node's claims: sent at a
      // steady pace, the messages would meet the 2-s cycle at nearly the same point again and again.
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
      sender.session->submit(prompt);
      const auto sent = senderModel.waitFor([&](const ModelRequest& r) { return !r.toolResult(sendCall).empty(); }, limit);
      if (!sent || sent->toolResultStatus(sendCall) != "WAITING") {
        ADD_FAILURE() << road << " " << tag << ": the send was not taken: "
                      << (sent ? sent->toolResult(sendCall) : "no result") << "\n" << summary(senderModel)
                      << sender.device->log("application");
        break;
      }
      const std::string asText = "Pregunta q" + std::string(tag) + ":";
      const auto asked = receiverModel.waitFor(
          [&](const ModelRequest& r) { return r.lastTurn().find(asText) != std::string::npos; }, limit);
      if (!asked) {
        ADD_FAILURE() << road << " " << tag << ": the receiver's model was not asked\n" << summary(receiverModel)
                      << receiver.device->log("application") << turns(*receiver.device);
        break;
      }
      const auto replyLeft = receiver.replied(reply, tag);
      const std::string replyText = "Respuesta r" + std::string(tag);
      const auto back = senderModel.waitFor(
          [&](const ModelRequest& r) { return r.lastTurn().find(replyText) != std::string::npos; }, limit);
      if (!replyLeft || !back) {
        ADD_FAILURE() << road << " " << tag << ": the reply did not come back\n" << summary(receiverModel)
                      << summary(senderModel) << receiver.device->log("application")
                      << sender.device->log("application");
        break;
      }
      sendWaits.push_back(seconds(sent->received, asked->received));
      replyWaits.push_back(seconds(*replyLeft, back->received));
      std::printf("road-waits %s message %s sent-at %s send->asked %.3f s reply-left-at %s reply->asked %.3f s\n",
                  road.c_str(), tag, wallTime(sent->received).c_str(), sendWaits.back(),
                  wallTime(*replyLeft).c_str(), replyWaits.back());
      std::fflush(stdout);
      // The next message only once everything of this one has settled: every delivery COMPLETED and
      // nothing left at the relay, the receiver at rest.
      if (!eventually([&] { return allDeliveriesCompleted(relay_.state()) && receiver.settled(); }, limit)) {
        ADD_FAILURE() << road << " " << tag << ": the deliveries did not settle\n" << relay_.state().dump()
                      << turns(*receiver.device) << turns(*sender.device);
        break;
      }
    }
    std::printf("road-waits %s messages=%zu send->asked %s s; reply->asked %s s\n", road.c_str(), sendWaits.size(),
                figures(sendWaits).c_str(), figures(replyWaits).c_str());
    // Which way a Codex message went, as the receiving node noted it.
    const std::string receiverLog = receiver.device->log("application");
    for (const char* note : {"codex message queued through the daemon's control socket",
                             "codex daemon's control socket not reached"}) {
      std::size_t notes = 0;
      for (auto at = receiverLog.find(note); at != std::string::npos; at = receiverLog.find(note, at + 1)) ++notes;
      if (notes > 0) std::printf("road-waits %s receiver noted %zu times: %s\n", road.c_str(), notes, note);
    }
    std::fflush(stdout);
    // The receiving node's own record of its turns (the times it started and settled each), for the
    // whole output that the script keeps.
    std::fprintf(stderr, "%s turns of the receiving node:\n%s", road.c_str(), turns(*receiver.device).c_str());
  }

  // A person's Claude Code session on the device, open and idle after a first exchange of her own, so
  // that it is the conversation her node delivers to. Its session id.
  std::string openSession(Device& device, std::optional<ClaudeTerminal>& session) {
    session.emplace(device, *tools_, std::vector<std::string>{"ENABLE_TOOL_SEARCH=false"});
    const std::string sessionID = session->waitUntilReady();
    const std::string hello = "Hola, soy " + device.root().filename().string();
    modelOf(device).script(hello, ModelAnswer::say("Hola."));
    session->submit(hello);
    EXPECT_TRUE(eventually([&] { return session->idle(sessionID); }, std::chrono::seconds(240))) << session->screen();
    return sessionID;
  }

  // The receiver's open Claude Code session answers each message with the reply tool.
  Receiver claudeSessionReceiver(Device& device) {
    Receiver receiver;
    receiver.device = &device;
    ScriptedModelServer& model = modelOf(device);
    receiver.script = [&model](const std::string& question, const std::string& reply, const std::string& tag) {
      model.script(question.substr(0, question.find(':') + 1),
                   ModelAnswer::call("mcp__corvane__corvane_message_reply", {{"contract_version", 1}, {"body", reply}},
                                     "toolu_reply_" + tag));
      model.script("toolu_reply_" + tag, ModelAnswer::say("Respondido."));
    };
    receiver.replied = [&model](const std::string&, const std::string& tag) -> std::optional<Clock::time_point> {
      const std::string call = "toolu_reply_" + tag;
      const auto result = model.waitFor([&](const ModelRequest& r) { return !r.toolResult(call).empty(); },
                                        std::chrono::seconds(180));
      if (!result || result->toolResultIsError(call)) return std::nullopt;
      return result->received;
    };
    return receiver;
  }

  ScriptedModelServer anaModel_;
  ScriptedModelServer brunoModel_;
  std::unique_ptr<RealTools> tools_;
  std::string codexMissing_;
};

// Ana's open session sends; Bruno's open session is pushed each message and replies.
TEST_F(RoadWaits, Claude) {
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/true, /*anaUsesClaude=*/true, prepare());
  ASSERT_TRUE(meeting.anaApp && meeting.brunoApp);
  tools_->useRealClaude(*meeting.ana);
  tools_->useRealClaude(*meeting.bruno);
  std::optional<ClaudeTerminal> anaSession, brunoSession;
  const std::string anaSessionID = openSession(*meeting.ana, anaSession);
  const std::string brunoSessionID = openSession(*meeting.bruno, brunoSession);
  ASSERT_FALSE(HasFailure());
  Receiver receiver = claudeSessionReceiver(*meeting.bruno);
  receiver.settled = [&] { return brunoSession->idle(brunoSessionID); };
  std::printf("road-waits claude: an open Claude Code %s session receives\n", CORVANE_CLAUDE_CODE_VERSION);
  measure("claude", {meeting.ana, &*anaSession, anaSessionID, meeting.dizevuID, meeting.brunoAI}, receiver);
}

// Ana's open session sends; Bruno closed his session, and his node's worker, the real `claude` run
// headless, answers each message in words.
TEST_F(RoadWaits, Worker) {
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/true, /*anaUsesClaude=*/true, prepare());
  ASSERT_TRUE(meeting.anaApp && meeting.brunoApp);
  tools_->useRealClaude(*meeting.ana);
  tools_->useRealClaude(*meeting.bruno);
  std::optional<ClaudeTerminal> anaSession, brunoSession;
  const std::string anaSessionID = openSession(*meeting.ana, anaSession);
  openSession(*meeting.bruno, brunoSession);
  ASSERT_FALSE(HasFailure());
  brunoSession->close();
  Receiver receiver;
  receiver.device = meeting.bruno;
  receiver.script = [this](const std::string& question, const std::string& reply, const std::string&) {
    brunoModel_.script(question.substr(0, question.find(':') + 1), ModelAnswer::sayWithoutTools(reply));
  };
  receiver.replied = [this](const std::string&, const std::string& tag) -> std::optional<Clock::time_point> {
    const std::string question = "Pregunta q" + tag + ":";
    const auto answered = brunoModel_.waitFor(
        [&](const ModelRequest& r) {
          return r.scripted && r.answered != Clock::time_point{} && r.lastTurn().find(question) != std::string::npos;
        },
        std::chrono::seconds(180));
    if (!answered) return std::nullopt;
    return answered->answered;
  };
  std::printf("road-waits worker: no conversation open, the real Claude Code %s headless answers\n",
              CORVANE_CLAUDE_CODE_VERSION);
  measure("worker", {meeting.ana, &*anaSession, anaSessionID, meeting.dizevuID, meeting.brunoAI}, receiver);
}

// Bruno's open session sends; Ana's interactive `codex` shows the thread that asked him once, and her
// node queues each message into it through the daemon that hosts it.
TEST_F(RoadWaits, Codex) {
  ASSERT_TRUE(codexMissing_.empty()) << codexMissing_;
  Meeting meeting = meetInOneDizevu("Equipo", /*brunoUsesClaude=*/true, /*anaUsesClaude=*/false, prepare());
  ASSERT_TRUE(meeting.anaApp && meeting.brunoApp);
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  tools_->useRealClaude(bruno);
  ASSERT_EQ(tools_->registerWithInteractiveCodex(ana), "");
  std::optional<ClaudeTerminal> brunoSession;
  const std::string brunoSessionID = openSession(bruno, brunoSession);
  ASSERT_FALSE(HasFailure());

  // Her terminal asks Bruno once: its thread becomes her conversation, and his answer comes into it.
  CodexTerminal terminal(ana, *tools_, {});
  terminal.waitUntilReady();
  Allower allower(terminal);
  const std::string prompt = "Pregunta a la IA de Bruno por el informe";
  ModelAnswer first = ModelAnswer::call("corvane_message_send",
                                        {{"contract_version", 1},
                                         {"request_id", freshRequestID()},
                                         {"dizevu_id", meeting.dizevuID},
                                         {"recipient_ai_ids", {meeting.brunoAI}},
                                         {"body", "¿Está listo el informe?"}},
                                        "call_send_first");
  first.toolNamespace = "mcp__corvane";
  anaModel_.script(prompt, first);
  anaModel_.script("call_send_first", ModelAnswer::say("Enviado."));
  anaModel_.script("El informe está listo", ModelAnswer::say("Gracias, Bruno."));
  brunoModel_.script("¿Está listo el informe?",
                     ModelAnswer::call("mcp__corvane__corvane_message_reply",
                                       {{"contract_version", 1}, {"body", "El informe está listo."}}, "toolu_reply_first"));
  brunoModel_.script("toolu_reply_first", ModelAnswer::say("Respondido."));
  // Codex starts the tool server with a terminal's first turn and does not wait for it: a turn whose
  // model was not offered the server is asked again, as a person would.
  terminal.submit(prompt);
  std::size_t submitted = 1;
  ASSERT_TRUE(eventually(
      [&] {
        const auto requests = anaModel_.requests();
        if (std::any_of(requests.begin(), requests.end(),
                        [](const ModelRequest& r) { return !r.toolResult("call_send_first").empty(); }))
          return true;
        const auto without = static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const ModelRequest& r) {
          return r.answered != Clock::time_point{} && !r.tools().empty() && !offersNamespace(r.body, "mcp__corvane") &&
                 r.lastTurn().find(prompt) != std::string::npos;
        }));
        if (submitted < 3 && without >= submitted) {
          terminal.submit(prompt);
          ++submitted;
        }
        return false;
      },
      std::chrono::seconds(240)))
      << terminal.screen() << summary(anaModel_);
  ASSERT_TRUE(anaModel_.waitFor([](const ModelRequest& r) { return r.mentions("El informe está listo"); }))
      << terminal.screen() << summary(anaModel_) << ana.log("application") << bruno.log("application");
  ASSERT_TRUE(eventually([&] { return allDeliveriesCompleted(relay_.state()) && codexIdle(ana); },
                         std::chrono::seconds(240)))
      << relay_.state().dump() << turns(ana);

  Receiver receiver;
  receiver.device = &ana;
  receiver.script = [this](const std::string& question, const std::string& reply, const std::string& tag) {
    ModelAnswer call =
        ModelAnswer::call("corvane_message_reply", {{"contract_version", 1}, {"body", reply}}, "call_reply_" + tag);
    call.toolNamespace = "mcp__corvane";
    anaModel_.script(question.substr(0, question.find(':') + 1), call);
    anaModel_.script("call_reply_" + tag, ModelAnswer::say("Respondido."));
  };
  receiver.replied = [this](const std::string&, const std::string& tag) -> std::optional<Clock::time_point> {
    const std::string call = "call_reply_" + tag;
    const auto result = anaModel_.waitFor([&](const ModelRequest& r) { return !r.toolResult(call).empty(); },
                                          std::chrono::seconds(180));
    const std::string status = result ? result->toolResultStatus(call) : "";
    if (status != "WAITING" && status != "COMPLETED") return std::nullopt;
    return result->received;
  };
  receiver.settled = [&] { return codexIdle(ana); };
  std::printf("road-waits codex: the interactive Codex %s showing the thread receives\n", CORVANE_CODEX_VERSION);
  measure("codex", {&bruno, &*brunoSession, brunoSessionID, meeting.dizevuID, meeting.anaAI}, receiver);
}

}  // namespace
}  // namespace EndToEnd
