/*
 * Tests the onboarding flow as a loop between a state machine and a runner. OnboardingMachine
 * holds the current screen, the account and the device name; apply either follows a listed
 * transition and returns true, or returns false and changes nothing. OnboardingRunner looks at a
 * screen, makes the account or probe call that belongs to it and returns the resulting event,
 * which the caller must hand to apply. On screens that wait for a person the runner returns
 * nothing, and the event has to come from elsewhere. The texts shown and spoken for each screen
 * are checked as well.
 */
#include "ZozoridOziza/OnboardingFlow.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ZozoridOziza {
namespace {

using PairingPhase = OnboardingScreen::PairingPhase;
using Finding = ProviderReport::Finding;

// Must match, word for word, the step the machine builds from a loginMissing report for Codex,
// since the walk-through compares whole screens.
const AttentionStep loginStep{"Codex needs you to sign in.", "Sign in"};

// One screen of each kind, and one event of each kind.
std::vector<OnboardingScreen> everyScreen() {
  // Each pairing phase and each connect state has a kind of its own, which gives nine screens.
  // With the eight events below, the matrix test tries 72 pairs: 8 accepted and 64 refused.
  return {OnboardingScreen::welcome(),
          OnboardingScreen::signIn(),
          OnboardingScreen::signingIn(),
          OnboardingScreen::pairing(PairingPhase::provingKey),
          OnboardingScreen::pairing(PairingPhase::awaitingAuthorisation),
          OnboardingScreen::connectChecking(),
          OnboardingScreen::connectStep(loginStep),
          OnboardingScreen::connectReady("Codex"),
          OnboardingScreen::complete("Studio", "Codex")};
}
std::vector<OnboardingEvent> everyEvent() {
  return {OnboardingEvent::begin(),
          OnboardingEvent::submitSignIn(),
          OnboardingEvent::accountResolved({"Mara"}),
          OnboardingEvent::keyProven(),
          OnboardingEvent::enrolmentAuthorised("Studio"),
          OnboardingEvent::probeReported({"Codex", Finding::ready}),
          OnboardingEvent::retryProbe(),
          OnboardingEvent::connect()};
}

// Jumps straight to a screen without the steps before it, so account and deviceName stay unset.
// The test of the completed device name relies on that.
OnboardingMachine machineOn(OnboardingScreen screen) {
  OnboardingMachine machine;
  machine.screen = std::move(screen);
  return machine;
}

TEST(OnboardingFlowTest, ANewMachineWaitsForBegin) {
  OnboardingMachine machine;
  EXPECT_EQ(machine.screen, OnboardingScreen::welcome());
  EXPECT_FALSE(machine.account);
  EXPECT_FALSE(machine.deviceName);
  // The copy lets the comparison after the refused event cover the machine as a whole, not just
  // its screen.
  const OnboardingMachine before = machine;
  EXPECT_FALSE(machine.apply(OnboardingEvent::submitSignIn()));
  EXPECT_EQ(machine, before);
}

TEST(OnboardingFlowTest, TransitionMatrixAcceptsExactlyTheFlowsPairs) {
  using K = OnboardingScreen::Kind;
  using E = OnboardingEvent::Kind;
  // The order counts, because this list is compared with transitions() element by element. A new
  // transition needs a row at the same position here, a sample in everyScreen and everyEvent, and
  // a new total at the end of the test.
  const std::vector<std::pair<K, E>> accepted{
      {K::welcome, E::begin},
      {K::signIn, E::submitSignIn},
      {K::signingIn, E::accountResolved},
      {K::pairingProvingKey, E::keyProven},
      {K::pairingAwaitingAuthorisation, E::enrolmentAuthorised},
      {K::connectChecking, E::probeReported},
      {K::connectStep, E::retryProbe},
      {K::connectReady, E::connect},
  };
  std::vector<std::pair<K, E>> table;
  for (const auto& row : OnboardingMachine::transitions()) table.emplace_back(row.from, row.event);
  EXPECT_EQ(table, accepted);

  int acceptedCount = 0;
  for (const OnboardingScreen& screen : everyScreen()) {
    for (const OnboardingEvent& event : everyEvent()) {
      // Each pair starts from a fresh machine, so an accepted event cannot affect the next pair.
      OnboardingMachine machine = machineOn(screen);
      const OnboardingMachine before = machine;
      const bool expected =
          std::find(accepted.begin(), accepted.end(), std::make_pair(screen.kind(), event.kind)) != accepted.end();
      EXPECT_EQ(machine.apply(event), expected)
          << "screen " << static_cast<int>(screen.kind()) << " event " << static_cast<int>(event.kind);
      if (expected) {
        ++acceptedCount;
        // None of the accepted transitions may lead back to the screen it started from.
        EXPECT_NE(machine.screen, before.screen);
      } else {
        EXPECT_EQ(machine, before);
      }
    }
  }
  // Catches a gap in the samples: if everyScreen or everyEvent lost a kind, its pairs would go
  // untested and the total would fall below 8.
  EXPECT_EQ(acceptedCount, 8);
}

TEST(OnboardingFlowTest, WalkThroughTheWholeFlow) {
  OnboardingMachine m;
  // The steps use ASSERT_TRUE because each one starts from the screen the previous one reached.
  ASSERT_TRUE(m.apply(OnboardingEvent::begin()));
  EXPECT_EQ(m.screen, OnboardingScreen::signIn());
  // An identity before the person signs in is refused.
  EXPECT_FALSE(m.apply(OnboardingEvent::accountResolved({"Mara"})));
  ASSERT_TRUE(m.apply(OnboardingEvent::submitSignIn()));
  ASSERT_TRUE(m.apply(OnboardingEvent::accountResolved({"Mara"})));
  EXPECT_EQ(m.account, AccountIdentity{"Mara"});
  EXPECT_EQ(m.screen, OnboardingScreen::pairing(PairingPhase::provingKey));
  ASSERT_TRUE(m.apply(OnboardingEvent::keyProven()));
  EXPECT_EQ(m.screen, OnboardingScreen::pairing(PairingPhase::awaitingAuthorisation));
  // The phase never goes backwards.
  EXPECT_FALSE(m.apply(OnboardingEvent::keyProven()));
  // The name given here is kept through the probe and retry steps and reappears on the last screen
  // as "Studio".
  ASSERT_TRUE(m.apply(OnboardingEvent::enrolmentAuthorised("Studio")));
  EXPECT_EQ(m.deviceName, "Studio");
  EXPECT_EQ(m.screen, OnboardingScreen::connectChecking());
  ASSERT_TRUE(m.apply(OnboardingEvent::probeReported({"Codex", Finding::loginMissing})));
  EXPECT_EQ(m.screen, OnboardingScreen::connectStep(loginStep));
  EXPECT_EQ(m.screen.statusLine(), "Codex needs you to sign in.");
  EXPECT_EQ(m.screen.primaryAction(), "Sign in");
  // Retrying returns to the checking screen, so a person can go round from step to check until a
  // probe reports ready.
  ASSERT_TRUE(m.apply(OnboardingEvent::retryProbe()));
  EXPECT_EQ(m.screen, OnboardingScreen::connectChecking());
  ASSERT_TRUE(m.apply(OnboardingEvent::probeReported({"Codex", Finding::ready})));
  EXPECT_EQ(m.screen, OnboardingScreen::connectReady("Codex"));
  ASSERT_TRUE(m.apply(OnboardingEvent::connect()));
  EXPECT_EQ(m.screen, OnboardingScreen::complete("Studio", "Codex"));
  // The complete screen is final: all eight events are refused there, begin and a second connect
  // included.
  for (const OnboardingEvent& event : everyEvent()) EXPECT_FALSE(m.apply(event));
}

TEST(OnboardingFlowTest, ProbeFindingsAndTheCompletedDeviceName) {
  // Every finding here other than ready leads to a connect step.
  for (const Finding finding : {Finding::clientMissing, Finding::loginMissing, Finding::reconnectNeeded}) {
    OnboardingMachine m = machineOn(OnboardingScreen::connectChecking());
    ASSERT_TRUE(m.apply(OnboardingEvent::probeReported({"Claude", finding})));
    // The expected step is taken from forReport, so this checks that the machine passes the
    // report's step on; the wording itself is not compared here.
    EXPECT_EQ(m.screen, OnboardingScreen::connectStep(*AttentionStep::forReport({"Claude", finding})));
  }
  // No device name was set on this machine, so the completed screen falls back to "this computer".
  OnboardingMachine unnamed = machineOn(OnboardingScreen::connectReady("Codex"));
  ASSERT_TRUE(unnamed.apply(OnboardingEvent::connect()));
  EXPECT_EQ(unnamed.screen, OnboardingScreen::complete("this computer", "Codex"));
  OnboardingMachine empty = machineOn(OnboardingScreen::connectReady("Codex"));
  // A name that is set but empty is kept as it is; the fallback replaces just an absent one.
  empty.deviceName = "";
  ASSERT_TRUE(empty.apply(OnboardingEvent::connect()));
  EXPECT_EQ(empty.screen, OnboardingScreen::complete("", "Codex"));
}

TEST(OnboardingFlowTest, ScreenTexts) {
  // An absent action means the screen offers no button, as on the screens that wait for a call to
  // finish.
  struct Row {
    OnboardingScreen screen;
    std::string title;
    std::string status;
    std::optional<std::string> action;
    std::string spoken;
  };
  const std::vector<Row> rows{
      {OnboardingScreen::welcome(), "Welcome", "Corvane connects the AI clients you already use, from your menu bar.",
       "Get started",
       "Corvane. Welcome. Corvane connects the AI clients you already use, from your menu bar. Action: Get started."},
      {OnboardingScreen::signIn(), "Sign in", "Your account keeps your dizevus and devices together.", "Sign in",
       "Corvane. Sign in. Your account keeps your dizevus and devices together. Action: Sign in."},
      {OnboardingScreen::signingIn(), "Sign in", "Signing you in\u2026", std::nullopt, "Corvane. Sign in. Signing you in\u2026"},
      {OnboardingScreen::pairing(PairingPhase::provingKey), "Pair this computer", "Proving this computer's key\u2026", std::nullopt,
       "Corvane. Pair this computer. Proving this computer's key\u2026"},
      {OnboardingScreen::pairing(PairingPhase::awaitingAuthorisation), "Pair this computer",
       "Waiting for you to approve this computer from your account.", std::nullopt,
       "Corvane. Pair this computer. Waiting for you to approve this computer from your account."},
      {OnboardingScreen::connectChecking(), "Connect your first AI", "Looking for your AI clients\u2026", std::nullopt,
       "Corvane. Connect your first AI. Looking for your AI clients\u2026"},
      {OnboardingScreen::connectStep({"Codex isn't installed on this computer.", "Install Codex"}), "Connect your first AI",
       "Codex isn't installed on this computer.", "Install Codex",
       "Corvane. Connect your first AI. Codex isn't installed on this computer. Action: Install Codex."},
      {OnboardingScreen::connectReady("Codex"), "Connect your first AI", "Codex is ready to connect.", "Connect Codex",
       "Corvane. Connect your first AI. Codex is ready to connect. Action: Connect Codex."},
      {OnboardingScreen::complete("Studio", "Codex"), "All set", "Codex connected on Studio.", "Close",
       "Corvane. All set. Codex connected on Studio. Action: Close."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.screen.title(), row.title);
    EXPECT_EQ(row.screen.statusLine(), row.status);
    EXPECT_EQ(row.screen.primaryAction(), row.action);
    EXPECT_EQ(row.screen.accessibilityLabel(), row.spoken);
  }
}

// Counts each call, so a test can see which one the runner made and how often.
struct FakeAccount final : AccountFlowClient {
  int resolves = 0, proofs = 0, authorisations = 0;
  bool failProof = false;
  AccountIdentity resolveAccount() override {
    ++resolves;
    return {"Mara"};
  }
  void proveKey() override {
    // Counted before the throw, so a failed attempt is included; the retry test expects 2 for one
    // failure and one success.
    ++proofs;
    if (failProof) throw std::runtime_error("key refused");
  }
  std::string awaitAuthorisation() override {
    ++authorisations;
    return "Studio";
  }
};
struct FakeProbe final : ProviderProbing {
  int probes = 0;
  ProviderReport probe() override {
    ++probes;
    // Reports a problem instead of ready, so the runner tests show that an unfavourable finding is
    // returned as an ordinary event and not as a failure.
    return {"Codex", Finding::reconnectNeeded};
  }
};

TEST(OnboardingFlowTest, RunnerMakesAtMostOneCallChosenByTheScreen) {
  // An absent event goes with four zero counts, and a present one with a single 1: a screen that
  // waits for a person must cause no call at all.
  struct Row {
    OnboardingScreen screen;
    std::optional<OnboardingEvent> event;
    int resolves, proofs, authorisations, probes;
  };
  const std::vector<Row> rows{
      {OnboardingScreen::welcome(), std::nullopt, 0, 0, 0, 0},
      {OnboardingScreen::signIn(), std::nullopt, 0, 0, 0, 0},
      {OnboardingScreen::signingIn(), OnboardingEvent::accountResolved({"Mara"}), 1, 0, 0, 0},
      {OnboardingScreen::pairing(PairingPhase::provingKey), OnboardingEvent::keyProven(), 0, 1, 0, 0},
      {OnboardingScreen::pairing(PairingPhase::awaitingAuthorisation), OnboardingEvent::enrolmentAuthorised("Studio"), 0, 0, 1, 0},
      {OnboardingScreen::connectChecking(), OnboardingEvent::probeReported({"Codex", Finding::reconnectNeeded}), 0, 0, 0, 1},
      {OnboardingScreen::connectStep(loginStep), std::nullopt, 0, 0, 0, 0},
      {OnboardingScreen::connectReady("Codex"), std::nullopt, 0, 0, 0, 0},
      {OnboardingScreen::complete("Studio", "Codex"), std::nullopt, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    // New fakes for each row start the counters at zero. The test keeps its own shared pointers to
    // read them after the runner has made its call.
    auto account = std::make_shared<FakeAccount>();
    auto probe = std::make_shared<FakeProbe>();
    const OnboardingRunner runner(account, probe);
    EXPECT_EQ(runner.zediEvent(row.screen), row.event) << static_cast<int>(row.screen.kind());
    EXPECT_EQ(account->resolves, row.resolves);
    EXPECT_EQ(account->proofs, row.proofs);
    EXPECT_EQ(account->authorisations, row.authorisations);
    EXPECT_EQ(probe->probes, row.probes);
    // The runner's event is the one the machine accepts there.
    if (row.event) {
      OnboardingMachine machine = machineOn(row.screen);
      EXPECT_TRUE(machine.apply(*row.event));
    }
  }
}

// The runner lets the exception through and does not touch the machine, which changes only through
// apply. Asking again for the same screen therefore repeats the same call.
TEST(OnboardingFlowTest, AFailedCallLeavesTheScreenToAskAgain) {
  auto account = std::make_shared<FakeAccount>();
  account->failProof = true;
  const OnboardingRunner runner(account, std::make_shared<FakeProbe>());
  OnboardingMachine machine = machineOn(OnboardingScreen::pairing(PairingPhase::provingKey));
  EXPECT_THROW(runner.zediEvent(machine.screen), std::runtime_error);
  EXPECT_EQ(machine.screen, OnboardingScreen::pairing(PairingPhase::provingKey));
  account->failProof = false;
  const auto event = runner.zediEvent(machine.screen);
  // One refused proof and one accepted one: the runner did not remember the failure or skip the
  // second call.
  EXPECT_EQ(account->proofs, 2);
  ASSERT_TRUE(event);
  EXPECT_TRUE(machine.apply(*event));
}

}  // namespace
}  // namespace ZozoridOziza

namespace ZozoridOziza {
namespace {

// Three of the nine screens have a detail line. For the other six expected stays empty, so text
// appearing on one of them fails the test too.
TEST(OnboardingFlowTest, DetailLinesOfTheWindow) {
  for (const OnboardingScreen& screen : everyScreen()) {
    std::optional<std::string> expected;
    if (screen.kind() == OnboardingScreen::Kind::welcome) expected = "About a minute: sign in, pair this computer, connect your first AI.";
    if (screen.kind() == OnboardingScreen::Kind::pairingAwaitingAuthorisation) {
      expected = "This computer becomes one of your devices once you approve it.";
    }
    if (screen.kind() == OnboardingScreen::Kind::complete) expected = "You can close this window. Corvane lives in your menu bar.";
    EXPECT_EQ(onboardingDetail(screen), expected) << static_cast<int>(screen.kind());
  }
}

}  // namespace
}  // namespace ZozoridOziza
