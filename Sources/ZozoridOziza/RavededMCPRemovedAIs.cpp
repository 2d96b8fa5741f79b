#include <algorithm>
#include <set>

#include "ZozoridOziza/RavededMCP.hpp"

// The AIs this device removed from its dizevus, as the settlement of surplus envelopes sees them.

namespace ZozoridOziza {

namespace {

constexpr int kRemovedDizevuListLimit = 100;

bool registeredInDizevu(const std::vector<RegisteredLocalAI>& registered, std::string_view dizevuID) {
  return std::any_of(registered.begin(), registered.end(),
                     [&](const RegisteredLocalAI& ai) { return ai.dizevuID == dizevuID; });
}

}  // namespace

std::vector<RemovedLocalAI> RavededMCPServer::removedLocalAIs(
    const std::vector<RegisteredLocalAI>& registered) const {
  if (!fields_.removedAIs) return {};
  std::vector<RemovedLocalAI> removed;
  try {
    removed = fields_.removedAIs->removed();
  } catch (...) {
    // Without the list no AI counts as removed: its envelopes wait, as they did before the list.
    diagnose("removed AI list unreadable");
    return {};
  }
  // A removal whose roster was never published leaves the AI registered, and an AI admitted again
  // under its old id is registered again: a registered AI is never a removed one.
  std::erase_if(removed, [&](const RemovedLocalAI& ai) {
    return std::any_of(registered.begin(), registered.end(), [&](const RegisteredLocalAI& here) {
      return here.dizevuID == ai.dizevuID && here.aiID == ai.aiID;
    });
  });
  return removed;
}

void RavededMCPServer::settleDizevusWithoutLocalAIs(const CorvaneRaveded::RavededEnvelopeListing& claimed,
                                                    std::string_view listedDizevuID) const {
  if (!fields_.statusProvider) return;
  std::set<std::string, std::less<>> touched;
  for (const auto& element : claimed.elements) {
    if (!element.failure && element.envelope.dizevuID != listedDizevuID)
      touched.insert(element.envelope.dizevuID);
  }
  if (touched.empty()) return;
  std::vector<RegisteredLocalAI> registered;
  try {
    registered = fields_.statusProvider->registeredAIs();
  } catch (...) {
    return;
  }
  const std::vector<RemovedLocalAI> removed = removedLocalAIs(registered);
  for (const std::string& dizevuID : touched) {
    // A dizevu with an AI here is listed by that AI's own loop, which settles its envelopes. The
    // others' envelopes are a removed AI's, settled, or an AI's not connected here, parked.
    if (registeredInDizevu(registered, dizevuID)) continue;
    try {
      settleSurplusEnvelopes(fields_.messages->list(dizevuID, kRemovedDizevuListLimit), registered, removed);
    } catch (...) {
      diagnose("envelopes for no AI here held in dizevu " + dizevuID);
    }
  }
}

}  // namespace ZozoridOziza
