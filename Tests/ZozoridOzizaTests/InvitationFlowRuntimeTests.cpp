#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "EnrolmentTestSupport.hpp"
#include "ZozoridOziza/InvitationFlow.hpp"

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::AIProvider;
using CorvaneRaveded::InvitationAcceptanceStatus;
using CorvaneRaveded::InvitationLink;
using EnrolmentTesting::TwoDevices;
using M = InvitationFlowModel;
using namespace std::chrono_literals;

std::set<std::string> proofsOf(const TestSupport::RelayDouble& relay, std::string_view method, std::string_view path) {
  std::set<std::string> proofs;
  for (const auto& record : relay.requestsTo(method, path)) {
    EXPECT_FALSE(record.refusal.has_value()) << *record.refusal;
    proofs.insert(record.request.header("DPoP").value_or(""));
  }
  return proofs;
}

// Ana owns "Equipo" and invites through one model; Bruno, whose device already runs an AI, previews
// and accepts through another and waits; Ana's model finds the acceptance, publishes the roster
// that admits him, and Bruno's next status read finds him active. Both models talk to the relay only
// through the running runtimes.
TEST(InvitationFlowRuntime, AnOwnerInvitesAndPublishesWhileAnInviteeAcceptsAndIsAdmitted) {
  TwoDevices world;
  const auto anaAI = world.ana.connectLocalAI("Equipo", AIProvider::codex, std::nullopt);
  const auto brunoOwn = world.bruno.connectLocalAI("Taller", AIProvider::claude, std::nullopt);
  ManualMainActorTasks tasks;
  const auto startedAt = std::chrono::system_clock::now();

  M owner(M::OwnerMode{anaAI.dizevuID}, world.ana, tasks);
  owner.setExpiryHours(2);
  owner.primaryAction();
  tasks.drain();
  const auto* created = std::get_if<M::Created>(&owner.phase());
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->invitation.deepLink, "corvane://invite/" + created->invitation.token);
  const auto startSeconds = std::chrono::duration_cast<std::chrono::seconds>(startedAt.time_since_epoch()).count();
  EXPECT_GE(created->invitation.expiresAt, static_cast<std::uint64_t>(startSeconds + 7200));
  EXPECT_LE(created->invitation.expiresAt, static_cast<std::uint64_t>(startSeconds + 7200 + 60));

  // Nothing accepted yet: the intent holds no snapshot to publish, so the invitation stays shown.
  owner.load();
  tasks.drain();
  EXPECT_EQ(owner.phase(), M::Phase(M::Created{created->invitation}));

  const auto link = InvitationLink::fromToken(created->invitation.token);
  M invitee(M::InviteeMode{link}, world.bruno, tasks);
  invitee.load();
  tasks.drain();
  const auto* preview = std::get_if<M::Preview>(&invitee.phase());
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->preview.dizevuName, "Equipo");
  EXPECT_EQ(preview->preview.dizevuID, anaAI.dizevuID);

  invitee.primaryAction();
  tasks.drain();
  EXPECT_EQ(invitee.phase(), M::Phase(M::Pending{"Equipo"}));
  EXPECT_EQ(world.count("POST", "/invitations/" + link.token + "/accept"), 1u);

  // A status read before the admission finds him still pending.
  tasks.advance(M::pollInterval);
  EXPECT_EQ(invitee.phase(), M::Phase(M::Pending{"Equipo"}));

  owner.load();
  tasks.drain();
  EXPECT_EQ(owner.phase(), M::Phase(M::Publishable{std::get<M::Publishable>(owner.phase()).intentVersion, 1}));
  owner.load();  // a second check makes a second intent call with its own proof
  tasks.drain();
  owner.publishPending();
  tasks.drain();
  EXPECT_EQ(owner.phase(), M::Phase(M::Active{"Pending members"}));

  tasks.advance(M::pollInterval);
  EXPECT_EQ(invitee.phase(), M::Phase(M::Active{"Equipo"}));
  // Bruno was accepted for the AI his device already runs.
  const auto roster = world.bruno.latestRoster(anaAI.dizevuID);
  ASSERT_EQ(roster.members.size(), 2u);
  EXPECT_TRUE(std::any_of(roster.members.begin(), roster.members.end(), [&](const auto& row) {
    return row.agentID == brunoOwn.aiID && row.deviceID == world.bruno.deviceID();
  }));

  // Every status and intent call carried a proof of its own, and the relay accepted each.
  EXPECT_EQ(proofsOf(world.relay, "GET", TwoDevices::statusPath(link.token)).size(),
            world.count("GET", TwoDevices::statusPath(link.token)));
  const std::string intentPath = "/dizevus/" + anaAI.dizevuID + "/roster-intent";
  EXPECT_GE(world.count("GET", intentPath), 3u);
  EXPECT_EQ(proofsOf(world.relay, "GET", intentPath).size(), world.count("GET", intentPath));
}

// The acceptance is stamped with the runtime's clock in whole seconds: at or after the preview's
// expiry it fails, and the flow shows its fixed sentence.
TEST(InvitationFlowRuntime, AnAcceptanceAtTheExpiryByTheRuntimesClockFails) {
  TwoDevices world;
  const auto anaAI = world.ana.connectLocalAI("Equipo", AIProvider::codex, std::nullopt);
  world.bruno.connectLocalAI("Taller", AIProvider::claude, std::nullopt);
  const auto invitation = world.ana.createInvitation(anaAI.dizevuID, 4'000'000'000);

  auto fields = world.bruno.fields();
  fields.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(4'000'000'000) + 999ms); };
  const ActiveRavededRuntime lateBruno(fields);
  ManualMainActorTasks tasks;
  M invitee(M::InviteeMode{InvitationLink::fromToken(invitation.token)}, lateBruno, tasks);
  invitee.primaryAction();
  tasks.drain();
  EXPECT_EQ(invitee.phase(), M::Phase(M::Failed{M::acceptFailedText}));
  EXPECT_EQ(world.count("POST", "/invitations/" + invitation.token + "/accept"), 0u);
}

}  // namespace
}  // namespace ZozoridOziza
