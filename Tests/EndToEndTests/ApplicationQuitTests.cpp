// A logout or `kill` (SIGTERM) ends the tray application through its own quit: its node stopped,
// the node's ready record and socket removed, and the exit status 0 — also while the relay holds
// one of the application's requests, which the quit cuts short instead of waiting for its time-out.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>

#include "EndToEndFixture.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

TEST_F(EndToEndTest, TerminationSignalRunsTheQuitAndEndsWithStatusZero) {
  Device& ana = addDevice("ana");
  const json enrolled = ana.account({"enrol", "--email", "ana@example.com", "--password", "correct horse battery"});
  ASSERT_EQ(enrolled.value("phase", ""), "activated") << enrolled.dump();
  auto application = ana.startApplication();
  const fs::path rpc = ana.profile("codex") / "v1" / "rpc";
  ASSERT_TRUE(fs::exists(rpc / "node-ready.json"));

  EXPECT_EQ(application->quit(), 0) << ana.log("application");
  EXPECT_FALSE(fs::exists(rpc / "node-ready.json")) << "the node was stopped, not killed";
  EXPECT_FALSE(fs::exists(fs::symlink_status(rpc / "node.sock")));
}

// The relay holds one request of the running application (it never answers within the exchange's
// own time-out of 60 s), and a logout quits it. The quit cuts the exchange short, so the node ends
// by itself (its records removed, which a node left running at the quit's limit never does) and the
// process ends with 0 and no abort.
TEST_F(EndToEndTest, AQuitWhileTheRelayHoldsARequestEndsWithoutWaitingForIt) {
  struct Case {
    const char* name;
    const char* method;
    const char* pattern;
  };
  const std::vector<Case> cases = {
      {"the node's claim of envelopes", "GET", "/envelopes"},
      {"the participant refresh's roster read", "GET", "/dizevus/[0-9a-f]{32}/rosters"},
  };
  int index = 0;
  for (const Case& held : cases) {
    SCOPED_TRACE(held.name);
    Device& ana = addDevice("ana" + std::to_string(index++));
    const json enrolled = ana.account({"enrol", "--email", ana.root().filename().string() + "@example.com",
                                       "--password", "correct horse battery"});
    ASSERT_EQ(enrolled.value("phase", ""), "activated") << enrolled.dump();
    auto application = ana.startApplication();
    const RunResult connected =
        ana.runAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
    ASSERT_EQ(connected.status, 0) << connected.standardError;
    // The application serves the new AI: its node claims and its refresh reads the roster.
    const std::string device = enrolled.at("device_id").get<std::string>();
    ASSERT_TRUE(relay_.waitForRequests("GET", "/envelopes", 1, device)) << ana.log("application");
    ASSERT_TRUE(relay_.waitForRequests("GET", "/dizevus/[0-9a-f]{32}/rosters", 1, device)) << ana.log("application");

    relay_.hold(held.method, held.pattern);
    ASSERT_TRUE(relay_.waitHeld()) << ana.log("application");
    const fs::path rpc = ana.profile("codex") / "v1" / "rpc";
    ASSERT_TRUE(application->nodeReady());

    const auto status = application->quit();
    relay_.release();
    EXPECT_EQ(status, 0) << ana.log("application");
    const std::string log = ana.log("application");
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    EXPECT_EQ(log.find("did not stop within"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(rpc / "node-ready.json")) << "the node ended by itself";
  }
}

// Whether a process of the worker exists and is not a zombie waiting for its reaper.
bool workerProcessLeft(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  return close != std::string::npos && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

std::string lastTransitionEvent(const Device& device) {
  const auto entries = ledgerEntries(device);
  if (entries.size() != 1 || !entries[0].contains("transitions") || entries[0]["transitions"].empty()) return "";
  return entries[0]["transitions"].back().value("event", "");
}

// Bruno's application is quit (as a logout quits it) while his background worker answers Ana's
// message, and then started again. The turn is given the quit's limit: one that ends within it is
// recorded, and its reply reaches Ana once after the restart; one that does not is stopped before
// the limit, parked, never run again, and Bruno is told that Corvane closed while it answered.
class QuitDuringTheWorkersTurnTest : public EndToEndTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitDuringTheWorkersTurnTest, TheTurnEndsWithinTheLimitOrThePersonIsToldWhyItStopped) {
  const bool endsWithinTheLimit = GetParam();
  {
    Meeting meeting = meetInOneDizevu();
    Device& bruno = *meeting.bruno;
    std::ofstream(bruno.assistants() / "reply.txt") << "Visto.";
    std::ofstream(bruno.assistants() / "hold-turns") << "";
    bruno.recordNotices();
    const json sent = send(*meeting.ana, meeting.dizevuID, meeting.brunoAI, "¿Sigue en pie la reunión?");
    ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
    const std::string eventID = sent.at("structured").at("resource_id").get<std::string>();
    ASSERT_TRUE(eventually([&] { return bruno.turnHeld(); })) << bruno.log("application");

    ASSERT_EQ(::kill(meeting.brunoApp->pid(), SIGTERM), 0);
    if (endsWithinTheLimit) {
      fs::remove(bruno.assistants() / "hold-turns");
      std::ofstream(bruno.assistants() / "release-turns") << "";
    }
    const auto status = meeting.brunoApp->waitForEnd(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << bruno.log("application");
    // The node ended within the quit's limit: the turn was not what held it.
    const std::string log = bruno.log("application");
    EXPECT_EQ(log.find("did not stop within"), std::string::npos) << log;
    const auto turns = bruno.startedTurns();
    ASSERT_EQ(turns.size(), 1u);
    std::vector<pid_t> worker{turns[0].at("pid").get<pid_t>()};
    for (const auto& pid : turns[0].at("descendants")) worker.push_back(pid.get<pid_t>());
    EXPECT_TRUE(std::none_of(worker.begin(), worker.end(), workerProcessLeft)) << "the worker ended with the quit";
    if (endsWithinTheLimit) {
      EXPECT_EQ(bruno.invocations().size(), 1u) << "the turn ran to its end";
      // The quit ended the relay exchange that would have handed its reply over: the reply is kept, and
      // the turn stays started until the restart hands it over.
      EXPECT_EQ(ledgerStates(bruno), std::vector<std::string>{"INVOKING"}) << lastTransitionEvent(bruno);
    } else {
      EXPECT_TRUE(bruno.invocations().empty());
      EXPECT_EQ(ledgerStates(bruno), std::vector<std::string>{"AMBIGUOUS"});
      EXPECT_EQ(lastTransitionEvent(bruno), "INTERRUPTED");
    }

    fs::remove(bruno.assistants() / "hold-turns");
    meeting.brunoApp = bruno.startApplication("application-restarted");
    if (endsWithinTheLimit) {
      ASSERT_TRUE(eventually([&] { return deliveryState(*meeting.ana, eventID) == "COMPLETED"; }))
          << deliveryState(*meeting.ana, eventID) << bruno.log("application-restarted") << relay_.requests().dump();
      EXPECT_EQ(relay_.state().at("envelopes_published"), 2);  // Ana's message and one reply
      EXPECT_TRUE(eventually([&] { return ledgerStates(bruno) == std::vector<std::string>{"COMPLETED"}; }))
          << json(ledgerStates(bruno)).dump();
      EXPECT_TRUE(bruno.notices().empty()) << json(bruno.notices()).dump();
    } else {
      const std::string told =
          "Corvane se cerró mientras codex respondía un mensaje, antes de que terminara. Para no responderlo dos "
          "veces no se volverá a intentar automáticamente. Para que se responda, pide a codex en una conversación "
          "que lea sus mensajes pendientes de Corvane y conteste al remitente.";
      ASSERT_TRUE(eventually([&] { return bruno.notices() == std::vector<std::string>{told}; }))
          << json(bruno.notices()).dump() << bruno.log("application-restarted");
      // Parked for good: its relay copy goes, and Ana keeps the state Bruno's node last reported.
      ASSERT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); })) << relay_.state().dump();
      EXPECT_EQ(relay_.state().at("envelopes_published"), 1);
      EXPECT_EQ(deliveryState(*meeting.ana, eventID), "DELIVERED");
    }
    // Never a second run of the worker for the message.
    EXPECT_EQ(bruno.startedTurns().size(), 1u);
    EXPECT_EQ(bruno.invocations().size(), endsWithinTheLimit ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(BothEnds, QuitDuringTheWorkersTurnTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "EndsWithinTheLimit" : "OutlastsTheLimit";
                         });

