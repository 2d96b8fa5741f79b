#include <stdexcept>

#include "ZozoridOziza/RavededRuntime.hpp"

// Connecting a local AI to a dizevu: creating the dizevu for it, adding it to one this device
// already takes part in, or joining one through an invitation.

namespace ZozoridOziza {

// TODO(local AI connection): create, add or join, and return the registration it produced.
CorvaneRaveded::StoredMCPRegistration ActiveRavededRuntime::connectLocalAI(const std::string&,
                                                                           CorvaneRaveded::AIProvider,
                                                                           const std::optional<std::string>&) const {
  throw std::logic_error("local AI connection is not built yet");
}

}  // namespace ZozoridOziza
