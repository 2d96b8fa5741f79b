/*
 * Works out which Claude clients are available and pairs each finding with a fixed matrix row in a
 * capability report. For Claude Code, the detector runs the configured version command through the
 * injected process runner and turns its output, exit code or exception into a runtime detection. A
 * client's standing is then derived on demand from that detection and its row. Since both rows
 * built here are candidates, a detected version alone gives "unknown", not "supported". The small
 * text functions convert the enumerations to the words used for them.
 */
#include "DevavuzIdevadid/ClaudeCapability.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <stdexcept>
#include <vector>

#include "DevavuzIdevadid/ClaudeCodeCLI.hpp"
#include "DevavuzIdevadid/OutsideFile.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"

namespace DevavuzIdevadid {

namespace {

// Every scalar carries a Unicode numeric type (digits of any script, fractions, numerals).
bool allNumeric(std::string_view part) {
  // An empty part is refused, which rules out "1..2", ".5" and "1." as versions.
  if (part.empty()) return false;
  std::int32_t at = 0;
  const auto length = static_cast<std::int32_t>(part.size());
  while (at < length) {
    UChar32 scalar = 0;
    // U8_NEXT moves the index past one scalar and yields a negative value for ill-formed bytes, so
    // the sign is tested before the property lookup.
    U8_NEXT(part.data(), at, length, scalar);
    if (scalar < 0 || u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) == U_NT_NONE) return false;
  }
  return true;
}

// Accepts two to four numeric parts joined by dots. "2.1.30" splits into three and passes; "7" has
// one part and "1.2.3.4.5" five, so both fail, as do "v1.2" and "1.2.3-beta" because of their
// letters.
bool isVersion(std::string_view piece) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The text after the last dot is pushed before the loop ends, so a trailing dot adds an empty
  // part and a text without dots gives one part.
  while (true) {
    const auto dot = piece.find('.', start);
    parts.push_back(piece.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2 || parts.size() > 4) return false;
  for (const auto part : parts) {
    if (!allNumeric(part)) return false;
  }
  return true;
}

}  // namespace

