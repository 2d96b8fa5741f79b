#include "RadedazAvu/CodexRecoveredThreads.hpp"

namespace RadedazAvu {

CodexRecoveredThreads::Record CodexRecoveredThreads::next(const Record& previous, bool idle,
                                                          std::optional<std::int64_t> updatedAt) {
  Record record = previous;
  if (record.proved || !updatedAt) return record;
  if (!record.recoveredAt) {
    if (idle) record.recoveredAt = updatedAt;
    return record;
  }
  // The write of a turn started after the mark: hers. Written within the mark's own second, it could
  // still be the recovery's last write, and is looked at again.
  if (*updatedAt > *record.recoveredAt) record.proved = true;
  return record;
}

CodexThreadSight CodexRecoveredThreads::apply(std::string_view threadID, CodexThreadSight sight,
                                              const std::function<std::optional<CodexThreadApprovals>()>& approvals) {
  std::unique_lock lock(mutex_);
  if (!sight.takenUp) {
    // Not loaded, or named by a terminal again: what comes next is read from the daemon as usual.
    if (!sight.unanswered && !sight.unseen) records_.erase(std::string(threadID));
    return sight;
  }
  const auto found = records_.find(threadID);
  const Record record = next(found == records_.end() ? Record{} : found->second, sight.idle, sight.updatedAt);
  records_[std::string(threadID)] = record;
  if (record.proved) {
    sight.shown = true;
    sight.screenUnknown = false;
    lock.unlock();
    // A thread whose settings refuse the reply tool's call would take the message and never answer.
    if (approvals) {
      const auto answer = approvals();
      sight.replyRefused = answer && answer->replyRefused();
    }
  }
  return sight;
}

}  // namespace RadedazAvu
