#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace CorvaneTesting {

// Removes a folder with everything in it, first giving back search and write permission on anything
// a test locked down, so that removal succeeds.
inline void removeFolder(const std::filesystem::path& folder) {
  std::error_code ignored;
  ::chmod(folder.c_str(), 0700);
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(folder, ignored);
}

// A fresh private directory under the system's temporary folder, removed with everything in it.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& prefix = "corvane-test")
      : TemporaryDirectory(prefix, std::filesystem::temp_directory_path()) {}
  TemporaryDirectory(const std::string& prefix, const std::filesystem::path& parent) {
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The resolved path, so that tests comparing paths see the same spelling the code under test does.
    path_ = std::filesystem::canonical(pattern);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() { removeFolder(path_); }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace CorvaneTesting
