#pragma once

// The stop of the tool call that a thread carries out for a caller that may leave before its answer
// (an assistant that cancelled the call, or went away). The relay client looks at it before every
// device request of the call: while the call waits its turn at the relay, and right before the
// request is sent. Once the request that makes the call's change has left the device, the call goes
// through whole, so that a stop never leaves half of it done.

#include <exception>
#include <stop_token>

namespace CorvaneRaveded {

// A relay request of a call whose caller left was not sent: neither it nor anything after it.
class CallStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "call stopped"; }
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
  // Said as the request that makes the call's change leaves the device (after the last `check`).
  static void commit();
};

}  // namespace CorvaneRaveded