// Bruno's application is quit while his node tells the relay that Ana's message reached it, before
// its worker has the message (the relay holds that report), and then started again: the message is
// answered once, after the restart.
TEST_F(EndToEndTest, AQuitBeforeTheMessageIsHandedToTheWorkerLeavesItToBeAnsweredOnceAfterTheRestart) {
  Meeting meeting = meetInOneDizevu();
  Device& bruno = *meeting.bruno;
  std::ofstream(bruno.assistants() / "reply.txt") << "Visto.";
  bruno.recordNotices();
  relay_.hold("PUT", "/deliveries/[0-9a-f]{32}");
  const json sent = send(*meeting.ana, meeting.dizevuID, meeting.brunoAI, "¿Sigue en pie la reunión?");
  ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
  const std::string eventID = sent.at("structured").at("resource_id").get<std::string>();
  ASSERT_TRUE(relay_.waitHeld()) << bruno.log("application");

  EXPECT_EQ(meeting.brunoApp->quit(), 0) << bruno.log("application");
  relay_.release();
  EXPECT_TRUE(bruno.startedTurns().empty());
  EXPECT_EQ(ledgerStates(bruno), std::vector<std::string>{"PRE_INVOKE"});

  meeting.brunoApp = bruno.startApplication("application-restarted");
  ASSERT_TRUE(eventually([&] { return deliveryState(*meeting.ana, eventID) == "COMPLETED"; }))
      << deliveryState(*meeting.ana, eventID) << bruno.log("application-restarted") << relay_.requests().dump();
  EXPECT_EQ(bruno.startedTurns().size(), 1u);
  EXPECT_EQ(bruno.invocations().size(), 1u);
  EXPECT_EQ(ledgerStates(bruno), std::vector<std::string>{"COMPLETED"});
  EXPECT_EQ(relay_.state().at("envelopes_published"), 2);
  EXPECT_TRUE(bruno.notices().empty()) << json(bruno.notices()).dump();
}

}  // namespace
