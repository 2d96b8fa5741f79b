/*
 * Checks the rules behind the management window: how a ceiling limits the autonomy default, when
 * preference writes are announced and reported, and what the presentation functions derive from a
 * shell state. makeModel builds a model whose callbacks append to a Recorder, so a test drives the
 * model and then reads what got out. Most presentation tests pass fixture values straight to the
 * MP functions; the removal tests need a model, because the answer depends on its state and on the
 * actions it was given.
 */
#include "ZozoridOziza/ManagementWindow.hpp"

#include <gtest/gtest.h>

#include "FlowStateFixtures.hpp"

namespace ZozoridOziza {
namespace {

using namespace Testing;
using Level = AutonomyLevel;
using Phase = ShellState::Phase;
namespace MP = ManagementPresentation;

// Holds what the callbacks reported, in call order. They capture it by reference, so it has to be
// declared before the model and outlive it.
struct Recorder {
  std::vector<DizevuLocalPreferences> changes;
  std::vector<std::string> deleted, left;
};

// Passing false for withDelete or withLeave hands over an empty NamedAction instead of a recording
// one, which lets the removal tests see the offer change when an action is unavailable.
std::unique_ptr<ManagementWindowModel> makeModel(Recorder& r, ShellState s, DizevuLocalPreferences p,
                                                 bool withDelete = true, bool withLeave = true) {
  return std::make_unique<ManagementWindowModel>(
      std::move(s), ManagementDestination::settings(), p,
      [&r](const DizevuLocalPreferences& value) { r.changes.push_back(value); }, nullptr, nullptr, nullptr,
      withDelete ? ManagementWindowModel::NamedAction([&r](const std::string& n) { r.deleted.push_back(n); })
                 : ManagementWindowModel::NamedAction{},
      withLeave ? ManagementWindowModel::NamedAction([&r](const std::string& n) { r.left.push_back(n); })
                : ManagementWindowModel::NamedAction{});
}

// Both switches start off. The fallback is a request, not a guarantee: prefs(suggest,
// actWithinLimits) ends up with suggest as its default, because construction applies the ceiling.
DizevuLocalPreferences prefs(Level ceiling, Level fallback) { return {false, false, ceiling, fallback}; }

// Raw values run from 0 for ask to 2 for actWithinLimits. The values just outside, -1 and 3, give
// no level instead of being clamped to the nearest one.
TEST(ManagementWindowModelTest, AutonomyLevels) {
  EXPECT_EQ(allAutonomyLevels(), (std::vector<Level>{Level::ask, Level::suggest, Level::actWithinLimits}));
  EXPECT_EQ(label(Level::ask), "Ask every time");
  EXPECT_EQ(label(Level::suggest), "Suggest, then ask");
  EXPECT_EQ(label(Level::actWithinLimits), "Act within limits");
  EXPECT_EQ(rawValue(Level::actWithinLimits), 2);
  EXPECT_EQ(autonomyLevelFromRawValue(2), Level::actWithinLimits);
  EXPECT_EQ(autonomyLevelFromRawValue(0), Level::ask);
  EXPECT_EQ(autonomyLevelFromRawValue(3), std::nullopt);
  EXPECT_EQ(autonomyLevelFromRawValue(-1), std::nullopt);
}

// Construction and setCeiling both apply the limit. Lowering the ceiling to ask drags the default
// from suggest to ask, and raising it again leaves ask in place, since the earlier choice is not
// remembered.
TEST(ManagementWindowModelTest, PreferencesKeepTheDefaultAtOrBelowTheCeiling) {
  EXPECT_EQ(prefs(Level::suggest, Level::actWithinLimits).autonomyDefault, Level::suggest);
  EXPECT_EQ(prefs(Level::actWithinLimits, Level::suggest).autonomyDefault, Level::suggest);
  DizevuLocalPreferences p = prefs(Level::actWithinLimits, Level::suggest);
  p.setCeiling(Level::ask);
  EXPECT_EQ(p, prefs(Level::ask, Level::ask));
  p.setCeiling(Level::actWithinLimits);
  EXPECT_EQ(p.autonomyDefault, Level::ask);
}

TEST(ManagementWindowModelTest, AutonomyRules) {
  // Lowering the ceiling pulls the default down in one change.
  Recorder r;
  auto model = makeModel(r, state(true, Phase::empty, {}), prefs(Level::actWithinLimits, Level::suggest));
  int announced = 0;
  model->objectWillChange().subscribe([&] { ++announced; });
  model->setAutonomyCeiling(Level::ask);
  EXPECT_EQ(r.changes, std::vector<DizevuLocalPreferences>{prefs(Level::ask, Level::ask)});
  EXPECT_EQ(announced, 1);
  // Raising it never raises the default.
  model->setAutonomyCeiling(Level::actWithinLimits);
  EXPECT_EQ(model->preferences(), prefs(Level::actWithinLimits, Level::ask));
  // A default above the ceiling is refused silently.
  model->setAutonomyCeiling(Level::ask);
  // Emptying the recorder and the counter isolates the refused write, so anything found afterwards
  // must come from setAutonomyDefault.
  r.changes.clear();
  announced = 0;
  model->setAutonomyDefault(Level::suggest);
  EXPECT_TRUE(r.changes.empty());
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(model->preferences(), prefs(Level::ask, Level::ask));
  // "ask" is accepted under every ceiling; a default equal to the ceiling is accepted.
  for (const Level ceiling : allAutonomyLevels()) {
    // Under the ceiling ask, both writes carry the value already held, yet two entries are still
    // expected, the same number as for the other ceilings.
    Recorder each;
    auto m = makeModel(each, state(true, Phase::empty, {}), prefs(ceiling, ceiling));
    m->setAutonomyDefault(Level::ask);
    m->setAutonomyDefault(ceiling);
    EXPECT_EQ(each.changes, (std::vector<DizevuLocalPreferences>{prefs(ceiling, Level::ask), prefs(ceiling, ceiling)}));
  }
}

// The subscriber reads the model during each announcement and so gets the old value: false at the
// first write, true at the second, and still true at the third, which changes muting and not the
// pause.
TEST(ManagementWindowModelTest, EverySwitchWriteIsReportedEvenWithoutChange) {
  Recorder r;
  auto model = makeModel(r, state(true, Phase::empty, {}), prefs(Level::suggest, Level::ask));
  std::vector<bool> seenBefore;
  model->objectWillChange().subscribe([&] { seenBefore.push_back(model->preferences().paused); });
  model->setPaused(true);
  model->setPaused(true);
  model->setNotificationsMuted(true);
  ASSERT_EQ(r.changes.size(), 3u);
  EXPECT_TRUE(r.changes[0].paused);
  EXPECT_TRUE(r.changes[1].paused);
  EXPECT_TRUE(r.changes[2].notificationsMuted);
  EXPECT_EQ(seenBefore, (std::vector<bool>{false, true, true}));  // announced before the write
}

// Names are case-sensitive but compared by canonical equivalence: the single code point C3 A9
// equals a plain e followed by the combining accent CC 81. A dizevu with an empty name is still a
// dizevu destination and equals neither fixed one.
TEST(ManagementWindowModelTest, DestinationsCompareByCaseAndName) {
  using D = ManagementDestination;
  EXPECT_EQ(D::dizevu("Atlas"), D::dizevu("Atlas"));
  EXPECT_NE(D::dizevu("Atlas"), D::dizevu("atlas"));
  EXPECT_EQ(D::dizevu("Caf\xC3\xA9"), D::dizevu("Cafe\xCC\x81"));
  EXPECT_NE(D::dizevu("Atlas"), D::settings());
  EXPECT_NE(D::dizevu(""), D::connectAI());
  EXPECT_EQ(D::settings(), D::settings());
  EXPECT_NE(D::settings(), D::connectAI());
}

TEST(ManagementPresentationTest, PeopleAndAssistantsFallBackOnDetailsAndNames) {
  const std::string mac = "Studio";
  // Names only: one "You", owner, on this device.
  const auto names = dizevu("N", 0, false, {"Atlas", "Birch"});
  // With no people listed, the names alone are turned into one made-up person with one device,
  // called after the host name passed in. Both AIs hang under that device, which is why two
  // assistants are found below.
  const auto people = MP::displayPeople(names, mac);
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0], Person("You", "You", Role::owner, true,
                              {Device(mac, mac, true,
                                      {Participant("Atlas", "Atlas", false, std::nullopt, false, true),
                                       Participant("Birch", "Birch", false, std::nullopt, false, true)})}));
  EXPECT_EQ(MP::displayAssistants(names, mac).size(), 2u);
  EXPECT_EQ(MP::currentRole(names, mac), Role::owner);

