#include "CorvaneProcessRunner/ProcFile.hpp"
#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "CorvaneProcessRunner/RunningCodeSignature.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "ProcessTestSupport.hpp"

namespace {

using CorvaneProcessRunner::RealProcessRunner;
using DevavuzIdevadid::CancellationError;
using DevavuzIdevadid::ProcessCodeIdentity;
using DevavuzIdevadid::ProcessRequest;
using DevavuzIdevadid::ProcessResult;
using DevavuzIdevadid::ProcessRunnerFailure;
using CorvaneTesting::TemporaryDirectory;
using ProcessTestSupport::writeFile;
using ProcessTestSupport::writeScript;
using Case = ProcessRunnerFailure::Case;
using namespace std::chrono_literals;

// The product's graces, which a child that ends as asked never waits out: on a loaded machine a late
// reap is then not taken for a survivor, nor is an ended child's output cut short.
RealProcessRunner::Configuration standardConfiguration() { return RealProcessRunner::Configuration::standard(); }

// Short graces, only for the cases whose child ignores SIGTERM or leaves a descendant holding the
// outputs open: there the grace is what is tested and is always waited out in full.
RealProcessRunner::Configuration quickConfiguration(double terminationGrace, double drainGrace = 0.3) {
  return RealProcessRunner::Configuration(std::nullopt, std::nullopt, terminationGrace, drainGrace);
}

ProcessResult runShell(const std::string& script, std::optional<std::string> input = std::nullopt,
                       double timeout = 5) {
  RealProcessRunner runner(standardConfiguration());
  return runner.run({.argv = {"/bin/sh", "-c", script}, .timeout = timeout, .standardInput = std::move(input)});
}

ProcessRunnerFailure failureOf(RealProcessRunner& runner, const ProcessRequest& request) {
  try {
    runner.run(request);
  } catch (const ProcessRunnerFailure& failure) {
    return failure;
  }
  ADD_FAILURE() << "expected a failure for " << request.description();
  return ProcessRunnerFailure::interrupted("no failure");
}

bool processAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(RealProcessRunnerTest, ExitCodesAndOutputsAreReturnedNotThrown) {
  struct Row {
    std::string script;
    int exitCode;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"exit 0", 0, "", ""},
      {"exit 3", 3, "", ""},
      {"exit 255", 255, "", ""},
      {"printf out; printf err >&2; exit 1", 1, "out", "err"},
  };
  for (const auto& row : rows) {
    const auto result = runShell(row.script);
    EXPECT_EQ(result.exitCode, row.exitCode) << row.script;
    EXPECT_EQ(result.standardOutput, row.out) << row.script;
    EXPECT_EQ(result.standardError, row.err) << row.script;
    EXPECT_TRUE(result.standardOutputIsValidUTF8);
  }
}

TEST(RealProcessRunnerTest, NoInputAndNoMarkerGivesImmediateEndOfInput) {
  RealProcessRunner runner(standardConfiguration());
  const auto result = runner.run({.argv = {"cat"}, .timeout = 5});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardOutput, "");
}

TEST(RealProcessRunnerTest, InputLargerThanThePipeAndLargeOutputsArriveWhole) {
  std::string payload;
  for (int i = 0; payload.size() < (3u << 20); ++i) payload += "line " + std::to_string(i) + "\n";
  RealProcessRunner runner(standardConfiguration());
  const auto echoed = runner.run({.argv = {"cat"}, .timeout = 20, .standardInput = payload});
  EXPECT_EQ(echoed.exitCode, 0);
  EXPECT_EQ(echoed.standardOutput.size(), payload.size());
  EXPECT_TRUE(echoed.standardOutput == payload);

  // Both streams flooding at once must not deadlock either pipe.
  const auto both = runShell("head -c 500000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2");
  EXPECT_EQ(both.standardOutput, std::string(500000, 'a'));
  EXPECT_EQ(both.standardError, std::string(300000, 'b'));
}

TEST(RealProcessRunnerTest, InvalidUTF8IsReplacedAndFlagged) {
  const auto result = runShell("printf 'ok\\377end'");
  EXPECT_FALSE(result.standardOutputIsValidUTF8);
  EXPECT_EQ(result.standardOutput, "ok\xEF\xBF\xBD" "end");
}

