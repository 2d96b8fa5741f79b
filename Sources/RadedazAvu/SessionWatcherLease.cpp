/*
 * Lets one watcher at a time hold a conversation, through an exclusive `flock` on a file named
 * after its id. The constructor takes the lock first and then publishes a ready record with the
 * process id and start time; `release` undoes this in reverse. A killed process leaves its record
 * behind, so a record alone does not prove a live watcher.
 */
#include "RadedazAvu/SessionWatcherLease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "RadedazAvu/DizevuNodeError.hpp"
#include "RadedazAvu/PrivateFolder.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"

namespace RadedazAvu {

using CorvaneProcessRunner::UniqueFd;

std::string SessionWatcherLease::ReadyRecord::encoded() const {
  nlohmann::json object = {{"version", version},
                           {"pid", pid},
                           {"startSeconds", startSeconds},
                           {"startMicroseconds", startMicroseconds}};
  return object.dump();
}

SessionWatcherLease::SessionWatcherLease(const std::filesystem::path& root, std::string_view conversationID) {
  // The id names two files; only a canonical lower-case UUID may.
  if (!ZozoridOziza::isCanonicalLowercaseUUID(conversationID)) throw DizevuNodeError::unsupportedProvider();
  const std::string id(conversationID);
  readyURL_ = root / (id + ".ready.json");

  const UniqueFd folder = openPrivateFolder(root);
  UniqueFd lock(::openat(folder.get(), (id + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) throw DizevuNodeError::workerStopped();
  struct stat status {};
  // Checked on the open descriptor, so the answer concerns the very file that gets locked. Mode
  // 0644 is refused, as 0644 & 077 is 044.
  if (::fstat(lock.get(), &status) != 0 || status.st_uid != ::geteuid() || !S_ISREG(status.st_mode) ||
      (status.st_mode & 077) != 0) {
    throw DizevuNodeError::workerStopped();
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // Another holder has the lock, which is reported as a cancellation rather than a failure.
    if (errno == EWOULDBLOCK) throw DevavuzIdevadid::CancellationError();
    throw DizevuNodeError::workerStopped();
  }
  // From here the plain descriptor is owned by hand, and a constructor that throws runs no
  // destructor, so the failure paths below call `release` themselves.
  descriptor_ = lock.release();

  const auto started = CorvaneProcessRunner::RunningProcessStartIdentity::startTime(::getpid());
  if (!started || started->seconds < 0 || started->microseconds < 0) {
    release();
    throw DizevuNodeError::workerStopped();
  }
  const ReadyRecord record{1, static_cast<std::int32_t>(::getpid()), static_cast<std::uint64_t>(started->seconds),
                           static_cast<std::uint64_t>(started->microseconds)};
  try {
    DevavuzIdevadid::AtomicFile::write(record.encoded(), readyURL_);
  } catch (...) {
    release();
    throw;
  }
}

SessionWatcherLease::~SessionWatcherLease() { release(); }

// The record goes while the lock is still held; removed after unlocking, it could be the next
// watcher's. The lock file stays.
void SessionWatcherLease::release() noexcept {
  if (descriptor_ < 0) return;
  ::unlink(readyURL_.c_str());  // a record that cannot be removed is replaced by the next watcher
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
  descriptor_ = -1;
}

}  // namespace RadedazAvu
