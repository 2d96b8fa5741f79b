#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "ShellControllerFixture.hpp"
#include "ZozoridOziza/ConversationFirstPopoverScreens.hpp"
#include "ZozoridOziza/WorkerLivenessEvidence.hpp"

namespace ShellTesting {
namespace {

namespace fs = std::filesystem;
using Phase = ShellState::Phase;
using Participant = ShellState::DizevuSummary::ParticipantSummary;
using ZozoridOziza::ConversationFirstScreen;

class ParticipantRefreshTest : public ShellControllerTest {
 protected:
  void SetUp() override {
    ShellControllerTest::SetUp();
    fs::create_directories(toolsDirectory());
    ::chmod(toolsDirectory().c_str(), 0700);
  }
  void installCodex(const std::string& version = "codex-cli 0.171.0") {
    writeScript(toolsDirectory() / "codex",
                "echo run >> '" + (temp / "codex-runs").string() + "'\n"
                "if [ \"$1\" = --version ]; then echo '" + version + "'; fi\nexit 0\n");
  }
  int codexRuns() const {
    std::ifstream in(temp / "codex-runs");
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }
  fs::path evidence(const std::string& profileName, char ai) const {
    return ZozoridOziza::WorkerLivenessEvidence::url(profile(profileName).stateRoot(), hexID(ai));
  }
  std::string evidenceVersion(const std::string& profileName, char ai) const {
    std::ifstream in(evidence(profileName, ai));
    const auto json = nlohmann::json::parse(in, nullptr, false);
    return json.is_object() && json.contains("workerVersion") ? json["workerVersion"].get<std::string>() : "";
  }
};

TEST_F(ParticipantRefreshTest, RowsFollowTheRosterSortedByAIIDWithOtherAIsNumberedByPosition) {
  runtime()->rosters[hexID('e')] = {member('7', Role::owner), member('5', Role::member), member('3', Role::admin)};
  auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex)});
  advance(0.25);
  ASSERT_EQ(shell.state().dizevus.size(), 1u);
  const auto& dizevu = shell.state().dizevus[0];
  EXPECT_EQ(dizevu.participants, (std::vector<std::string>{"IA externa 1", "Codex", "IA externa 3"}));
  EXPECT_EQ(dizevu.participantDetails[0], Participant(hexID('3'), "IA externa 1", false, std::nullopt, true, false));
  EXPECT_EQ(dizevu.participantDetails[1], Participant(hexID('5'), "Codex", false, std::nullopt, true, true));
  EXPECT_EQ(dizevu.participantDetails[2], Participant(hexID('7'), "IA externa 3", false, std::nullopt, false, false));
  EXPECT_EQ(dizevu.assistants, 3);
  EXPECT_EQ(dizevu.people[0].devices()[0].assistants(), dizevu.participantDetails);
  EXPECT_EQ(shell.state().phase, Phase::paused) << "nothing live";
}

// An AI of this device that the roster lists and no registration here names yet (its join admitted
// a moment ago, or after its record was lost) is shown as this device's own, never as another's.
TEST_F(ParticipantRefreshTest, AnAIOfThisDeviceNotRegisteredYetIsShownAsItsOwn) {
  runtime()->rosters[hexID('e')] = {member('7', Role::owner, 1), member('5', Role::member, 0xdd),
                                    member('3', Role::member, 0xdd)};
  auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex)});
  advance(0.25);
  ASSERT_EQ(shell.state().dizevus.size(), 1u);
  const auto& dizevu = shell.state().dizevus[0];
  EXPECT_EQ(dizevu.participants, (std::vector<std::string>{"IA de este dispositivo", "Codex", "IA externa 3"}));
  EXPECT_EQ(dizevu.participantDetails[0],
            Participant(hexID('3'), "IA de este dispositivo", false, std::nullopt, false, false));
}

