#pragma once

#include <exception>

namespace DevavuzIdevadid {

// Thrown by a blocking operation whose caller asked it to stop (through its std::stop_token)
// before the operation had started anything. Not a fault of the operation itself.
class CancellationError : public std::exception {
public:
  const char* caseName() const noexcept { return "cancelled"; }
  const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace DevavuzIdevadid
