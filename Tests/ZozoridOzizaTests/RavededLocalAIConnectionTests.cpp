#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <stop_token>

#include "CorvaneRaveded/WireCrypto.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "EnrolmentTestSupport.hpp"
#include "LocalMCPRPCTestSupport.hpp"
#include "TestSupport/RelayDoubleRosters.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::AIProvider;
using CorvaneRaveded::StoredMCPRegistration;
using EnrolmentTesting::TwoDevices;
using EnrolmentTesting::failureOf;
using TestSupport::RelayDoubleAnswer;
using TestSupport::RelayDoubleScript;

const std::string kDizevuName = "Equipo";

using EnrolmentTesting::hexOf;

std::string statusBody(const std::string& invitationID, const std::string& state) {
  return "{\"contract_version\":1,\"expires_at\":4000000000,\"invitation_id\":\"" + invitationID + "\",\"state\":\"" +
         state + "\"}";
}

// Bruno joins Ana's dizevu with the token; Ana admits him (by default, the pending admissions of
// her first dizevu of the name) while the acceptance-state read that follows his acceptance is held,
// so that the join finds itself admitted without waiting. The read before it, which tells whether
// the invitation can still be used, passes.
StoredMCPRegistration joinAdmitted(TwoDevices& world, const std::string& token, AIProvider provider = AIProvider::codex,
                                   const std::function<void()>& admit = {}) {
  world.relay.holdNext("GET", TwoDevices::statusPath(token), 1);
  auto join = std::async(std::launch::async,
                         [&] { return world.bruno.connectLocalAI(kDizevuName, provider, token); });
  EXPECT_TRUE(world.relay.waitUntilHeld());
  if (admit) {
    admit();
  } else {
    world.ana.publishPendingAdmissions(kDizevuName);
  }
  world.relay.releaseHeld();
  return join.get();
}


// MARK: The five ways, in order

