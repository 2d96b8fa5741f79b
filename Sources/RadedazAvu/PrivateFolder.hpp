#pragma once

#include <filesystem>

#include "CorvaneProcessRunner/UniqueFd.hpp"

namespace RadedazAvu {

// A folder only we can use, opened for the *at calls that place files in it. Missing folders on the
// way are made with mode 0700 (folders that exist are left as they are). The folder itself is opened
// without following a link, must be ours, and is then made 0700 through the descriptor, so a link in
// its place never has its target looked at or changed. Any check that fails is `workerStopped`; a
// folder that cannot be made passes the system's error on.
CorvaneProcessRunner::UniqueFd openPrivateFolder(const std::filesystem::path& folder);

}  // namespace RadedazAvu
