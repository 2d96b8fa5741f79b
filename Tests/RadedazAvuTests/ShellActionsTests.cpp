#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/InvitationError.hpp"
#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "DevavuzIdevadid/AIIntegrationConnectionPrompt.hpp"
#include "ShellControllerFixture.hpp"
#include "ZozoridOziza/AccountRecords.hpp"
#include "ZozoridOziza/ConfirmedRemovalStore.hpp"
#include "ZozoridOziza/ConversationFirstPopoverScreens.hpp"
#include "ZozoridOziza/RemovedLocalAIStore.hpp"
#include "ZozoridOziza/WorkerLivenessEvidence.hpp"

namespace ShellTesting {
namespace {

namespace fs = std::filesystem;
using ZozoridOziza::ConversationFirstScreen;
using ZozoridOziza::RavededSetupMode;
using Phase = ShellState::Phase;
using CorvaneRaveded::APIErrorEnvelope;

const std::string reconnecting = "Corvane se está reconectando. Inténtalo de nuevo en un momento.";
const std::string invitationFailed = "No hemos podido preparar la invitación. Comprueba la conexión e inténtalo de nuevo.";
const std::string notAMember =
    "No hemos podido preparar la invitación: este dizevu ya no incluye a este dispositivo y solo sus miembros pueden "
    "invitar.";
const std::string removalFailed = "No hemos podido eliminar esta IA. Comprueba la conexión y vuelve a intentarlo.";
const std::string approvalFailed = "No hemos podido aprobar esta IA. Inténtalo de nuevo.";

std::exception_ptr relayRefusal(std::int64_t status, APIErrorEnvelope::Code code) {
  APIErrorEnvelope envelope;
  envelope.code = code;
  return std::make_exception_ptr(CorvaneRaveded::RavededError::api(status, envelope));
}

std::string prompt(const std::string& name, const std::optional<std::string>& token) {
  return DevavuzIdevadid::AIIntegrationConnectionPrompt::makeUniversal(name, "/opt/corvane/bin/RadedazAvu", token);
}

TEST_F(ShellControllerTest, APromptForAnExistingDizevuCarriesANewInvitation) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  shell.prepareUniversalPrompt("Equipo");
  EXPECT_TRUE(flow->isPreparing());
  tasks->drain();
  EXPECT_EQ(runtime()->invitations, (std::vector<std::pair<std::string, std::int64_t>>{{"Equipo", 86400}}));
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::invitation("Equipo", prompt("Equipo", *runtime()->invitationResult)));
  EXPECT_FALSE(flow->isPreparing());
}

// "Crear prompt de reconexión" is for an assistant of this machine: its command runs the copy this
// application runs before any installed one (with two copies installed, the first installed place may
// hold the other). "Añadir IA" may go to another person: its command names no path of this machine.
TEST_F(ShellControllerTest, TheReconnectionPromptRunsTheCopyTheApplicationRuns) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  (void)shell;
  auto callbacks = controller->callbacks();
  callbacks.onReconnect("Equipo");
  tasks->drain();
  const std::string token = *runtime()->invitationResult;
  EXPECT_EQ(flow->screen(),
            ConversationFirstScreen::invitation("Equipo", DevavuzIdevadid::AIIntegrationConnectionPrompt::makeForThisMachine(
                                                              "Equipo", "/opt/corvane/bin/RadedazAvu", token)));
  callbacks.onPreparePrompt("Equipo");
  tasks->drain();
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::invitation("Equipo", prompt("Equipo", token)));
}

TEST_F(ShellControllerTest, APromptForANewNameCreatesNoInvitation) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  // Asked for from a dizevu screen whose registration has just gone: no new dizevu was asked for.
  flow->setScreen(ConversationFirstScreen::dizevu("Viejo equipo"));
  shell.prepareUniversalPrompt("Viejo equipo");
  tasks->drain();
  EXPECT_TRUE(runtime()->removalsForgotten.empty());
  flow->setScreen(ConversationFirstScreen::createDizevu());
  shell.prepareUniversalPrompt("Nuevo equipo");
  tasks->drain();
  EXPECT_TRUE(runtime()->invitations.empty());
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::invitation("Nuevo equipo", prompt("Nuevo equipo", std::nullopt)));
  // A new dizevu's prompt ends what an earlier removal of that name had to tell; an existing one's
  // does not.
  EXPECT_EQ(runtime()->removalsForgotten, std::vector<std::string>{"Nuevo equipo"});
  shell.prepareUniversalPrompt("Equipo");
  tasks->drain();
  EXPECT_EQ(runtime()->removalsForgotten, std::vector<std::string>{"Nuevo equipo"});
}

TEST_F(ShellControllerTest, PromptFailuresShowTheirTextAndKeepTheScreen) {
  struct Case {
    const char* name;
    std::function<void(FakeRuntime&)> prepare;
    bool active;
    std::string text;
    bool asksRelay;  // an invitation was asked for
  };
  const Case cases[] = {
      {"no runtime", [](FakeRuntime&) {}, false, reconnecting, false},
      {"registrations unreadable", [](FakeRuntime& r) { r.registrationsFail = true; }, true, invitationFailed, false},
      {"invitation refused", [](FakeRuntime& r) { r.invitationResult.reset(); }, true, invitationFailed, true},
      // The relay's refusal of a device that the dizevu's newest roster no longer lists.
      {"refused as no longer a member",
       [](FakeRuntime& r) { r.invitationFailure = relayRefusal(403, APIErrorEnvelope::Code::notAuthorised); }, true,
       notAMember, true},
      {"refused for its session",
       [](FakeRuntime& r) { r.invitationFailure = relayRefusal(401, APIErrorEnvelope::Code::authRequired); }, true,
       invitationFailed, true},
      {"relay unavailable",
       [](FakeRuntime& r) { r.invitationFailure = relayRefusal(503, APIErrorEnvelope::Code::temporaryUnavailable); },
       true, invitationFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->runtime = std::make_shared<FakeRuntime>();
    auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
    flow->setScreen(ConversationFirstScreen::dizevu("Equipo"));
    if (!c.active) shell.dropActiveRuntime();
    c.prepare(*runtime());
    shell.prepareUniversalPrompt("Equipo");
    tasks->drain();
    EXPECT_EQ(flow->inlineError(), c.text);
    EXPECT_FALSE(flow->isPreparing());
    EXPECT_EQ(flow->screen(), ConversationFirstScreen::dizevu("Equipo"));
    EXPECT_EQ(runtime()->invitations.empty(), !c.asksRelay);
  }
}

TEST_F(ShellControllerTest, AnExecutablePathThePromptCannotQuoteIsAFailureLine) {
  // Installed under a folder whose name the prompt's double-quoted command would expand or end on.
  for (const std::string folder : {"say \"hi\"", "$HOME", "back`tick", "back\\slash", "line\nfeed"}) {
    for (const std::string name : {"Equipo", "Nuevo equipo"}) {
      SCOPED_TRACE(folder + " / " + name);
      coordinator->runtime = std::make_shared<FakeRuntime>();
      auto deps = dependencies();
      deps.executable = std::filesystem::path("/opt") / folder / "RadedazAvu";
      controller = std::make_unique<ApplicationShellController>(flow, deps);
      controller->attach(presenter);
      runtime()->registrations = {registration('1', 'e', "Equipo", AIProvider::codex)};
      controller->activate(runtime());
      tasks->drain();
      flow->setScreen(ConversationFirstScreen::dizevu("Equipo"));
      controller->prepareUniversalPrompt(name);
      tasks->drain();
      EXPECT_EQ(flow->inlineError(), invitationFailed);
      EXPECT_FALSE(flow->isPreparing());
      EXPECT_EQ(flow->screen(), ConversationFirstScreen::dizevu("Equipo"));
    }
  }
}

TEST_F(ShellControllerTest, PublishingAnApprovalClearsItAndGoesHome) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  flow->setPendingApprovalDizevu("Equipo");
  flow->setScreen(ConversationFirstScreen::approval("Equipo"));
  presenter.callbacks.onPublishApproval("Equipo");
  tasks->drain();
  EXPECT_EQ(runtime()->published, std::vector<std::string>{"Equipo"});
  EXPECT_FALSE(flow->pendingApprovalDizevu());
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::home());

  runtime()->publishFails = true;
  flow->setScreen(ConversationFirstScreen::approval("Equipo"));
  shell.publishPendingApproval("Equipo");
  tasks->drain();
  EXPECT_EQ(flow->inlineError(), approvalFailed);
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::approval("Equipo"));

  // A name two local dizevus carry goes to the runtime, which publishes the admissions of the one
  // whose admissions wait, by its id.
  runtime()->publishFails = false;
  runtime()->registrations.push_back(registration('2', 'f', "Equipo", AIProvider::codex));
  flow->setInlineError(std::nullopt);
  shell.publishPendingApproval("Equipo");
  tasks->drain();
  EXPECT_EQ(runtime()->published.size(), 3u);
  EXPECT_EQ(flow->inlineError(), std::nullopt);

  // Without a runtime the callback does nothing.
  shell.dropActiveRuntime();
  presenter.callbacks.onPublishApproval("Equipo");
  tasks->drain();
  EXPECT_EQ(runtime()->published.size(), 3u);
}

