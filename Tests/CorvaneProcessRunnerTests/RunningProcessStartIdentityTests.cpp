#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "CorvaneProcessRunner/ProcFile.hpp"
#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "ProcessTestSupport.hpp"

namespace {

namespace StartIdentity = CorvaneProcessRunner::RunningProcessStartIdentity;
using CorvaneProcessRunner::RealProcessRunner;
using ProcessTestSupport::SpawnedProcess;

// The process's start as `ps -o lstart` shows it in UTC.
std::string psStart(pid_t pid) {
  RealProcessRunner runner(RealProcessRunner::Configuration(
      std::nullopt, std::map<std::string, std::string>{{"TZ", "UTC"}, {"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin"}}, 1,
      1));
  return runner.run({.argv = {"ps", "-o", "lstart=", "-p", std::to_string(pid)}, .timeout = 5}).standardOutput;
}

TEST(RunningProcessStartIdentityTest, RegistryTextsAreReadStrictly) {
  struct Row {
    std::string text;
    std::optional<std::uint64_t> seconds;
  };
  const std::vector<Row> rows = {
      {"Mon Jan 5 09:07:03 2026", 1767604023},
      {"Mon Jan  5 09:07:03 2026", 1767604023},
      {"  Mon\tJan 5 09:07:03 2026\n", 1767604023},
      {"Thu Jan 1 00:00:00 1970", 0},
      {"Sat Feb 29 23:59:59 2020", 1583020799},
      {"Mon Jan 05 09:07:03 2026", std::nullopt},  // day with a leading zero
      {"Tue Jan 5 09:07:03 2026", std::nullopt},   // wrong weekday
      {"Mon Jan 5 9:07:03 2026", std::nullopt},    // hours without two digits
      {"Mon Jan 5 24:00:00 2026", std::nullopt},
      {"Mon Jan 5 09:07:60 2026", std::nullopt},
      {"Sun Feb 29 00:00:00 2026", std::nullopt},  // no such day
      {"Wed Dec 31 23:59:59 1969", std::nullopt},  // before 1970
      {"mon jan 5 09:07:03 2026", std::nullopt},
      {"Mon Jan 5 09:07:03 26", std::nullopt},
      {"Mon Jan 5 09:07:03 2026 extra", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(StartIdentity::registryEpochSeconds(row.text), row.seconds) << row.text;
}

// The start time is the kernel's count of ticks since boot and nothing else: the boot time of
// /proc/stat moves whenever the wall clock is set or slewed, and a start recorded before such a
// step would then stop matching the very process it names.
TEST(RunningProcessStartIdentityTest, StartTimeIsTheStartTicksAloneAndTheUTCTextIsWhatPsShows) {
  SpawnedProcess process({"/bin/sleep", "5"});
  ASSERT_GT(process.pid(), 0);
  const auto started = StartIdentity::startTime(process.pid());
  ASSERT_TRUE(started.has_value());
  const auto ticks = StartIdentity::startTicks(process.pid());
  ASSERT_TRUE(ticks.has_value());
  const auto perSecond = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  EXPECT_EQ(static_cast<std::uint64_t>(started->seconds), *ticks / perSecond);
  EXPECT_EQ(static_cast<std::uint64_t>(started->microseconds), (*ticks % perSecond) * 1'000'000 / perSecond);
  EXPECT_EQ(StartIdentity::startTime(process.pid()), started) << "read twice, the same";

  const std::string lstart = psStart(process.pid());
  const auto fromPs = StartIdentity::registryEpochSeconds(lstart);
  ASSERT_TRUE(fromPs.has_value()) << lstart;
  EXPECT_EQ(StartIdentity::startUTCSeconds(process.pid()), static_cast<std::int64_t>(*fromPs));
  EXPECT_TRUE(StartIdentity::matches(process.pid(), lstart));
  EXPECT_EQ(StartIdentity::parentProcessID(process.pid()), ::getpid());
}

TEST(RunningProcessStartIdentityTest, MatchesOnlyTheExactSecondOfALiveProcess) {
  SpawnedProcess process({"/bin/sleep", "5"});
  const std::string lstart = psStart(process.pid());
  const auto seconds = StartIdentity::registryEpochSeconds(lstart);
  ASSERT_TRUE(seconds.has_value()) << lstart;
  const auto text = [](std::uint64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y", &utc);
    return std::string(buffer);
  };
  EXPECT_TRUE(StartIdentity::matches(process.pid(), text(*seconds)));
  EXPECT_FALSE(StartIdentity::matches(process.pid(), text(*seconds - 1)));
  EXPECT_FALSE(StartIdentity::matches(process.pid(), text(*seconds + 1)));
  EXPECT_FALSE(StartIdentity::matches(process.pid(), ""));
  EXPECT_FALSE(StartIdentity::matches(1, text(*seconds)));
  EXPECT_FALSE(StartIdentity::matches(0, text(*seconds)));
  const pid_t gone = process.pid();
  process.stop();
  EXPECT_FALSE(StartIdentity::matches(gone, text(*seconds)));
  EXPECT_FALSE(StartIdentity::startTime(gone).has_value());
}

// The start as the earlier version recorded it: the boot time plus the ticks, to the microsecond.
TEST(RunningProcessStartIdentityTest, TheEarlierFormOfAStartMatchesItsLiveProcessOnly) {
  SpawnedProcess process({"/bin/sleep", "5"});
  const auto started = StartIdentity::startTime(process.pid());
  const auto timeOfDay = StartIdentity::startUTCSeconds(process.pid());
  ASSERT_TRUE(started && timeOfDay);
  const struct {
    std::int64_t seconds;
    std::int32_t microseconds;
    bool matches;
  } cases[] = {
      {*timeOfDay, started->microseconds, true},
      {*timeOfDay - 2, started->microseconds, true},
      {*timeOfDay + 2, started->microseconds, true},
      {*timeOfDay + 3, started->microseconds, false},
      {*timeOfDay, (started->microseconds + 1) % 1'000'000, false},
      {started->seconds, started->microseconds, false},  // the current form is not the earlier one
  };
  for (const auto& item : cases) {
    EXPECT_EQ(StartIdentity::matchesEarlierForm(process.pid(), item.seconds, item.microseconds), item.matches)
        << item.seconds << "." << item.microseconds;
  }
  EXPECT_FALSE(StartIdentity::matchesEarlierForm(1, *timeOfDay, started->microseconds));
  const pid_t gone = process.pid();
  process.stop();
  EXPECT_FALSE(StartIdentity::matchesEarlierForm(gone, *timeOfDay, started->microseconds));
}

TEST(RunningProcessStartIdentityTest, MatchesTheClockTicksThatClaudeCodeWritesOnLinux) {
  SpawnedProcess process({"/bin/sleep", "5"});
  ASSERT_GT(process.pid(), 0);
  // Field 22 of /proc/<pid>/stat, read here independently of the code under test.
  std::string stat = ProcessTestSupport::readFile("/proc/" + std::to_string(process.pid()) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 22; ++index) fields >> field;
  ASSERT_FALSE(field.empty());
  const auto ticks = StartIdentity::startTicks(process.pid());
  ASSERT_TRUE(ticks.has_value());
  EXPECT_EQ(std::to_string(*ticks), field);

  EXPECT_TRUE(StartIdentity::matches(process.pid(), field));
  EXPECT_FALSE(StartIdentity::matches(process.pid(), std::to_string(*ticks + 1)));
  EXPECT_FALSE(StartIdentity::matches(process.pid(), std::to_string(*ticks - 1)));
  EXPECT_FALSE(StartIdentity::matches(process.pid(), "0" + field));
  EXPECT_FALSE(StartIdentity::matches(process.pid(), " " + field));
  EXPECT_FALSE(StartIdentity::matches(process.pid(), field + ".0"));
  EXPECT_FALSE(StartIdentity::matches(1, std::to_string(StartIdentity::startTicks(1).value_or(0))));
  EXPECT_FALSE(StartIdentity::matches(0, field));
  const pid_t gone = process.pid();
  process.stop();
  EXPECT_FALSE(StartIdentity::matches(gone, field));
}

}  // namespace

namespace CorvaneProcessRunner {
namespace {

// A /proc file opened while its process lived and read after it was reaped fails with ESRCH: a
// character iterator over the stream throws there (an exception that ended a test run and could end
// the node's group check), while the readers of this library get a short text.
TEST(ProcFileTest, AFileOfAProcessThatEndedBeforeItWasReadIsAShortTextNotAnException) {
  const auto opened = [](pid_t pid) { return std::ifstream("/proc/" + std::to_string(pid) + "/stat", std::ios::binary); };
  const auto endedChild = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    return pid;
  };
  const auto reap = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };

  pid_t child = endedChild();
  ASSERT_GT(child, 0);
  std::ifstream stream = opened(child);
  ASSERT_TRUE(stream.is_open());
  reap(child);
  EXPECT_THROW(std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>()),
               std::ios_base::failure);

  child = endedChild();
  ASSERT_GT(child, 0);
  std::ifstream again = opened(child);
  ASSERT_TRUE(again.is_open());
  reap(child);
  std::string text = "unread";
  EXPECT_NO_THROW(text = readRest(again));
  EXPECT_EQ(text, "");
  EXPECT_EQ(readProcFile("/proc/" + std::to_string(child) + "/stat"), "");
}

}  // namespace
}  // namespace CorvaneProcessRunner
