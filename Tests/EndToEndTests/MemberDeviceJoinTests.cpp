// A device that joined someone else's dizevu is a member of it: it may not sign the dizevu's rosters.
// Its further assistants come in through the inviter's invitations and admission, as its first did;
// an AI of it whose join's record was lost is connected by its own prompt, beside another AI of the
// same assistant; and a join's words say only what is true, also once its record was lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "EndToEndFixture.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

// The turns of a device's assistants whose prompt holds the text.
std::size_t turnsAsked(const Device& device, const std::string& text) {
  const auto turns = device.invocations();
  return static_cast<std::size_t>(std::count_if(turns.begin(), turns.end(), [&](const json& turn) {
    return turn.value("prompt", "").find(text) != std::string::npos;
  }));
}

// Bruno's Codex joined Ana's "Equipo"; Ana invites again and Bruno runs the prompt in Claude Code.
// His device is a member of "Equipo": the Claude AI joins through Ana's invitation (no invitation or
// roster of his own) and the command waits for her, as his first join did; once she admits it, it
// connects. Ana then writes to each of Bruno's assistants, and each answers once.
TEST_F(EndToEndTest, AMembersSecondAssistantJoinsThroughTheInvitationAndBothAnswerOnce) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  const std::string token = invite(ana, meeting.anaApp, "Equipo");
  auto join = startJoin(bruno, bruno.claude(), "Equipo", token, "join-claude");
  // Ana is asked to admit it: her popover's "Una IA quiere unirse". Bruno's device signed nothing.
  const json pending = ana.account({"pending"});
  ASSERT_EQ(pending.value("pending", json::array()).size(), 1u) << pending.dump() << bruno.log("join-claude");
  EXPECT_TRUE(relay_.requestsMatching("PUT", "/dizevus/[0-9a-f]{32}/rosters/.*", meeting.brunoDevice).empty());
  EXPECT_TRUE(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/invitations", meeting.brunoDevice).empty());
  approve(ana, meeting.anaApp, "Equipo", "application-again");

  const std::string joined = join->readAll(std::chrono::seconds(240));
  ASSERT_EQ(join->wait(), 0) << bruno.log("join-claude") << bruno.log("application");
  EXPECT_NE(joined.find("Corvane ha conectado esta IA a «Equipo»."), std::string::npos) << joined;
  // No session of his is open any more: his background workers answer.
  fs::remove(bruno.assistants() / "session.json");
  const json registrations = catalogRegistrations(bruno);
  ASSERT_EQ(registrations.size(), 2u) << registrations.dump();
  std::string claudeAI;
  for (const json& registration : registrations) {
    EXPECT_EQ(registration.value("dizevu_id", ""), meeting.dizevuID);
    if (registration.value("provider", "") == "CLAUDE") claudeAI = registration.value("ai_id", "");
  }
  ASSERT_FALSE(claudeAI.empty()) << registrations.dump();

  // Once his application serves both, each of his assistants answers Ana once.
  std::map<std::string, std::string> events;
  for (const auto& [ai, body] : {std::pair{meeting.brunoAI, std::string("¿Codex, lo ves?")},
                                 std::pair{claudeAI, std::string("¿Claude, lo ves?")}}) {
    json sent;
    ASSERT_TRUE(eventually([&] {
      if (!meeting.brunoApp->nodeReady("codex") || !meeting.brunoApp->nodeReady("claude")) return false;
      sent = send(ana, meeting.dizevuID, ai, body);
      return !sent.value("isError", true) && sent.at("structured").value("status", "") != "REJECTED";
    })) << sent.dump() << ana.log("application-again");
    events[body] = sent.at("structured").value("resource_id", "");
  }
  for (const auto& [body, event] : events) {
    EXPECT_TRUE(eventually([&] { return deliveryState(ana, event) == "COMPLETED"; }, std::chrono::seconds(120)))
        << body << bruno.log("application") << relay_.state().dump();
    EXPECT_EQ(turnsAsked(bruno, body), 1u) << body;
  }
  const auto turns = bruno.invocations();
  EXPECT_EQ(std::count_if(turns.begin(), turns.end(), [](const json& turn) { return turn.value("tool", "") == "claude"; }),
            1);
}

