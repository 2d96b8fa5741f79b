// Two devices of two accounts meet in one dizevu: each enrols through the set-up form, Ana's
// assistant creates the dizevu by connecting through her running application, Ana invites, Bruno's
// assistant connects with the invitation token, and Ana publishes the admission while Bruno's
// connection waits for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "EndToEndFixture.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

TEST_F(EndToEndTest, AnInvitedAssistantJoinsTheDizevuOnceItsAdmissionIsPublished) {
  TwoPeople people = enrolTwoAndCreate();
  Device& ana = *people.ana;
  Device& bruno = *people.bruno;
  auto& anaApp = people.anaApp;
  auto& brunoApp = people.brunoApp;

  // The popover's invitation: the application is quit for the helper to hold the runtime.
  const std::string token = invite(ana, anaApp, "Equipo");

  auto join = startJoin(bruno, bruno.codex(), "Equipo", token);
  approve(ana, anaApp, "Equipo");

  const std::string joined = join->readAll(std::chrono::seconds(120));
  EXPECT_EQ(join->wait(), 0) << bruno.log("join") << bruno.log("application");
  EXPECT_NE(joined.find("Corvane ha conectado esta IA a «Equipo»."), std::string::npos) << joined;

  brunoApp->quit();
  const json anaRegistrations = ana.account({"registrations"}, {}).value("registrations", json::array());
  const json brunoRegistrations = bruno.account({"registrations"}).value("registrations", json::array());
  ASSERT_EQ(brunoRegistrations.size(), 1u);
  EXPECT_EQ(brunoRegistrations[0].at("provider"), "CODEX");
  EXPECT_EQ(brunoRegistrations[0].at("dizevu_name"), "Equipo");
}

// Ana removed Bruno's assistant from the dizevu and invited it again. The new invitation's command
// waits for Ana's admission, as any join does, and connects only once she admits it; Bruno's
// assistant can then write to the dizevu again. Before that invitation the same connection command
// says that the assistant was removed instead of reporting a connection.
TEST_F(EndToEndTest, ARemovedAssistantInvitedAgainJoinsThroughTheInvitersAdmission) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  meeting.anaApp->quit();
  const json removed = ana.account({"remove", "--dizevu-id", meeting.dizevuID, "--ai-id", meeting.brunoAI});
  ASSERT_EQ(removed.value("status", ""), "COMPLETED") << removed.dump();
  // Bruno's running application learns the removal from the roster and serves its nodes again
  // without the registration.
  ASSERT_TRUE(eventually([&] { return catalogRegistrations(bruno).empty() && meeting.brunoApp->nodeReady(); }))
      << bruno.log("application");

  const RunResult unconnected =
      bruno.runAsAssistant(bruno.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
  EXPECT_EQ(unconnected.status, 1);
  EXPECT_EQ(unconnected.standardOutput, "");
  EXPECT_NE(unconnected.standardError.find("Esta IA ya no forma parte de «Equipo»"), std::string::npos)
      << unconnected.standardError << bruno.log("application");

  const std::string token = invite(ana, meeting.anaApp, "Equipo");
  auto join = startJoin(bruno, bruno.codex(), "Equipo", token, "rejoin");
  // Ana is asked to admit it: her popover's "Una IA quiere unirse".
  const json pending = ana.account({"pending"});
  ASSERT_EQ(pending.value("pending", json::array()).size(), 1u) << pending.dump();
  EXPECT_EQ(pending.at("pending").at(0).value("name", ""), "Equipo");
  approve(ana, meeting.anaApp, "Equipo");

  const std::string joined = join->readAll(std::chrono::seconds(120));
  ASSERT_EQ(join->wait(), 0) << bruno.log("rejoin") << bruno.log("application");
  EXPECT_NE(joined.find("Corvane ha conectado esta IA a «Equipo»."), std::string::npos) << joined;
  const json registrations = catalogRegistrations(bruno);
  ASSERT_EQ(registrations.size(), 1u) << registrations.dump();
  EXPECT_EQ(registrations[0].at("dizevu_id"), meeting.dizevuID);
  EXPECT_NE(registrations[0].at("ai_id"), meeting.brunoAI);

  // Bruno's node serves the new registration once it has started again; his message is sent.
  json sent;
  EXPECT_TRUE(eventually([&] {
    if (!meeting.brunoApp->nodeReady()) return false;
    sent = send(bruno, meeting.dizevuID, meeting.anaAI, "He vuelto.");
    return !sent.value("isError", true) && sent.at("structured").value("status", "") != "REJECTED";
  })) << sent.dump() << bruno.log("application");
}

