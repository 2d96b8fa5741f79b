#pragma once

// Whether a Codex thread is loaded by a Codex process, and whether a person's terminal may show it.
// Codex keeps an exclusive `flock` on "<Codex home>/thread-writer-locks/<thread id>.lock" while a
// process hosts the thread, and the kernel lists every such lock with its holder's process id in
// /proc/locks. That is the one fact about a thread that a caller's word cannot make up. It counts only
// in the Codex home that the node's own `codex app-server` uses (the node's environment): a thread of
// another home is unknown to that app server, which would refuse the input or keep it where no one
// reads it. The holder is usually Codex's shared app-server daemon, which keeps a thread loaded for a
// while after its terminal closed; the terminals themselves are the processes of Codex's interactive
// program.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RadedazAvu/CodexDaemonAsking.hpp"
#include "RadedazAvu/CodexThreadCalls.hpp"

namespace RadedazAvu::CodexThreadLock {

// The Codex home of a process with this environment (NUL-separated "NAME=value" entries, as
// /proc/<pid>/environ holds them): $CODEX_HOME when it is an absolute path, else "<home>/.codex" with
// the home by the rule Codex follows ($HOME when absolute, else the password database's).
std::optional<std::filesystem::path> codexHomeOf(std::string_view environment);
// The same for a running process; none when its environment cannot be read.
std::optional<std::filesystem::path> codexHome(std::int32_t pid);
// The Codex home of the programs this process starts (its current environment): the home of the
// node's own app server.
std::optional<std::filesystem::path> ownCodexHome();

// Whether both paths name the very same existing folder (device and inode, symbolic links followed).
bool sameFolder(const std::filesystem::path& first, const std::filesystem::path& second);

// "<home>/thread-writer-locks/<thread id>.lock"
std::filesystem::path lockFile(const std::filesystem::path& codexHome, std::string_view threadID);

// The processes that `locks` (the text of /proc/locks) lists as holding an exclusive `flock` on the
// file. The file must be a regular file (a symbolic link is not followed) with one name only: a
// second hard link lets anyone who can write a folder present a lock of another file as this one.
// Waiting requests ("->") do not count.
std::vector<std::int32_t> holders(const std::filesystem::path& file, std::string_view locks);
bool heldBy(std::int32_t pid, const std::filesystem::path& file, std::string_view locks);

// Whether the process (a caller's host) holds the writer lock of the thread in `nodeHome`, and its
// own Codex home is that very folder.
bool threadHeldBy(std::int32_t pid, std::string_view threadID, const std::filesystem::path& nodeHome);
// The same in this process's own Codex home, by /proc/locks now.
bool threadHeldBy(std::int32_t pid, std::string_view threadID);

// Whether a Codex command line (its words after the program) runs Codex's interactive program, the
// terminal UI that shows a thread to a person: no subcommand, "resume", "fork", "agents" or a prompt.
// Any word that is one of the subcommands that show no thread ("exec", "app-server", "mcp", "login",
// …) makes it another program; a prompt that is exactly such a word is taken for one, which can only
// count a terminal less.
bool interactiveArguments(const std::vector<std::string>& arguments);

// Whether the process's Codex home is `home`, the path looked up as the process sees it (through its
// own root, in its own mount namespace): the same path may name another folder there.
bool runsInHome(std::int32_t pid, const std::filesystem::path& home);

// Whether the text of /proc/<pid>/stat is a stopped process's (state "T", or "t" when a tracer
// stopped it): a terminal stopped with Ctrl-Z keeps its sockets open and shows nothing until it goes
// on. Text that is no such line is no stopped process's.
bool stoppedState(std::string_view stat);
// The same for a process now; false when it is gone.
bool stopped(std::int32_t pid);

// Whether a process is a person's Codex; none where that cannot be told: a Codex whose file was
// replaced since it started and that the node cannot vouch for (RunningCodeSignature::Carrying).
using CodexCheck = std::function<std::optional<bool>(std::int32_t)>;

// What one look at /proc found of the terminals.
struct TerminalScan {
  std::vector<std::int32_t> found;
  // Terminals of a person's Codex that are stopped (Ctrl-Z): not found, but told apart.
  std::vector<std::int32_t> stopped;
  // The look ran out of time before it had seen every process: a terminal may have been missed.
  bool ranOut = false;
  // A process that runs Codex's interactive program in the home could not be told a Codex or not.
  bool unvouched = false;

