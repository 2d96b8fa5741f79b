#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
      // Arrived in the order of the steps.
      const EnvelopeInbox::Arrival arrival{static_cast<std::uint64_t>(next), 0, {}};
      std::vector<EnvelopeInbox::ParkedEnvelope> displaced;
      EXPECT_EQ(inbox.park({step.dizevuID, "m-" + id, id, step.aiID, step.bytes, arrival}, bound, displaced),
                step.expected)
          << id << " of " << step.bytes << " bytes";
      EXPECT_TRUE(displaced.empty()) << id;
      // Nothing is remembered of an envelope turned away.
      EXPECT_EQ(inbox.parked(id), step.expected != Parking::full) << id;
    }
  }
}

TEST(EnvelopeInboxParking, AnEnvelopeForgottenGivesItsPlaceBack) {
  EnvelopeInbox inbox;
  const EnvelopeInbox::ParkingBound bound{1, 10};
  std::vector<EnvelopeInbox::ParkedEnvelope> displaced;
  ASSERT_EQ(inbox.park({dizevu, "m1", "e1", codex, 10}, bound, displaced), Parking::parked);
  EXPECT_EQ(inbox.park({dizevu, "m2", "e2", codex, 1}, bound, displaced), Parking::full);
  inbox.forgetParked("e1");
  EXPECT_EQ(inbox.park({dizevu, "m2", "e2", codex, 10}, bound, displaced), Parking::parked);
  EXPECT_TRUE(displaced.empty());
}

TEST(EnvelopeInboxParking, TheDefaultBoundIsAHundredMessagesOrTwoMebibytes) {
  EnvelopeInbox inbox;
  std::vector<EnvelopeInbox::ParkedEnvelope> displaced;
  for (int n = 1; n <= 100; ++n) {
    ASSERT_EQ(inbox.park({dizevu, "m" + std::to_string(n), "e" + std::to_string(n), codex, 1}, displaced),
              Parking::parked)
        << n;
  }
  EXPECT_EQ(inbox.park({dizevu, "m101", "e101", codex, 1}, displaced), Parking::full);
  EXPECT_EQ(inbox.park({dizevu, "b1", "b1", claude, 2 * 1024 * 1024}, displaced), Parking::parked);
  EXPECT_EQ(inbox.park({dizevu, "b2", "b2", claude, 0}, displaced), Parking::parked);
  EXPECT_EQ(inbox.park({dizevu, "b3", "b3", claude, 1}, displaced), Parking::full);
  EXPECT_TRUE(displaced.empty());
}

