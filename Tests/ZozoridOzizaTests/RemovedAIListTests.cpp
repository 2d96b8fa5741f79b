#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "CorvaneRaveded/WireCrypto.hpp"
#include "EnrolmentTestSupport.hpp"
#include "ZozoridOziza/RemovedLocalAIStore.hpp"

// The runtime's list of the AIs its device removed: written before the roster changes, and never
// naming an AI that is being admitted again.

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::AIProvider;
using CorvaneRaveded::InvitationLink;
using CorvaneRaveded::OperationResult;
using EnrolmentTesting::FreshProfile;
using EnrolmentTesting::hexOf;
using EnrolmentTesting::TwoDevices;

constexpr std::uint64_t kExpiry = 4'000'000'000;

std::vector<RemovedLocalAI> listed(const FreshProfile& profile) {
  return FileRemovedLocalAIStore(profile.profile.removedAIRoot()).removed();
}

bool registered(const ActiveRavededRuntime& runtime, const std::string& aiID) {
  for (const auto& registration : runtime.localRegistrations()) {
    if (registration.aiID == aiID) return true;
  }
  return false;
}

// The roster publication fails after the removal was listed (as a crash between the two would leave
// it): the list already names the AI, which stays registered, so nothing of it is settled yet. The
// removal done, the registration is gone and the list still names it.
TEST(RemovedAIList, ALocalAIIsListedBeforeTheRosterThatRemovesItIsPublished) {
  TwoDevices world;
  const auto codex = world.ana.connectLocalAI("Equipo", AIProvider::codex, std::nullopt);
  const auto claude = world.ana.connectLocalAI("Equipo", AIProvider::claude, std::nullopt);
  ASSERT_EQ(claude.dizevuID, codex.dizevuID);
  EXPECT_TRUE(listed(world.anaProfile).empty());

  world.relay.enqueueScript(TestSupport::RelayDoubleScript{
      "PUT", "/dizevus/" + codex.dizevuID + "/rosters/[0-9]+",
      TestSupport::RelayDoubleAnswer::error(403, "NOT_AUTHORISED"), true, false, true});
  EXPECT_ANY_THROW(world.ana.removeAI(codex.dizevuID, claude.aiID));
  EXPECT_EQ(world.relay.requestsTo("PUT", "/dizevus/" + codex.dizevuID + "/rosters/3").size(), 1u)
      << "the publication was asked for, and refused";
  const std::vector<RemovedLocalAI> claudeRemoved{{codex.dizevuID, claude.aiID}};
  EXPECT_EQ(listed(world.anaProfile), claudeRemoved);
  EXPECT_TRUE(registered(world.ana, claude.aiID));

  EXPECT_EQ(world.ana.removeAI(codex.dizevuID, claude.aiID).status, OperationResult::Status::completed);
  EXPECT_FALSE(registered(world.ana, claude.aiID));
  EXPECT_EQ(listed(world.anaProfile), claudeRemoved);
  const auto modes = EnrolmentTesting::permissionsOf(
      FileRemovedLocalAIStore(world.anaProfile.profile.removedAIRoot()).path());
  EXPECT_EQ(modes, 0600u);
}

// An AI of another device is that device's to list; and an AI accepted into a dizevu again under an
// id this device once removed there is taken off the list before the acceptance is sent.
TEST(RemovedAIList, AnotherDevicesAIIsNotListedAndAnAIAcceptedAgainIsTakenOff) {
  TwoDevices world;
  const auto anaAI = world.ana.connectLocalAI("Equipo", AIProvider::codex, std::nullopt);
  const std::string brunoAI = hexOf(CorvaneRaveded::WireCrypto::secureRandom(16));
  world.bruno.client()->publishAgent(brunoAI, AIProvider::codex, std::nullopt,
                                     runtimeIdempotencyKey("TEST", {idempotencyField(brunoAI)}),
                                     CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
  FileRemovedLocalAIStore brunoList(world.brunoProfile.profile.removedAIRoot());
  const RemovedLocalAI elsewhere{std::string(32, 'e'), brunoAI};
  brunoList.record({anaAI.dizevuID, brunoAI});
  brunoList.record(elsewhere);

  const auto invitation = world.ana.createInvitation(anaAI.dizevuID, kExpiry);
  world.bruno.acceptInvitation(InvitationLink::fromToken(invitation.token), {brunoAI}, kExpiry - 1000);
  EXPECT_EQ(brunoList.removed(), std::vector<RemovedLocalAI>{elsewhere}) << "only the dizevu it joins again";

  world.ana.publishPendingInvitations(anaAI.dizevuID);
  EXPECT_EQ(world.ana.removeAI(anaAI.dizevuID, brunoAI).status, OperationResult::Status::completed);
  EXPECT_TRUE(listed(world.anaProfile).empty());
}

}  // namespace
}  // namespace ZozoridOziza
