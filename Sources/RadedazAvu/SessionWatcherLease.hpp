#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace RadedazAvu {

// At most one session watcher per conversation, across processes: an exclusive advisory lock on
// "<id>.lock" in the profile's watchers folder, and while it is held a ready record "<id>.ready.json"
// naming the watcher's process. The kernel drops the lock when the holder dies; a record left behind
// is replaced by the next watcher. Released when destroyed (record removed, lock dropped, lock file
// kept); there is no other release.
class SessionWatcherLease {
 public:
  struct ReadyRecord {
    std::int64_t version = 1;
    std::int32_t pid = 0;
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicroseconds = 0;

    // Compact JSON: {"pid":…,"startMicroseconds":…,"startSeconds":…,"version":1}.
    std::string encoded() const;

    bool operator==(const ReadyRecord&) const = default;
  };

  // Takes the lease. The folder is created 0700 (with missing ancestors) when absent, otherwise it
  // must be a directory of the effective user, opened without following a link, narrowed to 0700.
  // Throws: DizevuNodeError::unsupportedProvider for a conversation id that is not a lower-case
  // UUID; the folder's creation error (DevavuzIdevadid::POSIXError); DizevuNodeError::workerStopped
  // for an unusable folder or lock file, a lock failure or an unknown start time of this process;
  // DevavuzIdevadid::CancellationError when another watcher holds the lock; the ready record's
  // writing error. Nothing is left held after a throw.
  SessionWatcherLease(const std::filesystem::path& root, std::string_view conversationID);
  ~SessionWatcherLease();

  SessionWatcherLease(const SessionWatcherLease&) = delete;
  SessionWatcherLease& operator=(const SessionWatcherLease&) = delete;

  int descriptor() const { return descriptor_; }  // -1 once released
  const std::filesystem::path& readyURL() const { return readyURL_; }

 private:
  void release() noexcept;

  int descriptor_ = -1;
  std::filesystem::path readyURL_;
};

}  // namespace RadedazAvu