TEST(LocalAIConnection, ChoosesReuseFinishAddJoinOrCreateInThatOrder) {
  TwoDevices world;

  // No registration and no token: a new dizevu, named by the trimmed name.
  const auto created = world.ana.connectLocalAI("  Equipo \n", AIProvider::codex, std::nullopt);
  EXPECT_EQ(created.dizevuName, kDizevuName);
  EXPECT_EQ(created.provider, AIProvider::codex);
  EXPECT_EQ(world.count("POST", "/dizevus"), 1u);
  const std::string dizevuID = created.dizevuID;

  // The same name and provider: the registration itself while the roster lists its AI, nothing
  // written; with an invitation, only when it is this dizevu's.
  const auto own = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  world.relay.clearRequests();
  EXPECT_EQ(world.ana.connectLocalAI("Equipo", AIProvider::codex, std::nullopt), created);
  EXPECT_EQ(world.ana.connectLocalAI("Equipo", AIProvider::codex, own), created);
  EXPECT_EQ(world.writes(), 0u);

  // The same name under another provider: a further AI added to that dizevu; the invitation to it is
  // not accepted.
  const auto added = world.ana.connectLocalAI(kDizevuName, AIProvider::claude, own);
  EXPECT_EQ(added.dizevuID, dizevuID);
  EXPECT_EQ(added.dizevuName, kDizevuName);
  EXPECT_EQ(added.provider, AIProvider::claude);
  EXPECT_NE(added.aiID, created.aiID);
  EXPECT_EQ(world.count("POST", "/dizevus/" + dizevuID + "/invitations"), 1u);
  EXPECT_EQ(world.count("PUT", "/dizevus/" + dizevuID + "/rosters/2"), 1u);
  EXPECT_EQ(world.count("POST", "/invitations/" + own + "/accept"), 0u);
  const auto roster = world.ana.latestRoster(dizevuID);
  EXPECT_EQ(roster.members.size(), 2u);
  for (const auto& row : roster.members) EXPECT_EQ(row.role, CorvaneRaveded::WireRoster::Role::owner);

  // An addition that reached the relay and not the catalog is finished before any new AI is added.
  const std::string stray = hexOf(CorvaneRaveded::WireCrypto::secureRandom(16));
  world.ana.client()->publishAgent(stray, AIProvider::ollamaBeta, std::nullopt, std::string(64, 'a'),
                                   CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
  const auto invitation = world.ana.createInvitation(dizevuID, 4'000'000'000);
  world.ana.acceptInvitation(CorvaneRaveded::InvitationLink::fromToken(invitation.token), {stray}, 3'999'999'000);
  world.relay.clearRequests();
  const auto finished = world.ana.connectLocalAI(kDizevuName, AIProvider::ollamaBeta, std::nullopt);
  EXPECT_EQ(finished.aiID, stray);
  EXPECT_EQ(finished.provider, AIProvider::ollamaBeta);
  EXPECT_EQ(world.countUnder("PUT", "/devices/self/agents/"), 0u);
  EXPECT_EQ(world.count("PUT", "/dizevus/" + dizevuID + "/rosters/3"), 1u);

  // Another device with a token: the join.
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  const auto joined = joinAdmitted(world, token);
  EXPECT_EQ(joined.dizevuID, dizevuID);
  EXPECT_EQ(joined.dizevuName, kDizevuName);
  EXPECT_EQ(joined.deviceID, hexOf(world.bruno.deviceID()));
  EXPECT_EQ(world.bruno.localRegistrations(), std::vector<StoredMCPRegistration>{joined});
  EXPECT_EQ(world.ana.localRegistrations().size(), 3u);
}

// Removed from the dizevu by its owner, Bruno's device keeps its registration, and the relay refuses
// it an invitation as a device that the newest roster no longer lists. The refusal reaches the caller
// unchanged: the popover tells the person so rather than to check the connection.
TEST(LocalAIConnection, ADeviceRemovedFromTheDizevuIsRefusedAnInvitationAsNoLongerAMember) {
  TwoDevices world;
  const auto anaAI = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto invitation = world.ana.createInvitation(anaAI.dizevuID, 4'000'000'000);
  const auto brunoAI = joinAdmitted(world, invitation.token);
  // (Another lifetime than below: the same expiry would be the same request, answered again.)
  EXPECT_NO_THROW(world.bruno.invitationForDizevu(kDizevuName, 3'600));

  world.ana.removeAI(anaAI.dizevuID, brunoAI.aiID);
  EXPECT_EQ(world.bruno.localRegistrations(), std::vector<StoredMCPRegistration>{brunoAI});
  const auto refusal =
      failureOf<CorvaneRaveded::RavededError>([&] { world.bruno.invitationForDizevu(kDizevuName, 86'400); });
  EXPECT_EQ(refusal.kind(), CorvaneRaveded::RavededError::Case::api);
  EXPECT_EQ(refusal.status(), 403);
  ASSERT_TRUE(refusal.envelope());
  EXPECT_EQ(refusal.envelope()->code, CorvaneRaveded::APIErrorEnvelope::Code::notAuthorised);
}

TEST(LocalAIConnection, RecoveryRegistersAnAIAlreadyInTheRosterAndRefusesTwoCandidates) {
  TwoDevices world;
  const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto publishAgent = [&](AIProvider provider) {
    const std::string aiID = hexOf(CorvaneRaveded::WireCrypto::secureRandom(16));
    world.ana.client()->publishAgent(aiID, provider, std::nullopt, runtimeIdempotencyKey("TEST", {idempotencyField(aiID)}),
                                     CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
    return aiID;
  };

  // Admitted and published, but never registered: registered now, nothing published.
  const std::string admitted = publishAgent(AIProvider::claude);
  const auto first = world.ana.createInvitation(owner.dizevuID, 4'000'000'000);
  world.ana.acceptInvitation(CorvaneRaveded::InvitationLink::fromToken(first.token), {admitted}, 3'999'999'000);
  world.ana.publishPendingInvitations(owner.dizevuID);
  world.relay.clearRequests();
  const auto recovered = world.ana.recoverLocalAIAddition(owner, AIProvider::claude);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->aiID, admitted);
  EXPECT_EQ(world.countUnder("PUT", "/dizevus/"), 0u);

  // Two unregistered AIs of this device in one pending intent cannot be told apart.
  const std::string one = publishAgent(AIProvider::codex);
  const std::string two = publishAgent(AIProvider::codex);
  const auto second = world.ana.createInvitation(owner.dizevuID, 4'000'000'001);
  world.ana.acceptInvitation(CorvaneRaveded::InvitationLink::fromToken(second.token), {one, two}, 3'999'999'000);
  const auto error = failureOf<RavededRuntimeError>(
      [&] { world.ana.connectLocalAI(kDizevuName, AIProvider::ollamaBeta, std::nullopt); });
  EXPECT_EQ(error.errorCase(), RavededRuntimeError::Case::dizevuBootstrapRejected);
  EXPECT_EQ(world.ana.localRegistrations().size(), 2u);
}

// MARK: Registrations that no longer stand for a connection

LocalAIConnectionRefusal::Reason refusalOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const LocalAIConnectionRefusal& refusal) {
    return refusal.reason();
  }
  ADD_FAILURE() << "no refusal";
  return LocalAIConnectionRefusal::Reason::removedFromDizevu;
}

// Bruno's AI has accepted Ana's invitation to "Equipo" and waits for her "Aceptar". Ana connects her
// own Claude to "Equipo" (her reconnection prompt, or the popover's "Añadir IA" prompt, which carries
// an invitation of her own): the relay
// merges every acceptance waiting on one roster into one intent, so the roster that admitted her
// Claude would admit Bruno's AI with it, unapproved. Her addition is refused instead, whether his
// acceptance was there before she looked, landed while hers was under way, or meets an addition of
// hers that an earlier run left accepted; nothing of hers is signed and he still waits. Once she
// approves, he is in, and the same prompt connects her Claude, one AI, beside him.
TEST(LocalAIConnection, HerOwnAdditionNeverAdmitsAJoinSheHasNotApproved) {
  enum class When { before, beforeAnAddAIPrompt, during, afterAnEarlierRun };
  for (const When when : {When::before, When::beforeAnAddAIPrompt, When::during, When::afterAnEarlierRun}) {
    SCOPED_TRACE(when == When::before                ? "accepted before"
                 : when == When::beforeAnAddAIPrompt ? "accepted before, the \"Añadir IA\" prompt"
                 : when == When::during              ? "accepted during"
                                                     : "earlier run");
    TwoDevices world;
    const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
    const std::string dizevuID = owner.dizevuID;
    const auto invitation = world.ana.createInvitation(dizevuID, 4'000'000'000);
    const auto link = CorvaneRaveded::InvitationLink::fromToken(invitation.token);
    const std::string brunoAI = hexOf(CorvaneRaveded::WireCrypto::secureRandom(16));
    world.bruno.client()->publishAgent(brunoAI, AIProvider::codex, std::nullopt,
                                       runtimeIdempotencyKey("TEST", {idempotencyField(brunoAI)}),
                                       CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
    const auto brunoAccepts = [&] { world.bruno.acceptInvitation(link, {brunoAI}, 3'999'999'000); };
    const auto brunosState = [&] {
      return world.bruno.client()
          ->invitationAcceptanceStatus(link.token, CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()))
          .state;
    };
    const std::string rostersPath = "/dizevus/" + dizevuID + "/rosters/";

    std::optional<std::string> earlierAI;
    if (when == When::afterAnEarlierRun) {
      // An addition of Ana's Claude that stopped after its acceptance: its roster never published.
      earlierAI = hexOf(CorvaneRaveded::WireCrypto::secureRandom(16));
      world.ana.client()->publishAgent(*earlierAI, AIProvider::claude, std::nullopt,
                                       runtimeIdempotencyKey("TEST", {idempotencyField(*earlierAI)}),
                                       CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
      const auto own = world.ana.createInvitation(dizevuID, 4'000'000'001);
      world.ana.acceptInvitation(CorvaneRaveded::InvitationLink::fromToken(own.token), {*earlierAI}, 3'999'999'000);
    }
    if (when != When::during) brunoAccepts();
    const std::optional<std::string> prompted =
        when == When::beforeAnAddAIPrompt ? std::optional(world.ana.invitationForDizevu(kDizevuName, 86'400).token)
                                          : std::nullopt;
    world.relay.clearRequests();

    LocalAIConnectionRefusal::Reason reason{};
    if (when == When::during) {
      // The recovery's and the addition's looks at the intent pass; the read before the roster is
      // signed is held while Bruno accepts.
      world.relay.holdNext("GET", "/dizevus/" + dizevuID + "/roster-intent", 2);
      auto adding = std::async(std::launch::async, [&] {
        return refusalOf([&] { world.ana.connectLocalAI(kDizevuName, AIProvider::claude, std::nullopt); });
      });
      ASSERT_TRUE(world.relay.waitUntilHeld());
      brunoAccepts();
      world.relay.releaseHeld();
      reason = adding.get();
    } else {
      reason = refusalOf([&] { world.ana.connectLocalAI(kDizevuName, AIProvider::claude, prompted); });
      if (when != When::afterAnEarlierRun) {
        EXPECT_EQ(world.writes(), 0u) << "nothing sent";
      }
    }
    EXPECT_EQ(reason, LocalAIConnectionRefusal::Reason::admissionWaits);
    EXPECT_EQ(world.countUnder("PUT", rostersPath), 0u) << "nothing signed";
    EXPECT_EQ(brunosState(), CorvaneRaveded::InvitationAcceptanceStatus::State::pendingRoster) << "he still waits";
    EXPECT_EQ(world.ana.latestRoster(dizevuID).members.size(), 1u);
    EXPECT_EQ(world.ana.localRegistrations().size(), 1u);

    // Her approval admits him; the same prompt then connects her Claude, one AI.
    world.ana.publishPendingAdmissions(kDizevuName);
    EXPECT_EQ(brunosState(), CorvaneRaveded::InvitationAcceptanceStatus::State::active);
    const auto claude = world.ana.connectLocalAI(kDizevuName, AIProvider::claude, prompted);
    if (earlierAI) {
      EXPECT_EQ(claude.aiID, *earlierAI) << "the earlier run's AI, not a second one";
    }
    const auto roster = world.ana.latestRoster(dizevuID);
    EXPECT_EQ(roster.members.size(), 3u);
    const auto listed = [&](const std::string& aiID) {
      return std::count_if(roster.members.begin(), roster.members.end(),
                           [&](const CorvaneRaveded::WireRoster::Member& row) { return row.agentID == aiID; });
    };
    EXPECT_EQ(listed(brunoAI), 1);
    EXPECT_EQ(listed(claude.aiID), 1);
    EXPECT_EQ(world.ana.localRegistrations().size(), 2u);
  }
}

// Ana removed Bruno's AI from her dizevu and invited it again: the new invitation joins through her
// admission, instead of answering with the registration of the AI she removed.
TEST(LocalAIConnection, AnAIRemovedFromTheDizevuJoinsAgainOnlyThroughANewInvitation) {
  TwoDevices world;
  const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto first = joinAdmitted(world, world.ana.invitationForDizevu(kDizevuName, 86'400).token);
  EXPECT_EQ(world.ana.removeAI(owner.dizevuID, first.aiID).status, CorvaneRaveded::OperationResult::Status::completed);

  // Without an invitation the removed AI is not connected, and nothing is sent.
  world.relay.clearRequests();
  EXPECT_EQ(refusalOf([&] { world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt); }),
            LocalAIConnectionRefusal::Reason::removedFromDizevu);
  EXPECT_EQ(world.writes(), 0u);

  // With a new invitation it waits for Ana's admission like any join, as a new AI of the dizevu.
  // (Another lifetime than the first's: two invitations of one second and lifetime are one.)
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'401).token;
  const auto again = joinAdmitted(world, token);
  EXPECT_EQ(again.dizevuID, owner.dizevuID);
  EXPECT_NE(again.aiID, first.aiID);
  EXPECT_EQ(world.count("POST", "/invitations/" + token + "/accept"), 1u);
  // The registration of the removed AI is replaced by the one that joined.
  EXPECT_EQ(world.bruno.localRegistrations(), std::vector<StoredMCPRegistration>{again});
  const auto roster = world.ana.latestRoster(owner.dizevuID);
  EXPECT_TRUE(std::any_of(roster.members.begin(), roster.members.end(),
                          [&](const auto& row) { return row.agentID == again.aiID; }));
  // From then on it is connected.
  world.relay.clearRequests();
  EXPECT_EQ(world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt), again);
  EXPECT_EQ(world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, token), again);
  EXPECT_EQ(world.writes(), 0u);
}

// Bruno has a dizevu of his own named as Ana's: her invitation never answers with his own, whichever
// of his AIs is in it; nothing is accepted and his registrations stay as they were.
TEST(LocalAIConnection, AnInvitationToAnotherDizevuOfTheSameNameIsRefusedAndNeverAnsweredWithTheOwnOne) {
  for (const AIProvider own : {AIProvider::codex, AIProvider::claude}) {
    TwoDevices world;
    const auto brunos = world.bruno.connectLocalAI(kDizevuName, own, std::nullopt);
    world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
    const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
    world.relay.clearRequests();
    EXPECT_EQ(refusalOf([&] { world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, token); }),
              LocalAIConnectionRefusal::Reason::anotherDizevuOfTheSameName)
        << CorvaneRaveded::rawValue(own);
    EXPECT_EQ(world.writes(), 0u);
    EXPECT_EQ(world.bruno.localRegistrations(), std::vector<StoredMCPRegistration>{brunos});
  }
}

// The refusal reaches the connecting command as an answer naming its reason, not as a failure that
// would read as a connection left pending.
TEST(LocalAIConnection, TheInternalToolAnswersARefusalWithItsReason) {
  TwoDevices world;
  world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  const std::string answer = world.bruno.dispatch(
      ActiveRavededRuntime::localAIConnectionTool,
      {{"dizevu_name", CorvaneRaveded::JSONValue::string(kDizevuName)},
       {"invitation_token", CorvaneRaveded::JSONValue::string(token)}},
      LocalConversationEndpoint(LocalConversationProvider::codex, "0b7c3c1e-1d2a-4c55-9a3e-5f0c7a2b9d10", "/tmp/work",
                                "Codex", 1'760'000'000, std::nullopt),
      std::stop_token());
  EXPECT_EQ(answer,
            "{\"dizevu_name\":\"Equipo\",\"provider\":\"CODEX\",\"reason\":\"ANOTHER_DIZEVU_OF_THE_SAME_NAME\","
            "\"status\":\"REJECTED\"}");
}

// MARK: Names

TEST(LocalAIConnection, HoldsTheNameRuleAndComparesNamesByCanonicalEquivalence) {
  TwoDevices world;
  const std::string precomposed = "Caf\xC3\xA9";    // "Café" with U+00E9
  const std::string eighty = std::string(79, 'a') + "\xC3\xA9";  // 80 scalars
  for (const std::string& name : {precomposed, eighty}) world.ana.connectLocalAI(name, AIProvider::codex, std::nullopt);
  world.relay.clearRequests();

  struct Case {
    std::string requested;
    std::optional<std::string> found;  // the stored name it reuses; nothing when refused
  };
  const std::vector<Case> cases{
      {"Cafe\xCC\x81", precomposed},                    // e + U+0301, canonically equal
      {" \t Caf\xC3\xA9\r\n", precomposed},             // trimmed
      {eighty, eighty},                                 // 80 scalars
      {std::string(79, 'a') + "e\xCC\x81", std::nullopt},  // the same name decomposed: 81 scalars
      {std::string(81, 'a'), std::nullopt},
      {" \n\t ", std::nullopt},
      {"Caf\t\xC3\xA9", std::nullopt},
      {"Caf\x7F", std::nullopt},
      {"\xC3", std::nullopt},  // not UTF-8
  };
  for (const Case& row : cases) {
    if (row.found) {
      EXPECT_EQ(world.ana.connectLocalAI(row.requested, AIProvider::codex, std::nullopt).dizevuName, *row.found)
          << row.requested;
    } else {
      const auto error = failureOf<RavededRuntimeError>(
          [&] { world.ana.connectLocalAI(row.requested, AIProvider::codex, std::string(40, 't')); });
      EXPECT_EQ(error.errorCase(), RavededRuntimeError::Case::dizevuBootstrapRejected) << row.requested;
    }
  }
  EXPECT_EQ(world.writes(), 0u);
  EXPECT_EQ(world.ana.localRegistrations().size(), 2u);
}

// MARK: A further AI on a device that joined as a member

// Bruno's Codex joined Ana's "Equipo" as a member; Ana invites again and Bruno runs the prompt in
// Claude Code. His device may not sign the dizevu's rosters: the Claude AI joins through the
// invitation it was given (no invitation of his own, no roster of his) and waits for Ana, and the
// same prompt finishes once she admitted it. Without an invitation nothing is sent, and the reason is
// said. Ana, the owner, still adds her own further AI herself (the first test).
TEST(LocalAIConnection, AMembersFurtherAIJoinsThroughItsInvitationAndWaitsForTheAdmission) {
  TwoDevices world;
  const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto brunoCodex = joinAdmitted(world, world.ana.invitationForDizevu(kDizevuName, 86'400).token);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 3'600).token;
  const auto bruno = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
  world.relay.clearRequests();

  EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::claude, token); }),
            LocalAIConnectionRefusal::Reason::admissionPending);
  EXPECT_EQ(world.count("POST", "/invitations/" + token + "/accept"), 1u);
  EXPECT_EQ(world.count("POST", "/dizevus/" + owner.dizevuID + "/invitations"), 0u);
  EXPECT_EQ(world.countUnder("PUT", "/dizevus/" + owner.dizevuID + "/rosters/"), 0u);
  const auto pending = world.bruno.fields().joins->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].provider, AIProvider::claude);
  EXPECT_EQ(world.bruno.localRegistrations(), std::vector<StoredMCPRegistration>{brunoCodex});

  world.ana.publishPendingAdmissions(kDizevuName);
  const auto claude = bruno.connectLocalAI(kDizevuName, AIProvider::claude, token);
  EXPECT_EQ(claude.aiID, pending[0].aiID);
  EXPECT_EQ(claude.dizevuID, owner.dizevuID);
  EXPECT_EQ(claude.provider, AIProvider::claude);
  EXPECT_EQ(world.bruno.localRegistrations().size(), 2u);
  EXPECT_TRUE(world.bruno.fields().joins->pending().empty());
  world.relay.clearRequests();
  EXPECT_EQ(bruno.connectLocalAI(kDizevuName, AIProvider::claude, token), claude);
  EXPECT_EQ(bruno.connectLocalAI(kDizevuName, AIProvider::codex, token), brunoCodex);

  // A third assistant without an invitation: said, nothing sent.
  EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::ollamaBeta, std::nullopt); }),
            LocalAIConnectionRefusal::Reason::invitationNeeded);
  EXPECT_EQ(world.writes(), 0u);
}

// Bruno's Codex AI joined "Equipo" and his device lost the record of that join before Ana admitted
// it; a second invitation then connected another Codex AI of his into "Equipo". The first AI's own
// prompt registers that AI, not the other one beside it, and says so only once it has.
TEST(LocalAIConnection, ALostJoinBesideAnotherAIOfTheSameProviderIsRegisteredByItsPrompt) {
  TwoDevices world;
  const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto first = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  const auto bruno = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::codex, first); }),
            LocalAIConnectionRefusal::Reason::admissionPending);
  const std::string lost = world.bruno.fields().joins->pending().at(0).aiID;
  std::filesystem::remove(world.brunoProfile.profile.joinRoot() / "local-ai-joins.json");
  world.ana.publishPendingAdmissions(kDizevuName);
  const auto beside = joinAdmitted(world, world.ana.invitationForDizevu(kDizevuName, 3'600).token);
  ASSERT_NE(beside.aiID, lost);

  const auto connected = bruno.connectLocalAI(kDizevuName, AIProvider::codex, first);
  EXPECT_EQ(connected.aiID, lost);
  EXPECT_EQ(connected.dizevuID, owner.dizevuID);
  const auto registrations = world.bruno.localRegistrations();
  EXPECT_EQ(registrations.size(), 2u);
  EXPECT_NE(std::find(registrations.begin(), registrations.end(), beside), registrations.end());
  EXPECT_NE(std::find(registrations.begin(), registrations.end(), connected), registrations.end());
  // Nothing is left unknown: the prompt run again finds a registration.
  world.relay.clearRequests();
  EXPECT_NO_THROW(bruno.connectLocalAI(kDizevuName, AIProvider::codex, first));
  EXPECT_EQ(world.writes(), 0u);
  EXPECT_EQ(world.bruno.localRegistrations().size(), 2u);
}

// MARK: The join's wait

// The record of joins is lost while the join waits (removed mid-wait): the join this run holds is
// written back, so that the admission is seen without a run as the refusal says. Where it cannot be
// written back, the refusal says only that the same prompt finishes the join.
TEST(LocalAIConnection, AJoinWhoseRecordIsLostDuringTheWaitIsWrittenBackOrSaidUnkept) {
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "written back" : "cannot be written");
    TwoDevices world;
    const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
    const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
    const auto bruno = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
    const auto file = world.brunoProfile.profile.joinRoot() / "local-ai-joins.json";
    // The read that tells the invitation is unused passes; the first read of the wait is held.
    world.relay.holdNext("GET", TwoDevices::statusPath(token), 1);
    auto join = std::async(std::launch::async, [&] {
      return refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::codex, token); });
    });
    ASSERT_TRUE(world.relay.waitUntilHeld());
    const auto held = world.bruno.fields().joins->pending();
    ASSERT_EQ(held.size(), 1u);
    std::filesystem::remove(file);
    // A file in the place of the record's folder: nothing can be kept there.
    if (!writable) {
      std::filesystem::remove_all(file.parent_path());
      std::ofstream(file.parent_path()) << "not a folder";
    }
    world.relay.releaseHeld();
    const auto reason = join.get();
    if (writable) {
      EXPECT_EQ(reason, LocalAIConnectionRefusal::Reason::admissionPending);
      // As it was, with the roster its acceptance was signed on.
      auto writtenBack = held;
      writtenBack[0].acceptedOnEpoch = world.ana.latestRoster(owner.dizevuID).epoch;
      EXPECT_EQ(world.bruno.fields().joins->pending(), writtenBack);
      world.ana.publishPendingAdmissions(kDizevuName);
      const auto admitted = world.bruno.registerAdmittedJoins();
      ASSERT_EQ(admitted.size(), 1u);
      EXPECT_EQ(admitted[0].aiID, held[0].aiID);
    } else {
      EXPECT_EQ(reason, LocalAIConnectionRefusal::Reason::admissionPendingUnkept);
      std::filesystem::remove(file.parent_path());
      world.ana.publishPendingAdmissions(kDizevuName);
      EXPECT_EQ(bruno.connectLocalAI(kDizevuName, AIProvider::codex, token).aiID, held[0].aiID);
    }
  }
}

TEST(LocalAIConnection, AJoinNeverAdmittedReadsItsStateAHundredAndTwentyTimesThenKeepsTheJoinPending) {
  TwoDevices world;
  world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;

  const auto bruno = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::codex, token); }),
            LocalAIConnectionRefusal::Reason::admissionPending);
  // The read that tells the invitation is unused, the acceptance's own, then 120 while waiting.
  EXPECT_EQ(world.count("GET", TwoDevices::statusPath(token)), 2u + 120u);
  EXPECT_TRUE(world.bruno.localRegistrations().empty());
  const auto pending = world.bruno.fields().joins->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].dizevuName, kDizevuName);
  EXPECT_EQ(pending[0].provider, AIProvider::codex);
  // The token itself is kept nowhere: only its digest names the invitation.
  EXPECT_NE(pending[0].tokenDigest, token);
  EXPECT_EQ(pending[0].tokenDigest.size(), 64u);
}

