// One tool call through the proxy, the node socket, the authorizer and the node server to a trivial
// handler, against a raw Unix-socket round trip of the same bytes (connect, one request frame, one
// answer frame), both measured inside a caller process of their own. Goal: the call costs at most
// twice the raw round trip plus the authorizer's own checks, which are measured beside it, as is the
// authorizer's Codex reply check with a cold and a warm digest cache on a 300 MB command file.

// The build's paths, when this build has the programs measured here.
#if __has_include("CorvaneBuildPaths.hpp")
#include "CorvaneBuildPaths.hpp"
#endif

#ifdef RADEDAZ_RPC_HELPER

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RadedazAvu/LocalNodeAuthorizer.hpp"
#include "ZozoridOziza/MemoryConversationRouteStore.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using RadedazAvu::LocalNodeAuthorizer;
using ZozoridOziza::LocalMCPPeerRequest;
using ZozoridOziza::LocalMCPPeerRole;

const fs::path& helper() {
  static const fs::path path = fs::canonical(RADEDAZ_RPC_HELPER);
  return path;
}

// A child with its standard input and output on pipes; standard error is discarded, so that the
// node's diagnostic lines never fill a pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> pointers;
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    const int failed = ::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
    if (failed != 0) throw std::runtime_error("spawn");
  }
  ~Child() {
    ::close(input_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
  }
  std::string readLine() {
    while (true) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[512];
      const ssize_t count = ::read(output_, chunk, sizeof chunk);
      if (count <= 0) throw std::runtime_error("child ended");
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }
  void writeLine(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write");
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

std::vector<std::string> detached(std::vector<std::string> argv) {
  std::vector<std::string> command = {"/bin/sh", "-c", "exec 3<&0; \"$@\" 0<&3 3<&- &", "sh"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

fs::path writeTool(const fs::path& directory, const std::string& name) {
  fs::create_directories(directory);
  ::chmod(directory.c_str(), 0700);
  const fs::path path = directory / name;
  std::ofstream(path) << "#!/bin/sh\n\"$@\"\nexit $?\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// A private scratch folder with a fake Codex command-line tool, removed at exit.
struct Scratch {
  fs::path root;
  fs::path codex;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "rpc-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = fs::canonical(pattern);
    codex = writeTool(root / "bin", "codex");
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Scratch& scratch() {
  static Scratch value;
  return value;
}

// Runs timed calls in a caller process: each "go" gives the nanoseconds of one call.
void measureThrough(benchmark::State& state, Child& caller) {
  if (caller.readLine() != "ready") {
    state.SkipWithError("caller did not start");
    return;
  }
  for (auto _ : state) {
    caller.writeLine("go");
    const std::string line = caller.readLine();
    if (line == "error") {
      state.SkipWithError("call failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(std::stoll(line)) / 1e9);
  }
}

void BM_ToolCallThroughProxyAuthorizerAndNode(benchmark::State& state) {
  const fs::path rpc = scratch().root / "node" / "rpc";
  Child node({helper().string(), "serve", rpc.string(), "--authorizer", "node", "--profile", "codex", "--state",
              (scratch().root / "node").string(), "--codex-command", scratch().codex.string()});
  if (node.readLine() != "serving") {
    state.SkipWithError("node did not start");
    return;
  }
  Child caller(detached({scratch().codex.string(), helper().string(), "call-loop", rpc.string(), "provider",
                         "corvane.status.get"}));
  measureThrough(state, caller);
}
BENCHMARK(BM_ToolCallThroughProxyAuthorizerAndNode)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same call with an authorizer that admits everything: the cost of the RPC itself.
void BM_ToolCallThroughProxyAndNodeWithoutAuthorizer(benchmark::State& state) {
  const fs::path rpc = scratch().root / "open-node" / "rpc";
  Child node({helper().string(), "serve", rpc.string(), "--authorizer", "allow"});
  if (node.readLine() != "serving") {
    state.SkipWithError("node did not start");
    return;
  }
  Child caller({helper().string(), "call-loop", rpc.string(), "provider", "corvane.status.get"});
  measureThrough(state, caller);
}
BENCHMARK(BM_ToolCallThroughProxyAndNodeWithoutAuthorizer)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RawUnixSocketRoundTrip(benchmark::State& state) {
  const fs::path socket = scratch().root / "raw.sock";
  Child server({helper().string(), "raw-serve", socket.string()});
  if (server.readLine() != "serving") {
    state.SkipWithError("raw server did not start");
    return;
  }
  Child caller({helper().string(), "raw-loop", socket.string()});
  measureThrough(state, caller);
}
BENCHMARK(BM_RawUnixSocketRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The authorizer in this process, asked about a helper that the fake Codex tool started.
struct AuthorizerFixture {
  std::unique_ptr<Child> tree;
  std::int32_t peer = 0;
  std::shared_ptr<RadedazAvu::ExecutableDigestCache> digests = std::make_shared<RadedazAvu::ExecutableDigestCache>();
  std::unique_ptr<LocalNodeAuthorizer> authorizer;

  explicit AuthorizerFixture(const fs::path& codexCommand) {
    tree = std::make_unique<Child>(detached({scratch().codex.string(), helper().string(), "hold"}));
    std::istringstream line(tree->readLine());
    std::string word;
    line >> word >> peer;
    LocalNodeAuthorizer::Environment environment;
    environment.executablePath = helper();
    environment.authorityPID = std::numeric_limits<std::int32_t>::max();
    environment.diagnostics = [](std::string_view) {};
    environment.digests = digests;
    environment.codexReplyContext = [](DevavuzIdevadid::ProcessRunning&, const std::string&,
                                       const DevavuzIdevadid::ProcessCodeIdentity&, const std::string&, double) {
      return std::optional<std::string>("11111111-2222-4333-8444-555555555555");
    };
    LocalNodeAuthorizer::Profile profile{"codex", scratch().root / "v1",
                                         std::make_shared<ZozoridOziza::MemoryConversationRouteStore>()};
    authorizer = std::make_unique<LocalNodeAuthorizer>(profile, codexCommand.string(), "claude", environment);
  }
};

void BM_AuthorizerConnectionAndStatusCall(benchmark::State& state) {
  AuthorizerFixture fixture(scratch().codex);
  for (auto _ : state) {
    const bool accepted = fixture.authorizer->acceptConnection(fixture.peer);
    const auto grant = fixture.authorizer->authorize(
        LocalMCPPeerRequest{fixture.peer, LocalMCPPeerRole::provider, std::nullopt, "corvane.status.get", {}});
    if (!accepted || !grant) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_AuthorizerConnectionAndStatusCall)->Unit(benchmark::kMicrosecond);

// A 300 MB Codex command (sparse: the cost measured is reading and hashing, not the disk).
const fs::path& largeCodexCommand() {
  static const fs::path path = [] {
    const fs::path directory = scratch().root / "large";
    fs::create_directories(directory);
    ::chmod(directory.c_str(), 0700);
    const fs::path file = directory / "codex";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0 || ::ftruncate(fd, 300L * 1024 * 1024) != 0) throw std::runtime_error("large file");
    ::close(fd);
    ::chmod(file.c_str(), 0755);
    // An installed tool changed long ago; a cache keeps no digest of a file changed moments ago.
    std::this_thread::sleep_for(RadedazAvu::ExecutableDigestCache::settling + std::chrono::milliseconds(100));
    return file;
  }();
  return path;
}

void replyCheck(benchmark::State& state, bool warm) {
  AuthorizerFixture fixture(largeCodexCommand());
  const LocalMCPPeerRequest reply{fixture.peer, LocalMCPPeerRole::provider, std::nullopt, "corvane.message.reply", {}};
  if (warm && !fixture.authorizer->authorize(reply)) state.SkipWithError("refused");
  for (auto _ : state) {
    if (!warm) fixture.digests->clear();
    if (!fixture.authorizer->authorize(reply)) state.SkipWithError("refused");
  }
  state.counters["files_hashed"] = static_cast<double>(fixture.digests->filesHashed());
}

void BM_AuthorizerCodexReply300MBColdDigestCache(benchmark::State& state) { replyCheck(state, false); }
BENCHMARK(BM_AuthorizerCodexReply300MBColdDigestCache)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AuthorizerCodexReply300MBWarmDigestCache(benchmark::State& state) { replyCheck(state, true); }
BENCHMARK(BM_AuthorizerCodexReply300MBWarmDigestCache)->Unit(benchmark::kMicrosecond);

}  // namespace

#endif
