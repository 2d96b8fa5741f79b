/*
 * Prepares the private folder of a node and carries length-prefixed messages over the Unix socket
 * inside it. A serving path goes through socketURL, which creates and tightens the root, while
 * checkedSocketURL only verifies it. On a connection, sendFrame and receiveFrame build on
 * writeSocket and readSocket, which carry on over partial transfers and interrupted calls. The
 * ready record ties the folder to one process: writeReady publishes its pid and start time,
 * expectedIdentity reads them back, and isLive compares them with the process now running under
 * that pid.
 */
#include "ZozoridOziza/LocalMCPRPCSocket.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "CorvaneProcessRunner/ProcessExecutablePath.hpp"
#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/Digest.hpp"

namespace ZozoridOziza {

namespace LocalMCPRPCSocket {

namespace {

using CorvaneProcessRunner::UniqueFd;

constexpr mode_t groupOrOtherBits = S_IRWXG | S_IRWXO;

// Creates the directory and every missing parent, each 0700. A directory that appears meanwhile
// (another process preparing the same root) is taken as made.
void createDirectories(const std::filesystem::path& directory) {
  struct stat status {};
  // Whatever already has this name ends the recursion, even a file or a link; prepareRoot judges
  // the root itself afterwards through its descriptor.
  if (::lstat(directory.c_str(), &status) == 0) return;
  const auto parent = directory.parent_path();
  // An empty parent ends a relative path, and a parent equal to the directory ends an absolute one
  // at "/"; without both tests the recursion would not stop.
  if (!parent.empty() && parent != directory) createDirectories(parent);
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) throw DevavuzIdevadid::POSIXError(errno);
}

}  // namespace

// Creates the root when it is missing and brings it to mode 0700. A failed creation leaves as a
// POSIXError, the other refusals as unavailable. O_NOFOLLOW concerns only the last path component,
// so links higher up are still followed.
void prepareRoot(const std::filesystem::path& root) {
  struct stat status {};
  if (::lstat(root.c_str(), &status) != 0) {
    if (errno != ENOENT) throw LocalMCPRPCError::unavailable();
    createDirectories(root);
  }
  // The checks and the mode change go through one descriptor opened without following a link, so a
  // link swapped in after the look above is refused instead of having its target's mode changed.
  UniqueFd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) throw LocalMCPRPCError::unavailable();
  struct stat opened {};
  // The owner is checked before the mode is changed, so that a process with the right to change
  // other users' folders does not alter one of them.
  if (::fstat(directory.get(), &opened) != 0 || opened.st_uid != ::geteuid() || !S_ISDIR(opened.st_mode)) {
    throw LocalMCPRPCError::unavailable();
  }
  if (::fchmod(directory.get(), 0700) != 0) throw LocalMCPRPCError::unavailable();
  // Reads the mode again, since what counts is the mode the file system really kept: 0750 would
  // leave group bits set and is refused.
  if (::fstat(directory.get(), &opened) != 0 || (opened.st_mode & groupOrOtherBits) != 0) {
    throw LocalMCPRPCError::unavailable();
  }
}

// Asks the same of the root as prepareRoot but creates and changes nothing, so a missing folder or
// one of mode 0755 fails here where prepareRoot would make or tighten it.
void checkRoot(const std::filesystem::path& root) {
  UniqueFd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!directory.valid() || ::fstat(directory.get(), &opened) != 0 || opened.st_uid != ::geteuid() ||
      !S_ISDIR(opened.st_mode) || (opened.st_mode & groupOrOtherBits) != 0) {
    throw LocalMCPRPCError::unavailable();
  }
}

namespace {

std::filesystem::path socketIn(const std::filesystem::path& root) {
  if (overlongSocketPath(root)) throw LocalMCPRPCError::unavailable();
  return root / socketFileName;
}

}  // namespace

// Returns the full socket path only when it is too long, so that a caller can name it. The
// separator and file name count too: a root of 90 bytes gives 90 + 1 + 9 = 100 with "node.sock".
std::optional<std::filesystem::path> overlongSocketPath(const std::filesystem::path& root) {
  std::filesystem::path socket = root / socketFileName;
  if (socket.native().size() <= maximumSocketPathBytes) return std::nullopt;
  return socket;
}

std::filesystem::path socketURL(const std::filesystem::path& root) {
  prepareRoot(root);
  return socketIn(root);
}

std::filesystem::path checkedSocketURL(const std::filesystem::path& root) {
  checkRoot(root);
  return socketIn(root);
}

sockaddr_un unixAddress(std::string_view path) {
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // One byte stays back for the terminating zero, which the zeroed structure already supplies. A
  // longer path is cut here without an error; the length is checked in socketIn.
  const std::size_t count = std::min(path.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path, path.data(), count);
  return address;
}

