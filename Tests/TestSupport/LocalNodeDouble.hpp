#pragma once

// A stand-in for a profile node on its rpc directory: "node.sock" and "node-ready.json" as the node
// writes them, and an accept loop in the test's process that records every request frame and answers
// with what the test says.
//
// A genuine double passes the proxy's check that the peer is the recorded node running the same
// executable: a child process starts listening on the socket and then becomes that executable (in a
// mode that only waits for its standard input to end). The kernel reports the process that started
// listening as the peer of every connection, while this process, which shares the socket, accepts
// and answers. A foreign double listens from the test's own process, like another program would.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ZozoridOziza/LocalMCPRPCRecords.hpp"
#include "ZozoridOziza/LocalMCPRPCSocket.hpp"

namespace CorvaneTesting {

class LocalNodeDouble {
 public:
  using Answer = std::function<ZozoridOziza::LocalMCPRPCResponse(const ZozoridOziza::LocalMCPRPCRequest&)>;

  struct Holder {
    std::filesystem::path executable;
    std::vector<std::string> arguments;    // a mode of it that waits for standard input to end
    std::vector<std::string> environment;
  };

  // Answers every request with its tool's name as the result unless told otherwise.
  static ZozoridOziza::LocalMCPRPCResponse echo(const ZozoridOziza::LocalMCPRPCRequest& request) {
    ZozoridOziza::LocalMCPRPCResponse response;
    response.requestID = request.requestID;
    response.result = "result of " + request.tool;
    return response;
  }

  // `holder`: the genuine double's executable; without one the double is foreign.
  LocalNodeDouble(const std::filesystem::path& rpcRoot, std::optional<Holder> holder, Answer answer = echo)
      : answer_(std::move(answer)) {
    std::filesystem::create_directories(rpcRoot);
    ::chmod(rpcRoot.c_str(), 0700);
    const std::filesystem::path socketPath = rpcRoot / "node.sock";
    std::filesystem::remove(socketPath);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un address = ZozoridOziza::LocalMCPRPCSocket::unixAddress(socketPath.native());
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind node.sock");
    }
    ::chmod(socketPath.c_str(), 0600);

    std::int32_t owner = static_cast<std::int32_t>(::getpid());
    if (holder) {
      owner = startHolder(*holder);
    } else if (::listen(listener_, 16) != 0) {
      throw std::runtime_error("listen");
    }
    const auto identity = ZozoridOziza::LocalMCPProcessIdentity::current(owner);
    if (!identity) throw std::runtime_error("no start time of the listening process");
    const std::string record = ZozoridOziza::LocalMCPNodeReadyRecord{ZozoridOziza::LocalMCPNodeReadyRecord::currentVersion,
                                                                    identity->pid, identity->startSeconds,
                                                                    identity->startMicroseconds}
                                   .encode();
    const std::filesystem::path ready = rpcRoot / "node-ready.json";
    const int file = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0 || ::write(file, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
      throw std::runtime_error("ready record");
    }
    ::close(file);
    accepting_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  }

  ~LocalNodeDouble() {
    accepting_.request_stop();
    if (accepting_.joinable()) accepting_.join();
    if (holderInput_ >= 0) ::close(holderInput_);
    if (holderPID_ > 0) {
      ::kill(holderPID_, SIGKILL);
      ::waitpid(holderPID_, nullptr, 0);
    }
    if (listener_ >= 0) ::close(listener_);
  }
  LocalNodeDouble(const LocalNodeDouble&) = delete;
  LocalNodeDouble& operator=(const LocalNodeDouble&) = delete;

  std::vector<ZozoridOziza::LocalMCPRPCRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::int32_t holderPID() const { return holderPID_; }
  // From now on every connection is closed as soon as it is taken, unanswered and its request unread,
  // as a node does with a caller it does not recognise.
  void refuseAtConnection() { refusing_ = true; }
  // How many connections were taken so far.
  std::size_t connections() const { return connections_; }

 private:
  std::int32_t startHolder(const Holder& holder) {
    int started[2];
    int input[2];
    if (::pipe2(started, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv{holder.executable.string()};
    argv.insert(argv.end(), holder.arguments.begin(), holder.arguments.end());
    std::vector<char*> args;
    for (auto& item : argv) args.push_back(item.data());
    args.push_back(nullptr);
    std::vector<std::string> environment = holder.environment;
    std::vector<char*> env;
    for (auto& item : environment) env.push_back(item.data());
    env.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      // Listening here makes this process the socket's peer for every connection to come.
      if (::listen(listener_, 16) != 0) ::_exit(126);
      ::dup2(input[0], 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execve(args[0], args.data(), env.data());
      const char failed = 'x';
      (void)!::write(started[1], &failed, 1);
      ::_exit(127);
    }
    ::close(devnull);
    ::close(started[1]);
    ::close(input[0]);
    holderInput_ = input[1];
    holderPID_ = pid;
    // The write end closes on a successful exec; a byte means it failed.
    char byte = 0;
    const ssize_t count = ::read(started[0], &byte, 1);
    ::close(started[0]);
    if (count != 0) throw std::runtime_error("the holder did not start");
    return pid;
  }

  void acceptLoop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++connections_;
      if (refusing_) {
        ::close(connection);
        continue;
      }
      ::fcntl(connection, F_SETFL, 0);
      try {
        ZozoridOziza::LocalMCPRPCSocket::setTimeout(connection, 5);
        const auto request = ZozoridOziza::LocalMCPRPCRequest::decode(
            ZozoridOziza::LocalMCPRPCSocket::receiveFrame(connection));
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        ZozoridOziza::LocalMCPRPCSocket::sendFrame(answer_(request).encode(), connection);
      } catch (const std::exception&) {
        // A caller that went away or sent no request: nothing to answer.
      }
      ::close(connection);
    }
  }

  Answer answer_;
  int listener_ = -1;
  pid_t holderPID_ = -1;
  int holderInput_ = -1;
  mutable std::mutex mutex_;
  std::vector<ZozoridOziza::LocalMCPRPCRequest> requests_;
  std::atomic<bool> refusing_ = false;
  std::atomic<std::size_t> connections_ = 0;
  std::jthread accepting_;
};

}  // namespace CorvaneTesting
