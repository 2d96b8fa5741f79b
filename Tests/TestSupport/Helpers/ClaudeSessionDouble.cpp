// A double of an open Claude Code session, run by the tests as a process of its own: it listens
// on a messaging socket, optionally writes its registry record and peer key file like Claude Code
// does, reads the authentication and user lines of each push, and answers in the way the test asks
// (a receipt on the push's reply socket, a transcript record, silence, a refusal, ...).
//
// Arguments (name value pairs): --socket PATH (required), --session-id ID, --token HEX,
// --behaviour NAME, --status TEXT ("none" leaves it out), --reason TEXT, --transcript PATH,
// --received PATH, --register HOME (writes "<HOME>/.claude/sessions/<pid>.json" and the key file),
// --delay-ms N (waits that long after the push ends before it answers, as a session on a busy
// machine does).
// Prints "ready <pid>" once listening and "handled" after each connection; ends, removing what it
// wrote, when its standard input closes.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include "DevavuzIdevadid/Digest.hpp"

namespace {

std::map<std::string, std::string> options;

std::string option(const std::string& name, const std::string& fallback = "") {
  const auto found = options.find(name);
  return found == options.end() ? fallback : found->second;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "claude session double: %s (%s)\n", what.c_str(), std::strerror(errno));
  std::_Exit(2);
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) fail("socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

void writePrivateFile(const std::filesystem::path& path, const std::string& content) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), 0600);
}

void appendLine(const std::filesystem::path& path, const nlohmann::json& record) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << record.dump() << '\n';
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = addressOf(path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("connect to the reply socket");
  }
  return fd;
}

void awaitClose(int fd) {
  char buffer[256];
  while (true) {
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count > 0 || (count < 0 && errno == EINTR)) continue;
    return;
  }
}

nlohmann::json receiptFor(const std::string& messageID) {
  nlohmann::json receipt = {
      {"type", "control"}, {"action", "peer_message_status"}, {"orig_msg_id", messageID}};
  const std::string status = option("--status", "delivered");
  if (status != "none") receipt["status"] = status;
  if (options.contains("--reason")) receipt["reason"] = option("--reason");
  return receipt;
}

nlohmann::json transcriptRecord(const std::string& messageID, std::int32_t peerPID, const std::string& from,
                                const std::string& kind = "peer") {
  return {{"type", "user"},
          {"sessionId", option("--session-id")},
          {"message", {{"role", "user"}, {"content", "pushed"}}},
          {"origin", {{"kind", kind}, {"msg_id", messageID}, {"verifiedPeerPid", peerPID}, {"from", from}}}};
}