// Two dizevus of this device carry one name (an AI admitted to one while the other was made): "Añadir
// IA" invites to the one the popover shows under that name, by its id, never to either by the name.
TEST_F(ShellControllerTest, ANameTwoDizevusCarryIsInvitedToTheOneShown) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex),
                           registration('2', 'f', "Equipo", AIProvider::codex)});
  ASSERT_EQ(shell.state().dizevus.size(), 2u);
  const std::string shown = shell.state().dizevus.front().id;
  flow->setScreen(ConversationFirstScreen::dizevu("Equipo"));
  shell.prepareUniversalPrompt("Equipo");
  tasks->drain();
  EXPECT_TRUE(runtime()->invitations.empty());
  EXPECT_EQ(runtime()->invitationsByID, (std::vector<std::pair<std::string, std::int64_t>>{{shown, 86400}}));
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::invitation("Equipo", prompt("Equipo", *runtime()->invitationResult)));
}

// While a join of this device waits for its admission to a dizevu called "Equipo", the create form
// makes no prompt for a dizevu of that name and says why; another name goes on as ever.
TEST_F(ShellControllerTest, TheCreateFormRefusesANameAWaitingJoinHolds) {
  auto& shell = activated({});
  runtime()->heldNames = {"Equipo"};
  flow->setScreen(ConversationFirstScreen::createDizevu());
  shell.prepareUniversalPrompt("Equipo");
  tasks->drain();
  EXPECT_EQ(flow->inlineError(),
            "Este dispositivo espera a que aprueben una IA suya en otro dizevu llamado «Equipo». Elige otro nombre "
            "para el tuyo.");
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::createDizevu());
  EXPECT_FALSE(flow->isPreparing());
  EXPECT_TRUE(runtime()->removalsForgotten.empty());
  shell.prepareUniversalPrompt("Otro");
  tasks->drain();
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::invitation("Otro", prompt("Otro", std::nullopt)));
}

TEST_F(ShellControllerTest, MutedIdsAreStoredSortedOnceAndShown) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex),
                           registration('2', 'b', "Beta", AIProvider::codex)});
  shell.setDizevuMuted(hexID('e'), true);
  shell.setDizevuMuted(hexID('e'), true);
  shell.setDizevuMuted(hexID('b'), true);
  EXPECT_EQ(mutedText(), "[\"" + hexID('b') + "\",\"" + hexID('e') + "\"]");
  EXPECT_TRUE(shell.state().dizevus[0].muted);
  EXPECT_TRUE(presenter.states.back().dizevus[1].muted);
  shell.setDizevuMuted(hexID('c'), false);
  EXPECT_EQ(mutedText(), "[\"" + hexID('b') + "\",\"" + hexID('e') + "\"]") << "unmuting an absent id changes nothing";
  shell.setDizevuMuted(hexID('b'), false);
  EXPECT_EQ(mutedText(), "[\"" + hexID('e') + "\"]");
  EXPECT_FALSE(shell.state().dizevus[0].muted);
}

TEST_F(ShellControllerTest, RemovingAnAIAfterTheConfirmation) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex),
                           registration('2', 'e', "Equipo", AIProvider::claude)});
  CorvaneRaveded::FileMCPRegistrationStore claude(profile("claude").registrationRoot());
  ASSERT_EQ(claude.registrations(hexID('a'), hexID('d')).size(), 1u);
  runtime()->onRemoval = [this] {
    // The removal is the AI's state; the screen's own actions are not busy with it.
    EXPECT_EQ(flow->removalsInFlight(), (std::vector<ZozoridOziza::AIRemoval>{{hexID('e'), hexID('2')}}));
    EXPECT_FALSE(flow->isPreparing());
    runtime()->registrations.pop_back();
  };

  flow->setScreen(ConversationFirstScreen::dizevu("Equipo"));
  shell.confirmMemberRemoval(hexID('e'), hexID('2'), "Claude");
  EXPECT_TRUE(confirmation->alerts.empty()) << "asked once the click that asked has returned";
  tasks->drain();
  ASSERT_EQ(confirmation->alerts.size(), 1u);
  EXPECT_EQ(confirmation->alerts[0],
            (RadedazAvu::MemberRemovalConfirming::Alert{
                "¿Eliminar a Claude del dizevu?",
                "Dejará de recibir mensajes de este dizevu. Podrás volver a añadirla con un prompt.", "Eliminar IA",
                "Cancelar"}));
  EXPECT_EQ(presenter.alertEvents, (std::vector<std::string>{"opening", "answered"}));
  EXPECT_EQ(runtime()->removals, (std::vector<std::pair<std::string, std::string>>{{hexID('e'), hexID('2')}}));
  EXPECT_TRUE(claude.registrations(hexID('a'), hexID('d')).empty()) << "the Claude profile's copy goes too";
  EXPECT_FALSE(flow->isPreparing());
  EXPECT_TRUE(flow->removalsInFlight().empty());
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::dizevu("Equipo"));
  EXPECT_EQ(shell.state().dizevus[0].participants, std::vector<std::string>{"Codex"});
  EXPECT_EQ(nodes->runningOf("claude")->aiIDs, std::vector<std::string>{}) << "the nodes run with the new lists";
}

TEST_F(ShellControllerTest, RemovingACodexAIDoesNotTouchTheClaudeCatalog) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex),
                           registration('2', 'e', "Equipo", AIProvider::claude)});
  shell.confirmMemberRemoval(hexID('e'), hexID('1'), "Codex");
  tasks->drain();
  CorvaneRaveded::FileMCPRegistrationStore claude(profile("claude").registrationRoot());
  EXPECT_EQ(claude.registrations(hexID('a'), hexID('d')).size(), 1u);
}

TEST_F(ShellControllerTest, ARemovalThatLeavesTheDizevuEmptyOpensTheDizevuScreenNamedDizevu) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  runtime()->onRemoval = [this] { runtime()->registrations.clear(); };
  flow->setScreen(ConversationFirstScreen::dizevu("Equipo"));
  shell.confirmMemberRemoval(hexID('e'), hexID('1'), "Codex");
  tasks->drain();
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::dizevu("Dizevu"));
}

// A removal that ends while the person is elsewhere leaves them there: only a person still on that
// dizevu sees it again. The removal still ends, and the nodes run with the new lists.
TEST_F(ShellControllerTest, ASlowRemovalThatEndsElsewhereLeavesThePersonWhereTheyWent) {
  struct Case {
    const char* name;
    ConversationFirstScreen wentTo;
    ConversationFirstScreen after;
  };
  const Case cases[] = {
      {"still on the dizevu", ConversationFirstScreen::dizevu("Equipo"), ConversationFirstScreen::dizevu("Equipo")},
      {"the account", ConversationFirstScreen::account(), ConversationFirstScreen::account()},
      {"home", ConversationFirstScreen::home(), ConversationFirstScreen::home()},
      {"another dizevu", ConversationFirstScreen::dizevu("Otro"), ConversationFirstScreen::dizevu("Otro")},
      {"its attention screen", ConversationFirstScreen::attention("Equipo"),
       ConversationFirstScreen::attention("Equipo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->runtime = std::make_shared<FakeRuntime>();
    auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex),
                             registration('2', 'e', "Equipo", AIProvider::claude),
                             registration('3', 'f', "Otro", AIProvider::codex)});
    flow->setScreen(ConversationFirstScreen::dizevu("Equipo"));
    runtime()->onRemoval = [this, &c] {
      runtime()->registrations.erase(runtime()->registrations.begin() + 1);
      flow->setScreen(c.wentTo);
    };
    shell.confirmMemberRemoval(hexID('e'), hexID('2'), "Claude");
    tasks->drain();
    EXPECT_EQ(runtime()->removals.size(), 1u);
    EXPECT_TRUE(flow->removalsInFlight().empty());
    EXPECT_EQ(flow->screen(), c.after);
    EXPECT_EQ(nodes->runningOf("claude")->aiIDs, std::vector<std::string>{});
    // The registration monitor sees the same change at its next pass and keeps the person there too.
    const auto starts = nodes->starts.size();
    advance(2);
    EXPECT_GT(nodes->starts.size(), starts) << "the monitor saw the change";
    EXPECT_EQ(flow->screen(), c.after);
  }
}

