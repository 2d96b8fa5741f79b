#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace RadedazAvu {

// What Codex's app-server daemon says of one thread it hosts.
struct CodexDaemonThreadStatus {
  // The `httpOrigin` of the thread's "codex_tui" MCP server: the loopback address that the terminal
  // which opened or last resumed the thread serves. The daemon keeps it after that terminal closed.
  std::optional<std::string> terminalOrigin;
  // The thread's turn waits for a person's approval ("active" with "waitingOnApproval").
  bool waitingOnApproval = false;
  // The thread runs no turn ("idle"), or runs one ("active", waiting or not); neither for a thread
  // that is not loaded or in error.
  bool idle = false;
  bool active = false;
  // When the thread was started, as Codex stores it (whole seconds of the wall clock); none where the
  // answer gives no date.
  std::optional<std::int64_t> createdAt;
  // When the thread was last written to (a turn started or ran in it), in the same whole seconds.
  std::optional<std::int64_t> updatedAt;
  // The daemon listed the thread's tool servers and none is a terminal's ("codex_tui"). A thread a
  // terminal started, or resumed while it ran no turn, lists that terminal's server; one the daemon
  // loaded by itself (after `codex app-server daemon restart`, to take up a turn the restart cut) lists
  // none, and keeps listing none after a terminal resumed it: Codex ignores a resume's settings for a
  // thread that runs a turn, and the terminal's server is one of them.
  bool namesNoTerminal = false;
  // The thread is a person's own ("threadSource" "user"), not one the daemon runs for itself (a new
  // thread's title: "thread_title", no rollout, named by no terminal either).
  bool personsThread = false;

  bool operator==(const CodexDaemonThreadStatus&) const = default;
};

// Whether a thread's turns may call the reply tool of the "corvane" MCP server. A thread whose approval
// policy is "never" (`codex resume -a never`, `approval_policy = "never"` in config.toml) refuses
// every MCP tool call that needs an approval ("MCP tool call requires approval, but approval policy
// is never") and its turn ends; a tool whose approval mode is "approve" needs none.
struct CodexThreadApprovals {
  // The thread's "approvalPolicy" when it is one of Codex's words ("untrusted", "on-request",
  // "never"); none for a finer-grained policy.
  std::optional<std::string> approvalPolicy;
  // The reply tool's "approval_mode" in the server's configuration, or the server's
  // "default_tools_approval_mode"; none where neither is set.
  std::optional<std::string> replyApprovalMode;

  // The reply cannot leave the thread: the model's call would be refused.
  bool replyRefused() const { return approvalPolicy == "never" && replyApprovalMode != "approve"; }

  bool operator==(const CodexThreadApprovals&) const = default;
};

// What came of one request handed to the daemon over its control socket. The daemon acts on a request
// it has read whether or not its answer then reaches the node (measured: an input whose connection
// closed right after it was sent still ran as a turn), so a request that left without an answer
// coming back is `unknown`, never `notSent`.
struct CodexDaemonRequest {
  enum class Case {
    // Nothing of the request left the node: no socket or no listener on it, a connection, upgrade or
    // "initialize" not answered in time, or the caller's stop before the request was sent.
    notSent,
    // The daemon answered the request: `answer` is that answer's JSON text.
    answered,
    // The request was sent and no answer came (the deadline, the connection's end, the caller's stop):
    // the daemon may have acted on it.
    unknown,
  };

  Case kind = Case::notSent;
  std::string answer;

  bool operator==(const CodexDaemonRequest&) const = default;
};

// Asks the app-server daemon of a Codex home about a thread, through its control socket.
class CodexDaemonAsking {
 public:
  virtual ~CodexDaemonAsking() = default;