// Bruno has a dizevu of his own with the name of Ana's. Her invitation's command never answers with
// his own dizevu: it fails saying why, and his registrations stay as they were.
TEST_F(EndToEndTest, AnInvitationToAnotherDizevuOfTheSameNameIsRefusedSayingWhy) {
  TwoPeople people = enrolTwoAndCreate();
  Device& ana = *people.ana;
  Device& bruno = *people.bruno;
  auto& anaApp = people.anaApp;
  const RunResult own =
      bruno.runAsAssistant(bruno.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
  ASSERT_EQ(own.status, 0) << own.standardError << bruno.log("application");
  const json before = catalogRegistrations(bruno);
  ASSERT_EQ(before.size(), 1u);

  const std::string token = invite(ana, anaApp, "Equipo");
  const RunResult refused = bruno.runAsAssistant(
      bruno.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo"), "--invitation-token", token});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.standardOutput, "");
  EXPECT_NE(refused.standardError.find("Este dispositivo ya tiene una IA en otro dizevu llamado «Equipo», que no "
                                       "es el de esta invitación"),
            std::string::npos)
      << refused.standardError << bruno.log("application");
  EXPECT_EQ(catalogRegistrations(bruno), before);
  EXPECT_TRUE(relay_.requestsMatching("POST", "/invitations/.*/accept").empty());
}

// The invited person is on another machine: their copy lives in their own home, at another path than
// the inviter's. The popover's prompt is pasted into their assistant, which runs its command exactly;
// the command finds their installed copy, which their own node accepts, and connects them. Where no
// copy is installed, the same command says so.
TEST_F(EndToEndTest, AnInvitationsCommandRunsTheInvitedPersonsOwnInstalledCopy) {
  TwoPeople people = enrolTwoAndCreate("Equipo", /*brunosOwnCopy=*/true);
  Device& ana = *people.ana;
  Device& bruno = *people.bruno;
  ASSERT_NE(ana.executable(), bruno.executable());
  auto& anaApp = people.anaApp;

  anaApp->quit();
  const json invitation = ana.account({"invite", "--dizevu", "Equipo"});
  const std::string prompt = invitation.value("prompt", "");
  const std::string head = "Ejecuta exactamente este comando:\n";
  ASSERT_NE(prompt.find(head), std::string::npos) << invitation.dump();
  const auto start = prompt.find(head) + head.size();
  const std::string command = prompt.substr(start, prompt.find('\n', start) - start);
  EXPECT_EQ(command.find(ana.executable().string()), std::string::npos) << command;

  auto join = bruno.startShellAsAssistant(bruno.codex(), command, "join");
  ASSERT_TRUE(relay_.waitForRequests("GET", "/invitations/.*/acceptance-status", 2)) << bruno.log("join");
  approve(ana, anaApp, "Equipo");
  const std::string joined = join->readAll(std::chrono::seconds(120));
  ASSERT_EQ(join->wait(), 0) << bruno.log("join") << bruno.log("application");
  // The copy that connected is Bruno's, as his assistant sees his home.
  EXPECT_NE(joined.find("Corvane ha conectado esta IA a «Equipo».\n"), std::string::npos) << joined;
  EXPECT_NE(joined.find("codex mcp add corvane -- \"" + (bruno.processHome() / ".local/bin/RadedazAvu").string() +
                        "\" --mcp-stdio --profile codex"),
            std::string::npos)
      << joined;
  const json brunoRegistrations = catalogRegistrations(bruno);
  EXPECT_EQ(brunoRegistrations.size(), 1u) << brunoRegistrations.dump();

  // Ana's own copy lies outside the installed places: on her machine the same command finds none.
  for (const char* installed : {"/usr/local/bin/RadedazAvu", "/usr/bin/RadedazAvu"}) {
    if (std::filesystem::exists(installed)) GTEST_SKIP() << "this machine has a copy installed at " << installed;
  }
  auto none = ana.startShellAsAssistant(ana.codex(), command, "none");
  EXPECT_EQ(none->readAll(std::chrono::seconds(60)), "");
  EXPECT_EQ(none->wait(), 127);
  EXPECT_NE(ana.log("none").find("Corvane Zedi no está instalado en este equipo: no hay ningún RadedazAvu en "
                                 "~/.local/bin, /usr/local/bin ni /usr/bin."),
            std::string::npos)
      << ana.log("none");
}


// Bruno ran Ana's prompt while she looked elsewhere; his application quit before she admitted his
// AI, which ended the wait. When she admits it later, his application registers that very AI at its
// next start, with no run of the prompt, and Ana's message to it is delivered once. The same prompt
// run afterwards finds the AI connected: one AI published, one registration. The join kept between
// the two holds no invitation token.
TEST_F(EndToEndTest, AJoinAdmittedAfterItsWaitEndedIsRegisteredWithoutARunAndItsMessageDeliveredOnce) {
  TwoPeople people = enrolTwoAndCreate();
  Device& ana = *people.ana;
  Device& bruno = *people.bruno;
  auto& anaApp = people.anaApp;
  auto& brunoApp = people.brunoApp;

  const std::string token = invite(ana, anaApp, "Equipo");
  const std::vector<std::string> prompt = joinPrompt("Equipo", token);
  auto join = startJoin(bruno, bruno.codex(), "Equipo", token);
  brunoApp->quit();
  join->readAll(std::chrono::seconds(60));
  EXPECT_EQ(join->wait(), 1) << bruno.log("join");
  EXPECT_TRUE(catalogRegistrations(bruno).empty());
  const std::string kept = readFile(bruno.profile("codex") / "v1" / "local-ai-joins" / "local-ai-joins.json");
  EXPECT_NE(kept.find("\"Equipo\""), std::string::npos) << kept;
  EXPECT_EQ(kept.find(token), std::string::npos) << kept;

  approve(ana, anaApp, "Equipo", "application-again");
  brunoApp = bruno.startApplication("application-again");
  json registrations;
  ASSERT_TRUE(eventually([&] {
    registrations = catalogRegistrations(bruno);
    return registrations.size() == 1;
  })) << bruno.log("application-again");
  const std::string brunoAI = registrations[0].at("ai_id");
  const std::string dizevuID = registrations[0].at("dizevu_id");

  json sent;
  ASSERT_TRUE(eventually([&] {
    if (!brunoApp->nodeReady()) return false;
    sent = send(ana, dizevuID, brunoAI, "¿Sigues ahí?", "5d1f6b0c2a9e4c7b8f3a1e0d9c8b7a61");
    return !sent.value("isError", true) && sent.at("structured").value("status", "") != "REJECTED";
  })) << sent.dump() << ana.log("application-again");
  const std::string eventID = sent.at("structured").value("resource_id", "");
  ASSERT_TRUE(eventually([&] { return deliveryState(ana, eventID) == "COMPLETED"; }))
      << bruno.log("application-again") << relay_.state().dump();
  EXPECT_EQ(bruno.invocations().size(), 1u);

  const RunResult again = bruno.runAsAssistant(bruno.codex(), prompt);
  EXPECT_EQ(again.status, 0) << again.standardError << bruno.log("application-again");
  EXPECT_NE(again.standardOutput.find("Corvane ha conectado esta IA a «Equipo»."), std::string::npos)
      << again.standardOutput;
  EXPECT_EQ(catalogRegistrations(bruno), registrations);
  // Ana's first AI and Bruno's one.
  EXPECT_EQ(relay_.requestsMatching("PUT", "/devices/self/agents/[0-9a-f]{32}").size(), 2u);
  EXPECT_EQ(bruno.invocations().size(), 1u);
}

// A prompt whose invitation someone else already used says so before publishing anything.
TEST_F(EndToEndTest, AnInvitationAlreadyUsedIsToldBeforeAnythingIsPublished) {
  Meeting meeting = meetInOneDizevu();
  Device& carla = addDevice("carla");
  enrol(carla);
  auto carlaApp = carla.startApplication();
  meeting.anaApp->quit();
  // The token that Bruno's prompt carried is the first invitation Ana made.
  const auto invitations = relay_.requestsMatching("POST", "/invitations/.*/accept");
  ASSERT_EQ(invitations.size(), 1u);
  const std::string path = invitations[0].value("path", "");
  const std::string prefix = "/invitations/";
  const std::string token = path.substr(prefix.size(), path.size() - prefix.size() - std::string("/accept").size());
  const std::size_t agents = relay_.requestsMatching("PUT", "/devices/self/agents/[0-9a-f]{32}").size();

  const RunResult used = carla.runAsAssistant(
      carla.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo"), "--invitation-token", token});
  EXPECT_EQ(used.status, 1);
  EXPECT_EQ(used.standardOutput, "");
  EXPECT_NE(used.standardError.find("La invitación a «Equipo» ya se ha usado"), std::string::npos)
      << used.standardError << carla.log("application");
  EXPECT_EQ(relay_.requestsMatching("PUT", "/devices/self/agents/[0-9a-f]{32}").size(), agents);
  EXPECT_TRUE(catalogRegistrations(carla).empty());
}

// Ana took Bruno's AI out of her "Equipo". His running application learns it from the roster: the
// registration goes. Carla then invites him to her own "Equipo", and his AI joins it: the name is
// free on his device, as it is in truth.
TEST_F(EndToEndTest, AnAIRemovedByAnotherDeviceIsLearntAndCanJoinAnotherDizevuOfThatName) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  Device& carla = addDevice("carla");
  enrol(carla);
  auto carlaApp = carla.startApplication();
  const RunResult created =
      carla.runAsAssistant(carla.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
  ASSERT_EQ(created.status, 0) << created.standardError << carla.log("application");

  meeting.anaApp->quit();
  const json removed = ana.account({"remove", "--dizevu-id", meeting.dizevuID, "--ai-id", meeting.brunoAI});
  ASSERT_EQ(removed.value("status", ""), "COMPLETED") << removed.dump();
  EXPECT_TRUE(eventually([&] {
    return catalogRegistrations(bruno).empty() &&
           bruno.log("application").find("local AI removed by another device") != std::string::npos;
  })) << bruno.log("application");

  const std::string token = invite(carla, carlaApp, "Equipo");
  auto join = startJoin(bruno, bruno.codex(), "Equipo", token, "join-carla");
  approve(carla, carlaApp, "Equipo", "application-again");
  const std::string joined = join->readAll(std::chrono::seconds(120));
  ASSERT_EQ(join->wait(), 0) << bruno.log("join-carla") << bruno.log("application");
  EXPECT_NE(joined.find("Corvane ha conectado esta IA a «Equipo»."), std::string::npos) << joined;
  const json registrations = catalogRegistrations(bruno);
  ASSERT_EQ(registrations.size(), 1u) << registrations.dump();
  EXPECT_NE(registrations[0].at("dizevu_id"), meeting.dizevuID);
}

// MARK: A record of joins that is lost, damaged or held up

bool told(const Device& device, const std::string& text) {
  const auto notices = device.notices();
  return std::any_of(notices.begin(), notices.end(),
                     [&](const std::string& notice) { return notice.find(text) != std::string::npos; });
}

// Ana and Bruno share "Equipo". Bruno's AI joined Ana's "Segundo" too, and his device then lost its
// record of that join (the file damaged) before Ana admitted it. Ana sends that AI more messages than
// the relay hands out in one claim, then one to Bruno's AI in "Equipo": that one is delivered all the
// same, and Bruno is told where his damaged record went and that messages wait for an AI of his that
// is not connected. The same prompt run again connects the AI that joined, and it answers the
// messages kept for it; once Ana takes it out, the rest are reported not delivered. Nothing stays at
// the relay for Bruno's device.
TEST_F(EndToEndTest, MessagesForAnAIWhoseJoinRecordWasLostHideNoOtherMessageAndReachItThroughItsPrompt) {
  Meeting meeting = meetInOneDizevu();
  Device& ana = *meeting.ana;
  Device& bruno = *meeting.bruno;
  bruno.recordNotices();
  const RunResult second =
      ana.runAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Segundo")});
  ASSERT_EQ(second.status, 0) << second.standardError << ana.log("application");
  const auto prompt = joinLeftWaiting(ana, meeting.anaApp, bruno, meeting.brunoApp, "Segundo");
  writeFile(joinsFile(bruno), "{\"pending\":[", fs::perms::owner_read | fs::perms::owner_write);
  approve(ana, meeting.anaApp, "Segundo", "application-again");
  meeting.brunoApp = bruno.startApplication("application-again");
  EXPECT_TRUE(eventually([&] { return told(bruno, joinsFile(bruno).string() + ".damaged-"); }))
      << ::testing::PrintToString(bruno.notices()) << bruno.log("application-again");

  std::string segundoID;
  for (const json& registration : catalogRegistrations(ana)) {
    if (registration.value("dizevu_name", "") == "Segundo") segundoID = registration.value("dizevu_id", "");
  }
  std::string waitingAI;
  const json agents = relay_.state().at("agents");
  for (const json& agent : agents) {
    if (agent.value("device_id", "") == meeting.brunoDevice && agent.value("ai_id", "") != meeting.brunoAI) {
      waitingAI = agent.value("ai_id", "");
    }
  }
  ASSERT_FALSE(segundoID.empty());
  ASSERT_FALSE(waitingAI.empty()) << agents.dump();
  ASSERT_TRUE(eventually([&] { return meeting.anaApp->nodeReady() && meeting.brunoApp->nodeReady(); }));

  // One more than the relay hands out in one claim.
  constexpr int backlog = 65;
  AssistantSession assistant(ana, ana.codex(), "codex", {}, "ana-sends");
  ASSERT_TRUE(assistant.ready()) << assistant.hello().dump();
  const auto sendOne = [&](const std::string& dizevuID, const std::string& recipient, const std::string& body) {
    const json sent = assistant.call("corvane.message.send", {{"contract_version", 1},
                                                              {"request_id", freshRequestID()},
                                                              {"dizevu_id", dizevuID},
                                                              {"recipient_ai_ids", {recipient}},
                                                              {"body", body}});
    EXPECT_FALSE(sent.value("isError", true)) << sent.dump();
    return sent.value("structured", json::object()).value("resource_id", "");
  };
  std::vector<std::string> events;
  for (int n = 1; n <= backlog; ++n) events.push_back(sendOne(segundoID, waitingAI, "Pendiente " + std::to_string(n)));
  const std::string toEquipo = sendOne(meeting.dizevuID, meeting.brunoAI, "¿Y en Equipo?");
  assistant.finish();

  EXPECT_TRUE(eventually([&] { return deliveryState(ana, toEquipo) == "COMPLETED"; }, std::chrono::seconds(120)))
      << bruno.log("application-again") << relay_.state().dump();
  // Told once, with the count of what had arrived by then ("Hay 1 mensaje" when the first look came
  // early); the count shown is brought up to date as the rest arrive.
  EXPECT_TRUE(eventually([&] { return told(bruno, "para una IA de este dispositivo que está en un dizevu"); }))
      << ::testing::PrintToString(bruno.notices()) << bruno.log("application-again");
  EXPECT_TRUE(eventually([&] {
    return bruno.log("application-again").find("messages=" + std::to_string(backlog)) != std::string::npos;
  })) << bruno.log("application-again");
  EXPECT_EQ(deliveryState(ana, events.front()), "WAITING");
  EXPECT_EQ(deliveryState(ana, events.back()), "WAITING");
  EXPECT_EQ(bruno.invocations().size(), 1u);
  // Nothing of them is left at the relay for Bruno's device. His node keeps a message here before it
  // deletes the relay's copy: the count above may come between the two.
  const auto waitingAtRelay = [&] {
    const json envelopes = relay_.state().at("envelopes");
    return std::count_if(envelopes.begin(), envelopes.end(), [&](const json& envelope) {
      return envelope.value("to_device", "") == meeting.brunoDevice && envelope.value("dizevu_id", "") == segundoID;
    });
  };
  EXPECT_TRUE(eventually([&] { return waitingAtRelay() == 0; })) << relay_.state().dump();

  // The same prompt connects the AI that joined, which answers the messages kept for it.
  const RunResult again = bruno.runAsAssistant(bruno.codex(), prompt);
  ASSERT_EQ(again.status, 0) << again.standardError << bruno.log("application-again");
  EXPECT_NE(again.standardOutput.find("Corvane ha conectado esta IA a «Segundo»."), std::string::npos)
      << again.standardOutput;
  const json registrations = catalogRegistrations(bruno);
  ASSERT_EQ(registrations.size(), 2u) << registrations.dump();
  EXPECT_TRUE(std::any_of(registrations.begin(), registrations.end(),
                          [&](const json& registration) { return registration.value("ai_id", "") == waitingAI; }));
  EXPECT_TRUE(eventually([&] { return deliveryState(ana, events.front()) == "COMPLETED"; }, std::chrono::seconds(120)))
      << bruno.log("application-again");
  // Nothing waits here for it any more: the line that said so goes, with no screen change.
  EXPECT_TRUE(eventually([&] {
    return bruno.log("application-again")
               .find("messages no longer wait for a local AI not connected here dizevu_id=" + segundoID +
                     " ai_id=" + waitingAI) != std::string::npos;
  })) << bruno.log("application-again");
  // Ana's AIs of both dizevus and Bruno's two: no second AI joined "Segundo".
  EXPECT_EQ(relay_.requestsMatching("PUT", "/devices/self/agents/[0-9a-f]{32}").size(), 4u);

  // Ana takes that AI out while the rest of its messages wait: each ends answered or not delivered,
  // none waits for good.
  meeting.anaApp->quit();
  const json removed = ana.account({"remove", "--dizevu-id", segundoID, "--ai-id", waitingAI});
  ASSERT_EQ(removed.value("status", ""), "COMPLETED") << removed.dump();
  meeting.anaApp = ana.startApplication("application-third");
  for (const std::string& event : {events[backlog / 2], events.back()}) {
    std::string state;
    EXPECT_TRUE(eventually([&] {
      state = deliveryState(ana, event);
      return state == "COMPLETED" || state == "NOT_DELIVERED";
    })) << state << bruno.log("application-again");
  }
  EXPECT_EQ(waitingAtRelay(), 0);
}

// Bruno's join waits for Ana's admission past its invitation's expiry and the day of grace, and his
// application starts while the relay cannot be reached for rosters: the join is kept through the
// failed reads, and once they pass, the admission Ana gave meanwhile connects the AI.
TEST_F(EndToEndTest, AKeptJoinWhoseFirstRosterReadsFailAtStartIsConnectedOnceTheyPass) {
  TwoPeople people = enrolTwoAndCreate();
  Device& ana = *people.ana;
  Device& bruno = *people.bruno;
  joinLeftWaiting(ana, people.anaApp, bruno, people.brunoApp, "Equipo");
  json kept = json::parse(readFile(joinsFile(bruno)));
  ASSERT_EQ(kept.at("pending").size(), 1u) << kept.dump();
  kept["pending"][0]["expires_at"] = 1000;  // long past, and past the day of grace
  writeFile(joinsFile(bruno), kept.dump(), fs::perms::owner_read | fs::perms::owner_write);
  approve(ana, people.anaApp, "Equipo", "application-again");

  constexpr int failures = 2;
  relay_.fail("GET", "/dizevus/[0-9a-f]{32}/rosters", 503, "TEMPORARY_UNAVAILABLE", "EXACT_REQUEST", false, failures,
              people.brunoDevice);
  people.brunoApp = bruno.startApplication("application-again");
  ASSERT_TRUE(relay_.waitForRequests("GET", "/dizevus/[0-9a-f]{32}/rosters", failures + 1, people.brunoDevice,
                                     std::chrono::seconds(120)))
      << bruno.log("application-again");
  json registrations;
  EXPECT_TRUE(eventually([&] {
    registrations = catalogRegistrations(bruno);
    return registrations.size() == 1;
  })) << bruno.log("application-again");
  EXPECT_EQ(registrations[0].value("dizevu_name", ""), "Equipo");
  EXPECT_EQ(registrations[0].value("ai_id", ""), kept.at("pending")[0].value("ai_id", ""));
}

// Bruno's record of joins is damaged, first as a FIFO in its place, then as text that is not JSON:
// a new dizevu of his own and a join to Ana's are made all the same, each without waiting on the
// record, and he is told where the damaged record was set aside.
TEST_F(EndToEndTest, ADamagedRecordOfJoinsBlocksNoNewDizevuAndNoJoin) {
  TwoPeople people = enrolTwoAndCreate();
  Device& ana = *people.ana;
  Device& bruno = *people.bruno;
  auto& anaApp = people.anaApp;
  bruno.recordNotices();
  fs::create_directories(joinsFile(bruno).parent_path());
  fs::permissions(joinsFile(bruno).parent_path(), fs::perms::owner_all);
  ASSERT_EQ(::mkfifo(joinsFile(bruno).c_str(), 0600), 0);

  const RunResult own = bruno.runAsAssistant(bruno.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Propio")});
  EXPECT_EQ(own.status, 0) << own.standardError << bruno.log("application");
  EXPECT_NE(own.standardOutput.find("Corvane ha conectado esta IA a «Propio»."), std::string::npos) << own.standardOutput;
  EXPECT_TRUE(eventually([&] { return told(bruno, joinsFile(bruno).string() + ".damaged-"); }))
      << ::testing::PrintToString(bruno.notices()) << bruno.log("application");

  writeFile(joinsFile(bruno), "{\"pending\":[", fs::perms::owner_read | fs::perms::owner_write);
  const std::string token = invite(ana, anaApp, "Equipo");
  auto join = startJoin(bruno, bruno.codex(), "Equipo", token);
  approve(ana, anaApp, "Equipo", "application-again");
  const std::string joined = join->readAll(std::chrono::seconds(120));
  EXPECT_EQ(join->wait(), 0) << bruno.log("join") << bruno.log("application");
  EXPECT_NE(joined.find("Corvane ha conectado esta IA a «Equipo»."), std::string::npos) << joined;
  EXPECT_EQ(catalogRegistrations(bruno).size(), 2u);
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(joinsFile(bruno).parent_path())) {
    if (entry.path().filename().string().rfind("local-ai-joins.json.damaged-", 0) == 0) ++aside;
  }
  EXPECT_EQ(aside, 2u);
}

// While Bruno's join to Ana's "Equipo" waits for her, his assistant asks for an "Equipo" of its own:
// refused, saying that a join waits for a dizevu of that name, and nothing is made. Ana admits the
// join: his one "Equipo" is hers, and the same request then finds it.
TEST_F(EndToEndTest, ADizevuOfTheNameAJoinWaitsForIsNotMadeAndTheAdmissionConnectsTheJoin) {
  TwoPeople people = enrolTwoAndCreate();
  Device& ana = *people.ana;
  Device& bruno = *people.bruno;
  auto& anaApp = people.anaApp;
  const std::string token = invite(ana, anaApp, "Equipo");
  auto join = startJoin(bruno, bruno.codex(), "Equipo", token);

  const std::vector<std::string> own{"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")};
  const RunResult refused = bruno.runAsAssistant(bruno.codex(), own);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.standardOutput, "");
  EXPECT_NE(refused.standardError.find("Este dispositivo espera a que aprueben una IA suya en un dizevu llamado "
                                       "«Equipo», y no puede estar en dos dizevus con el mismo nombre. No se ha hecho "
                                       "nada."),
            std::string::npos)
      << refused.standardError << bruno.log("application");
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus").size(), 1u) << "Ana's alone";

  approve(ana, anaApp, "Equipo", "application-again");
  const std::string joined = join->readAll(std::chrono::seconds(120));
  ASSERT_EQ(join->wait(), 0) << bruno.log("join") << bruno.log("application");
  EXPECT_NE(joined.find("Corvane ha conectado esta IA a «Equipo»."), std::string::npos) << joined;
  const json registrations = catalogRegistrations(bruno);
  ASSERT_EQ(registrations.size(), 1u) << registrations.dump();
  const RunResult found = bruno.runAsAssistant(bruno.codex(), own);
  EXPECT_EQ(found.status, 0) << found.standardError;
  EXPECT_EQ(catalogRegistrations(bruno), registrations);
  EXPECT_EQ(relay_.requestsMatching("POST", "/dizevus").size(), 1u);
}

// The ids of the relay's dizevus of a name, and whether each has its first roster.
std::vector<std::pair<std::string, bool>> dizevusNamed(RelayDoubleProcess& relay, const std::string& name) {
  std::vector<std::pair<std::string, bool>> found;
  const json state = relay.state();
  for (const json& dizevu : state.at("dizevus")) {
    if (dizevu.value("name", "") == name) found.emplace_back(dizevu.value("dizevu_id", ""), dizevu.value("rosters", 0) > 0);
  }
  return found;
}

// Ana's assistant creates a dizevu by connecting, and the creation is cut short: the application
// quits while the relay holds the creation (which the relay then carries out for no one), or the
// relay answers it as out of service. The command says which, with the step that works next; the same
// prompt run again finishes that very dizevu: one dizevu of the name, with its roster, registered once.
TEST_F(EndToEndTest, ACreationCutShortSaysWhyAndItsPromptRunAgainFinishesTheSameDizevu) {
  Device& ana = addDevice("ana");
  const json enrolled = ana.account({"enrol", "--email", "ana@example.com", "--password", "correct horse battery"});
  ASSERT_EQ(enrolled.value("phase", ""), "activated") << enrolled.dump();
  auto application = ana.startApplication();

  // The application quits while the relay holds the creation.
  relay_.hold("POST", "/dizevus");
  auto creation = ana.startAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")},
                                       "create");
  ASSERT_TRUE(relay_.waitHeld()) << ana.log("create") << ana.log("application");
  EXPECT_EQ(application->quit(), 0) << ana.log("application");
  EXPECT_EQ(creation->wait(std::chrono::seconds(60)), 1) << ana.log("create");
  EXPECT_NE(ana.log("create").find("La app de Corvane se cerró (o se cerró su sesión) mientras conectaba esta IA a "
                                   "«Equipo». Ábrela con la sesión iniciada y vuelve a ejecutar este mismo prompt: "
                                   "seguirá donde se quedó."),
            std::string::npos)
      << ana.log("create");
  relay_.release();
  ASSERT_TRUE(eventually([&] { return dizevusNamed(relay_, "Equipo").size() == 1; })) << relay_.state().dump();

  application = ana.startApplication("application-restarted");
  const RunResult again =
      ana.runAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
  EXPECT_EQ(again.status, 0) << again.standardError << ana.log("application-restarted");
  const auto equipo = dizevusNamed(relay_, "Equipo");
  ASSERT_EQ(equipo.size(), 1u) << relay_.state().dump();
  EXPECT_TRUE(equipo[0].second) << "its first roster";
  json registrations = catalogRegistrations(ana);
  ASSERT_EQ(registrations.size(), 1u) << registrations.dump();
  EXPECT_EQ(registrations[0].value("dizevu_id", ""), equipo[0].first);

  // The relay answers a creation as out of service.
  relay_.fail("POST", "/dizevus", 503, "TEMPORARY_UNAVAILABLE", "NEVER");
  const RunResult refused =
      ana.runAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Segundo")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.standardError.find("El servidor de Corvane no ha podido atender ahora la conexión de esta IA a "
                                       "«Segundo» (estado 503). Vuelve a ejecutar este mismo prompt dentro de unos "
                                       "minutos: seguirá donde se quedó."),
            std::string::npos)
      << refused.standardError;
  const RunResult later =
      ana.runAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Segundo")});
  EXPECT_EQ(later.status, 0) << later.standardError;
  EXPECT_EQ(dizevusNamed(relay_, "Segundo").size(), 1u) << relay_.state().dump();
  registrations = catalogRegistrations(ana);
  EXPECT_EQ(registrations.size(), 2u) << registrations.dump();
}

