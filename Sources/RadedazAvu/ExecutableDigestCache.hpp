#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace RadedazAvu {

// The code hash (first 20 bytes of the SHA-256, 40 lower-case hex digits) of executables that the
// node checks again and again. An assistant's executable can be hundreds of megabytes, so a file is
// hashed again only when something that any change to it changes is different: device, inode, size,
// modification time and status-change time (which no user can set back). Safe on any thread; the
// lock is never held while a file is read.
class ExecutableDigestCache {
 public:
  explicit ExecutableDigestCache(std::size_t capacity = 64);

  // The code hash of the open file; none when it cannot be read or changed while it was read.
  std::optional<std::string> digest(int fd);

  // How many times a file was read whole (for tests and measurements).
  std::size_t filesHashed() const;
  // Forgets every digest.
  void clear();

 private:
  using Key = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
  static std::optional<Key> keyOf(int fd);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<Key, std::string> digests_;
  std::deque<Key> order_;  // oldest first, for eviction
  std::size_t filesHashed_ = 0;
};

}  // namespace RadedazAvu
