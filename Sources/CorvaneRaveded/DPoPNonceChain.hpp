#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded {

class DPoPNonceError : public std::exception {
 public:
  enum class Case { unavailable, malformed, alreadyAvailable };

  explicit DPoPNonceError(Case kind) : case_(kind) {}
  static DPoPNonceError unavailable() { return DPoPNonceError(Case::unavailable); }
  static DPoPNonceError malformed() { return DPoPNonceError(Case::malformed); }
  static DPoPNonceError alreadyAvailable() { return DPoPNonceError(Case::alreadyAvailable); }

  Case kind() const { return case_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return caseName(); }
  bool operator==(const DPoPNonceError& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

// What a nonce body returns: its result and the relay's replacement nonce, when the answer carried one.
template <class T>
using NonceOutcome = std::pair<T, std::optional<Bytes>>;

// The keeper of the relay's nonce chain for one client. Exactly one device-authenticated call holds
// the turn at a time; callers get the turn strictly in the order in which they asked for it (a ticket
// queue, so a late caller can never overtake one that is already waiting). The body runs on the
// caller's thread without the chain's mutex, so `seed` can run while a call is on the network.
// Waiting for the turn cannot be cancelled: a caller keeps its place until its ticket comes up.
class DPoPNonceChain {
 public:
  static constexpr std::size_t nonceLength = 32;

  // A given initial nonce is held only when it is exactly 32 bytes; any other length starts the chain
  // empty, so the first call recovers a fresh nonce instead of proving with a bad one.
  explicit DPoPNonceChain(std::optional<Bytes> initial = std::nullopt);
  DPoPNonceChain(const DPoPNonceChain&) = delete;
  DPoPNonceChain& operator=(const DPoPNonceChain&) = delete;

  // Replaces the held nonce without taking the turn; raises DPoPNonceError::malformed for a length
  // other than 32 bytes and then changes nothing.
  void seed(ByteView nonce);

  // Takes the turn, hands the held nonce to `body` (the chain holds none meanwhile) and stores the
  // body's 32-byte replacement before giving the turn back. `body` is called with `const Bytes&` and
  // returns NonceOutcome<T>. Raises DPoPNonceError::unavailable (body not run) when the chain holds no
  // nonce, DPoPNonceError::malformed for a replacement of another length, or the body's own error.
  template <class Body>
  auto withNonce(Body&& body) -> typename std::invoke_result_t<Body&, const Bytes&>::first_type {
    Turn turn(*this);
    const Bytes nonce = turn.takeNonce();
    auto outcome = std::invoke(body, nonce);
    if (outcome.second) turn.storeReplacement(*outcome.second);
    return std::move(outcome.first);
  }

  // The session refresh: runs `body` with the given nonce while holding the turn, but only when the
  // chain holds no nonce (DPoPNonceError::alreadyAvailable otherwise). A given nonce of another length
  // than 32 bytes raises DPoPNonceError::malformed before any turn is taken. A body that returns no
  // replacement leaves the chain empty.
  template <class Body>
  auto withRecoveryNonce(ByteView nonce, Body&& body)
      -> typename std::invoke_result_t<Body&, const Bytes&>::first_type {
    if (nonce.size() != nonceLength) throw DPoPNonceError::malformed();
    const Bytes given(nonce.begin(), nonce.end());
    Turn turn(*this);
    turn.requireEmpty();
    auto outcome = std::invoke(body, given);
    if (outcome.second) turn.storeReplacement(*outcome.second);
    return std::move(outcome.first);
  }

  // The turn itself; withNonce and withRecoveryNonce pair them on every path.
  void acquire();
  void release();

  // Snapshots for diagnostics and tests; the answer may be stale as soon as it is returned.
  bool isTurnTaken() const;
  std::size_t waitingCount() const;

 private:
  // Holds the turn for one call and gives it back exactly once, whatever way the call ends.
  class Turn {
   public:
    explicit Turn(DPoPNonceChain& chain) : chain_(chain) { chain_.acquire(); }
    ~Turn() { chain_.release(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    Bytes takeNonce() { return chain_.takeHeldNonce(); }
    void requireEmpty() { chain_.requireNoHeldNonce(); }
    void storeReplacement(const Bytes& replacement) { chain_.storeHeldNonce(replacement); }

   private:
    DPoPNonceChain& chain_;
  };

  Bytes takeHeldNonce();
  void requireNoHeldNonce();
  void storeHeldNonce(const Bytes& replacement);

  mutable std::mutex mutex_;
  std::condition_variable turnChanged_;
  std::optional<Bytes> nonce_;
  bool inFlight_ = false;
  std::uint64_t nextTicket_ = 0;  // handed to the next caller of acquire
  std::uint64_t nowServing_ = 0;  // the ticket whose holder may take the turn
};

}  // namespace CorvaneRaveded
