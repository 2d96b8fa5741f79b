#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "CorvaneRaveded/InvitationError.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "EnrolmentTestSupport.hpp"
#include "TestSupport/RelayDoubleRosters.hpp"
#include "TestSupport/WireFixtures.hpp"

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::AIProvider;
using CorvaneRaveded::InvitationAcceptanceStatus;
using CorvaneRaveded::InvitationError;
using CorvaneRaveded::InvitationLink;
using CorvaneRaveded::OperationResult;
using CorvaneRaveded::StoredMCPRegistration;
using CorvaneRaveded::WireRoster::Member;
using CorvaneRaveded::WireRoster::Role;
using EnrolmentTesting::TwoDevices;
using EnrolmentTesting::failureOf;
using TestSupport::RelayDoubleAnswer;
using TestSupport::RelayDoubleScript;
using TestSupport::RelayDoubleState;

constexpr std::uint64_t kExpiry = 4'000'000'000;

using EnrolmentTesting::hexOf;

std::string newAIID() { return hexOf(CorvaneRaveded::WireCrypto::secureRandom(16)); }

void publishAgent(const ActiveRavededRuntime& runtime, const std::string& aiID) {
  runtime.client()->publishAgent(aiID, AIProvider::codex, std::nullopt, runtimeIdempotencyKey("TEST", {idempotencyField(aiID)}),
                                 CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
}

std::string rejectedBody() {
  return "{\"contract_version\":1,\"reason\":\"INVALID_STATE\",\"request_id\":\"" + TestSupport::relayDoubleRandomHex(16) +
         "\",\"status\":\"REJECTED\"}";
}

// Ana's dizevu "Equipo", and Bruno's AI with an accepted invitation to it, not yet admitted.
struct AcceptedInvitation {
  TwoDevices world;
  StoredMCPRegistration anaAI = world.ana.connectLocalAI("Equipo", AIProvider::codex, std::nullopt);
  std::string dizevuID = anaAI.dizevuID;
  std::string brunoAI = newAIID();
  CorvaneRaveded::InvitationCreated invitation = world.ana.createInvitation(dizevuID, kExpiry);

  AcceptedInvitation() {
    publishAgent(world.bruno, brunoAI);
    world.bruno.acceptInvitation(InvitationLink::fromToken(invitation.token), {brunoAI}, kExpiry - 1000);
  }

  // The rows of the relay's genuine proposal.
  std::vector<Member> proposal() {
    return world.relay.withState([&](RelayDoubleState& state) { return state.dizevus.at(dizevuID).intent.proposedMembers; });
  }
  // Makes the dizevu's pending intent propose `rows` instead.
  void propose(std::vector<Member> rows) {
    world.relay.withState([&](RelayDoubleState& state) {
      auto& dizevu = state.dizevus.at(dizevuID);
      dizevu.intent = TestSupport::relayDoubleSnapshotIntent(state, dizevu, std::move(rows),
                                                             dizevu.intent.acceptanceHashes, "RosterIntentSnapshotV1");
    });
  }
  // Publications of rosters after the dizevu's first.
  std::size_t successorPublications() const {
    return world.countUnder("PUT", "/dizevus/" + dizevuID + "/rosters/") - 1;
  }
};

// MARK: Accepting

TEST(Invitations, AnIssueTimeAtTheExpiryIsExpiredAndOneSecondEarlierProceeds) {
  TwoDevices world;
  const auto anaAI = world.ana.connectLocalAI("Equipo", AIProvider::codex, std::nullopt);
  const auto invitation = world.ana.createInvitation(anaAI.dizevuID, kExpiry);
  const auto link = InvitationLink::fromToken(invitation.token);
  const std::string brunoAI = newAIID();
  publishAgent(world.bruno, brunoAI);
  const std::string challengePath = "/invitations/" + invitation.token + "/acceptance-challenge";

  EXPECT_EQ(failureOf<RavededRuntimeError>([&] { world.bruno.acceptInvitation(link, {}, kExpiry - 1); }).errorCase(),
            RavededRuntimeError::Case::dizevuBootstrapRejected);
  EXPECT_EQ(failureOf<InvitationError>([&] { world.bruno.acceptInvitation(link, {brunoAI}, kExpiry); }),
            InvitationError::expired());
  EXPECT_EQ(world.count("GET", challengePath), 0u);

  const auto [preview, status] = world.bruno.acceptInvitation(link, {brunoAI}, kExpiry - 1);
  EXPECT_EQ(preview.dizevuID, anaAI.dizevuID);
  EXPECT_EQ(preview.dizevuName, "Equipo");
  EXPECT_EQ(status.state, InvitationAcceptanceStatus::State::pendingRoster);
  const auto accepted = world.relay.requestsTo("POST", "/invitations/" + invitation.token + "/accept").at(0);
  const auto record = CorvaneRaveded::CanonicalBase64::decode(
      *EnrolmentTesting::bodyOf(accepted).at("acceptance_record").stringValue());
  EXPECT_EQ(accepted.request.header("Idempotency-Key"), hexOf(CorvaneRaveded::WireCrypto::sha256(*record)));
}

TEST(Invitations, RefusesAChallengeOtherThanThePreviewAndAStateThatIsNeitherPendingNorActive) {
  TwoDevices world;
  const auto anaAI = world.ana.connectLocalAI("Equipo", AIProvider::codex, std::nullopt);
  const auto invitation = world.ana.createInvitation(anaAI.dizevuID, kExpiry);
  const auto link = InvitationLink::fromToken(invitation.token);
  const std::string brunoAI = newAIID();
  publishAgent(world.bruno, brunoAI);
  const std::string base = "/invitations/" + invitation.token;
  const auto roster = world.ana.latestRoster(anaAI.dizevuID);

  world.relay.enqueueScript(RelayDoubleScript{
      "GET", base + "/acceptance-challenge",
      RelayDoubleAnswer::json(200, "{\"contract_version\":1,\"dizevu_id\":\"" + anaAI.dizevuID +
                                       "\",\"expires_at\":" + std::to_string(kExpiry + 1) + ",\"invitation_id\":\"" +
                                       invitation.invitationID + "\",\"predecessor_epoch\":1,\"predecessor_hash\":\"" +
                                       hexOf(roster.rosterHash) + "\"}"),
      true});
  EXPECT_EQ(failureOf<InvitationError>([&] { world.bruno.acceptInvitation(link, {brunoAI}, kExpiry - 1); }),
            InvitationError::malformed("preview/challenge mismatch"));
  EXPECT_EQ(world.count("POST", base + "/accept"), 0u);

  world.relay.enqueueScript(RelayDoubleScript{
      "GET", base + "/acceptance-status",
      RelayDoubleAnswer::json(200, "{\"contract_version\":1,\"expires_at\":" + std::to_string(kExpiry) +
                                       ",\"invitation_id\":\"" + invitation.invitationID + "\",\"state\":\"BOUND\"}"),
      true});
  EXPECT_EQ(failureOf<InvitationError>([&] { world.bruno.acceptInvitation(link, {brunoAI}, kExpiry - 1); }),
            InvitationError::malformed("acceptance status"));
  EXPECT_EQ(world.count("POST", base + "/accept"), 1u) << "the relay took the submission";
}

// MARK: Inviting

TEST(Invitations, AnInvitationByNameExpiresALifetimeFromNowAndOverflowIsRefusedBeforeAnyCall) {
  TwoDevices world;
  const auto anaAI = world.ana.connectLocalAI("Equipo", AIProvider::codex, std::nullopt);
  auto fields = world.ana.fields();
  fields.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
  const ActiveRavededRuntime ana(fields);
  world.relay.clearRequests();

  for (std::uint64_t lifetime : {std::numeric_limits<std::uint64_t>::max(),
                                 std::numeric_limits<std::uint64_t>::max() - 1'799'999'999}) {
    EXPECT_EQ(failureOf<RavededRuntimeError>([&] { ana.invitationForDizevu("Equipo", lifetime); }).errorCase(),
              RavededRuntimeError::Case::dizevuBootstrapRejected);
  }
  EXPECT_EQ(failureOf<RavededRuntimeError>([&] { ana.invitationForDizevu("Nadie", 60); }).errorCase(),
            RavededRuntimeError::Case::dizevuBootstrapRejected);
  EXPECT_TRUE(world.relay.requests().empty());

  const auto created = ana.invitationForDizevu("Equipo", 86'400);
  EXPECT_EQ(created.expiresAt, 1'800'086'400u);
  EXPECT_EQ(world.relay.requestsTo("POST", "/dizevus/" + anaAI.dizevuID + "/invitations").size(), 1u);
}

// The clock stands still: every invitation asked for is made in the same second, with the same
// expiry. Each is still its own request, so each is its own invitation, and a second person's join
// is never refused as the first one's. The same request repeated reaches the relay as the same
// request, which answers with the same invitation.
TEST(Invitations, InvitationsAskedForInOneSecondAreEachTheirOwnAndARepeatIsTheSameOne) {
  TwoDevices world;
  const auto anaAI = world.ana.connectLocalAI("Equipo", AIProvider::codex, std::nullopt);
  auto fields = world.ana.fields();
  fields.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
  const ActiveRavededRuntime ana(fields);
  const std::string path = "/dizevus/" + anaAI.dizevuID + "/invitations";
  world.relay.clearRequests();

  const auto first = ana.invitationForDizevu("Equipo", 86'400);
  const auto second = ana.invitationForDizevuID(anaAI.dizevuID, 86'400);
  const auto third = ana.createInvitation(anaAI.dizevuID, 1'800'086'400);
  EXPECT_EQ(first.expiresAt, second.expiresAt);
  EXPECT_EQ(std::set<std::string>({first.token, second.token, third.token}).size(), 3u);
  const auto requests = world.relay.requestsTo("POST", path);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(std::set<std::optional<std::string>>({requests[0].request.header("Idempotency-Key"),
                                                  requests[1].request.header("Idempotency-Key"),
                                                  requests[2].request.header("Idempotency-Key")})
                .size(),
            3u);

  // Two people join, one through each of the first two.
  for (const auto& invitation : {first, second}) {
    const std::string joiner = newAIID();
    publishAgent(world.bruno, joiner);
    EXPECT_EQ(world.bruno.acceptInvitation(InvitationLink::fromToken(invitation.token), {joiner}, 1'800'000'000)
                  .second.state,
              InvitationAcceptanceStatus::State::pendingRoster);
  }

  // One request of the person's, asked again (as after an answer that never came back): the relay
  // answers it with the same invitation.
  const auto once = ana.createInvitation(anaAI.dizevuID, 1'800'086'400, "the person's one request");
  const auto again = ana.createInvitation(anaAI.dizevuID, 1'800'086'400, "the person's one request");
  EXPECT_EQ(again.token, once.token);
  const auto made = world.relay.requestsTo("POST", path);
  ASSERT_EQ(made.size(), 5u);
  EXPECT_EQ(made[3].request.header("Idempotency-Key"), made[4].request.header("Idempotency-Key"));
  const std::size_t invitations = world.relay.withState([&](RelayDoubleState& state) {
    return static_cast<std::size_t>(std::count_if(state.invitations.begin(), state.invitations.end(), [&](const auto& entry) {
      return entry.second.dizevuID == anaAI.dizevuID;
    }));
  });
  EXPECT_EQ(invitations, 4u);
}

// MARK: Admitting

TEST(Invitations, PendingAdmissionsListEachDizevuOnceAndPublishingThemAdmitsTheAcceptance) {
  AcceptedInvitation accepted;
  auto& world = accepted.world;
  world.ana.publishPendingInvitations(accepted.dizevuID);  // her approval
  world.ana.connectLocalAI("Equipo", AIProvider::claude, std::nullopt);
  EXPECT_TRUE(world.ana.pendingAdmissions().empty());

  // A second acceptance, and another dizevu with nothing to admit.
  world.ana.connectLocalAI("Otro", AIProvider::codex, std::nullopt);
  const auto second = world.ana.createInvitation(accepted.dizevuID, kExpiry + 1);
  const std::string brunoSecond = newAIID();
  publishAgent(world.bruno, brunoSecond);
  world.bruno.acceptInvitation(InvitationLink::fromToken(second.token), {brunoSecond}, kExpiry - 1000);

  EXPECT_EQ(world.ana.pendingAdmissions(),
            (std::vector<ActiveRavededRuntime::PendingAdmission>{{accepted.dizevuID, "Equipo"}}));
  EXPECT_EQ(failureOf<RavededRuntimeError>([&] { world.ana.publishPendingAdmissions("Nadie"); }).errorCase(),
            RavededRuntimeError::Case::dizevuBootstrapRejected);
  world.ana.publishPendingAdmissions("Equipo");
  EXPECT_TRUE(world.ana.pendingAdmissions().empty());
  const auto state = world.relay.withState([&](RelayDoubleState& relayState) {
    return relayState.invitations.at(second.token).acceptanceState;
  });
  EXPECT_EQ(state, "ACTIVE");
  EXPECT_EQ(world.ana.latestRoster(accepted.dizevuID).members.size(), 4u);

  // A failed intent read fails the whole listing.
  world.relay.enqueueScript(RelayDoubleScript{"GET", "/dizevus/" + accepted.dizevuID + "/roster-intent",
                                              RelayDoubleAnswer::error(503, "TEMPORARY_UNAVAILABLE"), true});
  EXPECT_THROW(world.ana.pendingAdmissions(), CorvaneRaveded::RavededError);
}

TEST(Invitations, APublicationTheRelayRejectsIsReturnedButRefusedByName) {
  AcceptedInvitation accepted;
  auto& world = accepted.world;
  const std::string path = "/dizevus/" + accepted.dizevuID + "/rosters/2";
  world.relay.enqueueScript(RelayDoubleScript{"PUT", path, RelayDoubleAnswer::json(200, rejectedBody()), true});
  EXPECT_EQ(world.ana.publishPendingInvitations(accepted.dizevuID).status, OperationResult::Status::rejected);
  world.relay.enqueueScript(RelayDoubleScript{"PUT", path, RelayDoubleAnswer::json(200, rejectedBody()), true});
  EXPECT_EQ(failureOf<RavededRuntimeError>([&] { world.ana.publishPendingAdmissions("Equipo"); }).errorCase(),
            RavededRuntimeError::Case::dizevuBootstrapRejected);

  EXPECT_EQ(world.ana.publishPendingInvitations(accepted.dizevuID).status, OperationResult::Status::completed);
  EXPECT_EQ(failureOf<InvitationError>([&] { world.ana.publishPendingInvitations(accepted.dizevuID); }),
            InvitationError::intentMismatch("no pending invitation snapshot"));
  EXPECT_EQ(failureOf<RavededRuntimeError>([&] { world.ana.publishPendingInvitations(std::string(32, 'e')); }).errorCase(),
            RavededRuntimeError::Case::dizevuBootstrapRejected);
}

// The relay proposes every next roster; an admission may only add rows, for the dizevu asked about.
TEST(Invitations, AnAdmissionIsSignedOnlyWhenItAddsRowsToThisDizevusVerifiedRoster) {
  AcceptedInvitation accepted;
  auto& world = accepted.world;
  const std::vector<Member> genuine = accepted.proposal();
  ASSERT_EQ(genuine.size(), 2u);
  const auto brunoRow = std::find_if(genuine.begin(), genuine.end(), [&](const Member& row) { return row.agentID == accepted.brunoAI; });
  ASSERT_NE(brunoRow, genuine.end());
  EXPECT_EQ(brunoRow->role, Role::member);

  // Bruno raised to admin.
  auto raised = genuine;
  for (auto& row : raised) {
    if (row.agentID == accepted.brunoAI) row.role = Role::admin;
  }
  // Ana's row dropped, Bruno made the owner so that the proposal is still a roster.
  std::vector<Member> dropped{*brunoRow};
  dropped.front().role = Role::owner;
  // Bruno's new device added as an owner.
  auto foreignOwner = genuine;
  for (auto& row : foreignOwner) {
    if (row.agentID == accepted.brunoAI) row.role = Role::owner;
  }

  for (const auto& forged : {raised, dropped, foreignOwner}) {
    accepted.propose(forged);
    EXPECT_EQ(failureOf<InvitationError>([&] { world.ana.publishPendingInvitations(accepted.dizevuID); }),
              InvitationError::intentMismatch("admission changes the roster"));
  }

  // An intent of another dizevu of Ana's, served for this one.
  const auto other = world.ana.connectLocalAI("Otro", AIProvider::codex, std::nullopt);
  const auto foreignIntent = world.relay.withState([&](RelayDoubleState& state) {
    auto& dizevu = state.dizevus.at(other.dizevuID);
    auto rows = TestSupport::relayDoubleLatestRoster(state, other.dizevuID)->members;
    rows.push_back(*brunoRow);
    return TestSupport::relayDoubleSnapshotIntent(state, dizevu, rows, {CorvaneRaveded::Bytes(32, 7)},
                                                  "RosterIntentSnapshotV1");
  });
  CorvaneTestSupport::FixtureIntentFields fields;
  fields.dizevuID = other.dizevuID;
  fields.intentVersion = foreignIntent.intentVersion;
  fields.predecessorEpoch = foreignIntent.predecessorEpoch;
  fields.predecessorHash = foreignIntent.predecessorHash;
  fields.record = foreignIntent.record;
  fields.recordHash = foreignIntent.recordHash;
  world.relay.enqueueScript(RelayDoubleScript{"GET", "/dizevus/" + accepted.dizevuID + "/roster-intent",
                                              RelayDoubleAnswer::json(200, CorvaneTestSupport::WireFixtures::intentBody(fields)),
                                              true});
  EXPECT_EQ(failureOf<InvitationError>([&] { world.ana.publishPendingInvitations(accepted.dizevuID); }),
            InvitationError::intentMismatch("intent of another dizevu"));
  EXPECT_EQ(accepted.successorPublications(), 0u);
  EXPECT_EQ(world.countUnder("PUT", "/dizevus/" + other.dizevuID + "/rosters/2"), 0u);

  // The genuine proposal is signed.
  accepted.propose(genuine);
  EXPECT_EQ(world.ana.publishPendingInvitations(accepted.dizevuID).status, OperationResult::Status::completed);
  EXPECT_EQ(world.ana.latestRoster(accepted.dizevuID).members, genuine);
}

// MARK: Removing

TEST(RemovingAnAI, RefusesBeforeSendingAnythingWhenTheRemovalIsNotThisDevicesToMake) {
  AcceptedInvitation accepted;
  auto& world = accepted.world;
  world.ana.publishPendingInvitations(accepted.dizevuID);
  const auto solo = world.ana.connectLocalAI("Solo", AIProvider::codex, std::nullopt);
  world.relay.clearRequests();
  std::string upper = accepted.dizevuID;
  upper[0] = 'A';

  struct Case {
    const ActiveRavededRuntime* runtime;
    std::string dizevuID;
    std::string aiID;
    RavededRuntimeError::Case refusal;
  };
  const std::vector<Case> cases{
      {&world.ana, upper, accepted.brunoAI, RavededRuntimeError::Case::malformedAuthorityIdentifier},
      {&world.ana, accepted.dizevuID, accepted.brunoAI.substr(2), RavededRuntimeError::Case::malformedAuthorityIdentifier},
      {&world.bruno, accepted.dizevuID, accepted.anaAI.aiID, RavededRuntimeError::Case::enrolmentNotAuthorised},
      {&world.ana, accepted.dizevuID, accepted.anaAI.aiID, RavededRuntimeError::Case::dizevuBootstrapRejected},  // the only owner
      {&world.ana, solo.dizevuID, solo.aiID, RavededRuntimeError::Case::dizevuBootstrapRejected},                // the last member
      {&world.ana, accepted.dizevuID, newAIID(), RavededRuntimeError::Case::dizevuBootstrapRejected},           // not a member
  };
  for (const Case& row : cases) {
    EXPECT_EQ(failureOf<RavededRuntimeError>([&] { row.runtime->removeAI(row.dizevuID, row.aiID); }).errorCase(),
              row.refusal)
        << row.dizevuID << " " << row.aiID;
  }
  EXPECT_EQ(world.countUnder("POST", "/dizevus/"), 0u);
}

TEST(RemovingAnAI, AnAIListedOnTwoDevicesTakesTwoRowsOutAndIsRefused) {
  AcceptedInvitation accepted;
  auto& world = accepted.world;
  world.ana.publishPendingInvitations(accepted.dizevuID);
  // Epoch 3, signed by Ana: Bruno's device also lists Ana's AI id.
  const auto latest = world.ana.latestRoster(accepted.dizevuID);
  auto rows = latest.members;
  Member twin = *std::find_if(rows.begin(), rows.end(), [&](const Member& row) { return row.agentID == accepted.brunoAI; });
  twin.agentID = accepted.anaAI.aiID;
  rows.push_back(twin);
  auto keys = world.ana.wire().exportPrivateForKeychain();
  const auto record = CorvaneRaveded::WireRoster::signedRoster(
      latest.dizevuID, latest.epoch + 1, latest.rosterHash, 1'760'000'000, world.ana.deviceID(),
      CorvaneRaveded::WireCrypto::keyID(2, world.ana.wire().signPublicKey()), rows, keys.signing);
  world.relay.withState([&](RelayDoubleState& state) {
    state.rosters[accepted.dizevuID].push_back({latest.epoch + 1, CorvaneRaveded::WireRoster::hash(record), record});
  });
  world.relay.clearRequests();

  EXPECT_EQ(failureOf<RavededRuntimeError>([&] { world.ana.removeAI(accepted.dizevuID, accepted.anaAI.aiID); }).errorCase(),
            RavededRuntimeError::Case::dizevuBootstrapRejected);
  EXPECT_EQ(world.countUnder("POST", "/dizevus/"), 0u);
}

TEST(RemovingAnAI, RemovesAnotherDevicesAIWithoutTouchingTheCatalogAndForgetsALocalOne) {
  AcceptedInvitation accepted;
  auto& world = accepted.world;
  world.ana.publishPendingInvitations(accepted.dizevuID);
  const auto claude = world.ana.connectLocalAI("Equipo", AIProvider::claude, std::nullopt);
  const auto before = world.ana.localRegistrations();

  const auto removed = world.ana.removeAI(accepted.dizevuID, accepted.brunoAI);
  EXPECT_EQ(removed.status, OperationResult::Status::completed);
  EXPECT_EQ(removed.resourceID, accepted.dizevuID);
  EXPECT_EQ(world.ana.localRegistrations(), before);
  const auto removal = world.relay.requestsTo(
      "POST", "/dizevus/" + accepted.dizevuID + "/members/" + accepted.brunoAI + "/removal-intent").at(0);
  EXPECT_EQ(removal.request.header("Idempotency-Key"),
            runtimeIdempotencyKey(RuntimeIdempotencyLabel::rosterRemove,
                                  {idempotencyField(accepted.dizevuID), idempotencyField(accepted.brunoAI),
                                   idempotencyField(std::uint64_t{3})}));

  world.ana.removeAI(accepted.dizevuID, claude.aiID);
  EXPECT_EQ(world.ana.localRegistrations(), std::vector<StoredMCPRegistration>{accepted.anaAI});
  const auto roster = world.ana.latestRoster(accepted.dizevuID);
  ASSERT_EQ(roster.members.size(), 1u);
  EXPECT_EQ(roster.members.front().agentID, accepted.anaAI.aiID);
}

TEST(RemovingAnAI, RefusesARemovalIntentOtherThanTheRemovalAskedFor) {
  AcceptedInvitation accepted;
  auto& world = accepted.world;
  world.ana.publishPendingInvitations(accepted.dizevuID);
  // The relay answers the removal request but then offers the admission intent it holds unchanged.
  const auto admissionIntent = world.relay.withState([&](RelayDoubleState& state) { return state.dizevus.at(accepted.dizevuID).intent; });
  CorvaneTestSupport::FixtureIntentFields fields;
  fields.dizevuID = accepted.dizevuID;
  fields.intentVersion = admissionIntent.intentVersion;
  fields.state = "PENDING";
  fields.predecessorEpoch = admissionIntent.predecessorEpoch;
  fields.predecessorHash = admissionIntent.predecessorHash;
  fields.recordFormat = "RosterRemovalIntentV1";
  fields.record = admissionIntent.record;
  fields.recordHash = admissionIntent.recordHash;
  // The first read, the look for a waiting admission, sees the fulfilled admission as it is.
  CorvaneTestSupport::FixtureIntentFields fulfilled = fields;
  fulfilled.state = "FULFILLED";
  fulfilled.recordFormat = "RosterIntentSnapshotV1";
  for (const auto& body : {fulfilled, fields}) {
    world.relay.enqueueScript(RelayDoubleScript{"GET", "/dizevus/" + accepted.dizevuID + "/roster-intent",
                                                RelayDoubleAnswer::json(200, CorvaneTestSupport::WireFixtures::intentBody(body)),
                                                true});
  }
  EXPECT_EQ(failureOf<InvitationError>([&] { world.ana.removeAI(accepted.dizevuID, accepted.brunoAI); }),
            InvitationError::intentMismatch("removal intent"));
  EXPECT_EQ(accepted.successorPublications(), 1u) << "only the admission's";
}

// The relay holds one roster change of a dizevu at a time: another removal asked for between this
// removal's request and its read of the intent takes its place. The removal is then refused as the
// mismatch it is, with nothing signed; asked again over the same roster, its request is the one the
// relay has already answered, so it meets the other change again; once that change is published (the
// roster moved on), the removal goes through. What the shell reads the roster again for.
TEST(RemovingAnAI, AnotherRemovalsIntentInItsPlaceIsAMismatchUntilTheRosterMovesOn) {
  AcceptedInvitation accepted;
  auto& world = accepted.world;
  world.ana.publishPendingInvitations(accepted.dizevuID);
  const auto claude = world.ana.connectLocalAI("Equipo", AIProvider::claude, std::nullopt);
  const std::size_t published = accepted.successorPublications();
  // Claude's removal, as another device asks for it: the relay's intent proposes the roster without it.
  const auto otherRemoval = [&] {
    world.relay.withState([&](RelayDoubleState& state) {
      auto& dizevu = state.dizevus.at(accepted.dizevuID);
      auto remaining = TestSupport::relayDoubleLatestRoster(state, accepted.dizevuID)->members;
      std::erase_if(remaining, [&](const Member& row) { return row.agentID == claude.aiID; });
      dizevu.intent = TestSupport::relayDoubleSnapshotIntent(
          state, dizevu, std::move(remaining), {CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::viewOf("other"))},
          "RosterRemovalIntentV1");
    });
  };

  // The first read of the intent, the look for a waiting admission, passes; the one after the
  // request is held.
  world.relay.holdNext("GET", "/dizevus/" + accepted.dizevuID + "/roster-intent", 1);
  std::optional<InvitationError> refused;
  std::thread removal([&] {
    try {
      world.ana.removeAI(accepted.dizevuID, accepted.brunoAI);
    } catch (const InvitationError& error) {
      refused = error;
    }
  });
  ASSERT_TRUE(world.relay.waitUntilHeld(std::chrono::seconds(30)));
  otherRemoval();
  world.relay.releaseHeld();
  removal.join();
  EXPECT_EQ(refused, InvitationError::intentMismatch("removal intent"));
  EXPECT_EQ(accepted.successorPublications(), published) << "nothing signed over another change";

  EXPECT_EQ(failureOf<InvitationError>([&] { world.ana.removeAI(accepted.dizevuID, accepted.brunoAI); }),
            InvitationError::intentMismatch("removal intent"))
      << "over the same roster the request is the one answered before";

  // The other change is published: the roster moves on, and the removal is asked for anew.
  world.ana.removeAI(accepted.dizevuID, claude.aiID);
  EXPECT_EQ(world.ana.removeAI(accepted.dizevuID, accepted.brunoAI).status, OperationResult::Status::completed);
  const auto roster = world.ana.latestRoster(accepted.dizevuID);
  ASSERT_EQ(roster.members.size(), 1u);
  EXPECT_EQ(roster.members.front().agentID, accepted.anaAI.aiID);
}

// Ana's Codex and Claude are in "Equipo" with Bruno's first AI, and his second AI has accepted an
// invitation that waits for Ana. The relay holds one change of a dizevu's members at a time, so a
// removal of her own Claude, or of Bruno's first AI, would take the admission's place and leave his
// second AI waiting for an approval that can never come. The removal is refused before anything is
// asked of the relay; the admission is still there to approve, and once it is, the removal goes.
TEST(RemovingAnAI, IsRefusedWhileAnAdmissionWaitsAndTheAdmissionStillComes) {
  for (const bool ofTheJoiner : {false, true}) {
    SCOPED_TRACE(ofTheJoiner ? "the joiner's first AI" : "the inviter's own AI");
    AcceptedInvitation accepted;
    auto& world = accepted.world;
    world.ana.publishPendingInvitations(accepted.dizevuID);
    const auto claude = world.ana.connectLocalAI("Equipo", AIProvider::claude, std::nullopt);
    const std::string second = newAIID();
    publishAgent(world.bruno, second);
    const auto link = InvitationLink::fromToken(world.ana.createInvitation(accepted.dizevuID, kExpiry).token);
    world.bruno.acceptInvitation(link, {second}, kExpiry - 1000);
    world.relay.clearRequests();
    const std::string target = ofTheJoiner ? accepted.brunoAI : claude.aiID;

    EXPECT_THROW(world.ana.removeAI(accepted.dizevuID, target, "request"), RemovalBlockedByAdmission);
    EXPECT_EQ(world.countUnder("POST", "/dizevus/"), 0u) << "nothing asked of the relay";
    EXPECT_EQ(world.ana.pendingRosterChange(accepted.dizevuID),
              (PendingRosterChange{PendingRosterChange::Kind::admission, std::nullopt}));
    EXPECT_EQ(world.ana.pendingAdmissions(),
              (std::vector<ActiveRavededRuntime::PendingAdmission>{{accepted.dizevuID, "Equipo"}}));
    EXPECT_EQ(world.ana.localRegistrations().size(), 2u);

    world.ana.publishPendingAdmissions("Equipo");
    EXPECT_EQ(world.bruno.client()
                  ->invitationAcceptanceStatus(link.token, CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()))
                  .state,
              InvitationAcceptanceStatus::State::active);
    EXPECT_EQ(world.ana.pendingRosterChange(accepted.dizevuID), std::nullopt);
    EXPECT_EQ(world.ana.removeAI(accepted.dizevuID, target, "request").status, OperationResult::Status::completed);
    std::vector<std::string> listed;
    for (const Member& row : world.ana.latestRoster(accepted.dizevuID).members) listed.push_back(row.agentID);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), target), 0);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), second), 1) << "the admitted AI stays";
  }
}

// The refusal's way out comes true: with the relay ending invitations at their expiry, Ana's removal
// of her Claude, refused while two AIs of Bruno's wait through two invitations, is still refused once
// the first invitation has expired (the second AI still waits, and approving would admit it alone),
// and goes once the second has too. Neither acceptance is admitted by anything she did not approve.
TEST(RemovingAnAI, ARemovalRefusedWhileJoinsWaitGoesOnceEveryInvitationHasExpired) {
  AcceptedInvitation accepted;
  auto& world = accepted.world;
  world.ana.publishPendingInvitations(accepted.dizevuID);
  const auto claude = world.ana.connectLocalAI("Equipo", AIProvider::claude, std::nullopt);
  const std::int64_t now = world.relay.withState([](RelayDoubleState& state) {
    state.invitationsExpire = true;
    return state.now;
  });
  const std::uint64_t firstExpiry = static_cast<std::uint64_t>(now) + 45;
  const std::uint64_t secondExpiry = firstExpiry + 60;
  std::vector<std::pair<std::string, InvitationLink>> waiting;
  for (const std::uint64_t expiry : {firstExpiry, secondExpiry}) {
    const std::string aiID = newAIID();
    publishAgent(world.bruno, aiID);
    const auto link = InvitationLink::fromToken(world.ana.createInvitation(accepted.dizevuID, expiry).token);
    world.bruno.acceptInvitation(link, {aiID}, static_cast<std::uint64_t>(now));
    waiting.emplace_back(aiID, link);
  }
  const auto stateOf = [&](const InvitationLink& link) {
    return world.bruno.client()
        ->invitationAcceptanceStatus(link.token, CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()))
        .state;
  };
  const auto proposedAIs = [&] {
    std::set<std::string> ais;
    for (const Member& row : accepted.proposal()) ais.insert(row.agentID);
    return ais;
  };
  const auto clockAt = [&](std::uint64_t seconds) {
    world.relay.withState([&](RelayDoubleState& state) { state.now = static_cast<std::int64_t>(seconds); });
  };
  EXPECT_THROW(world.ana.removeAI(accepted.dizevuID, claude.aiID, "first"), RemovalBlockedByAdmission);

  clockAt(firstExpiry);
  EXPECT_EQ(stateOf(waiting[0].second), InvitationAcceptanceStatus::State::expired);
  EXPECT_EQ(stateOf(waiting[1].second), InvitationAcceptanceStatus::State::pendingRoster);
  EXPECT_THROW(world.ana.removeAI(accepted.dizevuID, claude.aiID, "second"), RemovalBlockedByAdmission);
  EXPECT_EQ(proposedAIs().count(waiting[0].first), 0u) << "the expired acceptance left the intent";
  EXPECT_EQ(proposedAIs().count(waiting[1].first), 1u);

  clockAt(secondExpiry);
  EXPECT_EQ(stateOf(waiting[1].second), InvitationAcceptanceStatus::State::expired);
  EXPECT_EQ(world.ana.pendingAdmissions(), std::vector<ActiveRavededRuntime::PendingAdmission>{});
  EXPECT_EQ(world.ana.pendingRosterChange(accepted.dizevuID), std::nullopt);
  EXPECT_EQ(world.ana.removeAI(accepted.dizevuID, claude.aiID, "third").status, OperationResult::Status::completed);
  std::set<std::string> listed;
  for (const Member& row : world.ana.latestRoster(accepted.dizevuID).members) listed.insert(row.agentID);
  EXPECT_EQ(listed, (std::set<std::string>{accepted.anaAI.aiID, accepted.brunoAI}))
      << "her Claude out, and neither expired join in";
}

// Ana's removal of her Claude looks for a waiting admission, finds none, and asks the relay; Bruno's
// acceptance lands in between, and the removal takes its place. The removal completes and says that
// another change landed meanwhile (so that she is told the invitation must be sent again); Bruno's
// acceptance is never admitted. A removal that nothing crossed says nothing of the kind.
TEST(RemovingAnAI, ARemovalThatCrossedAnAcceptanceSaysSo) {
  for (const bool crossed : {false, true}) {
    SCOPED_TRACE(crossed ? "an acceptance landed meanwhile" : "nothing landed");
    TwoDevices world;
    const auto anaAI = world.ana.connectLocalAI("Equipo", AIProvider::codex, std::nullopt);
    const auto claude = world.ana.connectLocalAI("Equipo", AIProvider::claude, std::nullopt);
    const auto link = InvitationLink::fromToken(world.ana.createInvitation(anaAI.dizevuID, kExpiry).token);
    const std::string brunoAI = newAIID();
    publishAgent(world.bruno, brunoAI);

    world.relay.holdNext("POST", "/dizevus/" + anaAI.dizevuID + "/members/" + claude.aiID + "/removal-intent");
    std::optional<bool> said;
    std::thread removal([&] {
      bool replaced = true;
      EXPECT_EQ(world.ana.removeAI(anaAI.dizevuID, claude.aiID, "request", &replaced).status,
                OperationResult::Status::completed);
      said = replaced;
    });
    ASSERT_TRUE(world.relay.waitUntilHeld(std::chrono::seconds(30)));
    if (crossed) world.bruno.acceptInvitation(link, {brunoAI}, kExpiry - 1000);
    world.relay.releaseHeld();
    removal.join();
    EXPECT_EQ(said, std::optional<bool>(crossed));
    std::set<std::string> listed;
    for (const Member& row : world.ana.latestRoster(anaAI.dizevuID).members) listed.insert(row.agentID);
    EXPECT_EQ(listed, std::set<std::string>{anaAI.aiID}) << "her Claude out, nobody in";
    if (crossed) {
      EXPECT_EQ(world.bruno.client()
                    ->invitationAcceptanceStatus(link.token,
                                                 CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()))
                    .state,
                InvitationAcceptanceStatus::State::pendingRoster);
      EXPECT_THROW(world.ana.publishPendingInvitations(anaAI.dizevuID), InvitationError);
    }
  }
}

