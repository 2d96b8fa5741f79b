#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "DevavuzIdevadid/InvocationLedger.hpp"

namespace RadedazAvu {

// The private folder one background turn runs in: "<state>/worker-sandboxes/<message id>-<uuid>",
// mode 0700, created before the engine is built and removed with its contents once the turn is over.
namespace WorkerSandbox {

inline constexpr std::string_view parentName = "worker-sandboxes";

// Prepares the parent (created 0700 with missing ancestors when absent; an existing one must be a
// real directory of the effective user, opened without following a link, and is narrowed to 0700)
// and creates a new sandbox in it. A message id that is not 32 lower-case hex digits throws
// DizevuNodeError::malformedLocalMessage before anything is touched; an unusable parent throws
// DizevuNodeError::workerStopped, and a linked parent's target is never changed; the creations'
// own failures throw DevavuzIdevadid::POSIXError with their error numbers.
std::filesystem::path prepare(const std::filesystem::path& stateRoot, std::string_view messageID);

// Removes the sandbox and everything in it, never following a link; failures are ignored.
void remove(const std::filesystem::path& sandbox) noexcept;

// Removes the sandboxes that turns cut off by a crash or a quit left behind: those of messages whose
// ledger entries (`entries`, every entry of the profile's ledger) have all ended (completed, parked
// or declined, or started by a process that is gone: "INVOKING" while `turnRunning` of its key says
// no), so that no turn of the message can still run in one. A sandbox of a message without an entry,
// or with one that may still run, stays; so does anything in the parent that is not a sandbox, and a
// parent that is a link. Answers the names removed; failures are ignored.
std::vector<std::string> removeEnded(const std::filesystem::path& stateRoot,
                                     const std::vector<DevavuzIdevadid::DeliveryTruthRow>& entries,
                                     const std::function<bool(std::string_view key)>& turnRunning = {}) noexcept;

}  // namespace WorkerSandbox

}  // namespace RadedazAvu