void setTimeout(int socket, double seconds) {
  // Leaves the socket's time-outs as they are for a value time_t cannot hold; the bound lies just
  // below the largest 64-bit integer, so the cast below stays defined. Zero passes and means
  // waiting without limit.
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= 9.2e18) return;
  timeval value {};
  const double whole = std::trunc(seconds);
  value.tv_sec = static_cast<time_t>(whole);
  // The fraction becomes microseconds: 2.5 gives 2 seconds and 500000. The clamp keeps the field
  // below a full second, which the kernel requires.
  const double micro = (seconds - whole) * 1'000'000.0;
  value.tv_usec = static_cast<suseconds_t>(std::clamp(micro, 0.0, 999'999.0));
  (void)::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  (void)::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

std::optional<std::int32_t> peerPID(int socket) {
  ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  // Accepts only a peer of the same effective user with an ordinary pid. This refuses pid 0, the
  // case peerOutOfSight tells apart, and pid 1.
  if (size != sizeof credentials || credentials.pid < 2 || credentials.uid != ::geteuid()) return std::nullopt;
  return static_cast<std::int32_t>(credentials.pid);
}

bool peerOutOfSight(int socket) {
  ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  // The kernel gives the peer's id as seen from this process's namespace: 0 for one outside it.
  return size == sizeof credentials && credentials.pid == 0 && credentials.uid == ::geteuid();
}

std::optional<std::string> processPath(std::int32_t pid) {
  return CorvaneProcessRunner::processExecutablePath(pid);
}

void writeSocket(std::string_view bytes, int socket) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t count = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    // An expired send time-out also ends here as unavailable, unlike in readSocket, which reports
    // timedOut. Part of the bytes may have gone out by then, so the connection cannot carry
    // another frame.
    if (count <= 0) throw LocalMCPRPCError::unavailable();
    sent += static_cast<std::size_t>(count);
  }
}

// Fills the whole buffer or throws. The receive time-out applies to each recv, not to the sum, so
// a peer sending slowly can hold the call longer than one time-out.
void readSocket(std::span<std::uint8_t> buffer, int socket) {
  std::size_t received = 0;
  while (received < buffer.size()) {
    const ssize_t count = ::recv(socket, buffer.data() + received, buffer.size() - received, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw LocalMCPRPCError::timedOut();
      throw LocalMCPRPCError::unavailable();
    }
    if (count == 0) throw LocalMCPRPCError::unavailable();
    received += static_cast<std::size_t>(count);
  }
}

namespace {

// The peer's close as a receive sees it: an end of file, or a reset when this side's bytes were left
// unread (the kernel resets a Unix connection closed with data still queued for its reader).
bool closedByPeerError(int error) { return error == ECONNRESET || error == EPIPE; }

}  // namespace

// Waits until a reply begins, or returns false when the peer closed first. Peeking leaves the byte
// queued, so receiveFrame still reads the header whole. The reset flag is only ever set, never
// cleared: the caller must start it at false.
bool awaitReply(int socket, bool* reset) {
  std::uint8_t byte = 0;
  while (true) {
    const ssize_t count = ::recv(socket, &byte, 1, MSG_PEEK);
    if (count > 0) return true;
    if (count == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw LocalMCPRPCError::timedOut();
    if (closedByPeerError(errno)) {
      if (reset) *reset = true;
      return false;
    }
    throw LocalMCPRPCError::unavailable();
  }
}

bool closedByPeer(int socket) {
  std::uint8_t byte = 0;
  while (true) {
    const ssize_t count = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Waiting bytes hide a close behind them: the answer is true only once the end of file is next
    // in the queue. When nothing is pending, recv fails with EAGAIN and the answer below is false.
    if (count >= 0) return count == 0;
    if (errno == EINTR) continue;
    return closedByPeerError(errno);
  }
}

void sendFrame(std::string_view body, int socket) {
  if (body.size() > maximumFrameBytes) throw LocalMCPRPCError::malformed();
  const auto length = static_cast<std::uint32_t>(body.size());
  // The length goes first, highest byte first: a body of 300 bytes is announced as 0, 0, 1, 44,
  // which receiveFrame adds up as 256 + 44.
  const std::array<char, 4> header = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                      static_cast<char>(length >> 8), static_cast<char>(length)};
  writeSocket(std::string_view(header.data(), header.size()), socket);
  writeSocket(body, socket);
}

std::string receiveFrame(int socket) {
  std::array<std::uint8_t, 4> header {};
  readSocket(header, socket);
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // A frame carries at least one body byte, so a zero length is refused like an excessive one.
  if (length == 0 || length > maximumFrameBytes) throw LocalMCPRPCError::malformed();
  // Allocated only once the announced length is known to be within the limit.
  std::string body(length, '\0');
  readSocket(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()), body.size()), socket);
  return body;
}

