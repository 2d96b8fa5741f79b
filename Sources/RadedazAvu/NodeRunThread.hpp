#pragma once

#include <functional>
#include <stop_token>

#include "RadedazAvu/ApplicationShellServices.hpp"
#include "DevavuzIdevadid/OwnedThread.hpp"

namespace RadedazAvu {

// One node run on a thread of its own. Destroyed on another thread, it asks the body to stop and
// waits for it. The body's own captures may hold the last reference to the run (the supervision's
// `ended`, when no main thread is left to hand it to): destroyed on its own thread, the run lets that
// thread go on to its end instead of waiting for itself (OwnedThread).
class NodeRunThread final : public ProviderNodeLaunching::Run {
 public:
  explicit NodeRunThread(std::function<void(std::stop_token)> body);

  void cancel() override { thread_.requestStop(); }

 private:
  DevavuzIdevadid::OwnedThread thread_;
};

}  // namespace RadedazAvu
