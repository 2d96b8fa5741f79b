/*
 * Answers a digest request from a map keyed by the file's status fields, or runs the hasher on the
 * descriptor and may remember the result. `digest` takes a stamp before and after hashing, and
 * reaches `keep` only when both agree and the last status change is old enough. The map and the
 * eviction queue hold the same stamps and change together under one mutex. As that mutex is free
 * during hashing, two threads that miss at once both hash the file.
 */
#include "CorvaneProcessRunner/ExecutableDigestCache.hpp"

#include <algorithm>

#include "CorvaneProcessRunner/RunningCodeSignature.hpp"

namespace CorvaneProcessRunner {

// A capacity of 0 becomes 1, so the eviction loop in `keep` cannot remove the stamp just added.
ExecutableDigestCache::ExecutableDigestCache(std::size_t capacity, Hasher hasher, Clock now)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      hasher_(hasher ? std::move(hasher) : Hasher(&RunningCodeSignature::fileDigest)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

const std::shared_ptr<ExecutableDigestCache>& ExecutableDigestCache::shared() {
  // Never destroyed: a thread still checking a tool while the process exits keeps a cache to use.
  static const auto* cache = new std::shared_ptr<ExecutableDigestCache>(std::make_shared<ExecutableDigestCache>());
  return *cache;
}

std::optional<ExecutableDigestCache::Stamp> ExecutableDigestCache::stampOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return Stamp{status.st_dev,         status.st_ino,          status.st_size,        status.st_mtim.tv_sec,
               status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

std::optional<std::string> ExecutableDigestCache::digest(int fd) {
  const auto before = stampOf(fd);
  if (!before) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = digests_.find(*before); found != digests_.end()) return found->second;
  }
  auto computed = hasher_(fd);
  {
    std::lock_guard lock(mutex_);
    ++filesHashed_;
  }
  // A file written while it was read gives a digest of neither content.
  if (!computed || stampOf(fd) != before) return std::nullopt;
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(before->changedSeconds) + std::chrono::nanoseconds(before->changedNanoseconds)));
  const auto now = now_();
  // With `settling` at 2 s, a file changed at 100.0 s is hashed but not kept at 101.9 s, and kept
  // from 102.0 s on. A change time ahead of the clock is not kept either.
  if (changed <= now && now - changed >= settling) keep(*before, *computed);
  return computed;
}

void ExecutableDigestCache::keep(const Stamp& stamp, const std::string& digest) {
  std::lock_guard lock(mutex_);
  // Another thread may have stored this stamp during the hashing; returning here keeps it from
  // entering `order_` twice.
  if (!digests_.emplace(stamp, digest).second) return;
  // An earlier version of the same file is never asked for again.
  const auto stale = [&](const Stamp& kept) {
    return kept.device == stamp.device && kept.inode == stamp.inode && kept != stamp;
  };
  for (auto it = order_.begin(); it != order_.end();) {
    if (stale(*it)) {
      digests_.erase(*it);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
  order_.push_back(stamp);
  // Lookups do not move a stamp, so the front is the one stored first, not the one least recently
  // used.
  while (order_.size() > capacity_) {
    digests_.erase(order_.front());
    order_.pop_front();
  }
}

std::size_t ExecutableDigestCache::filesHashed() const {
  std::lock_guard lock(mutex_);
  return filesHashed_;
}

std::size_t ExecutableDigestCache::size() const {
  std::lock_guard lock(mutex_);
  return digests_.size();
}

void ExecutableDigestCache::clear() {
  std::lock_guard lock(mutex_);
  digests_.clear();
  order_.clear();
}

}  // namespace CorvaneProcessRunner
