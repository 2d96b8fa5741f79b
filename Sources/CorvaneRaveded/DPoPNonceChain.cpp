#include "CorvaneRaveded/DPoPNonceChain.hpp"

namespace CorvaneRaveded {

const char* DPoPNonceError::caseName() const noexcept {
  switch (case_) {
    case Case::unavailable: return "unavailable";
    case Case::malformed: return "malformed";
    case Case::alreadyAvailable: return "alreadyAvailable";
  }
  return "unknown";
}

DPoPNonceChain::DPoPNonceChain(std::optional<Bytes> initial) {
  if (initial && initial->size() == nonceLength) nonce_ = std::move(initial);
}

void DPoPNonceChain::seed(ByteView nonce) {
  if (nonce.size() != nonceLength) throw DPoPNonceError::malformed();
  std::lock_guard lock(mutex_);
  nonce_ = Bytes(nonce.begin(), nonce.end());
}

void DPoPNonceChain::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  turnChanged_.wait(lock, [&] { return !inFlight_ && nowServing_ == ticket; });
  inFlight_ = true;
}

void DPoPNonceChain::release() {
  {
    std::lock_guard lock(mutex_);
    inFlight_ = false;
    ++nowServing_;
  }
  // Every waiter checks its own ticket; only the next one in line goes on.
  turnChanged_.notify_all();
}

bool DPoPNonceChain::isTurnTaken() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

std::size_t DPoPNonceChain::waitingCount() const {
  std::lock_guard lock(mutex_);
  const std::uint64_t queued = nextTicket_ - nowServing_;
  return static_cast<std::size_t>(inFlight_ ? queued - 1 : queued);
}

Bytes DPoPNonceChain::takeHeldNonce() {
  std::lock_guard lock(mutex_);
  if (!nonce_) throw DPoPNonceError::unavailable();
  Bytes taken = std::move(*nonce_);
  nonce_.reset();
  return taken;
}

void DPoPNonceChain::requireNoHeldNonce() {
  std::lock_guard lock(mutex_);
  if (nonce_) throw DPoPNonceError::alreadyAvailable();
}

void DPoPNonceChain::storeHeldNonce(const Bytes& replacement) {
  if (replacement.size() != nonceLength) throw DPoPNonceError::malformed();
  std::lock_guard lock(mutex_);
  nonce_ = replacement;
}

}  // namespace CorvaneRaveded
