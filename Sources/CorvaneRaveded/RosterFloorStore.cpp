/*
 * Keeps for each dizevu the highest accepted roster epoch with its hash, and refuses to go back.
 * Both stores apply one rule: a lower epoch is a rollback, the same epoch with another hash is an
 * equivocation, the same pair is confirmed without a write, and a higher epoch replaces the floor.
 * The file store reads, compares and writes under an exclusive lock on a sibling file, the
 * in-memory one under a mutex. Wrong sizes and epoch 0 are refused with EINVAL before any stored
 * state is touched.
 */
#include "CorvaneRaveded/RosterFloorStore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"

namespace CorvaneRaveded {

namespace {

constexpr std::size_t dizevuIDLength = 16;
constexpr std::size_t rosterHashLength = 32;
constexpr std::size_t floorFileLength = 8 + rosterHashLength;

// Closes a descriptor on every path; an flock taken on it is released with the close.
class FloorDescriptor {
 public:
  explicit FloorDescriptor(int fd) : fd_(fd) {}
  FloorDescriptor(const FloorDescriptor&) = delete;
  FloorDescriptor& operator=(const FloorDescriptor&) = delete;
  ~FloorDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded (it can report a deferred write error).
  bool close() noexcept {
    // fd_ is cleared before the close so that the destructor cannot close the same number a second
    // time, when it may already belong to another file.
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// mkdir -p where every directory this call creates gets mode 0700.
bool makeDirectories(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& component : path) {
    partial /= component;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // EEXIST is accepted even if the entry is a plain file; the stat after the loop is what
    // insists that the path ends in a directory.
    if (errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Only an open interrupted by a signal is retried, so after a negative result errno still tells
// the caller what failed.
int openCloseOnExecRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// `bytes` counts only when the outcome is present, `error` only when it is failed; a read that
// fails halfway can leave some bytes behind.
struct FloorRead {
  enum class Outcome { absent, present, failed } outcome = Outcome::absent;
  Bytes bytes;
  int error = 0;
};

// Only a missing file means "no floor yet". Any other failure to read is reported, never taken as
// licence to write: overwriting an unreadable floor would hand a rollback to whoever caused it.
FloorRead readFloorFile(const std::filesystem::path& path) {
  FloorRead result;
  // With O_NOFOLLOW a symbolic link in the floor's place makes the open fail, which is reported as
  // a failure and not as an absent floor.
  FloorDescriptor fd(openCloseOnExecRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return result;
    result.outcome = FloorRead::Outcome::failed;
    result.error = errno;
    return result;
  }
  std::array<std::uint8_t, 256> buffer{};
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      result.outcome = FloorRead::Outcome::failed;
      result.error = errno;
      return result;
    }
    // A 40-byte floor normally takes two reads, one returning 40 and one returning 0. An empty
    // file ends as present with no bytes, so accept refuses it by its size.
    if (count == 0) break;
    result.bytes.insert(result.bytes.end(), buffer.begin(), buffer.begin() + count);
    // Anything past the fixed length is already a malformed floor; no need to read it all.
    if (result.bytes.size() > floorFileLength) break;
  }
  result.outcome = FloorRead::Outcome::present;
  return result;
}

bool writeAllFloorBytes(int fd, ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than it is offered, so each round goes on after those already
    // written.
    ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  return true;
}

// Readers see the old 40 bytes or the new ones, never a torn file: write a sibling, flush it, then
// rename it over the floor. The caller holds the dizevu's lock, so the sibling's name is its own.
bool writeFloorFile(const std::filesystem::path& root, const std::filesystem::path& path,
                    ByteView contents) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  // O_TRUNC discards what an interrupted earlier write may have left under the temporary name.
  FloorDescriptor fd(
      openCloseOnExecRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  // The mode given to open is cut by the umask and ignored for a file that exists, hence the
  // fchmod. The fsync must precede the rename, or a crash could leave the floor's name on
  // incomplete data.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAllFloorBytes(fd.get(), contents) && ::fsync(fd.get()) == 0;
  // close() stands first so that it runs even when an earlier step failed; its own failure also
  // stops the rename.
  ok = fd.close() && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename is a change to the directory, so the directory is flushed as well as the file.
  FloorDescriptor directory(openCloseOnExecRetrying(root.c_str(), O_RDONLY | O_DIRECTORY));
  if (directory.valid()) ::fsync(directory.get());
  return true;
}

std::uint64_t readBigEndian64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int index = 0; index < 8; ++index) value = (value << 8) | bytes[index];
  return value;
}

Bytes floorContents(std::uint64_t epoch, ByteView rosterHash) {
  Bytes contents;
  contents.reserve(floorFileLength);
  // The highest byte goes first, as readBigEndian64 expects: epoch 258 becomes six zero bytes,
  // then 1 and 2, and reads back as 1 * 256 + 2.
  for (int shift = 56; shift >= 0; shift -= 8) {
    contents.push_back(static_cast<std::uint8_t>(epoch >> shift));
  }
  append(contents, rosterHash);
  return contents;
}

}  // namespace

// what_ is built by caseName(), which reads case_, so case_ has to stay declared before what_. A
// storage error with EINVAL reads "storage: EINVAL"; a number without a name is printed in
// decimal.
WireRosterFloorError::WireRosterFloorError(Case errorCase, std::int32_t errnoValue)
    : case_(errorCase), errno_(errnoValue), what_(caseName()) {
  if (case_ == Case::storage) {
    const char* name = ::strerrorname_np(errno_);
    what_ += ": " + (name != nullptr ? std::string(name) : "errno " + std::to_string(errno_));
  }
}

const char* WireRosterFloorError::caseName() const noexcept {
  switch (case_) {
    case Case::storage: return "storage";
    case Case::rollback: return "rollback";
    case Case::equivocation: return "equivocation";
  }
  return "storage";
}

FileWireRosterFloorStore::FileWireRosterFloorStore(std::optional<std::filesystem::path> root)
    : root_(root ? std::move(*root)
                 : PlatformPaths::applicationSupportDirectory() / "Corvane" / "wire-roster-floors") {}

void FileWireRosterFloorStore::accept(ByteView dizevuID, std::uint64_t epoch, ByteView rosterHash) {
  if (dizevuID.size() != dizevuIDLength || epoch == 0 || rosterHash.size() != rosterHashLength) {
    throw WireRosterFloorError::storage(EINVAL);
  }
  if (!makeDirectories(root_)) throw WireRosterFloorError::storage(EIO);
  (void)::chmod(root_.c_str(), 0700);

  const std::string name = Hex::encode(dizevuID);
  const std::filesystem::path floorPath = root_ / name;
  const std::filesystem::path lockPath = root_ / (name + ".lock");

  // The lock sits on a file of its own because the rename replaces the floor file: a lock on the
  // floor would stay with the old file while another process locked the new one. It is held until
  // this method returns or throws, so no other holder can write between the comparison and the
  // rename.
  FloorDescriptor lock(openCloseOnExecRetrying(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  if (!lock.valid()) throw WireRosterFloorError::storage(errno);
  int locked;
  do {
    locked = ::flock(lock.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) throw WireRosterFloorError::storage(errno);

  FloorRead stored = readFloorFile(floorPath);
  if (stored.outcome == FloorRead::Outcome::failed) throw WireRosterFloorError::storage(stored.error);
  // Without a stored floor the first epoch offered is taken, whatever its number. Later epochs may
  // skip: after 5, epoch 9 is accepted, and 6 is then a rollback.
  if (stored.outcome == FloorRead::Outcome::present) {
    if (stored.bytes.size() != floorFileLength) throw WireRosterFloorError::storage(EIO);
    const std::uint64_t storedEpoch = readBigEndian64(stored.bytes.data());
    const ByteView storedHash(stored.bytes.data() + 8, rosterHashLength);
    if (epoch < storedEpoch) throw WireRosterFloorError::rollback();
    if (epoch == storedEpoch) {
      if (std::equal(storedHash.begin(), storedHash.end(), rosterHash.begin(), rosterHash.end())) return;
      throw WireRosterFloorError::equivocation();
    }
  }
  if (!writeFloorFile(root_, floorPath, floorContents(epoch, rosterHash))) {
    throw WireRosterFloorError::storage(EIO);
  }
  (void)::chmod(floorPath.c_str(), 0600);
}

void InMemoryWireRosterFloorStore::accept(ByteView dizevuID, std::uint64_t epoch,
                                          ByteView rosterHash) {
  if (dizevuID.size() != dizevuIDLength || epoch == 0 || rosterHash.size() != rosterHashLength) {
    throw WireRosterFloorError::storage(EINVAL);
  }
  std::lock_guard guard(mutex_);
  Bytes key(dizevuID.begin(), dizevuID.end());
  auto found = floors_.find(key);
  if (found != floors_.end()) {
    if (epoch < found->second.epoch) throw WireRosterFloorError::rollback();
    if (epoch == found->second.epoch) {
      if (std::equal(rosterHash.begin(), rosterHash.end(), found->second.rosterHash.begin(),
                     found->second.rosterHash.end())) {
        return;
      }
      throw WireRosterFloorError::equivocation();
    }
  }
  // Reached only for a new dizevu or a higher epoch; the assignment inserts or replaces the entry,
  // with its own copy of the hash.
  floors_[std::move(key)] = Floor{epoch, Bytes(rosterHash.begin(), rosterHash.end())};
}

std::optional<InMemoryWireRosterFloorStore::Floor> InMemoryWireRosterFloorStore::floor(
    ByteView dizevuID) const {
  std::lock_guard guard(mutex_);
  auto found = floors_.find(Bytes(dizevuID.begin(), dizevuID.end()));
  if (found == floors_.end()) return std::nullopt;
  // Returns a copy, since the entry may change as soon as the mutex is released.
  return found->second;
}

}  // namespace CorvaneRaveded
