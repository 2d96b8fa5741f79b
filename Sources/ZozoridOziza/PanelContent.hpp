#pragma once

#include <string>
#include <vector>

#include "ZozoridOziza/ShellState.hpp"

namespace ZozoridOziza {

// What the menu-bar panel shows of a state: collapsed to a status line while the master switch is
// off, otherwise a status line and the dizevus to list.
struct PanelContent {
  enum class Kind { collapsed, expanded };

  Kind kind = Kind::collapsed;
  std::string statusLine;
  std::vector<ShellState::DizevuSummary> dizevus;  // always empty when collapsed

  bool operator==(const PanelContent&) const = default;

  static PanelContent collapsed(std::string statusLine) { return {Kind::collapsed, std::move(statusLine), {}}; }
  static PanelContent expanded(std::string statusLine, std::vector<ShellState::DizevuSummary> dizevus) {
    return {Kind::expanded, std::move(statusLine), std::move(dizevus)};
  }

  // Reads only the master switch, the phase and the dizevus.
  static PanelContent from(const ShellState& state);

  // The single label assistive technology reads for the whole panel.
  std::string accessibilityLabel() const;
};

// The texts and lists of one dizevu row of the panel.
namespace PanelRowPresentation {
// "1 AI", "0 AIs", "3 AIs", from the dizevu's assistant count.
std::string assistantsLabel(const ShellState::DizevuSummary& dizevu);
// The AIs the row lists: those under the people's devices; else the participant details; else one
// entry per participant name, live as the dizevu is.
std::vector<ShellState::DizevuSummary::ParticipantSummary> displayAssistants(const ShellState::DizevuSummary& dizevu);
// "Live" or "Not reported".
std::string liveText(const ShellState::DizevuSummary& dizevu);
// The header line's spoken label: "Atlas, live, 2 AIs".
std::string headerAccessibilityLabel(const ShellState::DizevuSummary& dizevu);
// "Available" or "Not reported".
std::string participantStatus(const ShellState::DizevuSummary::ParticipantSummary& participant);
}  // namespace PanelRowPresentation

}  // namespace ZozoridOziza
