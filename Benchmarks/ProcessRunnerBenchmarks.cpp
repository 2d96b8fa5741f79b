// One short run of the process runner (`/bin/true`, as an assistant's tool is probed for its version
// twice every 15 s), in this process as it is and while it holds 1 GiB of written memory, the size of
// a tray application under AddressSanitizer. Processor time is what counts (an idle application pays
// it): a start that copies this process costs more the more memory it holds; one that borrows the
// memory until its exec costs the same at any size.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "CorvaneProcessRunner/RealProcessRunner.hpp"

namespace {

using CorvaneProcessRunner::RealProcessRunner;

void BM_ProcessRunnerShortRun(benchmark::State& state) {
  const std::size_t heldBytes = static_cast<std::size_t>(state.range(0)) << 20;
  std::unique_ptr<char[]> held(heldBytes > 0 ? new char[heldBytes] : nullptr);
  if (held) std::memset(held.get(), 1, heldBytes);
  RealProcessRunner runner(RealProcessRunner::Configuration::standard());
  for (auto _ : state) {
    const auto result = runner.run({.argv = {"/bin/true"}, .timeout = 10});
    if (result.exitCode != 0) state.SkipWithError("/bin/true failed");
    // What this process writes while a run lasts is what a copy of it makes it pay again.
    if (held) std::memset(held.get(), 2, heldBytes / 64);
  }
}
BENCHMARK(BM_ProcessRunnerShortRun)->Arg(0)->Arg(1024)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(2.0);

}  // namespace
