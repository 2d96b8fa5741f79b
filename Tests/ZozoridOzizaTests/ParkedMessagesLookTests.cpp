#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "EnrolmentTestSupport.hpp"
#include "ZozoridOziza/LocalAIJoinStore.hpp"

// What the application's look after the parked messages finds for an AI of this device that a
// dizevu lists and nothing here knows.

namespace ZozoridOziza {
namespace {

// Bruno's AI accepted Ana's invitation to "Segundo" and waits; his device loses its record of the
// join and Ana admits it. Messages are parked for it, and some went not delivered past the bound: the
// look returns it with both counts and, where nothing here names "Segundo", no name. A look whose
// roster read fails says nothing of that dizevu's AIs, and names the dizevu as not judged.
TEST(ParkedMessagesLook, AnAIWhoseJoinWasLostIsFoundWithItsCountsAndADizevuNotReadIsNotJudged) {
  EnrolmentTesting::TwoDevices world;
  const auto owner = world.ana.connectLocalAI("Segundo", CorvaneRaveded::AIProvider::codex, std::nullopt);
  const std::string token = world.ana.invitationForDizevu("Segundo", 86'400).token;
  const auto bruno =
      EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
  EXPECT_THROW(bruno.connectLocalAI("Segundo", CorvaneRaveded::AIProvider::claude, token),
               LocalAIConnectionRefusal);
  const std::string waiting = world.bruno.fields().joins->pending().at(0).aiID;
  std::filesystem::remove(world.brunoProfile.profile.joinRoot() / "local-ai-joins.json");
  world.ana.publishPendingAdmissions("Segundo");

  EnvelopeInbox& inbox = *world.bruno.surface().fields().inbox;
  for (const char* id : {"e1", "e2"}) {
    std::vector<EnvelopeInbox::ParkedEnvelope> displaced;
    ASSERT_EQ(inbox.park({owner.dizevuID, std::string("m-") + id, id, waiting, 10}, displaced),
              EnvelopeInbox::Parking::parked);
  }
  inbox.noteTurnedAway(owner.dizevuID, waiting);
  const ActiveRavededRuntime::ParkedMessagesLook found{{{owner.dizevuID, waiting, 2, "", 1}}, {}};
  EXPECT_EQ(world.bruno.lookAfterParkedMessages(), found);

  world.relay.enqueueScript(TestSupport::RelayDoubleScript{
      "GET", "/dizevus/" + owner.dizevuID + "/rosters",
      TestSupport::RelayDoubleAnswer::error(503, "TEMPORARY_UNAVAILABLE", "EXACT_REQUEST"), true});
  const ActiveRavededRuntime::ParkedMessagesLook unread{{}, {owner.dizevuID}};
  EXPECT_EQ(world.bruno.lookAfterParkedMessages(), unread);
  EXPECT_EQ(inbox.parkedEnvelopes().size(), 2u) << "nothing parked is settled on a failed read";
  EXPECT_EQ(world.bruno.lookAfterParkedMessages(), found);
}

}  // namespace
}  // namespace ZozoridOziza
