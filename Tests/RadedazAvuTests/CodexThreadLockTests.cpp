#include "RadedazAvu/CodexThreadLock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "CorvaneProcessRunner/ProcFile.hpp"
#include "CorvaneProcessRunner/RunningCodeSignature.hpp"
#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "RadedazAvu/CodexQueuedInputDecision.hpp"
#include "RadedazAvu/PersonNotifications.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace RadedazAvu {
namespace {

namespace fs = std::filesystem;
using CorvaneProcessRunner::UniqueFd;

std::string locksNow() { return CorvaneProcessRunner::readProcFile("/proc/locks"); }

// Makes the lock file (and its folder) and gives it as /proc/locks names it, "MAJ:MIN:INODE"; empty
// when it cannot be made.
std::string lockFileIdentity(const fs::path& lock) {
  fs::create_directories(lock.parent_path());
  std::ofstream(lock) << "";
  struct stat entry {};
  if (::stat(lock.c_str(), &entry) != 0) return {};
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x:", ::major(entry.st_dev), ::minor(entry.st_dev));
  return device + std::to_string(entry.st_ino);
}

TEST(CodexThreadLockTest, TheCodexHomeIsCodexHomeOrTheDotCodexFolderOfHome) {
  using namespace std::string_literals;
  EXPECT_EQ(CodexThreadLock::codexHomeOf("A=1\0CODEX_HOME=/srv/codex\0HOME=/home/ana\0"s), fs::path("/srv/codex"));
  EXPECT_EQ(CodexThreadLock::codexHomeOf("HOME=/home/ana\0CODEX_HOME=relative\0"s), fs::path("/home/ana/.codex"));
  EXPECT_EQ(CodexThreadLock::codexHomeOf("XHOME=/nowhere\0HOME=/home/ana"s), fs::path("/home/ana/.codex"));
  EXPECT_EQ(CodexThreadLock::lockFile("/home/ana/.codex", "019b2c4e-1111-7222-8333-444455556666"),
            fs::path("/home/ana/.codex/thread-writer-locks/019b2c4e-1111-7222-8333-444455556666.lock"));
  // This very process's environment, as the kernel keeps it.
  EXPECT_TRUE(CodexThreadLock::codexHome(::getpid()).has_value());
  EXPECT_EQ(CodexThreadLock::codexHome(1), std::nullopt);
}

TEST(CodexThreadLockTest, OnlyTheHoldersExclusiveFlockCounts) {
  CorvaneTesting::TemporaryDirectory scratch{"thread-lock"};
  const fs::path file = scratch / "thread.lock";
  std::ofstream(file) << "";
  const std::int32_t self = ::getpid();
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, locksNow())) << "nobody holds it yet";
  {
    UniqueFd shared(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(shared.get(), LOCK_SH), 0);
    EXPECT_FALSE(CodexThreadLock::heldBy(self, file, locksNow())) << "a shared lock is no writer's";
  }
  {
    UniqueFd posix(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(posix.get(), F_SETLK, &range), 0);
    EXPECT_FALSE(CodexThreadLock::heldBy(self, file, locksNow())) << "a record lock is not Codex's";
  }
  UniqueFd held(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  EXPECT_TRUE(CodexThreadLock::heldBy(self, file, locksNow()));
  EXPECT_FALSE(CodexThreadLock::heldBy(self + 1, file, locksNow())) << "another process is no holder";
  EXPECT_FALSE(CodexThreadLock::heldBy(self, scratch / "other.lock", locksNow())) << "no such file";

  // A link to the held file names no lock of its own, and a file with a second name is no proof:
  // whoever can write a folder may present another file's lock under this name.
  fs::create_symlink(file, scratch / "link.lock");
  EXPECT_FALSE(CodexThreadLock::heldBy(self, scratch / "link.lock", locksNow()));
  fs::create_hard_link(file, scratch / "second-name.lock");
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, locksNow()));
  EXPECT_FALSE(CodexThreadLock::heldBy(self, scratch / "second-name.lock", locksNow()));
  fs::remove(scratch / "second-name.lock");
  EXPECT_TRUE(CodexThreadLock::heldBy(self, file, locksNow()));

  // The listing's own form, by table: a waiter's line and a malformed one never count.
  struct stat entry {};
  ASSERT_EQ(::stat(file.c_str(), &entry), 0);
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x:", ::major(entry.st_dev), ::minor(entry.st_dev));
  const std::string inode = device + std::to_string(entry.st_ino);
  const std::string pid = std::to_string(self);
  EXPECT_TRUE(CodexThreadLock::heldBy(self, file, "7: FLOCK  ADVISORY  WRITE " + pid + " " + inode + " 0 EOF\n"));
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, "7: -> FLOCK  ADVISORY  WRITE " + pid + " " + inode + " 0 EOF\n"));
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, "7: FLOCK  ADVISORY  READ " + pid + " " + inode + " 0 EOF\n"));
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, "7: FLOCK  ADVISORY  WRITE " + pid + "x " + inode + " 0 EOF\n"));
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, "7: FLOCK  ADVISORY  WRITE " + pid + " " + inode + "1 0 EOF\n"));
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, "garbage\n\n7: FLOCK\n"));

  ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
  EXPECT_FALSE(CodexThreadLock::heldBy(self, file, locksNow())) << "released";
}

