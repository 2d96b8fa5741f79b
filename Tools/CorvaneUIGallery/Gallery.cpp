/*
 * Collects provider functions during static initialisation and, when asked, runs them all, sorts
 * their states by name and throws on an empty or repeated name.
 */
#include "Gallery.hpp"

#include <algorithm>
#include <stdexcept>

namespace CorvaneGallery {

namespace {
// Built on first use, so providers can register in any order of file initialisation.
std::vector<StateProvider>& providers() {
  static std::vector<StateProvider> list;
  return list;
}
}  // namespace

bool registerStates(StateProvider provider) {
  providers().push_back(provider);
  return true;
}

std::vector<GalleryState> allStates() {
  std::vector<GalleryState> states;
  for (StateProvider provider : providers()) provider(states);
  std::sort(states.begin(), states.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i].name.empty()) throw std::runtime_error("a gallery state has no name");
    // Sorting has put equal names side by side, so comparing neighbours finds every duplicate.
    if (i > 0 && states[i].name == states[i - 1].name) {
      throw std::runtime_error("two gallery states are named " + states[i].name);
    }
  }
  return states;
}

}  // namespace CorvaneGallery
