#include "RadedazAvu/CodexControlSocketClient.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "CorvaneProcessRunner/UniqueFd.hpp"

namespace RadedazAvu {

namespace {

using json = nlohmann::json;
using CorvaneProcessRunner::UniqueFd;
using ControlClock = std::chrono::steady_clock;

constexpr int statusRequestID = 2;
constexpr int readRequestID = 3;
// The daemon announces 16 MiB as its largest unfragmented message; its answers are far smaller.
constexpr std::size_t largestControlMessage = 16 * 1024 * 1024;
constexpr std::size_t largestUpgradeAnswer = 16 * 1024;

// The bytes received from the daemon so far, and the way to more of them and back.
class ControlStream {
 public:
  virtual ~ControlStream() = default;

  virtual bool send(std::string_view bytes) = 0;
  // Bytes into `buffer()` until it holds at least `count`.
  virtual bool fill(std::size_t count) = 0;

  std::string take(std::size_t count) {
    std::string taken = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return taken;
  }

  std::string& buffer() { return buffer_; }

 protected:
  std::string buffer_;
};

// Sets the socket's time-out for the option (SO_SNDTIMEO or SO_RCVTIMEO) to the time left; false
// once none is left.
bool armSocketTimeout(int socket, int option, ControlClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - ControlClock::now());
  if (left.count() <= 0) return false;
  timeval limit{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  return ::setsockopt(socket, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

// A connection whose every read and write ends by the deadline of the whole question.
class ControlConnection final : public ControlStream {
 public:
  ControlConnection(UniqueFd socket, ControlClock::time_point deadline)
      : socket_(std::move(socket)), deadline_(deadline) {}

  bool send(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (!armTimeout(SO_SNDTIMEO)) return false;
      const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  bool fill(std::size_t count) override {
    char chunk[8192];
    while (buffer_.size() < count) {
      if (!armTimeout(SO_RCVTIMEO)) return false;
      const ssize_t received = ::recv(socket_.get(), chunk, sizeof chunk, 0);
      if (received < 0 && errno == EINTR) continue;
      if (received <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(received));
    }
    return true;
  }

  void setDeadline(ControlClock::time_point deadline) { deadline_ = deadline; }
  // Ends every wait on the connection now, from any thread: the daemon is gone to it.
  void shutDown() { ::shutdown(socket_.get(), SHUT_RDWR); }

 private:
  bool armTimeout(int option) { return armSocketTimeout(socket_.get(), option, deadline_); }

  UniqueFd socket_;
  ControlClock::time_point deadline_;
};

// Bytes received before, all of them at once; what the reader sends back goes nowhere.
class ReceivedBytes final : public ControlStream {
 public:
  explicit ReceivedBytes(std::string_view bytes) { buffer_.assign(bytes); }

  bool send(std::string_view) override { return true; }
  bool fill(std::size_t count) override { return buffer_.size() >= count; }
};

std::string base64Of(const unsigned char* bytes, std::size_t count) {
  std::string text(4 * ((count + 2) / 3) + 1, '\0');
  const int written = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(count));
  text.resize(static_cast<std::size_t>(std::max(written, 0)));
  return text;
}

// The upgrade's proof that the peer speaks WebSocket (RFC 6455, 4.2.2).
std::string expectedAccept(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (::EVP_Digest(joined.data(), joined.size(), digest, &length, ::EVP_sha1(), nullptr) != 1) return {};
  return base64Of(digest, length);
}

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
  return text;
}

bool upgradeAccepted(std::string_view head, const std::string& key) {
  if (head.rfind("HTTP/1.1 101", 0) != 0) return false;
  const std::string wanted = expectedAccept(key);
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", start + 2);
    const std::string_view line = head.substr(start + 2, end == std::string_view::npos ? end : end - start - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        lowerCased(std::string(line.substr(0, colon))) == "sec-websocket-accept") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return !wanted.empty() && value == wanted;
    }
    start = end;
  }
  return false;
}

// A client's frame is always masked (RFC 6455, 5.3).
std::string maskedFrame(unsigned char opcode, std::string_view payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const std::size_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF);
  }
  std::array<unsigned char, 4> mask{};
  if (::RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) return {};
  frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  for (std::size_t index = 0; index < size; ++index) {
    frame += static_cast<char>(static_cast<unsigned char>(payload[index]) ^ mask[index % 4]);
  }
  return frame;
}

