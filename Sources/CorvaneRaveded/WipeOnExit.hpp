#pragma once

#include <utility>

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

// Key bytes kept beyond the scope that unwrapped them: wiped when the value ends and before it takes
// other bytes, so that no copy of the key is left behind in freed memory. Moving hands the bytes on
// and leaves the source empty.
class SecretKeyBytes : public Bytes {
 public:
  SecretKeyBytes() = default;
  // Implicit: a key is taken as the unwrapping gives it.
  SecretKeyBytes(const Bytes& bytes) : Bytes(bytes) {}  // NOLINT(google-explicit-constructor)
  SecretKeyBytes(const SecretKeyBytes& other) = default;
  SecretKeyBytes(SecretKeyBytes&& other) noexcept : Bytes(std::move(static_cast<Bytes&>(other))) {}
  SecretKeyBytes& operator=(const SecretKeyBytes& other) {
    if (this != &other) {
      wipeBytes(*this);
      Bytes::operator=(other);
    }
    return *this;
  }
  SecretKeyBytes& operator=(SecretKeyBytes&& other) noexcept {
    if (this != &other) {
      wipeBytes(*this);
      Bytes::operator=(std::move(static_cast<Bytes&>(other)));
    }
    return *this;
  }
  ~SecretKeyBytes() { wipeBytes(*this); }
};

}  // namespace CorvaneRaveded::WireCrypto
