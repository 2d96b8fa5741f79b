/*
 * Implements the file checks, whole-file reads and writes, locking and strict JSON decoding that
 * stores build on. A reader calls readPrivateFile, which compares an lstat with an fstat of the
 * opened descriptor, and passes the bytes to parseStoredObject and the stored getters. A writer
 * prepares the root, takes an ExclusiveFileLock, writes a TemporaryFile, renames it itself and
 * then calls syncDirectory. File calls hand back errno values, while decoding throws
 * StoredJSONDecodingError.
 */
#include "ZozoridOziza/StoreFileIO.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "CorvaneProcessRunner/OwnerFileChecks.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "DevavuzIdevadid/Digest.hpp"

namespace ZozoridOziza::StoreFileIO {

bool lowerHex(std::string_view text, std::size_t length) {
  // The callee takes half the digit count, so odd lengths are refused first: 5 would round down to
  // 2 and let 4 digits pass.
  return length % 2 == 0 && CorvaneRaveded::exactLowerHex(text, length / 2);
}

bool isPrivateRegular(const struct stat& info) {
  // The mask keeps the group and other bits: 0600 leaves 0 and passes, 0640 leaves 0040 and fails.
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

// Leaves the mode out, so that preparePrivateRoot can accept an owned 0755 folder and then tighten
// it.
bool isOwnedDirectory(const struct stat& info) { return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid(); }

bool isPrivateDirectory(const struct stat& info) { return isOwnedDirectory(info) && (info.st_mode & 0077) == 0; }

int createPrivateDirectories(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> missing;
  // Climbs to the nearest name that exists. With only /a present, /a/b/c collects c, then b, and
  // the reverse loop makes b before c. A relative path ends at its empty parent.
  for (std::filesystem::path current = directory.lexically_normal(); !current.empty();) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) == 0) break;
    if (errno != ENOENT) return errno;
    missing.push_back(current);
    const std::filesystem::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST counts as done, because another process may have made the folder since the lstat.
    // What kind of file has the name is not checked here.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

int preparePrivateRoot(const std::filesystem::path& root) {
  struct stat info {};
  if (const int error = lstatPath(root, info)) {
    if (error != ENOENT) return error;
    if (createPrivateDirectories(root) != 0) return EIO;
  }
  // Looks again even after a creation, since createPrivateDirectories also succeeds when something
  // else took the name first.
  if (const int error = lstatPath(root, info)) return error;
  if (!isOwnedDirectory(info)) return S_ISDIR(info.st_mode) ? EACCES : ENOTDIR;
  if (::chmod(root.c_str(), 0700) != 0) return errno;
  // The mode is read back after the chmod, so 0 means that the root was seen as an owned directory
  // without group or other bits.
  if (const int error = lstatPath(root, info)) return error;
  if (!isPrivateDirectory(info)) return S_ISDIR(info.st_mode) ? EACCES : ENOTDIR;
  return 0;
}

int lstatPath(const std::filesystem::path& path, struct stat& info) {
  return ::lstat(path.c_str(), &info) == 0 ? 0 : errno;
}

int openForReading(const std::filesystem::path& path, UniqueFd& fd, int extraFlags) {
  const int opened = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | extraFlags);
  if (opened < 0) return errno;
  fd.reset(opened);
  return 0;
}

int readExactly(int fd, std::size_t size, std::string& out) {
  // The buffer has its full size from the start, so after a failure it still holds zero bytes
  // where nothing was read; callers must discard it.
  out.assign(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::read(fd, out.data() + done, size - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Zero means the end of the file; without this return the loop would never finish.
    if (count == 0) return EIO;
    done += static_cast<std::size_t>(count);
  }
  return 0;
}

int writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (count == 0) return EIO;
    done += static_cast<std::size_t>(count);
  }
  return 0;
}