// The name a person has seen stays with its AI: another AI that leaves or joins renames nobody, an
// AI met later takes a number no AI of the dizevu had, and the names are the same after a restart
// (and on both screens that show them, which read the same rows).
TEST_F(ParticipantRefreshTest, OtherDevicesAIsKeepTheNamesAPersonHasSeen) {
  const auto names = [&](ApplicationShellController& shell) {
    return shell.state().dizevus.at(0).participants;
  };
  runtime()->rosters[hexID('e')] = {member('7', Role::owner), member('5', Role::member), member('3', Role::admin)};
  auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex)});
  advance(0.25);
  EXPECT_EQ(names(shell), (std::vector<std::string>{"IA externa 1", "Codex", "IA externa 3"}));

  // '3' is removed: '7' stays "IA externa 3" (it was "IA externa 2" by its position).
  runtime()->rosters[hexID('e')] = {member('7', Role::owner), member('5', Role::member)};
  advance(2);
  EXPECT_EQ(names(shell), (std::vector<std::string>{"Codex", "IA externa 3"}));
  // '2' joins, sorting first: the number 1 was '3''s, so it takes the next after the highest.
  runtime()->rosters[hexID('e')].push_back(member('2', Role::member));
  advance(2);
  EXPECT_EQ(names(shell), (std::vector<std::string>{"IA externa 4", "Codex", "IA externa 3"}));
  const ZozoridOziza::ConversationFirstPopoverModel shownModel;
  const auto home = ZozoridOziza::PopoverScreens::homeScreen(shell.state(), shownModel);
  const auto dizevu = ZozoridOziza::PopoverScreens::dizevuScreen("Equipo", &shell.state().dizevus[0], shownModel);
  ASSERT_EQ(home.cards.at(0).participants.size(), 3u);
  ASSERT_EQ(dizevu.rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(home.cards[0].participants[i].name, dizevu.rows[i].name);

  // Started again with the same preferences: the same names.
  auto& restarted = activated({registration('5', 'e', "Equipo", AIProvider::codex)});
  advance(0.25);
  EXPECT_EQ(names(restarted), (std::vector<std::string>{"IA externa 4", "Codex", "IA externa 3"}));
  // A dizevu this device left forgets its names; a new one of the same AIs numbers them afresh.
  runtime()->rosters[hexID('f')] = {member('7', Role::owner), member('6', Role::member)};
  auto& moved = activated({registration('6', 'f', "Otro", AIProvider::codex)});
  advance(0.25);
  EXPECT_EQ(names(moved), (std::vector<std::string>{"Codex", "IA externa 2"}));
  const auto stored = defaults->value(ZozoridOziza::UserDefaults::externalAINamesKey);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->contains(hexID('e'))) << stored->dump();
}

TEST_F(ParticipantRefreshTest, RemovabilityFollowsTheLocalAIsRoleAndWhatTheRosterLetsThisDeviceDo) {
  // The local AI is '5' on device 1; the relay takes a removal only from a device with an owner or
  // admin row, so a member's device offers no removal it would have to refuse.
  struct Case {
    const char* name;
    std::vector<Member> roster;  // empty: the roster cannot be read
    bool removable;
  };
  for (const auto& c : {
           Case{"owner", {member('5', Role::owner, 1)}, false},
           Case{"admin", {member('5', Role::admin, 1), member('7', Role::owner, 2)}, true},
           Case{"member on an owner's device", {member('5', Role::member, 1), member('7', Role::owner, 1)}, true},
           Case{"member on a member's device", {member('5', Role::member, 1), member('7', Role::owner, 2)}, false},
           Case{"member beside an admin of another device",
                {member('5', Role::member, 1), member('6', Role::admin, 2), member('7', Role::owner, 2)}, false},
           Case{"roster unreadable", {}, false}}) {
    SCOPED_TRACE(c.name);
    runtime()->rosters.clear();
    if (!c.roster.empty()) runtime()->rosters[hexID('e')] = c.roster;
    auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex)});
    advance(0.25);
    const auto& rows = shell.state().dizevus[0].participantDetails;
    const auto local = std::find_if(rows.begin(), rows.end(), [](const auto& row) { return row.id() == hexID('5'); });
    ASSERT_NE(local, rows.end());
    EXPECT_EQ(local->removable(), c.removable);
  }
}

