/*
 * Keeps each thread's latest call in one bounded map: record overwrites the entry and last returns
 * a copy, both under the same mutex.
 */
#include "RadedazAvu/CodexThreadCalls.hpp"

#include <algorithm>

namespace RadedazAvu {

std::shared_ptr<CodexThreadCalls> CodexThreadCalls::shared() {
  static const auto calls = std::make_shared<CodexThreadCalls>();
  return calls;
}

void CodexThreadCalls::record(std::string_view threadID, std::chrono::system_clock::time_point at) {
  const std::lock_guard lock(mutex_);
  auto found = calls_.find(threadID);
  if (found == calls_.end()) {
    // Only a thread not yet in the map evicts: with 512 kept, the 513th drops the one whose latest
    // call has the smallest order.
    if (calls_.size() >= kept) {
      calls_.erase(std::min_element(calls_.begin(), calls_.end(), [](const auto& one, const auto& other) {
        return one.second.order < other.second.order;
      }));
    }
    found = calls_.emplace(std::string(threadID), CodexThreadCall{}).first;
  }
  found->second = {.order = next_++, .at = at};
}

std::optional<CodexThreadCall> CodexThreadCalls::last(std::string_view threadID) const {
  const std::lock_guard lock(mutex_);
  const auto found = calls_.find(threadID);
  if (found == calls_.end()) return std::nullopt;
  return found->second;
}

}  // namespace RadedazAvu
