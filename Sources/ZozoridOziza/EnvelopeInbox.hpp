#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/ContractV1.hpp"

namespace ZozoridOziza {

// The envelopes this runtime claimed at the relay and has not finished settling, by relay id.
// Nothing is persisted: a restarted runtime claims them again. Safe from any thread.
class EnvelopeInbox {
 public:
  // Stores each envelope in order under its id, replacing an entry with the same id.
  void absorb(const std::vector<CorvaneRaveded::RavededEnvelope>& envelopes);
  // Nothing happens for an absent id.
  void remove(std::string_view envelopeID);
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CorvaneRaveded::RavededEnvelope, std::less<>> envelopes_;
};

}  // namespace ZozoridOziza
