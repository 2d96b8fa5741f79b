#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace CorvaneProcessRunner {

// The code hash (first 20 bytes of the SHA-256, 40 lower-case hex digits) of executables that are
// checked again and again: before every delivery, every probe and every start of an assistant's
// tool. An assistant's executable can be hundreds of megabytes, so an open file is hashed again
// only when something that any change to it changes is different: device, inode, size,
// modification time and status-change time (which no user can set back). Those are read from the
// open descriptor, never from a path, so the digest is the one of the file that is then started.
//
// A file system stamps changes with a clock that moves in ticks (and some in whole seconds), so
// two writes within one tick leave the same times: a file whose status changed less than
// `settling` ago is hashed and not kept, as it may still be being written. A file written while it
// was read gives no digest at all. Safe on any thread; the lock is never held while a file is read.
class ExecutableDigestCache {
 public:
  using Hasher = std::function<std::optional<std::string>(int fd)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::chrono::seconds settling{2};

  // An empty hasher reads the whole file (RunningCodeSignature::fileDigest); an empty clock is the
  // system's. At most `capacity` files are kept, the oldest forgotten first.
  explicit ExecutableDigestCache(std::size_t capacity = 64, Hasher hasher = {}, Clock now = {});

  // The one cache of this process, which every identity check uses unless given another.
  static const std::shared_ptr<ExecutableDigestCache>& shared();

  // The code hash of the open file; none when it is no regular file, cannot be read, or changed
  // while it was read.
  std::optional<std::string> digest(int fd);

  // How many times a file was read whole (for tests and measurements).
  std::size_t filesHashed() const;
  // How many files are kept.
  std::size_t size() const;
  // Forgets every digest.
  void clear();

 private:
  struct Stamp {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modifiedSeconds, modifiedNanoseconds, changedSeconds, changedNanoseconds;
    auto operator<=>(const Stamp&) const = default;
  };
  static std::optional<Stamp> stampOf(int fd);
  void keep(const Stamp& stamp, const std::string& digest);

  std::size_t capacity_;
  Hasher hasher_;
  Clock now_;
  mutable std::mutex mutex_;
  std::map<Stamp, std::string> digests_;
  std::deque<Stamp> order_;  // oldest first, for eviction
  std::size_t filesHashed_ = 0;
};

}  // namespace CorvaneProcessRunner
