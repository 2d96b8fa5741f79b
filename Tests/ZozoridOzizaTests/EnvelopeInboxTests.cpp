#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZozoridOziza/EnvelopeInbox.hpp"

// What the inbox parks for one AI: its bound by count and by bytes, and what counts as one AI's.

namespace ZozoridOziza {
namespace {

using Parking = EnvelopeInbox::Parking;

constexpr const char* dizevu = "d1";
const std::optional<std::string> codex = "codex-ai";
const std::optional<std::string> claude = "claude-ai";

struct Step {
  std::string dizevuID;
  std::optional<std::string> aiID;
  std::size_t bytes;
  Parking expected;
  std::string envelopeID = {};  // a fresh id when empty
};

TEST(EnvelopeInboxParking, WhatIsParkedForOneAIStopsAtItsCountAndItsBytes) {
  // Three messages or ten bytes for one AI.
  const EnvelopeInbox::ParkingBound bound{3, 10};
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the third message parks, the fourth does not",
       {{dizevu, codex, 1, Parking::parked},
        {dizevu, codex, 1, Parking::parked},
        {dizevu, codex, 1, Parking::parked},
        {dizevu, codex, 0, Parking::full}}},
      {"bytes exactly at the bound park, one byte more does not",
       {{dizevu, codex, 4, Parking::parked},
        {dizevu, codex, 6, Parking::parked},
        {dizevu, codex, 1, Parking::full},
        {dizevu, codex, 0, Parking::parked}}},
      {"one message larger than the bound never parks",
       {{dizevu, codex, 11, Parking::full}, {dizevu, codex, 10, Parking::parked}}},
      {"a size that would overflow a sum is past the bound",
       {{dizevu, codex, 5, Parking::parked},
        {dizevu, codex, std::numeric_limits<std::size_t>::max(), Parking::full},
        {dizevu, codex, 5, Parking::parked}}},
      {"another AI, another dizevu and packages naming no AI each have their own bound",
       {{dizevu, codex, 10, Parking::parked},
        {dizevu, claude, 10, Parking::parked},
        {dizevu, std::nullopt, 10, Parking::parked},
        {"d2", codex, 10, Parking::parked},
        {dizevu, codex, 1, Parking::full},
        {dizevu, std::nullopt, 1, Parking::full}}},
      {"an envelope parked before is not counted twice",
       {{dizevu, codex, 6, Parking::parked, "e1"},
        {dizevu, codex, 6, Parking::parkedBefore, "e1"},
        {dizevu, codex, 4, Parking::parked}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvelopeInbox inbox;
    int next = 0;
    for (const Step& step : c.steps) {
      const std::string id = step.envelopeID.empty() ? "fresh-" + std::to_string(++next) : step.envelopeID;
      EXPECT_EQ(inbox.park({step.dizevuID, "m-" + id, id, step.aiID, step.bytes}, bound), step.expected)
          << id << " of " << step.bytes << " bytes";
      // Nothing is remembered of an envelope turned away.
      EXPECT_EQ(inbox.parked(id), step.expected != Parking::full) << id;
    }
  }
}

TEST(EnvelopeInboxParking, AnEnvelopeForgottenGivesItsPlaceBack) {
  EnvelopeInbox inbox;
  const EnvelopeInbox::ParkingBound bound{1, 10};
  ASSERT_EQ(inbox.park({dizevu, "m1", "e1", codex, 10}, bound), Parking::parked);
  EXPECT_EQ(inbox.park({dizevu, "m2", "e2", codex, 1}, bound), Parking::full);
  inbox.forgetParked("e1");
  EXPECT_EQ(inbox.park({dizevu, "m2", "e2", codex, 10}, bound), Parking::parked);
}

TEST(EnvelopeInboxParking, TheDefaultBoundIsAHundredMessagesOrTwoMebibytes) {
  EnvelopeInbox inbox;
  for (int n = 1; n <= 100; ++n) {
    ASSERT_EQ(inbox.park({dizevu, "m" + std::to_string(n), "e" + std::to_string(n), codex, 1}),
              Parking::parked)
        << n;
  }
  EXPECT_EQ(inbox.park({dizevu, "m101", "e101", codex, 1}), Parking::full);
  EXPECT_EQ(inbox.park({dizevu, "b1", "b1", claude, 2 * 1024 * 1024}), Parking::parked);
  EXPECT_EQ(inbox.park({dizevu, "b2", "b2", claude, 0}), Parking::parked);
  EXPECT_EQ(inbox.park({dizevu, "b3", "b3", claude, 1}), Parking::full);
}

// Two loops park for one AI at once: the check and the parking are one step, so never more than the
// bound are parked.
TEST(EnvelopeInboxParking, ConcurrencyOfTwoParkersNeverTakesAnAIPastItsBound) {
  EnvelopeInbox inbox;
  const EnvelopeInbox::ParkingBound bound{50, 1000};
  std::vector<std::thread> parkers;
  for (int parker = 0; parker < 4; ++parker) {
    parkers.emplace_back([&inbox, bound, parker] {
      for (int n = 0; n < 40; ++n) {
        const std::string id = std::to_string(parker) + "-" + std::to_string(n);
        (void)inbox.park({dizevu, "m" + id, id, codex, 1}, bound);
      }
    });
  }
  for (auto& parker : parkers) parker.join();
  EXPECT_EQ(inbox.parkedEnvelopes().size(), 50u);
}

TEST(EnvelopeInboxParking, EnvelopesTurnedAwayAreCountedByAI) {
  EnvelopeInbox inbox;
  EXPECT_EQ(inbox.turnedAway(dizevu, codex), 0u);
  inbox.noteTurnedAway(dizevu, codex);
  inbox.noteTurnedAway(dizevu, codex);
  inbox.noteTurnedAway(dizevu, std::nullopt);
  EXPECT_EQ(inbox.turnedAway(dizevu, codex), 2u);
  EXPECT_EQ(inbox.turnedAway(dizevu, std::nullopt), 1u);
  EXPECT_EQ(inbox.turnedAway(dizevu, claude), 0u);
  EXPECT_EQ(inbox.turnedAway("d2", codex), 0u);
}

}  // namespace
}  // namespace ZozoridOziza