// Carla ran the prompt while Ana looked elsewhere; Ana admits her AI after the wait. Running the same
// prompt again, before and after the admission, goes on with the AI that accepted: no second agent,
// no second acceptance, and the admitted AI is the one registered, once.
TEST(LocalAIConnection, TheSamePromptRunAgainResumesAJoinAdmittedAfterTheWait) {
  TwoDevices world;
  const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  const auto bruno = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
  // Ana's own AI is published already.
  const std::size_t agents = world.countUnder("PUT", "/devices/self/agents/") + 1;

  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::codex, token); }),
              LocalAIConnectionRefusal::Reason::admissionPending)
        << "run " << run;
  }
  EXPECT_EQ(world.countUnder("PUT", "/devices/self/agents/"), agents);
  EXPECT_EQ(world.count("POST", "/invitations/" + token + "/accept"), 1u);
  const std::string waiting = world.bruno.fields().joins->pending().at(0).aiID;

  world.ana.publishPendingAdmissions(kDizevuName);
  const auto joined = bruno.connectLocalAI(kDizevuName, AIProvider::codex, token);
  EXPECT_EQ(joined.aiID, waiting);
  EXPECT_EQ(joined.dizevuID, owner.dizevuID);
  EXPECT_EQ(world.bruno.localRegistrations(), std::vector<StoredMCPRegistration>{joined});
  EXPECT_TRUE(world.bruno.fields().joins->pending().empty());
  EXPECT_EQ(world.countUnder("PUT", "/devices/self/agents/"), agents);
  EXPECT_EQ(world.count("POST", "/invitations/" + token + "/accept"), 1u);
  // Ana's roster lists Carla's one AI.
  const auto members = world.ana.latestRoster(owner.dizevuID).members;
  EXPECT_EQ(std::count_if(members.begin(), members.end(),
                          [&](const auto& member) { return member.deviceID == world.bruno.deviceID(); }),
            1);

  // And again: the registration itself, nothing sent.
  world.relay.clearRequests();
  EXPECT_EQ(bruno.connectLocalAI(kDizevuName, AIProvider::codex, token), joined);
  EXPECT_EQ(world.writes(), 0u);
}

