#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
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

// A list that cannot be read (not the owner's private file, or not a list): connecting an AI again
// takes nothing off it and refuses nothing, even for an AI never removed; removing an AI of this
// device is refused before anything of it goes to the relay, naming the file, and the AI stays.
TEST(RemovedAIList, AListThatCannotBeReadRefusesNoAcceptanceAndRefusesARemovalBeforeTheRelay) {
  const struct {
    const char* name;
    bool listText;
    mode_t mode;
  } cases[] = {
      {"readable by the group", true, 0640},
      {"not a list", false, 0600},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TwoDevices world;
    const auto codex = world.ana.connectLocalAI("Equipo", AIProvider::codex, std::nullopt);
    const auto claude = world.ana.connectLocalAI("Equipo", AIProvider::claude, std::nullopt);
    const std::string brunoAI = hexOf(CorvaneRaveded::WireCrypto::secureRandom(16));
    world.bruno.client()->publishAgent(brunoAI, AIProvider::codex, std::nullopt,
                                       runtimeIdempotencyKey("TEST", {idempotencyField(brunoAI)}),
                                       CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
    // Each list first written by its store, then spoiled.
    const auto spoil = [&](const FreshProfile& profile) {
      FileRemovedLocalAIStore store(profile.profile.removedAIRoot());
      store.record({std::string(32, 'e'), std::string(32, 'f')});
      std::ifstream in(store.path(), std::ios::binary);
      std::string text(std::istreambuf_iterator<char>(in), {});
      if (!row.listText) text = "{\"removed\":[";
      std::ofstream(store.path(), std::ios::binary | std::ios::trunc) << text;
      ::chmod(store.path().c_str(), row.mode);
      return std::make_pair(store.path(), text);
    };
    const auto [brunoList, brunoText] = spoil(world.brunoProfile);
    const auto [anaList, anaText] = spoil(world.anaProfile);

    const auto invitation = world.ana.createInvitation(codex.dizevuID, kExpiry);
    EXPECT_NO_THROW(
        world.bruno.acceptInvitation(InvitationLink::fromToken(invitation.token), {brunoAI}, kExpiry - 1000));
    // Admitted first: a removal waits for an admission that waits.
    world.ana.publishPendingInvitations(codex.dizevuID);

    try {
      world.ana.removeAI(codex.dizevuID, claude.aiID);
      ADD_FAILURE() << "the removal went on";
    } catch (const RemovedLocalAIStoreError& error) {
      EXPECT_EQ(error, RemovedLocalAIStoreError::malformed());
      EXPECT_EQ(error.file(), anaList);
    }
    EXPECT_EQ(world.countUnder("POST", "/dizevus/" + codex.dizevuID + "/members/"), 0u)
        << "nothing of the removal went to the relay";
    EXPECT_TRUE(registered(world.ana, claude.aiID));
    for (const auto& [file, text] : {std::pair{brunoList, brunoText}, std::pair{anaList, anaText}}) {
      std::ifstream in(file, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << "the list is kept as it is";
    }
  }
}

}  // namespace
}  // namespace ZozoridOziza
