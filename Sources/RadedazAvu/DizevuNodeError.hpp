#pragma once

#include <exception>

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

}  // namespace RadedazAvu
