/*
 * Builds the support report in two stages. First, raw readings become probes: ledger records are
 * folded into a pending count and a last error, a heartbeat date becomes an age in minutes, and a
 * ready record is checked against a running process. The policy functions then read a filled
 * snapshot, choose one action by a fixed order of precedence and join the Spanish lines. Profile
 * names pass through the label function, and failure reasons and error texts through redaction,
 * before they enter a line. A failed reading travels as a probe with a reason, so the report can
 * say what was not measured instead of showing a misleading zero.
 */
#include "ZozoridOziza/DiagnosticsSnapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"

namespace ZozoridOziza {

// MARK: - Ledger states

namespace DiagnosticsLedgerStates {

// The set is built on the first call and shared afterwards, so the returned reference stays valid
// for callers and does not depend on the order in which static objects are initialized.
const std::set<std::string>& inFlight() {
  static const std::set<std::string> states{"PRE_INVOKE", "INVOKING"};
  return states;
}

const std::set<std::string>& settled() {
  static const std::set<std::string> states{"COMPLETED", "DECLINED"};
  return states;
}

const std::set<std::string>& failures() {
  static const std::set<std::string> states{"AMBIGUOUS"};
  return states;
}

}  // namespace DiagnosticsLedgerStates

namespace {

// Whole minutes of an interval in seconds, truncated toward zero and never negative.
std::int64_t wholeMinutes(double seconds) {
  // 119 s gives 1.98 and so 1 minute. Truncation, unlike rounding, reports a minute once it has
  // fully passed.
  const double minutes = std::trunc(seconds / 60.0);
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends up
  // as 0 along with negative values.
  if (!(minutes > 0)) return 0;
  // As a double the largest 64-bit integer rounds up to 2^63, which no longer fits. The test is
  // therefore >=, because converting an out-of-range double to an integer is undefined.
  if (minutes >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(minutes);
}

// Positive when `to` is later than `from`; swapping the arguments turns past dates into future
// ones.
double secondsBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// MARK: - Ledger scan

DiagnosticsLedgerScan::Summary DiagnosticsLedgerScan::summarize(const std::vector<DiagnosticsLedgerRecord>& records,
                                                                std::chrono::system_clock::time_point now) {
  using Pending = DiagnosticsProbe<std::int64_t>;
  using LastError = DiagnosticsProbe<std::optional<DiagnosticsLastError>>;
  // A partial count would look like a complete one, so whatever was counted before the stop is
  // discarded and both probes carry the same reason.
  const auto stop = [](const std::string& reason) {
    return Summary{Pending::unmeasurable(reason), LastError::unmeasurable(reason)};
  };

  std::int64_t pending = 0;
  // Points into the caller's vector, which stays unchanged for the whole call, so no record has to
  // be copied while looking for the latest.
  const DiagnosticsLedgerRecord::Decoded* latestFailure = nullptr;
  for (const auto& record : records) {
    if (const auto* unreadable = std::get_if<DiagnosticsLedgerRecord::Unreadable>(&record.value)) {
      return stop("entrada de ledger ilegible: " + unreadable->name + " (" + unreadable->origin + ")");
    }
    const auto& decoded = std::get<DiagnosticsLedgerRecord::Decoded>(record.value);
    if (DiagnosticsLedgerStates::inFlight().contains(decoded.state)) {
      ++pending;
    } else if (DiagnosticsLedgerStates::failures().contains(decoded.state)) {
      // Without a date the failure cannot be ordered against the others. This check also
      // guarantees that the dereferences of `at` below have a value.
      if (!decoded.at) return stop("fallo sin fecha legible en el ledger (" + decoded.origin + ")");
      if (!latestFailure || *decoded.at > *latestFailure->at) latestFailure = &decoded;
    } else if (!DiagnosticsLedgerStates::settled().contains(decoded.state)) {
      // A state outside the three sets might be pending or failed; ignoring it could make the
      // report claim a healthy queue, so it ends the scan.
      return stop("estado de ledger desconocido: " + decoded.state + " (" + decoded.origin + ")");
    }
  }
  if (!latestFailure) return Summary{Pending::measured(pending), LastError::measured(std::nullopt)};
  // A failure dated after `now` gives a negative interval, which wholeMinutes turns into an age of
  // 0.
  DiagnosticsLastError lastError{wholeMinutes(secondsBetween(*latestFailure->at, now)), "COMPLETED",
                                 latestFailure->state + " (" + latestFailure->origin + ")"};
  return Summary{Pending::measured(pending), LastError::measured(std::move(lastError))};
}

// MARK: - Heartbeat

DiagnosticsProbe<std::int64_t> DiagnosticsHeartbeat::age(std::chrono::system_clock::time_point newest,
                                                         std::chrono::system_clock::time_point now) {
  const double interval = secondsBetween(newest, now);
  // With the tolerance of 120 s, a heartbeat 120 s ahead still passes and reads as 0 minutes,
  // while one 121 s ahead is refused.
  if (interval < -futureToleranceSeconds) {
    return DiagnosticsProbe<std::int64_t>::unmeasurable("latido con fecha futura (reloj desincronizado)");
  }
  return DiagnosticsProbe<std::int64_t>::measured(wholeMinutes(interval));
}

// MARK: - Node probe

namespace {

// The whole file, or nothing when it cannot be opened or read (a directory, no permission, gone).
std::optional<std::string> readWhole(const std::filesystem::path& file) {
  // The non-blocking flag keeps the open from hanging if the path is a named pipe with no writer.
  // A directory can be opened this way, but the read below then fails and gives nothing.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  // 1 MiB. The check runs after each chunk, so the buffer can exceed this by at most one chunk of
  // 8192 bytes before reading stops.
  constexpr std::size_t limit = 1 << 20;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is not a failure of the file, so the same read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A ready record is a few dozen bytes; anything far larger is not one.
    if (bytes.size() > limit) break;
  }
  ::close(fd);
  return bytes;
}

// Reads an integer member without narrowing it silently. A missing key, a string, a boolean, a
// fraction or a number outside the range of Integer all give nothing, which the caller treats as
// an unreadable record.
template <class Integer>
std::optional<Integer> snapshotIntegerMember(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // Must come before the signed test: the JSON library also answers true to is_number_integer for
  // unsigned values, and one above the signed maximum would be misread there.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    // A pid of 2147483648 is one above the 32-bit maximum and is refused here, rather than
    // wrapping to a negative number.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) return std::nullopt;
    return static_cast<Integer>(value);
  }
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Integer>) {
      // A negative value cast to an unsigned type would become a huge positive one.
      if (value < 0) return std::nullopt;
      return static_cast<Integer>(value);
    } else {
      if (value < static_cast<std::int64_t>(std::numeric_limits<Integer>::min()) ||
          value > static_cast<std::int64_t>(std::numeric_limits<Integer>::max())) {
        return std::nullopt;
      }
      return static_cast<Integer>(value);
    }
  }
  return std::nullopt;
}

}  // namespace

