/*
 * Tests how the remembered identity and the on switch decide what is shown after a restart. The
 * pure function ReconnectFlow::outcome is checked with a table; ReconnectRunner is then checked
 * with a fake store that counts its calls and can be made to throw. A last test covers the rule
 * for a connected participant.
 */
#include "ZozoridOziza/ReconnectFlow.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "FlowStateFixtures.hpp"

namespace ZozoridOziza {
namespace {

using namespace Testing;
using Phase = ShellState::Phase;

// The account is fixed to one name, so tests that need another one overwrite the field afterwards.
PersistedIdentity identity(std::vector<Dizevu> dizevus, std::string deviceName = "Studio") {
  return {AccountIdentity{"Mara"}, std::move(deviceName), std::move(dizevus)};
}

TEST(ReconnectFlowTest, OutcomeFromWhatThisMacRemembers) {
  const std::vector<Dizevu> two{dizevu("Design", 2, true), dizevu("Review", 1)};
  struct Case {
    const char* name;
    std::optional<PersistedIdentity> remembered;
    bool on;
    ReconnectOutcome expected;
  };
  // Without an identity the switch makes no difference and the result is a first run. With one,
  // the switch is passed through unchanged and the phase depends only on the list: empty gives
  // Phase::empty, two dizevus give Phase::connected, even when off.
  const std::vector<Case> cases{
      {"nothing, on", std::nullopt, true, ReconnectOutcome::firstRun()},
      {"nothing, off", std::nullopt, false, ReconnectOutcome::firstRun()},
      {"no dizevus", identity({}), true, ReconnectOutcome::restored(state(true, Phase::empty, {}))},
      {"no dizevus, off", identity({}), false, ReconnectOutcome::restored(state(false, Phase::empty, {}))},
      {"dizevus", identity(two), true, ReconnectOutcome::restored(state(true, Phase::connected, two))},
      {"dizevus, off", identity(two), false, ReconnectOutcome::restored(state(false, Phase::connected, two))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReconnectFlow::outcome(c.remembered, c.on), c.expected) << c.name;
  }
  // The remembered device name is not carried over, nor the account.
  const auto restored = ReconnectFlow::outcome(identity(two, "Studio"), true);
  // Must stop the test on null, because the following lines dereference the pointer.
  ASSERT_NE(restored.restoredState(), nullptr);
  EXPECT_EQ(restored.restoredState()->deviceName, "This computer");
  EXPECT_EQ(restored.restoredState()->productName, "Corvane Zedi");
  EXPECT_EQ(restored.restoredState()->dizevus, two);
  PersistedIdentity otherAccount = identity(two);
  otherAccount.account = {"Somebody else"};
  EXPECT_EQ(ReconnectFlow::outcome(otherAccount, true), restored);
  EXPECT_NE(ReconnectOutcome::firstRun(), restored);
}

TEST(ReconnectFlowTest, PersistedIdentitiesCompareEveryField) {
  EXPECT_EQ(identity({dizevu("A", 1)}), identity({dizevu("A", 1)}));
  EXPECT_NE(identity({dizevu("A", 1)}), identity({dizevu("A", 2)}));
  EXPECT_NE(identity({dizevu("A", 1, true)}), identity({dizevu("A", 1, false)}));
  EXPECT_NE(identity({}, "Studio"), identity({}, "Laptop"));
}

struct FakeStore final : FlowStateStore {
  std::optional<PersistedIdentity> remembered;
  bool fail = false;
  int calls = 0;
  std::optional<PersistedIdentity> persistedIdentity() override {
    // Counted before the throw, so a failed read is included in the number of calls.
    ++calls;
    if (fail) throw std::runtime_error("store unreadable");
    return remembered;
  }
};

// The counter goes 1, 2, 3 over three outcomes, so the runner neither caches an answer nor retries
// after an error. An identity put into the fake between two calls is seen by the next one.
TEST(ReconnectFlowTest, RunnerAsksTheStoreOnceAndPassesItsErrorOn) {
  auto store = std::make_shared<FakeStore>();
  const ReconnectRunner runner(store);
  EXPECT_EQ(runner.outcome(true), ReconnectOutcome::firstRun());
  EXPECT_EQ(store->calls, 1);
  store->remembered = identity({dizevu("Design", 1)});
  EXPECT_EQ(runner.outcome(false), ReconnectOutcome::restored(state(false, Phase::connected, {dizevu("Design", 1)})));
  EXPECT_EQ(store->calls, 2);
  store->fail = true;
  EXPECT_THROW(runner.outcome(true), std::runtime_error);
  EXPECT_EQ(store->calls, 3);
}

TEST(ReconnectFlowTest, ConnectedOnlyWithLiveAuthorityAndAvailableProvider) {
  EXPECT_TRUE(ParticipantConnectivity::isConnected(true, true));
  EXPECT_FALSE(ParticipantConnectivity::isConnected(true, false));
  EXPECT_FALSE(ParticipantConnectivity::isConnected(false, true));
  EXPECT_FALSE(ParticipantConnectivity::isConnected(false, false));
}

}  // namespace
}  // namespace ZozoridOziza
