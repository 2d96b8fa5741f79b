#include "ZozoridOziza/DeviceRuntimeLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "CorvaneRaveded/PlatformPaths.hpp"
#include "ZozoridOziza/AbstractSocketPort.hpp"

namespace ZozoridOziza {

namespace {

using LockError = DeviceRuntimeLockError;

constexpr const char* kLockFileName = "device-session.lock";
constexpr const char* kPortPrefix = "dev.corvane.zedi.device-session-runtime.";

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// The runtime port is an abstract-namespace Unix socket named after the root (`AbstractSocketPort`),
// like a named local message port. (The name is too long for a socket path in $XDG_RUNTIME_DIR.) A
// taken name proves a running runtime only when its holder answers and is positively one of our own
// processes. Anything else (a holder of another user, one that does not listen, one whose backlog is
// full) proves nothing, and the lock file decides: otherwise any local user could keep this user's
// runtime from starting. The registered socket, or -1 when the name is taken by something that is not our runtime.
int registerRuntimePort(const std::string& name) {
  if (name.size() + 1 > sizeof(sockaddr_un::sun_path)) throw LockError(LockError::Case::unavailable);
  const AbstractSocketPort::Address address = AbstractSocketPort::address(name);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw LockError(LockError::Case::unavailable);
  if (::bind(fd, address.get(), address.length) == 0) {
    if (::listen(fd, 4) != 0) {
      closeQuietly(fd);
      throw LockError(LockError::Case::unavailable);
    }
    return fd;
  }
  const int bindError = errno;
  closeQuietly(fd);
  if (bindError != EADDRINUSE) throw LockError(LockError::Case::unavailable);
  if (AbstractSocketPort::connectToThisUser(name).valid()) throw LockError(LockError::Case::alreadyActive);
  return -1;
}

void makePrivateDirectory(const std::filesystem::path& root) {
  std::error_code ignored;
  std::filesystem::path current;
  for (const auto& part : root.lexically_normal()) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      throw LockError(LockError::Case::unavailable, errno, current);
    }
  }
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) throw LockError(LockError::Case::unavailable);
}

}  // namespace

DeviceRuntimeLease::~DeviceRuntimeLease() {
  ::flock(descriptor_, LOCK_UN);
  closeQuietly(descriptor_);
  closeQuietly(portSocket_);
}

FileDeviceRuntimeLock::FileDeviceRuntimeLock(std::optional<std::filesystem::path> root)
    : root_(root ? *root
                 : CorvaneRaveded::PlatformPaths::applicationSupportDirectory() / "Corvane" / "device-runtime"),
      processPortName_(processPortName(root_)) {}

std::string FileDeviceRuntimeLock::processPortName(const std::filesystem::path& root) {
  return AbstractSocketPort::name(kPortPrefix, root);
}

std::shared_ptr<DeviceRuntimeLease> FileDeviceRuntimeLock::acquire() {
  const int port = registerRuntimePort(processPortName_);
  int fd = -1;
  try {
    makePrivateDirectory(root_);
    if (::chmod(root_.c_str(), 0700) != 0) throw LockError(LockError::Case::unavailable, errno, root_);
    struct stat rootInfo {};
    if (::lstat(root_.c_str(), &rootInfo) != 0 || rootInfo.st_uid != ::geteuid() || !S_ISDIR(rootInfo.st_mode)) {
      throw LockError(LockError::Case::unavailable);
    }
    const std::filesystem::path lockPath = root_ / kLockFileName;
    fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw LockError(LockError::Case::unavailable, errno, root_);
    if (::fchmod(fd, 0600) != 0) throw LockError(LockError::Case::unavailable, errno, root_);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_uid != ::geteuid() || !S_ISREG(opened.st_mode)) {
      throw LockError(LockError::Case::unavailable);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int lockError = errno;
      throw LockError(lockError == EWOULDBLOCK || lockError == EAGAIN ? LockError::Case::alreadyActive
                                                                   : LockError::Case::unavailable);
    }
    struct stat named {};
    if (::lstat(lockPath.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      ::flock(fd, LOCK_UN);
      throw LockError(LockError::Case::unavailable);
    }
    return std::make_shared<DeviceRuntimeLease>(fd, port);
  } catch (...) {
    closeQuietly(fd);
    closeQuietly(port);
    throw;
  }
}

}  // namespace ZozoridOziza