// Separates two kinds of negative answer: unmeasurable when the record itself tells nothing, and
// measured false when a good record does not match a running process. primaryAction depends on the
// difference, since false asks the user to open the app while unmeasurable leads to the advice to
// copy the report again.
DiagnosticsProbe<bool> DiagnosticsNodeProbe::readyRecordMatchesLiveProcess(const std::filesystem::path& recordURL) {
  const auto bytes = readWhole(recordURL);
  if (!bytes) return DiagnosticsProbe<bool>::unmeasurable("sin registro ready en " + recordURL.string());
  const auto unreadable = DiagnosticsProbe<bool>::unmeasurable("registro ready ilegible o de otra versión");
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
  // falls into the next check.
  const auto record = nlohmann::json::parse(*bytes, nullptr, false);
  if (!record.is_object()) return unreadable;
  const auto version = snapshotIntegerMember<std::int64_t>(record, "version");
  const auto pid = snapshotIntegerMember<std::int32_t>(record, "pid");
  const auto seconds = snapshotIntegerMember<std::uint64_t>(record, "process_start_seconds");
  const auto microseconds = snapshotIntegerMember<std::uint64_t>(record, "process_start_microseconds");
  if (!version || !pid || !seconds || !microseconds || *version != 3) return unreadable;
  if (*pid < 2) return DiagnosticsProbe<bool>::measured(false);
  // The system can give the number of an ended process to a new one, so a live pid alone proves
  // nothing; the start time tells the two apart.
  const auto started = CorvaneProcessRunner::RunningProcessStartIdentity::startTime(*pid);
  // Negative parts are refused before the casts below, which would turn them into large unsigned
  // numbers.
  if (!started || started->seconds < 0 || started->microseconds < 0) return DiagnosticsProbe<bool>::measured(false);
  return DiagnosticsProbe<bool>::measured(static_cast<std::uint64_t>(started->seconds) == *seconds &&
                                          static_cast<std::uint64_t>(started->microseconds) == *microseconds);
}

