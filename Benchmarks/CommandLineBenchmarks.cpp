// The executable's "--tool-call-stdin" with a status call against a running node (a double on the
// node socket that the proxy accepts as the node), against the executable's start-up alone (the
// session watcher without a conversation id, which exits at once). Both run as whole processes in
// one run. Goal: the tool call costs at most three times the bare start-up.

// The build's paths, when this build has the programs measured here.
#if __has_include("CorvaneBuildPaths.hpp")
#include "CorvaneBuildPaths.hpp"
#endif

#ifdef CORVANE_APPLICATION

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>

#include "TestSupport/ExecutableRun.hpp"
#include "TestSupport/LocalNodeDouble.hpp"

namespace {

namespace fs = std::filesystem;
using CorvaneTesting::LocalNodeDouble;
using CorvaneTesting::RunOptions;
using CorvaneTesting::ScratchHome;

const fs::path& application() {
  static const fs::path path = fs::canonical(CORVANE_APPLICATION);
  return path;
}

void runOnce(benchmark::State& state, const RunOptions& options) {
  const auto result = CorvaneTesting::runProgram(application(), options);
  if (result.status != 0) state.SkipWithError(("the executable failed: " + result.standardError).c_str());
}

void BM_ExecutableStartUpAlone(benchmark::State& state) {
  ScratchHome scratch;
  RunOptions options;
  options.arguments = {"--session-watcher"};
  options.environment = scratch.environment();
  for (auto _ : state) runOnce(state, options);
}
BENCHMARK(BM_ExecutableStartUpAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ToolCallStdinStatusAgainstARunningNode(benchmark::State& state) {
  ScratchHome scratch;
  LocalNodeDouble node(scratch.profile("codex") / "v1/rpc",
                       LocalNodeDouble::Holder{application(), {"--session-watcher", "--hook"}, scratch.environment()});
  RunOptions options;
  options.arguments = {"--tool-call-stdin"};
  options.environment = scratch.environment();
  options.standardInput = R"({"tool":"corvane.status.get","arguments":{"contract_version":1}})";
  for (auto _ : state) runOnce(state, options);
}
BENCHMARK(BM_ToolCallStdinStatusAgainstARunningNode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

#endif  // CORVANE_APPLICATION
