#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace DevavuzIdevadid {

// Whole-file reads and replacements of the configuration files the installer edits (the assistants'
// files, not the system's own). A file's content is held as a byte string.
class ConfigFileStore {
 public:
  virtual ~ConfigFileStore() = default;

  // The whole content, or nothing when no file exists at the path (a link is followed).
  virtual std::optional<std::string> read(const std::filesystem::path& file) = 0;
  // Replaces the whole file with `bytes`.
  virtual void replaceContents(std::string_view bytes, const std::filesystem::path& file) = 0;
};

// The file system. Replacement goes through the atomic writer: the file ends with mode 0600, a link, a
// folder or another user's file in its place is refused with EACCES and left as it was, a missing
// folder is created with mode 0700. An existing folder is only checked to be a folder of the user; its
// mode is never changed, because it belongs to the user (the home folder) or to another program.
class RealConfigFileStore final : public ConfigFileStore {
 public:
  // Claude Code keeps its projects' history in its user file, which grows to megabytes; a file larger
  // than this is none of the assistants' configuration files and is not read (EFBIG).
  static constexpr std::size_t maximumFileSize = std::size_t{64} << 20;

  // Only a regular file is read (a FIFO or a device in its place fails with EINVAL).
  std::optional<std::string> read(const std::filesystem::path& file) override;
  void replaceContents(std::string_view bytes, const std::filesystem::path& file) override;
};

}  // namespace DevavuzIdevadid
