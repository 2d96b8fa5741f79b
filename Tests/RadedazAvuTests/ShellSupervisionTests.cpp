#include <gtest/gtest.h>

#include "ShellControllerFixture.hpp"
#include "ZozoridOziza/WorkerLivenessEvidence.hpp"

namespace ShellTesting {
namespace {

using ZozoridOziza::ConversationFirstScreen;
using Phase = ShellState::Phase;
using std::chrono::seconds;

std::vector<double> startSeconds(const FakeNodes& nodes, const std::string& profile) {
  std::vector<double> list;
  for (const auto& started : nodes.starts) {
    if (started.profile == profile) list.push_back(std::chrono::duration<double>(started.at).count());
  }
  return list;
}

TEST_F(ShellControllerTest, AFailingNodeRestartsWithTheBackOffSchedule) {
  nodes->failAtOnce = true;
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  advance(100);
  EXPECT_EQ(startSeconds(*nodes, "codex"), (std::vector<double>{0, 1, 3, 7, 15, 31, 61, 91}));
  EXPECT_EQ(startSeconds(*nodes, "claude"), (std::vector<double>{0, 1, 3, 7, 15, 31, 61, 91}));
  EXPECT_TRUE(shell.hasNodeTask());
}

TEST_F(ShellControllerTest, BothNodesRunWhateverTheShares) {
  struct Case {
    const char* name;
    std::vector<StoredMCPRegistration> registrations;
    std::vector<std::string> codex;
    std::vector<std::string> claude;
  };
  const Case cases[] = {
      {"only Claude", {registration('2', 'e', "Equipo", AIProvider::claude)}, {}, {hexID('2')}},
      {"only Ollama", {registration('3', 'e', "Equipo", AIProvider::ollamaBeta)}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nodes->starts.clear();
    activated(c.registrations);
    ASSERT_EQ(nodes->running().size(), 2u);
    EXPECT_EQ(nodes->runningOf("codex")->aiIDs, c.codex);
    EXPECT_EQ(nodes->runningOf("claude")->aiIDs, c.claude);
  }
}

TEST_F(ShellControllerTest, OnlyTheOwnProfilesNodeFailureShowsThePause) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex),
                           registration('2', 'e', "Equipo", AIProvider::claude)});
  ASSERT_EQ(shell.state().phase, Phase::loading);
  const auto rebuilds = presenter.states.size();
  nodes->fail("claude");
  tasks->drain();
  EXPECT_EQ(shell.state().phase, Phase::loading);
  EXPECT_EQ(presenter.states.size(), rebuilds);
  nodes->fail("codex");
  tasks->drain();
  EXPECT_EQ(shell.state().phase, Phase::paused);
  EXPECT_EQ(presenter.states.back().phase, Phase::paused);
  advance(1);
  EXPECT_TRUE(nodes->runningOf("codex"));
  EXPECT_TRUE(nodes->runningOf("claude"));
}

TEST_F(ShellControllerTest, ANodeFailingWhileParticipationIsOffEndsItsTaskForGood) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  defaults->set("CorvaneZedi.participationEnabled", false);
  nodes->fail("codex");
  tasks->drain();
  advance(60);
  EXPECT_FALSE(nodes->runningOf("codex"));
  EXPECT_TRUE(shell.hasNodeTask()) << "an ended task keeps its field";
  defaults->set("CorvaneZedi.participationEnabled", true);
  shell.startProviderNodes(runtime(), runtime()->registrations);
  tasks->drain();
  EXPECT_FALSE(nodes->runningOf("codex")) << "no node of that profile starts until the field is cleared";

  // A restart clears the fields.
  shell.restartProviderNodes(runtime(), runtime()->registrations);
  tasks->drain();
  EXPECT_TRUE(nodes->runningOf("codex"));
}

TEST_F(ShellControllerTest, ARestartWhileParticipationIsOffLeavesNoNodeRunning) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  defaults->set("CorvaneZedi.dizevuPaused", true);
  bool done = false;
  shell.restartProviderNodes(runtime(), runtime()->registrations, [&] { done = true; });
  tasks->drain();
  EXPECT_TRUE(done);
  EXPECT_TRUE(nodes->running().empty());
  EXPECT_FALSE(shell.hasNodeTask());
}

