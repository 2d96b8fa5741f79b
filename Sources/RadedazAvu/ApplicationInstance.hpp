#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "DevavuzIdevadid/OwnedThread.hpp"

namespace RadedazAvu {

// One tray application per person: the first launch holds an exclusive `flock` on
// "application.lock" in the person's data folder ("Corvane") for as long as it runs, and listens on
// an abstract-namespace Unix socket under a fresh random name, which it writes into that lock file
// once it holds it. A later launch reads the name there (the same file however the folder is
// reached, a link included, and one only this user can write), asks the running one to open its
// popover, and ends. Abstract names are shared by every user of the machine, but nobody can take a
// name before the application has made and bound it, so no other user can keep a person's launches
// from reaching their application. When the running one is quitting (it no longer listens) the later
// one waits until the lock is free and then starts in its place, so it takes over the runtime at
// once. The lock file decides; the socket only carries the request, and its holder must be of this
// user (`SO_PEERCRED`). The running application keeps its lock file: one removed, replaced or
// emptied while it runs is made again, locked and named, so that a later launch still finds it; and
// it holds a lock on the folder "Corvane" too, so that a launch that comes before that (and locks a
// file it has just made) learns that an application runs.
// No open of the lock file can block (a FIFO in its place is refused, not waited on).
class ApplicationInstance {
 public:
  enum class Claim {
    first,       // this process is the application
    handedOver,  // the running application opened its popover; this process ends
    refused,     // the lock cannot be taken or checked (an unusable data folder); this process ends
    // The running application's name is held by a process of another user (`blockingUser`), which
    // answers in its place or not at all; this process ends.
    heldByAnotherUser,
    // The lock is held, but the file names no application to ask (emptied or written over, and not
    // made good again within `nameWait`): this process ends rather than wait for an unknown end.
    unreachable,
  };

  struct Options {
    // How long a running application has to answer a request.
    std::chrono::milliseconds answerWait{10000};
    // Between two tries while the running application is quitting.
    std::chrono::milliseconds retryInterval{200};
    // How long a held lock may name nothing usable before a launch gives up on it; the running
    // application writes its name again within `keepInterval`.
    std::chrono::milliseconds nameWait{5000};
    // Between two looks of the running application at its lock file.
    std::chrono::milliseconds keepInterval{250};
    // Told once when this launch waits for a quitting application (one line, no line feed).
    std::function<void(std::string_view)> log;
  };

  // The data folder that holds "Corvane": one application for each.
  explicit ApplicationInstance(std::filesystem::path dataFolder);
  ApplicationInstance(std::filesystem::path dataFolder, Options options);
  ~ApplicationInstance();
  ApplicationInstance(const ApplicationInstance&) = delete;
  ApplicationInstance& operator=(const ApplicationInstance&) = delete;

  Claim claim();

  // The listening socket of the first application (-1 when none: no name could be made or written);
  // readable when a later launch asks.
  int requestDescriptor() const { return listener_.get(); }
  // Answers every request that waits: `open` runs once for each, before the answer goes out.
  void answerRequests(const std::function<void()>& open);
  // Stops answering (the application is quitting): a later launch then waits for the lock. The lock
  // file is no longer kept from then on.
  void stopAnswering();

  // After `handedOver`: the running application's executable when it runs another file than this
  // process (another copy: the build folder's while the installed one runs, say).
  const std::optional<std::string>& otherRunningCopy() const { return otherRunningCopy_; }
  // After `heldByAnotherUser`: the user whose process holds the name.
  uid_t blockingUser() const { return blockingUser_; }

  // Whether an application runs for the data folder, told by its lock alone: nothing connects, which
  // a sandbox may forbid. None when the lock cannot be looked at.
  static std::optional<bool> running(const std::filesystem::path& dataFolder);

  static constexpr std::string_view lockFileName = "application.lock";
  // The running application's name is this prefix and 32 random hex digits.
  static constexpr std::string_view portPrefix = "dev.corvane.zedi.application.";
  static constexpr std::string_view openRequest = "open\n";
  static constexpr std::string_view openedAnswer = "opened\n";

 private:
  enum class Request { answered, notListening, noName, anotherUser };
  Request askToOpen();
  std::optional<std::string> recordedName() const;
  bool listen();
  // Opens (or makes) the lock file; false when it is not this user's regular file.
  bool openLock();
  // Whether the lock file's path still names the file this process has open.
  bool lockStillInPlace() const;
  void stopKeepingLock();

  // The held lock file once the application runs, which the keeper looks after on its own thread.
  struct KeptLock;

  std::filesystem::path folder_;
  Options options_;
  // Handed to the keeper when it starts.
  CorvaneProcessRunner::UniqueFd lock_;
  // The data folder "Corvane" itself, locked too: a removed lock file leaves this lock in place.
  CorvaneProcessRunner::UniqueFd folderLock_;
  CorvaneProcessRunner::UniqueFd listener_;
  std::string name_;  // the name this application listens on, once it does
  std::optional<std::string> otherRunningCopy_;
  uid_t blockingUser_ = 0;
  std::shared_ptr<KeptLock> kept_;
  DevavuzIdevadid::OwnedThread keeper_;
};

}  // namespace RadedazAvu
