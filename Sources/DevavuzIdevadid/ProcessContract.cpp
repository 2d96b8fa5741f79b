/*
 * Checks the identity an executable must carry, renders a request as one line for logs, and builds
 * the failures a run can end with. The identity checks look at the form of the text only and touch
 * no file. The log line goes through two local helpers, one that escapes each argument and one
 * that prints the timeout. Failures come from the named factories, which share one private
 * constructor that composes the message once from the case name and its detail.
 */
#include "DevavuzIdevadid/ProcessContract.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace DevavuzIdevadid {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A text as a quoted literal with backslash escapes, the way list literals show in logs.
void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    // Plain char may be signed: without this cast a UTF-8 byte such as 0xC3 would be negative,
    // pass the test below 0x20 and be escaped as a control character.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(byte));
          out += buffer;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Shortest text that reads back as the same number; whole numbers keep a ".0".
std::string shortestDecimal(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Plain notation for zero and for magnitudes from 0.0001 to 2^54, scientific outside: 0.00001
  // prints as 1e-05 and 1e17 as 1e+17. The limits also keep fixed output far shorter than the
  // buffer.
  const bool fixed = magnitude == 0 || (magnitude >= 1e-4 && magnitude <= 0x1.0p54);
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                          fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer, error == std::errc{} ? end : buffer);
  // to_chars writes 30.0 as "30", which becomes "30.0" here; scientific text is left alone.
  if (fixed && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

bool ProcessCodeIdentity::validIdentifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ProcessCodeIdentity::validCDHash(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

bool ProcessCodeIdentity::isWellFormed() const {
  // An absent hash passes, but one that is present and empty fails, since its length is not 40.
  return validIdentifier(teamIdentifier) && validIdentifier(signingIdentifier) &&
         (!cdHash || validCDHash(*cdHash));
}

std::string ProcessRequest::description() const {
  std::string out = "ProcessRequest(argv: [";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ", ";
    appendQuoted(out, argv[i]);
  }
  out += "], timeout: ";
  out += shortestDecimal(timeout);
  out += ", standardInput: ";
  if (standardInput) {
    out += "<" + std::to_string(standardInput->size()) + " bytes on stdin>";
  } else {
    out += "none";
  }
  out += ", stdinEOF: ";
  // The presence of the marker decides, not its content: an empty marker also shows "receipt".
  out += closeStandardInputAfterOutputContains ? "receipt" : "immediate";
  out += ")";
  return out;
}

// The message is stored rather than built on demand, so that what() can return a pointer without
// allocating; the pointer lives as long as this object. interrupted("x") gives "interrupted: x",
// and process group 4242 gives "timedOutWithSurvivingProcesses: 4242".
ProcessRunnerFailure::ProcessRunnerFailure(Case failureCase, std::string text, std::int32_t processGroup)
    : case_(failureCase), text_(std::move(text)), processGroup_(processGroup) {
  what_ = caseName();
  switch (case_) {
    case Case::executableNotFound:
    case Case::interrupted:
      what_ += ": " + text_;
      break;
    case Case::timedOutWithSurvivingProcesses:
      what_ += ": " + std::to_string(processGroup_);
      break;
    // These cases carry no detail, so the message is the bare case name.
    case Case::timedOut:
    case Case::untrustedExecutable:
      break;
  }
}

ProcessRunnerFailure ProcessRunnerFailure::executableNotFound(std::string name) {
  return ProcessRunnerFailure(Case::executableNotFound, std::move(name), 0);
}

ProcessRunnerFailure ProcessRunnerFailure::timedOutWithSurvivingProcesses(std::int32_t processGroup) {
  return ProcessRunnerFailure(Case::timedOutWithSurvivingProcesses, {}, processGroup);
}

ProcessRunnerFailure ProcessRunnerFailure::interrupted(std::string reason) {
  return ProcessRunnerFailure(Case::interrupted, std::move(reason), 0);
}

ProcessRunnerFailure ProcessRunnerFailure::timedOut() { return ProcessRunnerFailure(Case::timedOut, {}, 0); }

ProcessRunnerFailure ProcessRunnerFailure::untrustedExecutable() {
  return ProcessRunnerFailure(Case::untrustedExecutable, {}, 0);
}

const char* ProcessRunnerFailure::caseName() const noexcept {
  switch (case_) {
    case Case::executableNotFound: return "executableNotFound";
    case Case::timedOutWithSurvivingProcesses: return "timedOutWithSurvivingProcesses";
    case Case::interrupted: return "interrupted";
    case Case::timedOut: return "timedOut";
    case Case::untrustedExecutable: return "untrustedExecutable";
  }
  // Reached only when the value is none of the enumerators; without a default label, compilers can
  // warn when a new case is not handled above.
  return "unknown";
}

}  // namespace DevavuzIdevadid
