#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "RadedazAvu/CodexDaemonAsking.hpp"

namespace RadedazAvu {

// Which threads the daemon took up by itself after a restart have since been proved to be on a screen.
// Such a thread keeps naming no terminal while the daemon holds it, whatever the person does in the
// terminal that shows it, so nothing the daemon says of its terminals ever places it. What does: a turn
// started in it after the daemon's own recovery turn ended. The daemon starts none by itself, and the
// node queues nothing into a thread whose screen is unknown, so that turn is hers, typed in a terminal
// that shows the thread; later messages for it go there.
//
// The recovery is taken as ended when the thread is first seen idle; its last write then is the mark.
// A later write proves the screen. A thread seen running its turn before any mark proves nothing (it may
// be the recovery). Kept in memory: a node started again marks the thread anew, and her next turn proves
// it again. A thread that names a terminal again is forgotten.
class CodexRecoveredThreads {
 public:
  struct Record {
    std::optional<std::int64_t> recoveredAt;  // the thread's last write when first seen idle
    bool proved = false;
    bool operator==(const Record&) const = default;
  };

  // What the record becomes after one look at a taken-up thread: whether it is idle and its last write.
  static Record next(const Record& previous, bool idle, std::optional<std::int64_t> updatedAt);

  // The sight with the proof applied: a taken-up thread proved to be on a screen is shown, and, as of
  // any shown thread, its settings are asked whether its reply can leave (none: it can).
  CodexThreadSight apply(std::string_view threadID, CodexThreadSight sight,
                         const std::function<std::optional<CodexThreadApprovals>()>& approvals = {});

 private:
  std::mutex mutex_;
  std::map<std::string, Record, std::less<>> records_;
};

}  // namespace RadedazAvu
