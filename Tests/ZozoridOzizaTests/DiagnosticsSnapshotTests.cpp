/*
 * Exercises the steps that turn raw local state into a diagnostics report that can be pasted
 * elsewhere. Ledger records, heartbeats and a node's ready file become probes holding either a
 * measured value or a reason why none could be had; the policy then picks one action from a
 * snapshot of those probes and renders it as text. Redaction is tested alone and again through
 * labels and rendering, since both pass profile names or reasons through it. Time is passed in as
 * a fixed instant, while the node probe tests use real files and processes.
 */
#include "ZozoridOziza/DiagnosticsSnapshot.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace ZozoridOziza {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::seconds;
using Record = DiagnosticsLedgerRecord;
using LastErrorProbe = DiagnosticsProbe<std::optional<DiagnosticsLastError>>;
using IntProbe = DiagnosticsProbe<std::int64_t>;
using BoolProbe = DiagnosticsProbe<bool>;

// A fixed instant keeps the expected ages exact: nothing in the ledger or heartbeat cases depends
// on when the tests run.
const Clock::time_point now = Clock::time_point(seconds(1'760'000'000));

// The scan walks the records in order, so the position of a bad record decides which reason comes
// out. The cases pin both outcomes: two measured values, or one reason that replaces whatever had
// been counted before it.
TEST(DiagnosticsLedgerScanTest, CountsPendingKeepsTheLatestFailureAndStopsAtTheFirstBadRecord) {
  struct Case {
    const char* name;
    std::vector<Record> records;
    DiagnosticsLedgerScan::Summary expected;
  };
  // No failure is still a measurement: nullopt inside a measured probe means the ledger was read
  // and held none, which differs from an unmeasurable probe.
  const auto measured = [](std::int64_t pending, std::optional<DiagnosticsLastError> error) {
    return DiagnosticsLedgerScan::Summary{IntProbe::measured(pending), LastErrorProbe::measured(std::move(error))};
  };
  // A bad record spoils both probes with the same reason, because a partial count or a partial
  // latest failure would read as complete.
  const auto stopped = [](const std::string& reason) {
    return DiagnosticsLedgerScan::Summary{IntProbe::unmeasurable(reason), LastErrorProbe::unmeasurable(reason)};
  };
  // Ages are whole minutes, rounded down: 600 s gives 10, 61 s gives 1, and a failure 500 s ahead
  // is held at 0. Only a strictly later date replaces the failure already found, so of two at 120
  // s the first, claude, stays. A missing date is accepted for pending, declined and completed
  // records but stops the walk for an ambiguous one.
  const Case cases[] = {
      {"no records", {}, measured(0, std::nullopt)},
      {"completed, ambiguous ten minutes ago, invoking",
       {Record::decoded("COMPLETED", now - seconds(3000), "codex"), Record::decoded("AMBIGUOUS", now - seconds(600), "codex"),
        Record::decoded("INVOKING", std::nullopt, "codex")},
       measured(1, DiagnosticsLastError{10, "COMPLETED", "AMBIGUOUS (codex)"})},
      {"pre-invoke and invoking both pending, declined ignored",
       {Record::decoded("PRE_INVOKE", std::nullopt, "a"), Record::decoded("DECLINED", std::nullopt, "a"),
        Record::decoded("INVOKING", std::nullopt, "b")},
       measured(2, std::nullopt)},
      {"two failures on one date: the first met is reported",
       {Record::decoded("AMBIGUOUS", now - seconds(120), "claude"), Record::decoded("AMBIGUOUS", now - seconds(120), "codex")},
       measured(0, DiagnosticsLastError{2, "COMPLETED", "AMBIGUOUS (claude)"})},
      {"the later failure wins",
       {Record::decoded("AMBIGUOUS", now - seconds(1200), "claude"), Record::decoded("AMBIGUOUS", now - seconds(61), "codex")},
       measured(0, DiagnosticsLastError{1, "COMPLETED", "AMBIGUOUS (codex)"})},
      {"a failure in the future reads as 0 minutes",
       {Record::decoded("AMBIGUOUS", now + seconds(500), "codex")},
       measured(0, DiagnosticsLastError{0, "COMPLETED", "AMBIGUOUS (codex)"})},
      {"an unknown state before an undated failure: the earlier record stops the walk",
       {Record::decoded("COMPLETED", std::nullopt, "codex"), Record::decoded("LOST", std::nullopt, "codex"),
        Record::decoded("AMBIGUOUS", std::nullopt, "claude")},
       stopped("estado de ledger desconocido: LOST (codex)")},
      {"an undated failure", {Record::decoded("AMBIGUOUS", std::nullopt, "claude")},
       stopped("fallo sin fecha legible en el ledger (claude)")},
      {"an unreadable entry after pending ones",
       {Record::decoded("INVOKING", std::nullopt, "codex"), Record::unreadable("ab.json", "codex"),
        Record::unreadable("invocations/", "claude")},
       stopped("entrada de ledger ilegible: ab.json (codex)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Summary is compared as a whole, so a case fails if either the pending count or the last
    // error differs.
    EXPECT_EQ(DiagnosticsLedgerScan::summarize(c.records, now), c.expected);
  }
}

TEST(DiagnosticsHeartbeatTest, MinutesAreTruncatedAndTheFutureToleranceIs120Seconds) {
  // The first number is seconds before now, so a negative one is a heartbeat ahead of the clock.
  // Up to and including 120 s ahead reads as 0 minutes; at 121 s the clocks are taken to disagree
  // and no age is given. Backwards, 599 s gives 9 and 600 s gives 10, the step on which the
  // policy's stale rule turns.
  const std::pair<int, IntProbe> cases[] = {
      {-119, IntProbe::measured(0)},
      {-120, IntProbe::measured(0)},
      {-121, IntProbe::unmeasurable("latido con fecha futura (reloj desincronizado)")},
      {0, IntProbe::measured(0)},
      {59, IntProbe::measured(0)},
      {599, IntProbe::measured(9)},
      {600, IntProbe::measured(10)},
      {86400, IntProbe::measured(1440)},
  };
  for (const auto& [secondsAgo, expected] : cases) {
    SCOPED_TRACE(secondsAgo);
    EXPECT_EQ(DiagnosticsHeartbeat::age(now - seconds(secondsAgo), now), expected);
  }
}

// GoogleTest builds a new fixture for each test, so the temporary directory and the ready file in
// it are not shared between the tests below.
class DiagnosticsNodeProbeTest : public ::testing::Test {
 protected:
  // Reuses one path and truncates it, so each call replaces the record before. The stream is a
  // temporary that closes at the end of its statement, which puts the text on disk before the path
  // is handed to the probe.
  std::filesystem::path write(const std::string& text) {
    const auto file = temp / "node-ready.json";
    std::ofstream(file, std::ios::trunc) << text;
    return file;
  }
  // Version 3 is the one the probe accepts; the parameter lets a test write another. The
  // additional key shows that unknown fields do not make a record unreadable.
  static std::string record(long long pid, unsigned long long seconds, unsigned long long micro, int version = 3) {
    return "{\"version\":" + std::to_string(version) + ",\"pid\":" + std::to_string(pid) +
           ",\"process_start_seconds\":" + std::to_string(seconds) +
           ",\"process_start_microseconds\":" + std::to_string(micro) + ",\"extra\":\"ignored\"}";
  }
  CorvaneTesting::TemporaryDirectory temp;
};

TEST_F(DiagnosticsNodeProbeTest, TrueOnlyForALiveProcessWithTheRecordedStartTime) {
  // The test process serves as the live node: its pid and start time are known to be true while
  // the test runs, so one correct record can be built and then altered one value at a time.
  const auto own = CorvaneProcessRunner::RunningProcessStartIdentity::startTime(::getpid());
  ASSERT_TRUE(own);
  const auto s = static_cast<unsigned long long>(own->seconds);
  const auto us = static_cast<unsigned long long>(own->microseconds);
  EXPECT_EQ(DiagnosticsNodeProbe::readyRecordMatchesLiveProcess(write(record(::getpid(), s, us))), BoolProbe::measured(true));
  // One second off is enough to fail. The result is a measured false and not unmeasurable, since
  // the record was read and the comparison was made.
  EXPECT_EQ(DiagnosticsNodeProbe::readyRecordMatchesLiveProcess(write(record(::getpid(), s + 1, us))),
            BoolProbe::measured(false))
      << "a reused pid is told apart by its start time";
  // Swapping the pid while keeping this process's start time must fail too, so neither half of the
  // identity is enough alone.
  EXPECT_EQ(DiagnosticsNodeProbe::readyRecordMatchesLiveProcess(write(record(1, s, us))), BoolProbe::measured(false));
  // Pid 0 is a well-formed number that names no node, so it also counts as measured false, unlike
  // the malformed pids in the next test.
  EXPECT_EQ(DiagnosticsNodeProbe::readyRecordMatchesLiveProcess(write(record(0, s, us))), BoolProbe::measured(false));

  // A process that has ended.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves the child at once, without running exit handlers or flushing stdio buffers copied
  // from the parent, which could otherwise print the test output twice.
  if (child == 0) ::_exit(0);
  // Read before waitpid, because an ended child keeps its pid until it is reaped; afterwards there
  // would be no process left to ask. The lookup may still give nothing for a child that has
  // already exited, hence the fallback to s below.
  const auto childStart = CorvaneProcessRunner::RunningProcessStartIdentity::startTime(child);
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto childSeconds = childStart ? static_cast<unsigned long long>(childStart->seconds) : s;
  EXPECT_EQ(DiagnosticsNodeProbe::readyRecordMatchesLiveProcess(write(record(child, childSeconds, 0))),
            BoolProbe::measured(false));
}

// Unmeasurable is kept apart from false: here the probe never gets as far as comparing processes.
// The reason separates a file that could not be read, which names the path, from content that
// could not be used, which does not.
TEST_F(DiagnosticsNodeProbeTest, MissingUndecodableAndOtherVersionRecordsAreUnmeasurable) {
  // The rpc directory is not created either, so a missing parent must give the same answer as a
  // missing file.
  const auto missing = temp / "rpc" / "node-ready.json";
  EXPECT_EQ(DiagnosticsNodeProbe::readyRecordMatchesLiveProcess(missing),
            BoolProbe::unmeasurable("sin registro ready en " + missing.string()));
  EXPECT_EQ(DiagnosticsNodeProbe::readyRecordMatchesLiveProcess(temp.path()),
            BoolProbe::unmeasurable("sin registro ready en " + temp.path().string()))
      << "a directory cannot be read";
  const auto unreadable = BoolProbe::unmeasurable("registro ready ilegible o de otra versión");
  // The inputs are, in order: an otherwise valid record of version 2, a JSON value that is no
  // object, missing fields, a pid given as a string, a negative start time, a pid of 2^32, and
  // text that is not JSON. The large pid matters because cutting it to 32 bits would turn it into
  // 0 and yield a measured false.
  for (const std::string& text : {record(::getpid(), 1, 1, 2), std::string("[]"), std::string("{\"version\":3}"),
                                 std::string("{\"version\":3,\"pid\":\"12\",\"process_start_seconds\":1,"
                                             "\"process_start_microseconds\":1}"),
                                 std::string("{\"version\":3,\"pid\":12,\"process_start_seconds\":-1,"
                                             "\"process_start_microseconds\":1}"),
                                 std::string("{\"version\":3,\"pid\":4294967296,\"process_start_seconds\":1,"
                                             "\"process_start_microseconds\":1}"),
                                 std::string("not json")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DiagnosticsNodeProbe::readyRecordMatchesLiveProcess(write(text)), unreadable);
  }
}

TEST(DiagnosticsRedactionTest, Vectors) {
  const std::string home = "/home/ana";
  // The rules overlap, so their combined result is what is pinned. After a key such as token or
  // authorization the next word goes, and a word after bearer goes as well, which is why two marks
  // appear in the first row. A run of 32 hex digits keeps its first 8, while 31 digits fall to the
  // long-token rule and vanish whole. That rule spares a long run of letters without a digit. Line
  // breaks and tabs become single spaces, with CR LF counting as one.
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization: Bearer abc", "Authorization: «redactado» «redactado»"},
      {"token=bearer abc", "token=«redactado» «redactado»"},
      {"curl -H 'authorization:bearer   xyz' done", "curl -H 'authorization:«redactado»   «redactado» done"},
      {"password = hunter2 next", "password = «redactado» next"},
      {"apikey:abc", "apikey:«redactado»"},
      {"secret:\tvalue", "secret: «redactado»"},
      {"id 0123456789abcdef0123456789ABCDEF end", "id 01234567… end"},
      {"hash 0123456789abcdef0123456789abcde", "hash «redactado»"},
      {"blob dGhpcyBpcyBhIHRlc3Qgb2YgYmFzZTY0IDEyMw== tail", "blob «redactado»== tail"},
      {"onlylettersbutverylongidentifierhere", "onlylettersbutverylongidentifierhere"},
      {"line one\nline two\r\nthree\tfour\u2028five", "line one line two three four five"},
      {"sin registro ready en /home/ana/r/node-ready.json", "sin registro ready en ~/r/node-ready.json"},
      // The long-token rule takes a long path with digits as well.
      {"sin registro ready en /home/ana/.local/share/Corvane/profiles/codex/v1/rpc/node-ready.json",
       "sin registro ready en ~/.«redactado»"},
      {"/home/anabel/x and /home/ana", "~bel/x and ~"},
      {"/HOME/ANA stays", "/HOME/ANA stays"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DiagnosticsRedaction::redact(text, home), expected);
  }
  EXPECT_EQ(DiagnosticsRedaction::redact("/home/ana", ""), "/home/ana") << "an empty home hides nothing";
}

TEST(DiagnosticsRedactionTest, NoBearerTokenSurvives) {
  // These spellings vary case, spacing, separator and prefix. The check looks just for the secret
  // itself, so the wording of the masked text may change without touching this test.
  for (const std::string& text : std::vector<std::string>{"Authorization: Bearer s3cr3t", "AUTHORIZATION:BEARER s3cr3t", "key: Bearer s3cr3t",
                                 "authorization = bearer\ts3cr3t", "x-bearer s3cr3t"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DiagnosticsRedaction::redact(text, "").find("s3cr3t"), std::string::npos);
  }
}

TEST(DiagnosticsPolicyTest, ProfileLabels) {
  // Redaction runs first, then characters unfit for a label become separators that are merged and
  // trimmed, and the result is cut to 40. So a long token turns into «redactado» and loses its
  // guillemets, and /home/ana/p becomes ~/p and then p. A name with nothing left over falls back
  // to perfil.
  const std::pair<std::string, std::string> cases[] = {
      {"codex", "codex"},
      {"abcdefghijkl0123456789abcd", "redactado"},
      {"«»//  ", "perfil"},
      {"", "perfil"},
      {"--a  b--", "a-b"},
      {"éte", "te"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {"g" + std::string(39, 'h') + "-c", "g" + std::string(39, 'h')},
      {"a" + std::string(39, 'b') + "-c", "abbbbbbb-c"},  // a hex run keeps its first 8 digits
      {"x" + std::string(39, 'y') + " z", "x" + std::string(39, 'y')},
      {"/home/ana/p", "p"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DiagnosticsPolicy::label(name, "/home/ana"), expected);
  }
  // The input has 42 characters. Cutting at 40 keeps the 39 letters and the dot and drops the last
  // two, and the dot now at the end stays.
  EXPECT_EQ(DiagnosticsPolicy::label(std::string(39, 'q') + ".-r", ""), std::string(39, 'q') + ".")
      << "the cut comes after the trimming";
}

// The baseline that the policy and render tests alter, chosen so that no rule fires. The codex
// heartbeat of 9 minutes sits one below the stale limit on purpose. A new probe that the policy
// treats as critical needs a healthy value here, or unrelated cases would change their action.
DiagnosticsSnapshot healthy() {
  DiagnosticsSnapshot snapshot;
  snapshot.appVersion = "1.2.0";
  snapshot.appBuild = "37";
  snapshot.installedInApplications = true;
  snapshot.loginItem = DiagnosticsProbe<DiagnosticsLoginItem>::measured(DiagnosticsLoginItem::enabled);
  snapshot.nodeReady = {{"claude", BoolProbe::measured(true)}, {"codex", BoolProbe::measured(true)}};
  snapshot.workerHeartbeatMinutes = {{"claude", IntProbe::measured(0)}, {"codex", IntProbe::measured(9)}};
  snapshot.pendingInvocations = IntProbe::measured(0);
  snapshot.lastError = LastErrorProbe::measured(std::nullopt);
  return snapshot;
}

TEST(DiagnosticsPolicyTest, TheFirstRuleThatHoldsGivesTheAction) {
  struct Case {
    const char* name;
    std::function<void(DiagnosticsSnapshot&)> change;
    std::string action;
  };
  // Several cases make more than one rule true, and those fix the precedence: installation before
  // login approval, approval before a node that is down, and pending deliveries before the last
  // error. A node measured as down also wins over one that could not be measured.
  const Case cases[] = {
      {"healthy", [](auto&) {}, "Todo saludable. No hay acción pendiente."},
      {"outside the applications folder wins over everything",
       [](auto& s) {
         s.installedInApplications = false;
         s.loginItem = DiagnosticsProbe<DiagnosticsLoginItem>::measured(DiagnosticsLoginItem::requiresApproval);
         s.nodeReady.insert_or_assign("codex", BoolProbe::measured(false));
       },
       "Instala Corvane con cmake --install en ~/.local o /usr/local y abre esa copia."},
      {"approval",
       [](auto& s) {
         s.loginItem = DiagnosticsProbe<DiagnosticsLoginItem>::measured(DiagnosticsLoginItem::requiresApproval);
         s.nodeReady.insert_or_assign("codex", BoolProbe::measured(false));
       },
       "Activa Corvane en Ajustes del Sistema → Ítems de inicio."},
      {"first node down by name",
       [](auto& s) {
         // Three nodes are in trouble, and b-side is reported: a sorts earlier but is
         // unmeasurable, not down, and codex sorts later.
         s.nodeReady.insert_or_assign("codex", BoolProbe::measured(false));
         s.nodeReady.insert_or_assign("b-side", BoolProbe::measured(false));
         s.nodeReady.insert_or_assign("a", BoolProbe::unmeasurable("x"));
       },
       "Abre Corvane (o reinícialo) para levantar el nodo local (b-side)."},
      {"stale heartbeat",
       [](auto& s) {
         // 10 minutes is the first stale value. The worker named is the first in name order,
         // codex, although zeta has been silent for longer at 50.
         s.workerHeartbeatMinutes.insert_or_assign("codex", IntProbe::measured(10));
         s.workerHeartbeatMinutes.insert_or_assign("zeta", IntProbe::measured(50));
       },
       "La sesión de codex no late desde hace 10 min: reiníciala."},
      {"pending deliveries, written in digits",
       [](auto& s) {
         s.pendingInvocations = IntProbe::measured(1);
         s.lastError = LastErrorProbe::measured(DiagnosticsLastError{3, "COMPLETED", "AMBIGUOUS (codex)"});
       },
       "Hay 1 entregas pendientes: abre la conversación del asistente para que las reciba."},
      {"unmeasured critical probe", [](auto& s) { s.workerHeartbeatMinutes.insert_or_assign("codex", IntProbe::unmeasurable("r")); },
       "No he podido medir todo el estado: reinicia Corvane y copia el diagnóstico otra vez."},
      {"no node probes at all", [](auto& s) { s.nodeReady.clear(); },
       "No he podido medir todo el estado: reinicia Corvane y copia el diagnóstico otra vez."},
      {"unmeasurable login item",
       [](auto& s) { s.loginItem = DiagnosticsProbe<DiagnosticsLoginItem>::unmeasurable("r"); },
       "No he podido medir todo el estado: reinicia Corvane y copia el diagnóstico otra vez."},
      {"last error",
       [](auto& s) { s.lastError = LastErrorProbe::measured(DiagnosticsLastError{3, "COMPLETED", "AMBIGUOUS (codex)"}); },
       "Revisa el último error del informe; la operación no se reintenta sola."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new snapshot per case keeps one case's change from leaking into the next.
    auto snapshot = healthy();
    c.change(snapshot);
    EXPECT_EQ(DiagnosticsPolicy::primaryAction(snapshot), c.action);
  }
}

TEST(DiagnosticsPolicyTest, RendersEveryLineOfTheReport) {
  auto snapshot = healthy();
  // Comparing the whole text fixes the order of the lines and the absence of a newline after the
  // last one.
  EXPECT_EQ(DiagnosticsPolicy::render(snapshot, "/home/ana"),
            "Corvane — diagnóstico\n"
            "Versión: 1.2.0 (37)\n"
            "Instalada en Aplicaciones: sí\n"
            "Inicio de sesión: activado\n"
            "Nodo local (claude): listo\n"
            "Nodo local (codex): listo\n"
            "Sesión claude: late (hace 0 min)\n"
            "Sesión codex: late (hace 9 min)\n"
            "Cola: 0 pendientes\n"
            "Último error: ninguno\n"
            "Acción: Todo saludable. No hay acción pendiente.");

  snapshot.installedInApplications = false;
  // The line break and the home path inside the reason test that reasons are redacted before
  // printing; a raw line break would split the entry and upset the one-fact-per-line layout.
  snapshot.loginItem = DiagnosticsProbe<DiagnosticsLoginItem>::unmeasurable("sin estado\nen /home/ana/x");
  // Lines follow the order of the raw names, not of the printed labels: the path starts with a
  // slash, which sorts before codex, so weird-name comes first.
  snapshot.nodeReady = {{"codex", BoolProbe::measured(false)},
                        {"/home/ana/weird name", BoolProbe::unmeasurable("sin registro ready en /home/ana/r/node-ready.json")}};
  snapshot.workerHeartbeatMinutes = {{"codex", IntProbe::measured(10)}, {"claude", IntProbe::unmeasurable("sin fichero de latido")}};
  snapshot.pendingInvocations = IntProbe::unmeasurable("entrada de ledger ilegible: a.json (codex)");
  snapshot.lastError = LastErrorProbe::unmeasurable("entrada de ledger ilegible: a.json (codex)");
  EXPECT_EQ(DiagnosticsPolicy::render(snapshot, "/home/ana"),
            "Corvane — diagnóstico\n"
            "Versión: 1.2.0 (37)\n"
            "Instalada en Aplicaciones: no\n"
            "Inicio de sesión: no medible (sin estado en ~/x)\n"
            "Nodo local (weird-name): no medible (sin registro ready en ~/r/node-ready.json)\n"
            "Nodo local (codex): sin identidad verificada\n"
            "Sesión claude: no medible (sin fichero de latido)\n"
            "Sesión codex: sin latido desde hace 10 min\n"
            "Cola: no medible (entrada de ledger ilegible: a.json (codex))\n"
            "Último error: no medible (entrada de ledger ilegible: a.json (codex))\n"
            "Acción: Instala Corvane con cmake --install en ~/.local o /usr/local y abre esa copia.");

  snapshot = healthy();
  snapshot.loginItem = DiagnosticsProbe<DiagnosticsLoginItem>::measured(DiagnosticsLoginItem::requiresApproval);
  snapshot.pendingInvocations = IntProbe::measured(2);
  snapshot.lastError = LastErrorProbe::measured(DiagnosticsLastError{12, "COMPLETED", "AMBIGUOUS (codex)"});
  const std::string report = DiagnosticsPolicy::render(snapshot, "");
  // The newlines around the searched text make it match a complete line, so extra words before or
  // after it would fail.
  EXPECT_NE(report.find("\nInicio de sesión: pendiente de aprobación en Ajustes del Sistema\n"), std::string::npos);
  EXPECT_NE(report.find("\nCola: 2 pendientes\n"), std::string::npos);
  EXPECT_NE(report.find("\nÚltimo error: hace 12 min — esperado: COMPLETED · encontrado: AMBIGUOUS (codex)\n"),
            std::string::npos);
  EXPECT_EQ(report.back(), '.');

  snapshot.loginItem = DiagnosticsProbe<DiagnosticsLoginItem>::measured(DiagnosticsLoginItem::disabled);
  EXPECT_NE(DiagnosticsPolicy::render(snapshot, "").find("\nInicio de sesión: desactivado\n"), std::string::npos);
}

}  // namespace
}  // namespace ZozoridOziza