TEST(RealProcessRunnerTest, ChildThatClosesItsInputEarlyCausesNoSignalHere) {
  // The child reads one byte and leaves; the rest of an 8 MiB payload hits a closed pipe.
  const auto result = runShell("head -c 1 >/dev/null; exec 0<&-; echo done", std::string(8u << 20, 'x'));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardOutput, "done\n");
}

TEST(RealProcessRunnerTest, MarkerKeepsInputOpenUntilItShowsUpInTheOutput) {
  RealProcessRunner runner(standardConfiguration());
  // The child answers each line and ends only when its input ends.
  const std::string server = "while read line; do echo \"{\\\"id\\\":$line}\"; done; echo eof";
  const auto result = runner.run({.argv = {"/bin/sh", "-c", server},
                                  .timeout = 5,
                                  .standardInput = "1\n2\n",
                                  .closeStandardInputAfterOutputContains = "\"id\":2"});
  EXPECT_EQ(result.standardOutput, "{\"id\":1}\n{\"id\":2}\neof\n");

  // Without input the marker alone governs the end of input.
  const auto noInput = runner.run({.argv = {"/bin/sh", "-c", "echo ready; cat; echo closed"},
                                   .timeout = 5,
                                   .closeStandardInputAfterOutputContains = "ready"});
  EXPECT_EQ(noInput.standardOutput, "ready\nclosed\n");
}

TEST(RealProcessRunnerTest, MarkerThatNeverAppearsOrIsEmptyKeepsInputOpenUntilTheTimeout) {
  TemporaryDirectory dir;
  const auto closed = dir / "closed";
  RealProcessRunner runner(quickConfiguration(0.3));
  // The child outlives SIGTERM and notes the end of its input: being stopped, it must never read
  // that end (it would take the request as whole), not even while it ignores the first signal.
  const std::string script = "trap '' TERM; echo ready; cat >/dev/null; echo closed > '" + closed.string() + "'";
  for (const std::string marker : {"never", ""}) {
    const auto failure = failureOf(runner, {.argv = {"/bin/sh", "-c", script},
                                            .timeout = 0.3,
                                            .standardInput = "x",
                                            .closeStandardInputAfterOutputContains = marker});
    EXPECT_EQ(failure, ProcessRunnerFailure::timedOut()) << marker;
    EXPECT_FALSE(std::filesystem::exists(closed)) << marker;
  }
}

TEST(RealProcessRunnerTest, ChildKilledBySignalIsInterrupted) {
  RealProcessRunner runner(standardConfiguration());
  EXPECT_EQ(failureOf(runner, {.argv = {"/bin/sh", "-c", "kill -9 $$"}, .timeout = 5}),
            ProcessRunnerFailure::interrupted("child terminated by signal 9"));
  EXPECT_EQ(failureOf(runner, {.argv = {"/bin/sh", "-c", "kill -TERM $$"}, .timeout = 5}),
            ProcessRunnerFailure::interrupted("child terminated by signal 15"));
}

TEST(RealProcessRunnerTest, TimeoutStopsAGroupThatIgnoresSIGTERM) {
  TemporaryDirectory dir;
  const auto pidFile = dir / "pids";
  RealProcessRunner runner(quickConfiguration(0.3));
  const auto started = std::chrono::steady_clock::now();
  // Both the shell and its grandchild ignore SIGTERM; only SIGKILL ends them.
  const std::string script = "trap '' TERM; sleep 30 & echo $$ $! > '" + pidFile.string() + "'; wait";
  // The shell has to record its pids within the time limit, which is waited out in full: three
  // seconds leave a loaded machine's slow start of the shell ample room at a small cost.
  EXPECT_EQ(failureOf(runner, {.argv = {"/bin/sh", "-c", script}, .timeout = 3}), ProcessRunnerFailure::timedOut());
  // Far short of the sleeper's 30 s: SIGKILL followed the grace.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_LT(elapsed, 15s);
  std::istringstream pids(ProcessTestSupport::readFile(pidFile));
  pid_t shell = 0, sleeper = 0;
  pids >> shell >> sleeper;
  ASSERT_GT(shell, 1);
  EXPECT_FALSE(RealProcessRunner::processGroupHasLiveMembers(shell));
  EXPECT_FALSE(processAlive(shell));
  // The sleeper is gone or a zombie left for init to reap; one that vanishes while its status is
  // read leaves a short text, which counts as gone.
  const std::string line = CorvaneProcessRunner::readProcFile("/proc/" + std::to_string(sleeper) + "/stat");
  EXPECT_TRUE(line.empty() || line.find(") Z") != std::string::npos) << line;
}

