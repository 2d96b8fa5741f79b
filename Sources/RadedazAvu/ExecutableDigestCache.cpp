/*
 * Answers from a map keyed by the file's fstat values; on a miss it hashes the file and stores the
 * result only if a second fstat gives the same key. The map and the insertion queue hold the same
 * keys and change together under the mutex.
 */
#include "RadedazAvu/ExecutableDigestCache.hpp"

#include <algorithm>

#include "CorvaneProcessRunner/RunningCodeSignature.hpp"

namespace RadedazAvu {

ExecutableDigestCache::ExecutableDigestCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<ExecutableDigestCache::Key> ExecutableDigestCache::keyOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return Key{status.st_dev,           status.st_ino,          status.st_size,
             status.st_mtim.tv_sec,   status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
             status.st_ctim.tv_nsec};
}

std::optional<std::string> ExecutableDigestCache::digest(int fd) {
  const auto before = keyOf(fd);
  if (!before) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = digests_.find(*before); found != digests_.end()) return found->second;
  }
  auto computed = CorvaneProcessRunner::RunningCodeSignature::fileDigest(fd);
  {
    std::lock_guard lock(mutex_);
    ++filesHashed_;
  }
  // A file written while it was read gives a digest of neither content.
  if (!computed || keyOf(fd) != before) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Two threads that miss on one key both hash the file; only the first insert queues the key, so
  // no key is queued twice.
  if (digests_.emplace(*before, *computed).second) {
    order_.push_back(*before);
    // A hit does not move its key: at capacity 64, the 65th key stored drops the first.
    while (order_.size() > capacity_) {
      digests_.erase(order_.front());
      order_.pop_front();
    }
  }
  return computed;
}

std::size_t ExecutableDigestCache::filesHashed() const {
  std::lock_guard lock(mutex_);
  return filesHashed_;
}

void ExecutableDigestCache::clear() {
  std::lock_guard lock(mutex_);
  digests_.clear();
  order_.clear();
}

}  // namespace RadedazAvu