// What is parked at the bound is what arrived first, in whatever order the envelopes are parked: one
// that arrived before some of those parked takes the places of the latest of them, as many as it
// needs by count and by bytes, and those are forgotten as parked and given back. Two messages or ten
// bytes for one AI; the arrivals are the order of each envelope's number.
TEST(EnvelopeInboxParking, AnEarlierArrivalTakesThePlacesOfTheLatestParked) {
  const EnvelopeInbox::ParkingBound bound{2, 10};
  struct Park {
    std::uint64_t arrival;  // also its id
    std::size_t bytes;
    Parking expected;
    std::vector<std::uint64_t> displaced;
  };
  struct Case {
    const char* name;
    std::vector<Park> parks;
    std::vector<std::uint64_t> parkedAtTheEnd;
  };
  const Case cases[] = {
      {"in arrival order, the latest is turned away",
       {{1, 1, Parking::parked, {}}, {2, 1, Parking::parked, {}}, {3, 1, Parking::full, {}}},
       {1, 2}},
      {"an earlier one parked after takes the latest one's place",
       {{2, 1, Parking::parked, {}}, {3, 1, Parking::parked, {}}, {1, 1, Parking::parked, {3}}},
       {1, 2}},
      {"one between them takes the latest one's place, not the earlier one's",
       {{1, 1, Parking::parked, {}}, {3, 1, Parking::parked, {}}, {2, 1, Parking::parked, {3}}},
       {1, 2}},
      {"by bytes, as many of the latest as it needs, latest first",
       {{2, 3, Parking::parked, {}}, {3, 3, Parking::parked, {}}, {1, 7, Parking::parked, {3}}},
       {1, 2}},
      {"by bytes, the places of every later one",
       {{2, 4, Parking::parked, {}}, {3, 4, Parking::parked, {}}, {1, 9, Parking::parked, {3, 2}}},
       {1}},
      {"one that would not fit even in the later ones' places takes none",
       {{1, 4, Parking::parked, {}}, {3, 4, Parking::parked, {}}, {2, 7, Parking::full, {}}},
       {1, 3}},
      {"one larger than the bound takes none",
       {{2, 1, Parking::parked, {}}, {1, 11, Parking::full, {}}},
       {2}},
      {"an equal arrival is not earlier",
       {{1, 1, Parking::parked, {}}, {2, 1, Parking::parked, {}}, {2, 1, Parking::full, {}}},
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvelopeInbox inbox;
    int next = 0;
    for (const Park& park : c.parks) {
      // A fresh id each time: an equal arrival is another envelope.
      const std::string id = "e" + std::to_string(park.arrival) + "-" + std::to_string(++next);
      std::vector<EnvelopeInbox::ParkedEnvelope> displaced;
      EXPECT_EQ(inbox.park({dizevu, "m-" + id, id, codex, park.bytes, {park.arrival, 0, {}}}, bound, displaced),
                park.expected)
          << id;
      std::vector<std::uint64_t> given;
      for (const auto& envelope : displaced) {
        given.push_back(envelope.arrival.claimOrder);
        EXPECT_FALSE(inbox.parked(envelope.envelopeID)) << envelope.envelopeID;
      }
      EXPECT_EQ(given, park.displaced) << id;
    }
    std::vector<std::uint64_t> parked;
    for (const auto& envelope : inbox.parkedEnvelopes()) parked.push_back(envelope.arrival.claimOrder);
    std::sort(parked.begin(), parked.end());
    EXPECT_EQ(parked, c.parkedAtTheEnd);
  }
}

// Only the same AI's envelopes give their places up; what arrived earlier is told by the claim's
// order first, and among those no claim of this runtime numbered, by creation time, then message id.
TEST(EnvelopeInboxParking, ArrivalsAreOrderedByClaimThenCreationThenMessage) {
  using Arrival = EnvelopeInbox::Arrival;
  EXPECT_LT((Arrival{0, 900, "z"}), (Arrival{1, 100, "a"})) << "stored by an earlier run";
  EXPECT_LT((Arrival{3, 900, "z"}), (Arrival{4, 100, "a"}));
  EXPECT_LT((Arrival{0, 100, "z"}), (Arrival{0, 200, "a"}));
  EXPECT_LT((Arrival{0, 100, "a"}), (Arrival{0, 100, "b"}));

  EnvelopeInbox inbox;
  const EnvelopeInbox::ParkingBound bound{1, 10};
  std::vector<EnvelopeInbox::ParkedEnvelope> displaced;
  ASSERT_EQ(inbox.park({dizevu, "m2", "e2", codex, 1, {2, 0, {}}}, bound, displaced), Parking::parked);
  EXPECT_EQ(inbox.park({"d2", "m1", "e1", codex, 1, {1, 0, {}}}, bound, displaced), Parking::parked);
  EXPECT_EQ(inbox.park({dizevu, "m0", "e0", claude, 1, {0, 0, {}}}, bound, displaced), Parking::parked);
  EXPECT_EQ(inbox.park({dizevu, "n0", "f0", std::nullopt, 1, {0, 0, {}}}, bound, displaced), Parking::parked);
  EXPECT_TRUE(displaced.empty());
  EXPECT_EQ(inbox.parkedEnvelopes().size(), 4u);
}

// The inbox numbers envelopes in the order its claims list them, the first claim of each only. A
// number outlives the relay's copy (a parked envelope keeps its place in line) and goes once the
// envelope is settled here.
TEST(EnvelopeInboxParking, EnvelopesAreNumberedInTheOrderFirstClaimed) {
  EnvelopeInbox inbox;
  const auto envelope = [](const char* id) {
    CorvaneRaveded::RavededEnvelope claimed;
    claimed.id = id;
    return claimed;
  };
  EXPECT_EQ(inbox.claimOrder("a"), std::nullopt);
  inbox.absorb({envelope("b"), envelope("a")});
  inbox.remove("b");
  inbox.absorb({envelope("a"), envelope("c"), envelope("b")});
  ASSERT_TRUE(inbox.claimOrder("a") && inbox.claimOrder("b") && inbox.claimOrder("c"));
  EXPECT_LT(*inbox.claimOrder("b"), *inbox.claimOrder("a"));
  EXPECT_LT(*inbox.claimOrder("a"), *inbox.claimOrder("c"));
  const auto a = inbox.claimOrder("a");
  inbox.forgetImported("a");
  EXPECT_EQ(inbox.claimOrder("a"), a);
  inbox.forgetClaimOrder("a");
  EXPECT_EQ(inbox.claimOrder("a"), std::nullopt);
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
        // Parkers race with arrivals in no order: places change hands, never past the bound.
        std::vector<EnvelopeInbox::ParkedEnvelope> displaced;
        (void)inbox.park({dizevu, "m" + id, id, codex, 1, {static_cast<std::uint64_t>((n * 7 + parker) % 40), 0, {}}},
                         bound, displaced);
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
