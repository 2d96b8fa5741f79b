#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <vector>

namespace CorvaneTesting {

// The user that privileged tests hand files to and drop to.
inline constexpr uid_t kNobody = 65534;

// Runs `body` as an ordinary user, for tests of what permission bits refuse (they do not bind
// root). An ordinary user runs it right here. Root runs it in a forked child that first hands every
// path under `owned` to the user nobody and then drops to that user; the child's expectations are
// printed by the child and turn into one failure here. The body must not start threads.
inline void runUnprivileged(const std::vector<std::filesystem::path>& owned, const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << "fork failed";
  if (child == 0) {
    int status = 0;
    for (const auto& path : owned) {
      if (::lchown(path.c_str(), kNobody, kNobody) != 0) status = 3;
      std::error_code ignored;
      for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) status = 3;
      }
    }
    if (status == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
                        ::geteuid() != kNobody)) {
      status = 4;
    }
    if (status == 0) {
      try {
        body();
        status = ::testing::Test::HasFailure() ? 1 : 0;
      } catch (const std::exception& error) {
        std::printf("unexpected exception as the user nobody: %s\n", error.what());
        status = 2;
      } catch (...) {
        std::printf("unexpected exception as the user nobody\n");
        status = 2;
      }
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged child did not exit normally";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "as the user nobody: 1 = expectations failed (printed above), 2 = exception, 3 = chown, 4 = setuid";
}

}  // namespace CorvaneTesting