// A process of the test's with its own command line and environment, in a process group of its own
// (so that what it starts ends with it), with no streams of the test's.
class Spawned {
 public:
  Spawned(std::vector<std::string> arguments, std::vector<std::string> environment) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int stream : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~Spawned() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// A Codex stand-in with its own environment, holding a file's exclusive flock (flock(1) takes the
// lock and keeps it to itself while it waits for its command).
class LockHolder : public Spawned {
 public:
  LockHolder(const fs::path& file, std::vector<std::string> environment)
      : Spawned({"/usr/bin/flock", "-x", "-o", file.string(), "/bin/sleep", "60"}, std::move(environment)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid() > 0 && !CodexThreadLock::heldBy(pid(), file, locksNow()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// A caller's thread counts only in the Codex home the node's app server uses, and only when the
// host's own Codex home is that very folder: a terminal with a Codex home of its own has threads
// the node's app server does not know, and a program may hold a lock named after any thread in a
// folder of its choosing.
TEST(CodexThreadLockTest, AHostsThreadCountsOnlyInTheNodesOwnCodexHome) {
  CorvaneTesting::TemporaryDirectory scratch{"thread-home"};
  const std::string thread = "019b2c4e-1111-7222-8333-444455556666";
  const fs::path nodeHome = scratch / "home" / ".codex";
  const fs::path other = scratch / "other-codex";
  for (const fs::path& home : {nodeHome, other}) fs::create_directories(home / "thread-writer-locks");
  fs::create_directory_symlink(nodeHome, scratch / "link-to-node-home");
  const fs::path nodeLock = CodexThreadLock::lockFile(nodeHome, thread);
  const fs::path otherLock = CodexThreadLock::lockFile(other, thread);
  std::ofstream(nodeLock) << "";
  std::ofstream(otherLock) << "";

  struct Row {
    const char* name;
    std::vector<std::string> environment;
    fs::path held;
    bool believed;
  };
  const std::string homeVariable = "HOME=" + (scratch / "home").string();
  const std::vector<Row> rows = {
      {"the node's home by HOME", {homeVariable}, nodeLock, true},
      {"the node's home by CODEX_HOME", {"HOME=/nowhere", "CODEX_HOME=" + nodeHome.string()}, nodeLock, true},
      {"the node's home through a link", {"HOME=/nowhere", "CODEX_HOME=" + (scratch / "link-to-node-home").string()},
       nodeLock, true},
      {"a Codex home of its own, its lock there", {homeVariable, "CODEX_HOME=" + other.string()}, otherLock, false},
      {"a Codex home of its own, the node's lock held", {homeVariable, "CODEX_HOME=" + other.string()}, nodeLock,
       false},
      {"a Codex home that does not exist", {"HOME=/nowhere", "CODEX_HOME=" + (scratch / "gone").string()}, nodeLock,
       false},
      {"the node's home, no lock of the thread", {homeVariable}, scratch / "unrelated.lock", false},
  };
  std::ofstream(scratch / "unrelated.lock") << "";
  for (const auto& row : rows) {
    LockHolder host(row.held, row.environment);
    ASSERT_GT(host.pid(), 0) << row.name;
    ASSERT_TRUE(CodexThreadLock::heldBy(host.pid(), row.held, locksNow())) << row.name;
    EXPECT_EQ(CodexThreadLock::threadHeldBy(host.pid(), thread, nodeHome), row.believed) << row.name;
  }
  EXPECT_TRUE(CodexThreadLock::sameFolder(nodeHome, scratch / "link-to-node-home"));
  EXPECT_FALSE(CodexThreadLock::sameFolder(nodeHome, other));
  EXPECT_FALSE(CodexThreadLock::sameFolder(nodeLock, nodeLock)) << "a file is no Codex home";
  EXPECT_FALSE(CodexThreadLock::sameFolder(scratch / "gone", scratch / "gone"));
}

// The daemon's word on threads, as a test gives it; it notes whom it was asked about.
class ScriptedCodexDaemon final : public CodexDaemonAsking {
 public:
  std::optional<CodexDaemonThreadStatus> threadStatus(const fs::path&, std::string_view threadID) override {
    asked.emplace_back(threadID);
    if (!answers()) return std::nullopt;
    const auto found = statuses.find(std::string(threadID));
    return found == statuses.end() ? std::nullopt : found->second;
  }
  std::optional<std::vector<std::string>> loadedThreads(const fs::path&) override {
    ++loadedAsked;
    if (!answers()) return std::nullopt;
    return loaded;
  }
  std::optional<CodexThreadApprovals> approvals(const fs::path&, std::string_view threadID) override {
    approvalsAsked.emplace_back(threadID);
    if (!answers()) return std::nullopt;
    return approvalAnswer;
  }
  std::map<std::string, std::optional<CodexDaemonThreadStatus>> statuses;  // absent: cannot be asked
  std::optional<std::vector<std::string>> loaded;                          // none: cannot be asked
  std::optional<CodexThreadApprovals> approvalAnswer;                     // none: cannot be asked
  // The questions answered before the control socket stops listening (a restart); none: every one.
  std::optional<int> answersLeft;
  std::vector<std::string> asked;
  int loadedAsked = 0;
  std::vector<std::string> approvalsAsked;

 private:
  bool answers() {
    if (!answersLeft) return true;
    if (*answersLeft == 0) return false;
    --*answersLeft;
    return true;
  }
};

// The terminals of the home by a whole look at /proc (none of this test's looks runs out).
std::vector<std::int32_t> terminalsNow(const fs::path& home, const CodexThreadLock::CodexCheck& isCodex) {
  const auto scan = CodexThreadLock::terminals(home, isCodex, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(scan.complete());
  return scan.found;
}

CodexDaemonThreadStatus idleAt(std::optional<std::string> origin) {
  return {.terminalOrigin = std::move(origin), .idle = true};
}

// At delivery a thread is shown while a live Codex holds its writer lock and a terminal of that
// Codex home runs: Codex's shared daemon keeps holding a closed terminal's thread, so the lock alone
// is no screen. Which holders are live Codex processes is the caller's to say.
TEST(CodexThreadLockTest, AThreadIsShownWhileALiveCodexHoldsItsLockAndATerminalRuns) {
  CorvaneTesting::TemporaryDirectory scratch{"thread-open"};
  const std::string thread = "019b2c4e-1111-7222-8333-444455556666";
  const fs::path lock = CodexThreadLock::lockFile(scratch.path(), thread);
  const std::string inode = lockFileIdentity(lock);
  ASSERT_FALSE(inode.empty());
  const auto line = [&](const std::string& kind, std::int32_t pid) {
    return "1: " + kind + " " + std::to_string(pid) + " " + inode + " 0 EOF\n";
  };
  struct Row {
    const char* name;
    std::string locks;
    std::set<std::int32_t> live;
    bool terminalRuns;
    bool shown;
  };
  const std::vector<Row> rows = {
      {"held by a live Codex, a terminal runs", line("FLOCK  ADVISORY  WRITE", 4242), {4242}, true, true},
      {"held by the daemon after its terminal closed", line("FLOCK  ADVISORY  WRITE", 4242), {4242}, false, false},
      {"released (unloaded)", "", {4242}, true, false},
      {"held by something that is no live Codex", line("FLOCK  ADVISORY  WRITE", 4343), {4242}, true, false},
      {"one of two holders is a live Codex",
       line("FLOCK  ADVISORY  WRITE", 4343) + line("FLOCK  ADVISORY  WRITE", 4242), {4242}, true, true},
      {"a live Codex only waits for it", "1: -> FLOCK  ADVISORY  WRITE 4242 " + inode + " 0 EOF\n", {4242}, true,
       false},
      {"a shared lock", line("FLOCK  ADVISORY  READ", 4242), {4242}, true, false},
  };
  // The daemon names a live terminal of its own for the thread; only the lock and the terminals count.
  const auto sightOf = [&](const std::string& threadID, const std::string& locks, const std::set<std::int32_t>& live,
                           bool terminalRuns) {
    ScriptedCodexDaemon daemon;
    daemon.statuses[threadID] = idleAt("http://127.0.0.1:4000");
    daemon.loaded = std::vector<std::string>{threadID};
    return CodexThreadLock::threadSight(
        scratch.path(), threadID, locks, [&](std::int32_t pid) { return live.contains(pid); },
        CodexThreadLock::TerminalScan{terminalRuns ? std::vector<std::int32_t>{51} : std::vector<std::int32_t>{}}, daemon,
        [](std::int32_t pid, std::uint16_t port) { return pid == 51 && port == 4000; });
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sightOf(thread, row.locks, row.live, row.terminalRuns).shown, row.shown) << row.name;
  }
  // The thread's own terminal stopped (Ctrl-Z): not shown, and told as on a stopped terminal; a stopped
  // terminal that serves another origin tells nothing.
  for (const std::uint16_t port : {4000, 4001}) {
    ScriptedCodexDaemon daemon;
    daemon.statuses[thread] = idleAt("http://127.0.0.1:4000");
    daemon.loaded = std::vector<std::string>{thread};
    const auto sight = CodexThreadLock::threadSight(
        scratch.path(), thread, line("FLOCK  ADVISORY  WRITE", 4242), [](std::int32_t pid) { return pid == 4242; },
        CodexThreadLock::TerminalScan{.stopped = {52}}, daemon,
        [&](std::int32_t pid, std::uint16_t asked) { return pid == 52 && asked == port; });
    EXPECT_FALSE(sight.shown) << port;
    EXPECT_EQ(sight.stoppedTerminal, port == 4000) << port;
  }
  // Another thread's lock says nothing of this one; a lock file with a second name proves nothing.
  EXPECT_FALSE(sightOf("019b2c4e-9999-7222-8333-444455556666", line("FLOCK  ADVISORY  WRITE", 4242), {4242}, true)
                   .shown);
  fs::create_hard_link(lock, scratch / "second-name");
  EXPECT_FALSE(sightOf(thread, line("FLOCK  ADVISORY  WRITE", 4242), {4242}, true).shown);
}

// A terminal is a process of Codex's interactive program in the node's Codex home: the daemon, a
// headless turn and Codex's other subcommands show no thread, nor does a terminal of another home.
// Each row's process is a shell that carries the row's words on its command line.
TEST(CodexThreadLockTest, ATerminalIsCodexsInteractiveProgramInTheNodesHome) {
  CorvaneTesting::TemporaryDirectory scratch{"terminals"};
  const fs::path nodeHome = scratch / "home" / ".codex";
  const fs::path other = scratch / "other-codex";
  for (const fs::path& home : {nodeHome, other}) fs::create_directories(home);
  const std::string homeVariable = "HOME=" + (scratch / "home").string();
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> environment;
    bool codex;
    bool terminal;
  };
  const std::vector<Row> rows = {
      {"the terminal UI", {"codex"}, {homeVariable}, true, true},
      {"a terminal that resumed a thread", {"codex", "resume", "019b2c4e-1111-7222-8333-444455556666"}, {homeVariable},
       true, true},
      {"a terminal started with a prompt and options", {"codex", "-m", "gpt-5", "fix the build"}, {homeVariable}, true,
       true},
      {"a terminal by CODEX_HOME", {"codex"}, {"HOME=/nowhere", "CODEX_HOME=" + nodeHome.string()}, true, true},
      {"the app-server daemon", {"codex", "app-server", "--listen", "unix://", "--managed-daemon"}, {homeVariable},
       true, false},
      {"the node's app server", {"codex", "app-server", "--stdio"}, {homeVariable}, true, false},
      {"a headless turn", {"codex", "exec", "--json", "-"}, {homeVariable}, true, false},
      {"a headless turn by its alias", {"codex", "e", "-"}, {homeVariable}, true, false},
      {"an MCP command", {"codex", "mcp", "list"}, {homeVariable}, true, false},
      {"a terminal of its own Codex home", {"codex"}, {homeVariable, "CODEX_HOME=" + other.string()}, true, false},
      {"a program that is no Codex", {"codex"}, {homeVariable}, false, false},
  };
  for (const auto& row : rows) {
    std::vector<std::string> arguments{"/bin/sh", "-c", "sleep 60; :"};
    arguments.insert(arguments.end(), row.words.begin(), row.words.end());
    Spawned process(arguments, row.environment);
    ASSERT_GT(process.pid(), 0) << row.name;
    // The spawn returns once the child has its new program, which may not have laid out its command
    // line yet: the process is looked at once it has one.
    const std::string commandLine = "/proc/" + std::to_string(process.pid()) + "/cmdline";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CorvaneProcessRunner::readProcFile(commandLine).rfind("/bin/sh", 0) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto found =
        terminalsNow(nodeHome, [&](std::int32_t pid) { return row.codex && pid == process.pid(); });
    EXPECT_EQ(found, row.terminal ? std::vector<std::int32_t>{process.pid()} : std::vector<std::int32_t>{})
        << row.name;
  }
  // The native program of a plain `codex` carries no word after its path.
  EXPECT_TRUE(CodexThreadLock::interactiveArguments({}));

  // A terminal stopped with Ctrl-Z is none until it goes on again.
  Spawned terminal({"/bin/sh", "-c", "sleep 60; :", "codex"}, {homeVariable});
  ASSERT_GT(terminal.pid(), 0);
  const auto isThatCodex = [&](std::int32_t pid) { return pid == terminal.pid(); };
  const auto waitUntil = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  };
  ASSERT_TRUE(waitUntil([&] { return !terminalsNow(nodeHome, isThatCodex).empty(); }));
  ASSERT_EQ(::kill(terminal.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return CodexThreadLock::stopped(terminal.pid()); }));
  EXPECT_TRUE(terminalsNow(nodeHome, isThatCodex).empty());
  // It is still told apart, as a stopped one.
  EXPECT_EQ(CodexThreadLock::terminals(nodeHome, isThatCodex, std::chrono::steady_clock::now() + std::chrono::seconds(60))
                .stopped,
            std::vector<std::int32_t>{terminal.pid()});
  ASSERT_EQ(::kill(terminal.pid(), SIGCONT), 0);
  ASSERT_TRUE(waitUntil([&] { return !CodexThreadLock::stopped(terminal.pid()); }));
  EXPECT_EQ(terminalsNow(nodeHome, isThatCodex), std::vector<std::int32_t>{terminal.pid()});
}

// The state in /proc/<pid>/stat follows the command in parentheses, which may itself hold blanks and
// parentheses.
TEST(CodexThreadLockTest, AProcessIsStoppedByTheStateAfterItsCommand) {
  struct Row {
    const char* name;
    std::string stat;
    bool stopped;
  };
  const std::vector<Row> rows = {
      {"stopped (Ctrl-Z)", "4242 (codex) T 4200 4242 4200 34816 4242 1077936384 0", true},
      {"stopped by a tracer", "4242 (codex) t 4200 4242", true},
      {"sleeping", "4242 (codex) S 4200 4242", false},
      {"running", "4242 (codex) R 4200 4242", false},
      {"a zombie", "4242 (codex) Z 4200 4242", false},
      {"a command that holds a stopped state of its own", "4242 (a) T (b) S 4200 4242", false},
      {"a command with blanks, stopped", "4242 (my codex (1)) T 4200", true},
      {"a state of more than one letter", "4242 (codex) TS 4200", false},
      {"the state last", "4242 (codex) T", true},
      {"nothing after the command", "4242 (codex)", false},
      {"no command", "4242 T 4200", false},
      {"empty (the process is gone)", "", false},
  };
  for (const auto& row : rows) EXPECT_EQ(CodexThreadLock::stoppedState(row.stat), row.stopped) << row.name;
  EXPECT_FALSE(CodexThreadLock::stopped(::getpid()));
  EXPECT_FALSE(CodexThreadLock::stopped(0));
}

TEST(CodexThreadLockTest, ATerminalsOriginIsALoopbackHTTPAddressWithAPort) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> rows = {
      {"http://127.0.0.1:39969", 39969},
      {"http://localhost:4000", 4000},
      {"http://[::1]:4001", 4001},
      {"http://127.0.0.1:4002/", 4002},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:+80", std::nullopt},
      {"http://127.0.0.1:80/mcp", std::nullopt},
      {"https://127.0.0.1:4003", std::nullopt},
      {"http://10.0.0.7:4004", std::nullopt},
      {"http://127.0.0.1.example:4005", std::nullopt},
  };
  for (const auto& [origin, port] : rows) EXPECT_EQ(CodexThreadLock::loopbackPort(origin), port) << origin;
}

