/*
 * Replaces a whole file by writing the bytes to a temporary sibling and renaming it over the
 * target. The directory is prepared first, then an existing target is vetted, and only then is the
 * temporary created, so a refusal leaves nothing to clean up. Failures leave as a POSIXError built
 * from errno or from a number chosen here, while scope objects close descriptors and remove the
 * temporary name. No state is kept between calls.
 */
#include "DevavuzIdevadid/AtomicFile.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace DevavuzIdevadid {

namespace {

std::string errnoName(int code) {
  // A number without a symbolic name yields null here and is written in decimal instead.
  if (const char* name = strerrorname_np(code)) return name;
  return std::to_string(code);
}

[[noreturn]] void fail(int code) { throw POSIXError(code); }

// Takes errno right after a failed call, so that later calls cannot replace it.
[[noreturn]] void failFromErrno() { fail(errno); }

// Device and inode together identify a directory however its path is spelled, so a link to the
// home folder still matches it.
struct DirectoryIdentity {
  dev_t device;
  ino_t inode;
};

std::optional<DirectoryIdentity> identityOf(const char* path) {
  // getenv returns null when HOME is unset; such a home simply never matches.
  if (path == nullptr || *path == '\0') return std::nullopt;
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  return DirectoryIdentity{info.st_dev, info.st_ino};
}

// The user's home directory, by the password database and by $HOME: either one counts, so that the
// guard holds however the process was started.
bool isHomeDirectory(const struct stat& directory) {
  std::vector<std::optional<DirectoryIdentity>> homes;
  homes.push_back(identityOf(std::getenv("HOME")));
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    homes.push_back(identityOf(found->pw_dir));
  }
  for (const auto& home : homes) {
    if (home && home->device == directory.st_dev && home->inode == directory.st_ino) return true;
  }
  return false;
}

// Creates the missing directories from the outermost down, each with mode 0700.
void createDirectories(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path current = directory; !current.empty();) {
    struct stat info {};
    // lstat counts a dangling link as present, so the walk up stops there instead of treating it
    // as missing.
    if (::lstat(current.c_str(), &info) == 0) break;
    if (errno != ENOENT) failFromErrno();
    missing.push_back(current);
    const std::filesystem::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is tolerated because another process may create the same directory between the walk
    // and this call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) failFromErrno();
  }
}

// Callers pass lstat results, so a symbolic link fails as ENOTDIR even when it leads to a
// directory.
void requireOwnedDirectory(const struct stat& info) {
  if (!S_ISDIR(info.st_mode)) fail(ENOTDIR);
  if (info.st_uid != ::geteuid()) fail(EACCES);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports close's own error number; the descriptor is never closed twice.
  int closeNow() {
    const int fd = fd_;
    // Cleared before closing so that the destructor skips this descriptor even if close reports an
    // error.
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Removes the temporary name whatever happened after it was created; the result is ignored because
// after a successful rename the name no longer exists.
class TemporaryName {
 public:
  explicit TemporaryName(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    const int saved = errno;
    ::unlink(path_.c_str());
    errno = saved;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

POSIXError::POSIXError(int code) : code_(code), text_("posix: " + errnoName(code)) {}

namespace AtomicFile {

bool isTemporaryArtifact(std::string_view fileName) { return fileName.starts_with(temporaryPrefix); }

void preparePrivateDirectory(const std::filesystem::path& directory, DirectoryMode directoryMode) {
  const std::filesystem::path path = directory.empty() ? std::filesystem::path(".") : directory;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) failFromErrno();
    createDirectories(path);
  }
  if (::lstat(path.c_str(), &info) != 0) failFromErrno();
  requireOwnedDirectory(info);
  if (directoryMode == DirectoryMode::keepExisting || isHomeDirectory(info)) return;
  if (::chmod(path.c_str(), 0700) != 0) failFromErrno();
  // Read again after the chmod, since the path is looked up anew by each call. A mode of 0750
  // would leave 0050 under the mask and be refused.
  if (::lstat(path.c_str(), &info) != 0) failFromErrno();
  requireOwnedDirectory(info);
  if ((info.st_mode & 0077) != 0) fail(EACCES);
}

void write(ByteView bytes, const std::filesystem::path& target, DirectoryMode directoryMode) {
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  preparePrivateDirectory(directory, directoryMode);

  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0) {
    if (existing.st_uid != ::geteuid() || !S_ISREG(existing.st_mode)) fail(EACCES);
  } else if (errno != ENOENT) {
    failFromErrno();
  }

  // A sibling keeps the rename within one directory; rename cannot cross file systems.
  const std::filesystem::path temporary =
      directory / (std::string(temporaryPrefix) + UUID::random().uppercaseString());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) failFromErrno();  // the name may belong to someone else: nothing is removed
  TemporaryName cleanup(temporary);
  {
    FileDescriptor file(fd);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      const ssize_t written = ::write(file.get(), bytes.data() + offset, bytes.size() - offset);
      if (written < 0) {
        if (errno == EINTR) continue;
        failFromErrno();
      }
      if (written == 0) fail(EIO);
      // A write may accept only part: of 10 bytes with 4 taken, the next call asks for the
      // remaining 6 from offset 4.
      offset += static_cast<std::size_t>(written);
    }
    // Flushed before the rename, so that the target's name does not come to refer to data that a
    // crash could still lose.
    if (::fsync(file.get()) != 0) failFromErrno();
    if (const int closeError = file.closeNow(); closeError != 0) fail(closeError);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) failFromErrno();

  const int directoryFD = ::open(directory.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
  if (directoryFD < 0) failFromErrno();
  FileDescriptor directoryFile(directoryFD);
  // Makes the rename itself durable. An error from here on is thrown although the target already
  // holds the new content.
  if (::fsync(directoryFile.get()) != 0) failFromErrno();
}

}  // namespace AtomicFile

}  // namespace DevavuzIdevadid
