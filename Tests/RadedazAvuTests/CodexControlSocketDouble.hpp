#pragma once

// A Codex app-server daemon's control socket in a test's Codex home, over a real Unix socket: it takes
// the WebSocket upgrade and answers the client's messages with what the test scripts, step by step, as
// the daemon would.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneProcessRunner/UniqueFd.hpp"

namespace RadedazAvu {

class CodexControlSocketDouble {
 public:
  enum class Upgrade { proper, wrongProof, refused };

  // Once the client's messages number `messages` in all, the daemon sends `frames` and calls `then`;
  // then it reads on, or, with `close`, closes the connection.
  struct Step {
    std::size_t messages = 0;
    std::vector<std::string> frames;
    bool close = false;
    std::function<void()> then;
  };

  // Reads `requests` messages, then sends `frames` and holds the connection open.
  CodexControlSocketDouble(const std::filesystem::path& codexHome, Upgrade upgrade,
                           std::vector<std::string> frames, std::size_t requests = 4)
      : CodexControlSocketDouble(codexHome, upgrade, std::vector<Step>{{requests, std::move(frames)}}) {}

  CodexControlSocketDouble(const std::filesystem::path& codexHome, Upgrade upgrade, std::vector<Step> steps)
      : upgrade_(upgrade), steps_(std::move(steps)) {
    std::filesystem::create_directories(codexHome / "app-server-control");
    // The socket itself lives elsewhere under a short name, as Codex keeps it in /tmp, and the home
    // holds a link to it.
    const std::filesystem::path socketPath = codexHome.parent_path() / "c.sock";
    std::filesystem::create_symlink(socketPath, codexHome / "app-server-control" / "app-server-control.sock");
    listener_ = CorvaneProcessRunner::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << socketPath;
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    server_ = std::thread([this] { serve(); });
  }
  ~CodexControlSocketDouble() { finish(); }

  // The client's text messages, unmasked, once the connection has ended (the client is done).
  std::vector<std::string> finish() {
    if (server_.joinable()) {
      ::shutdown(listener_.get(), SHUT_RDWR);
      server_.join();
    }
    return received_;
  }

  // An unmasked server frame.
  static std::string frame(unsigned char first, const std::string& payload) {
    std::string out(1, static_cast<char>(first));
    if (payload.size() < 126) {
      out += static_cast<char>(payload.size());
    } else {
      out += static_cast<char>(126);
      out += static_cast<char>(payload.size() >> 8);
      out += static_cast<char>(payload.size() & 0xFF);
    }
    return out + payload;
  }
  static std::string text(const std::string& payload) { return frame(0x81, payload); }

  // A listening socket bound right at the home's control path, which nothing accepts on: a daemon that
  // listens and never answers, or, once the descriptor is closed, the file a killed daemon leaves.
  static CorvaneProcessRunner::UniqueFd listenerAtControlPath(const std::filesystem::path& codexHome,
                                                              int backlog = 1) {
    std::filesystem::create_directories(codexHome / "app-server-control");
    const std::string path = (codexHome / "app-server-control" / "app-server-control.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path) << path;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    CorvaneProcessRunner::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(listener.get(), backlog), 0);
    return listener;
  }

 private:
  void serve() {
    CorvaneProcessRunner::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) return;
    std::string in;
    char chunk[4096];
    const auto fill = [&](std::size_t count) {
      while (in.size() < count) {
        const ssize_t got = ::recv(connection.get(), chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        in.append(chunk, static_cast<std::size_t>(got));
      }
      return true;
    };
    while (in.find("\r\n\r\n") == std::string::npos) {
      if (!fill(in.size() + 1)) return;
    }
    const std::size_t keyAt = in.find("Sec-WebSocket-Key: ");
    const std::string key = in.substr(keyAt + 19, in.find("\r\n", keyAt) - keyAt - 19);
    in.erase(0, in.find("\r\n\r\n") + 4);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n";
    if (upgrade_ == Upgrade::refused) answer = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n";
    answer +=
        "sec-websocket-accept: " + (upgrade_ == Upgrade::wrongProof ? std::string("AAAA") : proof(key)) +
        "\r\n\r\n";
    ::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    if (upgrade_ != Upgrade::proper) return;
    const auto readMessage = [&] {
      if (!fill(2)) return false;
      std::size_t size = static_cast<unsigned char>(in[1]) & 0x7F;
      std::size_t header = 2;
      if (size == 126) {
        if (!fill(4)) return false;
        size = (static_cast<std::size_t>(static_cast<unsigned char>(in[2])) << 8) |
               static_cast<unsigned char>(in[3]);
        header = 4;
      } else if (size == 127) {
        if (!fill(10)) return false;
        size = 0;
        for (std::size_t index = 2; index < 10; ++index)
          size = (size << 8) | static_cast<unsigned char>(in[index]);
        header = 10;
      }
      if (!(static_cast<unsigned char>(in[1]) & 0x80) || !fill(header + 4 + size))
        return false;  // clients mask
      std::string payload = in.substr(header + 4, size);
      for (std::size_t index = 0; index < size; ++index) payload[index] ^= in[header + index % 4];
      // Text messages only: a pong answering the daemon's ping is none.
      if ((static_cast<unsigned char>(in[0]) & 0x0F) == 0x1) received_.push_back(payload);
      in.erase(0, header + 4 + size);
      return true;
    };
    for (const Step& step : steps_) {
      while (received_.size() < step.messages) {
        if (!readMessage()) return;
      }
      for (const std::string& bytes : step.frames)
        ::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (step.then) step.then();
      if (step.close) return;
    }
    // Held open until the client is done (or the test ends), as the daemon keeps its connections;
    // whatever more the client sends is recorded.
    while (readMessage()) {
    }
  }

  static std::string proof(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ::EVP_Digest(joined.data(), joined.size(), digest, &length, ::EVP_sha1(), nullptr);
    std::string text(64, '\0');
    text.resize(static_cast<std::size_t>(
        ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length))));
    return text;
  }

  Upgrade upgrade_;
  std::vector<Step> steps_;
  CorvaneProcessRunner::UniqueFd listener_;
  std::vector<std::string> received_;
  std::thread server_;
};

}  // namespace RadedazAvu
