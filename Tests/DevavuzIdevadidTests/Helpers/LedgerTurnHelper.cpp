// Runs one background turn for one event against a ledger directory, with an engine that records
// each invocation in a shared log file. Used by the tests as a separate process:
//
//   devavuz-ledger-turn-helper <root> <mode> <payload-hash> <event-id> <log-file> [<go-file>]
//
// mode "hang": the engine's invoke logs itself and then blocks forever (the test kills the process).
// mode "race": waits until <go-file> exists, then delivers; the engine widens the window between the
//              state read and the start, logs its invocation and completes. Prints the disposition.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "DevavuzIdevadid/BackgroundSession.hpp"

using namespace DevavuzIdevadid;

namespace {

void appendLine(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) std::exit(3);
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(3);
  ::fsync(fd);
  ::close(fd);
}

class LoggingEngine : public ModelEngine {
 public:
  LoggingEngine(std::string mode, std::string log) : mode_(std::move(mode)), log_(std::move(log)) {}

  EngineIdentity identity() const override { return {"codex-dizevu-worker", "1"}; }

  EnginePreflight preflight(const BackgroundInvocationRequest&, std::stop_token) override {
    if (mode_ == "race") std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return EnginePreflight::ready();
  }

  EngineInvocationOutcome invoke(const BackgroundInvocationRequest& request, std::stop_token) override {
    appendLine(log_, "invoke " + std::to_string(::getpid()) + " " + request.invocationKey);
    if (mode_ == "hang") {
      for (;;) ::pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return EngineInvocationOutcome::completed(EngineResult("reply"));
  }

 private:
  std::string mode_;
  std::string log_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: devavuz-ledger-turn-helper <root> <mode> <payload-hash> <event-id> <log-file> [<go-file>]\n";
    return 2;
  }
  const std::string root = argv[1], mode = argv[2], hash = argv[3], eventID = argv[4], log = argv[5];
  if (argc > 6) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(argv[6])) {
      if (std::chrono::steady_clock::now() > deadline) return 4;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  auto ledger = std::make_shared<InvocationLedger>(root);
  auto engine = std::make_shared<LoggingEngine>(mode, log);
  BackgroundSessionRunner runner(ledger, engine, {"session-1", "ai-1", "device-1"}, 600, {"codex-dizevu-worker"},
                                 nullptr, [](std::string_view) { return true; });
  const DeliveryOutcome outcome = runner.deliver({eventID, hash, "dizevu-1"}, "prompt");
  std::cout << outcome.disposition.caseName() << "|" << outcome.disposition.payload << std::endl;
  return 0;
}