// The application sees the admission that came after the wait, with no run of the prompt: the AI is
// registered (its messages can be delivered), and the same prompt run afterwards only finds it.
TEST(LocalAIConnection, AnAdmissionSeenWithoutARunRegistersTheWaitingAI) {
  TwoDevices world;
  world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  const auto bruno = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::claude, token); }),
            LocalAIConnectionRefusal::Reason::admissionPending);

  // Not admitted yet: nothing registered, the join still waits.
  EXPECT_TRUE(world.bruno.registerAdmittedJoins().empty());
  EXPECT_EQ(world.bruno.fields().joins->pending().size(), 1u);

  world.ana.publishPendingAdmissions(kDizevuName);
  const auto admitted = world.bruno.registerAdmittedJoins();
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].dizevuName, kDizevuName);
  EXPECT_EQ(admitted[0].provider, AIProvider::claude);
  EXPECT_EQ(world.bruno.localRegistrations(), admitted);
  EXPECT_TRUE(world.bruno.fields().joins->pending().empty());
  EXPECT_TRUE(world.bruno.registerAdmittedJoins().empty());

  world.relay.clearRequests();
  EXPECT_EQ(bruno.connectLocalAI(kDizevuName, AIProvider::claude, token), admitted[0]);
  EXPECT_EQ(world.writes(), 0u);
}

// The rows of Bruno's device in the dizevu's latest roster.
std::size_t brunoRows(TwoDevices& world, const std::string& dizevuID) {
  const auto members = world.ana.latestRoster(dizevuID).members;
  return static_cast<std::size_t>(std::count_if(members.begin(), members.end(), [&](const auto& member) {
    return member.deviceID == world.bruno.deviceID();
  }));
}

// Another change of the dizevu's members takes the waiting admission's place at the relay and is
// published (Ana's Claude taken out): the roster moves on without the AI that waits.
void rosterMovesOnWithout(TwoDevices& world, const std::string& dizevuID, const std::string& removedAI) {
  world.relay.withState([&](TestSupport::RelayDoubleState& state) {
    auto& dizevu = state.dizevus.at(dizevuID);
    auto remaining = TestSupport::relayDoubleLatestRoster(state, dizevuID)->members;
    std::erase_if(remaining, [&](const auto& row) { return row.agentID == removedAI; });
    dizevu.intent = TestSupport::relayDoubleSnapshotIntent(
        state, dizevu, std::move(remaining), {CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::viewOf("other"))},
        "RosterRemovalIntentV1");
  });
  world.ana.removeAI(dizevuID, removedAI);
}

// Bruno ran the prompt of Ana's invitation in his Claude, which accepted it, and stopped the prompt
// with Ctrl-C while it waited for Ana's approval. Ana sent him a new invitation, and he runs its
// prompt in the same Claude. Whatever became of the first join, the new prompt goes on with its AI,
// never a second one: "Equipo" ends with one Claude AI of Bruno's, and the answer says whether the
// earlier join went on or was replaced, the latter only where its admission can no longer come.
TEST(LocalAIConnection, ANewInvitationGoesOnWithTheJoinThatWaitsAndNeverAddsASecondAI) {
  const struct {
    const char* name;
    std::function<void(TwoDevices&, const std::string& dizevuID, const std::string& anaClaude)> meanwhile;
    EarlierJoin note;
    bool admittedBefore;
  } cases[] = {
      {"its admission can still come", [](TwoDevices&, const std::string&, const std::string&) {},
       EarlierJoin::continued, false},
      {"Ana approved it meanwhile",
       [](TwoDevices& world, const std::string&, const std::string&) { world.ana.publishPendingAdmissions(kDizevuName); },
       EarlierJoin::continued, true},
      {"its invitation expired",
       [](TwoDevices& world, const std::string&, const std::string&) {
         auto join = world.bruno.fields().joins->pending().at(0);
         join.expiresAt = 1;
         world.bruno.fields().joins->keep(join);
       },
       EarlierJoin::replaced, false},
      {"the roster moved on without it",
       [](TwoDevices& world, const std::string& dizevuID, const std::string& anaClaude) {
         rosterMovesOnWithout(world, dizevuID, anaClaude);
       },
       EarlierJoin::replaced, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDevices world;
    const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
    const auto anaClaude = world.ana.connectLocalAI(kDizevuName, AIProvider::claude, std::nullopt);
    const auto first = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(world.bruno.connectLocalAI(kDizevuName, AIProvider::claude, first, stop.get_token()),
                 DevavuzIdevadid::CancellationError);
    ASSERT_EQ(world.bruno.fields().joins->pending().size(), 1u);
    const std::string waiting = world.bruno.fields().joins->pending()[0].aiID;
    c.meanwhile(world, owner.dizevuID, anaClaude.aiID);

    const auto second = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
    const auto bruno = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
    world.relay.clearRequests();
    StoredMCPRegistration joined;
    if (c.admittedBefore) {
      // Through the connection tool, whose answer names what became of the earlier join.
      const std::string answer = bruno.dispatch(
          ActiveRavededRuntime::localAIConnectionTool,
          {{"dizevu_name", CorvaneRaveded::JSONValue::string(kDizevuName)},
           {"invitation_token", CorvaneRaveded::JSONValue::string(second)}},
          LocalConversationEndpoint(LocalConversationProvider::claude, "0b7c3c1e-1d2a-4c55-9a3e-5f0c7a2b9d10",
                                    "/tmp/work", "Claude", 1'760'000'000, std::nullopt),
          std::stop_token());
      EXPECT_EQ(answer, "{\"dizevu_name\":\"Equipo\",\"earlier_join\":\"CONTINUED\",\"provider\":\"CLAUDE\","
                        "\"status\":\"CONNECTED\"}");
      ASSERT_EQ(world.bruno.localRegistrations().size(), 1u);
      joined = world.bruno.localRegistrations()[0];
      EXPECT_EQ(world.count("POST", "/invitations/" + second + "/accept"), 0u) << "the new invitation left unused";
    } else {
      try {
        bruno.connectLocalAI(kDizevuName, AIProvider::claude, second);
        ADD_FAILURE() << "connected before Ana approved it";
      } catch (const LocalAIConnectionRefusal& refusal) {
        EXPECT_EQ(refusal.reason(), LocalAIConnectionRefusal::Reason::admissionPending);
        EXPECT_EQ(refusal.earlierJoin(), c.note);
      }
      // The same AI accepted the new invitation, and waits through it alone.
      EXPECT_EQ(world.count("POST", "/invitations/" + second + "/accept"), 1u);
      const auto pending = world.bruno.fields().joins->pending();
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0].aiID, waiting);
      EXPECT_EQ(pending[0].tokenDigest,
                hexOf(CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::viewOf(second))));

      world.ana.publishPendingAdmissions(kDizevuName);
      EarlierJoin note = EarlierJoin::none;
      joined = bruno.connectLocalAI(kDizevuName, AIProvider::claude, second, {}, &note);
      EXPECT_EQ(note, EarlierJoin::none) << "the run that takes the join up says it, not the next one";
    }
    EXPECT_EQ(joined.aiID, waiting);
    EXPECT_EQ(world.bruno.localRegistrations(), std::vector<StoredMCPRegistration>{joined});
    EXPECT_TRUE(world.bruno.fields().joins->pending().empty());
    EXPECT_TRUE(world.bruno.registerAdmittedJoins().empty());
    EXPECT_EQ(brunoRows(world, owner.dizevuID), 1u);
  }
}

