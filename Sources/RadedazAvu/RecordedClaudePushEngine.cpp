/*
 * Writes the push's record first and forwards the request only when that succeeds; a standard
 * exception from the write becomes a not-started outcome, without calling the wrapped engine.
 */
#include "RadedazAvu/RecordedClaudePushEngine.hpp"

namespace RadedazAvu {

DevavuzIdevadid::EngineInvocationOutcome RecordedClaudePushEngine::invoke(
    const DevavuzIdevadid::BackgroundInvocationRequest& request, std::stop_token stop) {
  try {
    record_->record(conversationID_, request.stableMessageID.lowercaseString());
  } catch (const std::exception&) {
    return DevavuzIdevadid::EngineInvocationOutcome::notStarted("the push could not be recorded");
  }
  return engine_->invoke(request, std::move(stop));
}

}  // namespace RadedazAvu