// A terminal serves its origin on a listening socket of its own; a port that was closed, or one this
// process only connects from, is no terminal's.
TEST(CodexThreadLockTest, AProcessListensOnAPortWhileItHoldsAListeningSocket) {
  const auto listening = [](int family) {
    UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto& inet = reinterpret_cast<sockaddr_in&>(address);
      inet.sin_family = AF_INET;
      inet.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof inet;
    } else {
      auto& inet6 = reinterpret_cast<sockaddr_in6&>(address);
      inet6.sin6_family = AF_INET6;
      inet6.sin6_addr = in6addr_loopback;
      size = sizeof inet6;
    }
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(socket.get(), 4), 0);
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                                       : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return std::pair{std::move(socket), port};
  };
  auto [four, fourPort] = listening(AF_INET);
  auto [six, sixPort] = listening(AF_INET6);
  const std::int32_t self = ::getpid();
  EXPECT_TRUE(CodexThreadLock::listensOn(self, fourPort));
  EXPECT_TRUE(CodexThreadLock::listensOn(self, sixPort));
  EXPECT_FALSE(CodexThreadLock::listensOn(1, fourPort)) << "another process's sockets are not this one's";

  // A connection to the port is no listening socket of the connecting side.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(fourPort);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  sockaddr_in local{};
  socklen_t localSize = sizeof local;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &localSize), 0);
  EXPECT_FALSE(CodexThreadLock::listensOn(self, ntohs(local.sin_port)));

  four.reset();
  EXPECT_FALSE(CodexThreadLock::listensOn(self, fourPort)) << "a closed terminal's port";
}

