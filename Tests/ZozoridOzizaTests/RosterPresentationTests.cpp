/*
 * Checks how a flat list of roster rows, one per agent, turns into the nested people, devices and
 * assistants that the shell shows. Each test builds rows from short byte ids, hands them to
 * people() with the local evidence and a name for this computer, and reads the result by position,
 * so the assertions pin order as well as names. Evidence is matched as hex text, while the ids
 * shown for people and devices are canonical Base64.
 */
#include <gtest/gtest.h>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "ZozoridOziza/RosterPresentation.hpp"

namespace {

using CorvaneRaveded::Bytes;
using CorvaneRaveded::WireRoster::Member;
using WireRole = CorvaneRaveded::WireRoster::Role;
using ZozoridOziza::LocalAIPresentationEvidence;
using ZozoridOziza::RosterPresentation::people;
using ShownRole = ZozoridOziza::ShellState::DizevuSummary::Role;

// Sets only the outer two of 16 bytes. The first byte decides the order between most ids here, and
// the last breaks ties: id(0x20, 1) sorts before id(0x20, 2).
Bytes id(std::uint8_t first, std::uint8_t last = 0) {
  Bytes bytes(16, 0);
  bytes[0] = first;
  bytes[15] = last;
  return bytes;
}

std::string hex(const Bytes& bytes) { return CorvaneRaveded::Hex::encode(bytes); }

// Member is filled by position, so the arguments must follow its field order, where the agent
// comes before the device. The two fillers and the generation are the same in each row, leaving
// user, device, agent and role as the only differences.
Member row(const Bytes& user, const Bytes& device, std::string agent, WireRole role = WireRole::member) {
  return Member{user, std::move(agent), device, Bytes(16, 7), Bytes(16, 8), 1, role};
}

// Evidence alone creates nobody: people come from roster rows, even when an entry says that an AI
// is live.
TEST(RosterPresentationTest, AnEmptyRosterShowsNobody) {
  EXPECT_TRUE(people({}, {{hex(id(1)), hex(id(9)), "ai", "Codex", true}}, "Portátil").empty());
}

TEST(RosterPresentationTest, AFixtureRosterReadsTheSameEveryTime) {
  // Three people; the current user (0x02) has two local devices and one remote one.
  const Bytes me = id(0x02);
  const Bytes alice = id(0x01);
  const Bytes carol = id(0x03);
  // Laptop and desktop differ only in the last byte, so desktop (1) comes before laptop (2)
  // although its row is last. The phone (0x10) is lower than both, yet ends up behind them because
  // it is not local.
  const Bytes laptop = id(0x20, 2);
  const Bytes desktop = id(0x20, 1);
  const Bytes phone = id(0x10);
  // The rows are out of order on purpose of the checks below: Carol is first here but last in the
  // result, and neither the admin row nor the owner row is the first of its user.
  const std::vector<Member> roster{
      row(carol, id(0x30), "zeta", WireRole::member),
      row(me, laptop, "codex-b"),
      row(alice, id(0x40), "agent", WireRole::member),
      row(me, phone, "remote-ai", WireRole::admin),
      row(me, laptop, "claude-a"),
      row(alice, id(0x40), "agent2", WireRole::owner),
      row(me, desktop, "codex-b"),
  };
  // An entry holds user, device and agent id, then the name to show and whether the AI is live. No
  // entry mentions the phone, so that device counts as remote.
  const std::vector<LocalAIPresentationEvidence> local{
      {hex(me), hex(laptop), "claude-a", "Claude", true},
      {hex(me), hex(laptop), "codex-b", "Codex", false},
      {hex(me), hex(desktop), "nobody-here", "Fantasma", true},  // no row: names nothing, still marks the device local
      {hex(me), hex(laptop), "claude-a", "Claude (último)", false},  // a later entry with the same key wins
  };
  const auto shown = people(roster, local, "Este equipo");
  // Stops the test on a wrong size, since the indexing below would otherwise read past the end.
  ASSERT_EQ(shown.size(), 3u);

  EXPECT_EQ(shown[0].name(), "You");
  EXPECT_TRUE(shown[0].isCurrentUser());
  // The phone's row alone carries admin; the other three rows of this user are plain member.
  EXPECT_EQ(shown[0].role(), ShownRole::admin);
  EXPECT_EQ(shown[0].id(), CorvaneRaveded::CanonicalBase64::encode(me));
  // Sixteen bytes make five groups of three (20 characters) plus one leftover byte (2 characters
  // and two padding signs), so 24 in all with the padding from index 22.
  EXPECT_EQ(shown[0].id().size(), 24u);
  EXPECT_EQ(shown[0].id().substr(22), "==");
  const auto& devices = shown[0].devices();
  ASSERT_EQ(devices.size(), 3u);
  // Local devices first, each in byte order, both named after this computer; then Device 3.
  EXPECT_EQ(devices[0].id(), CorvaneRaveded::CanonicalBase64::encode(desktop));
  EXPECT_EQ(devices[0].name(), "Este equipo");
  EXPECT_TRUE(devices[0].isLocal());
  EXPECT_EQ(devices[1].id(), CorvaneRaveded::CanonicalBase64::encode(laptop));
  EXPECT_EQ(devices[1].name(), "Este equipo");
  // The number is the position in the whole list, local devices included, so the only remote
  // device is 3 and not 1.
  EXPECT_EQ(devices[2].name(), "Device 3");
  EXPECT_FALSE(devices[2].isLocal());
  // Agents in ascending order of their ids, named from the evidence, else AI n.
  ASSERT_EQ(devices[1].assistants().size(), 2u);
  EXPECT_EQ(devices[1].assistants()[0].id(), "claude-a");
  EXPECT_EQ(devices[1].assistants()[0].name(), "Claude (último)");
  // The later entry replaces the liveness along with the name: true from the first entry becomes
  // false.
  EXPECT_FALSE(devices[1].assistants()[0].live());
  EXPECT_EQ(devices[1].assistants()[1].name(), "Codex");
  EXPECT_EQ(devices[0].assistants()[0].name(), "AI 1");  // the same agent id on another device has no evidence there
  EXPECT_FALSE(devices[0].assistants()[0].live());
  EXPECT_EQ(devices[2].assistants()[0].name(), "AI 1");
  // These three values hold for local and remote assistants alike, with or without evidence.
  for (const auto& device : devices) {
    for (const auto& assistant : device.assistants()) {
      EXPECT_FALSE(assistant.removable());
      EXPECT_TRUE(assistant.reconnectable());
      EXPECT_FALSE(assistant.conversation().has_value());
    }
  }

  // The current user takes position 1, so numbering of the others starts at 2. Alice (0x01)
  // precedes Carol (0x03) by id bytes.
  EXPECT_EQ(shown[1].name(), "Person 2");
  EXPECT_EQ(shown[1].id(), CorvaneRaveded::CanonicalBase64::encode(alice));
  EXPECT_EQ(shown[1].role(), ShownRole::owner);
  EXPECT_FALSE(shown[1].isCurrentUser());
  ASSERT_EQ(shown[1].devices().size(), 1u);
  EXPECT_EQ(shown[1].devices()[0].name(), "Device 1");
  ASSERT_EQ(shown[1].devices()[0].assistants().size(), 2u);
  EXPECT_EQ(shown[1].devices()[0].assistants()[1].name(), "AI 2");

  EXPECT_EQ(shown[2].name(), "Person 3");
  EXPECT_EQ(shown[2].role(), ShownRole::member);
}

// The rank is owner, admin, member, taken over all rows of a user on whichever device. In the
// second case the owner row sits in the middle, so neither the first nor the last row can decide.
TEST(RosterPresentationTest, RolesTakeTheHighestRank) {
  const Bytes user = id(1);
  EXPECT_EQ(people({row(user, id(2), "a", WireRole::member), row(user, id(2), "b", WireRole::admin)}, {}, "M")[0].role(),
            ShownRole::admin);
  EXPECT_EQ(people({row(user, id(2), "a", WireRole::member), row(user, id(3), "b", WireRole::owner),
                    row(user, id(2), "c", WireRole::admin)},
                   {}, "M")[0]
                .role(),
            ShownRole::owner);
  EXPECT_EQ(people({row(user, id(2), "a")}, {}, "M")[0].role(), ShownRole::member);
}

TEST(RosterPresentationTest, EvidenceThatIsNotLowerCaseHexMarksNothing) {
  // Both ids contain hex letters, which upper-casing changes ("ab" to "AB"); an id of digits only
  // would still match.
  const Bytes user = id(0xab);
  const Bytes device = id(0xcd);
  std::string upperUser = hex(user);
  std::string upperDevice = hex(device);
  for (auto& c : upperUser) c = static_cast<char>(std::toupper(c));
  for (auto& c : upperDevice) c = static_cast<char>(std::toupper(c));
  const auto shown = people({row(user, device, "ai")}, {{upperUser, upperDevice, "ai", "Codex", true}}, "M");
  ASSERT_EQ(shown.size(), 1u);
  // With no current user recognised, nobody is put first as "You" and the numbering starts at 1.
  EXPECT_EQ(shown[0].name(), "Person 1");
  EXPECT_FALSE(shown[0].isCurrentUser());
  EXPECT_FALSE(shown[0].devices()[0].isLocal());
  EXPECT_EQ(shown[0].devices()[0].assistants()[0].name(), "AI 1");
  EXPECT_FALSE(shown[0].devices()[0].assistants()[0].live());
}

// Equal rows are not merged. The input b, a, b becomes a, b, b, and the AI numbers are given after
// sorting, so the two equal ids get different names.
TEST(RosterPresentationTest, RepeatedRowsStayNextToEachOtherInRosterOrder) {
  const Bytes user = id(1);
  const Bytes device = id(2);
  const auto shown = people({row(user, device, "b"), row(user, device, "a"), row(user, device, "b")}, {}, "M");
  const auto& assistants = shown[0].devices()[0].assistants();
  ASSERT_EQ(assistants.size(), 3u);
  EXPECT_EQ(assistants[0].id(), "a");
  EXPECT_EQ(assistants[1].id(), "b");
  EXPECT_EQ(assistants[1].name(), "AI 2");
  EXPECT_EQ(assistants[2].id(), "b");
  EXPECT_EQ(assistants[2].name(), "AI 3");
}

// The rows arrive in descending order, so each must move. Case is not folded, which is why "Z"
// stands before "a".
TEST(RosterPresentationTest, AgentIdsOrderByScalarValues) {
  const Bytes user = id(1);
  const Bytes device = id(2);
  // "Z" (U+005A) < "a" (U+0061) < "é" (U+00E9) < "日" (U+65E5)
  const auto shown =
      people({row(user, device, "\u65e5"), row(user, device, "\u00e9"), row(user, device, "a"), row(user, device, "Z")},
             {}, "M");
  const auto& assistants = shown[0].devices()[0].assistants();
  std::vector<std::string> ids;
  for (const auto& assistant : assistants) ids.push_back(assistant.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"Z", "a", "\u00e9", "\u65e5"}));
}

TEST(RosterPresentationTest, AShorterIdSortsBeforeALongerOneWithTheSamePrefix) {
  // Fifteen bytes that are a prefix of the sixteen below. The longer id comes first in the roster,
  // so only the comparison can bring this one to the front.
  const Bytes shortUser(15, 0x05);
  Bytes longUser(16, 0x05);
  const auto shown = people({row(longUser, id(2), "a"), row(shortUser, id(2), "b")}, {}, "M");
  EXPECT_EQ(shown[0].id(), CorvaneRaveded::CanonicalBase64::encode(shortUser));
}

}  // namespace
