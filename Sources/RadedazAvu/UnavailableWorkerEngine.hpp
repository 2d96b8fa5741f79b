#pragma once

#include <string>

#include "DevavuzIdevadid/ModelEngine.hpp"

namespace RadedazAvu {

// Stands in for an assistant's command-line tool that failed the trust checks: every preflight is
// `unavailable` with the stored reason, so the turn runner never reaches `invoke` (which would answer
// `indeterminate` with the same reason, and never throws).
class UnavailableWorkerEngine final : public DevavuzIdevadid::ModelEngine {
 public:
  static constexpr std::string_view untrustedReason = "the installed provider could not be authenticated";

  UnavailableWorkerEngine(DevavuzIdevadid::EngineIdentity identity, std::string reason)
      : identity_(std::move(identity)), reason_(std::move(reason)) {}

  DevavuzIdevadid::EngineIdentity identity() const override { return identity_; }
  const std::string& reason() const { return reason_; }

  DevavuzIdevadid::EnginePreflight preflight(const DevavuzIdevadid::BackgroundInvocationRequest&,
                                             std::stop_token) override {
    return DevavuzIdevadid::EnginePreflight::unavailable(reason_);
  }
  DevavuzIdevadid::EngineInvocationOutcome invoke(const DevavuzIdevadid::BackgroundInvocationRequest&,
                                                  std::stop_token) override {
    return DevavuzIdevadid::EngineInvocationOutcome::indeterminate(reason_);
  }

 private:
  DevavuzIdevadid::EngineIdentity identity_;
  std::string reason_;
};

}  // namespace RadedazAvu
