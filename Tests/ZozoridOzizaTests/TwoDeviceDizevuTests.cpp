#include <gtest/gtest.h>

#include <future>

#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/WireSemanticMessage.hpp"
#include "EnrolmentTestSupport.hpp"
#include "ZozoridOziza/RuntimeEnvelopeActors.hpp"

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::AIProvider;
using CorvaneRaveded::StoredMCPRegistration;
using EnrolmentTesting::TwoDevices;

using EnrolmentTesting::hexOf;

// Resolves the roster from `sender`'s side, seals `body` from its AI to `recipientAI`, posts it, and
// has `recipient` claim and open it.
ImportedRavededMessage sealAndOpen(const ActiveRavededRuntime& sender, const std::string& senderAI,
                                   const ActiveRavededRuntime& recipient, const std::string& recipientAI,
                                   const std::string& dizevuID, const std::string& body) {
  const auto dizevuBytes = *CorvaneRaveded::Hex::decode(dizevuID);
  const auto resolved = sender.directory()->resolve(dizevuBytes, {recipientAI}, senderAI);
  EXPECT_EQ(resolved.senderAIID, senderAI);
  EXPECT_EQ(resolved.recipients.size(), 1u);
  EXPECT_EQ(resolved.recipients.at(0).deviceID, recipient.deviceID());

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const CorvaneRaveded::WireSemanticDraft draft{
      dizevuBytes, resolved.roster.epoch, resolved.roster.rosterHash, senderAI, {recipientAI}, body, std::nullopt, {}};
  const auto written = CorvaneRaveded::WireSemanticMessage::write(draft, now);
  auto keys = sender.wire().exportPrivateForKeychain();
  const auto sealed = CorvaneRaveded::WireCrypto::sealFreshFanout(
                          written.json, dizevuBytes, sender.deviceID(), sender.wire().signPublicKey(), keys.signing,
                          resolved.sealingRecipients(), resolved.roster.epoch, resolved.roster.rosterHash,
                          written.notBefore, written.notAfter, written.eventID)
                          .packages.at(0);
  sender.client()->publishEnvelope(dizevuID, hexOf(sealed.recipientDeviceID), sealed.result.package,
                                   sealed.result.idempotencyKey,
                                   CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));

  const auto claimed =
      recipient.client()->claimEnvelopes(0, CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
  EXPECT_EQ(claimed.size(), 1u);
  return makeEnvelopeOpener(recipient.directory(), recipient.deviceID())->open(claimed.at(0));
}

// Two devices of two accounts, enrolled against one relay, through the runtime's own operations:
// Ana creates a dizevu and an invitation, Bruno accepts it, Ana publishes the admission, and then
// both resolve the new roster and seal to each other.
TEST(TwoDeviceDizevu, AnAcceptedAndAdmittedInvitationLetsBothDevicesSealToEachOther) {
  TwoDevices world;
  EXPECT_NE(hexOf(world.ana.accountID()), hexOf(world.bruno.accountID()));

  const StoredMCPRegistration anaAI = world.ana.connectLocalAI("Equipo", AIProvider::codex, std::nullopt);
  const std::string dizevuID = anaAI.dizevuID;
  const auto invitation = world.ana.invitationForDizevu("Equipo", 86'400);
  EXPECT_EQ(invitation.deepLink, "corvane://invite/" + invitation.token);

  // Bruno's join waits for admission; Ana admits him once his acceptance is in.
  world.relay.holdNext("GET", TwoDevices::statusPath(invitation.token), 1);
  auto join = std::async(std::launch::async, [&] {
    return world.bruno.connectLocalAI("Equipo", AIProvider::claude, invitation.token);
  });
  ASSERT_TRUE(world.relay.waitUntilHeld());
  EXPECT_EQ(world.ana.pendingAdmissions(), (std::vector<ActiveRavededRuntime::PendingAdmission>{{dizevuID, "Equipo"}}));
  world.ana.publishPendingAdmissions("Equipo");
  world.relay.releaseHeld();
  const StoredMCPRegistration brunoAI = join.get();
  EXPECT_EQ(brunoAI.dizevuID, dizevuID);
  EXPECT_EQ(brunoAI.provider, AIProvider::claude);
  EXPECT_TRUE(world.ana.pendingAdmissions().empty());

  // Both devices verify the same new roster: epoch 2 with Ana's AI as owner and Bruno's as member.
  const auto anaView = world.ana.latestRoster(dizevuID);
  const auto brunoView = world.bruno.latestRoster(dizevuID);
  EXPECT_EQ(anaView, brunoView);
  EXPECT_EQ(anaView.epoch, 2u);
  ASSERT_EQ(anaView.members.size(), 2u);
  for (const auto& row : anaView.members) {
    if (row.agentID == anaAI.aiID) {
      EXPECT_EQ(row.deviceID, world.ana.deviceID());
      EXPECT_EQ(row.role, CorvaneRaveded::WireRoster::Role::owner);
    } else {
      EXPECT_EQ(row.agentID, brunoAI.aiID);
      EXPECT_EQ(row.deviceID, world.bruno.deviceID());
      EXPECT_EQ(row.userID, world.bruno.accountID());
      EXPECT_EQ(row.role, CorvaneRaveded::WireRoster::Role::member);
    }
  }

  const auto toBruno = sealAndOpen(world.ana, anaAI.aiID, world.bruno, brunoAI.aiID, dizevuID, "Hola, Bruno");
  EXPECT_EQ(toBruno.message.body, "Hola, Bruno");
  EXPECT_EQ(toBruno.message.senderAIID, anaAI.aiID);
  const auto toAna = sealAndOpen(world.bruno, brunoAI.aiID, world.ana, anaAI.aiID, dizevuID, "Hola, Ana");
  EXPECT_EQ(toAna.message.body, "Hola, Ana");
  EXPECT_EQ(toAna.message.senderAIID, brunoAI.aiID);
}

}  // namespace
}  // namespace ZozoridOziza