  // None when the daemon cannot be asked (no daemon, no answer in time, an answer that is no answer).
  virtual std::optional<CodexDaemonThreadStatus> threadStatus(const std::filesystem::path& codexHome,
                                                              std::string_view threadID) = 0;
  // The ids of every thread the daemon keeps loaded (every terminal's, a closed one's for a while, and
  // threads of its own such as a title's); none when it cannot be asked.
  virtual std::optional<std::vector<std::string>> loadedThreads(const std::filesystem::path& codexHome) = 0;
  // What the thread's approval settings say of its reply tool; none when the daemon cannot be asked.
  // Asking attaches to the thread for the moment of the question, which keeps a thread no terminal
  // shows loaded a while longer: it is asked only of a thread a terminal shows.
  virtual std::optional<CodexThreadApprovals> approvals(const std::filesystem::path& /*codexHome*/,
                                                        std::string_view /*threadID*/) {
    return std::nullopt;
  }
  // Hands one exchange to the daemon: `messages` are its JSON-RPC messages in order, "initialize"
  // (request 1) first and the request to answer (request 2) last. "initialize" is answered before
  // anything else is sent, so that a daemon that cannot take the request has been given none of it.
  // The request's answer is awaited until `limit` has passed since the call; reaching the daemon takes
  // at most the asker's own time for a question within that. Never throws.
  virtual CodexDaemonRequest request(const std::filesystem::path& /*codexHome*/,
                                     const std::vector<std::string>& /*messages*/,
                                     std::chrono::milliseconds /*limit*/, std::stop_token /*stop*/) {
    return {};
  }
};

// What the node sees of a person's Codex thread when it is about to give it a message.
struct CodexThreadSight {
  // A terminal shows the thread: the terminal the daemon names as the thread's own runs and holds
  // its origin, and no other loaded thread names that terminal (after `/new` both the old thread and
  // the new one name it, and only the new one is on the screen). A thread the daemon took up by itself
  // and that names no terminal (`namesNoTerminal`) is never known to be shown (`screenUnknown`).
  bool shown = false;
  // The daemon's word on the thread's turn (false where it was not asked or could not be).
  bool idle = false;
  bool active = false;
  bool waitingOnApproval = false;
  // A live Codex holds the thread, but its daemon could not be asked (stopped, or no answer in time):
  // nothing is known of the thread's turn.
  bool unanswered = false;
  // The node could not look at every process that may hold or show the thread: its look at /proc ran
  // out of time, or a Codex among them runs a file replaced since it started that cannot be vouched
  // for (`codexReplaced`). Whether a terminal shows the thread is not known: a message for it waits
  // and is looked at again, never given to the worker on it.
  bool unseen = false;
  // Of those, a Codex that cannot be vouched for: only a new start of it (and of its daemon) tells, and
  // the person is told so. When it is the one that holds the thread, its daemon is not asked either
  // (`unanswered`).
  bool codexReplaced = false;
  // The thread's terminal runs and serves its origin, but another loaded thread names that terminal
  // too (after `/new`), and no call from either since the other existed tells which of them the
  // screen shows: a message for it is held until that is known, never run where no one may see it.
  bool ambiguous = false;
  // The thread's settings refuse the reply tool's call (asked only of a thread a terminal shows): a
  // message that went in could never be answered, so it is the worker's, as for no screen.
  bool replyRefused = false;
  // No terminal shows the thread, but the one the daemon names as its own is stopped (Ctrl-Z): it shows
  // the thread again once the person brings it back (`fg`).
  bool stoppedTerminal = false;
  // The daemon took the thread up by itself after a restart and names no terminal for it, and a
  // running terminal of the home may show it: one whose own thread the new daemon has not loaded
  // (it loads another terminal's thread only at that terminal's next prompt, and a terminal's new
  // thread after `/new` only at its first). Such a terminal may show this thread or another one, and
  // nothing the daemon says tells which: the thread is not shown, so a message for it is the worker's,
  // and the person is told where the thread may be, not that no terminal shows it. So too where the
  // thread's own terminal runs and serves its origin but the daemon stopped answering before it told
  // whether another loaded thread names that terminal (a restart closes its control socket while the
  // old daemon still holds its threads).
  bool screenUnknown = false;
  // The daemon took the thread up by itself (`namesNoTerminal`), and when it was last written to. A
  // turn she starts there after the recovery proves that a screen shows it (CodexRecoveredThreads).
  bool takenUp = false;
  std::optional<std::int64_t> updatedAt;

  // A message goes into the thread only now: shown, no turn of the person's runs or waits, and its
  // reply can leave.
  bool takesInput() const { return shown && idle && !replyRefused; }

  bool operator==(const CodexThreadSight&) const = default;
};

}  // namespace RadedazAvu
