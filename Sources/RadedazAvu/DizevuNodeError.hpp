#pragma once

#include <exception>
#include <string>

namespace RadedazAvu {

// The profile node's own failures. The cases carry nothing; two errors are equal when their cases are.
class DizevuNodeError : public std::exception {
 public:
  enum class Case {
    // A tool result or a local message that the node cannot read.
    malformedLocalMessage,
    // A registration, profile or conversation id that this node cannot serve.
    unsupportedProvider,
    // The node's task group ended without an error, or a step a node, watcher or worker needs could
    // not be carried out.
    workerStopped,
  };

  explicit DizevuNodeError(Case errorCase) : case_(errorCase) {}

  static DizevuNodeError malformedLocalMessage() { return DizevuNodeError(Case::malformedLocalMessage); }
  static DizevuNodeError unsupportedProvider() { return DizevuNodeError(Case::unsupportedProvider); }
  static DizevuNodeError workerStopped() { return DizevuNodeError(Case::workerStopped); }

  Case errorCase() const noexcept { return case_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const DizevuNodeError& other) const noexcept { return case_ == other.case_; }

 private:
  Case case_;
};

// The qualified name of the dynamic type of a thrown error ("ZozoridOziza.RavededToolError"), as the
// node's log lines name an error: never its message, which may carry identifiers. "unknown" for a
// thrown value that is no std::exception.
std::string errorTypeName(const std::exception_ptr& error);
std::string errorTypeName(const std::exception& error);

}  // namespace RadedazAvu