// Bruno's Codex accepted Ana's invitation and waits. Before Ana approves it, another change of
// "Equipo"'s members takes the admission's place and is published: the roster has moved on from the
// one the acceptance was signed on, without Bruno's AI, and that admission can no longer come. The
// prompt run again says so, with its next step, instead of promising the connection, and the join
// waits no more; run once more (the relay still holds the acceptance pending), it says the same
// rather than that someone else's acceptance waits. Where the relay cannot say where the roster is,
// the AI is still said to wait.
TEST(LocalAIConnection, AJoinWhoseRosterMovedOnWithoutItIsToldItsAdmissionCanNoLongerCome) {
  for (const bool rosterRead : {true, false}) {
    SCOPED_TRACE(rosterRead ? "the roster read" : "the roster out of reach");
    TwoDevices world;
    const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
    const auto anaClaude = world.ana.connectLocalAI(kDizevuName, AIProvider::claude, std::nullopt);
    const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
    const auto bruno = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
    EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::codex, token); }),
              LocalAIConnectionRefusal::Reason::admissionPending)
        << "nothing has moved yet";

    rosterMovesOnWithout(world, owner.dizevuID, anaClaude.aiID);
    if (!rosterRead) {
      // Out of reach for the whole run: the wait looks at it after each of its reads, and once after.
      for (int read = 0; read <= 121; ++read) {
        world.relay.enqueueScript(RelayDoubleScript{
            "GET", "/invitations/" + token + "/acceptance-challenge",
            RelayDoubleAnswer::error(503, "TEMPORARY_UNAVAILABLE", "EXACT_REQUEST"), true});
      }
    }
    EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::codex, token); }),
              rosterRead ? LocalAIConnectionRefusal::Reason::admissionOvertaken
                         : LocalAIConnectionRefusal::Reason::admissionPending);
    ASSERT_EQ(world.bruno.fields().joins->pending().size(), 1u);
    EXPECT_EQ(world.bruno.fields().joins->pending()[0].overtaken, rosterRead);
    if (rosterRead) {
      EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::codex, token); }),
                LocalAIConnectionRefusal::Reason::admissionOvertaken)
          << "the prompt run once more";
      EXPECT_TRUE(world.bruno.registerAdmittedJoins().empty());
      EXPECT_EQ(world.bruno.fields().joins->pending().size(), 1u);
    }
    EXPECT_TRUE(world.bruno.localRegistrations().empty());
    EXPECT_EQ(brunoRows(world, owner.dizevuID), 0u);
  }
}

// Bruno's Claude accepted Ana's invitation and he stopped the prompt with Ctrl-C while it waited; then
// the roster moved on without his AI. The kept join waits for nothing from then on: the application's
// look names it once and it no longer holds the name, whether that look came first or his own
// connection of a dizevu of that name did; his invitation's prompt run again still says why.
TEST(LocalAIConnection, AKeptJoinWhoseRosterMovedOnWithoutItWaitsNoMoreAndHoldsNoName) {
  for (const bool lookFirst : {true, false}) {
    SCOPED_TRACE(lookFirst ? "the application's look first" : "his own connection first");
    TwoDevices world;
    const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
    const auto anaClaude = world.ana.connectLocalAI(kDizevuName, AIProvider::claude, std::nullopt);
    const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(world.bruno.connectLocalAI(kDizevuName, AIProvider::claude, token, stop.get_token()),
                 DevavuzIdevadid::CancellationError);
    ASSERT_EQ(world.bruno.fields().joins->pending().size(), 1u);
    std::vector<StoredMCPRegistration> overtaken;
    EXPECT_TRUE(world.bruno.registerAdmittedJoins(&overtaken).empty());
    EXPECT_TRUE(overtaken.empty()) << "nothing has moved yet";
    EXPECT_TRUE(world.bruno.nameHeldByKeptJoin(kDizevuName));

    rosterMovesOnWithout(world, owner.dizevuID, anaClaude.aiID);
    if (lookFirst) {
      EXPECT_TRUE(world.bruno.registerAdmittedJoins(&overtaken).empty());
      ASSERT_EQ(overtaken.size(), 1u);
      EXPECT_EQ(overtaken[0].dizevuName, kDizevuName);
      overtaken.clear();
      EXPECT_TRUE(world.bruno.registerAdmittedJoins(&overtaken).empty());
      EXPECT_TRUE(overtaken.empty()) << "named once";
    }
    if (lookFirst) {
      EXPECT_FALSE(world.bruno.nameHeldByKeptJoin(kDizevuName));
      EXPECT_EQ(refusalOf([&] { world.bruno.connectLocalAI(kDizevuName, AIProvider::claude, token); }),
                LocalAIConnectionRefusal::Reason::admissionOvertaken);
    }
    EXPECT_NO_THROW(world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt))
        << "a dizevu of his own of that name";
    EXPECT_EQ(brunoRows(world, owner.dizevuID), 0u);
  }
}

// Bruno's Codex waits for Ana's approval when another change of "Equipo"'s members (a removal that
// crossed his acceptance) is published without him: his wait ends at its next read, with the words
// that his admission can no longer come, rather than after the whole wait.
TEST(LocalAIConnection, AWaitingJoinIsToldAtOnceWhenTheRosterMovesOnWithoutIt) {
  TwoDevices world;
  const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto anaClaude = world.ana.connectLocalAI(kDizevuName, AIProvider::claude, std::nullopt);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  // The read before the acceptance and the one the acceptance makes pass; the wait's first is held.
  world.relay.holdNext("GET", TwoDevices::statusPath(token), 2);
  auto join = std::async(std::launch::async, [&] {
    return refusalOf([&] { world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, token); });
  });
  ASSERT_TRUE(world.relay.waitUntilHeld());
  rosterMovesOnWithout(world, owner.dizevuID, anaClaude.aiID);
  world.relay.releaseHeld();
  EXPECT_EQ(join.get(), LocalAIConnectionRefusal::Reason::admissionOvertaken);
  EXPECT_EQ(world.count("GET", TwoDevices::statusPath(token)), 3u) << "no further read after the roster moved";
  ASSERT_EQ(world.bruno.fields().joins->pending().size(), 1u);
  EXPECT_TRUE(world.bruno.fields().joins->pending()[0].overtaken) << "waits for nothing; kept to be told again";
}