// The next whole text message; pings are answered on the way. None at a close, a failure or the
// deadline.
std::optional<std::string> nextTextMessage(ControlStream& connection) {
  std::string message;
  bool inMessage = false;
  while (true) {
    if (!connection.fill(2)) return std::nullopt;
    const auto first = static_cast<unsigned char>(connection.buffer()[0]);
    const auto second = static_cast<unsigned char>(connection.buffer()[1]);
    const bool final = (first & 0x80) != 0;
    const unsigned char opcode = first & 0x0F;
    const bool masked = (second & 0x80) != 0;
    std::size_t header = 2;
    std::uint64_t size = second & 0x7F;
    if (size >= 126) {
      const std::size_t extra = size == 126 ? 2 : 8;
      if (!connection.fill(2 + extra)) return std::nullopt;
      size = 0;
      for (std::size_t index = 0; index < extra; ++index) {
        size = (size << 8) | static_cast<unsigned char>(connection.buffer()[2 + index]);
      }
      header += extra;
    }
    if (size > largestControlMessage || message.size() + size > largestControlMessage) return std::nullopt;
    const std::size_t maskSize = masked ? 4 : 0;
    if (!connection.fill(header + maskSize + size)) return std::nullopt;
    connection.take(header);
    const std::string mask = connection.take(maskSize);
    std::string payload = connection.take(static_cast<std::size_t>(size));
    for (std::size_t index = 0; masked && index < payload.size(); ++index) {
      payload[index] = static_cast<char>(payload[index] ^ mask[index % 4]);
    }
    if (opcode == 0x8) return std::nullopt;  // close
    if (opcode == 0x9) {                      // ping
      if (!connection.send(maskedFrame(0xA, payload))) return std::nullopt;
      continue;
    }
    if (opcode == 0xA) continue;  // pong
    if (opcode == 0x1 && !inMessage) {
      message = std::move(payload);
      inMessage = true;
    } else if (opcode == 0x0 && inMessage) {
      message += payload;
    } else {
      // A binary message, or a frame out of order: the daemon speaks JSON text only.
      return std::nullopt;
    }
    if (final) return message;
  }
}

// The member of an object, or null for anything else: the answers are read without trusting their shape.
const json& controlMember(const json& value, const char* name) {
  static const json absent;
  if (!value.is_object()) return absent;
  const auto found = value.find(name);
  return found == value.end() ? absent : *found;
}

// Whether the listener at the other end runs as `owner`, as the kernel tells it of a connected Unix
// socket (the credentials of the process that listened).
bool peerRunsAs(int socket, uid_t owner) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return false;
  }
  return credentials.uid == owner;
}