// MARK: - Redaction

namespace {

bool isLineBreakOrControl(UChar32 c) {
  return c < 0x20 || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Line breaks (a carriage return and line feed together count once) and control characters below
// U+0020 become one space each. Each of them is a character of its own, so this is the rule for
// characters as well as for scalars.
icu::UnicodeString flattened(const icu::UnicodeString& text) {
  // "a\r\nb" becomes "a b", while two line feeds in a row become two spaces.
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    // Steps by whole code points, so a surrogate pair is copied intact instead of being split.
    const int32_t next = text.moveIndex32(i, 1);
    if (c == 0x0D && next < text.length() && text.char32At(next) == 0x0A) {
      out.append(static_cast<UChar>(0x20));
      i = text.moveIndex32(next, 1);
      continue;
    }
    if (isLineBreakOrControl(c)) out.append(static_cast<UChar>(0x20));
    else out.append(c);
    i = next;
  }
  return out;
}

void replaceAll(icu::UnicodeString& text, const char* pattern, const char* replacement) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), 0, status);
  if (U_FAILURE(status)) return;
  // The matcher refers to `text` rather than copying it, so the result is built separately and
  // assigned once matching is over.
  matcher.reset(text);
  icu::UnicodeString result = matcher.replaceAll(icu::UnicodeString::fromUTF8(replacement), status);
  if (U_FAILURE(status)) return;
  text = result;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

// The order of the steps matters. Flattening first lets the rules work on a single line. The home
// directory is replaced before the long-run rule, whose character class contains "/" and could
// otherwise swallow the path. The hexadecimal rule also precedes the long-run rule, so that its
// first 8 digits remain visible.
std::string DiagnosticsRedaction::redact(std::string_view text, std::string_view home) {
  icu::UnicodeString line = flattened(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size()))));
  if (!home.empty()) {
    line.findAndReplace(icu::UnicodeString::fromUTF8(icu::StringPiece(home.data(), int32_t(home.size()))),
                        icu::UnicodeString(static_cast<UChar>(u'~')));
  }
  // The bearer token goes first: the key rule would otherwise take the scheme word ("Bearer") as the
  // value after "Authorization:" and leave the token itself in the report.
  replaceAll(line, "(?i)(bearer\\s+)[^\\s]+", "$1«redactado»");
  // "token=abc" becomes "token=«redactado»". There is no word boundary before the key, so
  // "api_key: abc" matches too. "Authorization: Bearer abc" arrives here with its token already
  // hidden and leaves as "Authorization: «redactado» «redactado»".
  replaceAll(line, "(?i)((?:token|secret|password|key|authorization)\\s*[=:]\\s*)[^\\s]+", "$1«redactado»");
  // Matches 32 or more hexadecimal digits standing as one word. Of a 40-digit hash the first 8
  // digits and "…" remain, enough to compare two reports.
  replaceAll(line, "\\b([0-9a-fA-F]{8})[0-9a-fA-F]{24,}\\b", "$1…");
  // The two lookaheads require at least one digit and one letter in the run, so a long plain word
  // or a long number is kept. The run must reach 24 characters; the 8 digits left by the previous
  // rule are too short to match.
  replaceAll(line, "\\b(?=[A-Za-z0-9+/=._-]*[0-9])(?=[A-Za-z0-9+/=._-]*[A-Za-z])[A-Za-z0-9+/=._-]{24,}\\b",
             "«redactado»");
  return utf8(line);
}

// MARK: - Policy

