/*
 * Gives each error case a fixed text, which what() returns, so describing an error allocates
 * nothing and cannot throw.
 */
#include "RadedazAvu/DizevuNodeError.hpp"

namespace RadedazAvu {

const char* DizevuNodeError::caseName() const noexcept {
  switch (case_) {
    case Case::malformedLocalMessage: return "malformedLocalMessage";
    case Case::unsupportedProvider: return "unsupportedProvider";
    case Case::workerStopped: return "workerStopped";
  }
  return "workerStopped";
}

}  // namespace RadedazAvu