TEST_F(ShellControllerTest, RemovalFailuresChangeNothingLocally) {
  struct Case {
    const char* name;
    std::function<void(FakeRuntime&)> prepare;
    bool active;
    std::string text;
    std::vector<std::string> logged;
  };
  CorvaneRaveded::OperationResult rejected;
  rejected.status = CorvaneRaveded::OperationResult::Status::rejected;
  rejected.reason = CorvaneRaveded::OperationResult::Reason::notAuthorised;
  // The removal refused before the relay because the list of removed AIs cannot be written: the
  // person and the log are sent to that file, not to the connection.
  const std::string list = "/home/ana/.corvane/removed-ais/removed-ais.json";
  const auto refusedBy = [&](ZozoridOziza::RemovedLocalAIStoreError failure) {
    return [failure, list](FakeRuntime& r) { r.removalFailure = std::make_exception_ptr(failure.naming(list)); };
  };
  const std::string listText = "No hemos podido eliminar esta IA: no se puede guardar la lista de IA eliminadas de "
                               "este dispositivo (" + list + "). Revisa ese archivo y vuelve a intentarlo.";
  const std::string listLine =
      "AI removal refused before the relay: the removed AI list cannot be written file=" + list;
  const std::string failedLine = "AI removal failed dizevu_id=" + hexID('e') + " ai_id=" + hexID('2') + " error=";
  const std::string notAdministrator =
      "No hemos podido eliminar esta IA: solo los dispositivos que administran este dizevu pueden eliminar IAs, y "
      "este no es uno de ellos.";
  CorvaneRaveded::APIErrorEnvelope notAuthorised;
  notAuthorised.code = CorvaneRaveded::APIErrorEnvelope::Code::notAuthorised;
  const Case cases[] = {
      {"no runtime", [](FakeRuntime&) {}, false, reconnecting, {}},
      {"relay failure", [](FakeRuntime& r) { r.removalResult.reset(); }, true, removalFailed,
       {failedLine + "safe(relay refused)"}},
      {"rejected", [&](FakeRuntime& r) { r.removalResult = rejected; }, true, removalFailed, {}},
      // The relay refused it as asked by a device that is no owner or admin of the dizevu (its
      // newest roster is newer than this device's): as true as the local refusal.
      {"the relay refuses it as not authorised",
       [&](FakeRuntime& r) {
         r.removalFailure = std::make_exception_ptr(CorvaneRaveded::RavededError::api(403, notAuthorised));
       },
       true, notAdministrator, {failedLine + "safe(api: status=403 code=NOT_AUTHORISED retry=NEVER)"}},
      {"removal list not private or not a list", refusedBy(ZozoridOziza::RemovedLocalAIStoreError::malformed()),
       true, listText, {listLine + " error=malformed"}},
      {"removal list not writable", refusedBy(ZozoridOziza::RemovedLocalAIStoreError::storage(EACCES)), true,
       listText, {listLine + " error=storage errno=" + std::to_string(EACCES)}},
      // Nothing was sent: the roster lists this device as no owner or admin, and no connection
      // changes that.
      {"this device administers nothing",
       [](FakeRuntime& r) {
         r.removalFailure = std::make_exception_ptr(ZozoridOziza::RavededRuntimeError::enrolmentNotAuthorised());
       },
       true, notAdministrator, {failedLine + "safe(enrolmentNotAuthorised)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->runtime = std::make_shared<FakeRuntime>();
    auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex),
                             registration('2', 'e', "Equipo", AIProvider::claude)});
    if (!c.active) shell.dropActiveRuntime();
    c.prepare(*runtime());
    logLines.clear();
    const auto starts = nodes->starts.size();
    flow->setScreen(ConversationFirstScreen::dizevu("Equipo"));
    shell.confirmMemberRemoval(hexID('e'), hexID('2'), "Claude");
    tasks->drain();
    // Without a runtime nothing was asked of anyone: the screen's own line says so. Otherwise the
    // failure is that AI's removal's, kept with its row, where the popover rings its "⋯".
    if (c.active) {
      EXPECT_EQ(flow->removalFailure({hexID('e'), hexID('2')}), c.text);
      EXPECT_EQ(flow->inlineError(), std::nullopt);
    } else {
      EXPECT_EQ(flow->inlineError(), c.text);
    }
    EXPECT_EQ(logLines, c.logged);
    EXPECT_FALSE(flow->isPreparing());
    EXPECT_TRUE(flow->removalsInFlight().empty());
    EXPECT_EQ(flow->screen(), ConversationFirstScreen::dizevu("Equipo"));
    EXPECT_EQ(nodes->starts.size(), starts) << "no restart";
    CorvaneRaveded::FileMCPRegistrationStore claude(profile("claude").registrationRoot());
    EXPECT_EQ(claude.registrations(hexID('a'), hexID('d')).size(), 1u);
  }
}

// Ana's dizevu with Bruno's and Carla's AIs, which her device may remove, as the participant refresh
// shows them.
class TwoOtherAIsTest : public ShellControllerTest {
 protected:
  ApplicationShellController& withBrunoAndCarla() {
    runtime()->rosters[hexID('e')] = {member('1', Role::owner, 1), member('2', Role::member, 2),
                                      member('3', Role::member, 3)};
    auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
    advance(0.25);
    flow->setScreen(ConversationFirstScreen::dizevu("Equipo"));
    return shell;
  }
  // Removes the AI from the roster the relay side holds, as its removal does.
  void leaves(char ai) {
    std::erase_if(runtime()->rosters[hexID('e')], [&](const Member& row) { return row.agentID == hexID(ai); });
  }
  static ZozoridOziza::AIRemoval of(char ai) { return {hexID('e'), hexID(ai)}; }
};

// The relay holds one roster change of a dizevu at a time: a second removal confirmed while the
// first one goes to the relay waits for it ("En espera…" on its row) and goes once it has ended, so
// that both end truly. A second confirmation of an AI already going adds nothing; another dizevu's
// removal does not wait.
TEST_F(TwoOtherAIsTest, ASecondRemovalOfTheDizevuWaitsForTheFirst) {
  auto& shell = withBrunoAndCarla();
  bool confirmedMeanwhile = false;
  runtime()->beforeRemoval = [&] {
    if (std::exchange(confirmedMeanwhile, true)) return;
    // While Bruno's removal is at the relay, the person removes Carla's AI, and Bruno's again.
    shell.confirmMemberRemoval(hexID('e'), hexID('3'), "IA externa 3");
    shell.confirmMemberRemoval(hexID('e'), hexID('2'), "IA externa 2");
    tasks->drain();
    EXPECT_EQ(runtime()->removals.size(), 1u) << "Carla's removal went to the relay while Bruno's was there";
    EXPECT_EQ(flow->removalsInFlight(), (std::vector<ZozoridOziza::AIRemoval>{of('2'), of('3')}));
    EXPECT_TRUE(flow->removalWaits(of('3')));
    const auto shown = ZozoridOziza::PopoverScreens::dizevuScreen(
        "Equipo", ZozoridOziza::PopoverScreens::findDizevu(shell.state(), "Equipo"), *flow);
    ASSERT_EQ(shown.rows.size(), 3u);
    EXPECT_EQ(shown.rows[1].status, "Eliminando del dizevu…");
    EXPECT_EQ(shown.rows[2].status, "En espera…");
  };
  runtime()->onRemoval = [&] { leaves(runtime()->removals.back().second.back()); };
  shell.confirmMemberRemoval(hexID('e'), hexID('2'), "IA externa 2");
  tasks->drain();
  EXPECT_EQ(runtime()->removals, (std::vector<std::pair<std::string, std::string>>{{hexID('e'), hexID('2')},
                                                                                    {hexID('e'), hexID('3')}}));
  EXPECT_TRUE(flow->removalsInFlight().empty());
  EXPECT_EQ(flow->inlineError(), std::nullopt);
  EXPECT_TRUE(flow->removalFailures().empty());
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::dizevu("Equipo"));
}