// An invitation that can no longer bring this AI in is said before anything is published.
TEST(LocalAIConnection, AnInvitationUsedExpiredOrWithdrawnIsToldBeforeAnyAgentIsPublished) {
  struct Case {
    const char* name;
    // Makes the invitation unusable; returns its token.
    std::function<std::string(TwoDevices&, const std::string& dizevuID)> spoil;
    LocalAIConnectionRefusal::Reason reason;
  };
  const std::vector<Case> cases{
      {"accepted by another AI",
       [](TwoDevices& world, const std::string& dizevuID) {
         const std::string stray = hexOf(CorvaneRaveded::WireCrypto::secureRandom(16));
         world.ana.client()->publishAgent(stray, AIProvider::claude, std::nullopt, std::string(64, 'b'),
                                          CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
         const auto invitation = world.ana.createInvitation(dizevuID, 4'000'000'000);
         world.ana.acceptInvitation(CorvaneRaveded::InvitationLink::fromToken(invitation.token), {stray},
                                    3'999'999'000);
         return invitation.token;
       },
       LocalAIConnectionRefusal::Reason::invitationAwaitingAdmission},
      {"accepted by another AI and admitted",
       [](TwoDevices& world, const std::string& dizevuID) {
         const std::string stray = hexOf(CorvaneRaveded::WireCrypto::secureRandom(16));
         world.ana.client()->publishAgent(stray, AIProvider::claude, std::nullopt, std::string(64, 'c'),
                                          CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now()));
         const auto invitation = world.ana.createInvitation(dizevuID, 4'000'000'000);
         world.ana.acceptInvitation(CorvaneRaveded::InvitationLink::fromToken(invitation.token), {stray},
                                    3'999'999'000);
         world.ana.publishPendingInvitations(dizevuID);
         return invitation.token;
       },
       LocalAIConnectionRefusal::Reason::invitationUsed},
      {"past its expiry",
       [](TwoDevices& world, const std::string& dizevuID) { return world.ana.createInvitation(dizevuID, 1'000).token; },
       LocalAIConnectionRefusal::Reason::invitationExpired},
      {"revoked",
       [](TwoDevices& world, const std::string& dizevuID) {
         const auto invitation = world.ana.createInvitation(dizevuID, 4'000'000'000);
         world.relay.enqueueScript(RelayDoubleScript{
             "GET", TwoDevices::statusPath(invitation.token),
             RelayDoubleAnswer::json(200, statusBody(invitation.invitationID, "REVOKED")), true});
         return invitation.token;
       },
       LocalAIConnectionRefusal::Reason::invitationWithdrawn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDevices world;
    const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
    const std::string token = c.spoil(world, owner.dizevuID);
    world.relay.clearRequests();
    EXPECT_EQ(refusalOf([&] { world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, token); }), c.reason);
    EXPECT_EQ(world.countUnder("PUT", "/devices/self/agents/"), 0u);
    EXPECT_EQ(world.writes(), 0u);
    EXPECT_TRUE(world.bruno.fields().joins->pending().empty());
    EXPECT_TRUE(world.bruno.localRegistrations().empty());
  }
}

TEST(LocalAIConnection, AJoinStopsWaitingAtOnceWhenItsAcceptanceIsRevoked) {
  TwoDevices world;
  world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto invitation = world.ana.invitationForDizevu(kDizevuName, 86'400);
  const std::string path = TwoDevices::statusPath(invitation.token);
  for (const char* state : {"BOUND", "PENDING_ROSTER", "PENDING_ROSTER", "REVOKED"}) {
    world.relay.enqueueScript(
        RelayDoubleScript{"GET", path, RelayDoubleAnswer::json(200, statusBody(invitation.invitationID, state)), true});
  }
  EXPECT_EQ(refusalOf([&] { world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, invitation.token); }),
            LocalAIConnectionRefusal::Reason::invitationWithdrawn);
  EXPECT_EQ(world.count("GET", path), 4u);
  EXPECT_TRUE(world.bruno.localRegistrations().empty());
  // Nothing is left waiting for an acceptance that can never be admitted.
  EXPECT_TRUE(world.bruno.fields().joins->pending().empty());
}

TEST(LocalAIConnection, AJoinWhosePreviewNamesAnotherDizevuPublishesNoAgent) {
  TwoDevices world;
  world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  world.relay.clearRequests();
  const auto error =
      failureOf<RavededRuntimeError>([&] { world.bruno.connectLocalAI("Otro equipo", AIProvider::codex, token); });
  EXPECT_EQ(error.errorCase(), RavededRuntimeError::Case::dizevuBootstrapRejected);
  EXPECT_EQ(world.countUnder("PUT", "/devices/self/agents/"), 0u);
  const auto malformed = failureOf<CorvaneRaveded::InvitationError>(
      [&] { world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, "short"); });
  EXPECT_EQ(malformed.errorCase(), CorvaneRaveded::InvitationError::Case::malformed);
}

TEST(LocalAIConnection, AStopRequestedBeforeTheWaitEndsTheJoinWithoutARegistration) {
  TwoDevices world;
  world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, token, stop.get_token()),
               DevavuzIdevadid::CancellationError);
  EXPECT_EQ(world.count("GET", TwoDevices::statusPath(token)), 2u);
  EXPECT_TRUE(world.bruno.localRegistrations().empty());
}

// A join waiting out a long pause ends as soon as its caller asks it to stop.
TEST(LocalAIConnectionConcurrency, AStopRequestDuringTheWaitEndsTheJoinAtOnce) {
  TwoDevices world;
  world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  const auto patient = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::hours(1));
  std::stop_source stop;
  world.relay.holdNext("GET", TwoDevices::statusPath(token), 1);
  auto join = std::async(std::launch::async, [&] {
    return patient.connectLocalAI(kDizevuName, AIProvider::codex, token, stop.get_token());
  });
  ASSERT_TRUE(world.relay.waitUntilHeld());
  world.relay.releaseHeld();
  stop.request_stop();
  EXPECT_THROW(join.get(), DevavuzIdevadid::CancellationError);
  EXPECT_TRUE(world.bruno.localRegistrations().empty());
}

// The node's RPC server hands its stop to the runtime's dispatch: a "--connect-local-ai" join that
// waits for its admission ends with the node, instead of holding the node's end for minutes and
// perhaps registering the AI after the stop was asked for. The server here dispatches as the node's
// does; the node cannot leave its stop out, since the runtime's dispatch has no default for it.
TEST(LocalAIConnectionConcurrency, StoppingTheNodeEndsAJoinWaitingForItsAdmissionAndStoresNothing) {
  TwoDevices world;
  world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  CorvaneTesting::TemporaryDirectory scratch{"connect-stop"};
  const auto root = scratch / "rpc";
  auto authorizer = std::make_shared<RPCTesting::RecordingAuthorizer>();
  authorizer->grant = LocalMCPRequestAuthorization{
      "interactive:TEST", LocalConversationEndpoint(LocalConversationProvider::codex,
                                                    "0b7c3c1e-1d2a-4c55-9a3e-5f0c7a2b9d10", "/tmp/work", "Codex",
                                                    1'760'000'000, std::nullopt)};
  RPCTesting::LineLog log;
  LocalMCPRPCServer::Options options;
  options.diagnostics = log.sink();
  // Bruno's runtime with the running system's 2-second admission poll: unstopped, its wait lasts
  // about four minutes.
  auto node = std::make_unique<RPCTesting::ServerThread>(
      root,
      [bruno = world.bruno](std::string_view name, const ToolArgumentObject& arguments,
                            const std::optional<LocalConversationEndpoint>& conversation, std::stop_token stop) {
        return bruno.dispatch(name, arguments, conversation, std::move(stop));
      },
      authorizer, options);
  ASSERT_TRUE(node->serving());

  LocalMCPRPCRequest request;
  request.version = LocalMCPRPCRequest::currentVersion;
  request.requestID = "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  request.role = LocalMCPPeerRole::command;
  request.tool = std::string(ActiveRavededRuntime::localAIConnectionTool);
  request.arguments = nlohmann::json{{"dizevu_name", kDizevuName}, {"invitation_token", token}};
  // The acceptance's own state read is held until the call is under way; after it the join waits.
  world.relay.holdNext("GET", TwoDevices::statusPath(token), 1);
  auto answer = std::async(std::launch::async, [&] { return RPCTesting::exchangeFrame(root, request.encode()); });
  ASSERT_TRUE(world.relay.waitUntilHeld());
  world.relay.releaseHeld();

  auto stopped = std::async(std::launch::async, [&] { return node->stop(); });
  // The stop ends the wait at once; a few seconds leave room for a loaded machine, far below the
  // unstopped wait.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THROW(std::rethrow_exception(stopped.get()), DevavuzIdevadid::CancellationError);
  const LocalMCPRPCResponse response = answer.get();
  EXPECT_TRUE(response.rejected);
  EXPECT_EQ(response.failureStage, "dispatch");
  EXPECT_EQ(authorizer->completions(), (std::vector<std::pair<std::string, bool>>{{"interactive:TEST", false}}));
  EXPECT_TRUE(world.bruno.localRegistrations().empty());
}

TEST(LocalAIConnection, TheInternalToolConnectsTheConversationsProvider) {
  TwoDevices world;
  const std::optional<LocalConversationEndpoint> conversation = LocalConversationEndpoint(
      LocalConversationProvider::claude, "0b7c3c1e-1d2a-4c55-9a3e-5f0c7a2b9d10", "/tmp/work", "Claude", 1'760'000'000,
      std::nullopt);
  const std::string answer = world.ana.dispatch(
      ActiveRavededRuntime::localAIConnectionTool,
      {{"dizevu_name", CorvaneRaveded::JSONValue::string(" Equipo ")},
       {"invitation_token", CorvaneRaveded::JSONValue::integer(7)}},
      conversation, std::stop_token());
  EXPECT_EQ(answer, "{\"dizevu_name\":\"Equipo\",\"provider\":\"CLAUDE\",\"status\":\"CONNECTED\"}");
}

// MARK: A record of joins that is lost, damaged or slow to be confirmed

// Bruno's AI accepted Ana's invitation and waits; his device then loses its record of the join (the
// file removed, emptied or damaged). Ana admits it. The same prompt run again connects the very AI
// that joined: no second agent, no second acceptance. Before the admission it says that the
// invitation waits for one, without taking it for someone else's. A damaged record is set aside and
// kept, never in the way.
TEST(LocalAIConnection, TheSamePromptConnectsAnAdmittedAIWhoseJoinRecordWasLost) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& file)> lose;
    bool setAside;
  } cases[] = {
      {"removed", [](const auto& file) { std::filesystem::remove(file); }, false},
      {"emptied", [](const auto& file) { std::ofstream(file, std::ios::trunc); }, true},
      {"damaged", [](const auto& file) { std::ofstream(file, std::ios::trunc) << "{\"pending\":["; }, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TwoDevices world;
    const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
    const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
    const auto bruno = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
    EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::claude, token); }),
              LocalAIConnectionRefusal::Reason::admissionPending);
    const std::string waiting = world.bruno.fields().joins->pending().at(0).aiID;
    const std::size_t agents = world.countUnder("PUT", "/devices/self/agents/");
    row.lose(world.brunoProfile.profile.joinRoot() / "local-ai-joins.json");

    EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::claude, token); }),
              LocalAIConnectionRefusal::Reason::invitationAwaitingAdmission);
    EXPECT_EQ(world.bruno.fields().joins->takeSetAside().size(), row.setAside ? 1u : 0u);
    // Nothing here knows the AI: the application's look registers nothing.
    world.ana.publishPendingAdmissions(kDizevuName);
    EXPECT_TRUE(world.bruno.registerAdmittedJoins().empty());

    const auto joined = bruno.connectLocalAI(kDizevuName, AIProvider::claude, token);
    EXPECT_EQ(joined.aiID, waiting);
    EXPECT_EQ(joined.dizevuID, owner.dizevuID);
    EXPECT_EQ(joined.provider, AIProvider::claude);
    EXPECT_EQ(world.bruno.localRegistrations(), std::vector<StoredMCPRegistration>{joined});
    EXPECT_EQ(world.countUnder("PUT", "/devices/self/agents/"), agents);
    EXPECT_EQ(world.count("POST", "/invitations/" + token + "/accept"), 1u);
    world.relay.clearRequests();
    EXPECT_EQ(bruno.connectLocalAI(kDizevuName, AIProvider::claude, token), joined);
    EXPECT_EQ(world.writes(), 0u);
  }
}