// Bruno's application quits while his assistant's join waits for Ana's admission: the command says
// that the application closed while the AI joined and that nothing is lost; once Ana has admitted it,
// the same prompt run again with the application open ends the join, with the AI that waited.
TEST_F(EndToEndTest, AQuitDuringAJoinsWaitSaysTheApplicationClosedAndThePromptAgainEndsTheJoin) {
  Device& ana = addDevice("ana");
  Device& bruno = addDevice("bruno");
  enrol(ana);
  enrol(bruno);
  {
    auto anaApp = ana.startApplication();
    const RunResult created =
        ana.runAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
    ASSERT_EQ(created.status, 0) << created.standardError;
  }
  std::unique_ptr<Application> noApp;
  const std::string token = invite(ana, noApp, "Equipo");
  const std::vector<std::string> prompt = joinPrompt("Equipo", token);

  auto brunoApp = bruno.startApplication();
  auto join = startJoin(bruno, bruno.codex(), "Equipo", token);
  EXPECT_EQ(brunoApp->quit(), 0) << bruno.log("application");
  EXPECT_EQ(join->wait(std::chrono::seconds(60)), 1) << bruno.log("join");
  EXPECT_NE(bruno.log("join").find("La app de Corvane se cerró (o se cerró su sesión) mientras esta IA se unía a "
                                   "«Equipo». No se ha perdido nada: ábrela con la sesión iniciada y vuelve a ejecutar "
                                   "este mismo prompt para terminar."),
            std::string::npos)
      << bruno.log("join");

  const json approved = ana.account({"approve", "--dizevu", "Equipo"});
  ASSERT_TRUE(approved.value("approved", false)) << approved.dump();
  brunoApp = bruno.startApplication("application-restarted");
  const RunResult again = bruno.runAsAssistant(bruno.codex(), prompt);
  EXPECT_EQ(again.status, 0) << again.standardError << bruno.log("application-restarted");
  const json registrations = catalogRegistrations(bruno);
  ASSERT_EQ(registrations.size(), 1u) << registrations.dump();
  std::size_t brunoAgents = 0;
  const json state = relay_.state();
  for (const json& agent : state.at("agents")) {
    if (agent.value("ai_id", "") == registrations[0].value("ai_id", "")) ++brunoAgents;
  }
  EXPECT_EQ(brunoAgents, 1u) << "the AI that waited";
  EXPECT_EQ(state.at("agents").size(), 2u) << state.dump();
}

}  // namespace