// The error_code overload makes a failed lookup, such as one denied by permissions, answer false
// instead of throwing.
bool RealFileSystemFacts::directoryExists(const std::filesystem::path& path) const {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// Symbolic links are followed, so a link whose target is gone counts as not existing.
bool RealFileSystemFacts::fileExists(const std::filesystem::path& path) const {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::string RealFileSystemFacts::readData(const std::filesystem::path& path) const {
  // A path that names a FIFO or a device is refused before it is opened; a file far larger than any
  // settings file is not read.
  constexpr std::size_t limit = std::size_t{16} << 20;
  auto reading = OutsideFile::read(path, limit, OutsideFile::Links::follow);
  // Each outcome other than a completed read becomes the same exception, which carries the path
  // but not the cause.
  if (reading.outcome != OutsideFile::Reading::Outcome::read) throw std::runtime_error("could not read " + path.string());
  // The explicit move avoids a copy, because a member of a local object is not moved implicitly on
  // return.
  return std::move(reading.content);
}

std::string_view rawValue(ClaudeClient client) {
  return client == ClaudeClient::claudeCode ? "Claude Code" : "Claude Desktop";
}

std::string_view rawValue(CapabilityStanding standing) {
  switch (standing) {
    case CapabilityStanding::supported: return "supported";
    case CapabilityStanding::unsupported: return "unsupported";
    case CapabilityStanding::unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators, and then gives the least committed answer.
  return "unknown";
}

// Reverses rawValue for standings. The match is exact and case-sensitive, so "Supported", the
// spelling used for a matrix row state, gives nothing.
std::optional<CapabilityStanding> capabilityStanding(std::string_view raw) {
  if (raw == "supported") return CapabilityStanding::supported;
  if (raw == "unsupported") return CapabilityStanding::unsupported;
  if (raw == "unknown") return CapabilityStanding::unknown;
  return std::nullopt;
}

std::string_view rawValue(VisualChatInjection injection) {
  return injection == VisualChatInjection::notGuaranteed ? "Not guaranteed" : "Session-dependent";
}

std::string_view rawValue(MatrixRowState state) { return state == MatrixRowState::candidate ? "Candidate" : "Supported"; }

FrozenMatrixRow FrozenMatrixRow::claudeCode() {
  return {ClaudeClient::claudeCode, "The pinned Claude Code build discovers and executes MCP interactively",
          "The same pinned binary passes the non-interactive/resumable adapter gate",
          VisualChatInjection::sessionDependent, MatrixRowState::candidate};
}

FrozenMatrixRow FrozenMatrixRow::claudeDesktop() {
  return {ClaudeClient::claudeDesktop,
          "The pinned Desktop build and supported extension/MCP mechanism pass a real tool call",
          "A separately named, pinned Claude Code runtime is installed/authenticated and passes the unattended gate",
          VisualChatInjection::notGuaranteed, MatrixRowState::candidate};
}

// Detection alone never proves support: a detected runtime counts as supported only when its row
// has been promoted from candidate. An absent runtime is unsupported whatever the row says, and an
// inconclusive probe stays unknown.
CapabilityStanding ClientCapability::standing() const {
  switch (runtime.kind) {
    case RuntimeDetection::Case::detected:
      return matrixRow.state == MatrixRowState::supported ? CapabilityStanding::supported
                                                          : CapabilityStanding::unknown;
    case RuntimeDetection::Case::unknown: return CapabilityStanding::unknown;
    case RuntimeDetection::Case::notDetected: return CapabilityStanding::unsupported;
  }
  return CapabilityStanding::unknown;
}

ClaudeCapabilityDetector::ClaudeCapabilityDetector(std::shared_ptr<ProcessRunning> processes,
                                                   std::shared_ptr<const FileSystemFacts> files,
                                                   Configuration configuration)
    : processes_(std::move(processes)), files_(std::move(files)), configuration_(std::move(configuration)) {}

// Blocks while the version command runs; the stop token is passed to that probe only.
ClaudeCapabilityReport ClaudeCapabilityDetector::detect(std::stop_token stop) const {
  auto code = detectClaudeCode(stop);
  auto desktop = detectClaudeDesktop();
  return {{ClaudeClient::claudeCode, std::move(code), FrozenMatrixRow::claudeCode()},
          {ClaudeClient::claudeDesktop, std::move(desktop), FrozenMatrixRow::claudeDesktop()}};
}

// Reports every failure as a detection value instead of throwing, so one bad probe cannot lose the
// whole report.
RuntimeDetection ClaudeCapabilityDetector::detectClaudeCode(std::stop_token stop) const {
  try {
    const auto result = processes_->run(
        {.argv = ClaudeCodeCLI::versionArguments(configuration_.claudeCommand), .timeout = configuration_.probeTimeout},
        stop);
    // The exit code is judged before the output, so a version printed by a failing command is
    // ignored.
    if (result.exitCode != 0) return RuntimeDetection::unknown("version probe exited " + std::to_string(result.exitCode));
    if (auto version = parseVersion(result.standardOutput)) return RuntimeDetection::detected(std::move(*version));
    return RuntimeDetection::unknown("version probe output not understood");
  } catch (const ProcessRunnerFailure& failure) {
    switch (failure.failureCase()) {
      // A missing executable is the only failure taken as absence. The others leave open whether
      // the tool is installed, so they become unknown with a reason.
      case ProcessRunnerFailure::Case::executableNotFound: return RuntimeDetection::notDetected();
      case ProcessRunnerFailure::Case::timedOutWithSurvivingProcesses:
        return RuntimeDetection::unknown("version probe timed out and left process group " +
                                         std::to_string(failure.processGroup()) + " running");
      case ProcessRunnerFailure::Case::interrupted:
        return RuntimeDetection::unknown("version probe interrupted: " + failure.text());
      case ProcessRunnerFailure::Case::timedOut: return RuntimeDetection::unknown("version probe timed out");
      case ProcessRunnerFailure::Case::untrustedExecutable:
        return RuntimeDetection::unknown("detected executable did not match its code identity");
    }
    // Covers a failure case that the switch does not name.
    return RuntimeDetection::unknown(std::string("version probe failed: ") + failure.what());
  } catch (const std::exception& error) {
    // Takes standard exceptions of other types; a CancellationError arriving here would read
    // "version probe failed: cancelled".
    return RuntimeDetection::unknown(std::string("version probe failed: ") + error.what());
  } catch (...) {
    return RuntimeDetection::unknown("version probe failed: unknown error");
  }
}

RuntimeDetection ClaudeCapabilityDetector::detectClaudeDesktop() const { return RuntimeDetection::notDetected(); }

// Returns the first whitespace-separated piece that is a whole version: "2.1.30 (Claude Code)"
// gives "2.1.30", and "claude 1.0.5" skips the first word. Attached punctuation, as in "(1.0.5)",
// prevents a match.
std::optional<std::string> ClaudeCapabilityDetector::parseVersion(std::string_view output) {
  for (const auto piece : splitAtWhitespace(output)) {
    if (isVersion(piece)) return std::string(piece);
  }
  return std::nullopt;
}

}  // namespace DevavuzIdevadid
