#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "DevavuzIdevadid/ModelEngine.hpp"
#include "DevavuzIdevadid/ProcessContract.hpp"

namespace DevavuzIdevadid {

// Takes a headless turn's reply into custody before the turn counts as completed; throws when it
// cannot confirm custody, CancellationError where it keeps the reply but the caller's stop cut its
// hand-over short. Empty means no custodian (no reply is expected).
using ResultCustodian = std::function<void(std::string_view reply)>;

// A preflight probe either ran (whatever its exit code) or already decided the preflight.
using ProbeOutcome = std::variant<ProcessResult, EnginePreflight>;

// Runs one preflight probe. A runner failure decides the preflight as unavailable, worded with
// `probeName` ("<probeName> timed out", "<probeName> failed") and, for an executable that is not
// the release-pinned one, with `untrustedReason`.
ProbeOutcome runPreflightProbe(ProcessRunning& processes, const ProcessRequest& request, const std::stop_token& stop,
                               const std::string& probeName, const std::string& untrustedReason);

// A headless turn either ran (whatever its exit code) or already ended indeterminate.
using TurnRun = std::variant<ProcessResult, EngineInvocationOutcome>;

// Runs the headless turn after a passed preflight. A runner failure leaves the turn indeterminate,
// worded with `cliName` where the assistant's executable vanished or changed since the preflight; a
// stop that the runner saw before it started the child leaves it not started.
TurnRun runHeadlessTurn(ProcessRunning& processes, const ProcessRequest& request, std::stop_token stop,
                        const std::string& cliName);

// Hands the reply to the custodian, if there is one. Nothing when custody is confirmed (or not
// needed); otherwise the outcome the turn ends with: its reply kept for a later hand-over, or
// indeterminate.
std::optional<EngineInvocationOutcome> custodyRefusal(const ResultCustodian& custodian, std::string_view reply);

}  // namespace DevavuzIdevadid