// The assistants' tool calls wait for the nodes only while the application serves them: at its
// activation and at each restart, unless the person paused Corvane. Signed out, they are told at once.
TEST_F(ShellControllerTest, TheNodesMarkSaysWhenTheyAreBeingServedAndWhenThePersonSignedOut) {
  using RadedazAvu::NodeServiceMark::State;
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  EXPECT_EQ(nodeMarks, (std::vector<std::optional<State>>{State::serving}));
  shell.restartProviderNodes(runtime(), runtime()->registrations);
  tasks->drain();
  EXPECT_EQ(nodeMarks, (std::vector<std::optional<State>>{State::serving, State::serving}));

  defaults->set("CorvaneZedi.dizevuPaused", true);
  shell.restartProviderNodes(runtime(), runtime()->registrations);
  tasks->drain();
  EXPECT_EQ(nodeMarks.size(), 2u) << "paused, no node is coming: no call waits for one";
  defaults->set("CorvaneZedi.dizevuPaused", false);

  shell.signOut();
  tasks->drain();
  ASSERT_FALSE(nodeMarks.empty());
  EXPECT_EQ(nodeMarks.back(), State::signedOut);
}

// A quit marks the nodes as stopping before it stops them: a tool call that finds none meanwhile is
// told that the application is closing, not left with a bare refusal, and does not wait.
TEST_F(ShellControllerTest, AQuitMarksTheNodesAsClosingBeforeItStopsThem) {
  using RadedazAvu::NodeServiceMark::State;
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  bool ended = false;
  shell.cancelNodeTasks([&] { ended = true; });
  ASSERT_FALSE(nodeMarks.empty());
  EXPECT_EQ(nodeMarks.back(), State::closing);
  EXPECT_FALSE(ended) << "marked while its node still runs";
  tasks->drain();
  EXPECT_TRUE(ended);
  EXPECT_EQ(nodeMarks.back(), State::closing);
}

TEST_F(ShellControllerTest, ARestartWaitsForBothOldNodesBeforeStartingNewOnes) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  nodes->ignoreCancel = true;
  bool done = false;
  shell.restartProviderNodes(runtime(), {registration('2', 'e', "Equipo", AIProvider::claude)}, [&] { done = true; });
  tasks->drain();
  EXPECT_FALSE(done);
  EXPECT_EQ(nodes->starts.size(), 2u) << "no new node while an old one still runs";
  nodes->end(0);
  tasks->drain();
  EXPECT_FALSE(done);
  nodes->end(1);
  tasks->drain();
  EXPECT_TRUE(done);
  ASSERT_EQ(nodes->running().size(), 2u);
  EXPECT_TRUE(nodes->runningOf("codex")->aiIDs.empty());
  EXPECT_EQ(nodes->runningOf("claude")->aiIDs, std::vector<std::string>{hexID('2')});
}

TEST_F(ShellControllerTest, ACancelledWaitEndsTheTaskAtOnce) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  nodes->fail("codex");
  tasks->drain();
  bool ended = false;
  shell.cancelNodeTasks([&] { ended = true; });
  tasks->drain();
  EXPECT_TRUE(ended);
  advance(30);
  EXPECT_TRUE(nodes->running().empty());
}

TEST_F(ShellControllerTest, WithClaudeAsTheOwnProfileOneNodeServesTheClaudeShare) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex),
                           registration('2', 'e', "Equipo", AIProvider::claude),
                           registration('3', 'e', "Equipo", AIProvider::ollamaBeta)},
                          "claude");
  ASSERT_EQ(nodes->starts.size(), 1u);
  EXPECT_EQ(nodes->starts[0].profile, "claude");
  EXPECT_EQ(nodes->starts[0].aiIDs, std::vector<std::string>{hexID('2')});
  EXPECT_FALSE(shell.hasClaudeNodeTask());
  nodes->fail("claude");
  tasks->drain();
  EXPECT_EQ(shell.state().phase, Phase::paused) << "it is the application's own node";
}

