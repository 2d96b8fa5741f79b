#include "RadedazAvu/ApplicationInstance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "ZozoridOziza/AbstractSocketPort.hpp"

namespace RadedazAvu {

namespace {

using CorvaneProcessRunner::UniqueFd;
using Clock = std::chrono::steady_clock;
namespace InstancePort = ZozoridOziza::AbstractSocketPort;

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One line from the socket, read until its line feed, the peer's end or the deadline; what came.
std::string readLine(int socket, Clock::time_point deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos && line.size() < 64) {
    pollfd readable{socket, POLLIN, 0};
    if (::poll(&readable, 1, millisecondsUntil(deadline)) <= 0) break;
    char buffer[64];
    const ssize_t count = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (count <= 0) break;
    line.append(buffer, static_cast<std::size_t>(count));
  }
  return line;
}

bool sendAll(int socket, std::string_view text) {
  return ::send(socket, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The folder and any parent that is missing, each private to the user.
bool makeFolder(const std::filesystem::path& folder) {
  std::filesystem::path current;
  for (const auto& part : folder.lexically_normal()) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat status {};
  return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

ApplicationInstance::ApplicationInstance(std::filesystem::path dataFolder)
    : ApplicationInstance(std::move(dataFolder), Options{}) {}

ApplicationInstance::ApplicationInstance(std::filesystem::path dataFolder, Options options)
    : folder_(dataFolder / "Corvane"), options_(std::move(options)), portName_(requestPortName(dataFolder)) {}

std::string ApplicationInstance::requestPortName(const std::filesystem::path& dataFolder) {
  return InstancePort::name("dev.corvane.zedi.application.", dataFolder);
}

ApplicationInstance::Claim ApplicationInstance::claim() {
  if (!makeFolder(folder_)) return Claim::refused;
  const std::filesystem::path lockPath = folder_ / lockFileName;
  lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat status {};
  if (!lock_.valid() || ::fstat(lock_.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    return Claim::refused;
  }
  bool told = false;
  while (true) {
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) {
      listen();
      return Claim::first;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return Claim::refused;
    if (askToOpen() == Request::answered) return Claim::handedOver;
    // The running application is quitting (or not answering yet): this one starts once it has gone.
    if (!told && options_.log) {
      options_.log("Corvane Zedi is already running for this user and does not answer; this copy starts once it "
                   "has ended.");
    }
    told = true;
    std::this_thread::sleep_for(options_.retryInterval);
  }
}

ApplicationInstance::Request ApplicationInstance::askToOpen() const {
  const UniqueFd socket = InstancePort::connectToThisUser(portName_);
  if (!socket.valid() || !sendAll(socket.get(), openRequest)) return Request::notListening;
  const std::string answer = readLine(socket.get(), Clock::now() + options_.answerWait);
  if (answer == openedAnswer) return Request::answered;
  return answer.empty() ? Request::notAnswered : Request::notListening;
}

bool ApplicationInstance::listen() {
  const InstancePort::Address address = InstancePort::address(portName_);
  // The previous application may still be closing its descriptors after its lock went with its end.
  for (int attempt = 0; attempt < 20; ++attempt) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return false;
    if (::bind(socket.get(), address.get(), address.length) == 0) {
      if (::listen(socket.get(), 8) != 0) return false;
      listener_ = std::move(socket);
      return true;
    }
    if (errno != EADDRINUSE) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Held by a process of another user: this application runs without taking requests.
  return false;
}

void ApplicationInstance::answerRequests(const std::function<void()>& open) {
  while (listener_.valid()) {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) return;
    if (!InstancePort::peerIsThisUser(connection.get())) continue;
    if (readLine(connection.get(), Clock::now() + std::chrono::seconds(1)) != openRequest) continue;
    if (open) open();
    sendAll(connection.get(), openedAnswer);
  }
}

}  // namespace RadedazAvu
