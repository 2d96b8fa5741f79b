/*
 * Builds small profile trees on disk under a scratch directory and compares what the collector
 * reads from them with exact expected values. Two tests go the whole way, from a snapshot of the
 * tree through the policy's rendering to the finished Spanish report. The others call one reading
 * step each: profile names, ledger records, heartbeats and date parsing. File ages and record
 * times are set against one fixed instant, so expected minutes do not depend on when the tests
 * run.
 */
#include "RadedazAvu/DiagnosticsCollector.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace RadedazAvu {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using ZozoridOziza::DiagnosticsLedgerRecord;

const Clock::time_point now = Clock::time_point(std::chrono::seconds(1'760'000'000));  // 2025-10-09T08:53:20Z

// Googletest builds a new fixture for each test, so each tree starts without a profiles directory
// until a helper creates it.
class DiagnosticsCollectorTest : public ::testing::Test {
 protected:
  fs::path root() const { return temp / "Corvane"; }
  fs::path profiles() const { return root() / "profiles"; }
  // Paths are relative to the profiles directory. Missing parents are created and an existing file
  // is replaced, which lets a test change a record by writing it again.
  void write(const fs::path& relative, const std::string& text) {
    const auto file = profiles() / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << text;
  }
  // Leaves an empty file with the given age. The times must be set after the write, which would
  // otherwise stamp the file with the real current time. Fractions of a second are dropped.
  void touch(const fs::path& relative, Clock::time_point when) {
    write(relative, "");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, (profiles() / relative).c_str(), times, 0);
  }
  // A node is identified by its pid together with the start time of that process, so the caller
  // has to supply a matching pair for the node to be reported as ready.
  void readyRecord(const std::string& profile, long long pid, unsigned long long seconds, unsigned long long micro) {
    write(profile + "/v1/rpc/node-ready.json",
          "{\"version\":3,\"pid\":" + std::to_string(pid) + ",\"process_start_seconds\":" + std::to_string(seconds) +
              ",\"process_start_microseconds\":" + std::to_string(micro) + "}");
  }
  // The defaults describe a healthy installation, so a test passes only what it wants to differ.
  // The scratch directory is given to the renderer as the home path, which is why paths under it
  // come out starting with ~.
  std::string report(const DiagnosticsCollector::Bundle& bundle = {std::string("1.4.0"), std::string("212"), true},
                     LaunchAtLoginService::Status login = LaunchAtLoginService::Status::enabled) {
    return ZozoridOziza::DiagnosticsPolicy::render(DiagnosticsCollector::snapshot(root(), bundle, now, login),
                                                   temp.path().string());
  }

  CorvaneTesting::TemporaryDirectory temp{"corvane-diagnostics"};
};

// Not even the root directory exists here. The missing login service reads as "desactivado", the
// same wording that an unregistered one gets in the next test.
TEST_F(DiagnosticsCollectorTest, WithoutProfilesTheTwoProviderProfilesAreReported) {
  EXPECT_EQ(report({std::nullopt, std::nullopt, false}, LaunchAtLoginService::Status::notFound),
            "Corvane — diagnóstico\n"
            "Versión: desconocida (desconocida)\n"
            "Instalada en Aplicaciones: no\n"
            "Inicio de sesión: desactivado\n"
            // The long-token rule hides the rest of the path, which holds a digit.
            "Nodo local (claude): no medible (sin registro ready en ~/«redactado»)\n"
            "Nodo local (codex): no medible (sin registro ready en ~/«redactado»)\n"
            "Sesión claude: no medible (sin fichero de latido)\n"
            "Sesión codex: no medible (sin fichero de latido)\n"
            "Cola: 0 pendientes\n"
            "Último error: ninguno\n"
            "Acción: Instala Corvane con cmake --install en ~/.local o /usr/local y abre esa copia.");
}

// The second half changes the tree left by the first, so the order of the two halves matters.
TEST_F(DiagnosticsCollectorTest, AHealthyTreeAndABrokenOne) {
  // The test process itself stands in for the node: its pid is certainly alive, and its real start
  // time makes the ready record match.
  const auto own = CorvaneProcessRunner::RunningProcessStartIdentity::startTime(::getpid());
  ASSERT_TRUE(own);
  for (const std::string& profile : std::vector<std::string>{"claude", "codex"}) {
    readyRecord(profile, ::getpid(), own->seconds, own->microseconds);
    // 599 seconds is the last whole second before ten minutes: 599 / 60 gives 9 minutes, still
    // reported as late.
    touch(profile + "/v1/worker-liveness-" + std::string(32, 'a') + ".json", now - std::chrono::seconds(599));
  }
  // A completed turn adds nothing to the queue or to the last error, and the unknown key does no
  // harm.
  write("codex/v1/invocations/" + std::string(64, '1') + ".json",
        "{\"state\":\"COMPLETED\",\"created_at\":\"2025-10-09T08:00:00Z\",\"other\":1}");
  EXPECT_EQ(report(),
            "Corvane — diagnóstico\n"
            "Versión: 1.4.0 (212)\n"
            "Instalada en Aplicaciones: sí\n"
            "Inicio de sesión: activado\n"
            "Nodo local (claude): listo\n"
            "Nodo local (codex): listo\n"
            "Sesión claude: late (hace 9 min)\n"
            "Sesión codex: late (hace 9 min)\n"
            "Cola: 0 pendientes\n"
            "Último error: ninguno\n"
            "Acción: Todo saludable. No hay acción pendiente.");

  // Pid 1, a stale heartbeat, pending turns and a failure ten minutes ago.
  readyRecord("codex", 1, own->seconds, own->microseconds);
  // The older file of this profile stays in place. The newer one decides, and 30 / 60 gives 0
  // minutes.
  touch("claude/v1/worker-liveness-" + std::string(32, 'b') + ".json", now - std::chrono::seconds(30));
  // Overwrites the same file instead of adding one, because a fresher file beside it would win. At
  // 600 seconds the wording changes from late to no heartbeat for 10 minutes.
  touch("codex/v1/worker-liveness-" + std::string(32, 'a') + ".json", now - std::chrono::seconds(600));
  // The report's 10 minutes come from updated_at, 08:43:20 against 08:53:20; created_at would have
  // given 53.
  write("codex/v1/invocations/" + std::string(64, '2') + ".json",
        "{\"state\":\"AMBIGUOUS\",\"created_at\":\"2025-10-09T08:00:00Z\",\"updated_at\":\"2025-10-09T08:43:20Z\"}");
  write("codex/v1/invocations/" + std::string(64, '3') + ".json", "{\"state\":\"INVOKING\"}");
  write("claude/v1/invocations/" + std::string(64, '4') + ".json", "{\"state\":\"PRE_INVOKE\",\"updated_at\":null}");
  // Login, heartbeat, queue and last error also differ from the healthy case, yet the report
  // proposes a single action, the one for the codex node.
  EXPECT_EQ(report({std::string("1.4.0"), std::string("212"), true}, LaunchAtLoginService::Status::notRegistered),
            "Corvane — diagnóstico\n"
            "Versión: 1.4.0 (212)\n"
            "Instalada en Aplicaciones: sí\n"
            "Inicio de sesión: desactivado\n"
            "Nodo local (claude): listo\n"
            "Nodo local (codex): sin identidad verificada\n"
            "Sesión claude: late (hace 0 min)\n"
            "Sesión codex: sin latido desde hace 10 min\n"
            "Cola: 2 pendientes\n"
            "Último error: hace 10 min — esperado: COMPLETED · encontrado: AMBIGUOUS (codex)\n"
            "Acción: Abre Corvane (o reinícialo) para levantar el nodo local (codex).");
}

TEST_F(DiagnosticsCollectorTest, ProfileNamesFollowThePattern) {
  // Accepted names are lowercase, may hold an inner hyphen and reach 32 characters. The
  // 33-character name, the capital, the underscore and the leading dash or dot are left out.
  // Creation order differs from the sorted order expected.
  for (const std::string& name : std::vector<std::string>{"codex", "ollama-beta", "a", std::string(32, 'x'), "Upper", "under_score", "-dash",
                                 std::string(33, 'y'), ".hidden"}) {
    fs::create_directories(profiles() / name);
  }
  write("file-profile", "a regular file counts");
  EXPECT_EQ(DiagnosticsCollector::knownProfiles(profiles()),
            (std::vector<std::string>{"a", "codex", "file-profile", "ollama-beta", std::string(32, 'x')}));
  EXPECT_EQ(DiagnosticsCollector::knownProfiles(temp / "missing"), (std::vector<std::string>{"claude", "codex"}));
}

TEST_F(DiagnosticsCollectorTest, LedgerRecordsProfileByProfileInFileNameOrder) {
  // Written before 1.json so that the expected order has to come from sorting. The unusable
  // created_at is harmless because updated_at is present.
  write("b/v1/invocations/2.json", "{\"state\":\"INVOKING\",\"updated_at\":\"2025-10-09T08:43:20Z\",\"created_at\":\"x\"}");
  // Valid JSON, but not an object, so it is reported as unreadable under its file name.
  write("b/v1/invocations/1.json", "[\"state\"]");
  // Neither this partial file nor the lock file yields a record, not even an unreadable one.
  write("b/v1/invocations/.tmp-0B3E.json.partial", "{");
  write("b/v1/invocations/.ledger.lock", "");
  // Fractional seconds do not parse, so the record keeps its state but has no time.
  write("b/v1/invocations/3.json", "{\"state\":\"AMBIGUOUS\",\"created_at\":\"2025-10-09T08:43:20.5Z\"}");
  // A time of the wrong type makes the whole record unreadable, unlike a string that fails to
  // parse.
  write("b/v1/invocations/4.json", "{\"state\":\"DECLINED\",\"updated_at\":7}");
  // 10:43:20 at +02:00 is 08:43:20 UTC, the same instant as in 2.json.
  write("b/v1/invocations/5.json", "{\"state\":\"COMPLETED\",\"updated_at\":\"2025-10-09T10:43:20+02:00\"}");
  write("a/v1/invocations/9.json", "{\"state\":\"COMPLETED\"}");
  fs::create_directories(profiles() / "c" / "v1");
  // A regular file where the directory belongs gives one unreadable entry for the profile, while
  // profile d, which has nothing on disk, gives none.
  write("c/v1/invocations", "not a directory");
  const auto at = Clock::time_point(std::chrono::seconds(1'759'999'400));
  EXPECT_EQ(DiagnosticsCollector::ledgerRecords(profiles(), {"a", "b", "c", "d"}),
            (std::vector<DiagnosticsLedgerRecord>{
                DiagnosticsLedgerRecord::decoded("COMPLETED", std::nullopt, "a"),
                DiagnosticsLedgerRecord::unreadable("1.json", "b"),
                DiagnosticsLedgerRecord::decoded("INVOKING", at, "b"),
                DiagnosticsLedgerRecord::decoded("AMBIGUOUS", std::nullopt, "b"),
                DiagnosticsLedgerRecord::unreadable("4.json", "b"),
                DiagnosticsLedgerRecord::decoded("COMPLETED", at, "b"),
                DiagnosticsLedgerRecord::unreadable("invocations/", "c"),
            }));
}

TEST_F(DiagnosticsCollectorTest, HeartbeatsCountOnlyLivenessFilesByTheirModificationTime) {
  touch("codex/v1/worker-liveness-" + std::string(32, 'a') + ".json", now - std::chrono::seconds(1200));
  touch("codex/v1/worker-liveness-" + std::string(32, 'b') + ".json", now - std::chrono::seconds(125));
  // This file and the next are stamped with the current instant, so counting either would turn the
  // expected 2 minutes (125 / 60) into 0.
  touch("codex/v1/worker-liveness-" + std::string(32, 'c') + ".json.tmp", now);
  touch("codex/v1/other-liveness.json", now);
  // A heartbeat 121 seconds ahead is reported as a clock problem, not as a fresh or negative age.
  touch("claude/v1/worker-liveness-x.json", now + std::chrono::seconds(121));
  const auto heartbeats = DiagnosticsCollector::heartbeats(profiles(), {"claude", "codex", "none"}, now);
  using Probe = ZozoridOziza::DiagnosticsProbe<std::int64_t>;
  EXPECT_EQ(heartbeats.at("codex"), Probe::measured(2));
  EXPECT_EQ(heartbeats.at("claude"), Probe::unmeasurable("latido con fecha futura (reloj desincronizado)"));
  EXPECT_EQ(heartbeats.at("none"), Probe::unmeasurable("sin fichero de latido"));
}

TEST_F(DiagnosticsCollectorTest, InternetDateTimes) {
  const auto epoch = [](long long seconds) { return Clock::time_point(std::chrono::seconds(seconds)); };
  EXPECT_EQ(DiagnosticsCollector::parseInternetDateTime("1970-01-01T00:00:00Z"), epoch(0));
  EXPECT_EQ(DiagnosticsCollector::parseInternetDateTime("2025-10-09T08:53:20Z"), epoch(1'760'000'000));
  // A positive offset is subtracted to reach UTC and a negative one added, so both lines name the
  // instant above them.
  EXPECT_EQ(DiagnosticsCollector::parseInternetDateTime("2025-10-09T10:53:20+02:00"), epoch(1'760'000'000));
  EXPECT_EQ(DiagnosticsCollector::parseInternetDateTime("2025-10-09T06:53:20-02:00"), epoch(1'760'000'000));
  EXPECT_EQ(DiagnosticsCollector::parseInternetDateTime("2024-02-29T00:00:00Z"), epoch(1'709'164'800));
  // Refused in turn: a fraction, a space for the T, no zone, a day missing from that year, month
  // 13, hour 24, an offset without its colon, and empty text.
  for (const char* text : {"2025-10-09T08:53:20.000Z", "2025-10-09 08:53:20Z", "2025-10-09T08:53:20", "2023-02-29T00:00:00Z",
                           "2025-13-01T00:00:00Z", "2025-10-09T24:00:00Z", "2025-10-09T08:53:20+0200", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DiagnosticsCollector::parseInternetDateTime(text));
  }
}

}  // namespace
}  // namespace RadedazAvu
