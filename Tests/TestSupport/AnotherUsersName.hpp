#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "TestSupport/Unprivileged.hpp"

namespace CorvaneTesting {

// How a process of another user holds an abstract socket name.
enum class Squat { boundOnly, listening, fullBacklog };

// A child process that drops to the user nobody and takes an abstract socket name, as any user of the
// machine can (abstract names are shared by all of them); it holds the name until this object goes.
// Only root can start it: `held()` is false otherwise, and the tests that need it skip.
class AnotherUsersName {
 public:
  AnotherUsersName(const std::string& name, Squat squat) {
    if (::geteuid() != 0) return;
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const char answer = take(name, squat) ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      char ignored = 0;
      (void)!::read(hold[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char answer = 'n';
    if (child_ > 0 && ::read(ready[0], &answer, 1) == 1) held_ = answer == 'y';
    ::close(ready[0]);
  }
  ~AnotherUsersName() {
    if (hold_ >= 0) ::close(hold_);
    if (child_ > 0) {
      int status = 0;
      ::waitpid(child_, &status, 0);
    }
  }
  AnotherUsersName(const AnotherUsersName&) = delete;
  AnotherUsersName& operator=(const AnotherUsersName&) = delete;

  bool held() const { return held_; }

 private:
  // In the child: drop to nobody, bind the name and hold it as asked.
  static bool take(const std::string& name, Squat squat) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::geteuid() != kNobody) {
      return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return false;
    switch (squat) {
      case Squat::boundOnly:
        return true;
      case Squat::listening:
        return ::listen(fd, 16) == 0;
      case Squat::fullBacklog:
        // Fill the queue with connections nobody accepts, until the kernel refuses the next one.
        if (::listen(fd, 0) != 0) return false;
        for (int attempt = 0; attempt < 64; ++attempt) {
          const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          if (client < 0) return false;
          if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) return errno == EAGAIN;
        }
        return false;
    }
    return false;
  }

  pid_t child_ = -1;
  int hold_ = -1;
  bool held_ = false;
};

}  // namespace CorvaneTesting
