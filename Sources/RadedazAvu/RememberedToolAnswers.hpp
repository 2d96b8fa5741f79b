#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DevavuzIdevadid/ProcessContract.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"

namespace RadedazAvu {

// The answers of an assistant's tool to `<tool> --version` and `codex login status`, kept until the
// files they come from change. Each of those runs starts Node.js, seconds on a loaded machine, and a
// message's road asked them again and again before one hand-over; their answers change only when the
// tool is replaced (its resolved file: device, inode, size, change and modification times) or, for
// the login, when Codex's credentials or configuration are written (`auth.json`, `config.toml` of its
// home). Every other run goes to the runner as it is. A run that failed (timed out, refused, did not
// start) is not kept: the next question runs the tool again.
class RememberedToolAnswers final : public DevavuzIdevadid::ProcessRunning {
 public:
  // What the answers are kept in: shared by every runner of the process, so that the node's loops and
  // the availability probe read the tool once between them.
  class Store {
   public:
    struct Kept {
      std::vector<std::string> witness;  // the files' states when the answer was read
      DevavuzIdevadid::ProcessResult answer;
    };
    std::optional<DevavuzIdevadid::ProcessResult> find(const std::string& key,
                                                       const std::vector<std::string>& witness) const;
    // Whether an answer was kept under the key before (read again, not read first).
    bool keep(const std::string& key, std::vector<std::string> witness, DevavuzIdevadid::ProcessResult answer);

   private:
    mutable std::mutex mutex_;
    std::map<std::string, Kept, std::less<>> kept_;
  };
  static std::shared_ptr<Store> sharedStore();

  // The Codex home whose credentials decide `codex login status`: the one of the programs this
  // process starts, by default.
  RememberedToolAnswers(std::shared_ptr<DevavuzIdevadid::ProcessRunning> runner,
                        std::shared_ptr<Store> store = sharedStore(),
                        std::optional<std::filesystem::path> codexHome = std::nullopt,
                        NodeDiagnosticSink diagnostics = {});

  DevavuzIdevadid::ProcessResult run(const DevavuzIdevadid::ProcessRequest& request, std::stop_token stop = {}) override;

  // Whether the request is one whose answer is kept: a version or a Codex login question of a tool
  // named by its path.
  static bool remembered(const DevavuzIdevadid::ProcessRequest& request);

 private:
  std::vector<std::string> witness(const DevavuzIdevadid::ProcessRequest& request) const;

  std::shared_ptr<DevavuzIdevadid::ProcessRunning> runner_;
  std::shared_ptr<Store> store_;
  std::optional<std::filesystem::path> codexHome_;
  NodeDiagnosticSink diagnostics_;
};

}  // namespace RadedazAvu
