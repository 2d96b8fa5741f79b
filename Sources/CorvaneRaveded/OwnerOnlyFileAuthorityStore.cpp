#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/RandomUUID.hpp"

namespace CorvaneRaveded {

namespace OwnerOnlyAuthorityFile {

namespace {

using Error = DeviceIdentityStoreError;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether close succeeded; the descriptor is never closed twice.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool isPrivateFileOfOurs(const struct stat& info) {
  return info.st_uid == ::geteuid() && S_ISREG(info.st_mode) && (info.st_mode & 077) == 0;
}

// Like the platform's file manager: an existing directory (or a link to one) is no error, but
// anything else standing at a path component fails the creation with its own error, which is
// passed on unchanged rather than surfacing later as a refused record.
void createMissingDirectories(const std::filesystem::path& directory) {
  std::filesystem::path current;
  for (const auto& part : directory.lexically_normal()) {
    if (part.empty()) continue;
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat existing {};
    if (error != EEXIST || ::stat(current.c_str(), &existing) != 0 || !S_ISDIR(existing.st_mode)) {
      throw std::system_error(error, std::generic_category(), "cannot create the credentials directory");
    }
  }
}

}  // namespace

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temporary_(std::move(other.temporary_)), target_(std::move(other.target_)), done_(other.done_) {
  other.done_ = true;
}

StagedFile::~StagedFile() {
  if (!done_) ::unlink(temporary_.c_str());
}

void StagedFile::commit() {
  done_ = true;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    ::unlink(temporary_.c_str());
    throw Error::malformedRecord();
  }
  const int directory = ::open(target_.parent_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
}

void ensureDirectory(const std::filesystem::path& directory) {
  createMissingDirectories(directory);
  // Work on the opened directory itself, so that a link or a foreign directory put in its place is
  // never changed: only a directory of ours is made private.
  Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw Error::malformedRecord();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid() || !S_ISDIR(info.st_mode)) {
    throw Error::malformedRecord();
  }
  if (::fchmod(fd.get(), 0700) != 0) throw Error::malformedRecord();
  if (::fstat(fd.get(), &info) != 0 || (info.st_mode & 077) != 0) throw Error::malformedRecord();
}

// GCC 12 at -O2 and above flags the "." + name below as a memcpy of overlapping ranges of some
// exabytes (-Wrestrict), a false warning of its inlined std::string insert.
#if !defined(__clang__)  // clang (the fuzz build) has no such warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
StagedFile stage(ByteView data, const std::filesystem::path& target) {
  if (data.size() > maximumFileSize) throw Error::malformedRecord();
  ensureDirectory(target.parent_path());
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0) {
    if (!isPrivateFileOfOurs(existing)) throw Error::malformedRecord();
  } else if (errno != ENOENT) {
    throw Error::malformedRecord();
  }
  const std::filesystem::path temporary = target.parent_path() / ("." + randomUUIDText() + ".tmp");
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw Error::malformedRecord();
  StagedFile staged(temporary, target);  // removes the temporary on any failure below
  std::size_t offset = 0;
  while (offset < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + offset, data.size() - offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error::malformedRecord();
    offset += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) throw Error::malformedRecord();
  if (!fd.close()) throw Error::malformedRecord();
  return staged;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void write(ByteView data, const std::filesystem::path& target) { stage(data, target).commit(); }

Bytes read(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the open; the type check refuses it.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) throw Error::notFound();
    throw Error::malformedRecord();
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !isPrivateFileOfOurs(info) ||
      static_cast<std::uint64_t>(info.st_size) > maximumFileSize) {
    throw Error::malformedRecord();
  }
  // Read at most one byte past the cap from the checked descriptor: a file that grew after the
  // check is refused rather than read whole. The buffer starts at the checked size (these files are
  // read before every relay request, and a zeroed buffer of the whole cap each time costs more than
  // the request) and grows only for a file that grew; whatever it grows out of is wiped, as the
  // caller wipes what is returned.
  WipedBytes buffer{Bytes(static_cast<std::size_t>(info.st_size) + 1)};
  Bytes& bytes = buffer.bytes;
  std::size_t offset = 0;
  for (;;) {
    if (offset == bytes.size()) {
      WipedBytes larger{Bytes(std::min(bytes.size() * 2, maximumFileSize + 1))};
      std::copy(bytes.begin(), bytes.end(), larger.bytes.begin());
      bytes.swap(larger.bytes);
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + offset, bytes.size() - offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read a credential file");
    if (n == 0) break;
    offset += static_cast<std::size_t>(n);
    if (offset > maximumFileSize) throw Error::malformedRecord();
  }
  Bytes result(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return result;
}

void clear(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    throw Error::malformedRecord();
  }
  if (info.st_uid != ::geteuid() || !S_ISREG(info.st_mode)) throw Error::malformedRecord();
  if (::unlink(path.c_str()) != 0) throw Error::malformedRecord();
}

}  // namespace OwnerOnlyAuthorityFile