// Bruno's Codex is in Ana's "Equipo" and his Claude's join waits for her. Ana's removal of his Codex
// would take the admission's place at the relay (one change of a dizevu's members at a time): it is
// refused with nothing asked of the relay, the admission still waits, her approval connects his
// Claude, and the removal then goes through.
TEST_F(EndToEndTest, ARemovalWhileAJoinWaitsIsRefusedAndTheJoinIsStillAdmitted) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  const std::string token = invite(ana, meeting.anaApp, "Equipo");
  auto join = startJoin(bruno, bruno.claude(), "Equipo", token, "join-claude");
  ASSERT_EQ(ana.account({"pending"}).value("pending", json::array()).size(), 1u) << bruno.log("join-claude");

  const json refused = ana.account({"remove", "--dizevu-id", meeting.dizevuID, "--ai-id", meeting.brunoAI});
  EXPECT_EQ(refused.value("error", ""), "an accepted invitation waits for its admission") << refused.dump();
  EXPECT_TRUE(relay_.requestsMatching("POST", "/dizevus/[0-9a-f]{32}/members/[0-9a-f]{32}/removal-intent").empty());
  ASSERT_EQ(ana.account({"pending"}).value("pending", json::array()).size(), 1u) << "the admission still waits";

  approve(ana, meeting.anaApp, "Equipo", "application-again");
  const std::string joined = join->readAll(std::chrono::seconds(240));
  ASSERT_EQ(join->wait(), 0) << bruno.log("join-claude") << bruno.log("application");
  EXPECT_NE(joined.find("Corvane ha conectado esta IA a «Equipo»."), std::string::npos) << joined;

  meeting.anaApp->quit();
  meeting.anaApp.reset();
  const json removed = ana.account({"remove", "--dizevu-id", meeting.dizevuID, "--ai-id", meeting.brunoAI});
  EXPECT_EQ(removed.value("status", ""), "COMPLETED") << removed.dump();
}

// Bruno's Claude's join to Ana's "Equipo" waits for her. Ana runs her own Claude's connection command
// for "Equipo" (her reconnection prompt): the roster that let it in would let Bruno's Claude in with
// it, unapproved, so it is refused with words saying why and what to do, and nothing is signed; his
// join still waits for her "Aceptar". Once she approves, his join connects, and her command run again
// connects her Claude.
TEST_F(EndToEndTest, HerOwnAssistantIsNotAddedWhileAJoinWaitsForHerApproval) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  const std::string token = invite(ana, meeting.anaApp, "Equipo");
  auto join = startJoin(bruno, bruno.claude(), "Equipo", token, "join-claude");
  ASSERT_EQ(ana.account({"pending"}).value("pending", json::array()).size(), 1u) << bruno.log("join-claude");
  const std::size_t rosters = relay_.requestsMatching("PUT", "/dizevus/[0-9a-f]{32}/rosters/.*").size();

  // Her Claude Code connects from an open session of its own, through her running application.
  const std::vector<std::string> connect{"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")};
  std::ofstream(ana.assistants() / "session.json") << json{{"sessionId", claudeSessionID}}.dump();
  meeting.anaApp = ana.startApplication("application-add");
  ASSERT_TRUE(eventually([&] { return meeting.anaApp->nodeReady("codex"); })) << ana.log("application-add");
  const RunResult refused = ana.runAsAssistant(ana.claude(), connect);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE((refused.standardOutput + refused.standardError)
                .find("Una IA ha aceptado una invitación a «Equipo» y espera a que la apruebes"),
            std::string::npos)
      << refused.standardOutput << refused.standardError;
  EXPECT_EQ(relay_.requestsMatching("PUT", "/dizevus/[0-9a-f]{32}/rosters/.*").size(), rosters) << "nothing signed";
  // (Her account's commands run while her application is closed.)
  meeting.anaApp->quit();
  meeting.anaApp.reset();
  ASSERT_EQ(ana.account({"pending"}).value("pending", json::array()).size(), 1u) << "his join still waits";

  approve(ana, meeting.anaApp, "Equipo", "application-again");
  join->readAll(std::chrono::seconds(240));
  ASSERT_EQ(join->wait(), 0) << bruno.log("join-claude") << bruno.log("application");
  ASSERT_TRUE(eventually([&] { return meeting.anaApp->nodeReady("codex"); })) << ana.log("application-again");
  const RunResult connected = ana.runAsAssistant(ana.claude(), connect);
  ASSERT_EQ(connected.status, 0) << connected.standardError << ana.log("application-again");
  EXPECT_NE(connected.standardOutput.find("Corvane ha conectado esta IA a «Equipo»."), std::string::npos)
      << connected.standardOutput;
  EXPECT_EQ(catalogRegistrations(ana).size(), 2u);
}

