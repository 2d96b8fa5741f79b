#pragma once

// The support report: its value model, the measurements that turn raw readings into probes, the
// redaction that keeps the home directory and anything credential-like out of it, and the policy that
// renders the Spanish plain-text report ending in exactly one next action. Apart from the node probe,
// which reads one file and the process table, everything here is a pure function of its arguments,
// and nothing throws: a reading that failed is a probe carrying a Spanish reason.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ZozoridOziza {

// A reading that either succeeded, with its value, or failed, with a Spanish reason for the report.
template <class Value>
class DiagnosticsProbe {
 public:
  enum class Case { measured, unmeasurable };

  static DiagnosticsProbe measured(Value value) { return DiagnosticsProbe(std::move(value)); }
  static DiagnosticsProbe unmeasurable(std::string reason) { return DiagnosticsProbe(Reason{std::move(reason)}); }

  Case kind() const { return state_.index() == 0 ? Case::measured : Case::unmeasurable; }
  bool isMeasured() const { return kind() == Case::measured; }
  // The measured value, or nothing for an unmeasurable probe.
  const Value* value() const { return std::get_if<Value>(&state_); }
  // The reason, or nothing for a measured probe.
  const std::string* reason() const {
    const auto* reason = std::get_if<Reason>(&state_);
    return reason ? &reason->text : nullptr;
  }

  bool operator==(const DiagnosticsProbe&) const = default;

 private:
  struct Reason {
    std::string text;
    bool operator==(const Reason&) const = default;
  };
  explicit DiagnosticsProbe(Value value) : state_(std::in_place_index<0>, std::move(value)) {}
  explicit DiagnosticsProbe(Reason reason) : state_(std::in_place_index<1>, std::move(reason)) {}

  std::variant<Value, Reason> state_;
};

enum class DiagnosticsLoginItem { enabled, disabled, requiresApproval };

struct DiagnosticsLastError {
  std::int64_t ageMinutes = 0;
  std::string expected;
  std::string found;
  bool operator==(const DiagnosticsLastError&) const = default;
};

struct DiagnosticsSnapshot {
  std::string appVersion;
  std::string appBuild;
  bool installedInApplications = false;
  DiagnosticsProbe<DiagnosticsLoginItem> loginItem = DiagnosticsProbe<DiagnosticsLoginItem>::measured(
      DiagnosticsLoginItem::disabled);
  // By profile name: whether the ready record names the live node process.
  std::map<std::string, DiagnosticsProbe<bool>> nodeReady;
  // By profile name: minutes since the newest worker heartbeat.
  std::map<std::string, DiagnosticsProbe<std::int64_t>> workerHeartbeatMinutes;
  DiagnosticsProbe<std::int64_t> pendingInvocations = DiagnosticsProbe<std::int64_t>::measured(0);
  // Measured with no value: no failure on record.
  DiagnosticsProbe<std::optional<DiagnosticsLastError>> lastError =
      DiagnosticsProbe<std::optional<DiagnosticsLastError>>::measured(std::nullopt);

  bool operator==(const DiagnosticsSnapshot&) const = default;
};

// One invocation-ledger observation of a profile (`origin`): an entry read with its state and date,
// or a file (or the ledger directory) that could not be read.
struct DiagnosticsLedgerRecord {
  using Date = std::chrono::system_clock::time_point;

  struct Decoded {
    std::string state;
    std::optional<Date> at;
    std::string origin;
    bool operator==(const Decoded&) const = default;
  };
  struct Unreadable {
    std::string name;
    std::string origin;
    bool operator==(const Unreadable&) const = default;
  };

  static DiagnosticsLedgerRecord decoded(std::string state, std::optional<Date> at, std::string origin) {
    return {Decoded{std::move(state), at, std::move(origin)}};
  }
  static DiagnosticsLedgerRecord unreadable(std::string name, std::string origin) {
    return {Unreadable{std::move(name), std::move(origin)}};
  }

  std::variant<Decoded, Unreadable> value;
  bool operator==(const DiagnosticsLedgerRecord&) const = default;
};

// The ledger states by what they mean for the report.
namespace DiagnosticsLedgerStates {
const std::set<std::string>& inFlight();  // "PRE_INVOKE", "INVOKING": pending deliveries
const std::set<std::string>& settled();   // "COMPLETED", "DECLINED": ignored
const std::set<std::string>& failures();  // "AMBIGUOUS": candidates for the last error
}  // namespace DiagnosticsLedgerStates

namespace DiagnosticsLedgerScan {

struct Summary {
  DiagnosticsProbe<std::int64_t> pending;
  DiagnosticsProbe<std::optional<DiagnosticsLastError>> lastError;
  bool operator==(const Summary&) const = default;
};

// Walks the records in the given order (profile by profile, each in file-name order): counts the
// in-flight entries and keeps the latest dated failure (the first met on equal dates). The first
// unreadable record, undated failure or unknown state stops the walk and makes both probes
// unmeasurable with its reason.
Summary summarize(const std::vector<DiagnosticsLedgerRecord>& records, std::chrono::system_clock::time_point now);

}  // namespace DiagnosticsLedgerScan

namespace DiagnosticsHeartbeat {

// A heartbeat up to this far in the future reads as 0 minutes; beyond it the clock is out of step.
inline constexpr double futureToleranceSeconds = 120.0;

// Whole minutes since the newest heartbeat (never negative), or unmeasurable when it lies more than
// 120 s in the future.
DiagnosticsProbe<std::int64_t> age(std::chrono::system_clock::time_point newest, std::chrono::system_clock::time_point now);

}  // namespace DiagnosticsHeartbeat

namespace DiagnosticsNodeProbe {

// Whether the node ready record ("node-ready.json", version 3) names a running process that started
// at the recorded second and microsecond. A missing or unreadable file, and a record that does not
// decode or is of another version, are unmeasurable; a pid below 2 or a process that is gone is false.
// Neither the socket nor the process's executable is looked at.
DiagnosticsProbe<bool> readyRecordMatchesLiveProcess(const std::filesystem::path& recordURL);

}  // namespace DiagnosticsNodeProbe

namespace DiagnosticsRedaction {

// One line safe to paste: line breaks and control characters become spaces, the home directory
// becomes "~", and credential-like values, long hexadecimal runs and long token-like runs are
// hidden ("«redactado»", or the first 8 hex digits and "…").
std::string redact(std::string_view text, std::string_view home);

}  // namespace DiagnosticsRedaction

namespace DiagnosticsPolicy {

// A safe short name for a profile: redacted, anything but ASCII letters, digits, ".", "_" and "-"
// turned into "-", runs of "-" collapsed and trimmed, at most 40 characters; "perfil" when empty.
std::string label(std::string_view name, std::string_view home);

bool hasUnmeasuredCriticalProbe(const DiagnosticsSnapshot& snapshot);

// The one next action of the report; profile labels hide `home`.
std::string primaryAction(const DiagnosticsSnapshot& snapshot, std::string_view home);
inline std::string primaryAction(const DiagnosticsSnapshot& snapshot) { return primaryAction(snapshot, ""); }

// The whole report: its lines joined by line feeds, no line feed after the last.
std::string render(const DiagnosticsSnapshot& snapshot, std::string_view home);

}  // namespace DiagnosticsPolicy

}  // namespace ZozoridOziza