TEST_F(TwoOtherAIsTest, AWaitingRemovalGoesAfterAFailureAndNotAfterASignOutOrAQuit) {
  struct Case {
    const char* name;
    std::function<void(ApplicationShellController&)> meanwhile;  // while the first is at the relay
    std::vector<std::pair<std::string, std::string>> removals;
  };
  const Case cases[] = {
      {"the first fails",
       [this](auto&) {
         runtime()->removalFailuresInTurn = {relayRefusal(503, APIErrorEnvelope::Code::temporaryUnavailable),
                                             nullptr};
       },
       {{hexID('e'), hexID('2')}, {hexID('e'), hexID('3')}}},
      {"signed out", [this](auto& shell) {
         shell.signOut();
         tasks->drain();
       },
       {{hexID('e'), hexID('2')}}},
      // The quit abandons the first at the relay; the second is not started in the quit's last seconds.
      {"a quit", [this](auto& shell) {
         shell.cancelNodeTasks([] {});
         runtime()->removalFailuresInTurn = {relayRefusal(503, APIErrorEnvelope::Code::temporaryUnavailable),
                                             nullptr};
       },
       {{hexID('e'), hexID('2')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->runtime = std::make_shared<FakeRuntime>();
    auto& shell = withBrunoAndCarla();
    bool confirmedMeanwhile = false;
    runtime()->beforeRemoval = [&] {
      if (std::exchange(confirmedMeanwhile, true)) return;
      shell.confirmMemberRemoval(hexID('e'), hexID('3'), "IA externa 3");
      tasks->drain();
      c.meanwhile(shell);
    };
    shell.confirmMemberRemoval(hexID('e'), hexID('2'), "IA externa 2");
    tasks->drain();
    EXPECT_EQ(runtime()->removals, c.removals);
    EXPECT_TRUE(flow->removalsInFlight().empty()) << "no row is left waiting";
  }
}

// Two removals confirmed, the first at the relay and the second waiting for it, then a quit: the quit
// abandons the first and starts not the second, and both stay recorded. At the next launch (a new
// controller, model and runtime over the same profile) they go on by themselves, in the order
// confirmed, each shown on its row ("Eliminando del dizevu…", then "En espera…"), until both AIs are
// out and nothing is left recorded.
TEST_F(TwoOtherAIsTest, TwoRemovalsCutShortByAQuitGoOnAtTheNextLaunch) {
  auto& shell = withBrunoAndCarla();
  bool confirmedMeanwhile = false;
  runtime()->beforeRemoval = [&] {
    if (std::exchange(confirmedMeanwhile, true)) return;
    shell.confirmMemberRemoval(hexID('e'), hexID('3'), "IA externa 3");
    tasks->drain();
    // The quit: the removal at the relay is abandoned with the quit's other exchanges.
    shell.cancelNodeTasks([] {});
    runtime()->removalFailuresInTurn = {relayRefusal(503, APIErrorEnvelope::Code::temporaryUnavailable)};
  };
  shell.confirmMemberRemoval(hexID('e'), hexID('2'), "IA externa 2");
  tasks->drain();
  shell.applicationWillTerminate();
  ASSERT_EQ(runtime()->removals, (std::vector<std::pair<std::string, std::string>>{{hexID('e'), hexID('2')}}));
  ZozoridOziza::FileConfirmedRemovalStore kept(profile("codex").confirmedRemovalRoot());
  ASSERT_EQ(kept.confirmed(hexID('a'), hexID('d')),
            (std::vector<ZozoridOziza::ConfirmedRemoval>{
                {hexID('a'), hexID('d'), hexID('e'), hexID('2'), "Equipo", "IA externa 2"},
                {hexID('a'), hexID('d'), hexID('e'), hexID('3'), "Equipo", "IA externa 3"}}));

  // The next launch.
  controller.reset();
  flow = std::make_shared<ZozoridOziza::ConversationFirstPopoverModel>();
  coordinator->runtime = std::make_shared<FakeRuntime>();
  runtime()->rosters[hexID('e')] = {member('1', Role::owner, 1), member('2', Role::member, 2),
                                    member('3', Role::member, 3)};
  std::vector<std::vector<ZozoridOziza::AIRemoval>> inFlight;
  std::vector<bool> secondWaits;
  runtime()->beforeRemoval = [&] {
    inFlight.push_back(flow->removalsInFlight());
    secondWaits.push_back(flow->removalWaits(of('3')));
  };
  runtime()->onRemoval = [&] { leaves(runtime()->removals.back().second.back()); };
  logLines.clear();
  activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  EXPECT_EQ(runtime()->removals, (std::vector<std::pair<std::string, std::string>>{{hexID('e'), hexID('2')},
                                                                                    {hexID('e'), hexID('3')}}));
  ASSERT_EQ(inFlight.size(), 2u);
  EXPECT_EQ(inFlight[0], (std::vector<ZozoridOziza::AIRemoval>{of('2'), of('3')})) << "both on their rows";
  EXPECT_TRUE(secondWaits[0]) << "the second waits for the first, as before the quit";
  EXPECT_EQ(inFlight[1], std::vector<ZozoridOziza::AIRemoval>{of('3')});
  EXPECT_TRUE(flow->removalsInFlight().empty());
  EXPECT_TRUE(flow->removalFailures().empty());
  EXPECT_EQ(flow->learntNotice(), std::nullopt);
  EXPECT_TRUE(kept.confirmed(hexID('a'), hexID('d')).empty()) << "nothing left for a later launch";
  EXPECT_EQ(std::count_if(logLines.begin(), logLines.end(),
                          [](const std::string& line) {
                            return line.starts_with("AI removal confirmed before the last end") &&
                                   line.ends_with(" resumed");
                          }),
            2);
  // Both are out: a launch after that asks nothing of the relay.
  controller.reset();
  coordinator->runtime = std::make_shared<FakeRuntime>();
  activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  EXPECT_TRUE(runtime()->removals.empty());
}

// What a launch does with a removal confirmed before the last end, by what it finds: one whose AI
// has left meanwhile is done; one that fails now is told on its AI's row until seen; one of a dizevu
// this device is no longer in is told, not carried on; another account's or device's is left alone.
TEST_F(TwoOtherAIsTest, ARemovalConfirmedBeforeTheLastEndIsCompletedOrTold) {
  const std::string notHere =
      "Corvane se cerró antes de terminar de eliminar IA externa 2 de «Antiguo», y este dispositivo ya no está en "
      "ese dizevu: no hemos podido comprobar si se eliminó.";
  struct Case {
    const char* name;
    ZozoridOziza::ConfirmedRemoval kept;
    std::function<void(FakeRuntime&)> prepare;
    std::size_t removals;
    std::optional<std::string> failure;  // on Bruno's AI's row
    std::optional<std::string> notice;
    bool stillKept;
  };
  const Case cases[] = {
      {"its AI left meanwhile",
       {hexID('a'), hexID('d'), hexID('e'), hexID('2'), "Equipo", "IA externa 2"},
       [](FakeRuntime& r) {
         r.removalFailure = std::make_exception_ptr(ZozoridOziza::RavededRuntimeError::dizevuBootstrapRejected());
         std::erase_if(r.rosters[hexID('e')], [](const Member& row) { return row.agentID == hexID('2'); });
       },
       1, std::nullopt, std::nullopt, false},
      {"the relay refuses it now",
       {hexID('a'), hexID('d'), hexID('e'), hexID('2'), "Equipo", "IA externa 2"},
       [](FakeRuntime& r) { r.removalResult.reset(); }, 1, removalFailed, std::nullopt, false},
      {"this device is in the dizevu no more",
       {hexID('a'), hexID('d'), hexID('f'), hexID('2'), "Antiguo", "IA externa 2"}, [](FakeRuntime&) {}, 0,
       std::nullopt, notHere, false},
      {"another device's", {hexID('a'), hexID('c'), hexID('e'), hexID('2'), "Equipo", "IA externa 2"},
       [](FakeRuntime&) {}, 0, std::nullopt, std::nullopt, true},
      {"another account's", {hexID('b'), hexID('d'), hexID('e'), hexID('2'), "Equipo", "IA externa 2"},
       [](FakeRuntime&) {}, 0, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller.reset();
    flow = std::make_shared<ZozoridOziza::ConversationFirstPopoverModel>();
    coordinator->runtime = std::make_shared<FakeRuntime>();
    ZozoridOziza::FileConfirmedRemovalStore kept(profile("codex").confirmedRemovalRoot());
    kept.record(c.kept);
    runtime()->rosters[hexID('e')] = {member('1', Role::owner, 1), member('2', Role::member, 2),
                                      member('3', Role::member, 3)};
    c.prepare(*runtime());
    activated({registration('1', 'e', "Equipo", AIProvider::codex)});
    EXPECT_EQ(runtime()->removals.size(), c.removals);
    EXPECT_EQ(flow->removalFailure(of('2')), c.failure);
    EXPECT_EQ(flow->learntNotice(), c.notice);
    EXPECT_TRUE(flow->removalsInFlight().empty());
    EXPECT_EQ(kept.confirmed(c.kept.accountID, c.kept.deviceID).size(), c.stillKept ? 1u : 0u);
    if (c.failure) {
      // Told where the person looks for it: the row of that AI on that dizevu's screen.
      advance(0.25);
      flow->setScreen(ConversationFirstScreen::dizevu("Equipo"));
      const auto shown = ZozoridOziza::PopoverScreens::dizevuScreen(
          "Equipo", ZozoridOziza::PopoverScreens::findDizevu(controller->state(), "Equipo"), *flow);
      ASSERT_EQ(shown.rows.size(), 3u);
      EXPECT_EQ(shown.rows[1].status, "No se ha podido eliminar");
      EXPECT_EQ(shown.rows[1].removalFailure, c.failure);
    }
    if (c.stillKept) kept.forget(c.kept.accountID, c.kept.deviceID, c.kept.dizevuID, c.kept.aiID);
  }
}

// A removal that meets another change of the dizevu's members (another device's, or a copy of this
// one that does not wait for it) reads the roster again: an AI no longer listed has left, which is
// what was asked; over a roster that moved on the removal is sent again; over the same roster the
// other change still waits at the relay, and the line says so rather than blame the connection.
TEST_F(TwoOtherAIsTest, ARemovalThatMeetsAnotherChangeReadsTheRosterAgain) {
  const auto mismatch = [] {
    return std::make_exception_ptr(CorvaneRaveded::InvitationError::intentMismatch("removal intent"));
  };
  const std::string crossed =
      "No hemos podido eliminar esta IA: hay otro cambio de los miembros de este dizevu en curso. Vuelve a "
      "intentarlo en un momento.";
  struct Case {
    const char* name;
    std::deque<std::exception_ptr> failures;
    bool rosterMoves;   // each removal that fails leaves the roster one epoch further
    bool brunoLeaves;   // the change that came first took Bruno's AI out
    std::size_t attempts;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"another intent, then the roster moved on", {mismatch(), nullptr}, true, false, 2, std::nullopt},
      {"the publication came too late", {relayRefusal(409, APIErrorEnvelope::Code::conflict), nullptr}, true, false,
       2, std::nullopt},
      {"another device removed it first", {mismatch()}, false, true, 1, std::nullopt},
      {"refused as removing nothing, as it had left",
       {std::make_exception_ptr(ZozoridOziza::RavededRuntimeError::dizevuBootstrapRejected())}, false, true, 1,
       std::nullopt},
      {"refused as removing nothing, still listed",
       {std::make_exception_ptr(ZozoridOziza::RavededRuntimeError::dizevuBootstrapRejected())}, false, false, 1,
       removalFailed},
      {"another change still pending", {mismatch(), mismatch(), mismatch()}, false, false, 2, crossed},
      {"the roster keeps moving", {mismatch(), mismatch(), mismatch(), nullptr}, true, false, 3, crossed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->runtime = std::make_shared<FakeRuntime>();
    auto& shell = withBrunoAndCarla();
    runtime()->removalFailuresInTurn = c.failures;
    runtime()->beforeRemoval = [&] {
      if (c.brunoLeaves) leaves('2');
      if (c.rosterMoves && runtime()->removals.size() > 1) ++runtime()->rosterEpoch;
    };
    shell.confirmMemberRemoval(hexID('e'), hexID('2'), "IA externa 2");
    tasks->drain();
    EXPECT_EQ(runtime()->removals.size(), c.attempts);
    EXPECT_EQ(flow->removalFailure(of('2')), c.line);
    EXPECT_EQ(flow->inlineError(), std::nullopt);
    EXPECT_TRUE(flow->removalsInFlight().empty());
  }
}

// The relay holds one change of a dizevu's members at a time. A removal refused because accepted
// invitations wait for their admission says so and what to do; one that keeps meeting another change
// over the same roster names that change where the relay tells it. Every attempt of one request of
// the person's repeats the same request; the person's next request is a new one, which is what lets
// it take the place of a removal left pending at the relay.
TEST_F(TwoOtherAIsTest, ARemovalThatMeetsAWaitingChangeNamesItAndThePersonsNextRequestIsNew) {
  using Kind = ZozoridOziza::PendingRosterChange::Kind;
  const auto mismatch = [] {
    return std::make_exception_ptr(CorvaneRaveded::InvitationError::intentMismatch("removal intent"));
  };
  const std::string admissionWaits =
      "No hemos podido eliminar esta IA: una IA ha aceptado una invitación a este dizevu y espera a que la "
      "apruebes, y eliminar ahora la dejaría fuera. Apruébala antes (o espera a que caduque su invitación) y "
      "vuelve a intentarlo.";
  const std::string crossed =
      "No hemos podido eliminar esta IA: hay otro cambio de los miembros de este dizevu en curso. Vuelve a "
      "intentarlo en un momento.";
  const auto crossedByRemovalOf = [](const std::string& other) {
    return "No hemos podido eliminar esta IA: el servidor tiene pendiente otra eliminación en este dizevu, la de " +
           other + ", que no se ha terminado. Si vuelves a intentarlo, esta ocupará su lugar, y para quitar " +
           other + " tendrás que pedirlo otra vez.";
  };
  struct Case {
    const char* name;
    std::deque<std::exception_ptr> failures;
    std::optional<ZozoridOziza::PendingRosterChange> pending;
    bool pendingUnread;
    std::size_t attempts;
    std::string line;
  };
  const Case cases[] = {
      {"refused while an admission waits",
       {std::make_exception_ptr(ZozoridOziza::RemovalBlockedByAdmission())}, std::nullopt, false, 1, admissionWaits},
      {"crossed, and an admission waits now", {mismatch(), mismatch()}, ZozoridOziza::PendingRosterChange{Kind::admission, {}},
       false, 2, admissionWaits},
      {"crossed by a removal of an AI shown here", {mismatch(), mismatch()},
       ZozoridOziza::PendingRosterChange{Kind::removal, hexID('3')}, false, 2, crossedByRemovalOf("«IA externa 3»")},
      {"crossed by a removal of an AI not shown", {mismatch(), mismatch()},
       ZozoridOziza::PendingRosterChange{Kind::removal, hexID('9')}, false, 2, crossedByRemovalOf("otra IA")},
      {"crossed by a change of another kind", {mismatch(), mismatch()}, ZozoridOziza::PendingRosterChange{Kind::other, {}},
       false, 2, crossed},
      {"crossed, the pending change unread", {mismatch(), mismatch()}, std::nullopt, true, 2, crossed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->runtime = std::make_shared<FakeRuntime>();
    auto& shell = withBrunoAndCarla();
    runtime()->removalFailuresInTurn = c.failures;
    runtime()->pendingChange = c.pending;
    runtime()->pendingChangeFails = c.pendingUnread;
    shell.confirmMemberRemoval(hexID('e'), hexID('2'), "IA externa 2");
    tasks->drain();
    EXPECT_EQ(runtime()->removals.size(), c.attempts);
    EXPECT_EQ(flow->removalFailure(of('2')), c.line);
    EXPECT_TRUE(flow->removalsInFlight().empty());
    ASSERT_EQ(runtime()->removalRequests.size(), c.attempts);
    EXPECT_EQ(std::set<std::string>(runtime()->removalRequests.begin(), runtime()->removalRequests.end()).size(), 1u)
        << "every attempt of one request repeats it";

    // The person asks again: a new request, which goes through.
    shell.confirmMemberRemoval(hexID('e'), hexID('2'), "IA externa 2");
    tasks->drain();
    ASSERT_EQ(runtime()->removalRequests.size(), c.attempts + 1);
    EXPECT_NE(runtime()->removalRequests.back(), runtime()->removalRequests.front());
    EXPECT_EQ(flow->removalFailure(of('2')), std::nullopt);
  }
}

// Ana's removal went through, but an invitation was accepted while it was asked for, and the removal
// took that acceptance's place at the relay: she is told, once, that such an invitation must be sent
// again. A removal that nothing crossed says nothing of the kind.
TEST_F(TwoOtherAIsTest, ARemovalThatTookAnAcceptancesPlaceTellsHerToInviteAgain) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "an acceptance landed meanwhile" : "nothing landed");
    coordinator->runtime = std::make_shared<FakeRuntime>();
    auto& shell = withBrunoAndCarla();
    runtime()->onRemoval = [this, replaced] {
      leaves('2');
      if (replaced) runtime()->removalsThatReplacedAChange.push_back(hexID('e'));
    };
    shell.confirmMemberRemoval(hexID('e'), hexID('2'), "IA externa 2");
    tasks->drain();
    advance(0.25);
    tasks->drain();
    EXPECT_EQ(flow->removalFailure(of('2')), std::nullopt);
    if (!replaced) {
      EXPECT_EQ(flow->learntNotice(), std::nullopt);
      continue;
    }
    EXPECT_EQ(flow->learntNotice(), ApplicationShellController::removalReplacedAChangeText("Equipo"));
    EXPECT_EQ(flow->learntNotice(),
              "Mientras eliminabas una IA de «Equipo», llegó otro cambio de sus miembros y la eliminación ocupó su "
              "lugar: si alguien aceptó entonces una invitación a «Equipo», no ha entrado. Envíale una invitación "
              "nueva.");
    EXPECT_TRUE(runtime()->removalsThatReplacedAChange.empty()) << "taken, to be told once";
  }
}

TEST_F(ShellControllerTest, CancellingTheRemovalAlertChangesNothing) {
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  confirmation->answer = false;
  shell.confirmMemberRemoval(hexID('e'), hexID('1'), "Codex");
  tasks->drain();
  EXPECT_EQ(confirmation->alerts.size(), 1u);
  EXPECT_FALSE(flow->isPreparing());
  EXPECT_TRUE(runtime()->removals.empty());
  EXPECT_EQ(presenter.alertEvents, (std::vector<std::string>{"opening", "answered"})) << "the popover comes back";
}

// The alert waits for the person in a loop of its own, while the state goes on: the popover is
// rebuilt (the view that asked, with the texts it handed over, is gone), an AI leaves, the person
// signs out. The answer acts on what is shown then: an AI that is gone, or a signed-out account,
// removes nothing and shows no error; the popover comes back after every answer.
TEST_F(ShellControllerTest, TheRemovalActsOnWhatIsShownWhenTheAlertIsAnswered) {
  struct Case {
    const char* name;
    std::function<void(ApplicationShellController&)> whileOpen;
    std::vector<std::pair<std::string, std::string>> removals;
  };
  const Case cases[] = {
      {"another dizevu joined", [this](ApplicationShellController& shell) {
         runtime()->registrations.push_back(registration('3', 'f', "Otro", AIProvider::codex));
         shell.applyRegistrations(runtime()->registrations);
       }, {{hexID('e'), hexID('2')}}},
      {"the AI left the dizevu", [this](ApplicationShellController& shell) {
         runtime()->registrations.pop_back();
         shell.applyRegistrations(runtime()->registrations);
       }, {}},
      {"the dizevu is gone", [this](ApplicationShellController& shell) {
         runtime()->registrations.clear();
         shell.applyRegistrations(runtime()->registrations);
       }, {}},
      {"signed out", [this](ApplicationShellController& shell) {
         shell.signOut();
         tasks->drain();
       }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->runtime = std::make_shared<FakeRuntime>();
    presenter.alertEvents.clear();
    auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex),
                             registration('2', 'e', "Equipo", AIProvider::claude)});
    confirmation->whileOpen = [&] { c.whileOpen(shell); };
    {
      // The texts the view hands over go with the view.
      std::string dizevuID = hexID('e'), aiID = hexID('2'), name = "Claude";
      presenter.callbacks.onRemoveMember(dizevuID, aiID, name);
    }
    tasks->drain();
    EXPECT_EQ(runtime()->removals, c.removals);
    EXPECT_EQ(flow->inlineError(), std::nullopt);
    EXPECT_FALSE(flow->isPreparing());
    EXPECT_EQ(presenter.alertEvents, (std::vector<std::string>{"opening", "answered"}));
  }
}