void handle(int connection) {
  std::string received;
  char buffer[4096];
  const std::string behaviour = option("--behaviour", "receipt");
  // The authentication line first; a refusing session closes right after it.
  while (received.find('\n') == std::string::npos) {
    const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  if (behaviour == "refuse") {
    writePrivateFile(option("--received"), received);
    ::close(connection);
    return;
  }
  while (true) {
    const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  if (options.contains("--received")) writePrivateFile(option("--received"), received);

  ucred pusher{};
  socklen_t length = sizeof pusher;
  ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &pusher, &length);
  const auto userLine = received.substr(received.find('\n') + 1);
  const auto user = nlohmann::json::parse(userLine, nullptr, false);
  if (user.is_discarded() || !user.is_object()) {
    ::close(connection);
    return;
  }
  const std::string from = user.value("from", "");
  const std::string replySocket = from.starts_with("uds:") ? from.substr(4) : std::string();
  const std::string messageID = user.value("msg_id", "");
  const std::filesystem::path transcript = option("--transcript");
  if (options.contains("--delay-ms")) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(option("--delay-ms"))));

  if (behaviour == "receipt" || behaviour == "receipt-wrong-id") {
    const int reply = connectTo(replySocket);
    const std::string id = behaviour == "receipt" ? messageID : "00000000-0000-4000-8000-000000000000";
    writeAll(reply, receiptFor(id).dump() + "\n");
    ::close(reply);
  } else if (behaviour == "receipt-after-noise") {
    // Other lines before the receipt, all in one write, and a line after it that must not matter.
    nlohmann::json other = receiptFor("00000000-0000-4000-8000-000000000000");
    other["status"] = "denied";
    const int reply = connectTo(replySocket);
    writeAll(reply, "not json\n\n[1,2]\n" + other.dump() + "\n" + receiptFor(messageID).dump() + "\n" +
                        "{\"type\":\"control\"}\n");
    ::close(reply);
  } else if (behaviour == "receipt-split") {
    // Far more than one read of the receiver, written in small pieces.
    nlohmann::json receipt = receiptFor(messageID);
    receipt["padding"] = std::string(10000, 'x');
    const std::string line = receipt.dump() + "\n";
    const int reply = connectTo(replySocket);
    for (std::size_t at = 0; at < line.size(); at += 997)
      writeAll(reply, std::string_view(line).substr(at, 997));
    ::close(reply);
  } else if (behaviour == "transcript") {
    appendLine(transcript, transcriptRecord(messageID, pusher.pid, from));
  } else if (behaviour == "transcript-unproven") {
    // Records of the message that do not prove it: another sender, another kind of origin.
    appendLine(transcript, transcriptRecord(messageID, ::getpid(), from));
    appendLine(transcript, transcriptRecord(messageID, pusher.pid, from, "human"));
  } else if (behaviour == "foreign") {
    // Another process answers on the reply socket; the session writes its proof only after the
    // pusher has closed that connection.
    const pid_t child = ::fork();
    if (child == 0) {
      const int reply = connectTo(replySocket);
      writeAll(reply, receiptFor(messageID).dump() + "\n");
      awaitClose(reply);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    appendLine(transcript, transcriptRecord(messageID, pusher.pid, from));
  }
  // "silent": nothing at all.
  ::close(connection);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  const std::string socketPath = option("--socket");
  ::unlink(socketPath.c_str());  // the socket of an earlier session that was killed
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = addressOf(socketPath);
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener, 8) != 0) {
    fail("listen on " + socketPath);
  }
  struct stat bound {};
  ::lstat(socketPath.c_str(), &bound);

  std::filesystem::path record;
  std::filesystem::path key;
  if (options.contains("--register")) {
    const std::filesystem::path registry =
        std::filesystem::path(option("--register")) / ".claude" / "sessions";
    const auto ticks = CorvaneProcessRunner::RunningProcessStartIdentity::startTicks(::getpid());
    const nlohmann::json body = {{"pid", ::getpid()},
                                 {"sessionId", option("--session-id")},
                                 {"cwd", "/home/ana/proyecto"},
                                 {"name", "Sesion de prueba"},
                                 {"kind", "interactive"},
                                 {"messagingSocketPath", socketPath},
                                 {"procStart", std::to_string(ticks.value_or(0))},
                                 {"status", "idle"}};
    record = registry / (std::to_string(::getpid()) + ".json");
    key = registry / (std::to_string(::getpid()) + "." + DevavuzIdevadid::sha256Hex(socketPath) + ".key");
    writePrivateFile(key, nlohmann::json({{"peerToken", option("--token")}, {"pid", ::getpid()}}).dump());
    writePrivateFile(record, body.dump());
  }
  std::printf("ready %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);

  while (true) {
    pollfd wanted[2] = {{0, POLLIN, 0}, {listener, POLLIN, 0}};
    if (::poll(wanted, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (wanted[0].revents != 0) break;  // the test closed our input: the session ends
    if ((wanted[1].revents & POLLIN) != 0) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      handle(connection);
      std::printf("handled\n");
      std::fflush(stdout);
    }
  }
  // Only our own socket: a session started after us may have taken the path over.
  struct stat now {};
  if (::lstat(socketPath.c_str(), &now) == 0 && now.st_ino == bound.st_ino && now.st_dev == bound.st_dev) {
    ::unlink(socketPath.c_str());
  }
  if (!record.empty()) {
    ::unlink(record.c_str());
    ::unlink(key.c_str());
  }
  return 0;
}
