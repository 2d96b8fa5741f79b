#pragma once

#include <functional>
#include <stop_token>
#include <thread>

#include "RadedazAvu/ApplicationShellServices.hpp"

namespace RadedazAvu {

// One node run on a thread of its own. Destroyed on another thread, it asks the body to stop and
// waits for it. The body's own captures may hold the last reference to the run (the supervision's
// `ended`, when no main thread is left to hand it to): destroyed on its own thread, the run lets that
// thread go on to its end instead of waiting for itself, which can never succeed.
class NodeRunThread final : public ProviderNodeLaunching::Run {
 public:
  explicit NodeRunThread(std::function<void(std::stop_token)> body);
  ~NodeRunThread() override;
  NodeRunThread(const NodeRunThread&) = delete;
  NodeRunThread& operator=(const NodeRunThread&) = delete;

  void cancel() override { thread_.request_stop(); }

 private:
  std::jthread thread_;
};

}  // namespace RadedazAvu
