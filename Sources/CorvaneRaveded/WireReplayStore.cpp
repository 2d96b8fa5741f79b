/*
 * Accepts a package once per combination of four ids and refuses later claims.
 * WirePackageOpener::open opens the package first, then passes the ids and digest from the result
 * to a store's claim. Both stores check the arguments alike, build the key with receiptName and
 * try an insert that fails when the key exists; the loser goes to judgeExisting, which tells a
 * replay from an equivocation. The insert is link() for files and a map emplace under a mutex in
 * memory, so competing claims need no separate lookup beforehand.
 */
#include "CorvaneRaveded/WireReplayStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {

namespace {

constexpr std::size_t digestBytes = 32;

// Owns one file descriptor. Copying is deleted because two owners would both close the same
// number.
class ReplayDescriptor {
 public:
  explicit ReplayDescriptor(int fd = -1) : fd_(fd) {}
  ReplayDescriptor(const ReplayDescriptor&) = delete;
  ReplayDescriptor& operator=(const ReplayDescriptor&) = delete;
  ~ReplayDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's result; the descriptor is gone either way.
  int close() {
    const int result = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close a number the process may have
    // reused by then.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// Removes a temporary file unless it was released.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Runs on success too: by then link() has given the file a second name, so removing this one
  // leaves the receipt in place.
  ~TemporaryFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Continues after short writes: of 100 bytes, if the first call takes 60, the next starts at
// offset 60 with 40 left. On false, errno holds the reason, which claim puts in its error.
bool writeAllReplayBytes(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Without this case a zero-length write would repeat the loop forever; errno is set because
    // write reported no error itself.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// An empty file gives empty Bytes, while a failed open or read gives nullopt, even if some bytes
// had already been read.
std::optional<Bytes> readAll(const std::string& path) {
  ReplayDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  Bytes out;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (count == 0) return out;
    out.insert(out.end(), buffer, buffer + count);
  }
}

// Creates `directory` and any missing ancestors, each with mode 0700.
bool createDirectories(const std::filesystem::path& directory) {
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) return true;
  // The recursion ends at an existing directory, at an empty parent (a relative path such as "a")
  // or at a path that is its own parent.
  const std::filesystem::path parent = directory.parent_path();
  if (!parent.empty() && parent != directory && !createDirectories(parent)) return false;
  if (::mkdir(directory.c_str(), 0700) == 0) return true;
  // EEXIST is a success when another process made the directory after the check above; a plain
  // file in its place is still a failure.
  return errno == EEXIST && std::filesystem::is_directory(directory, error);
}

}  // namespace

const char* WireReplayError::caseName() const noexcept {
  switch (case_) {
    case Case::storage: return "storage";
    case Case::replay: return "replay";
    case Case::equivocation: return "equivocation";
  }
  return "storage";
}

WireReplayError::WireReplayError(Case errorCase, std::int32_t errorNumber)
    : case_(errorCase), errorNumber_(errorNumber), what_(caseName()) {
  // Only storage errors carry a number worth showing: EINVAL gives "storage: EINVAL", and a number
  // without a symbolic name is printed in decimal.
  if (case_ == Case::storage) {
    const char* name = strerrorname_np(errorNumber_);
    what_ += ": ";
    what_ += name != nullptr ? std::string(name) : std::to_string(errorNumber_);
  }
}

FileWireReplayStore::FileWireReplayStore(std::optional<std::filesystem::path> root)
    : root_(root ? std::move(*root) : defaultDirectory(PlatformPaths::applicationSupportDirectory())) {}

std::filesystem::path FileWireReplayStore::defaultDirectory(
    const std::filesystem::path& applicationDataRoot) {
  return applicationDataRoot / "Corvane" / "wire-receipts";
}

// Hex digits never contain "-", so the four parts stay distinct and different ids cannot produce
// the same name.
std::string FileWireReplayStore::receiptName(ByteView dizevuID, ByteView senderDeviceID,
                                             ByteView eventID, ByteView recipientDeviceID) {
  return Hex::encode(dizevuID) + "-" + Hex::encode(senderDeviceID) + "-" + Hex::encode(eventID) +
         "-" + Hex::encode(recipientDeviceID);
}

namespace {

// Recomputes the digest, so a stored receipt always pairs a package with its own SHA-256. A wrong
// id length or digest is reported as storage with EINVAL, before any receipt is touched.
void checkClaimArguments(ByteView dizevuID, ByteView senderDeviceID, ByteView eventID,
                         ByteView recipientDeviceID, ByteView package, ByteView packageSHA256) {
  const bool idsValid = dizevuID.size() == 16 && senderDeviceID.size() == 16 &&
                        eventID.size() == 16 && recipientDeviceID.size() == 16;
  if (!idsValid || packageSHA256.size() != digestBytes ||
      !sameBytes(WireCrypto::sha256(package), packageSHA256)) {
    throw WireReplayError::storage(EINVAL);
  }
}

// A receipt already under the name: the same digest and package is a replay, anything else an
// equivocation; an unreadable or truncated receipt cannot be judged.
[[noreturn]] void judgeExisting(ByteView existing, ByteView package, ByteView packageSHA256) {
  // Must come before the split below, which needs at least 32 bytes. Exactly 32 bytes is a valid
  // receipt for an empty package.
  if (existing.size() < digestBytes) throw WireReplayError::storage(EIO);
  if (sameBytes(existing.first(digestBytes), packageSHA256) &&
      sameBytes(existing.subspan(digestBytes), package)) {
    throw WireReplayError::replay();
  }
  throw WireReplayError::equivocation();
}

}  // namespace

void FileWireReplayStore::claim(ByteView dizevuID, ByteView senderDeviceID, ByteView eventID,
                                ByteView recipientDeviceID, ByteView package,
                                ByteView packageSHA256) {
  checkClaimArguments(dizevuID, senderDeviceID, eventID, recipientDeviceID, package, packageSHA256);

  if (!createDirectories(root_)) throw WireReplayError::storage(EIO);
  ::chmod(root_.c_str(), 0700);

  const std::string finalPath =
      (root_ / receiptName(dizevuID, senderDeviceID, eventID, recipientDeviceID)).string();

  // The whole receipt is written and flushed under a temporary name first; linking it under its
  // own name is then the one step that makes it visible, and it fails when the name exists.
  std::string pattern = (root_ / ".receipt-XXXXXX").string();
  // mkostemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
  // The pattern lies inside root_ because link() cannot cross file systems.
  std::vector<char> templateBuffer(pattern.begin(), pattern.end());
  templateBuffer.push_back('\0');
  ReplayDescriptor fd(::mkostemp(templateBuffer.data(), O_CLOEXEC));
  if (fd.get() < 0) throw WireReplayError::storage(errno);
  // Built only after mkostemp succeeded and filled in the name, so the cleanup removes the file
  // this call created.
  const TemporaryFile temporary(templateBuffer.data());
  ::fchmod(fd.get(), 0600);

  Bytes contents;
  contents.reserve(digestBytes + package.size());
  append(contents, packageSHA256);
  append(contents, package);
  // The order matters: all bytes are written, then flushed, then closed, and the first failure
  // skips the rest, leaving its errno for the error.
  if (!writeAllReplayBytes(fd.get(), contents) || ::fsync(fd.get()) != 0 || fd.close() != 0) {
    throw WireReplayError::storage(errno);
  }

  if (::link(temporary.path().c_str(), finalPath.c_str()) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int linkError = errno;
    if (linkError != EEXIST) throw WireReplayError::storage(linkError);
    const std::optional<Bytes> existing = readAll(finalPath);
    if (!existing) throw WireReplayError::storage(EIO);
    // Does not return, so the code after this block runs only when this call created the receipt.
    judgeExisting(*existing, package, packageSHA256);
  }

  // Make the new name durable; the receipt is already decided, so a failure here changes nothing.
  ReplayDescriptor directory(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
}

void InMemoryWireReplayStore::claim(ByteView dizevuID, ByteView senderDeviceID, ByteView eventID,
                                    ByteView recipientDeviceID, ByteView package,
                                    ByteView packageSHA256) {
  checkClaimArguments(dizevuID, senderDeviceID, eventID, recipientDeviceID, package, packageSHA256);
  const std::string name =
      FileWireReplayStore::receiptName(dizevuID, senderDeviceID, eventID, recipientDeviceID);
  Bytes contents;
  append(contents, packageSHA256);
  append(contents, package);
  // Taken after the contents are built, which keeps the copying of the package outside the lock.
  const std::lock_guard lock(mutex_);
  const auto [position, inserted] = receipts_.emplace(name, std::move(contents));
  // Compares with the arguments, not with contents, which emplace may have moved from even when
  // nothing was inserted. The lock is still held while the stored receipt is read.
  if (!inserted) judgeExisting(position->second, package, packageSHA256);
}

std::size_t InMemoryWireReplayStore::count() const {
  const std::lock_guard lock(mutex_);
  return receipts_.size();
}

WireCrypto::OpenResult WirePackageOpener::open(ByteView package, ByteView recipientEncPrivate,
                                               ByteView senderSignPublic,
                                               const WireOpenContext& context) const {
  WireCrypto::OpenResult result = WireCrypto::openMessage(
      package, recipientEncPrivate, senderSignPublic,
      [&context](const WireCrypto::AuthenticatedHeader& header) { context.validate(header); });
  // Claimed only once openMessage has returned, so a package that makes it throw leaves no receipt
  // and can be tried again. A throw from claim keeps the result from reaching the caller.
  receipts_->claim(result.dizevuID, result.senderDeviceID, result.eventID, result.recipientDeviceID,
                   package, result.packageSHA256);
  return result;
}

}  // namespace CorvaneRaveded