TEST_F(ShellControllerTest, ARegistrationChangeRestartsBothNodes) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  advance(1);
  EXPECT_EQ(nodes->starts.size(), 2u) << "nothing changed";

  runtime()->registrations.push_back(registration('2', 'f', "Nuevo", AIProvider::claude));
  advance(1);
  ASSERT_EQ(nodes->starts.size(), 4u);
  EXPECT_FALSE(nodes->starts[0].running);
  EXPECT_FALSE(nodes->starts[1].running);
  EXPECT_EQ(nodes->runningOf("codex")->aiIDs, std::vector<std::string>{hexID('1')});
  EXPECT_EQ(nodes->runningOf("claude")->aiIDs, std::vector<std::string>{hexID('2')});
  ASSERT_EQ(shell.state().dizevus.size(), 2u);
  EXPECT_EQ(shell.state().dizevus[1].name, "Nuevo");
  CorvaneRaveded::FileMCPRegistrationStore claude(profile("claude").registrationRoot());
  EXPECT_EQ(claude.registrations(hexID('a'), hexID('d')).size(), 1u);
}

// A registration made while a connect command waits for another join's admission (another AI's late
// admission, a removal learnt) is served at once: the restart stops that wait, and the command asks
// the restarted node again, which goes on with the same join.
TEST_F(ShellControllerTest, ARegistrationChangeIsServedWhileAJoinWaits) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  advance(1);
  ASSERT_EQ(nodes->starts.size(), 2u);
  runtime()->registrations.push_back(registration('2', 'f', "Nuevo", AIProvider::claude));
  advance(1);
  EXPECT_EQ(nodes->starts.size(), 4u);
  EXPECT_FALSE(nodes->starts[0].running);
  EXPECT_EQ(nodes->runningOf("claude")->aiIDs, std::vector<std::string>{hexID('2')});
  EXPECT_EQ(shell.state().dizevus.size(), 2u);
}

// A change of the registrations moves the popover home only from a screen that has nothing left to
// show: a dizevu this device no longer has an AI in, or the invitation whose AI has just joined. A
// person elsewhere (their account, another dizevu, a prompt still waiting) stays there.
TEST_F(ShellControllerTest, ARegistrationChangeLeavesOnlyAScreenItEnded) {
  const auto equipo = registration('1', 'e', "Equipo", AIProvider::codex);
  const auto otro = registration('2', 'f', "Otro", AIProvider::claude);
  const auto nuevo = registration('3', 'c', "Nuevo", AIProvider::codex);
  const auto equipoClaude = registration('4', 'e', "Equipo", AIProvider::claude);
  const auto diseno = registration('5', 'b', "Dise\u00f1o", AIProvider::codex);
  struct Case {
    const char* name;
    ConversationFirstScreen screen;
    std::vector<StoredMCPRegistration> after;
    ConversationFirstScreen expected;
  };
  const auto invitation = [](const std::string& name) { return ConversationFirstScreen::invitation(name, "prompt"); };
  const Case cases[] = {
      {"account, an AI joined", ConversationFirstScreen::account(), {equipo, otro, nuevo},
       ConversationFirstScreen::account()},
      {"account, an AI left", ConversationFirstScreen::account(), {equipo}, ConversationFirstScreen::account()},
      {"create form", ConversationFirstScreen::createDizevu(), {equipo, otro, nuevo},
       ConversationFirstScreen::createDizevu()},
      {"a dizevu that stays", ConversationFirstScreen::dizevu("Equipo"), {equipo},
       ConversationFirstScreen::dizevu("Equipo")},
      {"a dizevu in another writing of its name", ConversationFirstScreen::dizevu("Disen\u0303o"), {equipo, diseno},
       ConversationFirstScreen::dizevu("Disen\u0303o")},
      {"the dizevu that went", ConversationFirstScreen::dizevu("Otro"), {equipo}, ConversationFirstScreen::home()},
      {"its attention screen", ConversationFirstScreen::attention("Otro"), {equipo},
       ConversationFirstScreen::home()},
      {"its approval screen", ConversationFirstScreen::approval("Otro"), {equipo}, ConversationFirstScreen::home()},
      {"attention of a dizevu that stays", ConversationFirstScreen::attention("Equipo"), {equipo},
       ConversationFirstScreen::attention("Equipo")},
      {"the invitation whose AI joined a new dizevu", invitation("Nuevo"), {equipo, otro, nuevo},
       ConversationFirstScreen::home()},
      {"the invitation whose AI joined an existing dizevu", invitation("Equipo"), {equipo, otro, equipoClaude},
       ConversationFirstScreen::home()},
      {"an invitation while another dizevu's AI joined", invitation("Equipo"), {equipo, otro, nuevo},
       invitation("Equipo")},
      {"an invitation while an AI left", invitation("Equipo"), {equipo}, invitation("Equipo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->runtime = std::make_shared<FakeRuntime>();
    activated({equipo, otro, diseno});
    flow->setScreen(c.screen);
    runtime()->registrations = c.after;
    advance(2);
    EXPECT_EQ(flow->screen(), c.expected);
  }
}

TEST_F(ShellControllerTest, AllRegistrationsRemovedEmptiesTheStateAndStopsTheRefresh) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  runtime()->rosters[hexID('e')] = {member('1', Role::owner)};
  runtime()->registrations.clear();
  advance(1);
  EXPECT_EQ(shell.state(), ShellState(true, Phase::empty, {}, "Corvane Zedi", "Portátil de Ana"));
  EXPECT_FALSE(shell.hasParticipantRefreshTask());
  ASSERT_EQ(nodes->running().size(), 2u);
  for (const auto* started : nodes->running()) EXPECT_TRUE(started->aiIDs.empty());
  // The earlier registrations never come back.
  advance(10);
  EXPECT_TRUE(shell.state().dizevus.empty());
}

TEST_F(ShellControllerTest, AnUnreadableCatalogSkipsThePass) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  runtime()->registrationsFail = true;
  advance(5);
  EXPECT_EQ(nodes->starts.size(), 2u) << "no restart with an empty list";
  EXPECT_EQ(shell.state().dizevus.size(), 1u);
  runtime()->registrationsFail = false;
  advance(1);
  EXPECT_EQ(nodes->starts.size(), 2u) << "the same registrations are no change";
}

