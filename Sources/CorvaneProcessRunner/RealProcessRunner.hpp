#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneProcessRunner/ExecutableDigestCache.hpp"
#include "DevavuzIdevadid/ProcessContract.hpp"

namespace CorvaneProcessRunner {

// Runs each child in a process group of its own with default signal actions and an empty signal
// mask, feeds its standard input and collects both outputs through non-blocking pipes, stops the
// whole group at the time limit (SIGTERM, then SIGKILL), kills that group when this process dies
// while the run lasts (a guard process per run), and, when the request expects a code identity,
// starts exactly the file that passed the identity check. Deadlines use the steady
// clock. The run blocks the calling thread; copies of a runner share nothing.
class RealProcessRunner final : public DevavuzIdevadid::ProcessRunning {
public:
  // Each output stream is kept up to this many bytes; a child that writes more is stopped and
  // the run fails. Far above any reply an assistant gives.
  static constexpr std::size_t kDefaultOutputLimit = std::size_t{16} << 20;

  struct Configuration {
    // Where a bare program name is looked up, in order.
    std::vector<std::string> searchPath;
    // The complete environment of every child; absent passes on this process's environment.
    std::optional<std::map<std::string, std::string>> environment;
    // Length of each waiting window while stopping a child.
    double terminationGrace = 2;
    // How long the outputs are still read after the child exited.
    double drainGrace = 5;
    // Bytes kept per output stream.
    std::size_t outputLimit = kDefaultOutputLimit;
    // The digests of the executables checked before they start; never empty.
    std::shared_ptr<ExecutableDigestCache> digests = ExecutableDigestCache::shared();

    // An absent search path takes PATH ("/usr/bin:/bin" when unset), empty pieces dropped.
    Configuration(std::optional<std::vector<std::string>> searchPath,
                  std::optional<std::map<std::string, std::string>> environment, double terminationGrace,
                  double drainGrace);

    // The configuration every caller of the system uses: inherited search path and environment,
    // 2 s termination grace, 5 s drain grace.
    static Configuration standard();
    static std::vector<std::string> inheritedSearchPath();
  };

  explicit RealProcessRunner(Configuration configuration);

  DevavuzIdevadid::ProcessResult run(const DevavuzIdevadid::ProcessRequest& request,
                                     std::stop_token stop = {}) override;

  const Configuration& configuration() const noexcept { return configuration_; }

  // The absolute, symbolic-link-free path of an executable regular file, or nothing. A name that
  // contains "/" is a path (relative to the working directory); any other is looked up in order.
  static std::optional<std::filesystem::path> resolveExecutable(std::string_view name,
                                                                const std::vector<std::string>& searchPath);

  // Whether any process of the group is still alive (zombies waiting to be reaped do not count).
  static bool processGroupHasLiveMembers(std::int32_t processGroup);

private:
  Configuration configuration_;
};

}  // namespace CorvaneProcessRunner