  // Nothing at all: nobody, no AIs, member.
  const auto bare = dizevu("B", 4);
  // The count of 4 plays no part here: without names, details or people there is nothing to build
  // a row from.
  EXPECT_TRUE(MP::displayPeople(bare, mac).empty());
  EXPECT_TRUE(MP::displayAssistants(bare, mac).empty());
  EXPECT_EQ(MP::currentRole(bare, mac), Role::member);

  // People whose devices hold no AI: the rows come from the details.
  const auto emptyDevices = dizevu("E", 0, true, {"x"}, {ai("detail")},
                                    {person("Mara", Role::admin, true, {device("Laptop", true, {})})});
  // Mara is enough to settle the role but not the rows. Her device holds no AI, so the list falls
  // back to the details, which take precedence over the plain name x.
  EXPECT_EQ(MP::displayAssistants(emptyDevices, mac), std::vector<Participant>{ai("detail")});
  EXPECT_EQ(MP::currentRole(emptyDevices, mac), Role::admin);

  // People with AIs win over everything.
  const auto full = dizevu("F", 0, true, {"x"}, {ai("detail")},
                            {person("Other", Role::owner, false, {device("D", false, {ai("o", true, "1")})}),
                             person("Me", Role::member, true, {device("M", true, {ai("m", true, "2")})})});
  // AIs are gathered over all people in their order, whoever owns the device. The role comes from
  // the person flagged as the viewer, so it is member although the owner is listed first.
  EXPECT_EQ(MP::displayAssistants(full, mac), (std::vector<Participant>{ai("o", true, "1"), ai("m", true, "2")}));
  EXPECT_EQ(MP::currentRole(full, mac), Role::member);
}

