/*
 * Turns a custody report into the wording of the uninstall confirmation and moves the dialogue
 * from screen to screen as events arrive. UninstallRunner asks for the report and builds the
 * machine on the confirming screen; after that, apply looks up the current screen and the event in
 * one table and replaces the screen value. Titles, status lines, the spoken label and the window's
 * body are computed from that value on request, so no second copy of the text has to be kept in
 * step.
 */
#include "ZozoridOziza/UninstallFlow.hpp"

#include <algorithm>
#include <array>

namespace ZozoridOziza {

namespace {

using Screen = UninstallScreen::Kind;
using UninstallEventKind = UninstallEvent::Kind;

// Each pair of screen and event may appear once, since apply takes the first match. Declined and
// done have no row leaving them, so they end the flow. A blocked removal runs approve, blocked,
// degrade, which lands on confirming again, now with the emergency wording; approve then leads to
// removing as before. Degrade during removing has no row and is refused.
constexpr std::array<UninstallMachine::Transition, 6> kUninstallTransitions{{
    {Screen::confirming, UninstallEventKind::approve, Screen::removing},
    {Screen::confirming, UninstallEventKind::decline, Screen::declined},
    {Screen::removing, UninstallEventKind::blocked, Screen::waitingForDizevuApproval},
    {Screen::removing, UninstallEventKind::succeed, Screen::done},
    {Screen::waitingForDizevuApproval, UninstallEventKind::tryAgain, Screen::removing},
    {Screen::waitingForDizevuApproval, UninstallEventKind::degrade, Screen::confirming},
}};

// The separator goes before every part but the first, so {"a", "b"} with ", " gives "a, b", one
// part comes back as it is and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

}  // namespace

std::optional<std::string> UninstallContent::freezeWarning(const CustodyReport& report) {
  if (report.lastSignerDizevus.empty()) return std::nullopt;
  return "This computer holds the last admin key for " + joined(report.lastSignerDizevus, ", ") + ". " +
         "Removing it freezes that dizevu: nothing new can arrive. " +
         "The server never re-roots; a frozen dizevu stays frozen. " +
         "Start a new dizevu and reinvite when you are ready.";
}

// Both paths list the same things removed and kept; the title, the confirm button, the
// degradations and the emergency flag are what differ.
UninstallConfirmation UninstallContent::confirmation(const UninstallPath& path) {
  const bool emergency = path.kind == UninstallPath::Kind::emergency;
  UninstallConfirmation c;
  c.title = emergency ? "Remove Corvane from this computer anyway?" : "Remove Corvane from this computer?";
  c.goes = {"Its login item and local listener", "Corvane-owned MCP and skill entries",
            "Corvane credentials from this computer's keychain", "Local Corvane data and logs"};
  c.kept = {"Your AI clients and their own sign-ins", "Messages already delivered to other people's devices",
            "Everything unrelated to Corvane"};
  c.freezeWarning = freezeWarning(path.report);
  if (emergency) {
    c.degradations = {"Corvane cannot confirm remote sign-out or relay cleanup from here.",
                      "Files still in flight lose their re-upload guarantee; recipients depend on the surviving "
                      "relay copy."};
    // Lands between the sign-out line and the files line. Position 1 exists because two lines were
    // assigned just above. The warning also stays in its own field, which is why body checks
    // isEmergency before using it as a callout.
    if (c.freezeWarning) c.degradations.insert(c.degradations.begin() + 1, *c.freezeWarning);
  }
  c.confirmTitle = emergency ? "Remove this computer anyway" : "Uninstall completely";
  c.cancelTitle = "Cancel";
  c.isEmergency = emergency;
  return c;
}

// The pointer refers into the screen's own value: it is null on the other screens and must not be
// kept across an apply, which replaces that value.
const UninstallConfirmation* UninstallScreen::confirmation() const {
  const auto* confirming = std::get_if<Confirming>(&value);
  return confirming ? &confirming->confirmation : nullptr;
}

std::string UninstallScreen::title() const {
  switch (kind()) {
    // Dereferenced without a check because this kind means the variant holds Confirming. That
    // rests on Kind listing its cases in the same order as the variant's alternatives.
    case Kind::confirming: return confirmation()->title;
    case Kind::waitingForDizevuApproval: return "Waiting for dizevu approval";
    case Kind::removing: return "Removing\u2026";
    case Kind::declined: return "Nothing was removed";
    case Kind::done: return "Corvane is off this computer";
  }
  return {};
}

std::string UninstallScreen::statusLine() const {
  switch (kind()) {
    case Kind::confirming:
      return confirmation()->isEmergency
                 ? "This is an emergency removal. It removes Corvane here without the checks the complete "
                   "uninstall makes."
                 : "This is the complete uninstall. It finishes only after your dizevus are handed over safely.";
    case Kind::waitingForDizevuApproval:
      return "Another admitted device signs this computer out of your dizevus. That device has not responded.";
    case Kind::removing: return "Handing over your dizevus and cleaning up\u2026";
    case Kind::declined: return "You can close this window.";
    case Kind::done: return "You can move the app bundle to the Trash now.";
  }
  return {};
}

// Starts with the product name, title and status on each screen; the done screen reads "Corvane.
// Corvane is off this computer. You can move the app bundle to the Trash now." The lists, warning
// and button titles follow on the confirming screen only.
std::string UninstallScreen::accessibilityLabel() const {
  std::vector<std::string> parts{"Corvane.", title() + ".", statusLine()};
  if (const auto* c = confirmation()) {
    parts.push_back("Removes: " + joined(c->goes, ", ") + ".");
    parts.push_back("Keeps: " + joined(c->kept, ", ") + ".");
    if (c->freezeWarning) parts.push_back(*c->freezeWarning);
    parts.push_back("Action: " + c->confirmTitle + ". Default: " + c->cancelTitle + ".");
  }
  return joined(parts, " ");
}

std::string UninstallViewContent::Inventory::accessibilityLabel() const {
  return header + ": " + joined(lines, ", ");
}

// Removing, declined and done match neither branch, so their body stays empty and offers no
// buttons.
UninstallViewContent::Body UninstallViewContent::body(const UninstallScreen& screen) {
  Body body;
  if (const auto* c = screen.confirmation()) {
    // On the emergency path the warning is one of the given-up lines, so it is not shown twice.
    if (c->freezeWarning && !c->isEmergency) body.callout = c->freezeWarning;
    // Added first so that the losses stand above the two lists both paths share.
    if (c->isEmergency) body.inventories.push_back({"What this gives up", c->degradations});
    body.inventories.push_back({"This removes", c->goes});
    body.inventories.push_back({"This keeps", c->kept});
    body.buttons = ButtonPair{c->cancelTitle, false, c->confirmTitle};
  } else if (screen.kind() == UninstallScreen::Kind::waitingForDizevuApproval) {
    body.buttons = ButtonPair{"Try again", true, "Remove this computer anyway"};
  }
  return body;
}

// The span views a constant with static storage, so callers may keep it.
std::span<const UninstallMachine::Transition> UninstallMachine::transitions() { return kUninstallTransitions; }

UninstallMachine::UninstallMachine(const UninstallPath& path)
    : screen(UninstallScreen::confirming(UninstallContent::confirmation(path))) {}

bool UninstallMachine::apply(const UninstallEvent& event) {
  const auto row = std::find_if(kUninstallTransitions.begin(), kUninstallTransitions.end(), [&](const Transition& t) {
    return t.from == screen.kind() && t.event == event.kind;
  });
  // Returns before the screen is touched, so a late or repeated event, such as a second approve
  // while removing, changes nothing.
  if (row == kUninstallTransitions.end()) return false;
  switch (row->to) {
    case Screen::removing: screen = UninstallScreen::removing(); return true;
    case Screen::declined: screen = UninstallScreen::declined(); return true;
    case Screen::waitingForDizevuApproval: screen = UninstallScreen::waitingForDizevuApproval(); return true;
    case Screen::done: screen = UninstallScreen::done(); return true;
    case Screen::confirming:
      // Only degrade leads back here: the emergency content of the report the event carries.
      if (!event.report) return false;
      // Uses the emergency path whichever path the machine began on, and the event's report rather
      // than the one from begin, so the freeze warning follows the newer custody.
      screen = UninstallScreen::confirming(UninstallContent::confirmation(UninstallPath::emergency(*event.report)));
      return true;
  }
  return false;
}

// The provider must not be null: begin calls it without a check.
UninstallRunner::UninstallRunner(std::shared_ptr<CustodyProviding> custody) : custody_(std::move(custody)) {}

UninstallMachine UninstallRunner::begin(bool emergency) const {
  // Asked before a machine exists, so an error thrown here leaves no half-made flow behind.
  CustodyReport report = custody_->custodyReport();
  return UninstallMachine(emergency ? UninstallPath::emergency(std::move(report))
                                    : UninstallPath::coordinated(std::move(report)));
}

}  // namespace ZozoridOziza
