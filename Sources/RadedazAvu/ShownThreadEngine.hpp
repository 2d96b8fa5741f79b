#pragma once

#include <functional>
#include <memory>

#include "DevavuzIdevadid/ModelEngine.hpp"

namespace RadedazAvu {

// The visible Codex engine behind one last look at the person's screen. The engine choice picks the
// thread because a terminal shows it; this asks again right before the message is queued, and holds
// the message as a busy conversation's is held ("linked conversation is busy") unless the thread
// takes input now: shown, and running no turn. A message queued behind a running turn would wait in
// Codex's queue, and the daemon runs it once that turn ends, with no screen when the terminal closed
// in between; held here, it is decided again at the next attempt (queued, or the worker's).
class ShownThreadEngine final : public DevavuzIdevadid::ModelEngine {
 public:
  ShownThreadEngine(std::shared_ptr<DevavuzIdevadid::ModelEngine> engine, std::function<bool()> takesInput)
      : engine_(std::move(engine)), takesInput_(std::move(takesInput)) {}

  DevavuzIdevadid::EngineIdentity identity() const override { return engine_->identity(); }
  DevavuzIdevadid::EnginePreflight preflight(const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                             std::stop_token stop) override;
  DevavuzIdevadid::EngineInvocationOutcome invoke(const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                                  std::stop_token stop) override {
    return engine_->invoke(request, std::move(stop));
  }
  bool handsOver() const override { return engine_->handsOver(); }

 private:
  std::shared_ptr<DevavuzIdevadid::ModelEngine> engine_;
  std::function<bool()> takesInput_;
};

}  // namespace RadedazAvu
