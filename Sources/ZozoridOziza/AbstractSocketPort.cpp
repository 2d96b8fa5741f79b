/*
 * Makes names and addresses for abstract Unix sockets and connects to them as a client.
 * connectToThisUser builds on connect and then compares the user id the kernel reports for the
 * peer with its own. Socket failures come back as an invalid descriptor or an empty optional, not
 * as exceptions.
 */
#include "ZozoridOziza/AbstractSocketPort.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace ZozoridOziza::AbstractSocketPort {

std::string name(std::string_view prefix, const std::filesystem::path& folder) {
  // Purely textual, so "/run/a/./b/" and "/run/a/b" give one name, while a path through a symbolic
  // link gives a different name from its target. The loop keeps a lone "/".
  std::string path = folder.lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return std::string(prefix) +
         CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::viewOf(path)));
}

std::string freshName(std::string_view prefix) {
  return std::string(prefix) + CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::secureRandom(16));
}

Address address(std::string_view name) {
  Address made;
  made.address.sun_family = AF_UNIX;
  const std::size_t size = std::min(name.size(), sizeof(made.address.sun_path) - 1);
  made.address.sun_path[0] = '\0';
  std::memcpy(made.address.sun_path + 1, name.data(), size);
  // Abstract names are delimited by length, not by a zero byte, so passing the whole structure's
  // size would make the trailing zeros part of the name. A 5-byte name gives 2 + 1 + 5 = 8.
  made.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return made;
}

std::optional<ucred> peerCredentials(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
    return std::nullopt;
  }
  return credentials;
}

// A peer whose credentials cannot be read counts as another user.
bool peerIsThisUser(int socket) {
  const auto credentials = peerCredentials(socket);
  return credentials && credentials->uid == ::geteuid();
}

CorvaneProcessRunner::UniqueFd connect(std::string_view name) {
  CorvaneProcessRunner::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return socket;
  const Address holder = address(name);
  // A non-blocking connect to a Unix socket completes at once or fails (EAGAIN on a full backlog,
  // ECONNREFUSED when nobody listens); only a completed one names its holder.
  if (::connect(socket.get(), holder.get(), holder.length) != 0) return CorvaneProcessRunner::UniqueFd();
  return socket;
}

CorvaneProcessRunner::UniqueFd connectToThisUser(std::string_view name) {
  CorvaneProcessRunner::UniqueFd socket = connect(name);
  if (socket.valid() && !peerIsThisUser(socket.get())) return CorvaneProcessRunner::UniqueFd();
  return socket;
}

}  // namespace ZozoridOziza::AbstractSocketPort