TEST_F(ShellControllerTest, CopyingTheDiagnosticsReplacesThePasteboard) {
  auto& shell = make();
  pasteboard->setString("something else");
  shell.copyDiagnostics();
  ASSERT_EQ(diagnosticsRoots, std::vector<fs::path>{dataRoot() / "Corvane"});
  ASSERT_TRUE(pasteboard->text());
  EXPECT_EQ(pasteboard->text()->rfind("Corvane — diagnóstico\nVersión: 1.0.0 (7)\n", 0), 0u);
  EXPECT_NE(pasteboard->text()->find("\nNodo local (claude): no medible (sin registro ready en ~/.«redactado»)\n"), std::string::npos)
      << *pasteboard->text();
  EXPECT_TRUE(flow->diagnosticsCopied());
}

// MARK: - Sign-out

class SignOutTest : public ShellControllerTest {
 protected:
  // Every file of both profiles, relative to the data root.
  std::set<std::string> files() const {
    std::set<std::string> list;
    for (auto it = fs::recursive_directory_iterator(dataRoot()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) list.insert(fs::relative(it->path(), dataRoot()).string());
    }
    return list;
  }
  void writeFile(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{}";
  }
  // A device identity the sign-out can read: its account and device name where the records go.
  ZozoridOziza::AccountRecordsOwner writeIdentity(const ZozoridOziza::DizevuProfile& profile) {
    const ZozoridOziza::AccountRecordsOwner owner{hexID('a'), hexID('d')};
    CorvaneRaveded::DeviceAuthKeyPair key;
    fs::remove(profile.credentialsRoot() / "device-identity.json");
    CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore(profile.credentialsRoot())
        .save({owner.accountID, owner.deviceID, "relay.example.com"}, key);
    return owner;
  }
};

