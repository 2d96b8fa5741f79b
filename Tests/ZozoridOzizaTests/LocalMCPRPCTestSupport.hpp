#pragma once

// A node server running on a thread of the test, an authorizer that records what it was asked, and
// raw clients that speak frames without the proxy's checks.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "ZozoridOziza/LocalMCPRPCServer.hpp"
#include "ZozoridOziza/LocalMCPRPCSocket.hpp"

namespace ZozoridOziza::RPCTesting {

// The request the records and server tests send.
inline constexpr const char* kRequestID = "0f8e2c1a-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

using CorvaneProcessRunner::UniqueFd;

// Collects diagnostic lines from any thread.
class LineLog {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) { add(line); };
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RecordingAuthorizer final : public LocalMCPRequestAuthorizing {
 public:
  bool admit = true;
  std::optional<LocalMCPRequestAuthorization> grant =
      LocalMCPRequestAuthorization{"interactive:TEST", std::nullopt};
  // When set, each request is refused by throwing it (a refusal with a reason the caller is told).
  std::optional<LocalMCPRPCError> refusal;

  bool acceptConnection(std::int32_t peerPID) override {
    std::lock_guard lock(mutex_);
    accepted_.push_back(peerPID);
    return admit;
  }
  std::optional<LocalMCPRequestAuthorization> authorize(const LocalMCPPeerRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (refusal) throw *refusal;
    return grant;
  }
  void complete(const LocalMCPRequestAuthorization& authorization, bool succeeded) override {
    std::lock_guard lock(mutex_);
    completions_.emplace_back(authorization.permitID, succeeded);
    changed_.notify_all();
  }

  std::vector<std::int32_t> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::vector<LocalMCPPeerRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::pair<std::string, bool>> completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
  }
  // Waits (bounded) until `count` completions were reported.
  bool awaitCompletions(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return completions_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int32_t> accepted_;
  std::vector<LocalMCPPeerRequest> requests_;
  std::vector<std::pair<std::string, bool>> completions_;
};

// Runs a server on its own thread; the constructor returns once it serves (or has failed). The
// dispatch is either of the server's two kinds: with or without the stop token.
class ServerThread {
 public:
  template <class DispatchFunction>
  ServerThread(std::filesystem::path root, DispatchFunction dispatch,
               std::shared_ptr<LocalMCPRequestAuthorizing> authorizer, LocalMCPRPCServer::Options options = {},
               LocalMCPRPCServer::CompletionObserver observer = {}) {
    options.serving = [this, serving = std::move(options.serving)] {
      if (serving) serving();
      serving_ = true;
      markStarted();
    };
    LocalMCPRPCServer server(std::move(root), std::move(dispatch), std::move(authorizer), std::move(observer),
                             std::move(options));
    thread_ = std::jthread([this, server](std::stop_token stop) {
      try {
        server.run(stop);
      } catch (...) {
        ended_ = std::current_exception();
      }
      markStarted();  // a failed start-up releases the constructor too
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
  }
  ~ServerThread() { stop(); }

  // Requests the stop, waits for the end and returns what run() threw.
  std::exception_ptr stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return ended_;
  }
  // Whether the ready record was written (set before the constructor returns).
  bool serving() const { return serving_; }

  // Waits until run() has ended and returns what it threw.
  std::exception_ptr ended() {
    if (thread_.joinable()) thread_.join();
    return ended_;
  }

 private:
  void markStarted() {
    std::lock_guard lock(mutex_);
    started_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::atomic<bool> serving_ = false;
  std::exception_ptr ended_;
  std::jthread thread_;
};

inline UniqueFd connectTo(const std::filesystem::path& root) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto path = root / LocalMCPRPCSocket::socketFileName;
  const auto address = LocalMCPRPCSocket::unixAddress(path.native());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  LocalMCPRPCSocket::setTimeout(socket.get(), 20);
  return socket;
}

// Sends the body as one frame on a fresh connection and reads the answer frame.
inline LocalMCPRPCResponse exchangeFrame(const std::filesystem::path& root, const std::string& body) {
  UniqueFd socket = connectTo(root);
  LocalMCPRPCSocket::sendFrame(body, socket.get());
  return LocalMCPRPCResponse::decode(LocalMCPRPCSocket::receiveFrame(socket.get()));
}

inline std::string requestText(const std::string& requestID, const std::string& tool, int version = 2,
                               LocalMCPPeerRole role = LocalMCPPeerRole::provider) {
  LocalMCPRPCRequest request;
  request.version = version;
  request.requestID = requestID;
  request.role = role;
  request.tool = tool;
  request.arguments = nlohmann::json{{"contract_version", 1}};
  return request.encode();
}

// Opens and releases a gate that many threads wait at.
class Gate {
 public:
  void open(std::size_t count = 1) {
    std::lock_guard lock(mutex_);
    permits_ += count;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    --waiting_;
    ++passed_;
    changed_.notify_all();
  }
  bool awaitWaiting(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= count; });
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t permits_ = 0;
  std::size_t waiting_ = 0;
  std::size_t passed_ = 0;
};

}  // namespace ZozoridOziza::RPCTesting
