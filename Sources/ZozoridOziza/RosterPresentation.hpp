#pragma once

#include <string>
#include <vector>

#include "CorvaneRaveded/WireRoster.hpp"
#include "ZozoridOziza/ShellState.hpp"

namespace ZozoridOziza {

// One AI registered on this computer, as the roster presentation needs to know it: the account and
// device it is registered under (32 lower-case hex digits each), its agent id as its roster row
// carries it, the name to show and whether it counts as connected now.
struct LocalAIPresentationEvidence {
  std::string accountID;
  std::string deviceID;
  std::string aiID;
  std::string name;
  bool live = false;

  bool operator==(const LocalAIPresentationEvidence&) const = default;
};

// Turns the verified roster rows of one dizevu, and what this computer knows of its own AIs, into the
// people of that dizevu: each person with their devices, each device with its AIs. It recognises the
// current user and this computer, ranks each person's role, names what the roster leaves nameless
// ("You", "Person 2", "Device 1", "AI 3") and fixes every order, so that the same roster always
// reads the same. A pure function: it never fails.
namespace RosterPresentation {

std::vector<ShellState::DizevuSummary::PersonSummary> people(const std::vector<CorvaneRaveded::WireRoster::Member>& members,
                                                             const std::vector<LocalAIPresentationEvidence>& local,
                                                             const std::string& localDeviceName);

}  // namespace RosterPresentation

}  // namespace ZozoridOziza
