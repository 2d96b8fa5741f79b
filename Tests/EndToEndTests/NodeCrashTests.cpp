// Bruno's application (and with it his profile node) killed with SIGKILL at each step of handling
// one message, then started again: nothing is lost, the background worker never runs twice for the
// message, and its reply reaches the relay at most once.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>

#include "EndToEndFixture.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

enum class CrashPoint { afterClaim, duringTurn, afterReplyPreparation, beforeAcknowledgement };

std::string nameOf(CrashPoint point) {
  switch (point) {
    case CrashPoint::afterClaim: return "AfterClaim";
    case CrashPoint::duringTurn: return "DuringTurn";
    case CrashPoint::afterReplyPreparation: return "AfterReplyPreparation";
    case CrashPoint::beforeAcknowledgement: return "BeforeAcknowledgement";
  }
  return "Unknown";
}

void PrintTo(CrashPoint point, std::ostream* out) { *out << nameOf(point); }

// Whether a process exists and is not a zombie waiting for its reaper (this test process adopts
// what a killed application leaves).
bool running(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  return close != std::string::npos && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

class NodeCrashTest : public EndToEndTest, public ::testing::WithParamInterface<CrashPoint> {};

TEST_P(NodeCrashTest, AKilledNodeLosesNothingAndNeverRunsTheWorkerTwice) {
  Meeting meeting = meetInOneDizevu();
  Device& bruno = *meeting.bruno;
  std::ofstream(bruno.assistants() / "reply.txt") << "Visto.";
  const CrashPoint point = GetParam();

  // Where Bruno's node is stopped: a request held at the relay, or the worker holding its turn.
  // The reply's publication is held only once the turn runs, after Ana's own publication.
  switch (point) {
    case CrashPoint::afterClaim: relay_.hold("PUT", "/deliveries/[0-9a-f]{32}"); break;
    case CrashPoint::duringTurn:
    case CrashPoint::afterReplyPreparation: std::ofstream(bruno.assistants() / "hold-turns") << ""; break;
    case CrashPoint::beforeAcknowledgement: relay_.hold("DELETE", "/envelopes/[0-9a-f]{32}"); break;
  }
  const json sent = send(*meeting.ana, meeting.dizevuID, meeting.brunoAI, "¿Sigue en pie la reunión?");
  ASSERT_FALSE(sent.value("isError", true)) << sent.dump();
  const std::string eventID = sent.at("structured").at("resource_id").get<std::string>();
  if (point == CrashPoint::duringTurn || point == CrashPoint::afterReplyPreparation) {
    ASSERT_TRUE(eventually([&] { return bruno.turnHeld(); })) << bruno.log("application");
  }
  if (point == CrashPoint::afterReplyPreparation) {
    relay_.hold("POST", "/dizevus/[0-9a-f]{32}/envelopes");
    fs::remove(bruno.assistants() / "hold-turns");
    std::ofstream(bruno.assistants() / "release-turns") << "";
  }
  if (point != CrashPoint::duringTurn) {
    ASSERT_TRUE(relay_.waitHeld()) << bruno.log("application");
  }
  meeting.brunoApp->kill();
  const fs::path sandboxes = bruno.profile("codex") / "v1" / "worker-sandboxes";
  std::vector<std::string> leftSandboxes;
  if (point == CrashPoint::duringTurn) {
    // The worker, and what it started, end with the application that ran its turn: the turn that
    // the restart parks as cut off really was cut off, and never answers.
    const auto turns = bruno.startedTurns();
    ASSERT_EQ(turns.size(), 1u);
    std::vector<pid_t> worker{turns[0].at("pid").get<pid_t>()};
    for (const auto& pid : turns[0].at("descendants")) worker.push_back(pid.get<pid_t>());
    ASSERT_EQ(worker.size(), 3u);
    EXPECT_TRUE(eventually([&] { return std::none_of(worker.begin(), worker.end(), running); },
                           std::chrono::seconds(10)));
    for (const auto& entry : fs::directory_iterator(sandboxes)) leftSandboxes.push_back(entry.path().filename());
    ASSERT_EQ(leftSandboxes.size(), 1u);  // the cut-off turn could not remove its own
    fs::remove(bruno.assistants() / "hold-turns");
  } else {
    // The held request goes on at the relay: its answer is lost with the killed process.
    relay_.release();
  }

  meeting.brunoApp = bruno.startApplication("application-restarted");

  if (point == CrashPoint::duringTurn) {
    // A turn that may have run is never run again: the restarted node parks it.
    ASSERT_TRUE(eventually([&] {
      const auto states = ledgerStates(bruno);
      return states.size() == 1 && states[0] == "AMBIGUOUS";
    })) << bruno.log("application-restarted");
    const std::size_t listed = relay_.requestsMatching("GET", "/envelopes", meeting.brunoDevice).size();
    ASSERT_TRUE(relay_.waitForRequests("GET", "/envelopes", listed + 2, meeting.brunoDevice));
    EXPECT_EQ(bruno.startedTurns().size(), 1u);
    EXPECT_TRUE(bruno.invocations().empty());
    // Only now, with the worker gone, does the restart's sweep remove the folder it ran in.
    EXPECT_TRUE(fs::is_empty(sandboxes));
    EXPECT_NE(bruno.log("application-restarted")
                  .find("worker sandbox of an ended turn removed name=" + leftSandboxes.at(0)),
              std::string::npos)
        << bruno.log("application-restarted");
    EXPECT_EQ(relay_.state().at("envelopes_published"), 1);  // Ana's message alone
    // Parked for good, the message keeps no envelope at the relay, where it would take one of the
    // device's claim slots for ever; Ana keeps reading the state Bruno's node last reported.
    ASSERT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); })) << relay_.state().dump();
    EXPECT_EQ(deliveryState(*meeting.ana, eventID), "DELIVERED");
    return;
  }

  // Otherwise the message is finished after the restart: the reply reaches Ana once.
  ASSERT_TRUE(eventually([&] { return deliveryState(*meeting.ana, eventID) == "COMPLETED"; }))
      << deliveryState(*meeting.ana, eventID) << bruno.log("application-restarted") << relay_.requests().dump();
  ASSERT_TRUE(eventually([&] { return relay_.state().at("envelopes").empty(); }))
      << relay_.state().dump() << meeting.ana->log("application") << bruno.log("application-restarted");
  EXPECT_EQ(bruno.startedTurns().size(), 1u);
  EXPECT_EQ(bruno.invocations().size(), 1u);
  EXPECT_EQ(ledgerStates(bruno), std::vector<std::string>{"COMPLETED"});
  // Two envelopes ever: Ana's message and one reply; a publication repeated after the crash is the
  // same publication.
  EXPECT_EQ(relay_.state().at("envelopes_published"), 2);
  // The task that asked closed after its send: the reply is Ana's worker's, once.
  ASSERT_TRUE(eventually([&] { return meeting.ana->invocations().size() == 1; })) << meeting.ana->log("application");
  EXPECT_FALSE(fs::exists(meeting.ana->assistants() / "queued.jsonl"));
  // Her node records the turn's end after her worker wrote its turn.
  EXPECT_TRUE(eventually([&] { return ledgerStates(*meeting.ana) == std::vector<std::string>{"COMPLETED"}; }))
      << json(ledgerStates(*meeting.ana)).dump() << meeting.ana->log("application");
}