// Writes the record under a random temporary name and renames it over the target, so a reader
// finds the former record or the complete new one, never half of one.
void writeReady(const std::filesystem::path& root) {
  const std::filesystem::path target = root / readyFileName;
  const std::filesystem::path temporary =
      root / (std::string(readyTemporaryPrefix) + DevavuzIdevadid::UUID::random().uppercaseString() + ".tmp");
  const auto own = LocalMCPProcessIdentity::current(static_cast<std::int32_t>(::getpid()));
  if (!own) throw LocalMCPRPCError::unavailable();
  const std::string bytes =
      LocalMCPNodeReadyRecord{LocalMCPNodeReadyRecord::currentVersion, own->pid, own->startSeconds, own->startMicroseconds}
          .encode();

  UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) throw LocalMCPRPCError::unavailable();
  // Always throws, so the write loop does not go on after calling it.
  auto fail = [&]() {
    file.reset();
    ::unlink(temporary.c_str());
    throw LocalMCPRPCError::unavailable();
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) fail();
    written += static_cast<std::size_t>(count);
  }
  if (::fsync(file.get()) != 0) fail();
  // The descriptor is released first so that its owner does not close it a second time, perhaps
  // hitting a number another thread has just been given.
  if (::close(file.release()) != 0) {
    ::unlink(temporary.c_str());
    throw LocalMCPRPCError::unavailable();
  }
  // After a successful rename the temporary name is gone and the unlink finds nothing; after a
  // failed one it removes the leftover.
  const bool renamed = ::rename(temporary.c_str(), target.c_str()) == 0;
  ::unlink(temporary.c_str());
  if (!renamed) throw LocalMCPRPCError::unavailable();
}

std::string readPrivate(const std::filesystem::path& file) {
  // Non-blocking only for the open itself: a FIFO put in the record's place must not hang the reader.
  UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!descriptor.valid()) throw LocalMCPRPCError::malformed();
  struct stat status {};
  // Checked on the open descriptor, so the file judged is the file read, and the size is bounded
  // before memory is taken for it.
  if (::fstat(descriptor.get(), &status) != 0 || status.st_uid != ::geteuid() || !S_ISREG(status.st_mode) ||
      (status.st_mode & groupOrOtherBits) != 0 || status.st_size < 0 || status.st_size > maximumPrivateFileBytes) {
    throw LocalMCPRPCError::malformed();
  }
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t received = 0;
  while (received < bytes.size()) {
    const ssize_t count = ::read(descriptor.get(), bytes.data() + received, bytes.size() - received);
    if (count < 0 && errno == EINTR) continue;
    // A file that shrank after the size was taken ends early and is refused; bytes added since
    // then are not read.
    if (count <= 0) throw LocalMCPRPCError::malformed();
    received += static_cast<std::size_t>(count);
  }
  return bytes;
}

// Gives the identity the record names, without promising that the process still runs; isLive makes
// that comparison.
std::optional<LocalMCPProcessIdentity> expectedIdentity(const std::filesystem::path& root) {
  try {
    const auto record = LocalMCPNodeReadyRecord::decode(readPrivate(root / readyFileName));
    if (record.version != LocalMCPNodeReadyRecord::currentVersion || record.pid < 2 ||
        record.processStartMicroseconds > 999'999) {
      return std::nullopt;
    }
    const LocalMCPProcessIdentity recorded{record.pid, record.processStartSeconds, record.processStartMicroseconds};
    // A node of the earlier version wrote its start as the boot time plus its ticks (a time of day)
    // in a record of the same version: while that node still runs, its record names it.
    const auto running = LocalMCPProcessIdentity::current(record.pid);
    if (running && *running != recorded && record.processStartSeconds <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
        CorvaneProcessRunner::RunningProcessStartIdentity::matchesEarlierForm(
            record.pid, static_cast<std::int64_t>(record.processStartSeconds),
            static_cast<std::int32_t>(record.processStartMicroseconds))) {
      // Returning the current form lets the comparison in isLive succeed for such a node.
      return running;
    }
    return recorded;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace LocalMCPRPCSocket

namespace LocalMCPNodeReadiness {

// Needs a readable record, a private socket of this user and a running process that matches; it
// does not connect.
bool isLive(const std::filesystem::path& root) {
  const auto identity = LocalMCPRPCSocket::expectedIdentity(root);
  if (!identity) return false;
  struct stat socket {};
  const auto socketPath = root / LocalMCPRPCSocket::socketFileName;
  if (::lstat(socketPath.c_str(), &socket) != 0 || socket.st_uid != ::geteuid() || !S_ISSOCK(socket.st_mode) ||
      (socket.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return false;
  }
  // The start time guards against a reused pid. When no identity can be had for the pid, the empty
  // result differs from the recorded one and gives false.
  return LocalMCPProcessIdentity::current(identity->pid) == identity;
}

}  // namespace LocalMCPNodeReadiness

}  // namespace ZozoridOziza
