/*
 * Drives the invitation model through its owner and invitee flows against a scripted relay, with
 * no real threads, timers or clock. A test picks a mode, replaces the answer it is about, calls an
 * operation and then drains the task runner; until that drain the model stays in its working
 * phase, which several tests check first. The resulting phase is compared whole, and the relay's
 * counters and recorded arguments show which calls led to it. Polling tests also advance the
 * runner's simulated timer clock, which is separate from the wall clock that expiries are computed
 * from.
 */
#include "ZozoridOziza/InvitationFlow.hpp"

#include <gtest/gtest.h>

#include <stdexcept>


namespace ZozoridOziza {
namespace {

using CorvaneRaveded::InvitationAcceptanceStatus;
using CorvaneRaveded::InvitationCreated;
using CorvaneRaveded::InvitationLink;
using CorvaneRaveded::InvitationPreview;
using CorvaneRaveded::OperationResult;
using CorvaneRaveded::RosterIntent;
using M = InvitationFlowModel;
using AcceptanceState = InvitationAcceptanceStatus::State;
using namespace std::chrono_literals;

const std::string invitedDizevuID(32, 'a');
// The link's token is made of 'k' and a created invitation's token of 't', so a recorded token
// equal to this one can only have come from the link.
const InvitationLink link{std::string(40, 'k')};

// Just the id varies. An id such as "kept" or "shown" lets a test tell an invitation carried from
// phase to phase from the default "inv-1". The expiry is fixed at 1'700'000'000 + 86'400, whatever
// expiry the model asked for.
InvitationCreated createdInvitation(const std::string& id = "inv-1") {
  return {id, std::string(40, 't'), "corvane://invite/" + std::string(40, 't'), 1'700'086'400};
}
// The "Atlas" given here is the text the invitee's pending and active phases must carry after an
// acceptance.
InvitationPreview preview() { return {"inv-1", invitedDizevuID, "Atlas", "Mara", 1'800'000'000}; }
InvitationAcceptanceStatus status(AcceptanceState state) { return {"inv-1", state, 1'800'000'000}; }

// Version 7 is the default because tests that reach the publishable phase through the fixture
// expect exactly that number.
RosterIntent intent(RosterIntent::State state, RosterIntent::RecordFormat format, std::optional<std::size_t> hashes,
                    std::uint64_t version = 7) {
  RosterIntent result;
  result.dizevuID = invitedDizevuID;
  result.intentVersion = version;
  result.state = state;
  result.recordFormat = format;
  // This tests whether a count was given, not whether it is above zero: std::nullopt leaves the
  // intent without a snapshot, while 0 gives it a snapshot with an empty list. The owner's load
  // treats the two differently.
  if (hashes) {
    CorvaneRaveded::RosterIntentSnapshotV1 snapshot;
    // The hashes are identical 32-byte values, since the model is checked on how many there are: a
    // count of 3 must show as 3, with no merging of equal entries.
    snapshot.acceptanceHashes.assign(*hashes, CorvaneRaveded::Bytes(32, 1));
    result.snapshot = snapshot;
  }
  return result;
}

OperationResult operation(OperationResult::Status status) {
  OperationResult result;
  result.status = status;
  return result;
}

// A relay that answers from scripts and counts every call.
struct FakeService final : InvitationFlowServing {
  // The defaults answer without throwing, so a test replaces just the script it is about. They are
  // called when the task runs, so a replacement made before the drain still takes effect.
  std::function<InvitationPreview()> onPreview = [] { return preview(); };
  std::function<std::pair<InvitationPreview, InvitationAcceptanceStatus>()> onAccept = [] {
    return std::make_pair(preview(), status(AcceptanceState::pendingRoster));
  };
  std::function<InvitationAcceptanceStatus()> onStatus = [] { return status(AcceptanceState::pendingRoster); };
  std::function<InvitationCreated()> onCreate = [] { return createdInvitation(); };
  // A fulfilled intent is the default, so an owner's load finds nothing to publish unless the test
  // says otherwise.
  std::function<RosterIntent()> onIntent = [] {
    return intent(RosterIntent::State::fulfilled, RosterIntent::RecordFormat::rosterIntentSnapshot, 1);
  };
  std::function<OperationResult()> onPublish = [] { return operation(OperationResult::Status::completed); };

  int previews = 0, accepts = 0, statuses = 0, creates = 0, intents = 0, publishes = 0;
  // Arguments are kept in call order. Comparing a whole vector with a single entry therefore
  // proves both the value passed and that there was exactly one such call.
  std::vector<std::uint64_t> expiries;
  std::vector<std::string> dizevuIDs;
  std::vector<std::string> tokens;

  // As in the other overrides, the call is counted and its argument recorded before the script
  // runs. A call that throws still counts, and a script that reads the counter sees its own call
  // included, so the first one reads 1.
  InvitationPreview invitationPreview(const InvitationLink& l) override {
    ++previews;
    tokens.push_back(l.token);
    return onPreview();
  }
  std::pair<InvitationPreview, InvitationAcceptanceStatus> acceptInvitation(const InvitationLink& l) override {
    ++accepts;
    tokens.push_back(l.token);
    return onAccept();
  }
  InvitationAcceptanceStatus invitationAcceptanceStatus(const InvitationLink& l) override {
    ++statuses;
    tokens.push_back(l.token);
    return onStatus();
  }
  InvitationCreated createInvitation(const std::string& id, std::uint64_t expiresAt) override {
    ++creates;
    dizevuIDs.push_back(id);
    expiries.push_back(expiresAt);
    return onCreate();
  }
  RosterIntent rosterIntent(const std::string& id) override {
    ++intents;
    dizevuIDs.push_back(id);
    return onIntent();
  }
  OperationResult publishPendingInvitations(const std::string& id) override {
    ++publishes;
    dizevuIDs.push_back(id);
    return onPublish();
  }
  int calls() const { return previews + accepts + statuses + creates + intents + publishes; }
};

// Being noreturn, it can end a lambda that is declared to return a value, without a dummy return
// statement.
[[noreturn]] void fail() { throw std::runtime_error("relay unreachable"); }

constexpr std::int64_t epoch = 1'700'000'000;

// The model is declared last so that it is destroyed first, while the task runner and the clock
// value it was built with still exist.
struct Fixture {
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  ManualMainActorTasks tasks;
  // The extra 750 ms shows that the clock is cut down to whole seconds: expiries are expected to
  // count from 1'700'000'000, where rounding would give 1'700'000'001.
  std::chrono::system_clock::time_point wallNow{std::chrono::seconds(epoch) + 750ms};
  std::unique_ptr<M> model;

  // The clock callback captures this, so a fixture must stay at its address. Deleting the copy
  // operations also leaves no implicit move; the factories still work because their return value
  // is constructed directly in the caller's variable.
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  explicit Fixture(M::Mode mode) {
    // The callback reads wallNow when the model asks for the time, so a test can change the clock
    // after construction.
    model = std::make_unique<M>(std::move(mode), service, tasks, [this] { return wallNow; });
  }
  static Fixture owner() { return Fixture(M::OwnerMode{invitedDizevuID}); }
  static Fixture invitee() { return Fixture(M::InviteeMode{link}); }

  // Puts the owner's model on `phase` through the operations that lead there.
  void ownerReach(const M::Phase& phase) {
    // Each branch scripts an answer where the default does not fit and starts the operation that
    // leads to the phase. A phase with no branch starts nothing, so it passes only if the model is
    // already there.
    if (phaseIs<M::Created>(phase)) {
      // The invitation is copied into the callback because callers pass a temporary phase, and the
      // callback stays installed after that is gone.
      service->onCreate = [invitation = std::get<M::Created>(phase).invitation] { return invitation; };
      model->primaryAction();
    } else if (phaseIs<M::Publishable>(phase)) {
      service->onIntent = [] {
        // The numbers are fixed: default version 7 and two hashes, so Publishable{7, 2} is the one
        // publishable phase this helper can reach.
        return intent(RosterIntent::State::pending, RosterIntent::RecordFormat::rosterIntentSnapshot, 2);
      };
      model->load();
    } else if (phaseIs<M::Active>(phase)) {
      model->publishPending();
    } else if (phaseIs<M::PublicationFailed>(phase) && !std::get<M::PublicationFailed>(phase).invitation) {
      // A failed creation is the way to a failure that carries no invitation. The failing script
      // stays installed, so a test that creates again afterwards must replace it.
      service->onCreate = [] () -> InvitationCreated { fail(); };
      model->primaryAction();
    }
    tasks.drain();
    // The whole phase is compared, so a failure text or count that differs from what the branch
    // produces is reported here, before the test builds on it.
    ASSERT_EQ(model->phase(), phase);
  }
};

TEST(InvitationFlowModelTest, StartsReadyWithADayOfExpiryAndCallsNothing) {
  auto owner = Fixture::owner();
  EXPECT_EQ(owner.model->phase(), M::Phase(M::Ready{}));
  EXPECT_EQ(owner.model->expiryHours(), 24);
  EXPECT_TRUE(owner.model->isOwner());
  // Draining before counting would expose work that the constructor had queued but not yet run.
  owner.tasks.drain();
  EXPECT_EQ(owner.service->calls(), 0);
  auto invitee = Fixture::invitee();
  EXPECT_FALSE(invitee.model->isOwner());
  EXPECT_EQ(std::get<M::InviteeMode>(invitee.model->mode()).link, link);
}

TEST(InvitationFlowModelTest, OwnerLoadFindsOnlyAPendingSnapshotIntentPublishable) {
  using S = RosterIntent::State;
  using F = RosterIntent::RecordFormat;
  struct Case {
    const char* name;
    RosterIntent answer;
    M::Phase expected;
  };
  // An intent is publishable when it is pending, has the snapshot format and holds a snapshot;
  // each row that ends in ready breaks one of these. The number of hashes does not decide: zero
  // still gives Publishable{4, 0}. The versions 9 and 4 differ from the default 7 to show that the
  // version comes from the answer.
  const std::vector<Case> cases{
      {"pending snapshot", intent(S::pending, F::rosterIntentSnapshot, 3, 9), M::Publishable{9, 3}},
      {"no acceptance hashes", intent(S::pending, F::rosterIntentSnapshot, 0, 4), M::Publishable{4, 0}},
      {"bootstrap", intent(S::pending, F::dizevuBootstrap, 1), M::Ready{}},
      {"removal", intent(S::pending, F::rosterRemovalIntent, 1), M::Ready{}},
      {"no snapshot", intent(S::pending, F::rosterIntentSnapshot, std::nullopt), M::Ready{}},
      {"fulfilled", intent(S::fulfilled, F::rosterIntentSnapshot, 1), M::Ready{}},
      {"cancelled", intent(S::cancelled, F::rosterIntentSnapshot, 1), M::Ready{}},
  };
  for (const Case& c : cases) {
    auto f = Fixture::owner();
    f.service->onIntent = [answer = c.answer] { return answer; };
    f.model->load();
    // The working phase is set inside load() itself, before the relay has been asked.
    EXPECT_EQ(f.model->phase(), M::Phase(M::Working{})) << c.name;
    f.tasks.drain();
    EXPECT_EQ(f.model->phase(), c.expected) << c.name;
    EXPECT_EQ(f.service->intents, 1) << c.name;
    EXPECT_EQ(f.service->dizevuIDs, std::vector<std::string>{invitedDizevuID}) << c.name;
  }
}

TEST(InvitationFlowModelTest, OwnerLoadKeepsTheInvitationItWasShowing) {
  // Nothing pending: back to the invitation that was showing, or to ready without one.
  auto f = Fixture::owner();
  f.ownerReach(M::Created{createdInvitation("shown")});
  // The default intent is fulfilled, so this check finds nothing to publish and has to restore the
  // earlier phase after passing through working.
  f.model->load();
  f.tasks.drain();
  EXPECT_EQ(f.model->phase(), M::Phase(M::Created{createdInvitation("shown")}));

  // A failed check keeps it beside the failure text.
  f.service->onIntent = []() -> RosterIntent { fail(); };
  f.model->load();
  f.tasks.drain();
  EXPECT_EQ(f.model->phase(), M::Phase(M::PublicationFailed{createdInvitation("shown"), M::checkFailedText}));

  // From a failure that carries the invitation, it survives another round.
  f.service->onIntent = [] {
    return intent(RosterIntent::State::fulfilled, RosterIntent::RecordFormat::rosterIntentSnapshot, 1);
  };
  f.model->load();
  f.tasks.drain();
  EXPECT_EQ(f.model->phase(), M::Phase(M::Created{createdInvitation("shown")}));

  // From a failure without one, nothing pending ends in ready.
  auto g = Fixture::owner();
  g.ownerReach(M::PublicationFailed{std::nullopt, M::createFailedText});
  g.model->load();
  g.tasks.drain();
  EXPECT_EQ(g.model->phase(), M::Phase(M::Ready{}));
}

TEST(InvitationFlowModelTest, OwnerCreatesWithTheExpiryInWholeHours) {
  struct Case {
    std::int64_t hours;
    std::uint64_t expected;
  };
  // The expected value is the whole-second clock plus hours times 3'600, for example 24 * 3'600 =
  // 86'400. Zero and negative hours are raised to one hour, while 1000 hours passes through as
  // 3'600'000 seconds, so neither a day nor a week is an upper limit.
  for (const Case& c : std::vector<Case>{{24, epoch + 86'400},
                                         {1, epoch + 3'600},
                                         {168, epoch + 168 * 3'600},
                                         {0, epoch + 3'600},
                                         {-7, epoch + 3'600},
                                         {1000, epoch + 1000 * 3'600}}) {
    auto f = Fixture::owner();
    f.model->setExpiryHours(c.hours);
    f.model->primaryAction();
    EXPECT_EQ(f.model->phase(), M::Phase(M::Working{}));
    f.tasks.drain();
    EXPECT_EQ(f.service->expiries, std::vector<std::uint64_t>{c.expected}) << c.hours;
    EXPECT_EQ(f.service->dizevuIDs, std::vector<std::string>{invitedDizevuID});
    EXPECT_EQ(f.model->phase(), M::Phase(M::Created{createdInvitation()}));
  }
}

TEST(InvitationFlowModelTest, OwnerCreationEdges) {
  // A clock before 1970 counts from 0.
  auto before = Fixture::owner();
  // Counting from 0 gives 0 + 86'400 for the default day; carrying the negative time along would
  // give -500 + 86'400 = 85'900.
  before.wallNow = std::chrono::system_clock::time_point(-std::chrono::seconds(500));
  before.model->primaryAction();
  before.tasks.drain();
  EXPECT_EQ(before.service->expiries, std::vector<std::uint64_t>{86'400});

  // A failed creation shows no invitation.
  auto again = Fixture::owner();
  again.service->onCreate = []() -> InvitationCreated { fail(); };
  again.model->primaryAction();
  again.tasks.drain();
  EXPECT_EQ(again.model->phase(), M::Phase(M::PublicationFailed{std::nullopt, M::createFailedText}));

  // An expiry past what 64 bits can hold is refused without asking the relay.
  auto huge = Fixture::owner();
  // The largest 64-bit hour count times 3'600 is about 3.3e22, beyond the unsigned 64-bit limit of
  // about 1.8e19. The multiplication must be checked, since a wrapped result could pass for an
  // ordinary expiry.
  huge.model->setExpiryHours(std::numeric_limits<std::int64_t>::max());
  huge.model->primaryAction();
  huge.tasks.drain();
  EXPECT_EQ(huge.service->creates, 0);
  EXPECT_EQ(huge.model->phase(), M::Phase(M::PublicationFailed{std::nullopt, M::createFailedText}));
}

TEST(InvitationFlowModelTest, NothingStartsWhileWorking) {
  for (const bool owner : {true, false}) {
    auto f = owner ? Fixture::owner() : Fixture::invitee();
    // The task is deliberately not drained, which holds the model in its working phase for the
    // calls below.
    f.model->load();
    ASSERT_EQ(f.model->phase(), M::Phase(M::Working{}));
    int announced = 0;
    // Subscribing after the first load leaves its own change to working out of the count, so the
    // expected number is 0.
    f.model->objectWillChange().subscribe([&] { ++announced; });
    f.model->load();
    f.model->primaryAction();
    f.model->publishPending();
    EXPECT_EQ(announced, 0);
    EXPECT_EQ(f.tasks.backgroundStarts(), 1);
    f.tasks.drain();
    // The one call is the first load's: the intent for an owner, the preview for an invitee.
    // Nothing was queued to run later either.
    EXPECT_EQ(f.service->calls(), 1);
  }
}

TEST(InvitationFlowModelTest, OwnerPublicationOutcomes) {
  using S = OperationResult::Status;
  struct Case {
    const char* name;
    std::function<OperationResult()> answer;
    M::Phase expected;
  };
  // Completion alone leads to the active phase. The other statuses and an exception end alike,
  // with the same text and with the invitation that was showing, so the owner does not lose it
  // through a failed publication.
  const std::vector<Case> cases{
      {"completed", [] { return operation(S::completed); }, M::Active{"Pending members"}},
      {"waiting", [] { return operation(S::waiting); }, M::PublicationFailed{createdInvitation("kept"), M::publishFailedText}},
      {"confirmation", [] { return operation(S::confirmationRequired); },
       M::PublicationFailed{createdInvitation("kept"), M::publishFailedText}},
      {"rejected", [] { return operation(S::rejected); },
       M::PublicationFailed{createdInvitation("kept"), M::publishFailedText}},
      {"throws", []() -> OperationResult { fail(); }, M::PublicationFailed{createdInvitation("kept"), M::publishFailedText}},
  };
  for (const Case& c : cases) {
    auto f = Fixture::owner();
    // Reaching the created phase first gives the model an invitation to retain; it has to survive
    // the working phase in between.
    f.ownerReach(M::Created{createdInvitation("kept")});
    f.service->onPublish = c.answer;
    f.model->publishPending();
    EXPECT_EQ(f.model->phase(), M::Phase(M::Working{})) << c.name;
    f.tasks.drain();
    EXPECT_EQ(f.model->phase(), c.expected) << c.name;
    EXPECT_EQ(f.service->publishes, 1) << c.name;
  }
}

TEST(InvitationFlowModelTest, PublicationFromAPhaseWithoutInvitationRetainsNone) {
  for (const M::Phase& start : std::vector<M::Phase>{M::Publishable{7, 2}, M::Active{"Pending members"}}) {
    auto f = Fixture::owner();
    f.ownerReach(start);
    // This replacement must come after ownerReach, because reaching the active phase relies on the
    // default answer, a completed publication.
    f.service->onPublish = [] { return operation(OperationResult::Status::rejected); };
    f.model->publishPending();
    f.tasks.drain();
    EXPECT_EQ(f.model->phase(), M::Phase(M::PublicationFailed{std::nullopt, M::publishFailedText}));
    // A check from there retains nothing either.
    f.service->onIntent = []() -> RosterIntent { fail(); };
    f.model->load();
    f.tasks.drain();
    EXPECT_EQ(f.model->phase(), M::Phase(M::PublicationFailed{std::nullopt, M::checkFailedText}));
  }
}

TEST(InvitationFlowModelTest, InviteePublishesNothing) {
  // The two rounds cover the ready phase, with no calls made before, and the preview phase, with
  // one.
  for (const bool afterPreview : {false, true}) {
    auto f = Fixture::invitee();
    if (afterPreview) {
      f.model->load();
      f.tasks.drain();
    }
    const M::Phase before = f.model->phase();
    const int callsBefore = f.service->calls();
    f.model->publishPending();
    f.tasks.drain();
    EXPECT_EQ(f.model->phase(), before);
    EXPECT_EQ(f.service->calls(), callsBefore);
  }
}

TEST(InvitationFlowModelTest, InviteePreview) {
  auto f = Fixture::invitee();
  f.model->load();
  f.tasks.drain();
  EXPECT_EQ(f.model->phase(), M::Phase(M::Preview{preview()}));
  EXPECT_EQ(f.service->tokens, std::vector<std::string>{link.token});

  auto g = Fixture::invitee();
  g.service->onPreview = []() -> InvitationPreview { fail(); };
  g.model->load();
  g.tasks.drain();
  EXPECT_EQ(g.model->phase(), M::Phase(M::Failed{"This invitation is unavailable or has expired."}));
}

TEST(InvitationFlowModelTest, InviteeAcceptancePollsOnlyForAPendingRoster) {
  struct Case {
    AcceptanceState state;
    M::Phase expected;
    bool polls;
  };
  // After an acceptance, every state but active shows as pending, yet only pendingRoster starts
  // the polling. A bound state in the acceptance itself starts none, although the same state in a
  // later poll answer lets polling go on.
  for (const Case& c : std::vector<Case>{{AcceptanceState::active, M::Active{"Atlas"}, false},
                                         {AcceptanceState::pendingRoster, M::Pending{"Atlas"}, true},
                                         {AcceptanceState::bound, M::Pending{"Atlas"}, false},
                                         {AcceptanceState::expired, M::Pending{"Atlas"}, false},
                                         {AcceptanceState::revoked, M::Pending{"Atlas"}, false},
                                         {AcceptanceState::cancelled, M::Pending{"Atlas"}, false}}) {
    auto f = Fixture::invitee();
    f.service->onAccept = [state = c.state] { return std::make_pair(preview(), status(state)); };
    f.model->primaryAction();
    f.tasks.drain();
    EXPECT_EQ(f.model->phase(), c.expected) << static_cast<int>(c.state);
    EXPECT_EQ(f.tasks.pendingTimers(), c.polls ? 1u : 0u) << static_cast<int>(c.state);
    // An hour is well beyond the 120 cycles of 5 seconds, 600 seconds in all. The default status
    // stays pendingRoster, so a polling model uses up its full number of cycles and the others
    // make no query.
    f.tasks.advance(std::chrono::hours(1));
    EXPECT_EQ(f.service->statuses, c.polls ? M::pollCycles : 0) << static_cast<int>(c.state);
  }
  auto failed = Fixture::invitee();
  failed.service->onAccept = []() -> std::pair<InvitationPreview, InvitationAcceptanceStatus> { fail(); };
  failed.model->primaryAction();
  failed.tasks.drain();
  EXPECT_EQ(failed.model->phase(), M::Phase(M::Failed{"The invitation could not be completed. Try again."}));
  EXPECT_EQ(failed.tasks.pendingTimers(), 0u);
}

// The invitee's model after an acceptance that left the roster pending.
void acceptAndWait(Fixture& f) {
  // The default acceptance answers pendingRoster, so once drained the model has its first poll
  // timer waiting.
  f.model->primaryAction();
  f.tasks.drain();
  ASSERT_EQ(f.model->phase(), M::Phase(M::Pending{"Atlas"}));
}

TEST(InvitationFlowModelTest, PollingQueriesEveryFiveSecondsUntilActive) {
  auto f = Fixture::invitee();
  acceptAndWait(f);
  std::vector<AcceptanceState> answers{AcceptanceState::bound, AcceptanceState::pendingRoster, AcceptanceState::active};
  // The counter is raised before the script runs, so query 1 reads index 0 and query 3 reads index
  // 2, the active answer that must end the polling.
  f.service->onStatus = [&answers, &f] { return status(answers.at(static_cast<std::size_t>(f.service->statuses - 1))); };
  // Stopping one millisecond short and then adding it pins the first query to exactly 5'000 ms.
  f.tasks.advance(4999ms);
  EXPECT_EQ(f.service->statuses, 0);  // the first query comes five seconds after the acceptance
  f.tasks.advance(1ms);
  EXPECT_EQ(f.service->statuses, 1);
  f.tasks.advance(5s);
  EXPECT_EQ(f.service->statuses, 2);
  EXPECT_EQ(f.model->phase(), M::Phase(M::Pending{"Atlas"}));
  f.tasks.advance(5s);
  EXPECT_EQ(f.service->statuses, 3);
  EXPECT_EQ(f.model->phase(), M::Phase(M::Active{"Atlas"}));
  EXPECT_EQ(f.tasks.pendingTimers(), 0u);
  // Twenty minutes is longer than the whole polling period, so a timer set after the active answer
  // would show up as a fourth query.
  f.tasks.advance(std::chrono::minutes(20));
  EXPECT_EQ(f.service->statuses, 3);
  for (const auto delay : f.tasks.delays()) EXPECT_EQ(delay, std::chrono::steady_clock::duration(5s));
  EXPECT_EQ(f.service->tokens.back(), link.token);
}

TEST(InvitationFlowModelTest, PollingEndsWhenTheInvitationIsNoLongerActive) {
  for (const AcceptanceState end : {AcceptanceState::expired, AcceptanceState::revoked, AcceptanceState::cancelled}) {
    auto f = Fixture::invitee();
  acceptAndWait(f);
    int queries = 0;
    f.service->onStatus = [&queries, end]() -> InvitationAcceptanceStatus {
      ++queries;
      if (queries == 1) fail();  // a failed query is ignored
      // Query 1 throws, queries 2 and 3 answer bound, and query 4 gives the ending state. Neither
      // the failure nor bound stops the polling, and the thirty minutes below leave ample room for
      // a fifth query if the end were missed.
      return status(queries < 4 ? AcceptanceState::bound : end);
    };
    f.tasks.advance(std::chrono::minutes(30));
    EXPECT_EQ(queries, 4);
    EXPECT_EQ(f.model->phase(), M::Phase(M::Failed{"This invitation is no longer active."}));
  }
}

TEST(InvitationFlowModelTest, PollingGivesUpAfter120QueriesAndStaysPending) {
  auto f = Fixture::invitee();
  acceptAndWait(f);
  int failures = 0;
  f.service->onStatus = [&failures, &f]() -> InvitationAcceptanceStatus {
    // Even-numbered queries fail, which is 60 of the 120. Failures use up cycles like answers do;
    // if they did not, the total would go past 120.
    if (f.service->statuses % 2 == 0) {
      ++failures;
      fail();
    }
    return status(AcceptanceState::bound);
  };
  // 119 cycles take 595 seconds, so the next five seconds bring the last query at 600.
  f.tasks.advance(std::chrono::seconds(5 * 119));
  EXPECT_EQ(f.service->statuses, 119);
  f.tasks.advance(5s);
  EXPECT_EQ(f.service->statuses, 120);
  EXPECT_EQ(failures, 60);
  EXPECT_EQ(f.tasks.pendingTimers(), 0u);
  f.tasks.advance(std::chrono::hours(2));
  EXPECT_EQ(f.service->statuses, 120);
  EXPECT_EQ(f.model->phase(), M::Phase(M::Pending{"Atlas"}));
  // The simulated clock moved by 595 + 5 + 7'200 seconds and no more: draining tasks does not
  // advance it.
  EXPECT_EQ(f.tasks.now(), std::chrono::steady_clock::duration(std::chrono::seconds(600) + std::chrono::hours(2)));
}

TEST(InvitationFlowModelTest, PollingStopsOnceThePhaseLeavesPending) {
  auto f = Fixture::invitee();
  acceptAndWait(f);
  // Queries fall at 5 and 10 seconds, and the wait for a third is under way when load() is called.
  f.tasks.advance(10s);
  EXPECT_EQ(f.service->statuses, 2);
  // The window comes on screen again: load moves the phase to working, then to the preview.
  f.model->load();
  f.tasks.drain();
  EXPECT_EQ(f.model->phase(), M::Phase(M::Preview{preview()}));
  // The wait left over from the old phase must neither query nor set another timer, although its
  // cycles are not used up.
  f.tasks.advance(std::chrono::minutes(15));
  EXPECT_EQ(f.service->statuses, 2);
  EXPECT_EQ(f.tasks.pendingTimers(), 0u);
}

TEST(InvitationFlowModelTest, AnAnswerForAWaitThatIsOverChangesNothing) {
  // The query of a cycle is in flight when load() takes the phase elsewhere; its answer, even
  // "active", is not shown over what replaced the wait.
  auto f = Fixture::invitee();
  acceptAndWait(f);
  f.service->onStatus = [&f] {
    // Calling load() inside the script puts the model in its working phase before the answer is
    // returned, so the model has to check its phase again after the query and not just before it.
    f.model->load();  // runs while the query is answered
    return status(AcceptanceState::active);
  };
  f.tasks.advance(5s);
  EXPECT_EQ(f.service->statuses, 1);
  EXPECT_EQ(f.model->phase(), M::Phase(M::Preview{preview()}));
}

TEST(InvitationFlowModelTest, AGoneModelMakesNoFurtherQueries) {
  auto f = Fixture::invitee();
  acceptAndWait(f);
  f.tasks.advance(5s);
  EXPECT_EQ(f.service->statuses, 1);
  // Only the model goes; the service and the task runner stay, so a leftover timer can still come
  // due and must cope with the missing model.
  f.model.reset();
  f.tasks.advance(std::chrono::minutes(15));
  EXPECT_EQ(f.service->statuses, 1);

  // A service call in flight when the model goes: its answer finds nothing to change.
  auto g = Fixture::owner();
  // The creation is started but not drained, so it runs after the model is gone: the relay is
  // still called once, and the result is dropped.
  g.model->primaryAction();
  g.model.reset();
  g.tasks.drain();
  EXPECT_EQ(g.service->creates, 1);
}

TEST(InvitationFlowModelTest, ChangesAreAnnouncedBeforeTheyAreMade) {
  auto f = Fixture::owner();
  std::vector<M::Phase> seen;
  std::vector<std::int64_t> hours;
  f.model->objectWillChange().subscribe([&] {
    // The subscriber reads the model during the announcement, so it records the values that are
    // about to be replaced.
    seen.push_back(f.model->phase());
    hours.push_back(f.model->expiryHours());
  });
  f.model->setExpiryHours(48);
  f.model->primaryAction();
  f.tasks.drain();
  // Three changes give three announcements: the expiry change sees ready and 24, the move to
  // working sees ready and 48, and the move to the created phase sees working and 48. Announcing
  // after the change would record 48 first.
  EXPECT_EQ(hours, (std::vector<std::int64_t>{24, 48, 48}));
  EXPECT_EQ(seen, (std::vector<M::Phase>{M::Ready{}, M::Ready{}, M::Working{}}));
}

}  // namespace
}  // namespace ZozoridOziza