// Bruno's Codex joined Ana's "Equipo"; his Codex's join to her "Tercero" waited, his application
// quit, and his record of joins was deleted before Ana admitted it. A second invitation then
// connected another Codex AI of his into "Tercero". Ana writes to both of his AIs in "Tercero": the
// connected one answers, and the other's copy waits for it, never reported. The first prompt, run
// again, connects that AI, which then answers once.
TEST_F(EndToEndTest, ALostJoinBesideAnotherAIOfTheSameAssistantIsConnectedByItsPromptAndItsMessageWaits) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  const RunResult tercero =
      ana.runAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Tercero")});
  ASSERT_EQ(tercero.status, 0) << tercero.standardError << ana.log("application");
  std::string terceroID;
  for (const json& registration : catalogRegistrations(ana)) {
    if (registration.value("dizevu_name", "") == "Tercero") terceroID = registration.value("dizevu_id", "");
  }
  ASSERT_FALSE(terceroID.empty());

  const auto lostPrompt = joinLeftWaiting(ana, meeting.anaApp, bruno, meeting.brunoApp, "Tercero");
  fs::remove(joinsFile(bruno));
  approve(ana, meeting.anaApp, "Tercero", "application-again");
  meeting.brunoApp = bruno.startApplication("application-again");

  const std::string second = invite(ana, meeting.anaApp, "Tercero");
  auto join = startJoin(bruno, bruno.codex(), "Tercero", second, "join-beside");
  approve(ana, meeting.anaApp, "Tercero", "application-third");
  join->readAll(std::chrono::seconds(240));
  ASSERT_EQ(join->wait(), 0) << bruno.log("join-beside") << bruno.log("application-again");
  std::string besideAI;
  for (const json& registration : catalogRegistrations(bruno)) {
    if (registration.value("dizevu_id", "") == terceroID) besideAI = registration.value("ai_id", "");
  }
  std::string lostAI;
  const json agents = relay_.state().at("agents");
  for (const json& agent : agents) {
    const std::string ai = agent.value("ai_id", "");
    if (agent.value("device_id", "") == meeting.brunoDevice && ai != meeting.brunoAI && ai != besideAI) lostAI = ai;
  }
  ASSERT_FALSE(besideAI.empty());
  ASSERT_FALSE(lostAI.empty()) << agents.dump();

  // One message to both of his AIs in "Tercero".
  json sent;
  ASSERT_TRUE(eventually([&] {
    if (!meeting.brunoApp->nodeReady()) return false;
    AssistantSession assistant(ana, ana.codex(), "codex");
    sent = assistant.call("corvane.message.send", {{"contract_version", 1},
                                                   {"request_id", freshRequestID()},
                                                   {"dizevu_id", terceroID},
                                                   {"recipient_ai_ids", {besideAI, lostAI}},
                                                   {"body", "¿Me leéis los dos?"}});
    assistant.finish();
    return !sent.value("isError", true) && sent.at("structured").value("status", "") != "REJECTED";
  })) << sent.dump() << ana.log("application-third");
  const std::string eventID = sent.at("structured").value("resource_id", "");
  std::map<std::string, std::string> states;
  ASSERT_TRUE(eventually([&] {
    states = deliveryStates(ana, eventID);
    return states[besideAI] == "COMPLETED";
  }, std::chrono::seconds(120))) << ::testing::PrintToString(states) << bruno.log("application-again");
  // The copy for the AI not connected yet leaves the relay's claims, and waits here for it.
  const auto waitingAtRelay = [&] {
    const json envelopes = relay_.state().at("envelopes");
    return std::count_if(envelopes.begin(), envelopes.end(), [&](const json& envelope) {
      return envelope.value("to_device", "") == meeting.brunoDevice && envelope.value("dizevu_id", "") == terceroID;
    });
  };
  EXPECT_TRUE(eventually([&] { return waitingAtRelay() == 0; })) << relay_.state().dump();
  states = deliveryStates(ana, eventID);
  EXPECT_NE(states[lostAI], "NOT_DELIVERED") << ::testing::PrintToString(states);
  EXPECT_EQ(turnsAsked(bruno, "¿Me leéis los dos?"), 1u);

  // Its own prompt connects the AI that was admitted, not the one beside it. Its turn is held: until
  // it ends, Ana reads its copy as delivered, not answered, though the copy beside it was answered.
  std::ofstream(bruno.assistants() / "hold-turns") << "";
  const RunResult again = bruno.runAsAssistant(bruno.codex(), lostPrompt);
  ASSERT_EQ(again.status, 0) << again.standardError << bruno.log("application-again");
  EXPECT_NE(again.standardOutput.find("Corvane ha conectado esta IA a «Tercero»."), std::string::npos)
      << again.standardOutput;
  const json registrations = catalogRegistrations(bruno);
  EXPECT_EQ(registrations.size(), 3u) << registrations.dump();
  EXPECT_TRUE(std::any_of(registrations.begin(), registrations.end(),
                          [&](const json& registration) { return registration.value("ai_id", "") == lostAI; }))
      << registrations.dump();
  ASSERT_TRUE(eventually([&] { return bruno.turnHeld(); }, std::chrono::seconds(120)))
      << bruno.log("application-again");
  // The node reports the copy delivered through its outbox, which reaches the relay on its own time:
  // the turn may start first. The held turn keeps it from going further.
  EXPECT_TRUE(eventually([&] {
    states = deliveryStates(ana, eventID);
    return states[lostAI] == "DELIVERED";
  })) << ::testing::PrintToString(states) << bruno.log("application-again");
  EXPECT_EQ(turnsAsked(bruno, "¿Me leéis los dos?"), 1u);
  fs::remove(bruno.assistants() / "hold-turns");
  std::ofstream(bruno.assistants() / "release-turns") << "";
  EXPECT_TRUE(eventually([&] {
    states = deliveryStates(ana, eventID);
    return states[lostAI] == "COMPLETED";
  }, std::chrono::seconds(120))) << ::testing::PrintToString(states) << bruno.log("application-again");
  EXPECT_EQ(turnsAsked(bruno, "¿Me leéis los dos?"), 2u);
}