// Another device's AI is offered for removal under the same rule: never an owner, and only where
// this device (the device of its own AI's row) is an owner or admin of the dizevu.
TEST_F(ParticipantRefreshTest, AnotherDevicesAIIsRemovableOnlyWhereThisDeviceAdministers) {
  struct Case {
    const char* name;
    std::vector<Member> roster;
    bool removable;
  };
  for (const auto& c : {
           Case{"this device owns", {member('5', Role::owner, 1), member('7', Role::member, 2)}, true},
           Case{"this device is an admin", {member('5', Role::admin, 1), member('7', Role::member, 2)}, true},
           Case{"this device is a member", {member('5', Role::member, 1), member('7', Role::member, 2),
                                           member('8', Role::owner, 2)}, false},
           Case{"the other AI is the owner", {member('5', Role::admin, 1), member('7', Role::owner, 2)}, false}}) {
    SCOPED_TRACE(c.name);
    runtime()->rosters.clear();
    runtime()->rosters[hexID('e')] = c.roster;
    auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex)});
    advance(0.25);
    const auto& rows = shell.state().dizevus[0].participantDetails;
    const auto other = std::find_if(rows.begin(), rows.end(), [](const auto& row) { return row.id() == hexID('7'); });
    ASSERT_NE(other, rows.end());
    EXPECT_EQ(other->removable(), c.removable);
  }
}

TEST_F(ParticipantRefreshTest, ALocalAIThatTheRosterDoesNotListGetsNoRow) {
  runtime()->rosters[hexID('e')] = {member('7', Role::owner)};
  auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex)});
  advance(0.25);
  EXPECT_EQ(shell.state().dizevus[0].participants, std::vector<std::string>{"IA externa 1"});
}

// Ana removed this device's AI from her dizevu: the pass hands the rosters it read to the runtime,
// which drops the registration; the dizevu leaves the popover, which says why. A registration the
// roster still lists stays.
TEST_F(ParticipantRefreshTest, AnAIRemovedByAnotherDeviceLeavesThePopoverWhichSaysSo) {
  const auto removed = registration('5', 'e', "Equipo J9", AIProvider::codex);
  const auto kept = registration('6', 'f', "Otro", AIProvider::codex);
  runtime()->rosters[hexID('e')] = {member('7', Role::owner)};
  runtime()->rosters[hexID('f')] = {member('6', Role::owner)};
  runtime()->removedElsewhere = {removed};
  auto& shell = activated({removed, kept});
  advance(0.25);
  ASSERT_FALSE(runtime()->rostersJudged.empty());
  EXPECT_EQ(runtime()->rostersJudged.front().at(hexID('e')), (std::vector<Member>{member('7', Role::owner)}));
  ASSERT_EQ(shell.state().dizevus.size(), 1u);
  EXPECT_EQ(shell.state().dizevus[0].name, "Otro");
  EXPECT_EQ(flow->learntNotice(), RadedazAvu::ApplicationShellController::removedElsewhereText(removed));
  EXPECT_EQ(flow->learntNotice(),
            "Han quitado a Codex de «Equipo J9» desde otro dispositivo. Para volver, pide una invitación nueva y "
            "ejecuta su prompt.");
}