PrivateFileRead readPrivateFile(const std::filesystem::path& path, std::int64_t maxBytes, std::int64_t minBytes) {
  using Kind = PrivateFileRead::Kind;
  // A replacement moves a new inode under the name; a few fresh looks always settle on one file,
  // because every store changes a file only a bounded number of times.
  constexpr int attempts = 8;
  for (int attempt = 0;; ++attempt) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
      if (errno == ENOENT) return {Kind::absent, 0, false, {}};
      return {Kind::failed, errno, false, {}};
    }
    // Both size limits are inclusive. Checking them before the read also bounds the buffer that
    // readExactly allocates.
    if (!isPrivateRegular(named) || named.st_size < minBytes || named.st_size > maxBytes) {
      return {Kind::refused, 0, false, {}};
    }
    UniqueFd fd;
    // Without blocking: a FIFO put under the name after the look must not hold the reader.
    if (const int error = openForReading(path, fd, O_NONBLOCK)) {
      if (error == ENOENT) return {Kind::absent, 0, false, {}};
      // ELOOP means that a link took the name after the lstat. The next round's lstat sees the
      // link itself and answers refused.
      if (error == ELOOP && attempt + 1 < attempts) continue;
      return {Kind::failed, error, true, {}};
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return {Kind::failed, errno, true, {}};
    // Device and inode together identify a file; a difference means that the name was moved to
    // another one between the two looks.
    if ((opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) && attempt + 1 < attempts) continue;
    // A size changed in place is refused, not retried: 120 bytes at the lstat and 150 at the fstat
    // would otherwise give a cut-off record.
    if (!isPrivateRegular(opened) || opened.st_size != named.st_size) return {Kind::refused, 0, false, {}};
    PrivateFileRead result{Kind::content, 0, false, {}};
    if (const int error = readExactly(fd.get(), static_cast<std::size_t>(named.st_size), result.bytes)) {
      return {Kind::failed, error, true, {}};
    }
    return result;
  }
}

void throwFileReadError(const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error("reading a store file", path, std::error_code(error, std::generic_category()));
}

// Makes a rename or unlink in the directory durable; the fsync of a file does not cover its
// directory entry.
int syncDirectory(const std::filesystem::path& directory, int extraFlags) {
  UniqueFd fd;
  if (const int error = openForReading(directory, fd, extraFlags)) return error;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

std::string uuidText() { return DevavuzIdevadid::UUID::random().uppercaseString(); }

int listNames(const std::filesystem::path& directory, std::vector<std::string>& names) {
  return CorvaneProcessRunner::OwnerFileChecks::listNames(directory, names);
}

TemporaryFile::~TemporaryFile() {
  // Only a name that this object created is removed, so a write refused with EEXIST leaves the
  // other file alone.
  if (created_) ::unlink(path_.c_str());
}

int TemporaryFile::write(std::string_view bytes) {
  const int opened = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (opened < 0) return errno;
  // Set before the first byte is written, so that a failed write or fsync still has its partial
  // file unlinked.
  created_ = true;
  UniqueFd fd(opened);
  if (const int error = writeAll(fd.get(), bytes)) return error;
  if (::fsync(fd.get()) != 0) return errno;
  // Closed by hand so that a close error reaches the caller; release keeps the destructor of fd
  // from closing the same number again.
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (locked_) ::flock(fd_.get(), LOCK_UN);
}

int ExclusiveFileLock::open(const std::filesystem::path& path) {
  // There is no O_EXCL, because contenders must open the same existing file: flock belongs to the
  // opened file, not to its name.
  const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (opened < 0) return errno;
  fd_.reset(opened);
  return 0;
}

// Needs a successful open first, and blocks until the current holder lets go.
int ExclusiveFileLock::lock() {
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved before the reset, whose close may change errno.
    const int error = errno;
    fd_.reset();
    return error;
  }
  locked_ = true;
  return 0;
}

nlohmann::json parseStoredObject(const std::string& bytes, const char* what) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& error) {
    throw StoredJSONDecodingError(error.what());
  }
  if (!document.is_object()) throw StoredJSONDecodingError(std::string("typeMismatch: ") + what);
  return document;
}

// The reference points into the object passed in, which must outlive it.
const nlohmann::json& storedMember(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) throw StoredJSONDecodingError(std::string("keyNotFound: ") + name);
  return *found;
}

std::string storedString(const nlohmann::json& object, const char* name) {
  const auto& value = storedMember(object, name);
  if (!value.is_string()) throw StoredJSONDecodingError(std::string("typeMismatch: ") + name);
  return value.get<std::string>();
}

std::int64_t storedInteger(const nlohmann::json& object, const char* name) {
  const auto& value = storedMember(object, name);
  // The library also counts unsigned values as integers, so 9223372036854775808 would turn
  // negative in the conversion below; it is refused, and so is 1.0, which parses as a float.
  if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
    throw StoredJSONDecodingError(std::string("typeMismatch: ") + name);
  }
  return value.get<std::int64_t>();
}

std::optional<std::string> storedOptionalString(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  // Null and a missing key read alike, but a present value of another type still throws.
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw StoredJSONDecodingError(std::string("typeMismatch: ") + name);
  return found->get<std::string>();
}

std::string jsonString(std::string_view text) {
  return CorvaneRaveded::StrictJSON::write(CorvaneRaveded::JSONValue::string(std::string(text)));
}

}  // namespace ZozoridOziza::StoreFileIO