TEST_F(SignOutTest, DeletesExactlyTheListedFilesAndOpensTheFirstDeviceForm) {
  const auto codex = profile("codex");
  const auto claude = profile("claude");
  defaults->set("CorvaneZedi.accountEmail", "ana@example.com");
  defaults->set("CorvaneZedi.soundsMuted", true);
  defaults->set("CorvaneZedi.mutedDizevuIDs", nlohmann::json::array({hexID('e')}));
  defaults->set("CorvaneZedi.launchAtLoginEnabled", false);
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex),
                           registration('2', 'e', "Equipo", AIProvider::claude)});
  CorvaneRaveded::FileMCPRegistrationStore(codex.registrationRoot()).upsert(registration('1', 'e', "Equipo", AIProvider::codex));
  ZozoridOziza::WorkerLivenessEvidence::recordSuccess(codex.stateRoot(), hexID('1'), AIProvider::codex, "1");
  ZozoridOziza::WorkerLivenessEvidence::recordSuccess(claude.stateRoot(), hexID('2'), AIProvider::claude, "1");
  for (const char* name : {"device-identity.json", "wire-encryption.json", "wire-signing.json", "device-session.json"}) {
    writeFile(codex.credentialsRoot() / name);
    writeFile(claude.credentialsRoot() / name);
  }
  const auto owner = writeIdentity(codex);
  writeFile(codex.ledgerRoot() / (std::string(64, 'f') + ".json"));
  writeFile(codex.conversationRoot() / "routes.json");
  writeFile(codex.messagesRoot() / "m.json");
  writeFile(claude.ledgerRoot() / (std::string(64, 'e') + ".json"));
  writeFile(claude.messagesRoot() / "m.json");
  writeFile(claude.conversationRoot() / "routes.json");
  writeFile(codex.rpcRoot() / "node.ready");
  const auto before = files();

  nodes->ignoreCancel = true;
  shell.signOut();
  EXPECT_FALSE(shell.hasNodeTask());
  EXPECT_FALSE(shell.hasParticipantRefreshTask());
  EXPECT_FALSE(shell.hasRegistrationMonitorTask());
  // What the nodes wait for at the relay ends at once, as at a quit; the account screen says that
  // the sign-out is under way, and a second press asks for nothing more.
  EXPECT_EQ(relayExchangesAbandoned, 1);
  EXPECT_TRUE(flow->signingOut());
  shell.signOut();
  EXPECT_EQ(relayExchangesAbandoned, 1);
  tasks->drain();
  // The first step is durable: a launch after the process ended here finishes the sign-out.
  const std::string mark = "Corvane/profiles/codex/v1/sign-out-pending.json";
  EXPECT_EQ(ZozoridOziza::PendingSignOut::pending(codex.stateRoot())->owner, owner);
  auto withMark = before;
  withMark.insert(mark);
  EXPECT_EQ(files(), withMark) << "nothing is removed while a node still runs";
  EXPECT_TRUE(flow->signingOut());
  nodes->end(0);
  nodes->end(1);
  tasks->drain();
  EXPECT_FALSE(flow->signingOut());

  const std::set<std::string> removed{
      "Corvane/profiles/codex/v1/worker-liveness-" + hexID('1') + ".json",
      "Corvane/profiles/claude/v1/worker-liveness-" + hexID('2') + ".json",
      "Corvane/profiles/codex/v1/registration/mcp-registration-catalog.json",
      "Corvane/profiles/codex/v1/registration/mcp-registration.json",
      "Corvane/profiles/claude/v1/registration/mcp-registration-catalog.json",
      "Corvane/profiles/claude/v1/registration/mcp-registration.json",
      "Corvane/profiles/codex/v1/credentials/device-identity.json",
      "Corvane/profiles/codex/v1/credentials/wire-encryption.json",
      "Corvane/profiles/codex/v1/credentials/wire-signing.json",
      "Corvane/profiles/codex/v1/credentials/device-session.json",
  };
  // The account's records stay its own, set aside where the next account's node never looks: the
  // application profile's stores, and what the Claude node wrote for the account in the profile
  // "claude". The profile "claude"'s own stores stay.
  const std::string aside = "/v1/signed-out/" + owner.accountID + "-" + owner.deviceID + "/";
  const std::map<std::string, std::string> moved{
      {"Corvane/profiles/codex/v1/invocations/" + std::string(64, 'f') + ".json",
       "Corvane/profiles/codex" + aside + "invocations/" + std::string(64, 'f') + ".json"},
      {"Corvane/profiles/codex/v1/conversations/routes.json", "Corvane/profiles/codex" + aside + "conversations/routes.json"},
      {"Corvane/profiles/codex/v1/messages/m.json", "Corvane/profiles/codex" + aside + "messages/m.json"},
      {"Corvane/profiles/claude/v1/invocations/" + std::string(64, 'e') + ".json",
       "Corvane/profiles/claude" + aside + "invocations/" + std::string(64, 'e') + ".json"},
      // The Claude conversations' routes the Claude node kept for the account.
      {"Corvane/profiles/claude/v1/conversations/routes.json",
       "Corvane/profiles/claude" + aside + "conversations/routes.json"},
  };
  std::set<std::string> expected;
  for (const auto& file : before) {
    if (removed.contains(file)) continue;
    const auto found = moved.find(file);
    expected.insert(found == moved.end() ? file : found->second);
  }
  EXPECT_EQ(files(), expected);
  for (const auto& file : removed) EXPECT_TRUE(before.contains(file)) << file;
  for (const auto& [from, to] : moved) EXPECT_TRUE(before.contains(from)) << from;

  EXPECT_FALSE(defaults->value("CorvaneZedi.accountEmail"));
  EXPECT_EQ(defaults->boolean("CorvaneZedi.soundsMuted"), true);
  EXPECT_EQ(mutedText(), "[\"" + hexID('e') + "\"]");
  EXPECT_EQ(defaults->boolean("CorvaneZedi.launchAtLoginEnabled"), false);
  EXPECT_FALSE(shell.activeRuntime());
  EXPECT_EQ(flow->accountEmail(), "");
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::home());
  EXPECT_EQ(shell.state(), ShellState(true, Phase::empty, {}, "Corvane Zedi", "Portátil de Ana"));
  ASSERT_TRUE(shell.setupModel());
  EXPECT_EQ(shell.setupModel()->mode(), RavededSetupMode::firstDevice);
  EXPECT_EQ(presenter.opened, 1);
  EXPECT_TRUE(logLines.empty());
  EXPECT_TRUE(coordinator->runtime->rosterReads.empty());
  advance(10);
  EXPECT_TRUE(nodes->running().empty()) << "nothing starts again";
}