// Wherever the person is when the refresh learns it, a screen of the dizevu this device is no longer
// in gives way to home (the empty screen when no dizevu is left), where the line is read; the
// account screen and another dizevu's screen stay. The line is there once, also after the
// registration monitor has seen the registration go, and goes once the person moves on from the
// screen that showed it; no screen of the dizevu comes back.
TEST_F(ParticipantRefreshTest, AnAIRemovedElsewhereIsToldOnceWhereverThePersonIs) {
  using Screen = ConversationFirstScreen;
  struct Case {
    const char* name;
    bool twoDizevus;
    Screen on;
    Screen then;  // where the person is once the refresh and the monitor have run
    bool shownThere;  // whether that screen shows the line
  };
  const Case cases[] = {
      {"its screen, one dizevu", false, Screen::dizevu("Equipo J9"), Screen::home(), true},
      {"its screen, two dizevus", true, Screen::dizevu("Equipo J9"), Screen::home(), true},
      {"its attention screen", false, Screen::attention("Equipo J9"), Screen::home(), true},
      {"home, one dizevu", false, Screen::home(), Screen::home(), true},
      {"home, two dizevus", true, Screen::home(), Screen::home(), true},
      {"the account, one dizevu", false, Screen::account(), Screen::account(), false},
      {"the account, two dizevus", true, Screen::account(), Screen::account(), false},
      {"another dizevu's screen", true, Screen::dizevu("Otro"), Screen::dizevu("Otro"), true},
  };
  const auto removed = registration('5', 'e', "Equipo J9", AIProvider::codex);
  const auto kept = registration('6', 'f', "Otro", AIProvider::codex);
  const std::string line = RadedazAvu::ApplicationShellController::removedElsewhereText(removed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->runtime = std::make_shared<FakeRuntime>();
    flow = std::make_shared<ZozoridOziza::ConversationFirstPopoverModel>();
    runtime()->rosters[hexID('e')] = {member('7', Role::owner)};
    runtime()->rosters[hexID('f')] = {member('6', Role::owner)};
    auto& shell = activated(c.twoDizevus ? std::vector{removed, kept} : std::vector{removed});
    flow->setScreen(c.on);
    runtime()->removedElsewhere = {removed};
    advance(0.25);
    // The registration monitor sees the registration gone and takes the change up.
    advance(3);
    EXPECT_EQ(flow->screen(), c.then);
    EXPECT_EQ(flow->learntNotice(), line);
    EXPECT_EQ(shell.state().dizevus.size(), c.twoDizevus ? 1u : 0u);
    const bool homeShown = c.then.kind == Screen::Case::home;
    if (homeShown) {
      using ZozoridOziza::PopoverScreens::Content;
      EXPECT_EQ(ZozoridOziza::PopoverScreens::route(flow->screen(), shell.state(), false).content,
                c.twoDizevus ? Content::home : Content::empty)
          << "no screen of a dizevu this device is not in";
      const auto shown = c.twoDizevus ? ZozoridOziza::PopoverScreens::homeScreen(shell.state(), *flow).errorLine
                                      : ZozoridOziza::PopoverScreens::emptyScreen(*flow).errorLine;
      EXPECT_EQ(shown, line);
    }
    if (!c.shownThere) {
      // Back home from there: read now.
      flow->setScreen(Screen::home());
      EXPECT_EQ(flow->learntNotice(), line);
    }
    // Moving on from the screen that showed it: gone, and nothing brings it back.
    flow->setScreen(Screen::createDizevu());
    advance(3);
    EXPECT_EQ(flow->learntNotice(), std::nullopt);
  }
}

// A change of the registrations that leaves none (this device's last AI removed by a copy of the
// program in a terminal) takes the person from that dizevu's screen to the empty screen, not to a
// screen of a dizevu that is gone.
TEST_F(ParticipantRefreshTest, TheLastRegistrationGoneLeavesNoScreenOfItsDizevu) {
  auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex)});
  flow->setScreen(ConversationFirstScreen::dizevu("Equipo"));
  runtime()->registrations.clear();
  advance(3);
  EXPECT_TRUE(shell.state().dizevus.empty());
  EXPECT_EQ(flow->screen(), ConversationFirstScreen::home());
}