// The decision at delivery: a loaded thread takes a message only while the terminal that the daemon
// names as its own still serves its origin. Terminal 51 serves port 4000; port 4001 is a closed
// terminal's.
// What the node sees of a loaded thread: shown only while its own terminal (the one the daemon names)
// serves its origin and no other loaded thread names that terminal; it takes input only while shown
// and idle. The daemon is asked about the thread's turn even with no terminal, and about the other
// loaded threads only when the thread's own terminal serves it.
TEST(CodexThreadLockTest, AThreadIsShownOnlyWhereItsOwnTerminalServesItAlone) {
  CorvaneTesting::TemporaryDirectory scratch{"thread-terminal"};
  const std::string thread = "019b2c4e-1111-7222-8333-444455556666";
  const std::string newThread = "019b2c4f-2222-7222-8333-444455556666";
  const std::string titleThread = "019b2c4f-3333-7222-8333-444455556666";
  const std::string inode = lockFileIdentity(CodexThreadLock::lockFile(scratch.path(), thread));
  ASSERT_FALSE(inode.empty());
  const std::string held = "1: FLOCK  ADVISORY  WRITE 4242 " + inode + " 0 EOF\n";
  const std::string live = "http://127.0.0.1:4000";
  using Statuses = std::map<std::string, std::optional<CodexDaemonThreadStatus>>;
  const auto alone = [&](std::optional<CodexDaemonThreadStatus> status) {
    return Statuses{{thread, std::move(status)}};
  };
  const CodexDaemonThreadStatus running{.terminalOrigin = live, .active = true};
  const CodexDaemonThreadStatus waiting{.terminalOrigin = live, .waitingOnApproval = true, .active = true};
  const CodexDaemonThreadStatus waitingGone{
      .terminalOrigin = "http://127.0.0.1:4001", .waitingOnApproval = true, .active = true};
  struct Row {
    const char* name;
    std::string locks;
    std::vector<std::int32_t> terminals;
    Statuses statuses;
    std::vector<std::string> loaded;
    CodexThreadSight sight;
    std::vector<std::string> asked;
    bool loadedAsked;
  };
  const CodexThreadSight shownIdle{.shown = true, .idle = true};
  const CodexThreadSight unseenIdle{.idle = true};
  const CodexThreadSight ambiguousIdle{.idle = true, .ambiguous = true};
  const std::vector<std::string> only{thread};
  const std::vector<Row> rows = {
      {"its terminal serves its origin, no turn runs", held, {51}, alone(idleAt(live)), only, shownIdle, {thread}, true},
      {"another terminal of the home serves it (a resumed thread)", held, {50, 51}, alone(idleAt(live)), only,
       shownIdle, {thread}, true},
      {"its terminal closed, another one runs", held, {51}, alone(idleAt("http://127.0.0.1:4001")), only, unseenIdle,
       {thread}, false},
      {"the daemon names no terminal", held, {51}, alone(idleAt(std::nullopt)), only, unseenIdle, {thread}, false},
      {"the daemon names something that is no loopback origin", held, {51}, alone(idleAt("http://10.0.0.7:4000")),
       only, unseenIdle, {thread}, false},
      {"the daemon cannot be asked", held, {51}, {}, only, {.unanswered = true}, {thread}, false},
      {"a turn of the person's runs on its terminal", held, {51}, alone(running), only,
       {.shown = true, .active = true}, {thread}, true},
      {"waiting on an approval, its terminal still serving", held, {51}, alone(waiting), only,
       {.shown = true, .active = true, .waitingOnApproval = true}, {thread}, true},
      {"waiting on an approval, its terminal gone", held, {51}, alone(waitingGone), only,
       {.active = true, .waitingOnApproval = true}, {thread}, false},
      {"waiting on an approval, no terminal of the home runs", held, {}, alone(waiting), only,
       {.active = true, .waitingOnApproval = true}, {thread}, false},
      {"after /new: the new thread names the same terminal", held, {51},
       Statuses{{thread, idleAt(live)}, {newThread, idleAt(live)}}, {thread, newThread}, ambiguousIdle,
       {thread, newThread}, true},
      {"after /new the terminal's address written otherwise", held, {51},
       Statuses{{thread, idleAt(live)}, {newThread, idleAt("http://localhost:4000/")}}, {thread, newThread},
       ambiguousIdle, {thread, newThread}, true},
      {"another loaded thread names another terminal", held, {51},
       Statuses{{thread, idleAt(live)}, {newThread, idleAt("http://127.0.0.1:4001")}}, {newThread, thread}, shownIdle,
       {thread, newThread}, true},
      {"another loaded thread names no terminal (a title's)", held, {51},
       Statuses{{thread, idleAt(live)}, {titleThread, idleAt(std::nullopt)}}, {thread, titleThread}, shownIdle,
       {thread, titleThread}, true},
      // Its terminal may show it or the other thread: unknown, never unshown.
      {"another loaded thread cannot be asked about", held, {51}, alone(idleAt(live)), {thread, newThread},
       {.idle = true, .screenUnknown = true}, {thread, newThread}, true},
      {"not loaded (lock released)", "", {51}, alone(idleAt(live)), only, {}, {}, false},
  };
  for (const auto& row : rows) {
    ScriptedCodexDaemon daemon;
    daemon.statuses = row.statuses;
    daemon.loaded = row.loaded;
    const auto sight = CodexThreadLock::threadSight(
        scratch.path(), thread, row.locks, [](std::int32_t pid) { return pid == 4242; },
        CodexThreadLock::TerminalScan{row.terminals}, daemon,
        [](std::int32_t pid, std::uint16_t port) { return pid == 51 && port == 4000; });
    EXPECT_EQ(sight, row.sight) << row.name;
    EXPECT_EQ(sight.takesInput(), row.sight.shown && row.sight.idle) << row.name;
    EXPECT_EQ(daemon.asked, row.asked) << row.name;
    EXPECT_EQ(daemon.loadedAsked, row.loadedAsked ? 1 : 0) << row.name;
  }
  // The list of loaded threads that cannot be asked shows nothing either, and leaves the screen unknown.
  ScriptedCodexDaemon mute;
  mute.statuses = alone(idleAt(live));
  const auto unlisted = CodexThreadLock::threadSight(
      scratch.path(), thread, held, [](std::int32_t pid) { return pid == 4242; }, {{51}}, mute,
      [](std::int32_t pid, std::uint16_t port) { return pid == 51 && port == 4000; });
  EXPECT_FALSE(unlisted.shown);
  EXPECT_TRUE(unlisted.screenUnknown);
}