// A quit that comes while a sign-out waits for its nodes waits for them too, and the sign-out is
// complete when the application ends: its credentials and e-mail are gone, whether the nodes ended
// within the quit's wait or not at all (a node stuck in a call that nothing cuts short).
TEST_F(SignOutTest, AQuitDuringASignOutCompletesIt) {
  for (const bool nodesEnd : {true, false}) {
    SCOPED_TRACE(nodesEnd ? "the nodes end" : "the nodes never end");
    const auto codex = profile("codex");
    defaults->set("CorvaneZedi.accountEmail", "ana@example.com");
    auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
    CorvaneRaveded::FileMCPRegistrationStore(codex.registrationRoot()).upsert(registration('1', 'e', "Equipo", AIProvider::codex));
    for (const char* name : {"device-identity.json", "device-session.json"}) writeFile(codex.credentialsRoot() / name);
    nodes->ignoreCancel = true;
    shell.signOut();
    shell.signOut();  // nothing more
    tasks->drain();

    // The quit (ApplicationTermination) finds the sign-out's nodes to wait for.
    ASSERT_TRUE(shell.hasNodeTasks());
    bool ended = false;
    shell.cancelNodeTasks([&] { ended = true; });
    if (nodesEnd) {
      for (std::size_t i = 0; i < nodes->starts.size(); ++i) nodes->end(i);
      // The nodes' end and the quit's end come on one turn; nothing later runs.
      tasks->drain();
      EXPECT_TRUE(ended);
    }
    shell.dropActiveRuntime();
    shell.applicationWillTerminate();
    tasks->drain();  // what the quit waits for before the process ends (the workers)

    EXPECT_FALSE(std::filesystem::exists(codex.credentialsRoot() / "device-identity.json"));
    EXPECT_FALSE(std::filesystem::exists(codex.credentialsRoot() / "device-session.json"));
    EXPECT_FALSE(std::filesystem::exists(codex.registrationRoot() / "mcp-registration-catalog.json"));
    EXPECT_FALSE(defaults->value("CorvaneZedi.accountEmail"));
    EXPECT_FALSE(shell.hasNodeTasks());
    EXPECT_TRUE(logLines.empty()) << logLines.front();
    controller.reset();
  }
}

TEST_F(SignOutTest, WithoutARuntimeItStillClearsAndReportsEachFailedStep) {
  const auto codex = profile("codex");
  for (const char* name : {"device-identity.json", "device-session.json"}) writeFile(codex.credentialsRoot() / name);
  // A wire key that cannot be removed: its folder is a file.
  fs::create_directories(codex.credentialsRoot() / "wire-encryption.json");
  writeFile(codex.credentialsRoot() / "wire-encryption.json" / "inside");
  auto& shell = make();
  shell.signOut();
  tasks->drain();
  EXPECT_FALSE(fs::exists(codex.credentialsRoot() / "device-identity.json"));
  EXPECT_FALSE(fs::exists(codex.credentialsRoot() / "device-session.json")) << "later steps still run";
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_EQ(logLines[0].rfind("sign-out step failed step=wire-keys error=", 0), 0u) << logLines[0];
  ASSERT_TRUE(shell.setupModel());
  EXPECT_EQ(shell.setupModel()->mode(), RavededSetupMode::firstDevice);
}

