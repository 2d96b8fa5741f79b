// Bruno's application (and with it his profile node) killed with SIGKILL at each step of handling
// one message, then started again: nothing is lost, the background worker never runs twice for the
// message, and its reply reaches the relay at most once.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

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
  if (point == CrashPoint::duringTurn) {
    // The worker outlives its node (it leads its own process group); it is ended too, as a crash of
    // the whole computer would, and it never answers.
    for (const auto& turn : bruno.startedTurns()) ::kill(turn.at("pid").get<pid_t>(), SIGKILL);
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
  EXPECT_EQ(ledgerStates(*meeting.ana), std::vector<std::string>{"COMPLETED"});
}

INSTANTIATE_TEST_SUITE_P(EveryStep, NodeCrashTest,
                         ::testing::Values(CrashPoint::afterClaim, CrashPoint::duringTurn,
                                           CrashPoint::afterReplyPreparation, CrashPoint::beforeAcknowledgement),
                         [](const ::testing::TestParamInfo<CrashPoint>& info) { return nameOf(info.param); });

}  // namespace
