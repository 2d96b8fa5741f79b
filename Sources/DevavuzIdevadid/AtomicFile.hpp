#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/Digest.hpp"

namespace DevavuzIdevadid {

// A storage failure carrying the error number of the call that failed (or, for a refusal that no call
// reported, the number that names the refusal: EACCES for a foreign or linked path, ENOTDIR, EIO for a
// write that accepted no bytes).
class POSIXError : public std::exception {
 public:
  enum class Case { posix };

  explicit POSIXError(int code);

  Case kind() const { return Case::posix; }
  int code() const { return code_; }
  const char* caseName() const { return "posix"; }
  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const POSIXError& other) const { return code_ == other.code_; }

 private:
  int code_;
  std::string text_;  // "posix: " and the symbolic name of the number
};

// Crash-safe whole-file replacement of a private file: a reader finds the complete old content (or no
// file) or the complete new content, never a mixture.
namespace AtomicFile {

inline constexpr std::string_view temporaryPrefix = ".tmp-";

// What the writer may do to the target's existing directory.
enum class DirectoryMode {
  // The system's own directory: made 0700 and then required to have no group or other bits.
  makePrivate,
  // A directory of the user or of another program (the home directory, an assistant's configuration
  // folder): its ownership is verified but its mode is left alone.
  keepExisting,
};

// Replaces the target's content with `bytes` through an exclusively created 0600 temporary sibling,
// fsync, rename and fsync of the directory. Missing directories are created with mode 0700. The user's
// home directory is never made private, whatever the mode asked for. Throws POSIXError; a failure
// before the rename leaves the target as it was, and no temporary of the write survives a failure.
void write(ByteView bytes, const std::filesystem::path& target,
           DirectoryMode directoryMode = DirectoryMode::makePrivate);
inline void write(std::string_view bytes, const std::filesystem::path& target,
                  DirectoryMode directoryMode = DirectoryMode::makePrivate) {
  write(viewOf(bytes), target, directoryMode);
}

// Creates `directory` (and missing ancestors, 0700) when absent and checks it as `write` would.
void preparePrivateDirectory(const std::filesystem::path& directory,
                             DirectoryMode directoryMode = DirectoryMode::makePrivate);

// True exactly when the file name (not a path) begins with ".tmp-"; case matters.
bool isTemporaryArtifact(std::string_view fileName);

}  // namespace AtomicFile

}  // namespace DevavuzIdevadid