// `codex app-server daemon restart` closes the old daemon's control socket while that daemon still
// holds its threads, their turns and their terminals' origins, and the terminals still run: a look may
// have the thread's own answer (its turn waiting for an approval, the origin its terminal serves) and
// then none to the questions that tell whether another loaded thread names that terminal. The terminal
// may show this thread or another one: the approval is told as one that waits, with the step for
// either case, never as one that no terminal shows. A place is told only from the daemon's whole
// answer, or where no terminal that may show the thread runs at all.
TEST(CodexThreadLockTest, ADaemonThatStopsAnsweringPartWayLeavesTheScreenUnknownNeverUnshown) {
  using CodexQueuedInputDecision::Step;
  using Place = PersonNotifications::CodexThreadPlace;
  CorvaneTesting::TemporaryDirectory scratch{"thread-restart"};
  const std::string thread = "019b2c4e-1111-7222-8333-444455556666";
  const std::string other = "019b2c4f-2222-7222-8333-444455556666";
  const std::string inode = lockFileIdentity(CodexThreadLock::lockFile(scratch.path(), thread));
  ASSERT_FALSE(inode.empty());
  const std::string held = "1: FLOCK  ADVISORY  WRITE 4242 " + inode + " 0 EOF\n";
  const CodexDaemonThreadStatus waiting{.terminalOrigin = "http://127.0.0.1:4000",
                                        .waitingOnApproval = true,
                                        .active = true,
                                        .personsThread = true};
  const CodexThreadSight waits{.active = true, .waitingOnApproval = true};
  const CodexThreadSight unknown{.active = true, .waitingOnApproval = true, .screenUnknown = true};
  struct Row {
    const char* name;
    std::vector<std::int32_t> terminals;
    std::optional<int> answers;
    CodexThreadSight sight;
    Step step;
    Place place;
  };
  const std::vector<Row> rows = {
      {"it stops after the thread's own answer", {51}, 1, unknown, Step::awaitsApproval, Place::unknown},
      {"it stops before another loaded thread's answer", {51}, 2, unknown, Step::awaitsApproval,
       Place::unknown},
      {"it answers nothing", {51}, 0, {.unanswered = true}, Step::unasked, Place::unknown},
      {"it answers everything", {51}, std::nullopt,
       {.shown = true, .active = true, .waitingOnApproval = true}, Step::runs, Place::shown},
      // No terminal serves the origin it names: nothing more is asked.
      {"it stops after the thread's own answer, no terminal runs", {}, 1, waits, Step::awaitsApproval,
       Place::unshown},
  };
  for (const auto& row : rows) {
    ScriptedCodexDaemon daemon;
    daemon.statuses = {{thread, waiting}, {other, idleAt("http://127.0.0.1:4001")}};
    daemon.loaded = std::vector<std::string>{thread, other};
    daemon.approvalAnswer = CodexThreadApprovals{.approvalPolicy = "on-request"};
    daemon.answersLeft = row.answers;
    const auto sight = CodexThreadLock::threadSight(
        scratch.path(), thread, held, [](std::int32_t pid) { return pid == 4242; },
        CodexThreadLock::TerminalScan{row.terminals}, daemon,
        [](std::int32_t pid, std::uint16_t port) { return pid == 51 && port == 4000; });
    EXPECT_EQ(sight, row.sight) << row.name;
    EXPECT_FALSE(sight.takesInput()) << row.name;
    // The message's turn took it and waits for the approval.
    const Step step = CodexQueuedInputDecision::decide(CodexQueuedInput::Look{.taken = true, .newest = true},
                                                       [&] { return sight; }, [] { return true; },
                                                       [] { return false; });
    EXPECT_EQ(step, row.step) << row.name;
    const Place place = PersonNotifications::codexThreadPlace(sight);
    EXPECT_EQ(place, row.place) << row.name;
    if (step != Step::awaitsApproval) continue;
    const std::string notice = PersonNotifications::codexApprovalWaitingNotice("codex", thread, place);
    EXPECT_EQ(notice.find("ninguna terminal muestra") != std::string::npos, row.place == Place::unshown)
        << row.name << ": " << notice;
  }
}

// After `codex app-server daemon restart` the new daemon takes up by itself each thread whose turn the
// restart cut, and lists no terminal's server for it, even once the terminal that shows it has
// reconnected and resumed it (Codex 0.171.0 ignores a resume's settings while the thread runs a turn).
// It loads another terminal's thread only at that terminal's next prompt, and a thread started since
// (`/new`, a terminal opened since) only at its first: a running terminal that no loaded thread names
// may show the taken-up thread or its own thread not loaded yet. Such a thread is never counted as
// shown: its screen is unknown where such a terminal runs, and it is on no screen only where every
// terminal of a whole look is named by another loaded thread. Its settings are never asked (asking
// attaches to the thread).
TEST(CodexThreadLockTest, AThreadTheDaemonTookUpAfterARestartIsNeverShownByATerminalThatNamesNoLoadedThread) {
  CorvaneTesting::TemporaryDirectory scratch{"thread-taken-up"};
  const std::string thread = "019b2c4e-1111-7222-8333-444455556666";
  const std::string other = "019b2c4f-2222-7222-8333-444455556666";
  const std::string title = "019b2c4f-3333-7222-8333-444455556666";
  const std::string inode = lockFileIdentity(CodexThreadLock::lockFile(scratch.path(), thread));
  ASSERT_FALSE(inode.empty());
  const std::string held = "1: FLOCK  ADVISORY  WRITE 4242 " + inode + " 0 EOF\n";
  // Terminal 51 serves port 4000, terminal 52 port 4001.
  const auto listens = [](std::int32_t pid, std::uint16_t port) {
    return (pid == 51 && port == 4000) || (pid == 52 && port == 4001);
  };
  const CodexDaemonThreadStatus takenUp{.idle = true, .namesNoTerminal = true, .personsThread = true};
  const CodexDaemonThreadStatus recovering{
      .waitingOnApproval = true, .active = true, .namesNoTerminal = true, .personsThread = true};
  const auto naming = [](std::uint16_t port) {
    return CodexDaemonThreadStatus{
        .terminalOrigin = "http://127.0.0.1:" + std::to_string(port), .idle = true, .personsThread = true};
  };
  using Statuses = std::map<std::string, std::optional<CodexDaemonThreadStatus>>;
  struct Row {
    const char* name;
    CodexThreadLock::TerminalScan terminals;
    Statuses statuses;
    std::vector<std::string> loaded;
    CodexThreadSight sight;
  };
  const CodexThreadSight unknownIdle{.idle = true, .screenUnknown = true};
  const std::vector<Row> rows = {
      // Her one terminal, left open: it shows the thread, or a new one after `/new` before its first
      // prompt; the daemon says the same of both.
      {"one terminal, no other thread loaded (left open, or after /new)", {{51}}, {{thread, takenUp}}, {thread},
       unknownIdle},
      {"its recovery waits for an approval a terminal may show", {{51}}, {{thread, recovering}}, {thread},
       {.active = true, .waitingOnApproval = true, .screenUnknown = true}},
      // A second terminal whose own thread the new daemon has not loaded: it names no loaded thread
      // either, whether or not the first one still runs.
      {"her first terminal closed, a second one open since", {{52}}, {{thread, takenUp}}, {thread}, unknownIdle},
      {"two terminals, neither named by a loaded thread", {{51, 52}}, {{thread, takenUp}}, {thread}, unknownIdle},
      {"another terminal shows a loaded thread, hers names none", {{51, 52}},
       {{thread, takenUp}, {other, naming(4001)}}, {thread, other}, unknownIdle},
      {"a title's thread names no terminal either", {{51}},
       {{thread, takenUp}, {title, CodexDaemonThreadStatus{.idle = true, .namesNoTerminal = true}}}, {thread, title},
       unknownIdle},
      {"two threads cut at once, one terminal", {{51}}, {{thread, takenUp}, {other, takenUp}}, {thread, other},
       unknownIdle},
      // Every terminal that runs is named by another loaded thread: none shows this one.
      {"her terminal went on to a new thread that has had its first prompt", {{51}},
       {{thread, takenUp}, {other, naming(4000)}}, {thread, other}, {.idle = true}},
      {"the only terminal shows another loaded thread", {{52}}, {{thread, recovering}, {other, naming(4001)}},
       {thread, other}, {.active = true, .waitingOnApproval = true}},
      {"no terminal runs", {}, {{thread, recovering}}, {thread}, {.active = true, .waitingOnApproval = true}},
      {"a stopped terminal only: it shows nothing until it goes on", {.stopped = {51}}, {{thread, takenUp}}, {thread},
       {.idle = true}},
      // What the daemon cannot tell of its other threads leaves every running terminal one that may
      // show it.
      {"another loaded thread cannot be asked about", {{51}}, {{thread, takenUp}, {other, naming(4000)}},
       {thread, other, title}, unknownIdle},
      {"the loaded threads cannot be listed", {{51}}, {{thread, takenUp}}, {}, unknownIdle},
      {"the look ran out before it found a free terminal", {.found = {52}, .ranOut = true},
       {{thread, takenUp}, {other, naming(4001)}}, {thread, other}, {.idle = true, .unseen = true}},
      {"a thread whose kind the daemon does not say", {{51}},
       {{thread, CodexDaemonThreadStatus{.idle = true, .namesNoTerminal = true}}}, {thread}, {.idle = true}},
      {"a terminal's server with no origin", {{51}},
       {{thread, CodexDaemonThreadStatus{.idle = true, .personsThread = true}}}, {thread}, {.idle = true}},
  };
  for (const auto& row : rows) {
    ScriptedCodexDaemon daemon;
    daemon.statuses = row.statuses;
    if (!row.loaded.empty()) daemon.loaded = row.loaded;
    daemon.approvalAnswer = CodexThreadApprovals{.approvalPolicy = "on-request"};
    const auto sight = CodexThreadLock::threadSight(scratch.path(), thread, held,
                                                    [](std::int32_t pid) { return pid == 4242; }, row.terminals,
                                                    daemon, listens);
    // A person's thread the daemon took up is marked so, for a turn of hers to prove its screen later.
    const auto& status = row.statuses.at(thread);
    EXPECT_EQ(sight.takenUp, status && status->namesNoTerminal && status->personsThread) << row.name;
    auto placed = sight;
    placed.takenUp = false;
    placed.updatedAt.reset();
    EXPECT_EQ(placed, row.sight) << row.name;
    EXPECT_FALSE(sight.takesInput()) << row.name;
    EXPECT_TRUE(daemon.approvalsAsked.empty()) << row.name;
  }
}

