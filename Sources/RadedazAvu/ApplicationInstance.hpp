#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "CorvaneProcessRunner/UniqueFd.hpp"

namespace RadedazAvu {

// One tray application per person: the first launch holds an exclusive `flock` on
// "application.lock" in the person's data folder ("Corvane") for as long as it runs, and listens on
// an abstract-namespace Unix socket named after that folder. A later launch asks the running one to
// open its popover, and ends; when the running one is quitting (it no longer listens) the later one
// waits until the lock is free and then starts in its place, so it takes over the runtime at once.
// The lock file decides; the socket only carries the request, and its holder must be of this user
// (`SO_PEERCRED`), as abstract names are shared by every user of the machine.
class ApplicationInstance {
 public:
  enum class Claim {
    first,       // this process is the application
    handedOver,  // the running application opened its popover; this process ends
    refused,     // the lock cannot be taken or checked (an unusable data folder); this process ends
  };

  struct Options {
    // How long a running application has to answer a request.
    std::chrono::milliseconds answerWait{10000};
    // Between two tries while the running application is quitting.
    std::chrono::milliseconds retryInterval{200};
    // Told once when this launch waits for a quitting application (one line, no line feed).
    std::function<void(std::string_view)> log;
  };

  // The data folder that holds "Corvane": one application for each.
  explicit ApplicationInstance(std::filesystem::path dataFolder);
  ApplicationInstance(std::filesystem::path dataFolder, Options options);

  Claim claim();

  // The listening socket of the first application (-1 when none: the name is taken by a process of
  // another user); readable when a later launch asks.
  int requestDescriptor() const { return listener_.get(); }
  // Answers every request that waits: `open` runs once for each, before the answer goes out.
  void answerRequests(const std::function<void()>& open);
  // Stops answering (the application is quitting): a later launch then waits for the lock.
  void stopAnswering() { listener_.reset(); }

  // "dev.corvane.zedi.application." + hex SHA-256 of the data folder's standardized path.
  static std::string requestPortName(const std::filesystem::path& dataFolder);
  static constexpr std::string_view lockFileName = "application.lock";
  static constexpr std::string_view openRequest = "open\n";
  static constexpr std::string_view openedAnswer = "opened\n";

 private:
  enum class Request { answered, notListening, notAnswered };
  Request askToOpen() const;
  bool listen();

  std::filesystem::path folder_;
  Options options_;
  std::string portName_;
  CorvaneProcessRunner::UniqueFd lock_;
  CorvaneProcessRunner::UniqueFd listener_;
};

}  // namespace RadedazAvu