// Another Corvane process holds the AI registrations' lock when the sign-out comes to them: the
// sign-out waits for it a bounded while, then the set-up form opens saying so (standard error too),
// with the credentials and records already gone. The catalogs go on the coordinator's executor,
// which every sign-in goes through after them, once the lock is free; the pending mark with them.
// Then nothing holds the sign-out up, and the form's notice goes.
TEST_F(SignOutTest, ASignOutBehindAHeldCatalogLockOpensTheFormWithinItsBound) {
  const auto codex = profile("codex");
  const auto owner = writeIdentity(codex);
  writeFile(codex.messagesRoot() / "m.json");
  auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex)});
  CorvaneRaveded::FileMCPRegistrationStore(codex.registrationRoot()).upsert(registration('1', 'e', "Equipo", AIProvider::codex));
  // The other process's hold: a lock on its own opening of the lock file.
  CorvaneProcessRunner::UniqueFd held(
      ::open((codex.registrationRoot() / CorvaneRaveded::FileMCPRegistrationStore::lockFileName).c_str(),
             O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // The other process lets go once the person has been told, before the catalogs are cleared.
  std::optional<ZozoridOziza::RavededSetupModel::Phase> whileHeld;
  onLog = [&](std::string_view line) {
    if (line != ApplicationShellController::signOutHeldUpLine) return;
    tasks->onMain([&] {
      if (shell.setupModel()) whileHeld = shell.setupModel()->phase();
      held.reset();
    });
  };

  nodes->ignoreCancel = true;
  shell.signOut();
  tasks->drain();
  for (std::size_t i = 0; i < nodes->starts.size(); ++i) nodes->end(i);
  const auto start = std::chrono::steady_clock::now();
  tasks->drain();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << "the lock was waited for";

  EXPECT_FALSE(flow->signingOut());
  ASSERT_TRUE(shell.setupModel());
  EXPECT_EQ(shell.setupModel()->mode(), RavededSetupMode::firstDevice);
  EXPECT_EQ(whileHeld, ZozoridOziza::RavededSetupModel::Phase::failed(ApplicationShellController::signOutHeldUpText));
  // Let go and cleared: the notice is no longer true, and goes.
  EXPECT_EQ(shell.setupModel()->phase(), ZozoridOziza::RavededSetupModel::Phase::enteringDetails());
  EXPECT_EQ(logLines, std::vector<std::string>{ApplicationShellController::signOutHeldUpLine});
  EXPECT_FALSE(fs::exists(codex.credentialsRoot() / "device-identity.json"));
  EXPECT_TRUE(fs::exists(codex.stateRoot() / "signed-out" / (owner.accountID + "-" + owner.deviceID) / "messages" / "m.json"));
  // Cleared on the coordinator's executor once the lock was let go.
  EXPECT_FALSE(fs::exists(codex.registrationRoot() / "mcp-registration-catalog.json"));
  EXPECT_FALSE(ZozoridOziza::PendingSignOut::pending(codex.stateRoot()));
}

// A sign-out cut short (the process ended between its first step and its last: a quit at its time
// limit with a catalog's lock held by another process, a crash) is finished by the next launch before
// anything reads the credentials: the set-up form opens for a first device, the account's records
// are set aside, the e-mail is forgotten, and the catalogs go on the coordinator's executor, which
// every sign-in goes through after them.
TEST_F(SignOutTest, ALaunchFinishesASignOutCutShortBeforeItReadsTheCredentials) {
  const auto codex = profile("codex");
  const auto claude = profile("claude");
  defaults->set("CorvaneZedi.accountEmail", "ana@example.com");
  const auto owner = writeIdentity(codex);
  for (const char* name : {"wire-encryption.json", "wire-signing.json", "device-session.json"}) {
    writeFile(codex.credentialsRoot() / name);
  }
  CorvaneRaveded::FileMCPRegistrationStore(codex.registrationRoot()).upsert(registration('1', 'e', "Equipo", AIProvider::codex));
  CorvaneRaveded::FileMCPRegistrationStore(claude.registrationRoot()).upsert(registration('2', 'e', "Equipo", AIProvider::claude));
  writeFile(codex.messagesRoot() / "m.json");
  ZozoridOziza::PendingSignOut::mark(codex.stateRoot(), owner);

  auto& shell = make();
  shell.restorePreferences();
  shell.composeRaveded();
  for (const char* name : {"device-identity.json", "wire-encryption.json", "wire-signing.json", "device-session.json"}) {
    EXPECT_FALSE(fs::exists(codex.credentialsRoot() / name)) << name;
  }
  EXPECT_FALSE(fs::exists(codex.messagesRoot()));
  EXPECT_TRUE(fs::exists(codex.stateRoot() / "signed-out" / (owner.accountID + "-" + owner.deviceID) / "messages" / "m.json"));
  EXPECT_FALSE(defaults->value("CorvaneZedi.accountEmail"));
  EXPECT_EQ(flow->accountEmail(), "");
  ASSERT_TRUE(shell.setupModel());
  EXPECT_EQ(shell.setupModel()->mode(), RavededSetupMode::firstDevice);
  EXPECT_TRUE(ZozoridOziza::PendingSignOut::pending(codex.stateRoot())) << "until the catalogs are gone";

  tasks->drain();
  EXPECT_FALSE(fs::exists(codex.registrationRoot() / "mcp-registration-catalog.json"));
  EXPECT_FALSE(fs::exists(claude.registrationRoot() / "mcp-registration-catalog.json"));
  EXPECT_FALSE(ZozoridOziza::PendingSignOut::pending(codex.stateRoot()));
  EXPECT_EQ(logLines, std::vector<std::string>{ApplicationShellController::pendingSignOutLine});
  EXPECT_FALSE(shell.activeRuntime());

  // The next launch finds nothing to finish.
  controller.reset();
  logLines.clear();
  make().composeRaveded();
  tasks->drain();
  EXPECT_TRUE(logLines.empty()) << logLines.front();
}

// The same after a restart: another Corvane process still holds the AI registrations' lock when a
// launch finishes a sign-out cut short. The form opens at once, and within the same bound as the
// sign-out in this process it says, in the same words, why a sign-in waits (standard error too);
// the catalogs and the pending mark go once the lock is let go.
TEST_F(SignOutTest, ALaunchBehindAHeldCatalogLockTellsTheFormWithinTheSameBound) {
  const auto codex = profile("codex");
  const auto owner = writeIdentity(codex);
  CorvaneRaveded::FileMCPRegistrationStore(codex.registrationRoot()).upsert(registration('1', 'e', "Equipo", AIProvider::codex));
  ZozoridOziza::PendingSignOut::mark(codex.stateRoot(), owner);
  CorvaneProcessRunner::UniqueFd held(
      ::open((codex.registrationRoot() / CorvaneRaveded::FileMCPRegistrationStore::lockFileName).c_str(),
             O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  onLog = [&](std::string_view line) {
    if (line == ApplicationShellController::signOutHeldUpLine) held.reset();
  };

  auto& shell = make();
  shell.restorePreferences();
  shell.composeRaveded();
  ASSERT_TRUE(shell.setupModel());
  EXPECT_EQ(shell.setupModel()->mode(), RavededSetupMode::firstDevice);
  // What the form says, in the order it says it (its observers run on the main thread).
  std::vector<ZozoridOziza::RavededSetupModel::Phase> phases;
  const auto observation = shell.setupModel()->observe([&] {
    const auto phase = shell.setupModel()->phase();
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  });
  const auto start = std::chrono::steady_clock::now();
  tasks->drain();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << "the lock was waited for";

  // Told while the lock was held; let go and cleared, the notice is no longer true, and goes.
  EXPECT_EQ(phases, (std::vector<ZozoridOziza::RavededSetupModel::Phase>{
                        ZozoridOziza::RavededSetupModel::Phase::failed(ApplicationShellController::signOutHeldUpText),
                        ZozoridOziza::RavededSetupModel::Phase::enteringDetails()}));
  EXPECT_EQ(logLines, (std::vector<std::string>{ApplicationShellController::pendingSignOutLine,
                                                ApplicationShellController::signOutHeldUpLine}));
  EXPECT_FALSE(fs::exists(codex.registrationRoot() / "mcp-registration-catalog.json"));
  EXPECT_FALSE(ZozoridOziza::PendingSignOut::pending(codex.stateRoot()));
}

}  // namespace
}  // namespace ShellTesting