TEST_F(ShellControllerTest, EveryThirdPassShowsTheFirstPendingAdmission) {
  activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  runtime()->admissions = {{hexID('e'), "Equipo"}, {hexID('f'), "Otro"}};
  advance(2);
  EXPECT_EQ(runtime()->admissionChecks, 0);
  advance(1);
  EXPECT_EQ(runtime()->admissionChecks, 1);
  EXPECT_EQ(flow->pendingApprovalDizevu(), "Equipo");
  runtime()->admissions.clear();
  advance(2);
  EXPECT_EQ(flow->pendingApprovalDizevu(), "Equipo");
  advance(1);
  EXPECT_EQ(runtime()->admissionChecks, 2);
  EXPECT_FALSE(flow->pendingApprovalDizevu());
  runtime()->admissions = {{hexID('e'), "Equipo"}};
  advance(3);
  EXPECT_EQ(flow->pendingApprovalDizevu(), "Equipo");
  runtime()->admissionsFail = true;
  advance(3);
  EXPECT_FALSE(flow->pendingApprovalDizevu()) << "a failed check clears it";
}

// A join that the inviter admitted after its wait ended is registered by the same pass, with no
// registration before it; the monitor then serves it like any new registration.
TEST_F(ShellControllerTest, EveryThirdPassRegistersAJoinAdmittedAfterItsWait) {
  auto& shell = activated({});
  advance(3);
  EXPECT_EQ(runtime()->joinChecks, 1);
  EXPECT_TRUE(shell.state().dizevus.empty());
  runtime()->admittedJoins = {registration('4', 'e', "Equipo", AIProvider::codex)};
  advance(3);
  EXPECT_EQ(runtime()->joinChecks, 2);
  advance(2);
  ASSERT_EQ(shell.state().dizevus.size(), 1u);
  EXPECT_EQ(shell.state().dizevus[0].name, "Equipo");
}