// What cannot be seen is not taken for nothing: a lock holder that would be a Codex but cannot be
// vouched for (its file replaced while it ran) leaves the thread possibly loaded, and neither its
// daemon's word nor a screen is taken; a look at the terminals that ran out of time, or met a terminal
// that cannot be vouched for, leaves a thread that no terminal it found serves unseen, while one a
// found terminal serves is shown all the same.
TEST(CodexThreadLockTest, WhatTheNodeCannotSeeLeavesTheThreadUnseenNeverUnshown) {
  CorvaneTesting::TemporaryDirectory scratch{"thread-unseen"};
  const std::string thread = "019b2c4e-1111-7222-8333-444455556666";
  const std::string inode = lockFileIdentity(CodexThreadLock::lockFile(scratch.path(), thread));
  ASSERT_FALSE(inode.empty());
  const auto holding = [&](std::int32_t pid) { return "1: FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " " + inode + " 0 EOF\n"; };
  // 4242 is a Codex, 4343 none, 4444 one that cannot be vouched for.
  const CodexThreadLock::CodexCheck check = [](std::int32_t pid) -> std::optional<bool> {
    if (pid == 4444) return std::nullopt;
    return pid == 4242;
  };
  struct Loaded {
    const char* name;
    std::string locks;
    std::optional<bool> loaded;
  };
  for (const Loaded& row : std::vector<Loaded>{
           {"held by a Codex", holding(4242), true},
           {"held by something else", holding(4343), false},
           {"held by a Codex that cannot be vouched for", holding(4444), std::nullopt},
           {"held by both kinds", holding(4444) + holding(4242), true},
           {"not held", "", false},
       }) {
    EXPECT_EQ(CodexThreadLock::threadLoaded(scratch.path(), thread, row.locks, check), row.loaded) << row.name;
  }

  const std::string live = "http://127.0.0.1:4000";
  struct Row {
    const char* name;
    std::string locks;
    CodexThreadLock::TerminalScan terminals;
    CodexThreadSight sight;
    bool daemonAsked;
  };
  const std::vector<Row> rows = {
      {"its holder cannot be vouched for", holding(4444), {{51}},
       {.unanswered = true, .unseen = true, .codexReplaced = true}, false},
      {"the look ran out before it found its terminal", holding(4242), {.found = {50}, .ranOut = true},
       {.idle = true, .unseen = true}, true},
      {"a terminal that cannot be vouched for, its own not found", holding(4242), {.found = {}, .unvouched = true},
       {.idle = true, .unseen = true, .codexReplaced = true}, true},
      {"the look ran out after it found its terminal", holding(4242), {.found = {51}, .ranOut = true},
       {.shown = true, .idle = true}, true},
      {"a whole look that found no terminal serving it", holding(4242), {{50}}, {.idle = true}, true},
  };
  for (const auto& row : rows) {
    ScriptedCodexDaemon daemon;
    daemon.statuses[thread] = idleAt(live);
    daemon.loaded = std::vector<std::string>{thread};
    const auto sight = CodexThreadLock::threadSight(scratch.path(), thread, row.locks, check, row.terminals, daemon,
                                                    [](std::int32_t pid, std::uint16_t port) {
                                                      return pid == 51 && port == 4000;
                                                    });
    EXPECT_EQ(sight, row.sight) << row.name;
    EXPECT_EQ(sight.takesInput(), row.sight.shown) << row.name;
    EXPECT_EQ(!daemon.asked.empty(), row.daemonAsked) << row.name;
  }
}

// The look at the terminals, with the real check of Codex's identity, beside processes of this user
// that read a FIFO with no writer (`tail -f`, and a shell given one as its script): it ends, finds
// none of them, and opens neither FIFO. A look whose time is up tells that it ran out. Should a look
// ever wait on a FIFO, the FIFO gets a writer, so that the test fails instead of hanging.
TEST(CodexThreadLockTest, TheLookAtTheTerminalsNeverWaitsOnWhatAnotherProcessReadsAndIsBoundInTime) {
  CorvaneTesting::TemporaryDirectory scratch{"terminals-fifo"};
  const fs::path nodeHome = scratch / "home" / ".codex";
  fs::create_directories(nodeHome);
  const fs::path fifo = scratch / "codex";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string homeVariable = "HOME=" + (scratch / "home").string();
  Spawned tail({"/usr/bin/tail", "-f", fifo.string()}, {homeVariable});
  Spawned shell({"/bin/sh", fifo.string()}, {homeVariable});
  ASSERT_GT(tail.pid(), 0);
  ASSERT_GT(shell.pid(), 0);
  for (const pid_t pid : {tail.pid(), shell.pid()}) {
    const std::string commandLine = "/proc/" + std::to_string(pid) + "/cmdline";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CorvaneProcessRunner::readProcFile(commandLine).find(fifo.string()) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const CodexThreadLock::CodexCheck isCodex = [](std::int32_t pid) -> std::optional<bool> {
    using CorvaneProcessRunner::RunningCodeSignature::Carrying;
    const auto carrying = CorvaneProcessRunner::RunningCodeSignature::carrying(pid, {"2DC432GLL2", "codex", std::nullopt});
    if (carrying == Carrying::unvouched) return std::nullopt;
    return carrying == Carrying::carries;
  };
  auto look = std::async(std::launch::async, [&] {
    return CodexThreadLock::terminals(nodeHome, isCodex,
                                      std::chrono::steady_clock::now() + CodexThreadLock::terminalScanLimit * 10);
  });
  if (look.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ::close(writer);
    ADD_FAILURE() << "the look waited on a FIFO that another process reads";
  }
  const auto scan = look.get();
  EXPECT_TRUE(scan.complete());
  EXPECT_TRUE(scan.found.empty());

  const auto late = CodexThreadLock::terminals(nodeHome, isCodex, std::chrono::steady_clock::now());
  EXPECT_TRUE(late.ranOut);
  EXPECT_FALSE(late.complete());
}

// After `/new` the old thread and the new one name the same live terminal. A call from one of them
// tells which the terminal shows, once it came after the other one's last call and after the other
// one had started (Codex stores whole seconds); where none does, both are ambiguous and a message for
// either is held. Old started at 1000 s, new at 2000 s.
TEST(CodexThreadLockTest, AfterNewTheThreadThatCalledLastIsTheOneItsTerminalShows) {
  CorvaneTesting::TemporaryDirectory scratch{"thread-calls"};
  const std::string oldThread = "019b2c4e-1111-7222-8333-444455556666";
  const std::string newThread = "019b2c4f-2222-7222-8333-444455556666";
  const std::string thirdThread = "019b2c4f-3333-7222-8333-444455556666";
  std::string locks;
  for (const std::string& thread : {oldThread, newThread, thirdThread}) {
    const std::string inode = lockFileIdentity(CodexThreadLock::lockFile(scratch.path(), thread));
    ASSERT_FALSE(inode.empty());
    locks += "1: FLOCK  ADVISORY  WRITE 4242 " + inode + " 0 EOF\n";
  }
  const std::string live = "http://127.0.0.1:4000";
  const auto startedAt = [&](std::optional<std::int64_t> seconds) {
    return CodexDaemonThreadStatus{.terminalOrigin = live, .idle = true, .createdAt = seconds};
  };
  using Milliseconds = std::int64_t;
  struct Call {
    std::string thread;
    Milliseconds at;
  };
  struct Seen {
    bool shown;
    bool ambiguous;
  };
  struct Row {
    const char* name;
    std::vector<Call> calls;  // in the order they came
    Seen old;
    Seen fresh;
    std::optional<std::int64_t> newStarted = 2000;
  };
  const Seen shown{true, false};
  const Seen hidden{false, false};
  const Seen ambiguous{false, true};
  const std::vector<Row> rows = {
      {"no call from either", {}, ambiguous, ambiguous},
      {"the old one called before the new one started", {{oldThread, 1500'000}}, ambiguous, ambiguous},
      {"the new one asked someone after /new", {{newThread, 2003'000}}, hidden, shown},
      {"the old one called, then the new one", {{oldThread, 1500'000}, {newThread, 2003'000}}, hidden, shown},
      {"the new one called, then the old one again (resumed on that terminal)",
       {{newThread, 2003'000}, {oldThread, 2010'000}}, shown, hidden},
      {"the old one called within the second the new one started", {{oldThread, 2000'400}}, ambiguous, ambiguous},
      {"the old one called a second after the new one started", {{oldThread, 2001'000}}, shown, hidden},
      {"the new one's start is not known", {{oldThread, 2500'000}}, ambiguous, ambiguous, std::nullopt},
  };
  for (const auto& row : rows) {
    CodexThreadCalls calls;
    for (const Call& call : row.calls) {
      calls.record(call.thread, std::chrono::system_clock::time_point(std::chrono::milliseconds(call.at)));
    }
    ScriptedCodexDaemon daemon;
    daemon.statuses = {{oldThread, startedAt(1000)}, {newThread, startedAt(row.newStarted)}};
    daemon.loaded = std::vector<std::string>{oldThread, newThread};
    const auto sightOf = [&](const std::string& thread) {
      return CodexThreadLock::threadSight(
          scratch.path(), thread, locks, [](std::int32_t pid) { return pid == 4242; }, {{51}}, daemon,
          [](std::int32_t pid, std::uint16_t port) { return pid == 51 && port == 4000; },
          [&](std::string_view id) { return calls.last(id); });
    };
    const auto oldSight = sightOf(oldThread);
    const auto newSight = sightOf(newThread);
    EXPECT_EQ(oldSight.shown, row.old.shown) << row.name;
    EXPECT_EQ(oldSight.ambiguous, row.old.ambiguous) << row.name;
    EXPECT_EQ(newSight.shown, row.fresh.shown) << row.name;
    EXPECT_EQ(newSight.ambiguous, row.fresh.ambiguous) << row.name;
    EXPECT_EQ(newSight.takesInput(), row.fresh.shown) << row.name;
  }

  // A third thread on the same terminal must have started before the call too.
  CodexThreadCalls calls;
  calls.record(newThread, std::chrono::system_clock::time_point(std::chrono::seconds(2003)));
  const std::vector<std::pair<std::string, CodexDaemonThreadStatus>> three{
      {oldThread, startedAt(1000)}, {newThread, startedAt(2000)}, {thirdThread, startedAt(2100)}};
  const auto lookup = [&](std::string_view id) { return calls.last(id); };
  EXPECT_EQ(CodexThreadLock::shownByCalls(three, lookup), std::nullopt);
  calls.record(newThread, std::chrono::system_clock::time_point(std::chrono::seconds(2200)));
  EXPECT_EQ(CodexThreadLock::shownByCalls(three, lookup), newThread);
  // With no record of calls at all, nothing tells.
  EXPECT_EQ(CodexThreadLock::shownByCalls(three, {}), std::nullopt);
}

// `/resume` puts an older thread back on a terminal without a call: a call proves which of two threads
// the terminal shows only if it came after the other one was last put there, at its start or when a
// terminal loaded it again (its writer lock taken anew). A load that cannot be read, or came after the
// call, leaves the screen unknown. Old started at 1000 s, new at 2000 s.
TEST(CodexThreadLockTest, AfterResumeACallProvesTheScreenOnlyIfItCameAfterTheOtherThreadWasPutBack) {
  const std::string oldThread = "019b2c4e-1111-7222-8333-444455556666";
  const std::string newThread = "019b2c4f-2222-7222-8333-444455556666";
  using Seconds = std::optional<double>;
  struct Row {
    const char* name;
    std::string caller;
    double calledAt;
    Seconds oldLoaded;  // none: cannot be read
    Seconds newLoaded;
    std::optional<std::string> shown;
  };
  const std::vector<Row> rows = {
      {"the new thread called after /new, the old one loaded since before", newThread, 2003, 900, 2000,
       newThread},
      {"the new thread called, then /resume of the old one (its lock taken anew)", newThread, 2003, 2500, 2000,
       std::nullopt},
      {"the new thread called, the old one's load cannot be read", newThread, 2003, std::nullopt, 2000,
       std::nullopt},
      {"the new thread called after the old one was put back", newThread, 2600, 2500, 2000, newThread},
      {"the old thread called after it was put back", oldThread, 2600, 2500, 2000, oldThread},
      {"the old thread called before the new one was put back on", oldThread, 2600, 900, 2700, std::nullopt},
      {"a call within the instant of the other's load", newThread, 2500, 2500, 2000, std::nullopt},
  };
  const auto at = [](double seconds) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
  };
  const std::vector<std::pair<std::string, CodexDaemonThreadStatus>> naming{
      {oldThread, CodexDaemonThreadStatus{.terminalOrigin = "http://127.0.0.1:4000", .idle = true, .createdAt = 1000}},
      {newThread, CodexDaemonThreadStatus{.terminalOrigin = "http://127.0.0.1:4000", .idle = true, .createdAt = 2000}}};
  for (const Row& row : rows) {
    CodexThreadCalls calls;
    calls.record(row.caller, at(row.calledAt));
    const auto loaded = [&](std::string_view thread) -> std::optional<std::chrono::system_clock::time_point> {
      const Seconds seconds = thread == oldThread ? row.oldLoaded : row.newLoaded;
      if (!seconds) return std::nullopt;
      return at(*seconds);
    };
    const auto last = [&](std::string_view id) { return calls.last(id); };
    EXPECT_EQ(CodexThreadLock::shownByCalls(naming, last, loaded), row.shown) << row.name;
  }

  // The load is read from the thread's writer lock file, which Codex creates when it loads the thread.
  CorvaneTesting::TemporaryDirectory scratch{"thread-load"};
  EXPECT_EQ(CodexThreadLock::lockTakenAt(scratch.path(), oldThread), std::nullopt);
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  ASSERT_FALSE(lockFileIdentity(CodexThreadLock::lockFile(scratch.path(), oldThread)).empty());
  const auto taken = CodexThreadLock::lockTakenAt(scratch.path(), oldThread);
  ASSERT_TRUE(taken.has_value());
  EXPECT_GE(*taken, before);
  EXPECT_LE(*taken, std::chrono::system_clock::now() + std::chrono::seconds(1));
}

// A shown thread whose settings refuse the reply tool's call takes no message: its reply could not
// leave. Only a shown thread is asked (asking attaches to it); a daemon that cannot tell refuses
// nothing.
TEST(CodexThreadLockTest, AShownThreadWhoseSettingsRefuseTheReplyTakesNoMessage) {
  const CodexThreadApprovals never{.approvalPolicy = "never"};
  struct Policy {
    const char* name;
    CodexThreadApprovals approvals;
    bool refused;
  };
  const std::vector<Policy> policies = {
      {"Codex's default", {.approvalPolicy = "on-request"}, false},
      {"untrusted", {.approvalPolicy = "untrusted"}, false},
      {"never", never, true},
      {"never, the reply tool approved", {.approvalPolicy = "never", .replyApprovalMode = "approve"}, false},
      {"never, the reply tool asks", {.approvalPolicy = "never", .replyApprovalMode = "prompt"}, true},
      {"never, the reply tool decided automatically", {.approvalPolicy = "never", .replyApprovalMode = "auto"}, true},
      {"a finer-grained policy", {}, false},
  };
  for (const auto& policy : policies) EXPECT_EQ(policy.approvals.replyRefused(), policy.refused) << policy.name;

  CorvaneTesting::TemporaryDirectory scratch{"thread-approvals"};
  const std::string thread = "019b2c4e-1111-7222-8333-444455556666";
  const std::string newThread = "019b2c4f-2222-7222-8333-444455556666";
  const std::string inode = lockFileIdentity(CodexThreadLock::lockFile(scratch.path(), thread));
  ASSERT_FALSE(inode.empty());
  const std::string held = "1: FLOCK  ADVISORY  WRITE 4242 " + inode + " 0 EOF\n";
  struct Row {
    const char* name;
    std::map<std::string, std::optional<CodexDaemonThreadStatus>> statuses;
    std::optional<CodexThreadApprovals> answer;
    bool shown;
    bool refused;
    bool asked;
  };
  const auto at = [](const char* origin) {
    return std::optional<CodexDaemonThreadStatus>(idleAt(std::string(origin)));
  };
  const std::vector<Row> rows = {
      {"shown, never", {{thread, at("http://127.0.0.1:4000")}}, never, true, true, true},
      {"shown, at Codex's defaults", {{thread, at("http://127.0.0.1:4000")}},
       CodexThreadApprovals{.approvalPolicy = "on-request"}, true, false, true},
      {"shown, the daemon does not tell", {{thread, at("http://127.0.0.1:4000")}}, std::nullopt, true, false, true},
      {"its terminal closed", {{thread, at("http://127.0.0.1:4001")}}, never, false, false, false},
      {"ambiguous after /new", {{thread, at("http://127.0.0.1:4000")}, {newThread, at("http://127.0.0.1:4000")}},
       never, false, false, false},
  };
  for (const auto& row : rows) {
    ScriptedCodexDaemon daemon;
    daemon.statuses = row.statuses;
    std::vector<std::string> loaded;
    for (const auto& [id, status] : row.statuses) loaded.push_back(id);
    daemon.loaded = loaded;
    daemon.approvalAnswer = row.answer;
    const auto sight = CodexThreadLock::threadSight(
        scratch.path(), thread, held, [](std::int32_t pid) { return pid == 4242; }, {{51}}, daemon,
        [](std::int32_t pid, std::uint16_t port) { return pid == 51 && port == 4000; });
    EXPECT_EQ(sight.shown, row.shown) << row.name;
    EXPECT_EQ(sight.replyRefused, row.refused) << row.name;
    EXPECT_EQ(sight.takesInput(), row.shown && !row.refused) << row.name;
    EXPECT_EQ(daemon.approvalsAsked, row.asked ? std::vector<std::string>{thread} : std::vector<std::string>{})
        << row.name;
  }
}

// An input waiting in the queue of a thread whose terminal may be showing it (`/new`, no call telling
// which), or of a shown thread whose settings refuse the reply, is taken back out and held as a shown
// thread's, never left to run there, and never handed to the worker while it might still be seen.
TEST(CodexThreadLockTest, AQueuedInputOfAnAmbiguousOrReplylessThreadIsTakenBackAndHeld) {
  using CodexQueuedInputDecision::Step;
  const CodexQueuedInput::Look waiting{.queuedSubmissionID = "item-1"};
  struct Row {
    const char* name;
    CodexThreadSight sight;
    Step step;
  };
  const std::vector<Row> rows = {
      {"its terminal shows the thread /new left too", {.idle = true, .ambiguous = true}, Step::holdBack},
      {"shown, idle, its reply refused", {.shown = true, .idle = true, .replyRefused = true}, Step::holdBack},
      {"shown, idle, its reply can leave", {.shown = true, .idle = true}, Step::waits},
      {"no terminal shows it", {.idle = true}, Step::withdraw},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(CodexQueuedInputDecision::decide(waiting, [&] { return row.sight; }, [] { return true; }, [] { return false; }),
              row.step)
        << row.name;
  }
}

// The record keeps each thread's last call in the order they came, and lets the oldest go first.
TEST(CodexThreadLockTest, TheCallRecordKeepsEachThreadsLastCallInOrder) {
  CodexThreadCalls calls;
  const auto at = [](int seconds) { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
  calls.record("a", at(10));
  calls.record("b", at(5));  // a wall clock stepped back changes nothing of the order
  EXPECT_GT(calls.last("b")->order, calls.last("a")->order);
  calls.record("a", at(20));
  EXPECT_GT(calls.last("a")->order, calls.last("b")->order);
  EXPECT_EQ(calls.last("a")->at, at(20));
  EXPECT_FALSE(calls.last("c").has_value());
  for (std::size_t index = 0; index + 2 < CodexThreadCalls::kept; ++index) {
    calls.record("thread-" + std::to_string(index), at(30));
  }
  EXPECT_TRUE(calls.last("b").has_value()) << "the record is full, nothing went yet";
  calls.record("one more", at(40));
  EXPECT_FALSE(calls.last("b").has_value()) << "the oldest call went";
  EXPECT_TRUE(calls.last("a").has_value());
  EXPECT_TRUE(calls.last("one more").has_value());
}

}  // namespace
}  // namespace RadedazAvu
