#include "RadedazAvu/ApplicationInstance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "CorvaneProcessRunner/ProcessExecutablePath.hpp"
#include "ZozoridOziza/AbstractSocketPort.hpp"

namespace RadedazAvu {

namespace {

using CorvaneProcessRunner::UniqueFd;
using Clock = std::chrono::steady_clock;
namespace InstancePort = ZozoridOziza::AbstractSocketPort;

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One line from the socket, read until its line feed, the peer's end or the deadline; what came.
std::string readLine(int socket, Clock::time_point deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos && line.size() < 64) {
    pollfd readable{socket, POLLIN, 0};
    if (::poll(&readable, 1, millisecondsUntil(deadline)) <= 0) break;
    char buffer[64];
    const ssize_t count = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (count <= 0) break;
    line.append(buffer, static_cast<std::size_t>(count));
  }
  return line;
}

bool sendAll(int socket, std::string_view text) {
  return ::send(socket, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The folder and any parent that is missing, each private to the user. The folder must be this
// user's and no one else's to write: whoever can write in it can replace the lock file, and with it the
// name later launches ask. One that its group or others can write is made private (0700) first.
bool makeFolder(const std::filesystem::path& folder) {
  std::filesystem::path current;
  for (const auto& part : folder.lexically_normal()) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  const UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!opened.valid() || ::fstat(opened.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    return false;
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(opened.get(), 0700) != 0) return false;
  return true;
}

// A name as the application writes it: the prefix and 32 lower-case hex digits.
bool wellFormedName(std::string_view name) {
  if (!name.starts_with(ApplicationInstance::portPrefix)) return false;
  const std::string_view digits = name.substr(ApplicationInstance::portPrefix.size());
  return digits.size() == 32 && digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The executable file of the process at the other end, when it is another file than this process's.
std::optional<std::string> otherExecutable(int socket) {
  const auto peer = InstancePort::peerCredentials(socket);
  if (!peer || peer->pid < 1) return std::nullopt;
  const auto running = CorvaneProcessRunner::processExecutableIdentity(peer->pid);
  const auto own = CorvaneProcessRunner::processExecutableIdentity(::getpid());
  if (!running || !own || *running == *own) return std::nullopt;
  return CorvaneProcessRunner::processExecutablePath(peer->pid);
}

// Whether an application holds the folder's lock (which it keeps for as long as it runs, whatever
// becomes of the lock file); none when the folder cannot be looked at.
std::optional<bool> folderHeld(const std::filesystem::path& folder) {
  const UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!opened.valid()) {
    if (errno == ENOENT) return false;
    return std::nullopt;
  }
  if (::flock(opened.get(), LOCK_SH | LOCK_NB) == 0) {
    ::flock(opened.get(), LOCK_UN);
    return false;
  }
  if (errno == EWOULDBLOCK) return true;
  return std::nullopt;
}

// Whether the lock file's path still names the file open at `lock`.
bool stillInPlace(int lock, const std::filesystem::path& folder) {
  struct stat held {};
  struct stat named {};
  return ::fstat(lock, &held) == 0 && ::lstat((folder / ApplicationInstance::lockFileName).c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

struct ApplicationInstance::KeptLock {
  std::filesystem::path folder;
  std::string name;
  UniqueFd lock;
  std::chrono::milliseconds interval;
  std::mutex mutex;
  std::condition_variable_any wake;

  static void keepWhileRunning(KeptLock& kept, std::stop_token stop);
  // Makes the lock file good again while it is held: its name written back, or the file made again
  // when removed or replaced by one nobody holds.
  void keep();
};

ApplicationInstance::ApplicationInstance(std::filesystem::path dataFolder)
    : ApplicationInstance(std::move(dataFolder), Options{}) {}

ApplicationInstance::ApplicationInstance(std::filesystem::path dataFolder, Options options)
    : folder_(dataFolder / "Corvane"), options_(std::move(options)) {}

ApplicationInstance::~ApplicationInstance() { stopKeepingLock(); }

bool ApplicationInstance::openLock() {
  const std::filesystem::path lockPath = folder_ / lockFileName;
  // Never blocks: a FIFO or a device in the lock's place is opened without waiting, then refused.
  lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  struct stat status {};
  return lock_.valid() && ::fstat(lock_.get(), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_uid == ::geteuid() && ::fchmod(lock_.get(), 0600) == 0;
}

bool ApplicationInstance::lockStillInPlace() const { return stillInPlace(lock_.get(), folder_); }

ApplicationInstance::Claim ApplicationInstance::claim() {
  if (!makeFolder(folder_)) return Claim::refused;
  if (!openLock()) return Claim::refused;
  // A verdict counts once two tries in a row give it: a moment's hold of the lock by someone who only
  // looks at it (`running`), or an application that has just taken it and not yet written its name,
  // says nothing.
  int waits = 0;
  int anotherUser = 0;
  std::optional<Clock::time_point> namelessSince;
  while (true) {
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) {
      // The file locked was removed or replaced meanwhile (the running application makes its lock
      // file again): holding a file nobody else opens decides nothing, so the one in place is tried.
      if (!lockStillInPlace()) {
        if (!openLock()) return Claim::refused;
        continue;
      }
      // The folder's lock is held for as long as the application runs, whatever becomes of the file:
      // held by another, the file was removed under a running application, which makes it again.
      folderLock_.reset(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
      if (!folderLock_.valid()) return Claim::refused;
      if (::flock(folderLock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return Claim::refused;
        folderLock_.reset();
        ::flock(lock_.get(), LOCK_UN);
        if (!namelessSince) namelessSince = Clock::now();
        if (Clock::now() - *namelessSince >= options_.nameWait) return Claim::unreachable;
        std::this_thread::sleep_for(options_.retryInterval);
        continue;
      }
      listen();
      kept_ = std::make_shared<KeptLock>();
      kept_->folder = folder_;
      kept_->name = name_;
      kept_->lock = std::move(lock_);
      kept_->interval = options_.keepInterval;
      keeper_ = DevavuzIdevadid::OwnedThread(kept_, &KeptLock::keepWhileRunning);
      return Claim::first;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return Claim::refused;
    // The file this launch opened is no longer the one in place: the running application holds
    // the one that is.
    if (!lockStillInPlace()) {
      if (!openLock()) return Claim::refused;
      continue;
    }
    const Request request = askToOpen();
    if (request != Request::noName) namelessSince.reset();
    switch (request) {
      case Request::answered:
        return Claim::handedOver;
      case Request::anotherUser:
        if (++anotherUser == 2) return Claim::heldByAnotherUser;
        break;
      case Request::noName:
        anotherUser = 0;
        // The running application writes its name back soon; a holder that never does cannot be
        // asked, nor known to end.
        if (!namelessSince) namelessSince = Clock::now();
        if (Clock::now() - *namelessSince >= options_.nameWait) return Claim::unreachable;
        break;
      case Request::notListening:
        anotherUser = 0;
        // The running application is quitting (or not answering yet): this one starts once it has gone.
        if (++waits == 2 && options_.log) {
          options_.log("Corvane Zedi is already running for this user and does not answer (it may be quitting); "
                       "this copy starts once it has ended.");
        }
        break;
    }
    std::this_thread::sleep_for(options_.retryInterval);
  }
}

void ApplicationInstance::stopAnswering() {
  stopKeepingLock();
  listener_.reset();
}

void ApplicationInstance::stopKeepingLock() {
  if (!keeper_.holdsThread()) return;
  keeper_.requestStop();
  kept_->wake.notify_all();
  keeper_.release();
}

void ApplicationInstance::KeptLock::keepWhileRunning(KeptLock& kept, std::stop_token stop) {
  std::unique_lock guard(kept.mutex);
  while (!stop.stop_requested()) {
    kept.wake.wait_for(guard, stop, kept.interval, [] { return false; });
    if (stop.stop_requested()) return;
    try {
      kept.keep();
    } catch (...) {
      // Tried again at the next look.
    }
  }
}

void ApplicationInstance::KeptLock::keep() {
  if (name.empty()) return;
  const std::string line = name + "\n";
  if (stillInPlace(lock.get(), folder)) {
    char buffer[128];
    const ssize_t count = ::pread(lock.get(), buffer, sizeof buffer, 0);
    if (count == static_cast<ssize_t>(line.size()) && std::string_view(buffer, line.size()) == line) return;
    if (::ftruncate(lock.get(), 0) == 0) (void)!::pwrite(lock.get(), line.data(), line.size(), 0);
    return;
  }
  // Removed, or another file in its place: a fresh file, locked and named before it is put there, so
  // that no launch ever finds it free or nameless.
  const std::filesystem::path lockPath = folder / lockFileName;
  std::string pattern = (folder / ".application.lock.XXXXXX").string();
  UniqueFd fresh(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fresh.valid()) return;
  const std::filesystem::path freshPath = pattern;
  const auto discard = [&] { ::unlink(freshPath.c_str()); };
  if (::fchmod(fresh.get(), 0600) != 0 || ::flock(fresh.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::pwrite(fresh.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    return discard();
  }
  struct stat named {};
  if (::lstat(lockPath.c_str(), &named) != 0) {
    if (errno != ENOENT || ::link(freshPath.c_str(), lockPath.c_str()) != 0) return discard();
    discard();
  } else {
    // Another file in its place: replaced only when nobody holds it (a second application that
    // started meanwhile holds its own, and keeps it). Looked at without blocking or following a link.
    if (S_ISREG(named.st_mode)) {
      const UniqueFd other(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (other.valid() && ::flock(other.get(), LOCK_SH | LOCK_NB) != 0) return discard();
    } else if (S_ISDIR(named.st_mode)) {
      return discard();
    }
    if (::rename(freshPath.c_str(), lockPath.c_str()) != 0) return discard();
  }
  lock = std::move(fresh);
}

std::optional<std::string> ApplicationInstance::recordedName() const {
  char buffer[128];
  const ssize_t count = ::pread(lock_.get(), buffer, sizeof buffer, 0);
  if (count <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(count));
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  text = text.substr(0, end);
  if (!wellFormedName(text)) return std::nullopt;
  return std::string(text);
}

ApplicationInstance::Request ApplicationInstance::askToOpen() {
  const auto name = recordedName();
  if (!name) return Request::noName;
  const UniqueFd socket = InstancePort::connect(*name);
  if (!socket.valid()) return Request::notListening;
  const auto holder = InstancePort::peerCredentials(socket.get());
  if (!holder) return Request::notListening;
  if (holder->uid != ::geteuid()) {
    // The name was freed (the application is quitting) and taken by someone else: nothing is sent.
    blockingUser_ = holder->uid;
    return Request::anotherUser;
  }
  if (!sendAll(socket.get(), openRequest)) return Request::notListening;
  if (readLine(socket.get(), Clock::now() + options_.answerWait) != openedAnswer) return Request::notListening;
  otherRunningCopy_ = otherExecutable(socket.get());
  return Request::answered;
}

bool ApplicationInstance::listen() {
  // A fresh name each time; one already taken (by chance, or by anyone who read an earlier one) is
  // passed over.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name;
    try {
      name = InstancePort::freshName(portPrefix);
    } catch (const std::exception&) {
      return false;
    }
    const InstancePort::Address address = InstancePort::address(name);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return false;
    if (::bind(socket.get(), address.get(), address.length) != 0) {
      if (errno == EADDRINUSE) continue;
      return false;
    }
    if (::listen(socket.get(), 8) != 0) return false;
    // Written only once it is held, so that the file never names what someone else could hold.
    const std::string line = name + "\n";
    if (::ftruncate(lock_.get(), 0) != 0 ||
        ::pwrite(lock_.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
      return false;
    }
    listener_ = std::move(socket);
    name_ = name;
    return true;
  }
  return false;
}

void ApplicationInstance::answerRequests(const std::function<void()>& open) {
  while (listener_.valid()) {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) return;
    if (!InstancePort::peerIsThisUser(connection.get())) continue;
    if (readLine(connection.get(), Clock::now() + std::chrono::seconds(1)) != openRequest) continue;
    if (open) open();
    sendAll(connection.get(), openedAnswer);
  }
}

std::optional<bool> ApplicationInstance::running(const std::filesystem::path& dataFolder) {
  const std::filesystem::path lockPath = dataFolder / "Corvane" / lockFileName;
  // Never blocks: a FIFO in the lock's place is opened without waiting for a writer, then refused.
  const UniqueFd lock(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!lock.valid()) {
    // No lock file: no application ever ran for this folder, or one runs whose file was just
    // removed (it makes it again).
    if (errno == ENOENT) return folderHeld(dataFolder / "Corvane");
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(lock.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  // A shared lock is refused only while the application holds its exclusive one; taken, it is let
  // go at once.
  if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) {
    ::flock(lock.get(), LOCK_UN);
    return folderHeld(dataFolder / "Corvane");
  }
  if (errno == EWOULDBLOCK) return true;
  return std::nullopt;
}

}  // namespace RadedazAvu