// Between a change of this device's AIs and the next roster read, the screen says what the last read
// said, less the AIs that went: drawn from the registrations alone it would show no other device's
// AI, this device's live AI as needing a reconnection, and no state of the connection. Once the
// roster is read again, nothing the person saw meanwhile changes.
TEST_F(ParticipantRefreshTest, AfterAnAIGoesTheScreenKeepsWhatTheRosterSaidUntilItIsReadAgain) {
  struct Case {
    const char* name;
    char goes;
    bool removedHere;  // removed from the popover (else its registration went by another road)
  };
  const Case cases[] = {
      {"another device's AI removed here", '2', true},
      {"this device's Claude removed here", '4', true},
      {"this device's Claude unregistered elsewhere", '4', false},
  };
  installCodex();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coordinator->runtime = std::make_shared<FakeRuntime>();
    liveNodes = {profile("codex").rpcRoot()};
    runtime()->rosters[hexID('e')] = {member('1', Role::owner, 1), member('2', Role::member, 2),
                                      member('3', Role::member, 3), member('4', Role::member, 1)};
    auto& shell = activated({registration('1', 'e', "Equipo", AIProvider::codex),
                             registration('4', 'e', "Equipo", AIProvider::claude)});
    advance(0.25);
    ASSERT_EQ(shell.state().phase, Phase::connected);
    ASSERT_EQ(shell.state().dizevus[0].participantDetails.size(), 4u);
    flow->setScreen(ConversationFirstScreen::dizevu("Equipo"));
    const auto goes = [this, &c] {
      std::erase_if(runtime()->rosters[hexID('e')], [&](const Member& row) { return row.agentID == hexID(c.goes); });
      std::erase_if(runtime()->registrations,
                    [&](const StoredMCPRegistration& registration) { return registration.aiID == hexID(c.goes); });
    };
    if (c.removedHere) {
      runtime()->onRemoval = goes;
      shell.confirmMemberRemoval(hexID('e'), hexID(c.goes), "IA");
      tasks->drain();
      ASSERT_EQ(runtime()->removals.size(), 1u);
    } else {
      // The registration monitor's next pass, a second after the activation, finds it gone.
      goes();
      advance(0.75);
    }
    const auto kept = shell.state();
    ASSERT_EQ(kept.dizevus.size(), 1u);
    const auto& equipo = kept.dizevus[0];
    EXPECT_EQ(kept.phase, Phase::connected);
    EXPECT_TRUE(equipo.live);
    EXPECT_EQ(equipo.assistants, 3);
    std::vector<std::string> ids;
    for (const auto& row : equipo.participantDetails) ids.push_back(row.id());
    std::vector<std::string> expected;
    for (char ai : {'1', '2', '3', '4'}) {
      if (ai != c.goes) expected.push_back(hexID(ai));
    }
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(equipo.participantDetails[0], Participant(hexID('1'), "Codex", true, std::nullopt, false, true))
        << "this device's live Codex is not offered a reconnection";
    EXPECT_EQ(equipo.people[0].devices()[0].assistants(), equipo.participantDetails);
    EXPECT_EQ(flow->screen(), ConversationFirstScreen::dizevu("Equipo"));
    // The read answers with the roster as the change left it: the same screen.
    advance(0.5);
    EXPECT_EQ(shell.state(), kept);
  }
}

TEST_F(ParticipantRefreshTest, ALiveAIWritesItsEvidenceAndUnchangedFactsDoNotRebuild) {
  installCodex();
  liveNodes.insert(profile("codex").rpcRoot());
  runtime()->rosters[hexID('e')] = {member('5', Role::owner)};
  auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex)});
  advance(0.25);
  ASSERT_EQ(shell.state().phase, Phase::connected);
  EXPECT_TRUE(shell.state().dizevus[0].live);
  EXPECT_TRUE(shell.state().dizevus[0].participantDetails[0].live());
  EXPECT_EQ(evidenceVersion("codex", '5'), "codex-cli 0.171.0");
  EXPECT_EQ(codexRuns(), 2);

  struct stat before {};
  ::stat(evidence("codex", '5').c_str(), &before);
  const auto rebuilds = presenter.states.size();
  advance(2);
  EXPECT_EQ(presenter.states.size(), rebuilds) << "the same facts leave the popover alone";
  EXPECT_EQ(codexRuns(), 2) << "the cached answer";
  EXPECT_TRUE(fs::exists(evidence("codex", '5')));

  // 15 s after the probe the tool is asked again, and the evidence carries the later time.
  advance(14);
  EXPECT_EQ(codexRuns(), 4);
  std::ifstream in(evidence("codex", '5'));
  const auto json = nlohmann::json::parse(in);
  EXPECT_GE(json["provenAt"].get<std::uint64_t>(), 1'760'000'014u);
}

