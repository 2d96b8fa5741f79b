#include "ZozoridOziza/EnvelopeInbox.hpp"

namespace ZozoridOziza {

void EnvelopeInbox::absorb(const std::vector<CorvaneRaveded::RavededEnvelope>& envelopes) {
  std::lock_guard lock(mutex_);
  for (const auto& envelope : envelopes) envelopes_.insert_or_assign(envelope.id, envelope);
}

void EnvelopeInbox::remove(std::string_view envelopeID) {
  std::lock_guard lock(mutex_);
  if (auto found = envelopes_.find(envelopeID); found != envelopes_.end()) envelopes_.erase(found);
}

std::size_t EnvelopeInbox::count() const {
  std::lock_guard lock(mutex_);
  return envelopes_.size();
}

}  // namespace ZozoridOziza
