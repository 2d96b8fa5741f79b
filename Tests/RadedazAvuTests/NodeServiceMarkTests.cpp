/*
 * Checks the mark file through which one process tells others the state of its nodes, using real
 * files in a temporary folder. The first test goes through the module's own write, read and clear.
 * The second writes the JSON by hand, so that writer identity, age and file mode can each be wrong
 * while the rest stays valid. Each test gets its own fixture, and with it a fresh folder.
 */
#include "RadedazAvu/NodeServiceMark.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/LocalMCPRPCRecords.hpp"

namespace {

namespace fs = std::filesystem;
namespace Mark = RadedazAvu::NodeServiceMark;
using nlohmann::json;
using State = Mark::State;

// Milliseconds on the steady clock, so setting the wall clock cannot change a mark's age.
std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class NodeServiceMarkTest : public ::testing::Test {
 protected:
  CorvaneTesting::TemporaryDirectory scratch{"node-mark"};
  fs::path folder = scratch.path() / "Corvane";

  // A mark as the application writes it, of the given process, written this long ago.
  void writeByHand(const std::string& state, const ZozoridOziza::LocalMCPProcessIdentity& writer,
                   std::chrono::milliseconds ago, fs::perms mode = fs::perms(0600)) {
    // Removing the old file first lets every row start from a new one, and replacing the mode
    // afterwards makes it exact whatever the umask is.
    fs::create_directories(folder);
    const fs::path file = folder / Mark::fileName;
    fs::remove(file);
    std::ofstream(file) << json{{"state", state},
                                {"pid", writer.pid},
                                {"startSeconds", writer.startSeconds},
                                {"startMicroseconds", writer.startMicroseconds},
                                {"steadyMilliseconds", steadyNow() - ago.count()}}
                               .dump();
    fs::permissions(file, mode, fs::perm_options::replace);
  }
  ZozoridOziza::LocalMCPProcessIdentity self() const {
    // The optional is dereferenced unchecked because the process asked about is the running test
    // itself.
    return *ZozoridOziza::LocalMCPProcessIdentity::current(static_cast<std::int32_t>(::getpid()));
  }
};

TEST_F(NodeServiceMarkTest, WrittenReadAndCleared) {
  EXPECT_EQ(Mark::read(folder), std::nullopt);
  Mark::write(folder, State::serving);
  EXPECT_EQ(Mark::read(folder), State::serving);
  // The mask keeps the nine permission bits, so the comparison demands owner read and write and
  // nothing more.
  EXPECT_EQ(fs::status(folder / Mark::fileName).permissions() & fs::perms::all, fs::perms(0600));
  Mark::write(folder, State::signedOut);
  EXPECT_EQ(Mark::read(folder), State::signedOut);
  Mark::clear(folder);
  EXPECT_EQ(Mark::read(folder), std::nullopt);
  // Clearing with no mark left must not throw, or the test fails here.
  Mark::clear(folder);
}

// A mark holds only while its writer runs, and one of nodes being served only for `servingSpan`:
// an application killed, or one whose restart never brought its nodes back, keeps no call waiting.
TEST_F(NodeServiceMarkTest, AMarkHoldsOnlyWhileItsWriterRunsAndAServingMarkOnlyForItsSpan) {
  // A process that has ended, with the start it had.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Must come before the kill: a failed fork returns -1, and kill with -1 signals every process it
  // may reach.
  ASSERT_GT(child, 0);
  // The identity is read while the child is still paused, since its start time cannot be looked up
  // once it is reaped.
  const auto gone = ZozoridOziza::LocalMCPProcessIdentity::current(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(gone.has_value());
  auto restarted = self();
  // Same pid, different start: the modulo turns 999999 into 0, so the value always changes and
  // stays a valid microsecond count.
  restarted.startMicroseconds = (restarted.startMicroseconds + 1) % 1'000'000;

  struct Row {
    const char* name;
    std::string state;
    ZozoridOziza::LocalMCPProcessIdentity writer;
    std::chrono::milliseconds ago;
    fs::perms mode;
    std::optional<State> read;
  };
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(Mark::servingSpan);
  // The two seconds below the span leave room for a slow run to write and read the mark before it
  // expires.
  const std::vector<Row> rows = {
      {"serving, fresh", "serving", self(), std::chrono::milliseconds(0), fs::perms(0600), State::serving},
      {"serving, nearly old", "serving", self(), span - std::chrono::seconds(2), fs::perms(0600), State::serving},
      {"serving, too old", "serving", self(), span + std::chrono::seconds(1), fs::perms(0600), std::nullopt},
      {"signed out, old", "signed-out", self(), span * 10, fs::perms(0600), State::signedOut},
      {"writer gone", "signed-out", *gone, std::chrono::milliseconds(0), fs::perms(0600), std::nullopt},
      {"pid reused", "serving", restarted, std::chrono::milliseconds(0), fs::perms(0600), std::nullopt},
      {"readable by others", "serving", self(), std::chrono::milliseconds(0), fs::perms(0644), std::nullopt},
      {"unknown state", "resting", self(), std::chrono::milliseconds(0), fs::perms(0600), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeByHand(row.state, row.writer, row.ago, row.mode);
    EXPECT_EQ(Mark::read(folder), row.read);
  }
  // The file has to go before a directory can take its name; reading that must give no mark
  // instead of throwing.
  fs::remove(folder / Mark::fileName);
  fs::create_directory(folder / Mark::fileName);
  EXPECT_EQ(Mark::read(folder), std::nullopt);
}

}  // namespace
