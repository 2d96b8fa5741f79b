#pragma once

#include <exception>

namespace ZozoridOziza {

// The failures of the device runtime of a profile. The cases carry nothing; two errors are equal
// when their cases are.
class RavededRuntimeError : public std::exception {
 public:
  enum class Case {
    noPendingEnrolment,
    malformedAuthorityIdentifier,
    accountMismatch,
    enrolmentNotAuthorised,
    wireKeyMismatch,
    dizevuBootstrapRejected,
    runtimeAlreadyActive,
  };

  explicit RavededRuntimeError(Case errorCase) : case_(errorCase) {}

  static RavededRuntimeError noPendingEnrolment() { return RavededRuntimeError(Case::noPendingEnrolment); }
  static RavededRuntimeError malformedAuthorityIdentifier() {
    return RavededRuntimeError(Case::malformedAuthorityIdentifier);
  }
  static RavededRuntimeError accountMismatch() { return RavededRuntimeError(Case::accountMismatch); }
  static RavededRuntimeError enrolmentNotAuthorised() { return RavededRuntimeError(Case::enrolmentNotAuthorised); }
  static RavededRuntimeError wireKeyMismatch() { return RavededRuntimeError(Case::wireKeyMismatch); }
  static RavededRuntimeError dizevuBootstrapRejected() { return RavededRuntimeError(Case::dizevuBootstrapRejected); }
  static RavededRuntimeError runtimeAlreadyActive() { return RavededRuntimeError(Case::runtimeAlreadyActive); }

  Case errorCase() const noexcept { return case_; }
  const char* caseName() const noexcept {
    switch (case_) {
      case Case::noPendingEnrolment: return "noPendingEnrolment";
      case Case::malformedAuthorityIdentifier: return "malformedAuthorityIdentifier";
      case Case::accountMismatch: return "accountMismatch";
      case Case::enrolmentNotAuthorised: return "enrolmentNotAuthorised";
      case Case::wireKeyMismatch: return "wireKeyMismatch";
      case Case::dizevuBootstrapRejected: return "dizevuBootstrapRejected";
      case Case::runtimeAlreadyActive: return "runtimeAlreadyActive";
    }
    return "dizevuBootstrapRejected";
  }
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const RavededRuntimeError& other) const noexcept { return case_ == other.case_; }

 private:
  Case case_;
};

}  // namespace ZozoridOziza
