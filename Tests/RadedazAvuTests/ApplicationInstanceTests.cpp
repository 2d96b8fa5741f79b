// One tray application per data folder: a later launch hands over to the running one (which opens its
// popover) and ends; one that comes while the running one quits waits for the lock and then takes its
// place; another data folder is another application, the same one reached through a link is not; and
// no process of another user can keep a launch from reaching the running one. Each "launch" is an
// ApplicationInstance of its own (its own open lock file), as a second process would be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "RadedazAvu/ApplicationInstance.hpp"
#include "TestSupport/AnotherUsersName.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace {

using RadedazAvu::ApplicationInstance;
using Claim = ApplicationInstance::Claim;
using namespace std::chrono_literals;

// The running application's event loop in miniature: answers requests as they come, counting the
// popovers opened, until stopped.
class RunningApplication {
 public:
  explicit RunningApplication(ApplicationInstance& instance) : instance_(instance) {
    loop_ = std::thread([this] {
      while (!stopped_) {
        const int descriptor = instance_.requestDescriptor();
        if (descriptor < 0) return;
        pollfd readable{descriptor, POLLIN, 0};
        if (::poll(&readable, 1, 20) > 0) instance_.answerRequests([this] { ++opened; });
      }
    });
  }
  ~RunningApplication() { stop(); }
  RunningApplication(const RunningApplication&) = delete;
  RunningApplication& operator=(const RunningApplication&) = delete;

  void stop() {
    stopped_ = true;
    if (loop_.joinable()) loop_.join();
  }

  std::atomic<int> opened{0};

 private:
  ApplicationInstance& instance_;
  std::atomic<bool> stopped_{false};
  std::thread loop_;
};

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class ApplicationInstanceTest : public ::testing::Test {
 protected:
  std::filesystem::path dataFolder() const { return temp / "data"; }
  // The name the running application wrote into its lock file, without the line feed.
  std::string recordedName(const std::filesystem::path& folder) const {
    std::string line;
    std::getline(std::ifstream(folder / "Corvane" / "application.lock"), line);
    return line;
  }

  CorvaneTesting::TemporaryDirectory temp{"corvane-instance"};
};

