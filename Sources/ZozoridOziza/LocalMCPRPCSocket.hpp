#pragma once

// The owner-only discipline of the rpc directory, the node socket and the ready record, and the
// length-prefixed frames: stateless helpers shared by the node's server and the proxy. No helper
// logs; the server and the proxy decide what to report.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ZozoridOziza/LocalMCPRPCRecords.hpp"

namespace ZozoridOziza {

namespace LocalMCPRPCSocket {

inline constexpr std::string_view socketFileName = "node.sock";
inline constexpr std::string_view readyFileName = "node-ready.json";
inline constexpr std::string_view readyTemporaryPrefix = ".ready-";
// The path and its terminating zero must fit the 104-byte path field the format was made for.
inline constexpr std::size_t maximumSocketPathBytes = 103;
inline constexpr std::size_t maximumFrameBytes = 1'048'576;
inline constexpr std::int64_t maximumPrivateFileBytes = 65'536;

// Creates the rpc directory (0700, with any missing parents) or tightens an existing one to 0700.
// Refused with LocalMCPRPCError::unavailable, and left as it is, when the path is a symbolic link,
// not a directory or not the effective user's; a failed creation raises DevavuzIdevadid::POSIXError
// with mkdir's error number.
void prepareRoot(const std::filesystem::path& root);

// The client's look at the node's rpc directory, which it never changes (it may be read-only to it,
// as in a sandbox): unavailable unless the path is a directory of the effective user, not a link,
// without group or other permission bits. A missing directory is no node's and is not created.
void checkRoot(const std::filesystem::path& root);

// "node.sock" in the directory when its path is longer than 103 bytes, where no node can ever
// listen; none when it fits.
std::optional<std::filesystem::path> overlongSocketPath(const std::filesystem::path& root);
// "node.sock" in the prepared directory; unavailable when the path is longer than 103 bytes.
std::filesystem::path socketURL(const std::filesystem::path& root);
// The same in the checked directory (`checkRoot`), for a client.
std::filesystem::path checkedSocketURL(const std::filesystem::path& root);

// A zero-filled AF_UNIX address holding the path and a zero byte. Bind and connect pass its full size.
sockaddr_un unixAddress(std::string_view path);

// Receive and send time-outs of the socket (results ignored). A negative, non-finite or huge value
// leaves the socket as it is. Writes never raise SIGPIPE: every send passes MSG_NOSIGNAL.
void setTimeout(int socket, double seconds);

// The peer's process id (SO_PEERCRED); none unless it is at least 2 and the peer runs as this user.
std::optional<std::int32_t> peerPID(int socket);

// Whether the peer is a process of this user that the kernel hides from this one: it runs in a process
// namespace this process cannot see into, as a sandbox's own namespace keeps everything outside it.
bool peerOutOfSight(int socket);

// The executable of a process (/proc/<pid>/exe), invalid UTF-8 repaired; none when unreadable.
std::optional<std::string> processPath(std::int32_t pid);

// Sends every byte (EINTR repeated); unavailable on any failure or a send of nothing.
void writeSocket(std::string_view bytes, int socket);
// Fills the buffer; timedOut when the receive time-out passes, unavailable on a failure or when the
// peer closes first.
void readSocket(std::span<std::uint8_t> buffer, int socket);

// Waits, up to the receive time-out, for the first byte of the peer's reply and leaves it to be read:
// true once it is there, false when the peer closed the connection before it (an end of file, or the
// reset of a connection it closed with bytes of this side unread). timedOut when the time-out passes,
// unavailable on another failure. `reset`, when given, says whether a close was the reset, which tells
// that the peer closed with bytes of this side unread.
bool awaitReply(int socket, bool* reset = nullptr);
// Whether the peer has closed the connection leaving nothing to read, without waiting.
bool closedByPeer(int socket);

// A 4-byte big-endian length and the body; a body over 1 MiB is malformed before anything is sent.
void sendFrame(std::string_view body, int socket);
// One frame's body; a length of 0 or over 1 MiB is malformed after the 4 length bytes.
std::string receiveFrame(int socket);

// Replaces "node-ready.json" with this process's id and start time: a fresh exclusive 0600 temporary
// file, written, flushed, renamed over the record. Unavailable on any failure; the temporary file
// never stays behind.
void writeReady(const std::filesystem::path& root);

// The bytes of an owner-only regular file of at most 64 KiB, opened without following a link.
// Malformed on anything else (a missing file too).
std::string readPrivate(const std::filesystem::path& file);

// The process run the ready record names; none when the record is missing, unsafe, undecodable, of
// another version, names a pid below 2 or microseconds past 999,999.
std::optional<LocalMCPProcessIdentity> expectedIdentity(const std::filesystem::path& root);

}  // namespace LocalMCPRPCSocket

namespace LocalMCPNodeReadiness {

// Whether a live node owns the rpc directory, without connecting: the ready record names a running
// process that started at the recorded time, and "node.sock" is an owner-only socket of this user.
bool isLive(const std::filesystem::path& root);

}  // namespace LocalMCPNodeReadiness

}  // namespace ZozoridOziza