  bool complete() const { return !ranOut && !unvouched; }
  bool operator==(const TerminalScan&) const = default;
};

// How long one look at /proc may take. Every step of it is one that nothing another process does can
// hold up (no file of another process's is opened but a regular one, without blocking); a look that
// still runs out tells nothing, and the message waits for the next.
inline constexpr std::chrono::milliseconds terminalScanLimit{3000};

// The processes of this user that run Codex's interactive program in `home`, of those `isCodex` is
// true of, looked at until `deadline`. A stopped one is not found: it still holds its listening
// socket, but no one sees its screen or can answer an approval on it; the scan keeps those apart.
TerminalScan terminals(const std::filesystem::path& home, const CodexCheck& isCodex,
                       std::chrono::steady_clock::time_point deadline);

// Which terminal a thread belongs to. Each interactive Codex serves an MCP server of its own
// ("codex_tui") on a loopback port, and the daemon names it per thread: the terminal that opened the
// thread or last resumed it (one resumed while its turn waited for an approval kept the old name). A
// closed terminal's thread keeps naming its port, on which nothing listens any more; a thread shown
// by a terminal names the port that terminal holds.

// The port of a terminal's origin, "http://127.0.0.1:<port>" ("localhost" and "[::1]" too); none for
// any other text.
std::optional<std::uint16_t> loopbackPort(std::string_view origin);
// Whether the process holds a listening TCP socket on the port (in its own network namespace).
bool listensOn(std::int32_t pid, std::uint16_t port);

// The last call a thread made to the node, if any.
using CodexThreadCallLookup = std::function<std::optional<CodexThreadCall>(std::string_view threadID)>;

// When a thread was last loaded, as far as it can be read: Codex creates the thread's writer lock file
// when it loads the thread and removes it when it lets the thread go, so the file's change time is no
// earlier than the load. None when it cannot be read.
using CodexThreadLoadLookup =
    std::function<std::optional<std::chrono::system_clock::time_point>(std::string_view threadID)>;
// The change time of the thread's writer lock file in `home`; none without a regular file there.
std::optional<std::chrono::system_clock::time_point> lockTakenAt(const std::filesystem::path& home,
                                                                 std::string_view threadID);

// Which of the threads that name one terminal that terminal shows, by their calls: the one whose last
// call came after every other one's last call and after every other one was last put on that terminal
// (`/resume` puts an older thread back on it without a call). A thread is put on a terminal when it
// starts (Codex's stored start date, in whole seconds, so a call within the same second proves
// nothing) or when a terminal loads it again (`loadedAt`): a call proves nothing against a thread whose
// start is unknown, nor, where `loadedAt` is given, against one whose load cannot be read or came after
// the call. Each entry is a thread's id and what the daemon said of it; none when no call tells.
std::optional<std::string> shownByCalls(const std::vector<std::pair<std::string, CodexDaemonThreadStatus>>& naming,
                                        const CodexThreadCallLookup& lastCall,
                                        const CodexThreadLoadLookup& loadedAt = {});

// What the node sees of the thread, by what its daemon says. Nothing is seen unless a live Codex
// holds the thread's writer lock in `home`; the daemon is then asked about the thread's turn whether or
// not a terminal runs (a turn may wait for an approval that no screen shows). The thread is shown
// only where one of the home's terminals (`listens` of a terminal and a port) serves the origin the
// daemon names for it and, when other loaded threads name that same terminal too (after `/new` both
// the old thread and the new one name it), where the calls tell that it is the one on the screen
// (`shownByCalls`); when they tell none, the thread is ambiguous. A shown thread is asked whether its
// settings refuse the reply tool's call. A daemon that cannot be asked, about the thread or about any
// other loaded thread, shows nothing; one that answered about the thread and then stopped answering
// while the thread's terminal serves its origin leaves its screen unknown. A holder that cannot be
// vouched for is not asked (unseen, unanswered, codexReplaced); a look at the terminals that did not see them
// all leaves a thread no terminal found unseen. A thread that no running terminal serves while one of
// the scan's stopped terminals serves its origin is on a stopped terminal. A person's thread that names
// no terminal at all, one the daemon took up by itself after a restart, is never shown: where a running
// terminal of the home that no other loaded thread names may show it, its screen is unknown.
CodexThreadSight threadSight(const std::filesystem::path& home, std::string_view threadID, std::string_view locks,
                             const CodexCheck& isLiveCodex, const TerminalScan& terminals,
                             CodexDaemonAsking& daemon, const std::function<bool(std::int32_t, std::uint16_t)>& listens,
                             const CodexThreadCallLookup& lastCall = {}, const CodexThreadLoadLookup& loadedAt = {});
// The same in this process's own Codex home, by /proc now: a lock holder and a terminal must carry
// the Codex command-line identity and must not be one of this process's own descendants (the node's
// own app servers may load a thread for the moment of one exchange); the calls as `calls` recorded
// them, the loads as the lock files tell (`lockTakenAt`).
CodexThreadSight threadSight(std::string_view threadID, CodexDaemonAsking& daemon, const CodexThreadCalls& calls);

// Whether a live Codex of this process's own Codex home, none of this process's descendants, holds
// the thread's writer lock now: the thread is loaded (usually by the shared daemon), so a turn may
// start in it, whether or not a terminal shows it. None when no holder is such a Codex but one of
// them cannot be vouched for: the thread may be loaded.
std::optional<bool> threadLoaded(std::string_view threadID);
// The same of the holders `locks` lists, by `isLiveCodex`.
std::optional<bool> threadLoaded(const std::filesystem::path& home, std::string_view threadID, std::string_view locks,
                                 const CodexCheck& isLiveCodex);

}  // namespace RadedazAvu::CodexThreadLock
