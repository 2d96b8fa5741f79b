/*
 * Checks that an event's turn runs the engine at most once when processes crash, race or share a
 * ledger between threads. Some tests start a helper executable whose engine appends a line to a
 * log file on each invocation; the ledger directory and that log are the only things the processes
 * share. The test then opens its own ledger on the same directory and compares the recorded state,
 * the delivery answers and the number of logged invocations. The thread tests work without the
 * helper and count successes and refusals in atomics, which they read after the workers have
 * joined.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "DevavuzIdevadid/BackgroundSession.hpp"
#include "Helpers/LedgerFixtures.hpp"
#include "Helpers/ScriptedEngine.hpp"
#include "Helpers/TestFiles.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

extern char** environ;

namespace DevavuzIdevadid {
namespace {

using namespace DevavuzIdevadidTesting;
using CorvaneTesting::TemporaryDirectory;


// One run of the turn helper; killed and reaped if the test leaves it running.
class HelperProcess {
 public:
  HelperProcess(const std::vector<std::string>& arguments, const std::filesystem::path& output) {
    std::vector<std::string> argv{DEVAVUZ_LEDGER_TURN_HELPER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // These pointers refer to the buffers of the strings in argv, so argv must not change from
    // here until the spawn. The list has to end with a null pointer.
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to its own file, emptied first, so the test can read the
    // printed disposition after the child exits.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int status = ::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number directly. With -1 stored, started() is false and the
    // destructor has nothing to reap.
    if (status != 0) pid_ = -1;
  }
  // Leaves -1 in the source, so destroying a moved-from object does not kill the child. A vector
  // of helpers depends on this when it grows.
  HelperProcess(HelperProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  HelperProcess(const HelperProcess&) = delete;
  ~HelperProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  // Call this only on a started helper and before wait(), which resets pid_ to -1; for kill, -1
  // means every process the caller may signal.
  void kill(int signal) const { ::kill(pid_, signal); }
  // The raw wait status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child is reaped and its number may be reused, so the destructor must no longer signal
    // it.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// A file that does not exist yet gives no lines, which lets waitFor poll the log before the helper
// has created it.
std::vector<std::string> linesOf(const std::filesystem::path& path) {
  std::ifstream stream(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Polls every 5 ms. The condition is tested before the deadline, so a condition that already holds
// succeeds whatever the limit.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class InvocationLedgerConcurrencyTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return temp_.path() / "invocations"; }
  std::filesystem::path log() const { return temp_.path() / "invocations.log"; }

  // Runs a helper turn for the event until its engine is inside invoke, then kills it with SIGKILL.
  void crashATurnMidInvoke(const std::string& key) {
    HelperProcess turn({root().string(), "hang", key, "event-1", log().string()}, temp_.path() / "hang.out");
    ASSERT_TRUE(turn.started());
    // The helper's engine writes its line as the first step of invoke and then blocks, so a
    // non-empty log means the turn is inside the engine.
    ASSERT_TRUE(waitFor([&] { return !linesOf(log()).empty(); })) << "the helper never reached the engine";
    turn.kill(SIGKILL);
    const int status = turn.wait();
    // Proves that the signal ended the helper, rather than an early exit with an error code of its
    // own.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
  }

  // GoogleTest builds a new fixture for each test, so every test starts with an empty ledger
  // directory and log.
  TemporaryDirectory temp_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
};

TEST_F(InvocationLedgerConcurrencyTest, ATurnKilledWhileTheEngineRunsIsParkedAtRestartAndNeverRunAgain) {
  const std::string key = keyOf('a');
  crashATurnMidInvoke(key);
  auto ledger = std::make_shared<InvocationLedger>(root());
  EXPECT_EQ(ledger->state(key), "INVOKING");  // the start reached the disk before the engine ran

  auto engine = std::make_shared<ScriptedEngine>(codexWorker, events_);
  BackgroundSessionRunner runner(ledger, engine, sessionOf(), 600, {"codex-dizevu-worker"}, nullptr,
                                 [](std::string_view) { return true; });
  const RecoveryReport report = runner.recoverAtStartup();
  EXPECT_EQ(report.parkedAmbiguous, std::vector<std::string>{key});
  EXPECT_EQ(ledger->state(key), "AMBIGUOUS");
  // The second delivery shows that a parked entry stays parked and that asking again does not
  // release it.
  for (int delivery = 0; delivery < 2; ++delivery) {
    EXPECT_EQ(runner.deliver(eventOf('a'), "prompt").disposition, DeliveryDisposition::parkedAmbiguous());
  }
  EXPECT_EQ(engine->preflightCalls + engine->invokeCalls, 0);
  // The one line is from the killed helper. The scripted engine writes to events_ instead, so its
  // calls are checked through the counters above.
  EXPECT_EQ(linesOf(log()).size(), 1u);
}

TEST_F(InvocationLedgerConcurrencyTest, ATurnKilledWhileTheEngineRunsIsInFlightUntilTheNodeParksIt) {
  const std::string key = keyOf('b');
  crashATurnMidInvoke(key);
  auto ledger = std::make_shared<InvocationLedger>(root());
  auto engine = std::make_shared<ScriptedEngine>(codexWorker, events_);
  BackgroundSessionRunner runner(ledger, engine, sessionOf(), 600, {"codex-dizevu-worker"}, nullptr,
                                 [](std::string_view) { return true; });
  // No recovery has run yet, so the entry still stands as started and the delivery is answered as
  // in flight although its process is dead.
  EXPECT_EQ(runner.deliver(eventOf('b'), "prompt").disposition, DeliveryDisposition::inFlight());
  EXPECT_TRUE(ledger->recoverInterruptedInvocation(key, "session-1"));
  EXPECT_EQ(runner.deliver(eventOf('b'), "prompt").disposition, DeliveryDisposition::parkedAmbiguous());
  EXPECT_EQ(engine->invokeCalls, 0);
  EXPECT_EQ(linesOf(log()).size(), 1u);
}

// A turn running in another process is left alone by every recovery here, however often it runs;
// once that process is killed, the same recovery parks the turn.
TEST_F(InvocationLedgerConcurrencyTest, ATurnRunningInAnotherProcessIsNeverParkedUntilThatProcessDies) {
  const std::string key = keyOf('e');
  HelperProcess turn({root().string(), "hang", key, "event-1", log().string()}, temp_.path() / "hang.out");
  ASSERT_TRUE(turn.started());
  ASSERT_TRUE(waitFor([&] { return !linesOf(log()).empty(); })) << "the helper never reached the engine";

  auto ledger = std::make_shared<InvocationLedger>(root());
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(ledger->turnInFlight(key));
    EXPECT_FALSE(ledger->recoverInterruptedInvocation(key, "session-1"));
    // Uses a separate ledger object for the startup recovery, so the result does not depend on
    // anything the first object remembers.
    EXPECT_TRUE(InvocationLedger(root()).recoverAtStartup(std::nullopt).parkedAmbiguous.empty());
  }
  auto engine = std::make_shared<ScriptedEngine>(codexWorker, events_);
  BackgroundSessionRunner runner(ledger, engine, sessionOf(), 600, {"codex-dizevu-worker"}, nullptr,
                                 [](std::string_view) { return true; });
  EXPECT_EQ(runner.deliver(eventOf('e'), "prompt").disposition, DeliveryDisposition::inFlight());
  EXPECT_EQ(ledger->state(key), "INVOKING");

  // The wait below returns only once the process has ended, so the checks after it cannot run
  // while the helper is still alive.
  turn.kill(SIGKILL);
  (void)turn.wait();
  EXPECT_FALSE(ledger->turnInFlight(key));
  EXPECT_TRUE(ledger->recoverInterruptedInvocation(key, "session-1"));
  EXPECT_EQ(runner.deliver(eventOf('e'), "prompt").disposition, DeliveryDisposition::parkedAmbiguous());
  EXPECT_EQ(engine->preflightCalls + engine->invokeCalls, 0);
  EXPECT_EQ(linesOf(log()).size(), 1u);
}

TEST_F(InvocationLedgerConcurrencyTest, ProcessesDeliveringTheSameEventAtOnceInvokeTheEngineOnce) {
  constexpr int processes = 4;
  constexpr int rounds = 5;
  for (int round = 0; round < rounds; ++round) {
    // Each round uses its own digit, so round 2 has a key of 64 times '2' and starts with an entry
    // no earlier round has touched.
    const std::string key = keyOf("0123456789"[round]);
    const auto go = temp_.path() / ("go-" + std::to_string(round));
    std::vector<HelperProcess> turns;
    for (int i = 0; i < processes; ++i) {
      turns.emplace_back(std::vector<std::string>{root().string(), "race", key, "event-" + std::to_string(round),
                                                  log().string(), go.string()},
                         temp_.path() / ("race-" + std::to_string(round) + "-" + std::to_string(i) + ".out"));
      ASSERT_TRUE(turns.back().started());
    }
    // Releases the helpers together: each one polls for this file before it opens the ledger.
    // Writing it only after all are started makes their deliveries overlap.
    writeFile(go, "go");
    int completed = 0;
    for (int i = 0; i < processes; ++i) {
      const int status = turns[i].wait();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
      const auto out = linesOf(temp_.path() / ("race-" + std::to_string(round) + "-" + std::to_string(i) + ".out"));
      // A helper prints one line, the disposition's name and payload joined by "|", so a completed
      // turn starts with "completed|".
      ASSERT_EQ(out.size(), 1u);
      if (out[0].starts_with("completed|")) {
        ++completed;
      } else {
        // The losers see the winner's turn: in flight (its claim held, or its start met at their own)
        // or complete when they read the state after it. None is refused: a lost race is no fault.
        EXPECT_TRUE(out[0] == "inFlight|" || out[0] == "alreadyComplete|") << out[0];
      }
    }
    EXPECT_EQ(completed, 1) << "round " << round;
    const auto invocations = linesOf(log());
    // The log keeps the lines of earlier rounds. Each line ends with the invocation key, so
    // matching on this round's key counts only its own invocations.
    EXPECT_EQ(std::count_if(invocations.begin(), invocations.end(),
                            [&](const std::string& line) { return line.ends_with(key); }),
              1)
        << "round " << round;
    EXPECT_EQ(InvocationLedger(root()).state(key), "COMPLETED");
  }
}

// Ledger objects in threads of one process exclude each other through the same lock file.
TEST_F(InvocationLedgerConcurrencyTest, ThreadsWithTheirOwnLedgersStartAnEntryOnce) {
  constexpr int threads = 8;
  const std::string key = keyOf('c');
  // The entry is imported once up front, so the threads compete only over the start.
  InvocationLedger(root()).importEvent(eventOf('c'), sessionOf(), codexWorker);
  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&] {
        InvocationLedger ledger(root());
        ledger.state(key);  // every thread has seen "PRE_INVOKE" before any starts
        while (!go.load()) std::this_thread::yield();
        try {
          ledger.beginInvocation(key, true);
          ++started;
        } catch (const LedgerError& error) {
          // Only the refusal expected from a lost race is counted. Any other LedgerError leaves
          // the total below threads - 1 and fails the test.
          if (error.kind() == LedgerError::Case::transitionRefused && error.state() == "INVOKING") ++refused;
        }
      });
    }
    // The workers are joined when the block ends, so the counters are final when they are checked:
    // 1 start and 7 refusals for 8 threads.
    go = true;
  }
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(refused.load(), threads - 1);
  // Refused starts must not raise the attempt count.
  EXPECT_EQ(InvocationLedger(root()).attempts(key), 1);
}

// One ledger shared by threads: operations run one at a time and never lose an update. Each thread
// advances the entry's engine number by one with a rebind allowed only from the number it read (a
// compare-and-swap), between pre-start failures that rewrite the same entry. Every successful
// rebind must show in the final number: an operation that wrote back an entry read before another
// one's write would undo that write.
TEST_F(InvocationLedgerConcurrencyTest, ASharedLedgerSerialisesItsOperations) {
  constexpr int threads = 6;
  constexpr int rounds = 8;
  const std::string key = keyOf('d');
  auto engineNamed = [](int number) { return EngineIdentity{"engine-" + std::to_string(number), "1"}; };
  auto ledger = std::make_shared<InvocationLedger>(root());
  ledger->importEvent(eventOf('d'), sessionOf(), engineNamed(0));
  std::atomic<int> advanced{0};
  std::atomic<int> unexpected{0};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < threads; ++i) {
      // The thread number is captured by value because the loop variable changes while the workers
      // run.
      workers.emplace_back([&, i] {
        try {
          for (int n = 0; n < rounds; ++n) {
            for (;;) {
              const std::string current = ledger->correlationRecord(key).engineName;
              // Takes the number after the prefix, so "engine-12" gives 12.
              const int number = std::stoi(current.substr(std::string("engine-").size()));
              try {
                // If two threads both read engine-5, one moves the entry to engine-6 and the other
                // is refused, because engine-5 is no longer current. The loser reads again and
                // tries engine-6 to engine-7.
                ledger->rebindEngineIfPreInvoke(key, {current}, engineNamed(number + 1));
                advanced.fetch_add(1);
                break;
              } catch (const LedgerError& error) {
                // Only a refused rebind is retried. Other ledger errors go to the outer catch,
                // which ends this worker and counts as unexpected.
                if (error.kind() != LedgerError::Case::engineRebindRefused) throw;
              }
            }
            // The last argument alternates with the parity of i + n, so both variants are mixed
            // across threads and rounds.
            ledger->recordPreStartFailure(key, true, (i + n) % 2 == 0);
            ledger->deliveryTruth();
          }
        } catch (...) {
          // An exception leaving a thread's function would end the whole test program, so it is
          // counted here and checked after the join.
          unexpected.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(advanced.load(), threads * rounds);
  // With 6 threads of 8 rounds the name must be "engine-48"; one overwritten rebind would leave a
  // lower number.
  EXPECT_EQ(ledger->correlationRecord(key).engineName, engineNamed(threads * rounds).name)
      << "a rebind was lost";
  const auto attempts = ledger->attempts(key);
  EXPECT_GE(attempts, 1);
  // There are 48 failure records in all, which bounds the count from above; the exact number is
  // left open.
  EXPECT_LE(attempts, threads * rounds);
  EXPECT_EQ(ledger->state(key), "PRE_INVOKE");
}

}  // namespace
}  // namespace DevavuzIdevadid
