// Session watchers as processes of their own: one per conversation across processes, a second one
// ending quietly, a killed one replaced, and one outside any Claude session stopping at once.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "RPCProcessSupport.hpp"
#include "TestSupport/FileModes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"

namespace {

namespace fs = std::filesystem;
using RadedazAvuTesting::ChildProcess;

// The session registry, the watcher's arguments and the ready record's file name must all carry
// this same id.
const std::string watchedProcessConversation = "0b6f3c2e-1c3b-4d5e-9f60-7a8b9c0d1e2f";

// Gives 32 lower-case hex digits padded with zeros, so 0xacc becomes 29 zeros and "acc". The 33rd
// byte holds the terminator.
std::string hexID(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

// A "claude" profile with a stored identity and registration, and a home whose Claude session
// registry names this test process as the interactive session of the conversation, so that the
// watchers it starts run inside that conversation.
struct WatcherWorld {
  // The order of these members matters: profile and home are built from temp's path, and temp is
  // destroyed after them.
  CorvaneTesting::TemporaryDirectory temp{"corvane-watchers"};
  ZozoridOziza::DizevuProfile profile{"claude", temp.path() / "data"};
  fs::path home = temp.path() / "home";

  WatcherWorld() {
    CorvaneRaveded::DeviceAuthKeyPair key;
    CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore(profile.credentialsRoot())
        .save({hexID(0xacc), hexID(0xdef), "relay.example"}, key);
    // The account and device ids repeat those of the identity saved above, so that the
    // registration belongs to this device.
    profile.registrationStore()->save(
        {hexID(0xacc), hexID(0xdef), hexID(0xa1), hexID(0xd1), "equipo", CorvaneRaveded::AIProvider::claude});
    fs::create_directories(home / "bin");
    fs::create_directories(temp.path() / "config");
  }

  // Call this before watcher() for a watcher that should find its session. The folders are made
  // 0700 and the record 0600, so that only their owner can read them.
  void openSession() {
    const fs::path registry = home / ".claude/sessions";
    fs::create_directories(registry);
    ::chmod((home / ".claude").c_str(), 0700);
    ::chmod(registry.c_str(), 0700);
    const nlohmann::json record = {{"pid", ::getpid()}, {"sessionId", watchedProcessConversation}, {"cwd", temp.path().string()},
                                   {"kind", "interactive"}, {"name", "Proyecto"}};
    const fs::path file = registry / (std::to_string(::getpid()) + ".json");
    std::ofstream(file) << record.dump();
    ::chmod(file.c_str(), 0600);
  }

  // env replaces itself with the helper and keeps its pid, so the child's pid is the one the ready
  // record names. PATH holds just the empty bin folder, which keeps tools installed on the machine
  // out of reach; the helper is therefore given by its full path.
  std::unique_ptr<ChildProcess> watcher() {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/env", "PATH=" + (home / "bin").string(), "XDG_CONFIG_HOME=" + (temp.path() / "config").string(),
        fs::canonical(RADEDAZ_NODE_HELPER).string(), "watcher", (temp.path() / "data").string(), home.string(),
        watchedProcessConversation});
  }

  fs::path readyRecord() const { return profile.watchersRoot() / (watchedProcessConversation + ".ready.json"); }

  // Waits (at most 30 s) until the condition holds.
  static bool eventually(const std::function<bool()>& condition) {
    // The steady clock keeps the limit right if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A missing or half-written record parses as discarded, without an exception, and is tried
  // again. Comparing the pid keeps a record left by an earlier watcher from counting.
  bool recordNames(pid_t pid) const {
    return eventually([&] {
      std::ifstream stream(readyRecord());
      const auto record = nlohmann::json::parse(stream, nullptr, false);
      return !record.is_discarded() && record.is_object() && record.value("pid", 0) == pid;
    });
  }
};

using CorvaneTesting::modeOf;

TEST(SessionWatcherProcesses, ASecondWatcherOfTheConversationEndsAtOnceWithStatusZeroAndSaysNothing) {
  WatcherWorld world;
  world.openSession();
  auto first = world.watcher();
  // The second watcher starts only after this wait; started together, either of the two could take
  // the lease.
  ASSERT_TRUE(world.recordNames(first->pid()));
  const auto record = nlohmann::json::parse(std::ifstream(world.readyRecord()));
  EXPECT_EQ(record.size(), 4u);
  EXPECT_EQ(record["version"], 1);
  EXPECT_TRUE(record["startSeconds"].is_number_unsigned());
  EXPECT_TRUE(record["startMicroseconds"].is_number_unsigned());
  EXPECT_EQ(modeOf(world.readyRecord()), 0600u);
  EXPECT_EQ(modeOf(world.profile.watchersRoot()), 0700u);
  // The watcher, inside its conversation, makes it the profile's latest one.
  EXPECT_TRUE(WatcherWorld::eventually([&] {
    const auto latest = world.profile.conversationRoutes()->snapshot().latest;
    return latest && latest->conversationID() == watchedProcessConversation;
  }));

  auto second = world.watcher();
  const auto [status, errors] = second->finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
  // The losing watcher must not have rewritten the record, which still names the first.
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(world.readyRecord())), record);

  // SIGTERM is an orderly end: the watcher exits with status 0 and takes its record away.
  first->signal(SIGTERM);
  const auto [firstStatus, firstErrors] = first->finish();
  EXPECT_EQ(firstStatus, 0) << firstErrors;
  EXPECT_FALSE(fs::exists(world.readyRecord()));
}

TEST(SessionWatcherProcesses, AfterAWatcherIsKilledTheNextOneTakesOver) {
  WatcherWorld world;
  world.openSession();
  auto killed = world.watcher();
  ASSERT_TRUE(world.recordNames(killed->pid()));
  // SIGKILL cannot be handled, so no clean-up code runs and the record stays. The system closes
  // the process's files, and a lock held through them goes too.
  killed->signal(SIGKILL);
  // Waiting for the end here makes sure that the killed process is gone before its successor
  // starts.
  killed->finish();
  EXPECT_TRUE(fs::exists(world.readyRecord()));  // left behind by the killed one

  auto next = world.watcher();
  // The file already exists with the old pid, so the test waits until it names the new process.
  EXPECT_TRUE(world.recordNames(next->pid()));
  next->signal(SIGTERM);
  EXPECT_EQ(next->finish().first, 0);
}

TEST(SessionWatcherProcesses, OutsideAClaudeSessionTheWatcherStopsWithItsReadyRecordRemoved) {
  WatcherWorld world;
  // openSession is not called, so the registry in this home names no session for the conversation.
  auto outside = world.watcher();
  const auto [status, errors] = outside->finish();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors, "session watcher ended error_type=RadedazAvu.DizevuNodeError\n");
  // The lock file shows that the watcher had reached its lease before it stopped; the ready record
  // is gone and the lock file stays.
  EXPECT_TRUE(fs::exists(world.profile.watchersRoot() / (watchedProcessConversation + ".lock")));
  EXPECT_FALSE(fs::exists(world.readyRecord()));
  // Nor did the watcher make the conversation the profile's latest one, as a watcher inside its
  // session does.
  EXPECT_FALSE(world.profile.conversationRoutes()->snapshot().latest);
}

}  // namespace
