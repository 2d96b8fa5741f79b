// The harness's own children: a step of the private mount namespace that fails before the program
// starts is named, with its error number, instead of a bare status; and what a test started ends
// with the test, however the test ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "EndToEndFixture.hpp"
#include "TestSupport/ExecutableRun.hpp"
#include "TestSupport/ProcessTable.hpp"

namespace {

using namespace EndToEnd;

TEST(EndToEndProcessesTest, AMountStepThatFailsInTheChildIsNamedWithItsErrorNumber) {
  const std::string reason = CorvaneTesting::homeOverlayUnavailableReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  CorvaneTesting::TemporaryDirectory folder("corvane-harness-probe");
  ChildOptions options;
  options.program = "/bin/true";
  options.environment = {"PATH=/usr/bin:/bin"};
  options.binds = {{folder.path(), folder.path() / "missing"}};
  const RunResult result = runToEnd(options, "");
  EXPECT_EQ(result.status, 125);
  EXPECT_EQ(result.standardError, "test harness: bind mount over " + (folder.path() / "missing").string() +
                                      " failed: errno 2 (No such file or directory)\n");

  options.binds.clear();
  options.workingDirectory = folder.path() / "gone";
  const RunResult moved = runToEnd(options, "");
  EXPECT_EQ(moved.status, 125);
  EXPECT_EQ(moved.standardError, "test harness: chdir to " + (folder.path() / "gone").string() +
                                     " failed: errno 2 (No such file or directory)\n");
}

// Why a test that needs a private mount namespace is skipped: the harness's line, and where it is not
// plain, what it means (a chroot's / that is no mount point; a user who may not make a namespace).
TEST(EndToEndProcessesTest, AMountNamespaceThatCannotBeHadIsExplainedWithTheHarnessLine) {
  struct Case {
    std::string childError;
    int status;
    std::string reason;
  };
  const std::string privateRoot = "test harness: making / private (mount MS_REC | MS_PRIVATE) failed: errno 22 (Invalid argument)";
  const std::string noNamespace = "test harness: unshare(CLONE_NEWUSER | CLONE_NEWNS) failed: errno 1 (Operation not permitted)";
  const std::string bind = "test harness: bind mount over /home/ana failed: errno 2 (No such file or directory)";
  const std::vector<Case> cases = {
      {privateRoot + "\n", 125,
       "no private mount namespace here: " + privateRoot +
           "; the namespace was made, but / could not be made private in it: a chroot (whose / is no mount point) or a "
           "container does this"},
      {noNamespace + "\nlater output\n", 125,
       "no private mount namespace here: " + noNamespace +
           "; this user may not make one: neither root nor unprivileged user namespaces here (a container or a chroot "
           "may forbid them)"},
      {bind + "\n", 125, "no private mount namespace here: " + bind},
      {"", 127, "no private mount namespace here: the probe ended with status 127"},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(CorvaneTesting::mountNamespaceFailureReason(each.childError, each.status), each.reason) << each.childError;
  }
}

// A process is the watcher's when its environment names the test's folder, or a path in it, in any
// entry; a folder whose name merely begins the same, or the folder above, is another's.
TEST(EndToEndProcessesTest, AProcessIsATestsByItsFolderInItsEnvironment) {
  struct Case {
    std::string environment;
    bool names;
  };
  const std::string folder = "/tmp/corvane-e2e-Ab12Cd";
  const std::vector<Case> cases = {
      {std::string("PATH=/usr/bin\0HOME=/tmp/corvane-e2e-Ab12Cd/ana/home\0", 42), true},
      {std::string("TMPDIR=/tmp/corvane-e2e-Ab12Cd", 30), true},
      {std::string("TMPDIR=/tmp/corvane-e2e-Ab12Cd\0LANG=C", 39), true},
      {"PATH=/tmp/corvane-e2e-Ab12Cd/ana/assistants:/usr/bin", true},
      {"PATH=/usr/bin:/tmp/corvane-e2e-Ab12Cd:/bin", true},
      {"ASAN_OPTIONS=detect_leaks=1:log_path=/tmp/corvane-e2e-Ab12Cd/ana/sanitizer/asan", true},
      {"HOME=/tmp/corvane-e2e-Ab12Cde/home", false},
      {"HOME=/tmp/corvane-e2e-Ab12Cd-2/home", false},
      {"CORVANE_TEST_FOLDERS=/tmp", false},
      {"", false},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(CorvaneTesting::environmentNames(each.environment, folder), each.names) << each.environment;
  }
}

// A test stopped before its end (Ctrl-C, a runner's SIGTERM, SIGKILL at ctest's time limit) leaves
// nothing running and no folder: not the processes it started, nor daemons that left it (a tmux
// server), nor what those started with a cleared environment, nor a process that carries no folder
// of it. A folder in the test command's CORVANE_TEST_FOLDERS stays for the command to read. A process
// that only names the folder above (the command's own) goes on.
TEST(EndToEndProcessesTest, WhatATestStartedEndsWithTheTestHoweverTheTestEnds) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh)";
  struct Case {
    std::string how;
    int signal;  // 0: the test returns
    bool toGroup;
    bool inTestFolders;
  };
  const std::vector<Case> cases = {
      {"it returns", 0, false, false},
      {"SIGTERM", SIGTERM, false, false},
      {"SIGINT to its process group (Ctrl-C)", SIGINT, true, false},
      {"SIGKILL (ctest's time limit)", SIGKILL, false, false},
      {"SIGKILL, its folder in CORVANE_TEST_FOLDERS", SIGKILL, false, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.how);
    CorvaneTesting::TemporaryDirectory parent("corvane-sweep-test");
    ChildOptions options;
    options.program = CORVANE_E2E_SWEEP_PROBE;
    options.arguments = {parent.path().string()};
    options.environment = {"PATH=/usr/bin:/bin"};
    if (each.inTestFolders) options.environment.push_back("CORVANE_TEST_FOLDERS=" + parent.path().string());
    ChildOptions bystanderOptions;
    bystanderOptions.program = "/bin/sleep";
    bystanderOptions.arguments = {"600"};
    bystanderOptions.environment = {"CORVANE_TEST_FOLDERS=" + parent.path().string()};
    ChildProcess bystander(bystanderOptions);

    ChildProcess probe(options);
    const auto line = probe.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(line.has_value()) << probe.readAllErrors(std::chrono::seconds(1));
    std::istringstream fields(*line);
    std::string folder;
    fields >> folder;
    std::vector<CorvaneTesting::ProcessStatus> started;
    for (long pid = 0; fields >> pid;) {
      const auto status = CorvaneTesting::processStatus(static_cast<pid_t>(pid));
      ASSERT_TRUE(status.has_value() && !status->ended()) << "process " << pid << " of " << *line;
      started.push_back(*status);
    }
    ASSERT_EQ(started.size(), 5u) << *line;

    if (each.signal == 0) {
      probe.closeInput();
    } else if (each.toGroup) {
      ::kill(-probe.pid(), each.signal);
    } else {
      probe.signal(each.signal);
    }
    ASSERT_TRUE(probe.wait(std::chrono::seconds(30)).has_value());
    std::vector<std::string> left;
    const bool swept = eventually(
        [&] {
          left.clear();
          for (const auto& process : started) {
            if (CorvaneTesting::processRuns(process.pid, process.startTime)) left.push_back("process " + std::to_string(process.pid));
          }
          for (const auto& process : CorvaneTesting::allProcesses()) {
            if (!process.ended() && CorvaneTesting::environmentNames(CorvaneTesting::processEnvironment(process.pid), folder)) {
              left.push_back("process " + std::to_string(process.pid) + " (by its environment)");
            }
          }
          if (!each.inTestFolders && std::filesystem::exists(folder)) left.push_back("the folder " + folder);
          return left.empty();
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(swept) << "left 20 s after the end: " << ::testing::PrintToString(left);
    EXPECT_EQ(std::filesystem::exists(folder), each.inTestFolders);
    EXPECT_FALSE(bystander.wait(std::chrono::milliseconds(0)).has_value()) << "the bystander was ended";
  }
}

}  // namespace