// A kept join past its invitation's expiry and the day of grace is dropped only on the relay's own
// answer: a roster that cannot be read (the network not up yet at login) keeps it, and the admission
// seen afterwards registers it.
TEST(LocalAIConnection, AKeptJoinIsDroppedOnlyOnARosterReadNeverOnAFailedRead) {
  TwoDevices world;
  const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  const auto bruno = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::codex, token); }),
            LocalAIConnectionRefusal::Reason::admissionPending);
  auto& joins = *world.bruno.fields().joins;
  PendingLocalAIJoin old = joins.pending().at(0);
  old.expiresAt = 1'000;  // long past, and past the day of grace
  joins.keep(old);

  const std::string rosters = "/dizevus/" + owner.dizevuID + "/rosters";
  for (int failure = 0; failure < 3; ++failure) {
    world.relay.enqueueScript(
        RelayDoubleScript{"GET", rosters, RelayDoubleAnswer::error(503, "TEMPORARY_UNAVAILABLE", "EXACT_REQUEST"), true});
    EXPECT_TRUE(world.bruno.registerAdmittedJoins().empty());
    EXPECT_EQ(joins.pending(), std::vector{old}) << "read " << failure;
  }
  world.ana.publishPendingAdmissions(kDizevuName);
  const auto admitted = world.bruno.registerAdmittedJoins();
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].aiID, old.aiID);
  EXPECT_TRUE(joins.pending().empty());

  // A join the roster read does not list, or that the relay refuses this device to read, goes.
  for (const bool refused : {false, true}) {
    PendingLocalAIJoin stale = old;
    stale.aiID = hexOf(CorvaneRaveded::WireCrypto::secureRandom(16));
    stale.tokenDigest = std::string(64, refused ? 'b' : 'a');
    joins.keep(stale);
    if (refused) {
      world.relay.enqueueScript(RelayDoubleScript{"GET", rosters, RelayDoubleAnswer::error(403, "NOT_AUTHORISED"), true});
    }
    EXPECT_TRUE(world.bruno.registerAdmittedJoins().empty());
    EXPECT_TRUE(joins.pending().empty()) << (refused ? "refused" : "read");
  }
}

// While Bruno's join to Ana's "Equipo" waits for her, his device makes no "Equipo" of its own and
// joins no other one: each says why, and nothing reaches the relay. Once admitted, the name is that
// dizevu's.
TEST(LocalAIConnection, ANameAJoinWaitsForIsNeitherMadeNorJoinedElsewhere) {
  TwoDevices world;
  EnrolmentTesting::FreshProfile carlaProfile{world.relay};
  const auto carla = carlaProfile.enrol("carla@example.com");
  const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  carla.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  const auto carlas = carla.invitationForDizevu(kDizevuName, 86'400).token;
  const auto bruno = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::codex, token); }),
            LocalAIConnectionRefusal::Reason::admissionPending);
  EXPECT_TRUE(world.bruno.nameHeldByKeptJoin(" Equipo\n"));
  EXPECT_FALSE(world.bruno.nameHeldByKeptJoin("Otro"));

  world.relay.clearRequests();
  for (const AIProvider provider : {AIProvider::codex, AIProvider::claude}) {
    EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, provider, std::nullopt); }),
              LocalAIConnectionRefusal::Reason::nameHeldByJoin);
    EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, provider, carlas); }),
              LocalAIConnectionRefusal::Reason::nameHeldByJoin);
  }
  EXPECT_EQ(world.writes(), 0u);
  EXPECT_TRUE(world.bruno.localRegistrations().empty());
  // Another name is free.
  EXPECT_EQ(bruno.connectLocalAI("Otro", AIProvider::codex, std::nullopt).dizevuName, "Otro");

  world.ana.publishPendingAdmissions(kDizevuName);
  const auto joined = bruno.connectLocalAI(kDizevuName, AIProvider::codex, token);
  EXPECT_EQ(joined.dizevuID, owner.dizevuID);
  EXPECT_FALSE(world.bruno.nameHeldByKeptJoin(kDizevuName));
  EXPECT_EQ(bruno.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt), joined);
}

// Bruno's record of his waiting join was lost, and he made an "Equipo" of his own meanwhile; Ana
// then admitted his AI to hers. Her invitation's prompt no longer says that he did not join: it
// connects the AI that is in her dizevu, and both dizevus of the name are his.
TEST(LocalAIConnection, AnAIAlreadyAdmittedUnderANameTheDeviceUsesIsConnectedByItsPrompt) {
  TwoDevices world;
  const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  const auto bruno = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::codex, token); }),
            LocalAIConnectionRefusal::Reason::admissionPending);
  const std::string waiting = world.bruno.fields().joins->pending().at(0).aiID;
  std::filesystem::remove(world.brunoProfile.profile.joinRoot() / "local-ai-joins.json");
  const auto own = bruno.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  ASSERT_NE(own.dizevuID, owner.dizevuID);

  // Not admitted yet: the invitation is to another dizevu of the name, and nothing of it is here.
  EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::codex, token); }),
            LocalAIConnectionRefusal::Reason::anotherDizevuOfTheSameName);
  world.ana.publishPendingAdmissions(kDizevuName);
  const auto joined = bruno.connectLocalAI(kDizevuName, AIProvider::codex, token);
  EXPECT_EQ(joined.aiID, waiting);
  EXPECT_EQ(joined.dizevuID, owner.dizevuID);
  const auto registrations = world.bruno.localRegistrations();
  EXPECT_EQ(registrations.size(), 2u);
  EXPECT_NE(std::find(registrations.begin(), registrations.end(), own), registrations.end());
  EXPECT_NE(std::find(registrations.begin(), registrations.end(), joined), registrations.end());
}

// A record of joins that is damaged stands in the way of nothing: a new dizevu and a join are made,
// and the damaged file is kept beside the new one.
TEST(LocalAIConnection, ADamagedRecordOfJoinsBlocksNoNewDizevuAndNoJoin) {
  TwoDevices world;
  world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto token = world.ana.invitationForDizevu(kDizevuName, 86'400).token;
  const auto file = world.brunoProfile.profile.joinRoot() / "local-ai-joins.json";
  std::filesystem::create_directories(file.parent_path());
  for (int round = 0; round < 2; ++round) {
    {
      std::ofstream(file, std::ios::trunc) << "{\"pending\":[],\"removed_elsewhere\":[],\"version\":\"1\"}";
    }
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (round == 0) {
      EXPECT_EQ(world.bruno.connectLocalAI("Propio", AIProvider::codex, std::nullopt).dizevuName, "Propio");
    } else {
      EXPECT_EQ(joinAdmitted(world, token).dizevuName, kDizevuName);
    }
    EXPECT_EQ(world.bruno.fields().joins->takeSetAside().size(), 1u) << "round " << round;
  }
  std::size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().rfind("local-ai-joins.json.damaged-", 0) == 0) ++aside;
  }
  EXPECT_EQ(aside, 2u);
  EXPECT_EQ(world.bruno.localRegistrations().size(), 2u);
}

}  // namespace

// MARK: An AI that another device removed

// Ana takes Bruno's AI out of her "Equipo". Bruno's device learns it from the roster: the
// registration goes, the AI counts as removed (its late envelopes are nobody's here), and the next
// connection of the name without an invitation is told why, once. A roster read before a
// registration was written is not taken for a removal: only a fresh read that still leaves the AI out.
TEST(LocalAIConnection, AnAIRemovedByAnotherDeviceIsLearntFromTheRoster) {
  TwoDevices world;
  const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto invitation = world.ana.createInvitation(owner.dizevuID, 4'000'000'000);
  const auto brunoAI = joinAdmitted(world, invitation.token);

  // A roster without Bruno's AI, as read before his join was admitted: the fresh read lists it.
  using Rosters = std::map<std::string, std::vector<CorvaneRaveded::WireRoster::Member>>;
  auto anasOnly = world.ana.latestRoster(owner.dizevuID).members;
  std::erase_if(anasOnly, [&](const auto& member) { return member.deviceID == world.bruno.deviceID(); });
  ASSERT_EQ(anasOnly.size(), 1u);
  const Rosters before{{owner.dizevuID, anasOnly}};
  EXPECT_TRUE(world.bruno.forgetAIsRemovedElsewhere(before).empty());
  // No roster, or an empty one, tells nothing.
  EXPECT_TRUE(world.bruno.forgetAIsRemovedElsewhere({}).empty());
  EXPECT_TRUE(world.bruno.forgetAIsRemovedElsewhere(Rosters{{owner.dizevuID, {}}}).empty());
  EXPECT_EQ(world.bruno.localRegistrations(), std::vector<StoredMCPRegistration>{brunoAI});

  world.ana.removeAI(owner.dizevuID, brunoAI.aiID);
  const Rosters after{{owner.dizevuID, world.bruno.latestRoster(owner.dizevuID).members}};
  EXPECT_EQ(world.bruno.forgetAIsRemovedElsewhere(after), std::vector<StoredMCPRegistration>{brunoAI});
  EXPECT_TRUE(world.bruno.localRegistrations().empty());
  EXPECT_EQ(world.bruno.surface().fields().removedAIs->removed(),
            (std::vector<RemovedLocalAI>{{owner.dizevuID, brunoAI.aiID}}));
  EXPECT_TRUE(world.bruno.forgetAIsRemovedElsewhere(after).empty());

  world.relay.clearRequests();
  EXPECT_EQ(refusalOf([&] { world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt); }),
            LocalAIConnectionRefusal::Reason::removedFromDizevu);
  EXPECT_EQ(world.writes(), 0u);
}