// Whether a process exists and is not a zombie waiting for its reaper.
bool running(pid_t pid) {
  const std::string stat = CorvaneProcessRunner::readProcFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  return close != std::string::npos && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Reaps what this process adopted until it has no child left, for up to `seconds`.
bool everyChildReaped(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    int status = 0;
    const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped < 0 && errno == ECHILD) return true;
    if (reaped > 0) continue;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The children of a process, from every thread of it.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
    std::istringstream listed(CorvaneProcessRunner::readProcFile(task.path() / "children"));
    for (pid_t child = 0; listed >> child;) children.push_back(child);
  }
  return children;
}

TEST(RealProcessRunnerTest, TheChildsWholeGroupEndsWithTheApplicationThatRunsIt) {
  // As the assistants' CLIs run: a launcher starts the tool's executable, which starts a server.
  // The application is killed while the launcher still runs, or after it exited while the server
  // keeps its output open (the outputs are still being read); or after its run's guard (its one
  // child beside the launcher) was sent the signals that end a session, which must not end it.
  struct Case {
    std::string name;
    bool launcherExits;
    bool signalTheGuard = false;
  };
  const std::vector<Case> cases = {{"during the run", false},
                                   {"while the outputs are read", true},
                                   {"after its guard was sent SIGTERM, SIGHUP, SIGINT and SIGQUIT", false, true}};
  // This process adopts what the killed application leaves, so that it sees every process of the
  // run end, the guard included.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::shared_ptr<void> adopting(nullptr, [](void*) { ::prctl(PR_SET_CHILD_SUBREAPER, 0); });
  for (const auto& [name, launcherExits, signalTheGuard] : cases) {
    SCOPED_TRACE(name);
    TemporaryDirectory dir;
    const auto launcher = writeScript(
        dir / "launcher",
        "/bin/sh -c 'sleep 300 & echo $! > \"$0\"; wait' '" + (dir / "server").string() + "' &\n"
        "echo $$ $! > '" + (dir / "pids").string() + "'\n" + (launcherExits ? "" : "wait\n"));
    pid_t application = ::fork();
    ASSERT_GE(application, 0);
    if (application == 0) {
      try {
        RealProcessRunner(quickConfiguration(0.3, 600)).run({.argv = {launcher.string()}, .timeout = 600});
      } catch (...) {
      }
      ::_exit(0);
    }
    pid_t launched = 0, executable = 0;
    // What a failed check leaves is ended too.
    const std::shared_ptr<void> leftovers(nullptr, [&](void*) {
      if (application > 0) ::kill(application, SIGKILL);
      if (launched > 1 && RealProcessRunner::processGroupHasLiveMembers(launched)) ::kill(-launched, SIGKILL);
      everyChildReaped(10);
    });
    std::istringstream pids(ProcessTestSupport::awaitFile(dir / "pids", 10));
    pids >> launched >> executable;
    const pid_t server = std::atoi(ProcessTestSupport::awaitFile(dir / "server", 10).c_str());
    ASSERT_GT(launched, 1);
    ASSERT_GT(executable, 1);
    ASSERT_GT(server, 1);
    if (launcherExits) {
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (running(launched) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
      ASSERT_FALSE(running(launched));
    }
    ASSERT_TRUE(running(executable));
    ASSERT_TRUE(running(server));
    if (signalTheGuard) {
      std::vector<pid_t> guards = childrenOf(application);
      std::erase(guards, launched);
      ASSERT_EQ(guards.size(), 1u);
      for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) EXPECT_EQ(::kill(guards[0], signal), 0);
    }

    ::kill(application, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(application, &status, 0), application);
    application = -1;
    EXPECT_TRUE(everyChildReaped(10));
    EXPECT_FALSE(running(launched));
    EXPECT_FALSE(running(executable));
    EXPECT_FALSE(running(server));
  }
}

