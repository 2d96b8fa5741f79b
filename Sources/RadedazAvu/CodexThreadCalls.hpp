#pragma once

// Which person's Codex threads have called the node, and when: each tool call names its caller's
// thread, so a call is something a thread did on the person's screen (or, for a turn that runs with no
// screen, something its model did). After `/new` the daemon names the same terminal for the old
// thread and the new one; a call from one of them after the other existed tells which is on it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace RadedazAvu {

struct CodexThreadCall {
  // The calls' own order in this process: a later call has a greater number.
  std::uint64_t order = 0;
  // When it came, on the wall clock: it is compared with the date Codex stores for a thread's start.
  std::chrono::system_clock::time_point at;

  bool operator==(const CodexThreadCall&) const = default;
};

class CodexThreadCalls {
 public:
  // The record of this process, which the node's authorizer writes and its inbox loops read.
  static std::shared_ptr<CodexThreadCalls> shared();

  // A root thread's call, authenticated as that thread's (its host holds the thread).
  void record(std::string_view threadID, std::chrono::system_clock::time_point at);
  std::optional<CodexThreadCall> last(std::string_view threadID) const;

  // Only recent callers matter: the oldest record goes once more threads than this have called.
  static constexpr std::size_t kept = 512;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::string, CodexThreadCall, std::less<>> calls_;
};

}  // namespace RadedazAvu