// Ana's application dies after her node read her call and while the relay holds its publication: her
// assistant is told that the call's outcome is unknown, how to learn it and the request id that
// repeats it safely, never that the application is closed (which invites a new call with a new id).
// The held publication goes on at the relay; repeated with that id after the restart, the call is the
// same request: one message. A broadcast that named no request id is told the one its call drew.
struct DiedAfterReading {
  std::string tool;
  bool namesItsRequest = true;
};

void PrintTo(const DiedAfterReading& row, std::ostream* out) { *out << row.tool; }

class NodeDiedAfterReadingTest : public EndToEndTest, public ::testing::WithParamInterface<DiedAfterReading> {};

TEST_P(NodeDiedAfterReadingTest, TheCallIsToldAsOfUnknownOutcomeAndItsRepeatIsTheSameRequest) {
  const DiedAfterReading row = GetParam();
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  // Bruno's worker holds its turn: no reply of his is published before the count.
  std::ofstream(meeting.bruno->assistants() / "hold-turns") << "";
  // A broadcast goes to the caller's other AIs of the dizevu on her device: her Claude Code, whose
  // turns are held likewise.
  if (row.tool == "corvane.message.broadcast") {
    joinAnasClaudeBesideHerCodex(ana, *meeting.anaApp, meeting.anaDevice, meeting.anaAI, relay_);
    ASSERT_FALSE(HasFailure());
  }
  // One conversation of Ana's assistant, which asks again after the restart.
  AssistantSession assistant(ana, ana.codex(), "codex");
  ASSERT_TRUE(assistant.ready()) << assistant.hello().dump();
  std::string requestID = freshRequestID();
  json arguments = {{"contract_version", 1}, {"body", "¿Sigue en pie la reunión?"}};
  if (row.tool == "corvane.message.send") {
    arguments["dizevu_id"] = meeting.dizevuID;
    arguments["recipient_ai_ids"] = {meeting.brunoAI};
  }
  if (row.namesItsRequest) arguments["request_id"] = requestID;
  relay_.hold("POST", "/dizevus/[0-9a-f]{32}/envelopes");
  auto calling = std::async(std::launch::async, [&] { return assistant.call(row.tool, arguments); });
  ASSERT_TRUE(relay_.waitHeld()) << (calling.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                                         ? calling.get().dump()
                                         : std::string("the call still runs"))
                                 << ana.log("application");
  meeting.anaApp->kill();
  ASSERT_EQ(calling.wait_for(std::chrono::seconds(200)), std::future_status::ready);
  const json told = calling.get();
  EXPECT_TRUE(told.value("isError", false)) << told.dump();
  const std::string text = told.value("text", "");
  EXPECT_NE(text.find("No se sabe si " + row.tool + " se ha llevado a cabo"), std::string::npos) << text;
  if (!row.namesItsRequest) {
    // The id the call drew, which the words hand over for the repeat.
    std::smatch drawn;
    ASSERT_TRUE(std::regex_search(text, drawn, std::regex("request_id ([0-9a-f]{32})"))) << text;
    requestID = drawn[1].str();
    arguments["request_id"] = requestID;
  }
  EXPECT_NE(text.find(requestID), std::string::npos) << text;
  EXPECT_EQ(text.find("cerrada"), std::string::npos) << text;
  relay_.release();

  meeting.anaApp = ana.startApplication("application-restarted");
  ASSERT_TRUE(eventually([&] { return meeting.anaApp->nodeReady("codex"); })) << ana.log("application-restarted");
  const json repeated = assistant.call(row.tool, arguments);
  ASSERT_FALSE(repeated.value("isError", true)) << repeated.dump() << ana.log("application-restarted");
  EXPECT_EQ(relay_.state().at("envelopes_published"), 1) << relay_.state().dump();
  assistant.finish();
  fs::remove(meeting.bruno->assistants() / "hold-turns");
}

INSTANTIATE_TEST_SUITE_P(SendAndBroadcast, NodeDiedAfterReadingTest,
                         ::testing::Values(DiedAfterReading{"corvane.message.send", true},
                                           DiedAfterReading{"corvane.message.broadcast", false}),
                         [](const ::testing::TestParamInfo<DiedAfterReading>& info) {
                           return std::string(info.param.tool == "corvane.message.send" ? "Send" : "BroadcastNamingNoRequest");
                         });

INSTANTIATE_TEST_SUITE_P(EveryStep, NodeCrashTest,
                         ::testing::Values(CrashPoint::afterClaim, CrashPoint::duringTurn,
                                           CrashPoint::afterReplyPreparation, CrashPoint::beforeAcknowledgement),
                         [](const ::testing::TestParamInfo<CrashPoint>& info) { return nameOf(info.param); });

}  // namespace