// What the runtime leaves to tell of this device's joins (a damaged record set aside, messages kept
// for an AI of this device that is not connected here, two dizevus of one name) is said once each: in
// the popover, in a notification and in the log, and not again at the next look.
TEST_F(ShellControllerTest, EveryThirdPassTellsWhatTheJoinsLeaveToTellOnce) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex),
                           registration('2', 'f', "Equipo", AIProvider::claude)});
  (void)shell;
  runtime()->setAside = {"/data/joins/local-ai-joins.json.damaged-1"};
  runtime()->unconnected = {{hexID('a'), hexID('9'), 70, "Segundo"}};
  advance(3);
  EXPECT_EQ(runtime()->parkingLooks, 1);
  const std::vector<std::string> told{
      ApplicationShellController::joinRecordSetAsideText("/data/joins/local-ai-joins.json.damaged-1"),
      ApplicationShellController::unconnectedAIText(70, "Segundo"),
      ApplicationShellController::sharedNameText("Equipo")};
  EXPECT_EQ(notices, told);
  EXPECT_EQ(flow->inlineError(), told.back());
  EXPECT_NE(told[0].find("/data/joins/local-ai-joins.json.damaged-1"), std::string::npos);
  EXPECT_NE(told[1].find("Hay 70 mensajes para una IA de este dispositivo que está en «Segundo»"),
            std::string::npos);
  advance(3);
  EXPECT_EQ(runtime()->parkingLooks, 2);
  EXPECT_EQ(notices, told);
  EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                          [](const std::string& line) {
                            return line.find("messages wait for a local AI not connected here") != std::string::npos;
                          }),
            1);

  // More messages arrive for that AI: the count on show is brought up to date, with no new notification;
  // a line the person has been shown since is left in place.
  runtime()->unconnected = {{hexID('a'), hexID('9'), 71, "Segundo"}};
  flow->setInlineError(ApplicationShellController::unconnectedAIText(70, "Segundo"));
  advance(6);
  EXPECT_EQ(notices, told);
  EXPECT_EQ(flow->inlineError(), ApplicationShellController::unconnectedAIText(71, "Segundo"));
  EXPECT_NE(std::find_if(logLines.begin(), logLines.end(),
                         [](const std::string& line) { return line.find("messages=71") != std::string::npos; }),
            logLines.end());
  runtime()->unconnected = {{hexID('a'), hexID('9'), 72, "Segundo"}};
  flow->setInlineError("Otra cosa");
  advance(6);
  EXPECT_EQ(flow->inlineError(), "Otra cosa");
  EXPECT_EQ(notices, told);
}

// The parked-messages line says what waits now. Once the AI is connected (its loop takes the
// messages) or its messages were settled, the look finds it no more: the line leaves home at once,
// without a screen change. A look that fails, or that could not judge the AI's dizevu, says nothing
// of it and leaves the line. An AI that waits again later is told again.
TEST_F(ShellControllerTest, TheParkedMessagesLineLeavesOnceItsMessagesWaitNoMore) {
  activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  const RadedazAvu::UnconnectedLocalAI segundo{hexID('a'), hexID('9'), 70, "Segundo"};
  const RadedazAvu::UnconnectedLocalAI tercero{hexID('b'), hexID('8'), 2, ""};
  runtime()->unconnected = {segundo, tercero};
  advance(3);
  const std::string segundoLine = ApplicationShellController::unconnectedAIText(70, "Segundo");
  const std::string terceroLine = ApplicationShellController::unconnectedAIText(2, "");
  EXPECT_EQ(notices, (std::vector<std::string>{segundoLine, terceroLine}));
  EXPECT_NE(terceroLine.find("que está en un dizevu pero no quedó conectada aquí"), std::string::npos);
  EXPECT_EQ(terceroLine.find("«"), std::string::npos) << "no name where the device does not know it";
  EXPECT_NE(segundoLine.find("el prompt de la invitación a «Segundo» con la que se unió"), std::string::npos);
  ASSERT_EQ(flow->inlineError(), terceroLine);

  struct Case {
    const char* name;
    bool fails;
    std::set<std::string> unjudged;
  };
  const Case keeps[] = {{"the look failed", true, {}}, {"its dizevu not judged", false, {hexID('b')}}};
  for (const auto& c : keeps) {
    SCOPED_TRACE(c.name);
    runtime()->unconnected = {segundo};
    runtime()->parkingLookFails = c.fails;
    runtime()->unjudged = c.unjudged;
    advance(3);
    EXPECT_EQ(flow->inlineError(), terceroLine);
  }
  runtime()->parkingLookFails = false;
  runtime()->unjudged.clear();

  // Tercero's AI connected: its line goes, with a log line and no notification.
  runtime()->unconnected = {segundo};
  advance(3);
  EXPECT_FALSE(flow->inlineError());
  EXPECT_EQ(notices.size(), 2u);
  EXPECT_EQ(std::count(logLines.begin(), logLines.end(),
                       "messages no longer wait for a local AI not connected here dizevu_id=" + hexID('b') +
                           " ai_id=" + hexID('8')),
            1);

  // Segundo's messages were settled while another line was on show: that line stays.
  flow->setInlineError("Otra cosa");
  runtime()->unconnected.clear();
  advance(3);
  EXPECT_EQ(flow->inlineError(), "Otra cosa");
  flow->setInlineError(std::nullopt);

  // Messages wait for Tercero's AI again (lost once more): told again.
  runtime()->unconnected = {tercero};
  advance(3);
  EXPECT_EQ(notices, (std::vector<std::string>{segundoLine, terceroLine, terceroLine}));
  EXPECT_EQ(flow->inlineError(), terceroLine);
}