// Bruno's join waits for Ana while his application stays open; meanwhile his record of joins is
// deleted. The command says once that it waits for her approval and for how long; when the wait
// ends, the join it held is kept again, so that its closing sentence is true: once Ana approves, his
// open application connects the AI with no run of the prompt.
TEST_F(EndToEndTest, AJoinWhoseRecordWasLostDuringTheWaitIsKeptAgainAndItsWordsHold) {
  TwoPeople people = enrolTwoAndCreate();
  Device& ana = *people.ana;
  Device& bruno = *people.bruno;
  const std::string token = invite(ana, people.anaApp, "Equipo");
  auto join = startJoin(bruno, bruno.codex(), "Equipo", token);
  ASSERT_TRUE(fs::exists(joinsFile(bruno)));
  fs::remove(joinsFile(bruno));

  // The whole wait: 120 reads two seconds apart, and the calls.
  join->readAll(std::chrono::seconds(330));
  EXPECT_EQ(join->wait(std::chrono::seconds(30)), 1) << bruno.log("join");
  const std::string said = bruno.log("join");
  EXPECT_NE(said.find("Si quien te invitó a «Equipo» aún no ha aprobado esta IA, Corvane espera su aprobación "
                      "hasta 4 minutos"),
            std::string::npos)
      << said;
  EXPECT_NE(bruno.log("join").find("Esta IA ha aceptado la invitación a «Equipo» y espera a que quien te invitó la "
                                   "apruebe. No se ha perdido nada: con la app abierta quedará conectada en cuanto la "
                                   "apruebe"),
            std::string::npos)
      << bruno.log("join");
  EXPECT_NE(readFile(joinsFile(bruno)).find("\"Equipo\""), std::string::npos) << readFile(joinsFile(bruno));

  approve(ana, people.anaApp, "Equipo", "application-again");
  json registrations;
  EXPECT_TRUE(eventually([&] {
    registrations = catalogRegistrations(bruno);
    return registrations.size() == 1;
  }, std::chrono::seconds(120))) << bruno.log("application");
}

}  // namespace
