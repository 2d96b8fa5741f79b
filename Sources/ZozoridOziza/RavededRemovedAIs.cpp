#include <algorithm>

#include "ZozoridOziza/RavededRuntime.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

// The runtime's side of the list of AIs this device removed: a removal adds its AI before the roster
// changes, and every way of connecting takes an AI off the list before the AI can be admitted.

namespace ZozoridOziza {

namespace {

RemovedLocalAIStoring* removedAIListOf(const ActiveRavededRuntime& runtime) {
  return runtime.fields().surface ? runtime.surface().fields().removedAIs.get() : nullptr;
}

bool listableRemoval(const std::string& dizevuID, const std::string& aiID) {
  return StoreFileIO::lowerHex(dizevuID, 32) && StoreFileIO::lowerHex(aiID, 32);
}

}  // namespace

void ActiveRavededRuntime::recordRemoval(const std::string& dizevuID, const std::string& aiID) const {
  RemovedLocalAIStoring* removed = removedAIListOf(*this);
  if (removed && listableRemoval(dizevuID, aiID)) removed->record({dizevuID, aiID});
}

bool ActiveRavededRuntime::removedHere(const std::string& dizevuID, const std::string& aiID) const {
  RemovedLocalAIStoring* removed = removedAIListOf(*this);
  if (!removed || !listableRemoval(dizevuID, aiID)) return false;
  try {
    const auto listed = removed->removed();
    return std::find(listed.begin(), listed.end(), RemovedLocalAI{dizevuID, aiID}) != listed.end();
  } catch (...) {
    return false;  // an unreadable list tells nothing
  }
}

void ActiveRavededRuntime::forgetRemoval(const std::string& dizevuID, const std::string& aiID) const {
  RemovedLocalAIStoring* removed = removedAIListOf(*this);
  if (removed && listableRemoval(dizevuID, aiID)) removed->forget({dizevuID, aiID});
}

}  // namespace ZozoridOziza
