/*
 * Pushes one message into a running session over its Unix socket and decides from the evidence
 * what became of it. A push first notes the transcript's size and binds a reply socket, then
 * connects, checks the peer, sends the authentication line and, unless that is refused, the user
 * message. It then waits for either a status line on the reply socket or a new transcript record
 * that names the message, and both end as a JSON object with a "status" that is mapped to the
 * result. Failures before the user message goes out are rejections. From that send on, a failure
 * or a missing answer is indeterminate, because the session may already hold the message.
 */
#include "CorvaneProcessRunner/ClaudeUnixPeerPush.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "CorvaneProcessRunner/ClaudeVisibleReplyContext.hpp"
#include "CorvaneProcessRunner/OwnerFileChecks.hpp"
#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "DevavuzIdevadid/JSONFields.hpp"

namespace CorvaneProcessRunner {

namespace {

using DevavuzIdevadid::member;
using DevavuzIdevadid::textMemberEquals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view socketSuffix = ".sock";

// The non-empty pieces of the text between line feeds, in order.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  // When no line feed is left, `end` is the text's size and `begin` moves one past it, which ends
  // the loop. "a\n\nb" gives "a" (0 to 1), skips the empty piece at 2 and gives "b" (3 to 4). The
  // pieces are views, so the text must outlive them.
  while (begin <= text.size()) {
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    if (end > begin) pieces.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return pieces;
}

std::optional<std::string> compactLine(const nlohmann::ordered_json& object) {
  try {
    // Line feeds inside strings are escaped by the dump, so the one added here is the only raw one
    // and the reader can split on it. The ordered object keeps the members in the order they were
    // set.
    return object.dump() + "\n";
  } catch (const json::exception&) {
    // Text that is not UTF-8 has no JSON form.
    return std::nullopt;
  }
}

bool setTimeouts(int fd, milliseconds timeout) {
  // At least 1 ms, because a zero timeval means no timeout at all and the socket calls could then
  // block forever. 1500 ms becomes 1 second and 500000 microseconds.
  const auto count = std::max<milliseconds::rep>(timeout.count(), 1);
  timeval value{};
  value.tv_sec = static_cast<time_t>(count / 1000);
  value.tv_usec = static_cast<suseconds_t>((count % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

// The peer of a connected Unix socket is the expected process of this user.
bool peerIs(int fd, std::int32_t expectedPID) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel supplies these credentials, so they do not depend on anything the peer writes.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return false;
  }
  return credentials.pid == expectedPID && credentials.uid == ::geteuid();
}

std::optional<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un address{};
  // The path must be shorter than the address field: the copy below brings no terminating zero,
  // and the zeroed struct provides it only if a byte is left over.
  if (path.empty() || path.size() > ClaudeUnixPeerPush::maximumSocketPathBytes ||
      path.size() >= sizeof address.sun_path) {
    return std::nullopt;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Writes every byte; a write interrupted by a signal is repeated, any other failure (a closed peer
// included, which raises no signal) ends the send.
bool sendAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    // An expired send timeout also arrives here as a negative count. Some of the bytes may have
    // gone out by then, so false does not mean that the peer received nothing.
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// A line that could not be built counts as a failed send, with nothing written.
bool sendJSON(const std::optional<std::string>& line, int fd) { return line && sendAll(fd, *line); }

// The reply socket file this push bound, removed on every return. Only the very socket bound here
// is removed: whatever took its place meanwhile is left alone.
class ReplySocketFile {
 public:
  explicit ReplySocketFile(std::string path) : path_(std::move(path)) {}
  ReplySocketFile(const ReplySocketFile&) = delete;
  ReplySocketFile& operator=(const ReplySocketFile&) = delete;
  ~ReplySocketFile() {
    if (!bound_) return;
    const auto info = OwnerFileChecks::entryStatus(path_);
    // Device and inode together identify the file, so another socket bound at the same path in the
    // meantime does not match and stays.
    if (info && S_ISSOCK(info->st_mode) && info->st_dev == device_ && info->st_ino == inode_)
      ::unlink(path_.c_str());
  }

  // A socket of this user left at the path by an earlier push is removed; anything else stays and
  // makes the bind fail.
  void removeLeftover() const {
    const auto info = OwnerFileChecks::entryStatus(path_);
    if (info && S_ISSOCK(info->st_mode) && info->st_uid == ::geteuid()) ::unlink(path_.c_str());
  }

  bool bindAndListen(int fd) {
    const auto address = unixAddress(path_);
    if (!address) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
    // The identity is read through the path, since the descriptor of a Unix socket reports an
    // inode of its own and not that of the file.
    const auto info = OwnerFileChecks::entryStatus(path_);
    if (!info || !S_ISSOCK(info->st_mode)) return false;
    // Set before the mode change and the listen, so that the destructor removes the file even when
    // one of those fails.
    bound_ = true;
    device_ = info->st_dev;
    inode_ = info->st_ino;
    // The mode is narrowed before listening starts. Until then a connect is refused, so no
    // connection can be made under the wider mode. One waiting connection is enough, as only the
    // first is accepted.
    return ::chmod(path_.c_str(), 0600) == 0 && ::listen(fd, 1) == 0;
  }

 private:
  std::string path_;
  bool bound_ = false;
  // Device and inode mean something only while `bound_` is true.
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// The session's status line for the message among the received lines.
std::optional<json> findReceipt(std::string_view buffer, std::string_view messageID) {
  for (const std::string_view piece : lines(buffer)) {
    // Parsing without exceptions: a malformed or cut piece gives a discarded value and is skipped,
    // and the search goes on with the next line.
    json object = json::parse(piece, nullptr, false);
    if (object.is_discarded() || !object.is_object()) continue;
    if (textMemberEquals(object, "type", "control") &&
        textMemberEquals(object, "action", "peer_message_status") &&
        textMemberEquals(object, "orig_msg_id", messageID)) {
      return object;
    }
  }
  return std::nullopt;
}

// Reads the first connection's bytes up to the first line feed (or the cap, a close or a failed
// read) and finds the session's status line for the message among them.
std::optional<json> readReceipt(int connection, std::string_view messageID, milliseconds receiptIO) {
  if (!setTimeouts(connection, receiptIO)) return std::nullopt;
  std::string buffer;
  char chunk[ClaudeUnixPeerPush::receiptReadBytes];
  // Reading stops at the first line feed, so a status line behind another line is found only if it
  // came in the same chunk. The cap is tested before each read, so the buffer can pass it by less
  // than one chunk. A line that ends with a close instead of a line feed is still examined.
  while (buffer.find('\n') == std::string::npos && buffer.size() < ClaudeUnixPeerPush::receiptBufferCap) {
    const ssize_t count = ::recv(connection, chunk, sizeof chunk, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(count));
  }
  return findReceipt(buffer, messageID);
}

// Waits for the session's receipt on the reply socket; while no connection is pending the transcript
// may prove delivery instead. Only the first connection is ever accepted.
std::optional<json> receipt(int listener, std::string_view messageID, std::int32_t expectedPID,
                            const std::optional<TranscriptProbe>& transcript, std::string_view sessionID,
                            std::int32_t timeoutMilliseconds, const ClaudeUnixPeerPush::Settings& settings) {
  // A steady clock keeps the wait independent of changes to the system time. With a wait of 0 the
  // loop does not run, and the single transcript check after it decides.
  const auto deadline = Clock::now() + milliseconds(std::max(timeoutMilliseconds, 0));
  const auto proven = [&] {
    // This process sent the message, so the transcript must name its own process id as the peer.
    return transcript && transcript->provesDelivery(sessionID, messageID, ::getpid());
  };
  // Has the shape of the session's own status line, so `mapReceipt` handles both kinds of proof
  // alike.
  const json delivered = {{"status", "delivered"}};
  bool pending = false;
  while (Clock::now() < deadline) {
    // Rounded up, since 0.4 ms cut down to 0 would make the poll return at once and the loop spin
    // until the deadline. With a slice of 50 ms, 120 ms remaining polls for 50 and 30 ms remaining
    // polls for 30. The lower bound covers a deadline that passes between the loop test and this
    // line.
    const auto remaining = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    pollfd wanted{listener, POLLIN, 0};
    const int ready = ::poll(
        &wanted, 1, static_cast<int>(std::clamp(remaining, milliseconds(0), settings.pollSlice).count()));
    // An interrupted poll goes back to the loop test, so signals cannot stretch the wait past the
    // deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && (wanted.revents & POLLIN) != 0) {
      pending = true;
      break;
    }
    if (proven()) return delivered;
  }
  if (!pending) {
    if (proven()) return delivered;
    return std::nullopt;
  }
  // From here on only this connection counts and the transcript is not consulted again. If it
  // comes from another process or carries no matching line, the answer is none.
  UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection.valid()) return std::nullopt;
  // A receipt counts only from the session's own process.
  if (!peerIs(connection.get(), expectedPID)) return std::nullopt;
  return readReceipt(connection.get(), messageID, settings.receiptIO);
}

ClaudePeerPushResult mapReceipt(const json& receipt) {
  // A status that is missing or not text becomes the empty string, matches no case below and ends
  // as unknown.
  const json* statusValue = member(receipt, "status");
  const std::string status =
      statusValue != nullptr && statusValue->is_string() ? statusValue->get<std::string>() : std::string();
  if (status == "delivered") return ClaudePeerPushResult::accepted();
  if (status == "held") {
    const json* reason = member(receipt, "reason");
    return ClaudePeerPushResult::held(reason != nullptr && reason->is_string()
                                          ? reason->get<std::string>()
                                          : std::string("session policy"));
  }
  // The status word goes into the reason as it stands: "expired" gives "session expired the
  // message".
  if (status == "denied" || status == "expired" || status == "refused" || status == "dropped") {
    return ClaudePeerPushResult::rejected("session " + status + " the message");
  }
  return ClaudePeerPushResult::indeterminate("Claude returned an unknown receipt status");
}

std::string tokenWithoutHyphens() {
  std::string token = DevavuzIdevadid::UUID::random().lowercaseString();
  // The 36 characters of a UUID less its four hyphens leave the 32 hexadecimal characters that
  // `replySocketPath` expects.
  std::erase(token, '-');
  return token;
}

}  // namespace

const char* ClaudePeerPushResult::caseName() const {
  switch (kind) {
    case Case::held:
      return "held";
    case Case::rejected:
      return "rejected";
    case Case::indeterminate:
      return "indeterminate";
    case Case::accepted:
      return "accepted";
  }
  // Reached only by a value outside the enumeration, which is reported like the default case.
  return "indeterminate";
}

std::optional<TranscriptProbe> TranscriptProbe::make(std::string_view sessionID,
                                                     const std::filesystem::path& registryURL) {
  std::filesystem::path registry = registryURL;
  // "/h/reg/" has an empty last component, and its parent is "/h/reg". Without this step the
  // search would go below "/h/reg/projects" instead of "/h/projects".
  if (!registry.has_filename()) registry = registry.parent_path();  // a trailing separator
  const auto found = ClaudeVisibleReplyContext::transcriptURL(sessionID, registry.parent_path() / "projects");
  if (!found) return std::nullopt;
  // The first entry of that name decides; a doubtful one is not passed over for another.
  const auto info = OwnerFileChecks::entryStatus(*found);
  if (!info || !OwnerFileChecks::ownerPrivateRegular(*info)) return std::nullopt;
  // The current size becomes the offset, so records already in the file are not examined as proof.
  // When no probe can be made, only a receipt can confirm the push.
  return TranscriptProbe{*found, static_cast<std::int64_t>(info->st_size)};
}

bool TranscriptProbe::provesDelivery(std::string_view sessionID, std::string_view messageID,
                                     std::int32_t senderPID) const {
  // A link as the last component is refused, and the non-blocking open cannot hang on a pipe put
  // in the transcript's place. The checks below use the open descriptor, so they apply to the very
  // file that is read.
  UniqueFd fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !OwnerFileChecks::ownerPrivateRegular(info)) return false;
  const std::int64_t available = static_cast<std::int64_t>(info.st_size) - offset;
  // The file has not grown since the probe was made, or has become shorter.
  if (available < 1) return false;
  // Each check starts again at the same offset, so a line only half written now is read whole at a
  // later one. With an offset of 5000 and a size of 5300, 300 bytes are read. A record that ends
  // beyond the examined maximum is not seen.
  std::string bytes(static_cast<std::size_t>(std::min(available, maximumExaminedBytes)), '\0');
  ssize_t count = -1;
  do {
    count = ::pread(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
  } while (count < 0 && errno == EINTR);
  if (count < 1) return false;
  bytes.resize(static_cast<std::size_t>(count));
  return linesProveDelivery(bytes, sessionID, messageID, senderPID);
}

bool TranscriptProbe::linesProveDelivery(std::string_view bytes, std::string_view sessionID,
                                         std::string_view messageID, std::int32_t senderPID) {
  for (const std::string_view piece : lines(bytes)) {
    // A line cut off at the read limit does not parse and so proves nothing.
    const json record = json::parse(piece, nullptr, false);
    if (record.is_discarded() || !record.is_object()) continue;
    if (!textMemberEquals(record, "type", "user") || !textMemberEquals(record, "sessionId", sessionID))
      continue;
    const json* origin = member(record, "origin");
    if (origin == nullptr || !origin->is_object() || !textMemberEquals(*origin, "kind", "peer") ||
        !textMemberEquals(*origin, "msg_id", messageID)) {
      continue;
    }
    const json* peer = member(*origin, "verifiedPeerPid");
    const auto peerPID = peer != nullptr ? DevavuzIdevadid::truncatedInt32(*peer) : std::nullopt;
    // The sender must match as well: a record of the same message id from another process is no
    // proof for this push.
    if (peerPID && *peerPID == senderPID) return true;
  }
  return false;
}

std::optional<ClaudePeerPushResult> ClaudeUnixPeerPush::receiptOutcome(std::string_view received,
                                                                     std::string_view messageID) {
  // Uses the same search and mapping as `deliver`, but on bytes the caller already has, so no
  // socket is needed.
  const auto found = findReceipt(received, messageID);
  if (!found) return std::nullopt;
  return mapReceipt(*found);
}

std::filesystem::path ClaudeUnixPeerPush::replySocketURL(const std::filesystem::path& sessionSocket) {
  return replySocketPath(sessionSocket, tokenWithoutHyphens());
}

std::filesystem::path ClaudeUnixPeerPush::replySocketPath(const std::filesystem::path& sessionSocket,
                                                          std::string_view token) {
  std::string base = sessionSocket.string();
  // "/r/s.sock" with a token starting "0123456789" gives "/r/s-01234567.sock". A session path
  // without the suffix is used whole as the base.
  if (base.ends_with(socketSuffix)) base.resize(base.size() - socketSuffix.size());
  std::string candidate =
      base + "-" + std::string(token.substr(0, minimumReplyTokenCharacters)) + std::string(socketSuffix);
  // The short form adds nine characters to a session path that ends in the suffix, so 94 bytes
  // still fit at 103 and 95 do not.
  if (candidate.size() <= maximumSocketPathBytes) return candidate;
  const std::filesystem::path directory = sessionSocket.parent_path();
  // Measured with the separator and suffix included, so `room` is what remains for token
  // characters. A directory of 75 bytes uses 81 and leaves 22. One of 95 uses 101 and leaves 2,
  // which is raised to 8 and gives a path of 109 bytes.
  const std::size_t used = (directory / std::string(socketSuffix)).string().size();
  // The comparison keeps the unsigned subtraction from wrapping round to a huge room when the
  // directory alone is too long.
  const std::size_t room = used < maximumSocketPathBytes ? maximumSocketPathBytes - used : 0;
  // Never fewer than the minimum: such a path is then too long and the push refuses it.
  const std::size_t count = std::min(token.size(), std::max(room, minimumReplyTokenCharacters));
  return directory / (std::string(token.substr(0, count)) + std::string(socketSuffix));
}

std::optional<std::string> ClaudeUnixPeerPush::authenticationLine(std::string_view token) {
  nlohmann::ordered_json line;
  line["type"] = "auth";
  line["token"] = std::string(token);
  return compactLine(line);
}

std::optional<std::string> ClaudeUnixPeerPush::userMessageLine(std::string_view sessionID,
                                                               std::string_view prompt,
                                                               const std::filesystem::path& replySocket,
                                                               std::string_view messageID,
                                                               std::string_view lineUUID) {
  nlohmann::ordered_json message;
  message["role"] = "user";
  message["content"] = std::string(prompt);
  nlohmann::ordered_json line;
  line["type"] = "user";
  line["message"] = std::move(message);
  line["session_id"] = std::string(sessionID);
  line["priority"] = "zedi";
  // The reply socket's path reaches the session through this field. `ClaudeVisibleReplyContext`
  // accepts a peer's message id only if the recorded origin has a "from" with the "uds:" prefix.
  line["from"] = "uds:" + replySocket.string();
  // Both the receipt and the transcript record are matched on this id, so it must be exactly the
  // text that `deliver` waits for.
  line["msg_id"] = std::string(messageID);
  line["uuid"] = std::string(lineUUID);
  return compactLine(line);
}

ClaudePeerPushResult ClaudeUnixPeerPush::deliver(std::string_view sessionID, std::int32_t sessionPID,
                                                 const std::filesystem::path& socketURL,
                                                 const std::filesystem::path& peerRegistryURL,
                                                 std::string_view token,
                                                 const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                                 std::int32_t receiptTimeoutMilliseconds) {
  // Passes on to the overload below with the default waits and a random reply token.
  return deliver(sessionID, sessionPID, socketURL, peerRegistryURL, token, request,
                 receiptTimeoutMilliseconds, Settings{});
}

ClaudePeerPushResult ClaudeUnixPeerPush::deliver(std::string_view sessionID, std::int32_t sessionPID,
                                                 const std::filesystem::path& socketURL,
                                                 const std::filesystem::path& peerRegistryURL,
                                                 std::string_view token,
                                                 const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                                 std::int32_t receiptTimeoutMilliseconds,
                                                 const Settings& settings) {
  std::filesystem::path replyPath;
  std::string messageID;
  try {
    replyPath =
        settings.replyToken ? replySocketPath(socketURL, *settings.replyToken) : replySocketURL(socketURL);
    // Lowercase, because the id is compared as text and `ClaudeVisibleReplyContext` takes only the
    // canonical lowercase form.
    messageID = request.stableMessageID.lowercaseString();
  } catch (const std::exception&) {
    // The random source failed: nothing exists yet.
    return ClaudePeerPushResult::rejected("could not create receipt socket");
  }
  // Taken before anything is sent, so every line written for this message lies after the offset.
  const auto transcript = TranscriptProbe::make(sessionID, peerRegistryURL);

  const std::string reply = replyPath.string();
  const std::string session = socketURL.string();
  // Both lengths are checked before any file is created or removed.
  if (reply.size() > maximumSocketPathBytes)
    return ClaudePeerPushResult::rejected("reply socket path is too long");
  if (session.size() > maximumSocketPathBytes)
    return ClaudePeerPushResult::rejected("session socket path is too long");

  ReplySocketFile replyFile(reply);
  // Must come before the bind, which fails on a path that already exists. The reply socket listens
  // before the session is contacted, so a receipt sent straight after the message finds it open.
  replyFile.removeLeftover();
  // Declared after the file so that the socket is closed before its file is removed.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return ClaudePeerPushResult::rejected("could not create receipt socket");
  if (!replyFile.bindAndListen(listener.get()))
    return ClaudePeerPushResult::rejected("could not prepare receipt socket");

  UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection.valid() || !setTimeouts(connection.get(), settings.sessionIO)) {
    return ClaudePeerPushResult::rejected("could not create session socket");
  }
  const auto sessionAddress = unixAddress(session);
  int connected = -1;
  if (sessionAddress) {
    connected = ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&*sessionAddress),
                          sizeof *sessionAddress);
  }
  // The peer is checked before the token is written, so the token goes only to the expected
  // process of this user.
  if (connected != 0 || !peerIs(connection.get(), sessionPID)) {
    return ClaudePeerPushResult::rejected("linked conversation socket is unavailable");
  }

