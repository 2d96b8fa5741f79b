/*
 * Builds what the panel shows from the shell state, and the wording for its rows and for
 * accessibility. The master switch decides between a collapsed and an expanded panel, and the
 * phase then picks the status line.
 */
#include "ZozoridOziza/PanelContent.hpp"

#include "ZozoridOziza/ConversationFirstPopoverScreens.hpp"

namespace ZozoridOziza {

namespace {
using Participant = ShellState::DizevuSummary::ParticipantSummary;
}

PanelContent PanelContent::from(const ShellState& state) {
  // Checked before the phase, so a computer that is off shows the collapsed panel whatever phase
  // it is in.
  if (!state.masterSwitchOn) return collapsed("Nothing is sent or received while it stays off.");
  switch (state.phase) {
    // Passes an empty list rather than the state's own, so no rows can contradict the status line.
    case ShellState::Phase::empty: return expanded("No dizevus yet.", {});
    case ShellState::Phase::loading: return expanded("Checking your dizevus\u2026", state.dizevus);
    case ShellState::Phase::connected: return expanded("All quiet", state.dizevus);
    case ShellState::Phase::paused: return expanded("Paused on this computer", state.dizevus);
  }
  // Reached only by a phase value outside the enumerators, which is shown like the connected
  // phase.
  return expanded("All quiet", state.dizevus);
}

std::string PanelContent::accessibilityLabel() const {
  if (kind == Kind::collapsed) return "Corvane. This computer is off. " + statusLine + " Toggle: turn on.";
  std::string label = "Corvane. " + statusLine + " ";
  if (dizevus.empty()) return label + "No dizevus.";
  for (std::size_t i = 0; i < dizevus.size(); ++i) {
    const auto& dizevu = dizevus[i];
    // Separators go before every entry but the first, so the label has no trailing one. One entry
    // reads "Home, 2 assistants, live, participants: A, B"; a count of 0 takes the plural.
    if (i > 0) label += ". ";
    const std::int64_t count = dizevu.assistantCount();
    label += dizevu.name + ", " + std::to_string(count) + (count == 1 ? " assistant" : " assistants") + ", " +
             (dizevu.live ? "live" : "not reported");
    if (!dizevu.participants.empty()) {
      label += ", participants: ";
      for (std::size_t p = 0; p < dizevu.participants.size(); ++p) {
        if (p > 0) label += ", ";
        label += dizevu.participants[p];
      }
    }
  }
  return label;
}

std::string PanelRowPresentation::assistantsLabel(const ShellState::DizevuSummary& dizevu) {
  const std::int64_t count = dizevu.assistantCount();
  return std::to_string(count) + (count == 1 ? " AI" : " AIs");
}

// The popover and the panel show a dizevu's participants by one rule.
std::vector<Participant> PanelRowPresentation::displayAssistants(const ShellState::DizevuSummary& dizevu) {
  return PopoverScreens::participants(dizevu);
}

std::string PanelRowPresentation::liveText(const ShellState::DizevuSummary& dizevu) {
  return dizevu.live ? "Live" : "Not reported";
}

// Gives the live state before the count and says "AIs", as in "Home, live, 2 AIs", unlike the
// whole panel's label.
std::string PanelRowPresentation::headerAccessibilityLabel(const ShellState::DizevuSummary& dizevu) {
  return dizevu.name + ", " + (dizevu.live ? "live" : "not reported") + ", " + assistantsLabel(dizevu);
}

// Reads the participant's own live state, not that of the dizevu it belongs to.
std::string PanelRowPresentation::participantStatus(const Participant& participant) {
  return participant.live() ? "Available" : "Not reported";
}

}  // namespace ZozoridOziza