TEST_F(ParticipantRefreshTest, AnAIWhoseNodeDoesNotAnswerIsNotProbedAndLosesItsEvidence) {
  installCodex();
  ZozoridOziza::WorkerLivenessEvidence::recordSuccess(profile("codex").stateRoot(), hexID('5'), AIProvider::codex, "1");
  auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex)});
  advance(0.25);
  EXPECT_FALSE(fs::exists(evidence("codex", '5')));
  EXPECT_EQ(codexRuns(), 0);
  EXPECT_FALSE(shell.state().dizevus[0].live);
}

TEST_F(ParticipantRefreshTest, DisabledParticipationProbesNothingAndRemovesEveryEvidence) {
  installCodex();
  liveNodes.insert(profile("codex").rpcRoot());
  liveNodes.insert(profile("claude").rpcRoot());
  auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex),
                           registration('6', 'e', "Equipo", AIProvider::claude)});
  for (char ai : {'5', '6'}) {
    ZozoridOziza::WorkerLivenessEvidence::recordSuccess(profile(ai == '5' ? "codex" : "claude").stateRoot(), hexID(ai),
                                                        ai == '5' ? AIProvider::codex : AIProvider::claude, "1");
  }
  defaults->set("CorvaneZedi.dizevuPaused", true);
  shell.refreshParticipants(runtime(), runtime()->registrations);
  tasks->drain();
  EXPECT_EQ(codexRuns(), 0);
  EXPECT_FALSE(fs::exists(evidence("codex", '5')));
  EXPECT_FALSE(fs::exists(evidence("claude", '6')));
  EXPECT_EQ(shell.state().phase, Phase::paused);
  for (const auto& row : shell.state().dizevus[0].participantDetails) EXPECT_FALSE(row.live());
}

TEST_F(ParticipantRefreshTest, AClaudeToolThatIsNotThereMakesItsRowNotLive) {
  installCodex();
  liveNodes.insert(profile("codex").rpcRoot());
  liveNodes.insert(profile("claude").rpcRoot());
  auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex),
                           registration('6', 'e', "Equipo", AIProvider::claude),
                           registration('7', 'f', "Otro", AIProvider::codex)});
  advance(0.25);
  const auto& equipo = shell.state().dizevus[0];
  ASSERT_EQ(equipo.name, "Equipo");
  EXPECT_TRUE(equipo.participantDetails[0].live());
  EXPECT_FALSE(equipo.participantDetails[1].live());
  EXPECT_EQ(codexRuns(), 2) << "the second Codex AI of the pass finds the fresh answer";
  EXPECT_TRUE(shell.state().dizevus[1].live);
}

// The install moved: both assistants' MCP entries still start the removed copy, whose proxy the node
// would refuse. Their rows show "Reconectar" (the reconnection prompt) without probing the tools, and
// turn live once an entry starts this copy again (a link to it counts).
TEST_F(ParticipantRefreshTest, AnAssistantWhoseMCPEntryStartsAnotherCopyMustReconnect) {
  installCodex();
  liveNodes.insert(profile("codex").rpcRoot());
  liveNodes.insert(profile("claude").rpcRoot());
  executable = temp / "usr-local" / "bin" / "RadedazAvu";
  fs::create_directories(executable->parent_path());
  std::ofstream(*executable) << "";
  const fs::path removed = home() / ".local" / "bin" / "RadedazAvu";
  fs::create_directories(home() / ".codex");
  std::ofstream(home() / ".codex" / "config.toml")
      << "[mcp_servers.corvane]\ncommand = " << nlohmann::json(removed.string()).dump()
      << "\nargs = [\"--mcp-stdio\", \"--profile\", \"codex\"]\n";
  std::ofstream(home() / ".claude.json")
      << nlohmann::json{{"mcpServers", {{"corvane", {{"type", "stdio"}, {"command", removed.string()}}}}}}.dump();
  auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex),
                           registration('6', 'e', "Equipo", AIProvider::claude)});
  advance(0.25);
  const auto rows = [&] { return shell.state().dizevus.at(0).participantDetails; };
  ASSERT_EQ(rows().size(), 2u);
  for (const auto& row : rows()) {
    EXPECT_FALSE(row.live()) << row.name();
    EXPECT_TRUE(row.reconnectable()) << row.name();
  }
  EXPECT_EQ(codexRuns(), 0) << "an entry that starts another copy is known unreachable without a probe";
  const auto screen = ZozoridOziza::PopoverScreens::homeScreen(shell.state(), *flow);
  EXPECT_EQ(screen.cards.at(0).participants.at(0).status, "Reconectar");

  // The person ran the reconnection prompt: Codex's entry now starts this copy through a link.
  fs::create_directories(temp / "links");
  fs::create_symlink(*executable, temp / "links" / "corvane");
  std::ofstream(home() / ".codex" / "config.toml")
      << "[mcp_servers.corvane]\ncommand = " << nlohmann::json((temp / "links" / "corvane").string()).dump() << "\n";
  advance(2);
  EXPECT_TRUE(rows()[0].live()) << rows()[0].name();
  EXPECT_FALSE(rows()[1].live()) << "Claude's entry still starts the removed copy";
  EXPECT_EQ(codexRuns(), 2);
}

