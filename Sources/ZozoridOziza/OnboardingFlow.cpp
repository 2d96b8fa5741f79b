/*
 * Moves first-run onboarding from the welcome screen through sign-in, pairing and connecting a
 * client to completion. The machine holds the current screen, and that screen's kind selects its
 * texts, the event it accepts and the service call made for it. For a screen that depends on a
 * service, zediEvent makes the blocking call and returns the event that apply then takes; where it
 * returns nothing, the next event comes from the person. The account and device name learned on
 * the way stay in the machine, and the last screen shows the device name.
 */
#include "ZozoridOziza/OnboardingFlow.hpp"

#include <algorithm>
#include <array>

namespace ZozoridOziza {

namespace {

using Kind = OnboardingScreen::Kind;
using OnboardingEventKind = OnboardingEvent::Kind;

// There is one row for each kind except complete, where the flow ends. connectStep and
// connectChecking form a loop: retryProbe leads back to checking until a probe leaves no step to
// take. A row only admits an event; the switch in apply chooses the next screen, so a new row
// needs its case there and a larger array size here.
constexpr std::array<OnboardingMachine::Transition, 8> kOnboardingTransitions{{
    {Kind::welcome, OnboardingEventKind::begin},
    {Kind::signIn, OnboardingEventKind::submitSignIn},
    {Kind::signingIn, OnboardingEventKind::accountResolved},
    {Kind::pairingProvingKey, OnboardingEventKind::keyProven},
    {Kind::pairingAwaitingAuthorisation, OnboardingEventKind::enrolmentAuthorised},
    {Kind::connectChecking, OnboardingEventKind::probeReported},
    {Kind::connectStep, OnboardingEventKind::retryProbe},
    {Kind::connectReady, OnboardingEventKind::connect},
}};

// "…" is the single ellipsis character.
constexpr const char* kEllipsis = "\u2026";

}  // namespace

// Flattens the nested variants into one kind: Pairing splits by its phase, ConnectFirstAI by its
// state. The last return at each level stands for the one remaining alternative, so an alternative
// added later would pass for connectReady or complete until it is tested here.
OnboardingScreen::Kind OnboardingScreen::kind() const {
  if (std::holds_alternative<Welcome>(value)) return Kind::welcome;
  if (std::holds_alternative<SignIn>(value)) return Kind::signIn;
  if (std::holds_alternative<SigningIn>(value)) return Kind::signingIn;
  if (const auto* pairing = std::get_if<Pairing>(&value)) {
    return pairing->phase == PairingPhase::provingKey ? Kind::pairingProvingKey : Kind::pairingAwaitingAuthorisation;
  }
  if (const auto* connect = std::get_if<ConnectFirstAI>(&value)) {
    if (std::holds_alternative<Checking>(connect->state)) return Kind::connectChecking;
    if (std::holds_alternative<AttentionStep>(connect->state)) return Kind::connectStep;
    return Kind::connectReady;
  }
  return Kind::complete;
}

std::string OnboardingScreen::title() const {
  switch (kind()) {
    case Kind::welcome: return "Welcome";
    case Kind::signIn:
    case Kind::signingIn: return "Sign in";
    case Kind::pairingProvingKey:
    case Kind::pairingAwaitingAuthorisation: return "Pair this computer";
    case Kind::connectChecking:
    case Kind::connectStep:
    case Kind::connectReady: return "Connect your first AI";
    case Kind::complete: return "All set";
  }
  return {};
}

std::string OnboardingScreen::statusLine() const {
  switch (kind()) {
    case Kind::welcome: return "Corvane connects the AI clients you already use, from your menu bar.";
    case Kind::signIn: return "Your account keeps your dizevus and devices together.";
    case Kind::signingIn: return std::string("Signing you in") + kEllipsis;
    case Kind::pairingProvingKey: return std::string("Proving this computer's key") + kEllipsis;
    case Kind::pairingAwaitingAuthorisation: return "Waiting for you to approve this computer from your account.";
    case Kind::connectChecking: return std::string("Looking for your AI clients") + kEllipsis;
    // These gets cannot throw, because kind() has just found exactly this alternative in the same
    // value.
    case Kind::connectStep: return std::get<AttentionStep>(std::get<ConnectFirstAI>(value).state).line;
    case Kind::connectReady:
      return std::get<Ready>(std::get<ConnectFirstAI>(value).state).clientName + " is ready to connect.";
    case Kind::complete: {
      const auto& complete = std::get<Complete>(value);
      return complete.clientName + " connected on " + complete.deviceName + ".";
    }
  }
  return {};
}

// The four kinds answered with nullopt are the ones for which OnboardingRunner makes a service
// call, so the two switches have to change together.
std::optional<std::string> OnboardingScreen::primaryAction() const {
  switch (kind()) {
    case Kind::welcome: return "Get started";
    case Kind::signIn: return "Sign in";
    case Kind::connectStep: return std::get<AttentionStep>(std::get<ConnectFirstAI>(value).state).action;
    case Kind::connectReady: return "Connect " + std::get<Ready>(std::get<ConnectFirstAI>(value).state).clientName;
    case Kind::complete: return "Close";
    case Kind::signingIn:
    case Kind::pairingProvingKey:
    case Kind::pairingAwaitingAuthorisation:
    case Kind::connectChecking: return std::nullopt;
  }
  return std::nullopt;
}

// The status line brings its own end punctuation. For a ready client named Foo the label is
// "Corvane. Connect your first AI. Foo is ready to connect. Action: Connect Foo."
std::string OnboardingScreen::accessibilityLabel() const {
  std::string label = "Corvane. " + title() + ". " + statusLine();
  if (const auto action = primaryAction()) label += " Action: " + *action + ".";
  return label;
}

std::optional<std::string> onboardingDetail(const OnboardingScreen& screen) {
  switch (screen.kind()) {
    case Kind::welcome: return "About a minute: sign in, pair this computer, connect your first AI.";
    case Kind::pairingAwaitingAuthorisation: return "This computer becomes one of your devices once you approve it.";
    case Kind::complete: return "You can close this window. Corvane lives in your menu bar.";
    default: return std::nullopt;
  }
}

std::span<const OnboardingMachine::Transition> OnboardingMachine::transitions() { return kOnboardingTransitions; }

// The pair is looked up first and the payload checked second, both before a field is written, so a
// refusal leaves the machine as it was. A repeated answer is refused the same way: a second
// keyProven finds the screen already at pairingAwaitingAuthorisation, and no row joins the two.
bool OnboardingMachine::apply(const OnboardingEvent& event) {
  const Transition pair{screen.kind(), event.kind};
  if (std::find(kOnboardingTransitions.begin(), kOnboardingTransitions.end(), pair) == kOnboardingTransitions.end()) return false;
  // An event whose payload does not match its kind fits no row.
  switch (event.kind) {
    case OnboardingEventKind::begin:
      screen = OnboardingScreen::signIn();
      return true;
    case OnboardingEventKind::submitSignIn:
      screen = OnboardingScreen::signingIn();
      return true;
    case OnboardingEventKind::accountResolved: {
      const auto* identity = std::get_if<AccountIdentity>(&event.payload);
      if (!identity) return false;
      account = *identity;
      screen = OnboardingScreen::pairing(OnboardingScreen::PairingPhase::provingKey);
      return true;
    }
    case OnboardingEventKind::keyProven:
      screen = OnboardingScreen::pairing(OnboardingScreen::PairingPhase::awaitingAuthorisation);
      return true;
    case OnboardingEventKind::enrolmentAuthorised: {
      const auto* name = std::get_if<std::string>(&event.payload);
      if (!name) return false;
      deviceName = *name;
      screen = OnboardingScreen::connectChecking();
      return true;
    }
    case OnboardingEventKind::probeReported: {
      const auto* report = std::get_if<ProviderReport>(&event.payload);
      if (!report) return false;
      // A step from forReport holds the flow at connectStep until the person retries; without one,
      // the client named in the report counts as ready.
      if (auto step = AttentionStep::forReport(*report)) {
        screen = OnboardingScreen::connectStep(std::move(*step));
      } else {
        screen = OnboardingScreen::connectReady(report->clientName);
      }
      return true;
    }
    case OnboardingEventKind::retryProbe:
      screen = OnboardingScreen::connectChecking();
      return true;
    case OnboardingEventKind::connect: {
      // The table admits connect from connectReady alone, so both gets find their alternative. The
      // name is copied out because the assignment to screen replaces the value that holds it.
      std::string client =
          std::get<OnboardingScreen::Ready>(std::get<OnboardingScreen::ConnectFirstAI>(screen.value).state).clientName;
      // On the way through the table enrolmentAuthorised has set the device name; the fallback
      // serves a machine whose public fields were filled in directly, for example one started at
      // connectReady.
      screen = OnboardingScreen::complete(deviceName.value_or("this computer"), std::move(client));
      return true;
    }
  }
  return false;
}

// Both pointers must be set, since zediEvent calls through them without testing them.
OnboardingRunner::OnboardingRunner(std::shared_ptr<AccountFlowClient> accountClient,
                                   std::shared_ptr<ProviderProbing> provider)
    : accountClient_(std::move(accountClient)), provider_(std::move(provider)) {}

// Works from the screen passed in and never touches a machine, so it can run on a copy of the
// screen elsewhere. If the service throws, no event results and the machine stays on its screen,
// from which the same call can be made again.
std::optional<OnboardingEvent> OnboardingRunner::zediEvent(const OnboardingScreen& screen) const {
  switch (screen.kind()) {
    case Kind::signingIn: return OnboardingEvent::accountResolved(accountClient_->resolveAccount());
    case Kind::pairingProvingKey:
      accountClient_->proveKey();
      return OnboardingEvent::keyProven();
    case Kind::pairingAwaitingAuthorisation:
      return OnboardingEvent::enrolmentAuthorised(accountClient_->awaitAuthorisation());
    case Kind::connectChecking: return OnboardingEvent::probeReported(provider_->probe());
    case Kind::welcome:
    case Kind::signIn:
    case Kind::connectStep:
    case Kind::connectReady:
    case Kind::complete: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ZozoridOziza
