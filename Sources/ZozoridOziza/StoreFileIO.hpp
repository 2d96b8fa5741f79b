#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneProcessRunner/UniqueFd.hpp"

// The owner-only file discipline that every profile store shares: private-file checks, exact reads,
// whole writes, exclusively created temporary siblings, directory syncs and advisory locks. Each
// call reports a failure as the POSIX error number of the call that failed (0 for success), so that
// every store turns it into its own error case.
namespace ZozoridOziza::StoreFileIO {

using CorvaneProcessRunner::UniqueFd;

// Exactly `length` characters, each "0"-"9" or "a"-"f".
bool lowerHex(std::string_view text, std::size_t length);

// A regular file (by the stat given, so lstat refuses a link) of the effective user without group
// or other permission bits.
bool isPrivateRegular(const struct stat& info);
// A directory of the effective user without group or other permission bits.
bool isPrivateDirectory(const struct stat& info);
bool isOwnedDirectory(const struct stat& info);

// Creates the directory and every missing ancestor with mode 0700, outermost first; 0 or the error
// number of the mkdir that failed.
int createPrivateDirectories(const std::filesystem::path& directory);

// Makes a store's root folder when it is missing (a failed creation is EIO: the number of the failed
// mkdir is not passed on), then requires a directory of ours (EACCES, or ENOTDIR for anything that is
// not a directory) and makes it 0700; 0 or the error number the store reports.
int preparePrivateRoot(const std::filesystem::path& root);

// lstat; 0 or the error number.
int lstatPath(const std::filesystem::path& path, struct stat& info);

// open(O_RDONLY | O_NOFOLLOW | O_CLOEXEC | extraFlags); 0 or the error number.
int openForReading(const std::filesystem::path& path, UniqueFd& fd, int extraFlags = 0);

// Reads exactly `size` bytes, repeating reads interrupted by a signal; EIO when the file ends early.
int readExactly(int fd, std::size_t size, std::string& out);

// Writes every byte, repeating writes interrupted by a signal; EIO for a write that accepts nothing.
int writeAll(int fd, std::string_view bytes);

// Opens `directory` read-only without following a link (plus `extraFlags`), fsyncs and closes it.
int syncDirectory(const std::filesystem::path& directory, int extraFlags = 0);

// A fresh random version 4 UUID in upper-case canonical text (8-4-4-4-12).
std::string uuidText();

// The names in a directory (hidden ones included, "." and ".." left out); 0 or the error number.
int listNames(const std::filesystem::path& directory, std::vector<std::string>& names);

// Reads a whole private file without following a link. The file is examined by lstat (private
// regular file of `minBytes` to `maxBytes` bytes), opened, and examined again through the open
// descriptor, which must be the same file of the same size. A file replaced by a rename between
// the two looks is examined afresh, so a reader racing with a whole-file replacement gets the old or
// the new content, never a refusal.
struct PrivateFileRead {
  enum class Kind { absent, content, refused, failed };
  Kind kind = Kind::absent;
  int error = 0;  // failed: the error number
  // failed: true when the examination passed and opening, examining the descriptor or reading
  // failed; false when the lstat of the examination did.
  bool whileReading = false;
  std::string bytes;
};
PrivateFileRead readPrivateFile(const std::filesystem::path& path, std::int64_t maxBytes, std::int64_t minBytes = 0);

// The file-reading error of the platform, for stores that pass a failed read of a file that
// passed their checks on unchanged rather than as a storage case of their own.
[[noreturn]] void throwFileReadError(const std::filesystem::path& path, int error);

// A temporary sibling written whole: created exclusively with mode 0600 without following a link,
// written, fsynced and closed. The name is unlinked when the object goes away, whatever happened
// (after a rename or link has moved the content, this finds nothing or only the spare name).
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // 0 or the error number of the step that failed (open, write, fsync or close).
  int write(std::string_view bytes);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool created_ = false;
};

// An exclusive advisory lock on a lock file, waited for without a time limit (a wait interrupted by
// a signal is resumed); released and closed when the object goes away.
class ExclusiveFileLock {
 public:
  ExclusiveFileLock() = default;
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  // Opens (creating, 0600, no link, close-on-exec) the lock file; 0 or the error number.
  int open(const std::filesystem::path& path);
  // Takes the lock; 0 or the error number (the descriptor is closed on failure).
  int lock();
  int descriptor() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  bool locked_ = false;
};

// A stored JSON document that the keyed decoder cannot read as the record it should hold.
class StoredJSONDecodingError : public std::exception {
 public:
  explicit StoredJSONDecodingError(std::string detail) : text_("dataCorrupted: " + std::move(detail)) {}
  const char* caseName() const { return "dataCorrupted"; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// A stored JSON document read as the keyed decoder reads a record: text that does not parse, or
// whose top level is not an object (`what` names it), is a StoredJSONDecodingError.
nlohmann::json parseStoredObject(const std::string& bytes, const char* what);
// Members of a stored object: a missing one is "keyNotFound: <name>", one of another type
// "typeMismatch: <name>"; unknown members are ignored.
const nlohmann::json& storedMember(const nlohmann::json& object, const char* name);
std::string storedString(const nlohmann::json& object, const char* name);
std::int64_t storedInteger(const nlohmann::json& object, const char* name);
// Absent or null is no value.
std::optional<std::string> storedOptionalString(const nlohmann::json& object, const char* name);

// JSON text of one string as the platform writer escapes it ("/" as "\/").
std::string jsonString(std::string_view text);

}  // namespace ZozoridOziza::StoreFileIO
