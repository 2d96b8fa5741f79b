/*
 * Checks the value types behind the shell's display: a state holds dizevus, which hold people,
 * their devices and the assistants on them. Small builders make these values, and the tests read
 * what is derived from them: ids that fall back to names, counts, the local assistants, and a copy
 * with some AIs taken out. Equality is tested as well, since other assertions here compare whole
 * values.
 */
#include <gtest/gtest.h>

#include "ZozoridOziza/ShellState.hpp"

namespace {

using ZozoridOziza::ShellState;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;
using Device = Dizevu::DeviceSummary;
using Person = Dizevu::PersonSummary;
using Role = Dizevu::Role;

// Has no conversation and is both removable and reconnectable; tests that need other values call
// the constructor themselves.
Participant shellAI(std::string id, std::string name = "Codex", bool live = true) {
  return Participant(std::move(id), std::move(name), live, std::nullopt, true, true);
}

// Passes no id, so the name serves as the id, and leaves the live and muted flags false. People
// come before details here, the reverse of the constructor's order.
Dizevu dizevu(std::string name, std::int64_t assistants, std::vector<Person> people = {},
              std::vector<Participant> details = {}) {
  return Dizevu(std::nullopt, std::move(name), assistants, false, false, {}, std::move(details), std::move(people));
}

// Marks each person as the current user, whatever the name, so tests about other people must build
// them directly.
Person person(std::vector<Device> devices, std::string name = "You") {
  return Person(std::nullopt, std::move(name), Role::member, true, std::move(devices));
}

// Two dizevus with the same name and no id share an id, even though their stored counts differ (0
// and 3).
TEST(ShellStateTest, AnAbsentIdStandsForTheName) {
  const Dizevu first = dizevu("Equipo", 0);
  const Dizevu second = dizevu("Equipo", 3);
  EXPECT_EQ(first.id, "Equipo");
  EXPECT_EQ(first.id, second.id);
  EXPECT_EQ(Participant(std::nullopt, "Claude", false, std::nullopt, false, true).id(), "Claude");
  EXPECT_EQ(Device(std::nullopt, "Portátil", true, {}).id(), "Portátil");
  EXPECT_EQ(Person(std::nullopt, "Ana", Role::owner, false, {}).id(), "Ana");
  EXPECT_EQ(Dizevu("abc", "Equipo", 0, false, false, {}, {}, {}).id, "abc");
}

// The assistant count is the number of distinct ids over all devices, and the stored number is
// used only when no device lists an assistant. Without people, the people count is 1 if assistants
// are stored and 0 if none are.
TEST(ShellStateTest, DerivedCounts) {
  struct Case {
    const char* what;
    Dizevu dizevu;
    std::int64_t assistantCount;
    std::int64_t peopleCount;
  };
  // In the third case the stored 9 is ignored because "x" is listed, and its two appearances count
  // as 1. In the fourth no device lists anything, so the stored 4 stands. The last case spells the
  // same "é" once as a single code point and once as "e" plus a combining accent.
  const Case cases[] = {
      {"no people, three stored", dizevu("a", 3), 3, 1},
      {"no people, none stored", dizevu("b", 0), 0, 0},
      {"one AI listed on two devices counts once",
       dizevu("c", 9, {person({Device("d1", "Uno", true, {shellAI("x")}), Device("d2", "Dos", false, {shellAI("x")})})}), 1, 1},
      {"devices without assistants fall back to the stored count",
       dizevu("d", 4, {person({Device("d1", "Uno", true, {})}), person({}, "Ana")}), 4, 2},
      {"different ids with equal names count twice",
       dizevu("e", 0, {person({Device("d1", "Uno", true, {shellAI("x", "Codex"), shellAI("y", "Codex")})})}), 2, 1},
      {"canonically equal ids are one id",
       dizevu("f", 0, {person({Device("d1", "Uno", true, {shellAI("caf\u00e9"), shellAI("cafe\u0301")})})}), 1, 1},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as all of them share the two checks below.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.dizevu.assistantCount(), c.assistantCount);
    EXPECT_EQ(c.dizevu.peopleCount(), c.peopleCount);
  }
}

// There are two sources: the assistants of local devices if there is a local device, otherwise the
// participant details.
TEST(ShellStateTest, LocalAssistantsOfADizevu) {
  const auto details = std::vector<Participant>{shellAI("remote", "Remota"), shellAI("local", "Local")};
  // No local device: every participant detail, unfiltered.
  EXPECT_EQ(dizevu("a", 2, {person({Device("d", "Otro", false, {shellAI("r")})})}, details).localAssistants(), details);
  // Local devices in order, duplicates kept.
  const Dizevu withLocal = dizevu("b", 0,
                                  {person({Device("d1", "Uno", true, {shellAI("x"), shellAI("y")}), Device("d2", "Dos", false, {shellAI("z")})}),
                                   person({Device("d3", "Tres", true, {shellAI("x")})}, "Ana")},
                                  details);
  // The result is d1's x and y, then x again from Ana's d3. Device d2 is not local, so z is left
  // out, and nothing is taken from the details.
  const auto local = withLocal.localAssistants();
  ASSERT_EQ(local.size(), 3u);
  EXPECT_EQ(local[0].id(), "x");
  EXPECT_EQ(local[1].id(), "y");
  EXPECT_EQ(local[2].id(), "x");
}

