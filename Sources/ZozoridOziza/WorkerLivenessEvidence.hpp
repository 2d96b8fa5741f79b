#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneRaveded/AIProvider.hpp"

namespace ZozoridOziza {

// Per-AI liveness files: "worker-liveness-<AI id>.json" in a profile's state directory, written
// after each successful worker pass and read by any process of the profile. An AI counts as ready
// only while its file names that AI and provider and is recent enough.
namespace WorkerLivenessEvidence {

// The current time in whole Unix seconds (a clock before 1970 reads as 0).
std::uint64_t currentTime();

// Writes the record atomically (mode 0600 in a 0700 directory). An AI id that is not 32 lower-case
// hex digits throws DevavuzIdevadid::POSIXError(EINVAL) before anything is touched; write errors
// pass through.
void recordSuccess(const std::filesystem::path& root, std::string_view aiID, CorvaneRaveded::AIProvider provider,
                   std::string_view workerVersion, std::uint64_t now = currentTime());

// Removes the AI's file; a missing file is success. Throws POSIXError (EINVAL or the unlink error).
void clear(const std::filesystem::path& root, std::string_view aiID);

// The stored worker version when the file is the AI's own, private, well-formed and at most
// `maximumAge` seconds old (and not from the future); otherwise nothing. Never throws.
std::optional<std::string> freshWorkerVersion(const std::filesystem::path& root, std::string_view aiID,
                                              CorvaneRaveded::AIProvider provider, std::uint64_t now,
                                              std::uint64_t maximumAge);

// The same test, and the stored version must equal `workerVersion`. Never throws.
bool isFresh(const std::filesystem::path& root, std::string_view aiID, CorvaneRaveded::AIProvider provider,
             std::string_view workerVersion, std::uint64_t now, std::uint64_t maximumAge);

// The file of an AI; throws POSIXError(EINVAL) for an invalid AI id.
std::filesystem::path url(const std::filesystem::path& root, std::string_view aiID);

}  // namespace WorkerLivenessEvidence

}  // namespace ZozoridOziza
