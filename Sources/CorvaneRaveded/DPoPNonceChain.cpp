/*
 * Hands out one turn at a time in arrival order and guards a single-use 32-byte nonce. A call
 * acquires the turn, takes the nonce, which empties the chain, stores a replacement if it got one,
 * and releases. One mutex covers the nonce, the in-flight flag and the ticket line.
 */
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

void DPoPNonceChain::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  waiting_.push_back(ticket);
  // With tickets 4 and 5 waiting, 5 sleeps even when the turn is free, until 4 leaves the line. A
  // stop that arrives when the predicate already holds still returns true, so withNonce tests the
  // stop again.
  if (!turnChanged_.wait(lock, stop, [&] { return !inFlight_ && waiting_.front() == ticket; })) {
    const bool wasFirst = waiting_.front() == ticket;
    std::erase(waiting_, ticket);
    lock.unlock();
    // The caller behind a first one that left may take a free turn now.
    if (wasFirst) turnChanged_.notify_all();
    throw CallStopped();
  }
  waiting_.pop_front();
  inFlight_ = true;
}

void DPoPNonceChain::release() {
  {
    std::lock_guard lock(mutex_);
    inFlight_ = false;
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
  return waiting_.size();
}

Bytes DPoPNonceChain::takeHeldNonce() {
  std::lock_guard lock(mutex_);
  if (!nonce_) throw DPoPNonceError::unavailable();
  Bytes taken = std::move(*nonce_);
  // After a body that throws, the chain stays empty until seed or withRecoveryNonce fills it.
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