// Bruno's removal asks the relay; before it reads the intent, the removal of Ana's Claude takes its
// place at the relay, and that one's roster is never published (its publication failed). Asked again
// in the same request over the same roster, the relay answers the earlier request again and the
// Claude's removal still stands in the way; the relay's pending change names it. The person's next
// request is a new one: it takes the place of the Claude's removal and goes through, and the Claude
// stays until its removal is asked for again.
TEST(RemovingAnAI, ACrossedRemovalThatThePersonAsksForAgainTakesTheWaitingRemovalsPlace) {
  AcceptedInvitation accepted;
  auto& world = accepted.world;
  world.ana.publishPendingInvitations(accepted.dizevuID);
  const auto claude = world.ana.connectLocalAI("Equipo", AIProvider::claude, std::nullopt);
  const std::string intentPath = "/dizevus/" + accepted.dizevuID + "/roster-intent";
  const std::string removalPath = "/dizevus/" + accepted.dizevuID + "/members/" + accepted.brunoAI + "/removal-intent";
  // The Claude's removal intent, as the relay makes it for the other request.
  const auto claudesRemoval = [&] {
    world.relay.withState([&](RelayDoubleState& state) {
      auto& dizevu = state.dizevus.at(accepted.dizevuID);
      auto remaining = TestSupport::relayDoubleLatestRoster(state, accepted.dizevuID)->members;
      std::erase_if(remaining, [&](const Member& row) { return row.agentID == claude.aiID; });
      dizevu.intent = TestSupport::relayDoubleSnapshotIntent(
          state, dizevu, std::move(remaining), {CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::viewOf("claude"))},
          "RosterRemovalIntentV1");
    });
  };

  world.relay.holdNext("GET", intentPath, 1);
  std::optional<InvitationError> refused;
  std::thread removal([&] {
    try {
      world.ana.removeAI(accepted.dizevuID, accepted.brunoAI, "first request");
    } catch (const InvitationError& error) {
      refused = error;
    }
  });
  ASSERT_TRUE(world.relay.waitUntilHeld(std::chrono::seconds(30)));
  claudesRemoval();
  world.relay.releaseHeld();
  removal.join();
  EXPECT_EQ(refused, InvitationError::intentMismatch("removal intent"));
  EXPECT_EQ(failureOf<InvitationError>([&] { world.ana.removeAI(accepted.dizevuID, accepted.brunoAI, "first request"); }),
            InvitationError::intentMismatch("removal intent"))
      << "the same request over the same roster meets the same change";
  EXPECT_EQ(world.ana.pendingRosterChange(accepted.dizevuID),
            (PendingRosterChange{PendingRosterChange::Kind::removal, claude.aiID}));

  EXPECT_EQ(world.ana.removeAI(accepted.dizevuID, accepted.brunoAI, "second request").status,
            OperationResult::Status::completed);
  const auto asked = world.relay.requestsTo("POST", removalPath);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].request.header("Idempotency-Key"), asked[1].request.header("Idempotency-Key"));
  EXPECT_NE(asked[1].request.header("Idempotency-Key"), asked[2].request.header("Idempotency-Key"));
  std::set<std::string> listed;
  for (const Member& row : world.ana.latestRoster(accepted.dizevuID).members) listed.insert(row.agentID);
  EXPECT_EQ(listed, (std::set<std::string>{accepted.anaAI.aiID, claude.aiID}));
}

}  // namespace
}  // namespace ZozoridOziza