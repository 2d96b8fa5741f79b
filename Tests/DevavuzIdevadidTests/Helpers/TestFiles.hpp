/*
 * Offers free functions that read, overwrite and inspect files, reporting most failures through
 * their return value.
 */
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace DevavuzIdevadidTesting {

// Small file helpers for the tests; the temporary directories themselves come from TestSupport.
inline std::string readFile(const std::filesystem::path& path) {
  // A file that cannot be opened yields an empty string, the same as an empty file.
  std::ifstream stream(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream << content;
}

inline unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  // lstat describes a link itself, not its target. The failure value lies outside the 07777 mask,
  // so it never equals a real mode.
  if (::lstat(path.c_str(), &info) != 0) return 0xFFFFFFFFu;
  return info.st_mode & 07777;
}

inline std::vector<std::string> namesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  // A missing directory gives an empty list. Entries come in no fixed order.
  std::error_code ignored;
  for (const auto& item : std::filesystem::directory_iterator(directory, ignored)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

}  // namespace DevavuzIdevadidTesting