// Past what this device keeps for one AI, the person is told once that the rest were not delivered,
// however many more go so; the line goes with the AI's parked-messages line.
TEST_F(ShellControllerTest, MessagesNotDeliveredPastTheParkingBoundAreToldOnce) {
  activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  runtime()->unconnected = {{hexID('a'), hexID('9'), 100, "Segundo", 0}};
  advance(3);
  runtime()->unconnected = {{hexID('a'), hexID('9'), 100, "Segundo", 3}};
  advance(3);
  const std::string bound = ApplicationShellController::parkingBoundText("Segundo");
  const std::vector<std::string> told{ApplicationShellController::unconnectedAIText(100, "Segundo"), bound};
  EXPECT_EQ(notices, told);
  EXPECT_EQ(flow->inlineError(), bound);
  EXPECT_NE(bound.find("como mucho 100 mensajes o 2 MB de texto"), std::string::npos) << bound;
  EXPECT_NE(bound.find("constan como no entregados"), std::string::npos) << bound;
  EXPECT_NE(bound.find("«Segundo»"), std::string::npos) << bound;
  runtime()->unconnected = {{hexID('a'), hexID('9'), 100, "Segundo", 40}};
  advance(6);
  EXPECT_EQ(notices, told);
  EXPECT_EQ(flow->inlineError(), bound);
  EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                          [](const std::string& line) {
                            return line.find("past the parking bound") != std::string::npos;
                          }),
            1);

  runtime()->unconnected.clear();
  advance(3);
  EXPECT_FALSE(flow->inlineError());
  EXPECT_EQ(notices, told);
}

TEST_F(ShellControllerTest, QuittingWaitsForBothNodesAndKeepsTheMonitor) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  nodes->ignoreCancel = true;
  ASSERT_TRUE(shell.hasNodeTasks());
  bool ended = false;
  shell.cancelNodeTasks([&] { ended = true; });
  EXPECT_FALSE(shell.hasNodeTask());
  EXPECT_FALSE(shell.hasParticipantRefreshTask());
  EXPECT_TRUE(shell.hasRegistrationMonitorTask());
  tasks->drain();
  EXPECT_FALSE(ended);
  nodes->end(0);
  nodes->end(1);
  tasks->drain();
  EXPECT_TRUE(ended);
}

TEST_F(ShellControllerTest, TheLastCleanUpRemovesTheLivenessEvidenceOfTheActiveRuntime) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex),
                           registration('2', 'e', "Equipo", AIProvider::claude)});
  ZozoridOziza::WorkerLivenessEvidence::recordSuccess(profile("codex").stateRoot(), hexID('1'), AIProvider::codex, "1");
  ZozoridOziza::WorkerLivenessEvidence::recordSuccess(profile("claude").stateRoot(), hexID('2'), AIProvider::claude, "1");
  shell.applicationWillTerminate();
  EXPECT_FALSE(std::filesystem::exists(ZozoridOziza::WorkerLivenessEvidence::url(profile("codex").stateRoot(), hexID('1'))));
  EXPECT_FALSE(std::filesystem::exists(ZozoridOziza::WorkerLivenessEvidence::url(profile("claude").stateRoot(), hexID('2'))));
  EXPECT_FALSE(shell.activeRuntime());
  EXPECT_FALSE(shell.hasParticipantRefreshTask());
}

TEST_F(ShellControllerTest, AMonitorRestartThatEndsAfterTheRuntimeWasDroppedStartsNoNode) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  nodes->ignoreCancel = true;
  runtime()->registrations.push_back(registration('2', 'f', "Nuevo", AIProvider::codex));
  advance(1);
  ASSERT_EQ(nodes->starts.size(), 2u) << "the restart waits for the old nodes";
  shell.dropActiveRuntime();
  nodes->end(0);
  nodes->end(1);
  tasks->drain();
  EXPECT_TRUE(nodes->running().empty());
}

}  // namespace
}  // namespace ShellTesting