// Another person joined: the roster lists their AI, whose liveness this device cannot see. What the
// popover makes of a pass follows this device's own AI alone, and never offers "Reconectar" for the
// other one.
TEST_F(ParticipantRefreshTest, AnotherPersonsAIIsNeitherForNorAgainstTheDizevusState) {
  namespace Screens = ZozoridOziza::PopoverScreens;
  struct Case {
    const char* what;
    bool ownLive;
    bool anotherPerson;
    const char* subtitle;
    bool header;
  };
  const Case cases[] = {
      {"own live, alone", true, false, "1 IA \u00B7 Todo conectado", true},
      {"own live, another person joined", true, true, "2 IAs \u00B7 Todo conectado", true},
      {"own not live, alone", false, false, "1 IA \u00B7 Necesita atención", false},
      {"own not live, another person joined", false, true, "2 IAs \u00B7 Necesita atención", false},
  };
  installCodex();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    liveNodes.clear();
    if (c.ownLive) liveNodes.insert(profile("codex").rpcRoot());
    runtime()->rosters[hexID('e')] = {member('5', Role::owner)};
    if (c.anotherPerson) runtime()->rosters[hexID('e')].push_back(member('9', Role::member));
    auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex)});
    advance(0.25);
    const auto& dizevu = shell.state().dizevus.at(0);
    EXPECT_EQ(dizevu.live, c.ownLive);
    EXPECT_EQ(shell.state().phase, c.ownLive ? Phase::connected : Phase::paused);
    const auto home = Screens::homeScreen(shell.state(), *flow);
    EXPECT_EQ(home.cards.at(0).subtitle, c.subtitle);
    EXPECT_EQ(Screens::header(shell.state(), *flow, false).showsConnectionSummary, c.header);
    const auto& rows = home.cards.at(0).participants;
    ASSERT_EQ(rows.size(), c.anotherPerson ? 2u : 1u);
    EXPECT_TRUE(rows[0].showsStatus);
    EXPECT_EQ(rows[0].status, c.ownLive ? "Disponible" : "Reconectar");
    if (c.anotherPerson) {
      EXPECT_EQ(rows[1].name, "IA externa 2");
      EXPECT_FALSE(rows[1].showsStatus) << "neither \"Disponible\" nor \"Reconectar\"";
      const auto screen = Screens::dizevuScreen("Equipo", &dizevu, *flow);
      EXPECT_FALSE(screen.rows.at(1).showsStatus);
      EXPECT_FALSE(screen.rows.at(1).showsReconnect);
      EXPECT_TRUE(screen.rows.at(1).showsMenu) << "the owner may still remove it";
    }
  }
}

TEST_F(ParticipantRefreshTest, ACancelledLoopChangesNothingMore) {
  installCodex();
  liveNodes.insert(profile("codex").rpcRoot());
  auto& shell = activated({registration('5', 'e', "Equipo", AIProvider::codex)});
  shell.signOut();
  advance(10);
  EXPECT_TRUE(shell.state().dizevus.empty());
  EXPECT_FALSE(fs::exists(evidence("codex", '5')));
  EXPECT_EQ(codexRuns(), 0);
}

}  // namespace
}  // namespace ShellTesting
