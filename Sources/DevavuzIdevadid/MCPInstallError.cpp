/*
 * Builds the errors of the install code and their texts. Each factory sets the case, fills the
 * fields that case carries and calls finish last, which composes the text from them. what() then
 * only returns the stored string, so it needs no allocation and can be noexcept. describeError
 * turns a caught exception into text for failure reports.
 */
#include "DevavuzIdevadid/MCPInstallError.hpp"

namespace DevavuzIdevadid {

MCPInstallError MCPInstallError::corruptConfiguration(std::string reason) {
  MCPInstallError error(Case::corruptConfiguration);
  error.reason_ = std::move(reason);
  // Must follow the assignments: finish copies the fields into the text, and one set later would
  // be missing from what().
  error.finish();
  return error;
}

MCPInstallError MCPInstallError::stalePlan(std::string reason) {
  MCPInstallError error(Case::stalePlan);
  error.reason_ = std::move(reason);
  error.finish();
  return error;
}

MCPInstallError MCPInstallError::foreignEntry(std::string reason) {
  MCPInstallError error(Case::foreignEntry);
  error.reason_ = std::move(reason);
  error.finish();
  return error;
}

MCPInstallError MCPInstallError::verificationFailed(std::string path, std::string detail) {
  MCPInstallError error(Case::verificationFailed);
  error.path_ = std::move(path);
  error.detail_ = std::move(detail);
  error.finish();
  return error;
}

MCPInstallError MCPInstallError::rollbackIncomplete(std::string cause, std::vector<MCPRestoreFailure> failures) {
  MCPInstallError error(Case::rollbackIncomplete);
  error.cause_ = std::move(cause);
  error.failures_ = std::move(failures);
  error.finish();
  return error;
}

MCPInstallError MCPInstallError::unprovenEntry(std::string path, std::string detail) {
  MCPInstallError error(Case::unprovenEntry);
  error.path_ = std::move(path);
  error.detail_ = std::move(detail);
  error.finish();
  return error;
}

const char* MCPInstallError::caseName() const {
  switch (kind_) {
    case Case::corruptConfiguration: return "corruptConfiguration";
    case Case::stalePlan: return "stalePlan";
    case Case::foreignEntry: return "foreignEntry";
    case Case::verificationFailed: return "verificationFailed";
    case Case::rollbackIncomplete: return "rollbackIncomplete";
    case Case::unprovenEntry: return "unprovenEntry";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

// Appends the case's fields to its name: stalePlan with reason "x changed" reads "stalePlan(x
// changed)".
void MCPInstallError::finish() {
  text_ = caseName();
  switch (kind_) {
    case Case::corruptConfiguration:
    case Case::stalePlan:
    case Case::foreignEntry:
      text_ += "(" + reason_ + ")";
      break;
    case Case::verificationFailed:
    case Case::unprovenEntry:
      text_ += "(path: " + path_ + ", detail: " + detail_ + ")";
      break;
    // Two failures give "rollbackIncomplete(cause: c, failures: [a: x, b: y])"; an empty list
    // leaves "[]".
    case Case::rollbackIncomplete: {
      text_ += "(cause: " + cause_ + ", failures: [";
      for (std::size_t i = 0; i < failures_.size(); ++i) {
        if (i > 0) text_ += ", ";
        text_ += failures_[i].path + ": " + failures_[i].detail;
      }
      text_ += "])";
      break;
    }
  }
}

// `error` must hold an exception, since rethrowing a null pointer is undefined. Rethrowing is how
// the stored exception's type becomes visible to the handlers.
std::string describeError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    // Something not derived from std::exception was thrown and has no text to offer.
    return "unknown error";
  }
}

}  // namespace DevavuzIdevadid