  if (!sendJSON(authenticationLine(token), connection.get())) {
    return ClaudePeerPushResult::rejected("session authentication could not be sent");
  }
  // A session that refuses the token closes the connection at once; silence means it listens on.
  setTimeouts(connection.get(), settings.refusalWindow);
  char discarded = 0;
  // Only an orderly close returns 0. A timeout returns a negative count and the push goes on, so a
  // silent session costs the whole refusal window on each push. A byte that does arrive is dropped
  // and does not count as a refusal.
  if (::recv(connection.get(), &discarded, 1, 0) == 0) {
    return ClaudePeerPushResult::rejected("session authentication was rejected");
  }
  // Sending a long prompt may take longer than the short refusal window allows.
  setTimeouts(connection.get(), settings.sessionIO);

  std::optional<std::string> userLine;
  try {
    userLine = userMessageLine(sessionID, request.prompt, replyPath, messageID,
                               DevavuzIdevadid::UUID::random().lowercaseString());
  } catch (const std::exception&) {
    // Leaves no line to send, so a failure to build it is reported in the same way as a broken
    // send.
    userLine.reset();
  }
  // Part or all of the line may have reached the session before the failure, so this is not
  // reported as a rejection.
  if (!sendJSON(userLine, connection.get()))
    return ClaudePeerPushResult::indeterminate("session send was interrupted");
  // The session reads up to the end of input; the connection stays open until the wait is over.
  ::shutdown(connection.get(), SHUT_WR);

  const auto answer = receipt(listener.get(), messageID, sessionPID, transcript, sessionID,
                              receiptTimeoutMilliseconds, settings);
  // No answer covers an expired wait, a connection from another process and a receipt that names
  // no such message. None of them shows that the session did not get it.
  if (!answer) return ClaudePeerPushResult::indeterminate("Claude did not confirm receipt");
  return mapReceipt(*answer);
}

}  // namespace CorvaneProcessRunner