TEST_F(ApplicationInstanceTest, ASecondLaunchOpensTheRunningOnesPopoverAndEnds) {
  ApplicationInstance first(dataFolder());
  ASSERT_EQ(first.claim(), Claim::first);
  ASSERT_GE(first.requestDescriptor(), 0);
  struct stat lock {};
  ASSERT_EQ(::stat((dataFolder() / "Corvane" / "application.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);
  const std::string name = recordedName(dataFolder());
  EXPECT_EQ(name.rfind(ApplicationInstance::portPrefix, 0), 0u) << name;
  EXPECT_EQ(name.size(), ApplicationInstance::portPrefix.size() + 32) << name;
  RunningApplication running(first);

  for (int launch = 1; launch <= 2; ++launch) {
    ApplicationInstance second(dataFolder());
    EXPECT_EQ(second.claim(), Claim::handedOver) << "launch " << launch;
    EXPECT_EQ(second.requestDescriptor(), -1);
    EXPECT_EQ(running.opened.load(), launch);
    EXPECT_EQ(second.otherRunningCopy(), std::nullopt) << "the same executable runs";
  }
}

TEST_F(ApplicationInstanceTest, ALaunchWhileTheRunningOneQuitsStartsOnceItHasEnded) {
  auto first = std::make_unique<ApplicationInstance>(dataFolder());
  ASSERT_EQ(first->claim(), Claim::first);
  // The quit has begun: no more requests are answered, but the application still runs (its nodes
  // are stopping) and holds the lock.
  first->stopAnswering();

  std::mutex mutex;
  std::vector<std::string> lines;
  ApplicationInstance::Options options;
  options.retryInterval = 10ms;
  options.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  ApplicationInstance second(dataFolder(), options);
  auto claimed = std::async(std::launch::async, [&] { return second.claim(); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !lines.empty();
  }));
  EXPECT_EQ(claimed.wait_for(0ms), std::future_status::timeout) << "it started while the first still ran";

  first.reset();
  ASSERT_EQ(claimed.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(claimed.get(), Claim::first);
  // It answers later launches in its turn.
  EXPECT_GE(second.requestDescriptor(), 0);
  RunningApplication running(second);
  EXPECT_EQ(ApplicationInstance(dataFolder()).claim(), Claim::handedOver);
  EXPECT_EQ(running.opened.load(), 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines.size(), 1u) << "the wait is told once";
}

TEST_F(ApplicationInstanceTest, AnotherDataFolderIsAnotherApplication) {
  ApplicationInstance first(dataFolder());
  ASSERT_EQ(first.claim(), Claim::first);
  ApplicationInstance other(temp / "other-data");
  EXPECT_EQ(other.claim(), Claim::first);
  EXPECT_NE(recordedName(dataFolder()), recordedName(temp / "other-data"));
}

// The data folder, or a folder above it, reached through a symbolic link is the same application:
// a launch through the link hands over, and the other way round.
TEST_F(ApplicationInstanceTest, TheSameDataFolderReachedThroughALinkIsTheSameApplication) {
  std::filesystem::create_directories(dataFolder());
  std::filesystem::create_directory_symlink(dataFolder(), temp / "linked-data");
  // A link to the folder above the data folder.
  std::filesystem::create_directory_symlink(temp.path(), temp / "up");
  const std::filesystem::path linkedParent = temp / "up";
  const std::vector<std::pair<std::filesystem::path, std::filesystem::path>> cases = {
      {dataFolder(), temp / "linked-data"},
      {temp / "linked-data", dataFolder()},
      {dataFolder(), linkedParent / "data"},
  };
  for (const auto& [running, launched] : cases) {
    SCOPED_TRACE(running.string() + " then " + launched.string());
    ApplicationInstance first(running);
    ASSERT_EQ(first.claim(), Claim::first);
    RunningApplication application(first);
    ApplicationInstance::Options options;
    options.retryInterval = 10ms;
    ApplicationInstance second(launched, options);
    auto claimed = std::async(std::launch::async, [&] { return second.claim(); });
    ASSERT_EQ(claimed.wait_for(60s), std::future_status::ready) << "the launch through the link waits";
    EXPECT_EQ(claimed.get(), Claim::handedOver);
    EXPECT_EQ(application.opened.load(), 1);
  }
}

// Abstract names are listed to every user, so another user can learn the name the application used
// and take it once it is free. That costs the person nothing: the next application makes a fresh
// name, and a launch that finds the name taken while the application quits says so and ends instead
// of waiting for ever.
TEST_F(ApplicationInstanceTest, ANameTakenByAnotherUserKeepsNoLaunchFromTheApplication) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a name as the user nobody";
  std::string previous;
  {
    ApplicationInstance earlier(dataFolder());
    ASSERT_EQ(earlier.claim(), Claim::first);
    previous = recordedName(dataFolder());
  }
  for (const auto squat : {CorvaneTesting::Squat::boundOnly, CorvaneTesting::Squat::listening,
                           CorvaneTesting::Squat::fullBacklog}) {
    SCOPED_TRACE(static_cast<int>(squat));
    const CorvaneTesting::AnotherUsersName squatter(previous, squat);
    ASSERT_TRUE(squatter.held());
    ApplicationInstance first(dataFolder());
    ASSERT_EQ(first.claim(), Claim::first);
    ASSERT_GE(first.requestDescriptor(), 0) << "the application runs without its listener";
    EXPECT_NE(recordedName(dataFolder()), previous);
    RunningApplication running(first);
    EXPECT_EQ(ApplicationInstance(dataFolder()).claim(), Claim::handedOver);
    EXPECT_EQ(running.opened.load(), 1);
    running.stop();
    previous = recordedName(dataFolder());
  }

  // The application quits: it no longer listens but still holds the lock, and another user takes
  // the name it had.
  ApplicationInstance quitting(dataFolder());
  ASSERT_EQ(quitting.claim(), Claim::first);
  quitting.stopAnswering();
  const CorvaneTesting::AnotherUsersName squatter(recordedName(dataFolder()), CorvaneTesting::Squat::listening);
  ASSERT_TRUE(squatter.held());
  ApplicationInstance::Options options;
  options.retryInterval = 10ms;
  ApplicationInstance later(dataFolder(), options);
  EXPECT_EQ(later.claim(), Claim::heldByAnotherUser);
  EXPECT_EQ(later.blockingUser(), CorvaneTesting::kNobody);
}

// A lock file that names something other than a name the application makes is not asked. Held by
// a process that never writes a name (not the application, which writes it back), it cannot be asked
// nor known to end: the launch says so and ends. A well-formed name that does not answer is a
// quitting application's, waited for.
TEST_F(ApplicationInstanceTest, AHeldLockThatNamesNothingUsableEndsTheLaunch) {
  const std::filesystem::path lockFile = dataFolder() / "Corvane" / "application.lock";
  std::string name;
  {
    ApplicationInstance earlier(dataFolder());
    ASSERT_EQ(earlier.claim(), Claim::first);
    name = recordedName(dataFolder()) + "\n";
  }
  struct Case {
    std::string text;
    Claim expected;
  };
  const std::vector<Case> cases = {
      {std::string(), Claim::unreachable},
      {"x\n", Claim::unreachable},
      {name.substr(0, 40) + "\n", Claim::unreachable},
      {std::string(ApplicationInstance::portPrefix) + std::string(32, 'G') + "\n", Claim::unreachable},
      {name.substr(0, name.size() - 1), Claim::unreachable},  // no line feed: written only in part
      {name, Claim::first},                                 // a quitting application's: waited for
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    { std::ofstream(lockFile, std::ios::trunc) << text; }
    // The holder of the lock, which does not answer.
    CorvaneProcessRunner::UniqueFd holder(::open(lockFile.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    ApplicationInstance::Options options;
    options.retryInterval = 10ms;
    options.nameWait = 200ms;
    std::atomic<bool> told{false};
    options.log = [&](std::string_view) { told = true; };
    ApplicationInstance later(dataFolder(), options);
    auto claimed = std::async(std::launch::async, [&] { return later.claim(); });
    if (expected == Claim::unreachable) {
      ASSERT_EQ(claimed.wait_for(60s), std::future_status::ready);
      EXPECT_EQ(claimed.get(), Claim::unreachable);
      EXPECT_FALSE(told.load()) << "it does not say it waits";
      continue;
    }
    ASSERT_TRUE(eventually([&] { return told.load(); }));
    EXPECT_EQ(claimed.wait_for(0ms), std::future_status::timeout);
    holder.reset();
    ASSERT_EQ(claimed.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(claimed.get(), expected);
  }
}

// The running application keeps its lock file: removed, emptied, written over or replaced by a file
// nobody holds, it is made good again, so that a later launch hands over instead of starting a
// second application or waiting for the running one's end.
TEST_F(ApplicationInstanceTest, TheRunningApplicationKeepsItsLockFile) {
  const std::filesystem::path lockFile = dataFolder() / "Corvane" / "application.lock";
  ApplicationInstance::Options keeping;
  keeping.keepInterval = 20ms;
  ApplicationInstance first(dataFolder(), keeping);
  ASSERT_EQ(first.claim(), Claim::first);
  const std::string name = recordedName(dataFolder());
  RunningApplication running(first);
  const std::vector<std::pair<std::string, std::function<void()>>> damages = {
      {"removed", [&] { std::filesystem::remove(lockFile); }},
      {"emptied", [&] { std::ofstream(lockFile, std::ios::trunc).flush(); }},
      {"written over", [&] { std::ofstream(lockFile, std::ios::trunc) << "x\n"; }},
      {"replaced", [&] {
         const auto other = dataFolder() / "Corvane" / "other";
         std::ofstream(other) << "y\n";
         std::filesystem::rename(other, lockFile);
       }},
  };
  int opened = 0;
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    damage();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(lockFile) && recordedName(dataFolder()) == name; }));
    EXPECT_EQ(ApplicationInstance::running(dataFolder()), true);
    ApplicationInstance::Options options;
    options.retryInterval = 10ms;
    EXPECT_EQ(ApplicationInstance(dataFolder(), options).claim(), Claim::handedOver);
    EXPECT_EQ(running.opened.load(), ++opened);
    struct stat lock {};
    ASSERT_EQ(::stat(lockFile.c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 0777, 0600u);
  }
  // No file of its own is left beside the lock.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dataFolder() / "Corvane")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"application.lock"});
}

// The lock file removed and a launch made at once, before the running application has looked: the
// launch either hands over or waits, but never runs beside it as a second application.
TEST_F(ApplicationInstanceTest, ALaunchRightAfterTheLockFileWasRemovedIsNoSecondApplication) {
  const std::filesystem::path lockFile = dataFolder() / "Corvane" / "application.lock";
  ApplicationInstance::Options keeping;
  keeping.keepInterval = 20ms;
  ApplicationInstance first(dataFolder(), keeping);
  ASSERT_EQ(first.claim(), Claim::first);
  RunningApplication running(first);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(lockFile);
    ApplicationInstance::Options options;
    options.retryInterval = 10ms;
    ApplicationInstance later(dataFolder(), options);
    const Claim claimed = later.claim();
    // Taking a file that was then put aside holds nothing: such a launch would have said `first`.
    if (claimed == Claim::first) {
      EXPECT_EQ(ApplicationInstance::running(dataFolder()), true);
      ADD_FAILURE() << "a second application started";
      later.stopAnswering();
      return;
    }
    EXPECT_EQ(claimed, Claim::handedOver);
  }
}

TEST_F(ApplicationInstanceTest, AnUnusableDataFolderIsRefused) {
  // A file where the folder should be.
  { std::ofstream(temp / "file") << "x"; }
  EXPECT_EQ(ApplicationInstance(temp / "file").claim(), Claim::refused);
  // A lock that is a symbolic link.
  std::filesystem::create_directories(dataFolder() / "Corvane");
  std::filesystem::create_symlink(temp / "elsewhere", dataFolder() / "Corvane" / "application.lock");
  EXPECT_EQ(ApplicationInstance(dataFolder()).claim(), Claim::refused);
  EXPECT_FALSE(std::filesystem::exists(temp / "elsewhere"));
  // A FIFO in the lock's place: opening it must not wait for a writer, in a launch nor in the check
  // of the connect command (which would hang with it).
  std::filesystem::remove(dataFolder() / "Corvane" / "application.lock");
  ASSERT_EQ(::mkfifo((dataFolder() / "Corvane" / "application.lock").c_str(), 0600), 0);
  auto launched = std::async(std::launch::async, [&] { return ApplicationInstance(dataFolder()).claim(); });
  auto looked = std::async(std::launch::async, [&] { return ApplicationInstance::running(dataFolder()); });
  ASSERT_EQ(launched.wait_for(60s), std::future_status::ready) << "the launch waits on the FIFO";
  ASSERT_EQ(looked.wait_for(60s), std::future_status::ready) << "the check waits on the FIFO";
  EXPECT_EQ(launched.get(), Claim::refused);
  EXPECT_EQ(looked.get(), std::nullopt);
}

// A lock file other users could write (they could name a holder of their own in it) is made
// private again; a folder of another user is refused.
TEST_F(ApplicationInstanceTest, TheLockFileIsOnlyThisUsersToWrite) {
  std::filesystem::create_directories(dataFolder() / "Corvane");
  { std::ofstream(dataFolder() / "Corvane" / "application.lock") << "x"; }
  ASSERT_EQ(::chmod((dataFolder() / "Corvane" / "application.lock").c_str(), 0666), 0);
  {
    ApplicationInstance first(dataFolder());
    ASSERT_EQ(first.claim(), Claim::first);
    struct stat lock {};
    ASSERT_EQ(::stat((dataFolder() / "Corvane" / "application.lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 0777, 0600u);
  }
  // A data folder its group or others can write (they could put a lock file of their own there) is
  // made private too.
  for (const mode_t mode : {0777u, 0770u, 0702u, 0755u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod((dataFolder() / "Corvane").c_str(), mode), 0);
    ApplicationInstance first(dataFolder());
    ASSERT_EQ(first.claim(), Claim::first);
    struct stat folder {};
    ASSERT_EQ(::stat((dataFolder() / "Corvane").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, mode == 0755u ? 0755u : 0700u) << "only writing by others counts";
  }
  if (::geteuid() != 0) return;
  const std::filesystem::path others = temp / "others-data";
  std::filesystem::create_directories(others / "Corvane");
  ASSERT_EQ(::chmod((others / "Corvane").c_str(), 0777), 0);
  ASSERT_EQ(::chown((others / "Corvane").c_str(), CorvaneTesting::kNobody, CorvaneTesting::kNobody), 0);
  EXPECT_EQ(ApplicationInstance(others).claim(), Claim::refused);
}

// What the connect command learns without connecting: whether an application holds the lock.
TEST_F(ApplicationInstanceTest, WhetherAnApplicationRunsIsToldByItsLockAlone) {
  EXPECT_EQ(ApplicationInstance::running(dataFolder()), false) << "no application ever ran";
  {
    ApplicationInstance application(dataFolder());
    ASSERT_EQ(application.claim(), Claim::first);
    RunningApplication answering(application);
    EXPECT_EQ(ApplicationInstance::running(dataFolder()), true);
    // Looking leaves it in place for a later launch.
    EXPECT_EQ(ApplicationInstance(dataFolder()).claim(), Claim::handedOver);
  }
  EXPECT_EQ(ApplicationInstance::running(dataFolder()), false) << "it has ended";
  std::filesystem::remove(dataFolder() / "Corvane" / "application.lock");
  std::filesystem::create_symlink(temp / "elsewhere", dataFolder() / "Corvane" / "application.lock");
  EXPECT_EQ(ApplicationInstance::running(dataFolder()), std::nullopt);
}

}  // namespace
