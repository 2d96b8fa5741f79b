#include "ZozoridOziza/OnboardingFlow.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ZozoridOziza {
namespace {

using Screen = OnboardingScreen;
using Event = OnboardingEvent;
using Phase = OnboardingScreen::PairingPhase;
using Finding = ProviderReport::Finding;

const AttentionStep loginStep{"Codex needs you to sign in.", "Sign in"};

// One screen of each kind, and one event of each kind.
std::vector<Screen> everyScreen() {
  return {Screen::welcome(),
          Screen::signIn(),
          Screen::signingIn(),
          Screen::pairing(Phase::provingKey),
          Screen::pairing(Phase::awaitingAuthorisation),
          Screen::connectChecking(),
          Screen::connectStep(loginStep),
          Screen::connectReady("Codex"),
          Screen::complete("Studio", "Codex")};
}
std::vector<Event> everyEvent() {
  return {Event::begin(),
          Event::submitSignIn(),
          Event::accountResolved({"Mara"}),
          Event::keyProven(),
          Event::enrolmentAuthorised("Studio"),
          Event::probeReported({"Codex", Finding::ready}),
          Event::retryProbe(),
          Event::connect()};
}

OnboardingMachine machineOn(Screen screen) {
  OnboardingMachine machine;
  machine.screen = std::move(screen);
  return machine;
}

TEST(OnboardingFlowTest, ANewMachineWaitsForBegin) {
  OnboardingMachine machine;
  EXPECT_EQ(machine.screen, Screen::welcome());
  EXPECT_FALSE(machine.account);
  EXPECT_FALSE(machine.deviceName);
  const OnboardingMachine before = machine;
  EXPECT_FALSE(machine.apply(Event::submitSignIn()));
  EXPECT_EQ(machine, before);
}

TEST(OnboardingFlowTest, TransitionMatrixAcceptsExactlyTheFlowsPairs) {
  using K = Screen::Kind;
  using E = Event::Kind;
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
  for (const Screen& screen : everyScreen()) {
    for (const Event& event : everyEvent()) {
      OnboardingMachine machine = machineOn(screen);
      const OnboardingMachine before = machine;
      const bool expected =
          std::find(accepted.begin(), accepted.end(), std::make_pair(screen.kind(), event.kind)) != accepted.end();
      EXPECT_EQ(machine.apply(event), expected)
          << "screen " << static_cast<int>(screen.kind()) << " event " << static_cast<int>(event.kind);
      if (expected) {
        ++acceptedCount;
        EXPECT_NE(machine.screen, before.screen);
      } else {
        EXPECT_EQ(machine, before);
      }
    }
  }
  EXPECT_EQ(acceptedCount, 8);
}

TEST(OnboardingFlowTest, WalkThroughTheWholeFlow) {
  OnboardingMachine m;
  ASSERT_TRUE(m.apply(Event::begin()));
  EXPECT_EQ(m.screen, Screen::signIn());
  // An identity before the person signs in is refused.
  EXPECT_FALSE(m.apply(Event::accountResolved({"Mara"})));
  ASSERT_TRUE(m.apply(Event::submitSignIn()));
  ASSERT_TRUE(m.apply(Event::accountResolved({"Mara"})));
  EXPECT_EQ(m.account, AccountIdentity{"Mara"});
  EXPECT_EQ(m.screen, Screen::pairing(Phase::provingKey));
  ASSERT_TRUE(m.apply(Event::keyProven()));
  EXPECT_EQ(m.screen, Screen::pairing(Phase::awaitingAuthorisation));
  // The phase never goes backwards.
  EXPECT_FALSE(m.apply(Event::keyProven()));
  ASSERT_TRUE(m.apply(Event::enrolmentAuthorised("Studio")));
  EXPECT_EQ(m.deviceName, "Studio");
  EXPECT_EQ(m.screen, Screen::connectChecking());
  ASSERT_TRUE(m.apply(Event::probeReported({"Codex", Finding::loginMissing})));
  EXPECT_EQ(m.screen, Screen::connectStep(loginStep));
  EXPECT_EQ(m.screen.statusLine(), "Codex needs you to sign in.");
  EXPECT_EQ(m.screen.primaryAction(), "Sign in");
  ASSERT_TRUE(m.apply(Event::retryProbe()));
  EXPECT_EQ(m.screen, Screen::connectChecking());
  ASSERT_TRUE(m.apply(Event::probeReported({"Codex", Finding::ready})));
  EXPECT_EQ(m.screen, Screen::connectReady("Codex"));
  ASSERT_TRUE(m.apply(Event::connect()));
  EXPECT_EQ(m.screen, Screen::complete("Studio", "Codex"));
  for (const Event& event : everyEvent()) EXPECT_FALSE(m.apply(event));
}

TEST(OnboardingFlowTest, ProbeFindingsAndTheCompletedDeviceName) {
  for (const Finding finding : {Finding::clientMissing, Finding::loginMissing, Finding::reconnectNeeded}) {
    OnboardingMachine m = machineOn(Screen::connectChecking());
    ASSERT_TRUE(m.apply(Event::probeReported({"Claude", finding})));
    EXPECT_EQ(m.screen, Screen::connectStep(*AttentionStep::forReport({"Claude", finding})));
  }
  OnboardingMachine unnamed = machineOn(Screen::connectReady("Codex"));
  ASSERT_TRUE(unnamed.apply(Event::connect()));
  EXPECT_EQ(unnamed.screen, Screen::complete("this Mac", "Codex"));
  OnboardingMachine empty = machineOn(Screen::connectReady("Codex"));
  empty.deviceName = "";
  ASSERT_TRUE(empty.apply(Event::connect()));
  EXPECT_EQ(empty.screen, Screen::complete("", "Codex"));
}

TEST(OnboardingFlowTest, ScreenTexts) {
  struct Row {
    Screen screen;
    std::string title;
    std::string status;
    std::optional<std::string> action;
    std::string spoken;
  };
  const std::vector<Row> rows{
      {Screen::welcome(), "Welcome", "Corvane connects the AI clients you already use, from your menu bar.",
       "Get started",
       "Corvane. Welcome. Corvane connects the AI clients you already use, from your menu bar. Action: Get started."},
      {Screen::signIn(), "Sign in", "Your account keeps your dizevus and devices together.", "Sign in",
       "Corvane. Sign in. Your account keeps your dizevus and devices together. Action: Sign in."},
      {Screen::signingIn(), "Sign in", "Signing you in\u2026", std::nullopt, "Corvane. Sign in. Signing you in\u2026"},
      {Screen::pairing(Phase::provingKey), "Pair this Mac", "Proving this Mac's key\u2026", std::nullopt,
       "Corvane. Pair this Mac. Proving this Mac's key\u2026"},
      {Screen::pairing(Phase::awaitingAuthorisation), "Pair this Mac",
       "Waiting for you to approve this Mac from your account.", std::nullopt,
       "Corvane. Pair this Mac. Waiting for you to approve this Mac from your account."},
      {Screen::connectChecking(), "Connect your first AI", "Looking for your AI clients\u2026", std::nullopt,
       "Corvane. Connect your first AI. Looking for your AI clients\u2026"},
      {Screen::connectStep({"Codex isn't installed on this Mac.", "Install Codex"}), "Connect your first AI",
       "Codex isn't installed on this Mac.", "Install Codex",
       "Corvane. Connect your first AI. Codex isn't installed on this Mac. Action: Install Codex."},
      {Screen::connectReady("Codex"), "Connect your first AI", "Codex is ready to connect.", "Connect Codex",
       "Corvane. Connect your first AI. Codex is ready to connect. Action: Connect Codex."},
      {Screen::complete("Studio", "Codex"), "All set", "Codex connected on Studio.", "Close",
       "Corvane. All set. Codex connected on Studio. Action: Close."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.screen.title(), row.title);
    EXPECT_EQ(row.screen.statusLine(), row.status);
    EXPECT_EQ(row.screen.primaryAction(), row.action);
    EXPECT_EQ(row.screen.accessibilityLabel(), row.spoken);
  }
}

struct FakeAccount final : AccountFlowClient {
  int resolves = 0, proofs = 0, authorisations = 0;
  bool failProof = false;
  AccountIdentity resolveAccount() override {
    ++resolves;
    return {"Mara"};
  }
  void proveKey() override {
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
    return {"Codex", Finding::reconnectNeeded};
  }
};

TEST(OnboardingFlowTest, RunnerMakesAtMostOneCallChosenByTheScreen) {
  struct Row {
    Screen screen;
    std::optional<Event> event;
    int resolves, proofs, authorisations, probes;
  };
  const std::vector<Row> rows{
      {Screen::welcome(), std::nullopt, 0, 0, 0, 0},
      {Screen::signIn(), std::nullopt, 0, 0, 0, 0},
      {Screen::signingIn(), Event::accountResolved({"Mara"}), 1, 0, 0, 0},
      {Screen::pairing(Phase::provingKey), Event::keyProven(), 0, 1, 0, 0},
      {Screen::pairing(Phase::awaitingAuthorisation), Event::enrolmentAuthorised("Studio"), 0, 0, 1, 0},
      {Screen::connectChecking(), Event::probeReported({"Codex", Finding::reconnectNeeded}), 0, 0, 0, 1},
      {Screen::connectStep(loginStep), std::nullopt, 0, 0, 0, 0},
      {Screen::connectReady("Codex"), std::nullopt, 0, 0, 0, 0},
      {Screen::complete("Studio", "Codex"), std::nullopt, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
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

TEST(OnboardingFlowTest, AFailedCallLeavesTheScreenToAskAgain) {
  auto account = std::make_shared<FakeAccount>();
  account->failProof = true;
  const OnboardingRunner runner(account, std::make_shared<FakeProbe>());
  OnboardingMachine machine = machineOn(Screen::pairing(Phase::provingKey));
  EXPECT_THROW(runner.zediEvent(machine.screen), std::runtime_error);
  EXPECT_EQ(machine.screen, Screen::pairing(Phase::provingKey));
  account->failProof = false;
  const auto event = runner.zediEvent(machine.screen);
  EXPECT_EQ(account->proofs, 2);
  ASSERT_TRUE(event);
  EXPECT_TRUE(machine.apply(*event));
}

}  // namespace
}  // namespace ZozoridOziza

namespace ZozoridOziza {
namespace {

TEST(OnboardingFlowTest, DetailLinesOfTheWindow) {
  for (const Screen& screen : everyScreen()) {
    std::optional<std::string> expected;
    if (screen.kind() == Screen::Kind::welcome) expected = "About a minute: sign in, pair this Mac, connect your first AI.";
    if (screen.kind() == Screen::Kind::pairingAwaitingAuthorisation) {
      expected = "This Mac becomes one of your devices once you approve it.";
    }
    if (screen.kind() == Screen::Kind::complete) expected = "You can close this window. Corvane lives in your menu bar.";
    EXPECT_EQ(onboardingDetail(screen), expected) << static_cast<int>(screen.kind());
  }
}

}  // namespace
}  // namespace ZozoridOziza
