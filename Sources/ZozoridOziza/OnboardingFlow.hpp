#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "ZozoridOziza/FlowSeams.hpp"

namespace ZozoridOziza {

// Where first-run onboarding stands, with the texts every screen shows.
struct OnboardingScreen {
  enum class PairingPhase { provingKey, awaitingAuthorisation };

  struct Welcome {
    bool operator==(const Welcome&) const = default;
  };
  struct SignIn {
    bool operator==(const SignIn&) const = default;
  };
  struct SigningIn {
    bool operator==(const SigningIn&) const = default;
  };
  struct Pairing {
    PairingPhase phase = PairingPhase::provingKey;
    bool operator==(const Pairing&) const = default;
  };
  // Connecting the first AI: checking, a step the person must take, or a client ready to connect.
  struct Checking {
    bool operator==(const Checking&) const = default;
  };
  struct Ready {
    std::string clientName;
    bool operator==(const Ready&) const = default;
  };
  using ConnectState = std::variant<Checking, AttentionStep, Ready>;
  struct ConnectFirstAI {
    ConnectState state;
    bool operator==(const ConnectFirstAI&) const = default;
  };
  struct Complete {
    std::string deviceName;
    std::string clientName;
    bool operator==(const Complete&) const = default;
  };

  // The screens without their payloads, as the transition table names them.
  enum class Kind {
    welcome,
    signIn,
    signingIn,
    pairingProvingKey,
    pairingAwaitingAuthorisation,
    connectChecking,
    connectStep,
    connectReady,
    complete,
  };

  std::variant<Welcome, SignIn, SigningIn, Pairing, ConnectFirstAI, Complete> value;

  bool operator==(const OnboardingScreen&) const = default;

  static OnboardingScreen welcome() { return {Welcome{}}; }
  static OnboardingScreen signIn() { return {SignIn{}}; }
  static OnboardingScreen signingIn() { return {SigningIn{}}; }
  static OnboardingScreen pairing(PairingPhase phase) { return {Pairing{phase}}; }
  static OnboardingScreen connectChecking() { return {ConnectFirstAI{Checking{}}}; }
  static OnboardingScreen connectStep(AttentionStep step) { return {ConnectFirstAI{std::move(step)}}; }
  static OnboardingScreen connectReady(std::string clientName) { return {ConnectFirstAI{Ready{std::move(clientName)}}}; }
  static OnboardingScreen complete(std::string deviceName, std::string clientName) {
    return {Complete{std::move(deviceName), std::move(clientName)}};
  }

  Kind kind() const;

  std::string title() const;
  std::string statusLine() const;
  // Present exactly on the screens that wait for the person.
  std::optional<std::string> primaryAction() const;
  // "Corvane.", the title with a full stop, the status line and, with a primary action, "Action: …".
  std::string accessibilityLabel() const;
};

// The detail sentence the onboarding window shows under the status line, on three screens only.
std::optional<std::string> onboardingDetail(const OnboardingScreen& screen);

// What moves the flow: the person's primary action or the answer of the screen's service call.
struct OnboardingEvent {
  enum class Kind { begin, submitSignIn, accountResolved, keyProven, enrolmentAuthorised, probeReported, retryProbe, connect };

  Kind kind = Kind::begin;
  // accountResolved: the identity; enrolmentAuthorised: the device name; probeReported: the report.
  std::variant<std::monostate, AccountIdentity, std::string, ProviderReport> payload;

  bool operator==(const OnboardingEvent&) const = default;

  static OnboardingEvent begin() { return {Kind::begin, {}}; }
  static OnboardingEvent submitSignIn() { return {Kind::submitSignIn, {}}; }
  static OnboardingEvent accountResolved(AccountIdentity identity) { return {Kind::accountResolved, std::move(identity)}; }
  static OnboardingEvent keyProven() { return {Kind::keyProven, {}}; }
  static OnboardingEvent enrolmentAuthorised(std::string deviceName) {
    return {Kind::enrolmentAuthorised, std::move(deviceName)};
  }
  static OnboardingEvent probeReported(ProviderReport report) { return {Kind::probeReported, std::move(report)}; }
  static OnboardingEvent retryProbe() { return {Kind::retryProbe, {}}; }
  static OnboardingEvent connect() { return {Kind::connect, {}}; }
};

// The onboarding state machine: a value that moves from screen to screen and refuses every event
// that does not fit the current screen.
struct OnboardingMachine {
  // One accepted pair of the transition table; the payload of the new screen follows from the event
  // and the machine's recorded values.
  struct Transition {
    OnboardingScreen::Kind from;
    OnboardingEvent::Kind event;
    bool operator==(const Transition&) const = default;
  };
  // Every accepted pair, in the flow's order; every other pair is refused.
  static std::span<const Transition> transitions();

  OnboardingScreen screen = OnboardingScreen::welcome();
  std::optional<AccountIdentity> account;
  std::optional<std::string> deviceName;

  bool operator==(const OnboardingMachine&) const = default;

  // True when the event fits the current screen, after moving on; false with nothing changed.
  bool apply(const OnboardingEvent& event);
};

// The account service that onboarding signs in to and pairs this Mac with. Each call blocks until it
// has its answer and throws its own error on failure. The owner of the flow supplies it.
class AccountFlowClient {
 public:
  virtual ~AccountFlowClient() = default;
  virtual AccountIdentity resolveAccount() = 0;
  // Returns once this Mac's key has been proven to the account service.
  virtual void proveKey() = 0;
  // Returns, with the name this Mac was approved under, once the person has approved it.
  virtual std::string awaitAuthorisation() = 0;
};

// Finds the AI client on this Mac. Supplied by the owner of the flow.
class ProviderProbing {
 public:
  virtual ~ProviderProbing() = default;
  virtual ProviderReport probe() = 0;
};

// Performs the one service call that belongs to a screen and turns its result into the next event.
class OnboardingRunner {
 public:
  OnboardingRunner(std::shared_ptr<AccountFlowClient> accountClient, std::shared_ptr<ProviderProbing> provider);

  // At most one service call, chosen by the screen alone; no event, at once, for a screen that waits
  // for the person. A service's error passes through unchanged. Blocks while the call runs: run it
  // off the main thread.
  std::optional<OnboardingEvent> zediEvent(const OnboardingScreen& screen) const;

 private:
  std::shared_ptr<AccountFlowClient> accountClient_;
  std::shared_ptr<ProviderProbing> provider_;
};

}  // namespace ZozoridOziza