// By the deadline: a daemon that listens but does not accept (stopped, hung) leaves the connection
// in its backlog, and once that is full a connect without one waits for ever. None unless the
// listener runs as `owner`: nothing at all goes to anyone else's.
std::optional<UniqueFd> connectControlSocket(const std::filesystem::path& codexHome,
                                             ControlClock::time_point deadline, uid_t owner) {
  // The folder is opened first, so that the socket's name stays short whatever the home's path: a
  // Unix socket's address holds fewer than 108 bytes.
  UniqueFd folder(::open((codexHome / "app-server-control").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::nullopt;
  const std::string path = "/proc/self/fd/" + std::to_string(folder.get()) + "/app-server-control.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::nullopt;
  // A Unix socket's connect waits for room in the backlog as long as the send time-out allows.
  int connected = -1;
  do {
    if (!armSocketTimeout(socket.get(), SO_SNDTIMEO, deadline)) return std::nullopt;
    connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0 || !peerRunsAs(socket.get(), owner)) return std::nullopt;
  return socket;
}

// The upgrade's answer, which must accept the key.
bool upgradeAnswered(ControlStream& connection, const std::string& key) {
  std::size_t headEnd = std::string::npos;
  while ((headEnd = connection.buffer().find("\r\n\r\n")) == std::string::npos) {
    if (connection.buffer().size() > largestUpgradeAnswer || !connection.fill(connection.buffer().size() + 1)) {
      return false;
    }
  }
  return upgradeAccepted(connection.take(headEnd + 4), key);
}

// The HTTP upgrade to a WebSocket, answered as RFC 6455 asks.
bool upgraded(ControlStream& connection) {
  std::array<unsigned char, 16> nonce{};
  if (::RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return false;
  const std::string key = base64Of(nonce.data(), nonce.size());
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: " +
      key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return connection.send(upgrade) && upgradeAnswered(connection, key);
}

// The "id" of a request as JSON; null for a message that has none (a notification) or is no object.
json requestID(const std::string& message) {
  const json parsed = json::parse(message, nullptr, false);
  return parsed.is_object() ? controlMember(parsed, "id") : json();
}

// The text of the daemon's answer to the request with the id: the first message that carries the id
// and is not a request of the daemon's own (those name a "method"); notifications on the way are
// passed over. None when the connection ends, fails or runs out of time first.
std::optional<std::string> answerTo(ControlStream& connection, const json& id) {
  while (true) {
    auto message = nextTextMessage(connection);
    if (!message) return std::nullopt;
    const json parsed = json::parse(*message, nullptr, false);
    if (parsed.is_object() && !parsed.contains("method") && controlMember(parsed, "id") == id) return message;
  }
}

// The answers to the awaited ids, the first of each, once all came; none when the connection ends
// before them. Notifications and anything else on the way are read and let go: what one exchange
// keeps is bounded by its answers, however much the daemon sends meanwhile.
std::optional<std::vector<std::string>> messagesUpTo(ControlStream& connection, std::vector<int> awaited) {
  std::vector<std::string> received;
  while (!awaited.empty()) {
    auto message = nextTextMessage(connection);
    if (!message) return std::nullopt;
    const json parsed = json::parse(*message, nullptr, false);
    if (!parsed.is_object() || parsed.contains("method") || !parsed.contains("id") ||
        !parsed["id"].is_number_integer()) {
      continue;
    }
    const auto id = parsed["id"].get<std::int64_t>();
    if (std::erase_if(awaited, [&](int awaitedID) { return awaitedID == id; }) > 0) {
      received.push_back(std::move(*message));
    }
  }
  return received;
}

}  // namespace

std::vector<std::string> CodexControlSocketClient::requests(std::string_view threadID) {
  const std::string thread(threadID);
  return {
      json{{"id", 1},
           {"method", "initialize"},
           {"params",
            {{"capabilities", {{"experimentalApi", true}}},
             {"clientInfo", {{"name", "corvane-next"}, {"title", "Corvane Zedi"}, {"version", "1"}}}}}}
          .dump(),
      json{{"method", "initialized"}}.dump(),
      json{{"id", statusRequestID},
           {"method", "mcpServerStatus/list"},
           {"params", {{"detail", "toolsAndAuthOnly"}, {"threadId", thread}}}}
          .dump(),
      json{{"id", readRequestID}, {"method", "thread/read"}, {"params", {{"threadId", thread}}}}.dump(),
  };
}

std::optional<CodexDaemonThreadStatus> CodexControlSocketClient::statusFrom(const std::vector<std::string>& messages) {
  std::optional<json> listed;
  std::optional<json> read;
  for (const std::string& text : messages) {
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) continue;
    const auto id = message["id"].get<std::int64_t>();
    if (id == statusRequestID && !listed) listed = message;
    if (id == readRequestID && !read) read = message;
  }
  if (!listed || !read) return std::nullopt;
  CodexDaemonThreadStatus status;
  // A thread the daemon does not host is answered with an error: it names no terminal.
  const json& servers = controlMember(controlMember(*listed, "result"), "data");
  if (servers.is_array()) {
    status.namesNoTerminal = true;
    for (const json& server : servers) {
      if (controlMember(server, "name") != "codex_tui") continue;
      status.namesNoTerminal = false;
      const json& origin = controlMember(server, "httpOrigin");
      if (origin.is_string()) status.terminalOrigin = origin.get<std::string>();
      break;
    }
  }
  const json& thread = controlMember(controlMember(*read, "result"), "thread");
  status.personsThread = controlMember(thread, "threadSource") == "user";
  const json& state = controlMember(thread, "status");
  if (const json& created = controlMember(thread, "createdAt"); created.is_number_integer()) {
    status.createdAt = created.get<std::int64_t>();
  }
  if (const json& updated = controlMember(thread, "updatedAt"); updated.is_number_integer()) {
    status.updatedAt = updated.get<std::int64_t>();
  }
  const json& flags = controlMember(state, "activeFlags");
  status.idle = controlMember(state, "type") == "idle";
  status.active = controlMember(state, "type") == "active";
  status.waitingOnApproval = status.active && flags.is_array() &&
                             std::find(flags.begin(), flags.end(), json("waitingOnApproval")) != flags.end();
  return status;
}

std::optional<std::vector<std::string>> CodexControlSocketClient::exchange(const std::filesystem::path& codexHome,
                                                                          const std::vector<std::string>& messages,
                                                                          const std::vector<int>& awaited) const {
  const ControlClock::time_point deadline = ControlClock::now() + timeout_;
  auto socket = connectControlSocket(codexHome, deadline, owner_);
  if (!socket) return std::nullopt;
  ControlConnection connection(std::move(*socket), deadline);
  if (!upgraded(connection)) return std::nullopt;

  for (const std::string& request : messages) {
    const std::string frame = maskedFrame(0x1, request);
    if (frame.empty() || !connection.send(frame)) return std::nullopt;
  }
  return messagesUpTo(connection, awaited);
}

std::optional<CodexDaemonThreadStatus> CodexControlSocketClient::threadStatus(const std::filesystem::path& codexHome,
                                                                               std::string_view threadID) {
  const auto received = exchange(codexHome, requests(threadID), {statusRequestID, readRequestID});
  if (!received) return std::nullopt;
  return statusFrom(*received);
}

std::vector<std::string> CodexControlSocketClient::loadedRequests() {
  auto messages = requests("");
  messages.resize(2);  // "initialize" and "initialized"
  messages.push_back(json{{"id", statusRequestID}, {"method", "thread/loaded/list"}, {"params", json::object()}}.dump());
  return messages;
}

std::optional<std::vector<std::string>> CodexControlSocketClient::loadedFrom(const std::vector<std::string>& messages) {
  for (const std::string& text : messages) {
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object() || controlMember(message, "id") != statusRequestID) continue;
    const json& data = controlMember(controlMember(message, "result"), "data");
    // With no limit asked the daemon answers every loaded thread at once; a cursor to a further page
    // would leave some unseen, and an unseen one could be the thread that names the same terminal.
    if (!data.is_array() || !controlMember(controlMember(message, "result"), "nextCursor").is_null()) {
      return std::nullopt;
    }
    std::vector<std::string> threads;
    for (const json& thread : data) {
      if (!thread.is_string()) return std::nullopt;
      threads.push_back(thread.get<std::string>());
    }
    return threads;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> CodexControlSocketClient::loadedThreads(
    const std::filesystem::path& codexHome) {
  const auto received = exchange(codexHome, loadedRequests(), {statusRequestID});
  if (!received) return std::nullopt;
  return loadedFrom(*received);
}

std::vector<std::string> CodexControlSocketClient::approvalRequests(std::string_view threadID) {
  auto messages = requests(threadID);
  messages.resize(2);  // "initialize" and "initialized"
  messages.push_back(json{{"id", statusRequestID},
                          {"method", "thread/resume"},
                          {"params", {{"threadId", std::string(threadID)}}}}
                         .dump());
  messages.push_back(json{{"id", readRequestID}, {"method", "config/read"}, {"params", json::object()}}.dump());
  return messages;
}

std::optional<CodexThreadApprovals> CodexControlSocketClient::approvalsFrom(const std::vector<std::string>& messages) {
  std::optional<json> resumed;
  std::optional<json> configuration;
  for (const std::string& text : messages) {
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) continue;
    const auto id = message["id"].get<std::int64_t>();
    if (id == statusRequestID && !resumed) resumed = message;
    if (id == readRequestID && !configuration) configuration = message;
  }
  if (!resumed || !configuration || resumed->contains("error") || configuration->contains("error")) {
    return std::nullopt;
  }
  const json& resumeResult = controlMember(*resumed, "result");
  const json& config = controlMember(controlMember(*configuration, "result"), "config");
  if (!resumeResult.is_object() || !config.is_object()) return std::nullopt;
  CodexThreadApprovals approvals;
  if (const json& policy = controlMember(resumeResult, "approvalPolicy"); policy.is_string()) {
    approvals.approvalPolicy = policy.get<std::string>();
  }
  // The server as the person registered it ("codex mcp add corvane -- …").
  const json& server = controlMember(controlMember(config, "mcp_servers"), "corvane");
  const json& toolMode = controlMember(controlMember(controlMember(server, "tools"), "corvane.message.reply"),
                                       "approval_mode");
  const json& serverMode = controlMember(server, "default_tools_approval_mode");
  if (toolMode.is_string()) {
    approvals.replyApprovalMode = toolMode.get<std::string>();
  } else if (serverMode.is_string()) {
    approvals.replyApprovalMode = serverMode.get<std::string>();
  }
  return approvals;
}

std::optional<CodexThreadApprovals> CodexControlSocketClient::approvals(const std::filesystem::path& codexHome,
                                                                      std::string_view threadID) {
  const auto received = exchange(codexHome, approvalRequests(threadID), {statusRequestID, readRequestID});
  if (!received) return std::nullopt;
  return approvalsFrom(*received);
}

CodexDaemonRequest CodexControlSocketClient::request(const std::filesystem::path& codexHome,
                                                     const std::vector<std::string>& messages,
                                                     std::chrono::milliseconds limit, std::stop_token stop) {
  using Case = CodexDaemonRequest::Case;
  // Set once any byte of the request may have left: from then on, no answer is an unknown outcome.
  bool requestLeft = false;
  try {
    if (messages.size() < 2 || stop.stop_requested()) return {};
    const json initializeID = requestID(messages.front());
    const json id = requestID(messages.back());
    if (initializeID.is_null() || id.is_null()) return {};
    const ControlClock::time_point start = ControlClock::now();
    const ControlClock::time_point deadline = start + limit;
    // A daemon that is there answers in milliseconds; the rest of the limit is the request's own.
    const ControlClock::time_point reachBy = std::min(deadline, start + timeout_);
    auto socket = connectControlSocket(codexHome, reachBy, owner_);
    if (!socket) return {};
    ControlConnection connection(std::move(*socket), reachBy);
    // Declared after the connection, so that it is gone before the socket closes.
    std::stop_callback onStop(stop, [&connection] { connection.shutDown(); });
    if (!upgraded(connection)) return {};
    const std::string initialize = maskedFrame(0x1, messages.front());
    if (initialize.empty() || !connection.send(initialize)) return {};
    const auto initialized = answerTo(connection, initializeID);
    if (!initialized || json::parse(*initialized, nullptr, false).contains("error")) return {};
    for (std::size_t index = 1; index + 1 < messages.size(); ++index) {
      const std::string frame = maskedFrame(0x1, messages[index]);
      if (frame.empty() || !connection.send(frame)) return {};
    }
    const std::string frame = maskedFrame(0x1, messages.back());
    if (frame.empty() || stop.stop_requested()) return {};
    connection.setDeadline(deadline);
    requestLeft = true;
    if (!connection.send(frame)) return {Case::unknown, {}};
    auto answer = answerTo(connection, id);
    if (!answer) return {Case::unknown, {}};
    return {Case::answered, std::move(*answer)};
  } catch (...) {
    return {requestLeft ? Case::unknown : Case::notSent, {}};
  }
}

std::optional<CodexDaemonThreadStatus> CodexControlSocketClient::statusFromReceived(std::string_view received,
                                                                                     const std::string& key) {
  ReceivedBytes connection(received);
  if (!upgradeAnswered(connection, key)) return std::nullopt;
  const auto messages = messagesUpTo(connection, {statusRequestID, readRequestID});
  if (!messages) return std::nullopt;
  return statusFrom(*messages);
}

}  // namespace RadedazAvu