namespace {

// Receives one user-perceived character. A letter followed by a combining accent has more than one
// UTF-16 unit and is rejected as a whole, so it yields one "-" and not a bare letter plus "-".
bool isLabelCharacter(const icu::UnicodeString& character) {
  if (character.length() != 1) return false;
  const UChar c = character.charAt(0);
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
         c == u'_' || c == u'-';
}

// The map is sorted by name, so among several matching profiles the first by name is chosen and
// the same snapshot gives the same action. The pointer refers into the map and lasts only as long
// as that entry.
template <class Value>
const std::pair<const std::string, DiagnosticsProbe<Value>>* firstWhere(
    const std::map<std::string, DiagnosticsProbe<Value>>& probes, const auto& holds) {
  for (const auto& entry : probes) {
    if (holds(entry.second)) return &entry;
  }
  return nullptr;
}

// Reasons can contain paths, such as the record path named by the node probe, and so must be
// redacted before display. A null reason becomes empty text.
std::string reasonText(const std::string* reason, std::string_view home) {
  return DiagnosticsRedaction::redact(reason ? *reason : std::string(), home);
}

}  // namespace

// "José Pérez" maps to "Jos--P-rez", since both accented letters and the space become "-", and
// collapses to "Jos-P-rez". Redaction runs first because the mapping would destroy the characters
// its rules look for.
std::string DiagnosticsPolicy::label(std::string_view name, std::string_view home) {
  const std::string redacted = DiagnosticsRedaction::redact(name, home);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(redacted);
  std::string mapped;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) {
    characters->setText(text);
    for (int32_t start = characters->first(), end = characters->next(); end != icu::BreakIterator::DONE;
         start = end, end = characters->next()) {
      const icu::UnicodeString character(text, start, end - start);
      mapped += isLabelCharacter(character) ? static_cast<char>(character.charAt(0)) : '-';
    }
  }
  std::string collapsed;
  for (char c : mapped) {
    if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed += c;
  }
  const auto first = collapsed.find_first_not_of('-');
  // Reached when the name is empty or holds nothing but replaced characters; the report still
  // needs a word to show.
  if (first == std::string::npos) return "perfil";
  const auto last = collapsed.find_last_not_of('-');
  // By now the text is plain ASCII, so 40 bytes are 40 characters and the cut cannot split one.
  return collapsed.substr(first, last - first + 1).substr(0, 40);
}

// An empty map counts as unmeasured: with no profile read, nothing supports calling the nodes or
// the sessions healthy.
bool DiagnosticsPolicy::hasUnmeasuredCriticalProbe(const DiagnosticsSnapshot& snapshot) {
  const auto unmeasurable = [](const auto& probe) { return !probe.isMeasured(); };
  if (!snapshot.loginItem.isMeasured()) return true;
  if (snapshot.nodeReady.empty() || firstWhere(snapshot.nodeReady, unmeasurable)) return true;
  if (snapshot.workerHeartbeatMinutes.empty() || firstWhere(snapshot.workerHeartbeatMinutes, unmeasurable)) {
    return true;
  }
  return !snapshot.pendingInvocations.isMeasured() || !snapshot.lastError.isMeasured();
}

// The checks run from most to least urgent and the first that holds decides, so their order is the
// policy. A stopped node hides a stale session, for instance, because the node has to be dealt
// with first.
std::string DiagnosticsPolicy::primaryAction(const DiagnosticsSnapshot& snapshot, std::string_view home) {
  if (!snapshot.installedInApplications) return "Instala Corvane con cmake --install en ~/.local o /usr/local y abre esa copia.";
  if (const auto* item = snapshot.loginItem.value(); item && *item == DiagnosticsLoginItem::requiresApproval) {
    return "Activa Corvane en Ajustes del Sistema → Ítems de inicio.";
  }
  // value() is null for an unmeasurable probe, so this finds just the nodes measured as not ready.
  if (const auto* node = firstWhere(snapshot.nodeReady, [](const auto& probe) {
        return probe.value() && !*probe.value();
      })) {
    return "Abre Corvane (o reinícialo) para levantar el nodo local (" + label(node->first, home) + ").";
  }
  // The limit of 10 minutes is the counterpart of the 9 in render; change both together, or a
  // session could be shown as beating while the action asks to restart it.
  if (const auto* session = firstWhere(snapshot.workerHeartbeatMinutes, [](const auto& probe) {
        return probe.value() && *probe.value() >= 10;
      })) {
    return "La sesión de " + label(session->first, home) + " no late desde hace " +
           std::to_string(*session->second.value()) + " min: reiníciala.";
  }
  if (const auto* pending = snapshot.pendingInvocations.value(); pending && *pending >= 1) {
    return "Hay " + std::to_string(*pending) + " entregas pendientes: abre la conversación del asistente para que las reciba.";
  }
  // Placed after the concrete problems, so that a known one is reported even if another reading
  // failed, but before any healthy verdict, which needs all of these probes measured.
  if (hasUnmeasuredCriticalProbe(snapshot)) {
    return "No he podido medir todo el estado: reinicia Corvane y copia el diagnóstico otra vez.";
  }
  // Two levels are tested: the pointer says that the ledger was measured, and the optional behind
  // it that a failure was found.
  if (const auto* lastError = snapshot.lastError.value(); lastError && *lastError) {
    return "Revisa el último error del informe; la operación no se reintenta sola.";
  }
  return "Todo saludable. No hay acción pendiente.";
}

