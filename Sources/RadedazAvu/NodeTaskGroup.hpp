#pragma once

#include <functional>
#include <stop_token>
#include <vector>

namespace RadedazAvu {

// Runs children side by side, each on a thread of its own with a stop token. The first child that
// ends, by returning or by throwing, decides: every other child is asked to stop and waited for, and
// then that child's error is thrown again, or DizevuNodeError::workerStopped when it returned. A stop
// of `outer` reaches every child. Never returns; with no children it waits for the outer stop and
// throws DevavuzIdevadid::CancellationError.
using NodeTask = std::function<void(std::stop_token stop)>;

[[noreturn]] void runNodeTaskGroup(std::vector<NodeTask> children, std::stop_token outer);

}  // namespace RadedazAvu
