#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "DevavuzIdevadid/Cancellation.hpp"

namespace DevavuzIdevadid {

// The code identity an executable must carry. On Linux the team and signing identifiers name a
// tool profile recognised by path, and `cdHash` pins the exact file (first 20 bytes of its
// SHA-256, 40 hex digits).
struct ProcessCodeIdentity {
  std::string teamIdentifier;
  std::string signingIdentifier;
  std::optional<std::string> cdHash;

  // Both identifiers non-empty ASCII letters, digits, "-", "." or "_"; the hash, when present,
  // exactly 40 hexadecimal digits of either case.
  bool isWellFormed() const;
  static bool validIdentifier(std::string_view text);
  static bool validCDHash(std::string_view text);

  bool operator==(const ProcessCodeIdentity&) const = default;
};

// One run of one program.
struct ProcessRequest {
  // Element 0 is a bare name looked up on the runner's search path, or a path (contains "/").
  std::vector<std::string> argv;
  // Seconds the running child may take.
  double timeout = 0;
  // Written to the child's standard input; absent writes nothing.
  std::optional<std::string> standardInput;
  // Absent: standard input closes once every byte is written. Present: it stays open until the
  // child's standard output contains these bytes (an empty marker never closes it).
  std::optional<std::string> closeStandardInputAfterOutputContains;
  // Present: the child runs only when its executable carries this identity.
  std::optional<ProcessCodeIdentity> expectedCodeIdentity;

  // Log text; never shows the standard input, the marker or the identity.
  std::string description() const;

  bool operator==(const ProcessRequest&) const = default;
};

// The outcome of a run whose child exited by itself before its timeout.
struct ProcessResult {
  std::int32_t exitCode = 0;
  std::string standardOutput;  // UTF-8, invalid sequences replaced by U+FFFD
  std::string standardError;   // likewise
  bool standardOutputIsValidUTF8 = true;

  bool operator==(const ProcessResult&) const = default;
};

class ProcessRunnerFailure : public std::exception {
public:
  enum class Case { executableNotFound, timedOutWithSurvivingProcesses, interrupted, timedOut, untrustedExecutable };

  static ProcessRunnerFailure executableNotFound(std::string name);
  static ProcessRunnerFailure timedOutWithSurvivingProcesses(std::int32_t processGroup);
  static ProcessRunnerFailure interrupted(std::string reason);
  static ProcessRunnerFailure timedOut();
  static ProcessRunnerFailure untrustedExecutable();

  Case failureCase() const noexcept { return case_; }
  // executableNotFound: argv[0] as given; interrupted: the English reason; otherwise empty.
  const std::string& text() const noexcept { return text_; }
  // timedOutWithSurvivingProcesses: the child's process id, which is also its group id.
  std::int32_t processGroup() const noexcept { return processGroup_; }

  const char* caseName() const noexcept;
  const char* what() const noexcept override { return what_.c_str(); }

  bool operator==(const ProcessRunnerFailure& other) const {
    return case_ == other.case_ && text_ == other.text_ && processGroup_ == other.processGroup_;
  }

private:
  ProcessRunnerFailure(Case failureCase, std::string text, std::int32_t processGroup);

  Case case_;
  std::string text_;
  std::int32_t processGroup_ = 0;
  std::string what_;
};

// Runs one request and blocks the calling thread until the run is over. Throws
// ProcessRunnerFailure for every outcome of the run itself, and CancellationError when `stop` was
// already requested before the child started. Safe to call from many threads at once.
class ProcessRunning {
public:
  virtual ~ProcessRunning() = default;
  virtual ProcessResult run(const ProcessRequest& request, std::stop_token stop = {}) = 0;
};

}  // namespace DevavuzIdevadid