// Lines come in a fixed order, with one per profile for nodes and then sessions, each sorted by
// name. An unmeasurable probe still gets its line, with the redacted reason.
std::string DiagnosticsPolicy::render(const DiagnosticsSnapshot& snapshot, std::string_view home) {
  std::vector<std::string> lines;
  lines.push_back("Corvane — diagnóstico");
  lines.push_back("Versión: " + snapshot.appVersion + " (" + snapshot.appBuild + ")");
  lines.push_back(std::string("Instalada en Aplicaciones: ") + (snapshot.installedInApplications ? "sí" : "no"));
  if (const auto* item = snapshot.loginItem.value()) {
    switch (*item) {
      case DiagnosticsLoginItem::enabled: lines.push_back("Inicio de sesión: activado"); break;
      case DiagnosticsLoginItem::disabled: lines.push_back("Inicio de sesión: desactivado"); break;
      case DiagnosticsLoginItem::requiresApproval:
        lines.push_back("Inicio de sesión: pendiente de aprobación en Ajustes del Sistema");
        break;
    }
  } else {
    lines.push_back("Inicio de sesión: no medible (" + reasonText(snapshot.loginItem.reason(), home) + ")");
  }
  for (const auto& [name, probe] : snapshot.nodeReady) {
    const std::string prefix = "Nodo local (" + label(name, home) + "): ";
    if (const auto* ready = probe.value()) lines.push_back(prefix + (*ready ? "listo" : "sin identidad verificada"));
    else lines.push_back(prefix + "no medible (" + reasonText(probe.reason(), home) + ")");
  }
  for (const auto& [name, probe] : snapshot.workerHeartbeatMinutes) {
    const std::string prefix = "Sesión " + label(name, home) + ": ";
    if (const auto* minutes = probe.value()) {
      // 9 minutes still reads as beating and 10 as silent, in step with the limit in
      // primaryAction.
      lines.push_back(prefix + (*minutes <= 9 ? "late (hace " + std::to_string(*minutes) + " min)"
                                              : "sin latido desde hace " + std::to_string(*minutes) + " min"));
    } else {
      lines.push_back(prefix + "no medible (" + reasonText(probe.reason(), home) + ")");
    }
  }
  if (const auto* pending = snapshot.pendingInvocations.value()) {
    lines.push_back("Cola: " + std::to_string(*pending) + " pendientes");
  } else {
    lines.push_back("Cola: no medible (" + reasonText(snapshot.pendingInvocations.reason(), home) + ")");
  }
  if (const auto* lastError = snapshot.lastError.value()) {
    // A measured but empty optional means that the ledger was read and holds no failure, unlike
    // the unmeasurable case below.
    if (!*lastError) {
      lines.push_back("Último error: ninguno");
    } else {
      lines.push_back("Último error: hace " + std::to_string((*lastError)->ageMinutes) +
                      " min — esperado: " + DiagnosticsRedaction::redact((*lastError)->expected, home) +
                      " · encontrado: " + DiagnosticsRedaction::redact((*lastError)->found, home));
    }
  } else {
    lines.push_back("Último error: no medible (" + reasonText(snapshot.lastError.reason(), home) + ")");
  }
  // Goes last, and comes from the same snapshot as the lines above, so the advice agrees with what
  // they show.
  lines.push_back("Acción: " + primaryAction(snapshot, home));

  std::string report;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) report += '\n';
    report += lines[i];
  }
  return report;
}

}  // namespace ZozoridOziza