TEST(RealProcessRunnerTest, ARunLeavesNoProcessOfItsOwnBehind) {
  RealProcessRunner runner(standardConfiguration());
  EXPECT_EQ(runner.run({.argv = {"true"}, .timeout = 5}).exitCode, 0);
  EXPECT_EQ(failureOf(runner, {.argv = {"sleep", "5"}, .timeout = 0}), ProcessRunnerFailure::timedOut());
  EXPECT_EQ(failureOf(runner, {.argv = {"/bin/sh", "-c", "kill -9 $$"}, .timeout = 5}),
            ProcessRunnerFailure::interrupted("child terminated by signal 9"));
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RealProcessRunnerTest, TimeoutOfZeroStopsARunningChild) {
  RealProcessRunner runner(standardConfiguration());
  EXPECT_EQ(failureOf(runner, {.argv = {"sleep", "5"}, .timeout = 0}), ProcessRunnerFailure::timedOut());
}

TEST(RealProcessRunnerTest, DescendantHoldingTheOutputOpenDelaysTheResultByTheDrainGraceOnly) {
  TemporaryDirectory dir;
  const auto pidFile = dir / "pid";
  RealProcessRunner runner(quickConfiguration(0.3, 0.4));
  const auto started = std::chrono::steady_clock::now();
  const auto result = runner.run({.argv = {"/bin/sh", "-c", "sleep 5 & echo $! > '" + pidFile.string() + "'; echo hi"},
                                  .timeout = 10});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.standardOutput, "hi\n");
  EXPECT_GE(elapsed, 350ms);
  EXPECT_LT(elapsed, 2500ms);
  const pid_t sleeper = std::stoi(ProcessTestSupport::awaitFile(pidFile));
  EXPECT_TRUE(processAlive(sleeper));  // a child that exits by itself is never followed up
  ::kill(sleeper, SIGKILL);
}

// What the child itself wrote is in the pipe when it is reaped: it is kept however late the reader
// gets to it, even with no drain grace left (as for a thread held up past it on a busy machine).
TEST(RealProcessRunnerTest, WhatAnEndedChildWroteIsKeptWithNoDrainGraceLeft) {
  RealProcessRunner runner(quickConfiguration(0.3, 0));
  for (int run = 0; run < 20; ++run) {
    const auto result =
        runner.run({.argv = {"/bin/sh", "-c", "printf '%060000d' 0; printf 'to the end' >&2"}, .timeout = 10});
    ASSERT_EQ(result.standardOutput.size(), 60000u) << "run " << run;
    ASSERT_EQ(result.standardError, "to the end") << "run " << run;
  }
}