// An AI taken out of a dizevu leaves every list that shows it (the rows, their names beside them,
// the devices of its people); the count and the liveness follow, and the rest stays as read. An id
// the dizevu does not list changes nothing.
TEST(ShellStateTest, ADizevuWithoutAnAI) {
  // The three names run parallel to the three detail rows, which lets a name be removed together
  // with its row. Only "a" is live, so liveness hangs on that one AI.
  const Dizevu read("e", "Equipo", 3, true, true, {"Codex", "Claude", "IA externa 3"},
                    {shellAI("a"), shellAI("b", "Claude", false), shellAI("c", "IA externa 3", false)},
                    {person({Device("d1", "Uno", true, {shellAI("a"), shellAI("b", "Claude", false)}),
                             Device("d2", "Dos", false, {shellAI("c", "IA externa 3", false)})})});
  // Returns a changed copy; the source value is used again for the cases below.
  const Dizevu withoutC = read.without({"c"});
  EXPECT_EQ(withoutC.assistants, 2);
  EXPECT_EQ(withoutC.participants, (std::vector<std::string>{"Codex", "Claude"}));
  ASSERT_EQ(withoutC.participantDetails.size(), 2u);
  EXPECT_EQ(withoutC.participantDetails[1], shellAI("b", "Claude", false));
  EXPECT_TRUE(withoutC.live);
  EXPECT_TRUE(withoutC.muted);
  // The device stays in the list with no assistants left, rather than disappearing with its last
  // AI.
  EXPECT_EQ(withoutC.people[0].devices()[1].assistants(), std::vector<Participant>{});
  // Counted from the devices, where a and b remain; it agrees with the stored number, 3 less 1.
  EXPECT_EQ(withoutC.assistantCount(), 2);
  // The only live AI gone: the dizevu is no longer live.
  const Dizevu withoutA = read.without({"a"});
  // The remaining b and c are both not live.
  EXPECT_FALSE(withoutA.live);
  EXPECT_EQ(withoutA.participants, (std::vector<std::string>{"Claude", "IA externa 3"}));
  EXPECT_EQ(read.without({"zz"}), read);
  EXPECT_EQ(read.without({}), read);
  // Names that do not run beside the rows stay as they are.
  const Dizevu summary("f", "Pruebas", 1, true, false, {"Codex"}, {}, {});
  EXPECT_EQ(summary.without({"a"}), summary);
}

// Across dizevus an id appears once, unlike within a single dizevu, where duplicates are kept. The
// first occurrence supplies the name and liveness, so x stays "Primera" and live although the
// second dizevu says otherwise.
TEST(ShellStateTest, LocalAssistantsOfTheStateKeepTheFirstOfEachId) {
  const ShellState state(true, ShellState::Phase::connected,
                         {dizevu("a", 0, {person({Device("d", "Uno", true, {shellAI("x", "Primera", true)})})}),
                          dizevu("b", 0, {person({Device("d", "Uno", true, {shellAI("x", "Segunda", false), shellAI("y")})})})},
                         "Corvane Zedi", "This computer");
  const auto local = state.localAssistants();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].name(), "Primera");
  EXPECT_TRUE(local[0].live());
  EXPECT_EQ(local[1].id(), "y");
  EXPECT_TRUE(ShellState(false, ShellState::Phase::empty, {}, "Corvane Zedi", "This computer").localAssistants().empty());
}

TEST(ShellStateTest, EqualityComparesEveryField) {
  // Varies one flag of a participant deep inside the state, so a difference there has to reach the
  // outermost comparison.
  const auto make = [](bool reconnectable) {
    return ShellState(true, ShellState::Phase::loading,
                      {Dizevu("1", "Uno", 1, false, false, {"Codex"},
                              {Participant("a", "Codex", false, std::nullopt, false, reconnectable)}, {})},
                      "Corvane Zedi", "This computer");
  };
  EXPECT_EQ(make(true), make(true));
  EXPECT_NE(make(true), make(false));

  // The same two dizevus in another order make a different state.
  const ShellState ordered(true, ShellState::Phase::loading, {dizevu("a", 1), dizevu("b", 1)}, "Corvane Zedi", "M");
  const ShellState reversed(true, ShellState::Phase::loading, {dizevu("b", 1), dizevu("a", 1)}, "Corvane Zedi", "M");
  EXPECT_NE(ordered, reversed);

  // Texts compare as people read them: a precomposed and a decomposed "é" are the same name.
  EXPECT_EQ(ShellState(true, ShellState::Phase::empty, {}, "Corvane", "Caf\u00e9"),
            ShellState(true, ShellState::Phase::empty, {}, "Corvane", "Cafe\u0301"));
  // A conversation that is present differs from one that is absent, with all else equal.
  EXPECT_NE(Participant("a", "A", true, std::string("c1"), false, true),
            Participant("a", "A", true, std::nullopt, false, true));
  EXPECT_NE(ShellState(true, ShellState::Phase::empty, {}, "Corvane", "M"),
            ShellState(true, ShellState::Phase::paused, {}, "Corvane", "M"));
}

// The match is exact and case-sensitive: "Owner" is a role, while "owner" and the empty text give
// no value instead of a default.
TEST(ShellStateTest, RolesByRawText) {
  EXPECT_EQ(ZozoridOziza::roleFromRawValue("Owner"), Role::owner);
  EXPECT_EQ(ZozoridOziza::roleFromRawValue("Admin"), Role::admin);
  EXPECT_EQ(ZozoridOziza::roleFromRawValue("Member"), Role::member);
  EXPECT_EQ(ZozoridOziza::roleFromRawValue("owner"), std::nullopt);
  EXPECT_EQ(ZozoridOziza::roleFromRawValue(""), std::nullopt);
  EXPECT_EQ(ZozoridOziza::allRoles(), (std::vector<Role>{Role::owner, Role::admin, Role::member}));
  // Each listed role must survive the trip to text and back, so both conversions have to agree
  // when a role is added.
  for (const auto role : ZozoridOziza::allRoles()) {
    EXPECT_EQ(ZozoridOziza::roleFromRawValue(ZozoridOziza::rawValue(role)), role);
  }
}

}  // namespace
