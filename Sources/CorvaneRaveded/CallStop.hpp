#pragma once

// The stop of the tool call that a thread carries out for a caller that may leave before its answer
// (an assistant that cancelled the call, or went away). The relay client looks at it before every
// device request of the call: while the call waits its turn at the relay, and right before the
// request is sent. Once the request that makes the call's change has left the device, the call goes
// through whole, so that a stop never leaves half of it done.

#include <exception>
#include <functional>
#include <stop_token>
#include <utility>

namespace CorvaneRaveded {

// A relay request of a call whose caller left was not sent: neither it nor anything after it.
class CallStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "call stopped"; }
};

// The request that makes a call's change was not built, because what had to hold before it leaves
// the device did not (`CallStop::BeforeCommit`): `cause()` is why. Its nonce was never spent.
class CommitWithheld : public std::exception {
 public:
  explicit CommitWithheld(std::exception_ptr cause) : cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }
  const char* what() const noexcept override { return "commit withheld"; }

 private:
  std::exception_ptr cause_;
};

class CallStop {
 public:
  // This thread's call stop until the scope ends; the one before comes back then.
  class Scope {
   public:
    explicit Scope(std::stop_token stop);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class CallStop;
    std::stop_token stop_;
    bool committed_ = false;
    Scope* previous_;
  };

  // The stop that may still hold this thread's call back: none outside a scope, and none once the
  // call's change has left the device.
  static std::stop_token pending();
  // Raises CallStopped when that stop is requested.
  static void check();
  // Said as the request that makes the call's change leaves the device (after the last `check`). It
  // first runs this thread's `BeforeCommit` mark, once; a mark that throws raises CommitWithheld with
  // that error, and the call is not committed.
  static void commit();

  // Learns, for the call this thread carries out while it lives, whether the request that makes the
  // call's change began to leave the device: past that point a failure cannot tell whether the change
  // was made. Witnesses nest; each one learns of the commits made while it lived.
  class Witness {
   public:
    Witness();
    ~Witness();
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;
    bool committed() const { return committed_; }

   private:
    friend class CallStop;
    bool committed_ = false;
    Witness* previous_;
  };

  // What the caller of a change keeps of it must say, before any of it leaves the device, that it is
  // leaving: the mark runs on this thread as that request is about to be built, with the turn of the
  // relay's nonce chain held, until the scope ends (the one before comes back then). Throwing keeps
  // the request from being sent.
  class BeforeCommit {
   public:
    explicit BeforeCommit(std::function<void()> mark);
    ~BeforeCommit();
    BeforeCommit(const BeforeCommit&) = delete;
    BeforeCommit& operator=(const BeforeCommit&) = delete;

   private:
    friend class CallStop;
    std::function<void()> mark_;
    BeforeCommit* previous_;
  };
};

}  // namespace CorvaneRaveded