namespace {

using Error = DeviceIdentityStoreError;

}  // namespace

void OwnerOnlyFileDeviceIdentityStore::save(const StoredDeviceIdentity& identity, const DeviceAuthKeyPair& key) {
  WipedBytes body{CredentialBodies::encodeDeviceIdentity(identity, key)};
  OwnerOnlyAuthorityFile::write(body.bytes, url_);
}

LoadedDeviceIdentity OwnerOnlyFileDeviceIdentityStore::load() {
  WipedBytes body{OwnerOnlyAuthorityFile::read(url_)};
  return CredentialBodies::decodeDeviceIdentity(body.bytes);
}

void OwnerOnlyFileDeviceIdentityStore::clear() { OwnerOnlyAuthorityFile::clear(url_); }

void OwnerOnlyFileWireIdentityStore::save(const StoredDeviceIdentity& identity, std::uint64_t generation,
                                          const LocalWireIdentity& wire) {
  const auto keys = wire.exportPrivateForKeychain();
  WipedBytes encryptionKey{keys.encryption};
  WipedBytes signingKey{keys.signing};
  WipedBytes encryptionBody{CredentialBodies::encodeWirePart(identity, generation, encryptionKey.bytes)};
  WipedBytes signingBody{CredentialBodies::encodeWirePart(identity, generation, signingKey.bytes)};
  auto encryption = OwnerOnlyAuthorityFile::stage(encryptionBody.bytes, encryptionURL_);
  auto signing = OwnerOnlyAuthorityFile::stage(signingBody.bytes, signingURL_);
  encryption.commit();
  try {
    signing.commit();
  } catch (...) {
    // The new encryption key no longer pairs with the old signing key: leave no half pair behind.
    try {
      clear();
    } catch (...) {
    }
    throw;
  }
}

StoredWireIdentity OwnerOnlyFileWireIdentityStore::load(const StoredDeviceIdentity& identity) {
  WipedBytes encryptionBody{OwnerOnlyAuthorityFile::read(encryptionURL_)};
  auto [encryptionGeneration, encryptionKey] = CredentialBodies::decodeWirePart(encryptionBody.bytes, identity);
  WipedBytes encryption{std::move(encryptionKey)};
  WipedBytes signingBody{OwnerOnlyAuthorityFile::read(signingURL_)};
  auto [signingGeneration, signingKey] = CredentialBodies::decodeWirePart(signingBody.bytes, identity);
  WipedBytes signing{std::move(signingKey)};
  if (encryptionGeneration != signingGeneration) throw Error::malformedRecord();
  return StoredWireIdentity{encryptionGeneration,
                            LocalWireIdentity::fromRawPrivateKeys(encryption.bytes, signing.bytes)};
}

void OwnerOnlyFileWireIdentityStore::clear() {
  std::exception_ptr first;
  for (const auto* url : {&encryptionURL_, &signingURL_}) {
    try {
      OwnerOnlyAuthorityFile::clear(*url);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void OwnerOnlyFileDeviceSessionStateStore::save(const StoredDeviceIdentity& identity, const DeviceSession& session,
                                                ByteView currentNonce) {
  const auto state = CredentialBodies::sessionStateFor(identity, session, currentNonce);
  WipedBytes body{CredentialBodies::encodeSession(state)};
  OwnerOnlyAuthorityFile::write(body.bytes, url_);
}

StoredDeviceSessionState OwnerOnlyFileDeviceSessionStateStore::load(const StoredDeviceIdentity& identity) {
  WipedBytes body{OwnerOnlyAuthorityFile::read(url_)};
  auto state = CredentialBodies::decodeSession(body.bytes);
  CredentialBodies::requireSessionBelongs(state, identity);
  return state;
}

void OwnerOnlyFileDeviceSessionStateStore::rotateNonce(const StoredDeviceIdentity& identity, ByteView expected,
                                                       ByteView replacement) {
  CredentialBodies::requireRotationNonces(expected, replacement);
  const auto state = CredentialBodies::rotatedNonce(load(identity), expected, replacement);
  WipedBytes body{CredentialBodies::encodeSession(state)};
  OwnerOnlyAuthorityFile::write(body.bytes, url_);
}

void OwnerOnlyFileDeviceSessionStateStore::clear() { OwnerOnlyAuthorityFile::clear(url_); }

void OwnerOnlyFileDeviceSessionStateStore::importPersisted(const StoredDeviceSessionState& state,
                                                           const StoredDeviceIdentity& identity) {
  CredentialBodies::requireSessionBelongs(state, identity);
  WipedBytes body{CredentialBodies::encodeSession(state)};
  OwnerOnlyAuthorityFile::write(body.bytes, url_);
}

}  // namespace CorvaneRaveded
