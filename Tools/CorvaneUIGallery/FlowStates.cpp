// The guided-flow windows: every onboarding and uninstall screen, in light, dark, increased contrast
// and the largest text size where those change the drawing, and the narrow stacked button pair.
#include <QWidget>

#include "Gallery.hpp"
#include "ZozoridOziza/Views/FlowViews.hpp"

namespace {

using namespace ZozoridOziza;
using namespace ZozoridOziza::Views;

// One way of drawing a screen. scheme, increasedContrast and typeSize go to the view itself, while
// dark goes to the gallery state, where it selects the application palette; scheme and dark
// therefore have to agree.
struct Look {
  const char* suffix;
  std::optional<ColorScheme> scheme;
  bool increasedContrast;
  DynamicTypeSize typeSize;
  bool dark;
};

// The suffix is appended to the state's name, so it must differ from row to row or allStates
// refuses the duplicates. The empty suffix marks the plain light drawing.
const std::vector<Look> looks{
    {"", ColorScheme::light, false, DynamicTypeSize::large, false},
    {"-dark", ColorScheme::dark, false, DynamicTypeSize::large, true},
    {"-contrast", ColorScheme::light, true, DynamicTypeSize::large, false},
    {"-largest-text", ColorScheme::light, false, DynamicTypeSize::accessibility5, false},
};

// A state at the width given and the height its content needs there.
CorvaneGallery::GalleryState fitted(std::string name, int width, bool dark, std::function<std::unique_ptr<QWidget>()> make) {
  // Builds a temporary widget just to measure it; the picture later gets a fresh one from the same
  // function. Qt returns -1 for a widget without a height for its width, and max turns that into
  // 1. Measuring needs a running QApplication, and it happens under the palette and font in force
  // while the states are being listed.
  const int height = std::max(1, make()->heightForWidth(width));
  // make is moved only after the height has been taken, because the line above still calls it.
  return {std::move(name), width, height, std::move(make), dark};
}

// Adds 79 states: 11 onboarding and 8 uninstall screens in four looks each, which makes 44 and 32,
// and three single ones at the end.
void addFlowStates(std::vector<CorvaneGallery::GalleryState>& states) {
  const std::vector<std::pair<const char*, OnboardingScreen>> onboarding{
      {"welcome", OnboardingScreen::welcome()},
      {"sign-in", OnboardingScreen::signIn()},
      {"signing-in", OnboardingScreen::signingIn()},
      {"pairing-proving-key", OnboardingScreen::pairing(OnboardingScreen::PairingPhase::provingKey)},
      {"pairing-awaiting", OnboardingScreen::pairing(OnboardingScreen::PairingPhase::awaitingAuthorisation)},
      {"connect-checking", OnboardingScreen::connectChecking()},
      {"connect-step-missing", OnboardingScreen::connectStep(*AttentionStep::forReport({"Codex", ProviderReport::Finding::clientMissing}))},
      {"connect-step-login", OnboardingScreen::connectStep(*AttentionStep::forReport({"Claude", ProviderReport::Finding::loginMissing}))},
      {"connect-step-reconnect", OnboardingScreen::connectStep(*AttentionStep::forReport({"Codex", ProviderReport::Finding::reconnectNeeded}))},
      {"connect-ready", OnboardingScreen::connectReady("Codex")},
      {"complete", OnboardingScreen::complete("Studio", "Codex")},
  };
  for (const auto& [name, screen] : onboarding) {
    for (const Look& look : looks) {
      // Gives names such as "flow-onboarding-welcome-dark". screen and look are captured by value
      // because the function runs long after this loop has ended. The width of 480 is given twice,
      // to the measurement and to the view, and the two must stay equal.
      states.push_back(fitted(std::string("flow-onboarding-") + name + look.suffix, 480, look.dark, [screen, look] {
        return std::make_unique<OnboardingView>(screen, look.scheme, look.increasedContrast, look.typeSize, 480);
      }));
    }
  }

  const CustodyReport clear{{}, {"Review"}};
  // Names two entries in the first list, where the report above has none; the "-warning" screens
  // are built from this one.
  const CustodyReport lastSigner{{"Design", "Review"}, {}};
  const std::vector<std::pair<const char*, UninstallScreen>> uninstall{
      {"confirm-complete", UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::coordinated(clear)))},
      {"confirm-complete-warning",
       UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::coordinated(lastSigner)))},
      {"confirm-emergency", UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::emergency(clear)))},
      {"confirm-emergency-warning",
       UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::emergency(lastSigner)))},
      {"waiting", UninstallScreen::waitingForDizevuApproval()},
      {"removing", UninstallScreen::removing()},
      {"declined", UninstallScreen::declined()},
      {"done", UninstallScreen::done()},
  };
  for (const auto& [name, screen] : uninstall) {
    for (const Look& look : looks) {
      states.push_back(fitted(std::string("flow-uninstall-") + name + look.suffix, 480, look.dark, [screen, look] {
        return std::make_unique<UninstallView>(screen, look.scheme, look.increasedContrast, look.typeSize, 480);
      }));
    }
  }
  // A narrow window stacks the answers.
  states.push_back(fitted("flow-uninstall-waiting-narrow", 260, false, [screen = uninstall[4].second] {
    // The screen is copied from uninstall[4], the "waiting" entry counting from 0, so inserting a
    // row before it would change which screen is drawn.
    return std::make_unique<UninstallView>(screen, ColorScheme::light, false, DynamicTypeSize::large, 260);
  }));
  // The factory's windows, as they come: following the system, 480 wide.
  states.push_back(fitted("flow-window-onboarding", 480, false, [] {
    return FlowWindowFactory::makeOnboardingWindow(OnboardingScreen::welcome());
  }));
  // Index 0 is "confirm-complete", so that row has to stay first.
  states.push_back(fitted("flow-window-uninstall", 480, false, [screen = uninstall[0].second] {
    return FlowWindowFactory::makeUninstallWindow(screen);
  }));
}

// The initialiser exists for its side effect. It stores just the function pointer; the widgets are
// made later, when allStates calls it.
const bool registered = CorvaneGallery::registerStates(&addFlowStates);

}  // namespace
