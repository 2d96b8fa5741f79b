/*
 * Drives ApplicationShellController through launch, set-up, activation and preference changes, and
 * checks what it hands to the presenter, the flow, the stored defaults and the node starter. A
 * typical test first writes the identity file, the defaults or the collaborators' answers, then
 * builds the shell, composes it and calls tasks->drain() or advance() to run the deferred work.
 * The order matters because composition picks its path from what is already on disk, while the
 * resume itself waits in the task queue. Checks placed before the drain therefore see the composed
 * state, and those after it see the outcome of the resume.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "ShellControllerFixture.hpp"
#include "ZozoridOziza/RestartNotice.hpp"
#include "ZozoridOziza/SocketPathNotice.hpp"

namespace ShellTesting {
namespace {

namespace fs = std::filesystem;
using ZozoridOziza::ConversationFirstScreen;
using ZozoridOziza::RavededSetupMode;
using Phase = ShellState::Phase;

// Keeps the order of the state, so a comparison against the result checks the sorting as well as
// the contents.
std::vector<std::string> names(const ShellState& state) {
  std::vector<std::string> list;
  for (const auto& dizevu : state.dizevus) list.push_back(dizevu.name);
  return list;
}

// Must run before composeRaveded(), which opens the first-device form when it finds no identity.
// The 'a' and 'd' identifiers are the same pair the projection test later uses to read back the
// copied registrations.
void storeIdentity(const fs::path& credentials, const std::string& host) {
  CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore(credentials)
      .save({hexID('a'), hexID('d'), host}, CorvaneRaveded::DeviceAuthKeyPair());
}

// With no identity on disk there is nothing to resume, so composition goes straight to the form
// and the popover opens once without a click.
TEST_F(ShellControllerTest, NoIdentityFileOpensTheFirstDeviceFormByItself) {
  auto& shell = make();
  shell.composeRaveded();
  ASSERT_TRUE(shell.setupModel());
  EXPECT_EQ(shell.setupModel()->mode(), RavededSetupMode::firstDevice);
  EXPECT_EQ(shell.setupModel()->publicAPIBaseURI(), "https://relay.example.com");
  EXPECT_EQ(shell.state(), ShellState(false, Phase::empty, {}, "Corvane Zedi", "Portátil de Ana"));
  EXPECT_EQ(presenter.opened, 1);
  ASSERT_FALSE(presenter.states.empty());
  EXPECT_EQ(presenter.setups.back(), shell.setupModel());
  // The resume is deferred, so a count of zero proves something only after the queue has run.
  tasks->drain();
  EXPECT_EQ(coordinator->resumes, 0);
}

// A missing host name falls back to a fixed text, so the device name is not left empty.
TEST_F(ShellControllerTest, WithoutAHostNameTheDeviceIsThisComputer) {
  hostName = std::nullopt;
  auto& shell = make();
  shell.composeRaveded();
  EXPECT_EQ(shell.state().deviceName, "This computer");
}

// A file that exists but cannot be parsed is not treated like a missing one: the form opens in
// restore mode, not first-device mode, and is filled with the email kept in the defaults.
TEST_F(ShellControllerTest, AnUnreadableIdentityOpensTheRestoreFormWithTheStoredEmail) {
  const auto identity = profile("codex").credentialsRoot() / "device-identity.json";
  // An ofstream does not create missing folders, so without this step the write would fail and the
  // test would see no identity at all.
  fs::create_directories(identity.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell reads it.
  std::ofstream(identity) << "not an identity";
  defaults->set("CorvaneZedi.accountEmail", "ana@example.com");
  auto& shell = make();
  shell.composeRaveded();
  ASSERT_TRUE(shell.setupModel());
  EXPECT_EQ(shell.setupModel()->mode(), RavededSetupMode::restoreAuthority);
  EXPECT_EQ(shell.setupModel()->email(), "ana@example.com");
  EXPECT_TRUE(logLines.empty()) << "the reason is not shown or logged";
}

// Covers the normal relaunch in two steps: composition returns with an empty phase and no form,
// then the queued resume delivers the runtime, whose registrations fill the list. The popover
// stays closed throughout.
TEST_F(ShellControllerTest, AStoredIdentityIsResumedAfterTheCompositionAndActivated) {
  storeIdentity(profile("codex").credentialsRoot(), "relay.example.com");
  runtime()->registrations = {registration('1', 'e', "Equipo", AIProvider::codex)};
  auto& shell = make();
  shell.composeRaveded();
  EXPECT_EQ(coordinator->resumes, 0) << "the resume runs after the composition returned";
  EXPECT_FALSE(shell.setupModel());
  EXPECT_EQ(shell.state().phase, Phase::empty);
  tasks->drain();
  EXPECT_EQ(coordinator->resumes, 1);
  EXPECT_EQ(shell.activeRuntime(), runtime());
  EXPECT_EQ(names(shell.state()), std::vector<std::string>{"Equipo"});
  EXPECT_TRUE(shell.hasRegistrationMonitorTask());
  EXPECT_EQ(presenter.opened, 0);
}

// An ordinary failure of the resume leads to the restore form and one log line. The "runtime
// already active" error in the next tests takes another path, with neither.
TEST_F(ShellControllerTest, AFailedResumeWritesOneLineAndOpensTheRestoreForm) {
  storeIdentity(profile("codex").credentialsRoot(), "relay.example.com");
  coordinator->resumeFailure = std::make_exception_ptr(std::runtime_error("session refused"));
  auto& shell = make();
  shell.composeRaveded();
  tasks->drain();
  // Comparing the whole vector also proves that nothing else was logged. The text inside safe(...)
  // is the message of the exception set above.
  EXPECT_EQ(logLines, std::vector<std::string>{"Corvane authority resume failed: safe(session refused)"});
  ASSERT_TRUE(shell.setupModel());
  EXPECT_EQ(shell.setupModel()->mode(), RavededSetupMode::restoreAuthority);
  EXPECT_FALSE(shell.activeRuntime());
  EXPECT_EQ(presenter.opened, 1);
}

// When another holder has the runtime, the shell falls back to the registrations the coordinator
// persisted. They are shown in the loading phase, with no node, monitor, form or log line, because
// those belong to an active runtime or a real failure.
TEST_F(ShellControllerTest, ARuntimeHeldElsewhereShowsThePersistedRegistrationsAndStartsNothing) {
  storeIdentity(profile("codex").credentialsRoot(), "relay.example.com");
  coordinator->resumeFailure = std::make_exception_ptr(ZozoridOziza::RavededRuntimeError::runtimeAlreadyActive());
  coordinator->persisted = {registration('1', 'e', "Equipo", AIProvider::codex)};
  auto& shell = make();
  shell.composeRaveded();
  tasks->drain();
  EXPECT_EQ(names(shell.state()), std::vector<std::string>{"Equipo"});
  EXPECT_EQ(shell.state().phase, Phase::loading);
  EXPECT_FALSE(shell.activeRuntime());
  EXPECT_FALSE(shell.hasNodeTask());
  EXPECT_FALSE(shell.hasRegistrationMonitorTask());
  EXPECT_TRUE(logLines.empty());
  // The refresh loop ends at its first pass: there is no active runtime.
  advance(10);
  // Ten seconds have passed by now, so a refresh loop still running without a runtime would have
  // left a roster read here.
  EXPECT_TRUE(runtime()->rosterReads.empty());
  EXPECT_TRUE(nodes->starts.empty());
}

// The process that held the runtime (an application that was quitting, a command-line mode) lets it
// go: the application takes it over within a second, with its nodes and monitor, and until then it
// asks again every second without rebuilding the popover for the same registrations.
TEST_F(ShellControllerTest, ARuntimeHeldElsewhereIsTakenOverOnceItIsFree) {
  storeIdentity(profile("codex").credentialsRoot(), "relay.example.com");
  coordinator->resumeFailure = std::make_exception_ptr(ZozoridOziza::RavededRuntimeError::runtimeAlreadyActive());
  coordinator->persisted = {registration('1', 'e', "Equipo", AIProvider::codex)};
  // The runtime reports the same registrations as the persisted copy, so the takeover has a Codex
  // share for the "codex" node to serve.
  runtime()->registrations = coordinator->persisted;
  auto& shell = make();
  shell.composeRaveded();
  tasks->drain();
  ASSERT_FALSE(shell.activeRuntime());
  // Taken after the first resume has failed and its persisted registrations were shown, so later
  // growth could come only from the repeated attempts.
  const std::size_t shownWhileHeld = presenter.states.size();
  advance(5);
  // One attempt from the drained launch plus one for each of the five seconds makes six.
  EXPECT_EQ(coordinator->resumes, 6) << "asked again every second";
  EXPECT_EQ(presenter.states.size(), shownWhileHeld) << "the same registrations are not shown again";
  EXPECT_TRUE(nodes->starts.empty());

  // A null exception pointer means the next attempt succeeds, as if the other holder had just let
  // go.
  coordinator->resumeFailure = nullptr;
  advance(1);
  EXPECT_EQ(shell.activeRuntime(), runtime());
  EXPECT_TRUE(shell.hasNodeTask());
  EXPECT_TRUE(shell.hasRegistrationMonitorTask());
  ASSERT_NE(nodes->runningOf("codex"), nullptr);
  // The baseline is read after the takeover, so the five seconds that follow would expose a retry
  // timer that was left running.
  const int resumes = coordinator->resumes;
  advance(5);
  EXPECT_EQ(coordinator->resumes, resumes) << "an active runtime is not asked for again";
}

// A sign-out while the runtime is held elsewhere opens the set-up form; nothing is waited for then.
TEST_F(ShellControllerTest, ARuntimeHeldElsewhereIsNoLongerWaitedForOnceTheFormIsShown) {
  storeIdentity(profile("codex").credentialsRoot(), "relay.example.com");
  coordinator->resumeFailure = std::make_exception_ptr(ZozoridOziza::RavededRuntimeError::runtimeAlreadyActive());
  auto& shell = make();
  shell.composeRaveded();
  tasks->drain();
  shell.presentSetup(RavededSetupMode::restoreAuthority);
  const int resumes = coordinator->resumes;
  // The runtime is made available on purpose: if the shell were still asking, an attempt in the
  // next five seconds would succeed and activate it. An unchanged count and no active runtime show
  // that the waiting ended when the form was presented.
  coordinator->resumeFailure = nullptr;
  advance(5);
  EXPECT_EQ(coordinator->resumes, resumes);
  EXPECT_FALSE(shell.activeRuntime());
}

// The executable installed again under the running application: within the check's interval the
// popover asks the person to start it again, one notification says so, one line goes to standard
// error, and it is said only once.
TEST_F(ShellControllerTest, AnExecutableInstalledAgainAsksThePersonToStartTheApplicationAgain) {
  bool replaced = false;
  std::vector<std::string> notices;
  auto deps = dependencies();
  // Captures the flag by reference, so the test can change the answer after the controller has
  // been built.
  deps.executableReplaced = [&] { return replaced; };
  deps.notifyPerson = [&](std::string_view text) { notices.emplace_back(text); };
  controller = std::make_unique<ApplicationShellController>(flow, std::move(deps));
  controller->attach(presenter);
  controller->composeRaveded();
  advance(10);
  EXPECT_FALSE(flow->restartNeeded());
  EXPECT_TRUE(notices.empty());

  replaced = true;
  // Advancing by one whole interval is enough for a check to fall inside it, wherever the earlier
  // ten seconds left the timer.
  advance(ApplicationShellController::executableCheckInterval.count());
  EXPECT_TRUE(flow->restartNeeded());
  EXPECT_EQ(notices, std::vector<std::string>{std::string(ZozoridOziza::RestartNotice::text)});
  EXPECT_EQ(logLines, std::vector<std::string>{ApplicationShellController::executableReplacedLine});
  // The executable still counts as replaced during this minute, so the sizes below would grow if a
  // later check repeated the message.
  advance(60);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(logLines.size(), 1u);
}

// A data folder so deep that a node socket's path is too long: that node fails at every start, so the
// application says once why, with the path, on standard error and in a notification.
TEST_F(ShellControllerTest, ANodeSocketPathTooLongIsToldOnceWithItsPath) {
  std::vector<std::string> notices;
  auto deps = dependencies();
  // Long enough for the profile "claude" only, whose name is one byte longer.
  const std::size_t used = (temp / "" / "Corvane/profiles/codex/v1/rpc/node.sock").native().size();
  // Pads the folder so the codex socket path has exactly 103 bytes. If used is 70, the name gets
  // 32 letters; with one more separator the path grows by 33, to 103, and the claude path has 104.
  // The subtraction is unsigned, so the temporary folder must be short enough to keep used at 101
  // or less.
  deps.applicationSupport = temp / std::string(103 - used - 1, 'd');
  // The profile is rebuilt because its paths have to follow the new application support folder.
  deps.profile = ZozoridOziza::DizevuProfile("codex", deps.applicationSupport);
  const std::filesystem::path socket = deps.applicationSupport / "Corvane/profiles/claude/v1/rpc/node.sock";
  // Guards the arithmetic above: if the folder layout changes, the test stops here and does not go
  // on with a path of the wrong length.
  ASSERT_EQ(socket.native().size(), 104u);
  deps.notifyPerson = [&](std::string_view text) { notices.emplace_back(text); };
  controller = std::make_unique<ApplicationShellController>(flow, std::move(deps));
  controller->attach(presenter);
  controller->composeRaveded();
  // A minute leaves room for further start attempts of the failing node, which must not add a
  // second notice or log line.
  advance(60);
  EXPECT_EQ(notices, std::vector<std::string>{ZozoridOziza::SocketPathNotice::text(socket)});
  EXPECT_EQ(logLines, std::vector<std::string>{ZozoridOziza::SocketPathNotice::logLine(socket)});
  EXPECT_NE(notices.at(0).find(socket.string()), std::string::npos);
}

// If the persisted registrations cannot be read either, the state stays as composition left it:
// phase empty, not loading, and no form, since the identity itself was not refused.
TEST_F(ShellControllerTest, ARuntimeHeldElsewhereWithUnreadableRegistrationsLeavesTheComposedState) {
  storeIdentity(profile("codex").credentialsRoot(), "relay.example.com");
  coordinator->resumeFailure = std::make_exception_ptr(ZozoridOziza::RavededRuntimeError::runtimeAlreadyActive());
  coordinator->persistedFail = true;
  auto& shell = make();
  shell.composeRaveded();
  tasks->drain();
  EXPECT_EQ(shell.state(), ShellState(false, Phase::empty, {}, "Corvane Zedi", "Portátil de Ana"));
  EXPECT_FALSE(shell.setupModel());
}

// The set-up coordinator receives the email exactly as typed, while the stored and displayed
// copies lose the surrounding spaces and line break.
TEST_F(ShellControllerTest, TheSetUpFormsCompletionActivatesAndStoresTheTrimmedEmail) {
  runtime()->registrations = {registration('1', 'e', "Equipo", AIProvider::claude)};
  auto& shell = make();
  shell.composeRaveded();
  // The handle is taken before submitting because setupModel() is empty again once the activation
  // has succeeded.
  auto model = shell.setupModel();
  ASSERT_TRUE(model);
  model->setEmail("  ana@example.com \n");
  model->setPassword("correct horse");
  model->submit();
  tasks->drain();
  EXPECT_EQ(coordinator->setupCoordinator->emails, std::vector<std::string>{"  ana@example.com \n"});
  EXPECT_EQ(shell.activeRuntime(), runtime());
  EXPECT_FALSE(shell.setupModel());
  EXPECT_EQ(defaults->string("CorvaneZedi.accountEmail"), "ana@example.com");
  EXPECT_EQ(flow->accountEmail(), "ana@example.com");
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::home());
  // The presenter is told explicitly that the form is gone, by a null model as the latest set-up.
  EXPECT_EQ(presenter.setups.back(), nullptr);
}

// Activation takes the email from the open form. Trimmed, this one is empty, so the key stays
// absent and no empty string is written.
TEST_F(ShellControllerTest, AnEmailOfOnlySpacesIsNotStored) {
  auto& shell = make();
  shell.composeRaveded();
  shell.setupModel()->setEmail("   ");
  shell.activate(runtime());
  EXPECT_FALSE(defaults->value("CorvaneZedi.accountEmail"));
}

// A build without a relay address: the form fails with its own message, and standard error says
// once what is missing and how to build it in. A build with one, or a restore (which uses the stored
// host), says nothing.
TEST_F(ShellControllerTest, AFirstDeviceAttemptWithoutARelayAddressSaysOnceHowToBuildOneIn) {
  struct Case {
    std::string base;
    RavededSetupMode mode;
    bool told;
  };
  for (const Case& item : {Case{"", RavededSetupMode::firstDevice, true},
                           Case{"https://relay.example/api/v1", RavededSetupMode::firstDevice, false},
                           Case{"", RavededSetupMode::restoreAuthority, false}}) {
    SCOPED_TRACE(item.base + (item.mode == RavededSetupMode::firstDevice ? " first device" : " restore"));
    // The log is shared by the three rounds, so a line from the first would otherwise fail the
    // next two.
    logLines.clear();
    coordinator->setupCoordinator->pinsBaseAddress = true;
    auto deps = dependencies();
    deps.publicAPIBaseURI = item.base;
    controller = std::make_unique<ApplicationShellController>(flow, deps);
    controller->attach(presenter);
    controller->presentSetup(item.mode);
    auto model = controller->setupModel();
    ASSERT_TRUE(model);
    model->setEmail("ana@example.com");
    model->setPassword("correct horse");
    // A failed attempt may be tried again; the line is not repeated.
    for (int attempt = 0; attempt < (item.told ? 2 : 1); ++attempt) {
      model->submit();
      tasks->drain();
      if (item.told) {
        EXPECT_EQ(model->phase().kind, ZozoridOziza::RavededSetupModel::Phase::Case::failed);
      }
    }
    EXPECT_EQ(logLines, item.told ? std::vector<std::string>{ApplicationShellController::noRelayAddressLine}
                                  : std::vector<std::string>{});
  }
}

// An account without registrations still gets both nodes, the own profile "codex" first and then
// "claude", each with an empty list. The registration folder of "claude" is not even created,
// since there is nothing to copy.
TEST_F(ShellControllerTest, ActivationWithoutRegistrationsRunsBothNodesEmptyAndCopiesNothing) {
  auto& shell = activated({});
  EXPECT_EQ(shell.state(), ShellState(true, Phase::empty, {}, "Corvane Zedi", "Portátil de Ana"));
  ASSERT_EQ(nodes->starts.size(), 2u);
  EXPECT_EQ(nodes->starts[0].profile, "codex");
  EXPECT_EQ(nodes->starts[1].profile, "claude");
  EXPECT_TRUE(nodes->starts[0].aiIDs.empty());
  EXPECT_TRUE(nodes->starts[1].aiIDs.empty());
  EXPECT_EQ(nodes->workspaces[0], (home() / "Ridirereviru").string());
  EXPECT_TRUE(shell.hasRegistrationMonitorTask());
  EXPECT_FALSE(fs::exists(profile("claude").registrationRoot()));
}

// A read error at activation is not fatal: the result matches an account without registrations,
// with an empty phase and two started nodes.
TEST_F(ShellControllerTest, AFailedRegistrationReadAtActivationCountsAsNone) {
  auto& shell = make();
  runtime()->registrationsFail = true;
  shell.activate(runtime());
  tasks->drain();
  EXPECT_EQ(shell.state().phase, Phase::empty);
  EXPECT_EQ(nodes->starts.size(), 2u);
}

TEST_F(ShellControllerTest, ProjectionGroupsSortsMutesAndNamesTheParticipants) {
  // Muting is stored as a JSON array of identifiers, not names, so it must be in place before the
  // projection is built. Here it names the group "beta".
  defaults->set("CorvaneZedi.mutedDizevuIDs", nlohmann::json::array({hexID('b')}));
  // Four registrations form three groups, because '2' and '3' share the identifier 'c'. They
  // become one entry, "Alpha", with two assistants, and sorting moves "beta" from first to last.
  auto& shell = activated({registration('1', 'b', "beta", AIProvider::codex),
                           registration('2', 'c', "Alpha", AIProvider::claude),
                           registration('3', 'c', "Alpha", AIProvider::codex),
                           registration('4', 'f', "alpha2", AIProvider::ollamaBeta)});
  const auto& state = shell.state();
  EXPECT_EQ(names(state), (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
  EXPECT_EQ(state.phase, Phase::loading);
  EXPECT_TRUE(state.masterSwitchOn);
  const auto& alpha = state.dizevus[0];
  EXPECT_EQ(alpha.id, hexID('c'));
  EXPECT_EQ(alpha.assistants, 2);
  EXPECT_FALSE(alpha.live);
  EXPECT_FALSE(alpha.muted);
  EXPECT_EQ(alpha.participants, (std::vector<std::string>{"Claude", "Codex"}));
  ASSERT_EQ(alpha.participantDetails.size(), 2u);
  EXPECT_EQ(alpha.participantDetails[0],
            ShellState::DizevuSummary::ParticipantSummary(hexID('2'), "Claude", false, std::nullopt, false, true));
  // One person appears although the group has two assistants: both hang under that person's single
  // local device, which carries the same details as the flat participant list.
  ASSERT_EQ(alpha.people.size(), 1u);
  EXPECT_EQ(alpha.people[0].id(), "You");
  EXPECT_EQ(alpha.people[0].role(), ShellState::DizevuSummary::Role::owner);
  EXPECT_TRUE(alpha.people[0].isCurrentUser());
  ASSERT_EQ(alpha.people[0].devices().size(), 1u);
  EXPECT_EQ(alpha.people[0].devices()[0].name(), "Portátil de Ana");
  EXPECT_TRUE(alpha.people[0].devices()[0].isLocal());
  EXPECT_EQ(alpha.people[0].devices()[0].assistants(), alpha.participantDetails);
  EXPECT_EQ(state.dizevus[1].participants, std::vector<std::string>{"Ollama"});
  EXPECT_TRUE(state.dizevus[2].muted);

  // Only the Claude registration is copied into the profile "claude".
  CorvaneRaveded::FileMCPRegistrationStore claude(profile("claude").registrationRoot());
  const auto copied = claude.registrations(hexID('a'), hexID('d'));
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].aiID, hexID('2'));

  // The Claude node serves the Claude share, the own node the Codex share; Ollama gets no node.
  ASSERT_EQ(nodes->starts.size(), 2u);
  EXPECT_EQ(nodes->starts[0].aiIDs, (std::vector<std::string>{hexID('1'), hexID('3')}));
  EXPECT_EQ(nodes->starts[1].aiIDs, std::vector<std::string>{hexID('2')});
  EXPECT_TRUE(shell.hasParticipantRefreshTask());
}

// "Alpha" and "alpha" count as equal when sorted, so the sort must be stable: 'c' was grouped
// before 'e' and stays ahead of it. An unstable sort could swap them between refreshes.
TEST_F(ShellControllerTest, NamesThatCompareEqualKeepTheirGroupingOrder) {
  auto& shell = activated({registration('1', 'b', "beta", AIProvider::codex),
                           registration('2', 'c', "Alpha", AIProvider::codex),
                           registration('3', 'e', "alpha", AIProvider::codex)});
  EXPECT_EQ(names(shell.state()), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
}

// Two separate settings lead to the paused phase. Turning participation off also turns the master
// switch off, while pausing leaves it on. In both cases the registration monitor keeps running,
// although the refresh loop and the nodes do not.
TEST_F(ShellControllerTest, ParticipationDisabledOrPausedShowsPausedAndRunsNoLoopOrNode) {
  for (const auto& [key, value, masterSwitch] :
       {std::tuple{"CorvaneZedi.participationEnabled", false, false}, std::tuple{"CorvaneZedi.dizevuPaused", true, true}}) {
    SCOPED_TRACE(key);
    nodes->starts.clear();
    // Both keys are cleared in each round because the defaults outlive the controller; otherwise
    // the second round would still see participation turned off.
    defaults->remove("CorvaneZedi.participationEnabled");
    defaults->remove("CorvaneZedi.dizevuPaused");
    defaults->set(key, value);
    auto& shell = activated({registration('1', 'b', "beta", AIProvider::codex)});
    EXPECT_EQ(shell.state().phase, Phase::paused);
    EXPECT_EQ(shell.state().masterSwitchOn, masterSwitch);
    EXPECT_FALSE(shell.hasParticipantRefreshTask());
    EXPECT_FALSE(shell.hasNodeTask());
    EXPECT_TRUE(nodes->starts.empty());
    EXPECT_TRUE(shell.hasRegistrationMonitorTask());
  }
}

TEST_F(ShellControllerTest, InstallPanelReadsThePreferencesAndWiresTheCallbacks) {
  defaults->set("CorvaneZedi.accountEmail", "ana@example.com");
  defaults->set("CorvaneZedi.notificationsMuted", true);
  auto& shell = activated({registration('1', 'b', "beta", AIProvider::codex)});
  EXPECT_EQ(flow->accountEmail(), "ana@example.com");
  EXPECT_FALSE(flow->notificationsEnabled());
  EXPECT_TRUE(flow->soundsEnabled());

  // A copy, so the callbacks can still be called after the controller has been destroyed at the
  // end of the test.
  auto callbacks = presenter.callbacks;
  // The callback speaks of "enabled" while the stored key says "muted", so the value is inverted
  // on the way: false here is saved as true.
  callbacks.onSoundsChanged(false);
  EXPECT_EQ(defaults->boolean("CorvaneZedi.soundsMuted"), true);
  callbacks.onNotificationsChanged(true);
  EXPECT_EQ(defaults->boolean("CorvaneZedi.notificationsMuted"), false);
  callbacks.onQuit();
  EXPECT_EQ(presenter.quits, 1);

  // "Reconectar" and the prompt both make an invitation; the reconnection's, for this machine, runs
  // the copy this application runs first.
  callbacks.onReconnect("beta");
  tasks->drain();
  ASSERT_EQ(flow->screen().kind, ConversationFirstScreen::Case::invitation);
  const auto reconnectPrompt = flow->screen().prompt;
  EXPECT_NE(reconnectPrompt.find("for program in \"/opt/corvane/bin/RadedazAvu\" \"$HOME/.local/bin/RadedazAvu\""),
            std::string::npos)
      << reconnectPrompt;
  // Going back to the home screen makes sure the next invitation comes from onPreparePrompt and is
  // not the one left by the reconnection.
  flow->setScreen(ConversationFirstScreen::home());
  callbacks.onPreparePrompt("beta");
  tasks->drain();
  ASSERT_EQ(flow->screen().kind, ConversationFirstScreen::Case::invitation);
  EXPECT_EQ(flow->screen().dizevuName, "beta");
  // This prompt is not tied to this machine, so it must not carry the path of the local copy.
  EXPECT_EQ(flow->screen().prompt.find("/opt/corvane/bin/RadedazAvu"), std::string::npos) << flow->screen().prompt;

  callbacks.onMuteDizevu(hexID('b'), true);
  EXPECT_TRUE(shell.state().dizevus[0].muted);

  // A callback kept after the controller is gone does nothing.
  controller.reset();
  callbacks.onMuteDizevu(hexID('b'), false);
  callbacks.onSignOut();
  callbacks.onCopyDiagnostics();
  // The list still holds 'b' from the earlier mute. Had the late unmute reached the defaults, the
  // array would no longer contain it.
  EXPECT_EQ(mutedText(), "[\"" + hexID('b') + "\"]");
  EXPECT_FALSE(pasteboard->text());
}

TEST_F(ShellControllerTest, TheClaudeConversationObserverIsInstalledAtLaunch) {
  auto& shell = make();
  shell.installClaudeConversationObserver();
  const auto settings = home() / ".claude" / "settings.json";
  ASSERT_TRUE(fs::exists(settings));
  std::ifstream in(settings);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The search runs over the raw JSON text, where the slashes of the program path are written as
  // \/. The raw string literal keeps those backslashes as they are.
  EXPECT_NE(text.find(R"('\/opt\/corvane\/bin\/RadedazAvu' --conversation-here --hook --profile claude)"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(profile("claude").stateRoot() / "claude-session-hook.json"));
  EXPECT_TRUE(logLines.empty());

  // A settings file that cannot be used: one line, and the launch goes on.
  fs::remove(settings);
  fs::create_symlink(temp / "elsewhere.json", settings);
  shell.installClaudeConversationObserver();
  // The log was empty after the first installation, so this single line comes from the second
  // call, which returned normally in spite of the failure.
  EXPECT_EQ(logLines, std::vector<std::string>{"Corvane could not install its Claude conversation observer."});
}

// Only the sounds key is set, so the other values show the defaults for absent keys: an empty
// email, notifications on and launch at login on.
TEST_F(ShellControllerTest, RestoringPreferencesAtLaunch) {
  defaults->set("CorvaneZedi.soundsMuted", true);
  auto& shell = make();
  shell.restorePreferences();
  EXPECT_EQ(flow->accountEmail(), "");
  EXPECT_TRUE(flow->notificationsEnabled());
  EXPECT_FALSE(flow->soundsEnabled());
  EXPECT_TRUE(flow->launchAtLoginEnabled()) << "on by default";
  // The default is shown in the flow without being applied: restoring preferences must not
  // register a login item for this copy.
  EXPECT_EQ(loginService->registers, 0) << "a copy that is not installed never touches the login item";
}

}  // namespace
}  // namespace ShellTesting