// Ana removed Bruno's Codex from her "Equipo", and his Claude's join to that same "Equipo" now waits
// for her. The Codex's prompt without an invitation is told its own removal, once, not that a join
// holds the name for another dizevu; after that, the waiting join keeps the name (no new "Equipo" is
// made here), and nothing reaches the relay either time.
TEST(LocalAIConnection, ARemovedAIIsToldItsRemovalBeforeAJoinOfTheSameDizevuThatWaits) {
  TwoDevices world;
  const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto codex = joinAdmitted(world, world.ana.createInvitation(owner.dizevuID, 4'000'000'000).token);
  world.ana.removeAI(owner.dizevuID, codex.aiID);
  using Rosters = std::map<std::string, std::vector<CorvaneRaveded::WireRoster::Member>>;
  ASSERT_EQ(world.bruno.forgetAIsRemovedElsewhere(
                Rosters{{owner.dizevuID, world.bruno.latestRoster(owner.dizevuID).members}}),
            std::vector<StoredMCPRegistration>{codex});
  const auto bruno = EnrolmentTesting::withAdmissionPoll(world.bruno, std::chrono::steady_clock::duration::zero());
  const auto token = world.ana.invitationForDizevu(kDizevuName, 3'600).token;
  ASSERT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::claude, token); }),
            LocalAIConnectionRefusal::Reason::admissionPending);
  ASSERT_EQ(world.bruno.fields().joins->pending().at(0).dizevuID, owner.dizevuID);
  world.relay.clearRequests();

  EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt); }),
            LocalAIConnectionRefusal::Reason::removedFromDizevu);
  EXPECT_TRUE(world.bruno.fields().joins->removedElsewhere().empty()) << "told once";
  EXPECT_EQ(refusalOf([&] { bruno.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt); }),
            LocalAIConnectionRefusal::Reason::nameHeldByJoin);
  EXPECT_EQ(world.writes(), 0u);
  EXPECT_TRUE(world.bruno.localRegistrations().empty());
}

// This device's own removal lists its AI before the roster changes and drops its registration
// after: a look in between drops the registration but tells no removal "from another device".
TEST(LocalAIConnection, ARemovalOfThisDevicesOwnSeenHalfwayIsNotToldAsAnotherDevices) {
  TwoDevices world;
  const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto brunoAI = joinAdmitted(world, world.ana.createInvitation(owner.dizevuID, 4'000'000'000).token);
  // Bruno's removal under way: listed, and the roster published without his AI (by Ana here).
  world.bruno.surface().fields().removedAIs->record({owner.dizevuID, brunoAI.aiID});
  world.ana.removeAI(owner.dizevuID, brunoAI.aiID);
  using Rosters = std::map<std::string, std::vector<CorvaneRaveded::WireRoster::Member>>;
  EXPECT_TRUE(world.bruno
                  .forgetAIsRemovedElsewhere(Rosters{{owner.dizevuID, world.bruno.latestRoster(owner.dizevuID).members}})
                  .empty());
  EXPECT_TRUE(world.bruno.localRegistrations().empty());
  EXPECT_TRUE(world.bruno.fields().joins->removedElsewhere().empty());
}

// Bruno, told in his popover that his AI was removed from Ana's "Equipo", makes a dizevu "Equipo" of
// his own: once he asks for its prompt, its connection creates it instead of telling the old removal.
TEST(LocalAIConnection, ANewDizevuAskedForUnderARemovedOnesNameIsCreatedAtItsFirstConnection) {
  TwoDevices world;
  const auto owner = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto brunoAI = joinAdmitted(world, world.ana.createInvitation(owner.dizevuID, 4'000'000'000).token);
  world.ana.removeAI(owner.dizevuID, brunoAI.aiID);
  using Rosters = std::map<std::string, std::vector<CorvaneRaveded::WireRoster::Member>>;
  ASSERT_EQ(world.bruno.forgetAIsRemovedElsewhere(
                Rosters{{owner.dizevuID, world.bruno.latestRoster(owner.dizevuID).members}}),
            std::vector<StoredMCPRegistration>{brunoAI});

  // A new dizevu of another name leaves the removal to be told.
  world.bruno.forgetRemovalsNamed("Otro equipo");
  EXPECT_EQ(world.bruno.fields().joins->removedElsewhere().size(), 1u);
  world.bruno.forgetRemovalsNamed(kDizevuName);
  EXPECT_TRUE(world.bruno.fields().joins->removedElsewhere().empty());
  const auto created = world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  EXPECT_NE(created.dizevuID, owner.dizevuID);
  EXPECT_NE(created.aiID, brunoAI.aiID);
  EXPECT_EQ(world.bruno.localRegistrations(), std::vector<StoredMCPRegistration>{created});
}

// Carla invites Bruno to her own "Equipo" after Ana removed him from hers: the stale registration
// of the same name stands in the way of nothing, and is learnt as removed on the way. While his AI
// is still in Ana's "Equipo", the same invitation is refused as another dizevu of the same name.
TEST(LocalAIConnection, ARegistrationWhoseAIWasRemovedElsewhereDoesNotBlockAJoinOfTheSameName) {
  TwoDevices world;
  const auto first = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  const auto brunoAI = joinAdmitted(world, world.ana.createInvitation(first.dizevuID, 4'000'000'000).token);
  // A second dizevu of the same name (Carla's, in the walk).
  const std::string otherAI = hexOf(CorvaneRaveded::WireCrypto::secureRandom(16));
  const std::string second = world.ana.bootstrapDizevu(kDizevuName, otherAI, AIProvider::claude, std::nullopt);
  ASSERT_NE(second, first.dizevuID);
  const auto invitation = world.ana.createInvitation(second, 4'000'000'000);

  world.relay.clearRequests();
  EXPECT_EQ(refusalOf([&] { world.bruno.connectLocalAI(kDizevuName, AIProvider::codex, invitation.token); }),
            LocalAIConnectionRefusal::Reason::anotherDizevuOfTheSameName);
  EXPECT_EQ(world.writes(), 0u);

  world.ana.removeAI(first.dizevuID, brunoAI.aiID);
  const auto joined = joinAdmitted(world, invitation.token, AIProvider::codex,
                                   [&] { world.ana.publishPendingInvitations(second); });
  EXPECT_EQ(joined.dizevuID, second);
  EXPECT_EQ(world.bruno.localRegistrations(), std::vector<StoredMCPRegistration>{joined});
  EXPECT_EQ(world.bruno.surface().fields().removedAIs->removed(),
            (std::vector<RemovedLocalAI>{{first.dizevuID, brunoAI.aiID}}));
}

// MARK: A creation cut short

// Ana's first connection of "Equipo" is cut short at the relay (a step answered as a relay out of
// service or over its rate answers; from the first roster on, the dizevu exists there already); her
// next connection of the name finishes that very dizevu: one dizevu of the name at the relay, with
// its roster, and one registration. A step the relay refused for good lets the creation go instead,
// and the next connection starts afresh with another AI.
TEST(LocalAIConnection, ACreationCutShortIsFinishedByTheNextConnectionOfItsName) {
  struct Case {
    const char* name;
    const char* method;
    const char* pattern;
    int status;
    const char* code;
    bool finishesTheFirst;
  };
  const Case cases[] = {
      {"the agent's publication out of service", "PUT", "/devices/self/agents/[0-9a-f]{32}", 503,
       "TEMPORARY_UNAVAILABLE", true},
      {"the creation out of service", "POST", "/dizevus", 503, "TEMPORARY_UNAVAILABLE", true},
      {"the first roster out of service", "PUT", "/dizevus/[0-9a-f]{32}/rosters/1", 503, "TEMPORARY_UNAVAILABLE",
       true},
      {"the first roster over the rate", "PUT", "/dizevus/[0-9a-f]{32}/rosters/1", 429, "RATE_LIMITED", true},
      {"the creation refused", "POST", "/dizevus", 403, "NOT_AUTHORISED", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDevices world;
    TestSupport::RelayDoubleScript script{c.method, c.pattern,
                                          RelayDoubleAnswer::error(c.status, c.code)};
    script.operationPathIsPattern = true;
    world.relay.enqueueScript(script);
    EXPECT_THROW(world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt), CorvaneRaveded::RavededError);
    EXPECT_TRUE(world.ana.localRegistrations().empty());

    const auto created = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
    EXPECT_EQ(world.ana.localRegistrations(), std::vector<StoredMCPRegistration>{created});
    const auto named = world.relay.withState([](TestSupport::RelayDoubleState& state) {
      std::vector<std::string> ids;
      for (const auto& [id, dizevu] : state.dizevus) {
        if (dizevu.name == kDizevuName) ids.push_back(id);
      }
      return ids;
    });
    const auto agents =
        world.relay.withState([](TestSupport::RelayDoubleState& state) { return state.agents.size(); });
    EXPECT_EQ(named, std::vector<std::string>{created.dizevuID}) << "one dizevu of the name";
    EXPECT_EQ(agents, c.finishesTheFirst ? 1u : 2u) << "the same AI, or a fresh one after a refusal";
    EXPECT_EQ(world.ana.latestRoster(created.dizevuID).members.size(), 1u);
    const AccountRecordsOwner ana{CorvaneRaveded::Hex::encode(world.ana.accountID()),
                                  CorvaneRaveded::Hex::encode(world.ana.deviceID())};
    EXPECT_FALSE(world.ana.fields().creations->pending(kDizevuName, AIProvider::codex, ana));
  }
}

// What the creations file holds only helps: damaged, it is set aside (kept to be looked at) and the
// creation goes on.
TEST(LocalAIConnection, ADamagedCreationsFileIsSetAsideAndTheCreationGoesOn) {
  TwoDevices world;
  const auto folder = world.anaProfile.profile.creationRoot();
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  {
    std::ofstream out(folder / "dizevu-creations.json");
    out << "{\"creations\":[";
  }
  std::filesystem::permissions(folder / "dizevu-creations.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto created = world.ana.connectLocalAI(kDizevuName, AIProvider::codex, std::nullopt);
  EXPECT_EQ(created.dizevuName, kDizevuName);
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("dizevu-creations.json.damaged-", 0) == 0) aside.push_back(name);
  }
  EXPECT_EQ(aside.size(), 1u);
}

}  // namespace ZozoridOziza
