#pragma once

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace CorvaneTesting {

// The permission bits of a path itself (a link is not followed); a path that cannot be read fails
// the test and reads as 0.
inline mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace CorvaneTesting
