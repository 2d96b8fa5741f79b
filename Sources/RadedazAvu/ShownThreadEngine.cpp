/*
 * Turns a wrapped engine's ready answer into a hold when the thread takes no input at that moment.
 */
#include "RadedazAvu/ShownThreadEngine.hpp"

#include "RadedazAvu/VisibleInboxHoldDecision.hpp"

namespace RadedazAvu {

DevavuzIdevadid::EnginePreflight ShownThreadEngine::preflight(
    const DevavuzIdevadid::BackgroundInvocationRequest& request, std::stop_token stop) {
  // The engine goes first: an answer that is not ready returns unchanged, and `takesInput_` is
  // never called.
  auto answer = engine_->preflight(request, std::move(stop));
  if (answer.isReady() && !takesInput_()) {
    return DevavuzIdevadid::EnginePreflight::held(std::string(VisibleInboxHoldDecision::busyReason));
  }
  return answer;
}

}  // namespace RadedazAvu
