#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/CallStop.hpp"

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
// A caller whose stop is requested while it waits leaves the line (CallStopped) and sends nothing;
// the callers behind it move up.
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
  // `stop`, requested before the body runs (while the caller waits for the turn, or once it has it),
  // raises CallStopped: the body is not run and the held nonce stays.
  template <class Body>
  auto withNonce(Body&& body, std::stop_token stop = {}) -> typename std::invoke_result_t<Body&, const Bytes&>::first_type {
    Turn turn(*this, stop);
    if (stop.stop_requested()) throw CallStopped();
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

  // The turn itself; withNonce and withRecoveryNonce pair them on every path. `acquire` raises
  // CallStopped, without the turn, when `stop` is requested before the turn comes.
  void acquire(std::stop_token stop = {});
  void release();

  // Snapshots for diagnostics and tests; the answer may be stale as soon as it is returned.
  bool isTurnTaken() const;
  std::size_t waitingCount() const;

 private:
  // Holds the turn for one call and gives it back exactly once, whatever way the call ends.
  class Turn {
   public:
    explicit Turn(DPoPNonceChain& chain, std::stop_token stop = {}) : chain_(chain) { chain_.acquire(std::move(stop)); }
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
  std::condition_variable_any turnChanged_;
  std::optional<Bytes> nonce_;
  bool inFlight_ = false;
  std::uint64_t nextTicket_ = 0;          // handed to the next caller of acquire
  std::deque<std::uint64_t> waiting_;     // the tickets of the callers waiting, in arrival order
};

}  // namespace CorvaneRaveded
