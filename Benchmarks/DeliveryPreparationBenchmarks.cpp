// A delivery's preparation with a 300 MB assistant tool, as Claude Code's own executable is: the
// tool's file authenticated and pinned to its digest, then its "--version" run under that pin
// (`TrustedWorkerRuntime::establish`, before every delivery), and the identity check alone
// (`authenticatedIdentity` then `openVerified`, as a probe and a push do). Three cases each:
//   0  every check reads the file whole, as before the digest cache was shared;
//   1  the first delivery after the file changed (the cache has no digest of it yet);
//   2  a later delivery (the digest is cached).
// The tool is a "#!/bin/sh" script padded to 300 MB with a hole, so that what is measured is reading
// and hashing, not the disk.

#if __has_include("CorvaneBuildPaths.hpp")
#include "CorvaneBuildPaths.hpp"
#endif

#ifdef RADEDAZ_RPC_HELPER

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "CorvaneProcessRunner/ExecutableDigestCache.hpp"
#include "CorvaneProcessRunner/RealProcessRunner.hpp"
#include "CorvaneProcessRunner/RunningCodeSignature.hpp"
#include "RadedazAvu/TrustedWorkerRuntime.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using CorvaneProcessRunner::ExecutableDigestCache;
using CorvaneProcessRunner::RealProcessRunner;
namespace Signature = CorvaneProcessRunner::RunningCodeSignature;

constexpr off_t kToolSize = 300L * 1024 * 1024;

// A home whose ~/.local/bin/claude is the 300 MB tool, settled: its last change lies further back than
// the cache's settling time, as an installed tool's does.
struct LargeTool {
  CorvaneTesting::TemporaryDirectory home{"corvane-bench-delivery"};
  fs::path tool;

  LargeTool() {
    tool = home / ".local/bin/claude";
    fs::create_directories(tool.parent_path());
    const std::string script = "#!/bin/sh\necho '2.1.0 (Claude Code)'\nexit 0\n";
    const int fd = ::open(tool.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0 || ::write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size()) ||
        ::ftruncate(fd, kToolSize) != 0) {
      throw std::runtime_error("could not write the large tool");
    }
    ::close(fd);
    ::chmod(tool.c_str(), 0755);
    std::this_thread::sleep_for(ExecutableDigestCache::settling + std::chrono::milliseconds(100));
  }

  RadedazAvu::NodeCommandEnvironment commands() const {
    RadedazAvu::NodeCommandEnvironment environment;
    environment.home = home.path();
    environment.path = std::nullopt;
    environment.systemDirectories = {};
    return environment;
  }
};

const LargeTool& largeTool() {
  static const LargeTool tool;
  return tool;
}

enum Case { everyCheckReads = 0, firstDelivery = 1, laterDelivery = 2 };

// Makes the digest caches as the case asks, untimed; answers the runner configuration to use.
RealProcessRunner::Configuration prepare(benchmark::State& state, Case which) {
  auto configuration = RealProcessRunner::Configuration::standard();
  state.PauseTiming();
  if (which != laterDelivery) ExecutableDigestCache::shared()->clear();
  // A cache of the run's own is one the authentication's digest never reaches.
  if (which == everyCheckReads) configuration.digests = std::make_shared<ExecutableDigestCache>();
  state.ResumeTiming();
  return configuration;
}

// How often the tool was read whole, per delivery: by the shared cache and by the runs' own.
void finish(benchmark::State& state, std::size_t sharedBefore, std::size_t ownReads) {
  const std::size_t reads = ExecutableDigestCache::shared()->filesHashed() - sharedBefore + ownReads;
  state.counters["files_hashed_per_delivery"] =
      benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}

void BM_DeliveryPreparation300MBTool(benchmark::State& state) {
  const auto which = static_cast<Case>(state.range(0));
  const auto commands = largeTool().commands();
  if (which == laterDelivery) {
    RealProcessRunner warm(RealProcessRunner::Configuration::standard());
    if (!RadedazAvu::TrustedWorkerRuntime::establish(CorvaneRaveded::AIProvider::claude, warm, commands)) {
      state.SkipWithError("the tool was refused");
      return;
    }
  }
  const std::size_t hashedBefore = ExecutableDigestCache::shared()->filesHashed();
  std::size_t ownReads = 0;
  for (auto _ : state) {
    RealProcessRunner runner(prepare(state, which));
    const auto runtime = RadedazAvu::TrustedWorkerRuntime::establish(CorvaneRaveded::AIProvider::claude, runner, commands);
    if (!runtime) state.SkipWithError("the tool was refused");
    if (which == everyCheckReads) ownReads += runner.configuration().digests->filesHashed();
  }
  finish(state, hashedBefore, ownReads);
}
BENCHMARK(BM_DeliveryPreparation300MBTool)
    ->ArgName("case")
    ->Arg(everyCheckReads)
    ->Arg(firstDelivery)
    ->Arg(laterDelivery)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The identity check alone: pinning the tool to its digest, then opening it verified against the pin.
void BM_IdentityCheck300MBTool(benchmark::State& state) {
  const auto which = static_cast<Case>(state.range(0));
  const auto& tool = largeTool().tool;
  const DevavuzIdevadid::ProcessCodeIdentity claude{"Q6L2SF6YDW", "com.anthropic.claude-code", std::nullopt};
  if (which == laterDelivery && !Signature::authenticatedIdentity(tool, claude)) {
    state.SkipWithError("the tool was refused");
    return;
  }
  const std::size_t hashedBefore = ExecutableDigestCache::shared()->filesHashed();
  std::size_t ownReads = 0;
  for (auto _ : state) {
    const auto configuration = prepare(state, which);
    const auto pinned = Signature::authenticatedIdentity(tool, claude);
    if (!pinned || !Signature::openVerified(tool, *pinned, *configuration.digests)) state.SkipWithError("refused");
    if (which == everyCheckReads) ownReads += configuration.digests->filesHashed();
  }
  finish(state, hashedBefore, ownReads);
}
BENCHMARK(BM_IdentityCheck300MBTool)
    ->ArgName("case")
    ->Arg(everyCheckReads)
    ->Arg(firstDelivery)
    ->Arg(laterDelivery)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

#endif
