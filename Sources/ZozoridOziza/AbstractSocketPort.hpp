#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneProcessRunner/UniqueFd.hpp"

// A named local port: an abstract-namespace Unix socket. Only one socket can hold a name, and the
// kernel frees it when its holder dies. Abstract names are shared by every user of the machine (and
// listed to all of them), so a holder counts only once it is known to be of this user
// (`SO_PEERCRED`), and a name that anyone can work out beforehand can be taken first by anyone.
namespace ZozoridOziza::AbstractSocketPort {

// The prefix and the hex SHA-256 of the folder's standardized path (no "." parts, no trailing "/").
std::string name(std::string_view prefix, const std::filesystem::path& folder);
// The prefix and 32 hex digits from the system's random source: a name nobody can take before its
// maker binds it. Throws when the random source fails.
std::string freshName(std::string_view prefix);

// The abstract address of a name (at most 106 bytes); bind and connect pass `length`.
struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};
Address address(std::string_view name);

// Who runs the process at the other end of a connected socket, as the kernel recorded it.
std::optional<ucred> peerCredentials(int socket);
// Whether the process at the other end of a connected socket runs as this process's effective user.
bool peerIsThisUser(int socket);

// A non-blocking connection to the name's holder, whoever it is; invalid when nobody listens there
// or its backlog is full.
CorvaneProcessRunner::UniqueFd connect(std::string_view name);
// The same, made only when the holder is of this user; invalid otherwise.
CorvaneProcessRunner::UniqueFd connectToThisUser(std::string_view name);

}  // namespace ZozoridOziza::AbstractSocketPort
