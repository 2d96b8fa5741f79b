#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "CorvaneProcessRunner/UniqueFd.hpp"

// A named local port: an abstract-namespace Unix socket named after a folder. Only one socket can
// hold a name, and the kernel frees it when its holder dies. Abstract names are shared by every user
// of the machine and are predictable, so a holder counts only once it is known to be of this user
// (`SO_PEERCRED`).
namespace ZozoridOziza::AbstractSocketPort {

// The prefix and the hex SHA-256 of the folder's standardized path (no "." parts, no trailing "/").
std::string name(std::string_view prefix, const std::filesystem::path& folder);

// The abstract address of a name (at most 106 bytes); bind and connect pass `length`.
struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};
Address address(std::string_view name);

// Whether the process at the other end of a connected socket runs as this process's effective user.
bool peerIsThisUser(int socket);

// A non-blocking connection to the name's holder, made only when one of this user listens there;
// invalid otherwise (nobody listens, a full backlog, a holder of another user).
CorvaneProcessRunner::UniqueFd connectToThisUser(std::string_view name);

}  // namespace ZozoridOziza::AbstractSocketPort