TEST(ManagementPresentationTest, ConnectedClientsLookupAndCountLine) {
  const auto withCodex = state(true, Phase::connected,
                               {dizevu("A", 0, true, {}, {},
                                       {person("You", Role::owner, true, {device("Mac", true, {ai("Codex")})})})});
  EXPECT_TRUE(MP::isClientConnected(withCodex, "Codex"));
  EXPECT_FALSE(MP::isClientConnected(withCodex, "Claude"));
  const auto lowerCase = state(true, Phase::connected,
                               {dizevu("A", 0, true, {}, {},
                                       {person("You", Role::owner, true, {device("Mac", true, {ai("codex")})})})});
  // The label match is exact in letter case.
  EXPECT_FALSE(MP::isClientConnected(lowerCase, "Codex"));
  EXPECT_EQ(MP::clientLabels(), (std::vector<std::string>{"Codex", "Claude"}));

  // Names need not be unique in a state. The counts 1 and 2 tell the twins apart, so the look-up
  // can be seen to return the first, while namesOneDizevu reports the ambiguity.
  const auto twins = state(true, Phase::connected, {dizevu("Twin", 1), dizevu("Twin", 2), dizevu("Solo", 0)});
  ASSERT_NE(MP::shownDizevu(twins, "Twin"), nullptr);
  EXPECT_EQ(MP::shownDizevu(twins, "Twin")->assistants, 1);  // the first of the two
  EXPECT_EQ(MP::shownDizevu(twins, "twin"), nullptr);
  EXPECT_EQ(MP::shownDizevu(twins, "Gone"), nullptr);
  EXPECT_FALSE(MP::namesOneDizevu(twins, "Twin"));
  EXPECT_TRUE(MP::namesOneDizevu(twins, "Solo"));

  EXPECT_EQ(MP::aiCountLine(dizevu("A", 1)), "1 AI");
  EXPECT_EQ(MP::aiCountLine(dizevu("A", 0)), "0 AIs");
  EXPECT_EQ(MP::aiCountLine(dizevu("A", 2)), "2 AIs");
}

