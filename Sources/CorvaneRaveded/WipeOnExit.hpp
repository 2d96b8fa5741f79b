#pragma once

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded::WireCrypto {

// Overwrites the bytes in a way the optimiser may not drop, then leaves their size as it was.
void wipeBytes(Bytes& bytes) noexcept;

// Content keys and key-encryption keys are wiped when they go out of scope, on every path out.
class WipeOnExit {
 public:
  explicit WipeOnExit(Bytes& bytes) : bytes_(bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipeBytes(bytes_); }

 private:
  Bytes& bytes_;
};

}  // namespace CorvaneRaveded::WireCrypto