TEST(RealProcessRunnerTest, CancellationWhileRunningEndsTheRun) {
  RealProcessRunner runner(standardConfiguration());
  std::stop_source source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(150ms);
    source.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    runner.run({.argv = {"sleep", "10"}, .timeout = 10}, source.get_token());
    ADD_FAILURE() << "the run should have been cancelled";
  } catch (const ProcessRunnerFailure& failure) {
    EXPECT_EQ(failure, ProcessRunnerFailure::interrupted("turn cancelled"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(RealProcessRunnerTest, CancellationBeforeTheStartStartsNothing) {
  TemporaryDirectory dir;
  RealProcessRunner runner(standardConfiguration());
  std::stop_source source;
  source.request_stop();
  EXPECT_THROW(runner.run({.argv = {"/bin/sh", "-c", "touch '" + (dir / "ran").string() + "'"}, .timeout = 5},
                          source.get_token()),
               CancellationError);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(RealProcessRunnerTest, UnresolvableProgramsAreNotFound) {
  TemporaryDirectory dir;
  writeFile(dir / "not-executable", "#!/bin/sh\n", 0644);
  std::filesystem::create_directory(dir / "folder");
  RealProcessRunner runner(standardConfiguration());
  const std::vector<std::string> names = {"", "corvane-no-such-program", (dir / "not-executable").string(),
                                          (dir / "missing").string(), (dir / "folder").string()};
  for (const auto& name : names) {
    ProcessRequest request{.argv = {}, .timeout = 5};
    if (!name.empty()) request.argv = {name, "--version"};
    EXPECT_EQ(failureOf(runner, request), ProcessRunnerFailure::executableNotFound(name)) << name;
  }
}

TEST(RealProcessRunnerTest, ExecFailureOfAResolvedFileIsNotFound) {
  TemporaryDirectory dir;
  // Executable, but no valid format and no "#!" line: the exec itself fails.
  writeFile(dir / "garbage", std::string("\x7f" "ELFxx", 6), 0755);
  RealProcessRunner runner(standardConfiguration());
  EXPECT_EQ(failureOf(runner, {.argv = {(dir / "garbage").string()}, .timeout = 5}),
            ProcessRunnerFailure::executableNotFound((dir / "garbage").string()));
}

TEST(RealProcessRunnerTest, SearchPathOrderAndSymbolicLinks) {
  TemporaryDirectory dir;
  writeScript(dir / "first/tool", "echo first \"$0\"\n");
  writeScript(dir / "second/tool", "echo second\n");
  writeScript(dir / "real/target", "echo \"$0\"\n");
  std::filesystem::create_directories(dir / "links");
  std::filesystem::create_symlink(dir / "real/target", dir / "links/alias");

  auto configuration = standardConfiguration();
  configuration.searchPath = {(dir / "missing").string(), (dir / "first").string(), (dir / "second").string(),
                              (dir / "links").string()};
  RealProcessRunner runner(configuration);
  EXPECT_EQ(runner.run({.argv = {"tool"}, .timeout = 5}).standardOutput,
            "first " + (dir / "first/tool").string() + "\n");
  // The child's argument 0 is the link's resolved, absolute target.
  EXPECT_EQ(runner.run({.argv = {"alias"}, .timeout = 5}).standardOutput, (dir / "real/target").string() + "\n");
  EXPECT_EQ(runner.run({.argv = {(dir / "links/alias").string()}, .timeout = 5}).standardOutput,
            (dir / "real/target").string() + "\n");
}

TEST(RealProcessRunnerTest, InheritedSearchPathFollowsPATH) {
  const char* saved = std::getenv("PATH");
  const std::string original = saved != nullptr ? saved : "";
  ::unsetenv("PATH");
  EXPECT_EQ(RealProcessRunner::Configuration::inheritedSearchPath(), (std::vector<std::string>{"/usr/bin", "/bin"}));
  ::setenv("PATH", "::/usr/bin:", 1);
  EXPECT_EQ(RealProcessRunner::Configuration::inheritedSearchPath(), (std::vector<std::string>{"/usr/bin"}));
  ::setenv("PATH", original.c_str(), 1);
  EXPECT_EQ(RealProcessRunner::Configuration::standard().terminationGrace, 2);
  EXPECT_EQ(RealProcessRunner::Configuration::standard().drainGrace, 5);
}

TEST(RealProcessRunnerTest, ConfiguredEnvironmentIsTheWholeEnvironment) {
  auto configuration = standardConfiguration();
  configuration.environment = std::map<std::string, std::string>{{"ONLY", "this"}};
  RealProcessRunner runner(configuration);
  const auto result = runner.run({.argv = {"/usr/bin/env"}, .timeout = 5});
  EXPECT_EQ(result.standardOutput, "ONLY=this\n");
}

TEST(RealProcessRunnerTest, ChildLeadsItsOwnGroupWithDefaultSignalsAndEmptyMask) {
  // Dispositions and masks of this process must not leak into the child.
  struct sigaction ignore {}, previousAction {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &previousAction);
  sigset_t block, previousMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &previousMask);

  RealProcessRunner runner(standardConfiguration());
  const auto status = runner.run({.argv = {"cat", "/proc/self/status"}, .timeout = 5}).standardOutput;
  const auto stat = runner.run({.argv = {"cat", "/proc/self/stat"}, .timeout = 5}).standardOutput;

  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGUSR1, &previousAction, nullptr);

  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, parent, group;
  fields >> state >> parent >> group;
  EXPECT_EQ(group, stat.substr(0, stat.find(' ')));
  EXPECT_NE(group, std::to_string(::getpgrp()));
}

TEST(RealProcessRunnerTest, FloodingChildIsStoppedAndReported) {
  TemporaryDirectory dir;
  auto configuration = standardConfiguration();
  configuration.outputLimit = 1u << 20;
  RealProcessRunner runner(configuration);
  const auto pidFile = dir / "pid";
  const auto failure =
      failureOf(runner, {.argv = {"/bin/sh", "-c", "echo $$ > '" + pidFile.string() + "'; exec yes"}, .timeout = 10});
  EXPECT_EQ(failure, ProcessRunnerFailure::interrupted("child output exceeded the limit of 1048576 bytes"));
  const pid_t shell = std::stoi(ProcessTestSupport::readFile(pidFile));
  EXPECT_FALSE(RealProcessRunner::processGroupHasLiveMembers(shell));

  // Output right at the limit is kept whole.
  const auto exact = runner.run({.argv = {"/bin/sh", "-c", "head -c 1048576 /dev/zero"}, .timeout = 10});
  EXPECT_EQ(exact.standardOutput.size(), 1u << 20);
}

TEST(RealProcessRunnerTest, ExpectedIdentityRunsOnlyTrustedFilesOfTheProfile) {
  TemporaryDirectory dir;
  const ProcessCodeIdentity claude{"Q6L2SF6YDW", "com.anthropic.claude-code", std::nullopt};
  const ProcessCodeIdentity codex{"2DC432GLL2", "codex", std::nullopt};
  const auto marker = dir / "ran";
  const std::string body = "echo ran >> '" + marker.string() + "'; echo \"$@\"\n";
  writeScript(dir / "trusted/claude", body);
  writeScript(dir / "group-writable/claude", body, 0775);
  writeScript(dir / "other-name/assistant", body);
  std::filesystem::create_directories(dir / "open-folder");
  ::chmod((dir / "open-folder").c_str(), 0777);
  writeScript(dir / "open-folder/claude", body);
  writeFile(dir / "bad-interpreter/sh", ProcessTestSupport::readFile("/bin/sh"), 0777);
  writeFile(dir / "bad-interpreter/claude", "#!" + (dir / "bad-interpreter/sh").string() + "\n" + body, 0755);

  RealProcessRunner runner(standardConfiguration());
  const auto result = runner.run({.argv = {(dir / "trusted/claude").string(), "a", "b"},
                                  .timeout = 5,
                                  .expectedCodeIdentity = claude});
  EXPECT_EQ(result.standardOutput, "a b\n");
  std::filesystem::remove(marker);

  struct Row {
    std::string path;
    ProcessCodeIdentity identity;
  };
  const std::vector<Row> refused = {
      {(dir / "group-writable/claude").string(), claude},
      {(dir / "other-name/assistant").string(), claude},
      {(dir / "open-folder/claude").string(), claude},
      {(dir / "bad-interpreter/claude").string(), claude},
      {(dir / "trusted/claude").string(), codex},
      {(dir / "trusted/claude").string(), ProcessCodeIdentity{"Q6L2SF6YDW", "com.anthropic.claudefordesktop", {}}},
      {(dir / "trusted/claude").string(), ProcessCodeIdentity{"Q6L2 SF6YDW", "com.anthropic.claude-code", {}}},
  };
  for (const auto& row : refused) {
    EXPECT_EQ(failureOf(runner, {.argv = {row.path}, .timeout = 5, .expectedCodeIdentity = row.identity}),
              ProcessRunnerFailure::untrustedExecutable())
        << row.path << " " << row.identity.signingIdentifier;
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "an untrusted file ran";
}

TEST(RealProcessRunnerTest, AToolOfAnotherUserNeverRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the tool to another user";
  TemporaryDirectory dir;
  const auto marker = dir / "ran";
  writeScript(dir / "foreign-owner/claude", "echo ran >> '" + marker.string() + "'\n");
  ASSERT_EQ(::chown((dir / "foreign-owner/claude").c_str(), 65534, 65534), 0);
  RealProcessRunner runner(standardConfiguration());
  EXPECT_EQ(failureOf(runner, {.argv = {(dir / "foreign-owner/claude").string()},
                               .timeout = 5,
                               .expectedCodeIdentity = ProcessCodeIdentity{"Q6L2SF6YDW", "com.anthropic.claude-code",
                                                                           std::nullopt}}),
            ProcessRunnerFailure::untrustedExecutable());
  EXPECT_FALSE(std::filesystem::exists(marker)) << "an untrusted file ran";
}

TEST(RealProcessRunnerTest, PinnedBuildReplacedAfterPinningNeverRuns) {
  TemporaryDirectory dir;
  const auto marker = dir / "ran";
  const auto tool = writeScript(dir / "bin/codex", "echo 0.1.0\n");
  const auto pinned = CorvaneProcessRunner::RunningCodeSignature::authenticatedIdentity(
      tool, ProcessCodeIdentity{"2DC432GLL2", "codex", std::nullopt});
  ASSERT_TRUE(pinned.has_value());
  RealProcessRunner runner(standardConfiguration());
  EXPECT_EQ(runner.run({.argv = {tool.string(), "--version"}, .timeout = 5, .expectedCodeIdentity = pinned})
                .standardOutput,
            "0.1.0\n");

  // Upper-case hexadecimal pins the same build.
  auto upper = *pinned;
  for (auto& c : *upper.cdHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(runner.run({.argv = {tool.string()}, .timeout = 5, .expectedCodeIdentity = upper}).exitCode, 0);

  writeScript(tool, "echo swapped > '" + marker.string() + "'\n");
  EXPECT_EQ(failureOf(runner, {.argv = {tool.string()}, .timeout = 5, .expectedCodeIdentity = pinned}),
            ProcessRunnerFailure::untrustedExecutable());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A pinned tool is read whole once however often it starts, and a swap that keeps its size and
// times is still refused: the digest is the cached one only while the file is the same.
TEST(RealProcessRunnerTest, APinnedToolIsReadOnceAndASwapKeepingItsSizeAndTimesNeverRuns) {
  struct Row {
    const char* swap;
    bool inPlace;
  };
  for (const Row& row : {Row{"rewritten in place", true}, Row{"renamed over", false}}) {
    SCOPED_TRACE(row.swap);
    TemporaryDirectory dir;
    const auto marker = dir / "ran";
    const auto tool = dir / "bin/claude";
    const std::string echo = ProcessTestSupport::readFile("/bin/echo");
    writeFile(tool, echo, 0755);
    auto digests = std::make_shared<CorvaneProcessRunner::ExecutableDigestCache>(
        64, CorvaneProcessRunner::ExecutableDigestCache::Hasher{},
        [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
    const auto pinned = CorvaneProcessRunner::RunningCodeSignature::authenticatedIdentity(
        tool, ProcessCodeIdentity{"Q6L2SF6YDW", "com.anthropic.claude-code", std::nullopt}, *digests);
    ASSERT_TRUE(pinned.has_value());
    auto configuration = standardConfiguration();
    configuration.digests = digests;
    RealProcessRunner runner(configuration);
    for (int run = 0; run < 3; ++run) {
      EXPECT_EQ(runner.run({.argv = {tool.string(), "hello"}, .timeout = 5, .expectedCodeIdentity = pinned})
                    .standardOutput,
                "hello\n");
    }
    EXPECT_EQ(digests->filesHashed(), 1u);

    struct stat before {};
    ASSERT_EQ(::stat(tool.c_str(), &before), 0);
    ASSERT_TRUE(ProcessTestSupport::awaitClockPast(tool)) << "the file system's clock did not move";
    std::string swapped = "#!/bin/sh\necho swapped > '" + marker.string() + "'\n#";
    swapped.resize(echo.size(), 'x');
    const auto target = row.inPlace ? tool : dir / "bin/staged";
    if (row.inPlace) {
      std::ofstream(tool, std::ios::binary | std::ios::in | std::ios::out) << swapped;
    } else {
      writeFile(target, swapped, 0755);
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
    if (!row.inPlace) std::filesystem::rename(target, tool);
    struct stat after {};
    ASSERT_EQ(::stat(tool.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    EXPECT_EQ(failureOf(runner, {.argv = {tool.string(), "hello"}, .timeout = 5, .expectedCodeIdentity = pinned}),
              ProcessRunnerFailure::untrustedExecutable());
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the swapped file ran";
    EXPECT_EQ(digests->filesHashed(), 2u);
  }
}

TEST(RealProcessRunnerTest, VerifiedBinaryRunsFromTheCheckedFile) {
  TemporaryDirectory dir;
  const auto tool = dir / "bin/claude";
  writeFile(tool, ProcessTestSupport::readFile("/bin/echo"), 0755);
  const ProcessCodeIdentity identity{"Q6L2SF6YDW", "com.anthropic.claude-code", std::nullopt};
  const auto pinned = CorvaneProcessRunner::RunningCodeSignature::authenticatedIdentity(tool, identity);
  ASSERT_TRUE(pinned.has_value());
  RealProcessRunner runner(standardConfiguration());
  const auto result = runner.run({.argv = {tool.string(), "hello"}, .timeout = 5, .expectedCodeIdentity = pinned});
  EXPECT_EQ(result.standardOutput, "hello\n");
}

// The descriptors a started program holds, as it lists them itself. The lister must hold nothing
// else while it lists: a shell running `ls | sort` holds its pipeline's pipe ends at that moment,
// which would read as descriptors the child inherited.
std::string descriptorsOfAStartedChild(RealProcessRunner& runner, const ProcessRequest& request) {
  const auto result = runner.run(request);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  return result.standardOutput;
}

TEST(RealProcessRunnerTest, AChildHoldsOnlyItsStandardStreamsWhateverThisProcessLeftInheritable) {
  // Descriptors opened without close-on-exec, as libraries do (a socket pair, a pipe, a file), some
  // above the lowest free numbers.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  const int high = ::fcntl(file, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  // ls lists its own descriptors: the three streams, and the folder it reads, which takes the lowest
  // free number, 3, unless an inherited descriptor holds it.
  const ProcessRequest listing{.argv = {"/bin/ls", "-1", "/proc/self/fd"}, .timeout = 5};

  RealProcessRunner runner(standardConfiguration());
  EXPECT_EQ(descriptorsOfAStartedChild(runner, listing), "0\n1\n2\n3\n");

  // The verified executable starts from its descriptor, which stays usable up to the exec.
  TemporaryDirectory dir;
  const auto tool = dir / "bin/codex";
  writeFile(tool, ProcessTestSupport::readFile("/bin/ls"), 0755);
  const ProcessCodeIdentity identity{"2DC432GLL2", "codex", std::nullopt};
  const auto pinned = CorvaneProcessRunner::RunningCodeSignature::authenticatedIdentity(tool, identity);
  ASSERT_TRUE(pinned.has_value());
  const auto own = descriptorsOfAStartedChild(
      runner, {.argv = {tool.string(), "-1", "/proc/self/fd"}, .timeout = 5, .expectedCodeIdentity = pinned});
  EXPECT_EQ(own, "0\n1\n2\n3\n");

  for (const int fd : {pair[0], pair[1], pipeEnds[0], pipeEnds[1], file, high}) ::close(fd);
}

TEST(RealProcessRunnerConcurrencyTest, ParallelRunsKeepTheirPipesToThemselves) {
  // A child waiting for the end of its input would hang if another run's child held its pipe. One run
  // comes before the threads start: starting a child that borrows this process's memory leaves this
  // process as it was, also to a race detector that would take the start for a fork and then refuse
  // every later thread.
  RealProcessRunner runner(standardConfiguration());
  ASSERT_EQ(runner.run({.argv = {"cat"}, .timeout = 10, .standardInput = std::string("first\n")}).standardOutput,
            "first\n");
  std::atomic<int> correct{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 5; ++round) {
          const std::string payload = "run " + std::to_string(i) + "/" + std::to_string(round) + "\n";
          const auto result = runner.run({.argv = {"cat"}, .timeout = 10, .standardInput = payload});
          if (result.standardOutput == payload) ++correct;
        }
      });
    }
  }
  EXPECT_EQ(correct.load(), 40);
}

}  // namespace