// The offer depends on the viewer's role and the available actions. An owner without a delete
// action is offered leaving instead, the member is offered leaving even where deletion is
// available, and with no fitting action the result equals a default Removal.
TEST(ManagementPresentationTest, RemovalByRoleAndCallbacks) {
  using K = MP::Removal::Kind;
  const auto owned = dizevu("Atlas", 0, false, {"a", "b"});  // counts its viewer as owner
  const auto member = dizevu("Guest", 0, false, {}, {},
                             {person("Me", Role::member, true, {device("M", true, {ai("m")})})});
  struct Case {
    const char* name;
    Dizevu dizevu;
    bool withDelete, withLeave;
    MP::Removal expected;
  };
  const std::vector<Case> cases{
      {"owner with delete", owned, true, true, {K::deleteDizevu, "Delete Atlas\u2026", true}},
      {"owner without delete", owned, false, true, {K::leaveDizevu, "Leave Atlas\u2026", true}},
      {"owner with neither", owned, false, false, {}},
      {"member", member, true, true, {K::leaveDizevu, "Leave Guest\u2026", true}},
      {"member without leave", member, true, false, {}},
  };
  for (const Case& c : cases) {
    Recorder r;
    auto model = makeModel(r, state(true, Phase::connected, {c.dizevu}), prefs(Level::ask, Level::ask), c.withDelete,
                           c.withLeave);
    EXPECT_EQ(MP::removal(*model, c.dizevu), c.expected) << c.name;
  }
}

// An action receives just a name, so a shared name cannot say which dizevu is meant. The kind is
// still reported, but disabled, and performRemoval returns false without calling either action.
TEST(ManagementPresentationTest, ARemovalAddressedByASharedNameIsRefused) {
  Recorder r;
  const auto twin = dizevu("Twin", 0, false, {"a"});
  auto model = makeModel(r, state(true, Phase::connected, {twin, dizevu("Twin", 0, false, {"b"}), dizevu("Solo", 0, false, {"c"})}),
                         prefs(Level::ask, Level::ask));
  const auto shown = MP::removal(*model, twin);
  EXPECT_EQ(shown.kind, MP::Removal::Kind::deleteDizevu);
  EXPECT_FALSE(shown.enabled);
  EXPECT_FALSE(MP::performRemoval(*model, MP::Removal::Kind::deleteDizevu, "Twin"));
  EXPECT_FALSE(MP::performRemoval(*model, MP::Removal::Kind::leaveDizevu, "Twin"));
  EXPECT_TRUE(r.deleted.empty());
  EXPECT_TRUE(r.left.empty());
  EXPECT_TRUE(MP::performRemoval(*model, MP::Removal::Kind::deleteDizevu, "Solo"));
  EXPECT_EQ(r.deleted, std::vector<std::string>{"Solo"});
  // Once the other twin is gone, the name says which dizevu it means.
  model->setState(state(true, Phase::connected, {twin}));
  EXPECT_TRUE(MP::removal(*model, twin).enabled);
  // The viewer counts as owner of Twin and would be offered deletion, yet leaving goes through:
  // the kind passed in selects the action.
  EXPECT_TRUE(MP::performRemoval(*model, MP::Removal::Kind::leaveDizevu, "Twin"));
  EXPECT_EQ(r.left, std::vector<std::string>{"Twin"});
  // A dizevu no longer in the state is not removed either.
  EXPECT_FALSE(MP::performRemoval(*model, MP::Removal::Kind::deleteDizevu, "Solo"));
}

}  // namespace
}  // namespace ZozoridOziza
