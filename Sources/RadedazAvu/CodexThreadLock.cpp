#include "RadedazAvu/CodexThreadLock.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <sstream>
#include <vector>

#include <algorithm>
#include <cstdlib>

#include "CorvaneProcessRunner/ProcFile.hpp"
#include "CorvaneProcessRunner/RunningCodeSignature.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"
#include "RadedazAvu/LocalNodeAuthorizer.hpp"
#include "RadedazAvu/VisibleEngineSupport.hpp"

namespace RadedazAvu::CodexThreadLock {

namespace {

std::optional<std::string> environmentValue(std::string_view environment, std::string_view name) {
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('\0', start);
    if (end == std::string_view::npos) end = environment.size();
    const std::string_view entry = environment.substr(start, end - start);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

template <typename Number>
bool parsedNumber(std::string_view text, Number& value, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "MAJ:MIN:INODE", the two device numbers in hexadecimal.
bool namesFile(std::string_view field, const struct stat& file) {
  const auto first = field.find(':');
  const auto second = first == std::string_view::npos ? first : field.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  unsigned int major = 0;
  unsigned int minor = 0;
  unsigned long long inode = 0;
  if (!parsedNumber(field.substr(0, first), major, 16) ||
      !parsedNumber(field.substr(first + 1, second - first - 1), minor, 16) ||
      !parsedNumber(field.substr(second + 1), inode)) {
    return false;
  }
  return major == ::major(file.st_dev) && minor == ::minor(file.st_dev) && inode == file.st_ino;
}

// By the rule Codex follows: an absolute $CODEX_HOME, else "<home>/.codex".
std::optional<std::filesystem::path> homeBy(const char* codexHomeVariable, const char* homeVariable) {
  if (codexHomeVariable != nullptr && codexHomeVariable[0] == '/') return std::filesystem::path(codexHomeVariable);
  try {
    return CorvaneRaveded::PlatformPaths::homeDirectory(homeVariable) / ".codex";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A process that carries the Codex command-line identity and is none of this process's own
// descendants: the node's own app servers load a thread for the moment of one exchange only. None for
// one that would carry it but cannot be vouched for.
std::optional<bool> isCodexOfAPerson(std::int32_t pid) {
  using CorvaneProcessRunner::RunningCodeSignature::Carrying;
  const Carrying carrying =
      CorvaneProcessRunner::RunningCodeSignature::carrying(pid, LocalNodeAuthorizer::codexCLIIdentity());
  if (carrying == Carrying::lacks) return false;
  const auto chain = VisibleEngineSupport::parentChain(pid, 64);
  if (std::find(chain.begin(), chain.end(), ::getpid()) != chain.end()) return false;
  if (carrying == Carrying::unvouched) return std::nullopt;
  return true;
}

// Where a thread that the daemon took up by itself and that names no terminal may be. After `codex
// app-server daemon restart` the new daemon loads only the threads whose turns the restart cut, and runs
// a turn that recovers each; a terminal that resumes such a thread while that turn runs leaves it naming
// no terminal (Codex ignores the settings of that resume, the terminal's own server among them). Every
// other terminal's thread is loaded again only at that terminal's next prompt, and a thread a terminal
// started since (`/new`, or a terminal opened since) only at its first. So a running terminal that no
// loaded thread names may show this thread, or its own thread that is not loaded yet: nothing tells
// which, and the thread is never counted as shown on such a guess. It is on no screen only where every
// running terminal of a whole look is named by another loaded thread.
void placeTakenUpThread(CodexThreadSight& sight, const std::filesystem::path& home, std::string_view threadID,
                        const TerminalScan& terminals, CodexDaemonAsking& daemon,
                        const std::function<bool(std::int32_t, std::uint16_t)>& listens) {
  const auto loaded = daemon.loadedThreads(home);
  // A daemon that cannot tell which terminals its threads name leaves every running one free.
  std::vector<std::uint16_t> named;
  bool listed = loaded.has_value();
  if (loaded) {
    for (const std::string& other : *loaded) {
      if (other == threadID) continue;
      const auto otherStatus = daemon.threadStatus(home, other);
      if (!otherStatus) {
        listed = false;
        break;
      }
      if (const auto port = otherStatus->terminalOrigin ? loopbackPort(*otherStatus->terminalOrigin) : std::nullopt) {
        named.push_back(*port);
      }
    }
  }
  if (!listed) named.clear();
  const auto free = [&](std::int32_t pid) {
    return std::none_of(named.begin(), named.end(), [&](std::uint16_t port) { return listens(pid, port); });
  };
  if (std::any_of(terminals.found.begin(), terminals.found.end(), free)) {
    sight.screenUnknown = true;
    return;
  }
  // A terminal the look did not see, or could not tell a Codex, may be the one. A stopped terminal
  // tells nothing: it reconnects only once it goes on, so it is free whatever it shows.
  sight.unseen = !terminals.complete();
  sight.codexReplaced = terminals.unvouched;
}

}  // namespace

std::optional<std::filesystem::path> codexHomeOf(std::string_view environment) {
  const auto codexHomeVariable = environmentValue(environment, "CODEX_HOME");
  const auto home = environmentValue(environment, "HOME");
  return homeBy(codexHomeVariable ? codexHomeVariable->c_str() : nullptr, home ? home->c_str() : nullptr);
}

std::optional<std::filesystem::path> codexHome(std::int32_t pid) {
  if (pid < 2) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  struct stat entry {};
  // An environment that cannot be read (another user's process) must not read as an empty one.
  if (::stat(path.c_str(), &entry) != 0 || entry.st_uid != ::geteuid()) return std::nullopt;
  return codexHomeOf(CorvaneProcessRunner::readProcFile(path));
}

std::optional<std::filesystem::path> ownCodexHome() {
  return homeBy(std::getenv("CODEX_HOME"), std::getenv("HOME"));
}

bool sameFolder(const std::filesystem::path& first, const std::filesystem::path& second) {
  struct stat one {};
  struct stat other {};
  return ::stat(first.c_str(), &one) == 0 && ::stat(second.c_str(), &other) == 0 && S_ISDIR(one.st_mode) &&
         S_ISDIR(other.st_mode) && one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

std::filesystem::path lockFile(const std::filesystem::path& codexHome, std::string_view threadID) {
  return codexHome / "thread-writer-locks" / (std::string(threadID) + ".lock");
}

std::vector<std::int32_t> holders(const std::filesystem::path& file, std::string_view locks) {
  std::vector<std::int32_t> found;
  struct stat entry {};
  if (::lstat(file.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode) || entry.st_nlink != 1) return found;
  std::istringstream lines{std::string(locks)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiting request has "->" after the number.
    if (words.size() < 6 || words[1] == "->") continue;
    std::int32_t holder = 0;
    if (words[1] == "FLOCK" && words[3] == "WRITE" && parsedNumber(words[4], holder) && holder >= 2 &&
        namesFile(words[5], entry)) {
      found.push_back(holder);
    }
  }
  return found;
}

bool heldBy(std::int32_t pid, const std::filesystem::path& file, std::string_view locks) {
  const auto found = holders(file, locks);
  return pid >= 2 && std::find(found.begin(), found.end(), pid) != found.end();
}

bool threadHeldBy(std::int32_t pid, std::string_view threadID, const std::filesystem::path& nodeHome) {
  const auto home = codexHome(pid);
  if (!home || !sameFolder(*home, nodeHome)) return false;
  return heldBy(pid, lockFile(nodeHome, threadID), CorvaneProcessRunner::readProcFile("/proc/locks"));
}

bool threadHeldBy(std::int32_t pid, std::string_view threadID) {
  const auto nodeHome = ownCodexHome();
  return nodeHome && threadHeldBy(pid, threadID, *nodeHome);
}

bool interactiveArguments(const std::vector<std::string>& arguments) {
  // Codex 0.171.0's subcommands, except those of the terminal UI ("resume", "fork", "agents"), and the
  // older "mcp-server".
  static constexpr std::array<std::string_view, 27> otherPrograms{
      "exec", "e", "review", "login", "logout", "mcp", "mcp-server", "plugin", "app-server",
      "remote-control", "completion", "update", "doctor", "sandbox", "debug", "apply", "a", "queue",
      "archive", "delete", "migrate-rollouts", "migrate-nfs-db", "unarchive", "cloud", "exec-server",
      "features", "help"};
  return std::none_of(arguments.begin(), arguments.end(), [](const std::string& word) {
    return std::find(otherPrograms.begin(), otherPrograms.end(), word) != otherPrograms.end();
  });
}

bool runsInHome(std::int32_t pid, const std::filesystem::path& home) {
  const auto own = codexHome(pid);
  return own && sameFolder("/proc/" + std::to_string(pid) + "/root" + own->string(), home);
}

bool stoppedState(std::string_view stat) {
  // "pid (command) S …": the command may hold blanks and parentheses, so the state follows the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size() || stat[close + 1] != ' ') return false;
  const char state = stat[close + 2];
  return (state == 'T' || state == 't') && (close + 3 == stat.size() || stat[close + 3] == ' ');
}

bool stopped(std::int32_t pid) {
  if (pid < 2) return false;
  return stoppedState(CorvaneProcessRunner::readProcFile("/proc/" + std::to_string(pid) + "/stat"));
}

TerminalScan terminals(const std::filesystem::path& home, const CodexCheck& isCodex,
                       std::chrono::steady_clock::time_point deadline) {
  TerminalScan scan;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
       entry.increment(error)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      scan.ranOut = true;
      break;
    }
    std::int32_t pid = 0;
    if (!parsedNumber(entry->path().filename().string(), pid) || pid < 2) continue;
    struct stat process {};
    if (::stat(entry->path().c_str(), &process) != 0 || process.st_uid != ::geteuid()) continue;
    const std::string commandLine = CorvaneProcessRunner::readProcFile(entry->path().string() + "/cmdline");
    std::vector<std::string> words;
    for (std::size_t start = 0; start < commandLine.size();) {
      const std::size_t stop = std::min(commandLine.find('\0', start), commandLine.size());
      words.emplace_back(commandLine, start, stop - start);
      start = stop + 1;
    }
    // An ended process (a zombie) has no command line.
    if (words.empty() || !interactiveArguments({words.begin() + 1, words.end()})) continue;
    const auto codex = isCodex(pid);
    if (codex == false || !runsInHome(pid, home)) continue;
    if (!codex) {
      scan.unvouched = true;
      continue;
    }
    (stopped(pid) ? scan.stopped : scan.found).push_back(pid);
  }
  // A listing that failed saw nothing.
  if (error) scan.ranOut = true;
  return scan;
}

std::optional<std::uint16_t> loopbackPort(std::string_view origin) {
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (origin.substr(0, host.size()) != host) continue;
    std::string_view digits = origin.substr(host.size());
    if (!digits.empty() && digits.back() == '/') digits.remove_suffix(1);
    std::uint16_t port = 0;
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return std::nullopt;
    }
    if (!parsedNumber(digits, port) || port == 0) return std::nullopt;
    return port;
  }
  return std::nullopt;
}

bool listensOn(std::int32_t pid, std::uint16_t port) {
  if (pid < 2) return false;
  const std::string process = "/proc/" + std::to_string(pid);
  // "sl local_address rem_address st … inode": the local port in hexadecimal after the colon, the state
  // 0A for a listening socket.
  std::vector<std::string> sockets;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream lines{CorvaneProcessRunner::readProcFile(process + table)};
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) words.push_back(word);
      if (words.size() < 10 || words[3] != "0A") continue;
      const auto colon = words[1].rfind(':');
      unsigned int local = 0;
      if (colon == std::string::npos || !parsedNumber(std::string_view(words[1]).substr(colon + 1), local, 16) ||
          local != port) {
        continue;
      }
      sockets.push_back("socket:[" + words[9] + "]");
    }
  }
  if (sockets.empty()) return false;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(process + "/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(entry->path(), unreadable);
    if (!unreadable && std::find(sockets.begin(), sockets.end(), target.string()) != sockets.end()) return true;
  }
  return false;
}

std::optional<std::chrono::system_clock::time_point> lockTakenAt(const std::filesystem::path& home,
                                                                 std::string_view threadID) {
  struct stat entry {};
  if (::lstat(lockFile(home, threadID).c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(entry.st_ctim.tv_sec) +
                                                                      std::chrono::nanoseconds(entry.st_ctim.tv_nsec)));
}

std::optional<std::string> shownByCalls(const std::vector<std::pair<std::string, CodexDaemonThreadStatus>>& naming,
                                        const CodexThreadCallLookup& lastCall, const CodexThreadLoadLookup& loadedAt) {
  if (!lastCall) return std::nullopt;
  for (const auto& named : naming) {
    const std::string& candidate = named.first;
    const auto call = lastCall(candidate);
    if (!call) continue;
    const bool afterEveryOther = std::all_of(naming.begin(), naming.end(), [&](const auto& other) {
      if (other.first == candidate) return true;
      // A thread with no start date may have started after the call.
      if (!other.second.createdAt) return false;
      const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(*other.second.createdAt + 1));
      if (call->at < started) return false;
      // A thread a terminal took up again (`/resume` of one Codex had let go) was put on it when it was
      // loaded: a call before that, or a load that cannot be read, tells nothing of the screen.
      if (loadedAt) {
        const auto loaded = loadedAt(other.first);
        if (!loaded || call->at <= *loaded) return false;
      }
      const auto otherCall = lastCall(other.first);
      return !otherCall || otherCall->order < call->order;
    });
    if (afterEveryOther) return candidate;
  }
  return std::nullopt;
}

CodexThreadSight threadSight(const std::filesystem::path& home, std::string_view threadID, std::string_view locks,
                             const CodexCheck& isLiveCodex, const TerminalScan& terminals,
                             CodexDaemonAsking& daemon, const std::function<bool(std::int32_t, std::uint16_t)>& listens,
                             const CodexThreadCallLookup& lastCall, const CodexThreadLoadLookup& loadedAt) {
  CodexThreadSight sight;
  const auto loaded = threadLoaded(home, threadID, locks, isLiveCodex);
  if (!loaded) {
    // A Codex that may hold it cannot be vouched for: neither its daemon's word nor a screen is taken.
    sight.unseen = sight.codexReplaced = sight.unanswered = true;
    return sight;
  }
  if (!*loaded) return sight;
  const auto status = daemon.threadStatus(home, threadID);
  if (!status) {
    sight.unanswered = true;
    return sight;
  }
  sight.idle = status->idle;
  sight.active = status->active;
  sight.waitingOnApproval = status->waitingOnApproval;
  // Only a shown thread: asking attaches to the thread, and an ambiguous one may be the old thread
  // that `/new` left, which the daemon lets go only once nothing is attached. A daemon that cannot
  // tell leaves it to what the turn shows afterwards.
  const auto askApprovals = [&] {
    if (!sight.shown) return;
    const auto approvals = daemon.approvals(home, threadID);
    sight.replyRefused = approvals && approvals->replyRefused();
  };
  const auto port = status->terminalOrigin ? loopbackPort(*status->terminalOrigin) : std::nullopt;
  if (!port) {
    if (status->namesNoTerminal && status->personsThread) {
      sight.takenUp = true;
      sight.updatedAt = status->updatedAt;
      placeTakenUpThread(sight, home, threadID, terminals, daemon, listens);
    }
    return sight;
  }
  if (std::none_of(terminals.found.begin(), terminals.found.end(),
                   [&](std::int32_t pid) { return listens(pid, *port); })) {
    sight.stoppedTerminal = std::any_of(terminals.stopped.begin(), terminals.stopped.end(),
                                        [&](std::int32_t pid) { return listens(pid, *port); });
    // A terminal the look did not see, or could not tell a Codex, may serve it.
    sight.unseen = !sight.stoppedTerminal && !terminals.complete();
    sight.codexReplaced = terminals.unvouched;
    return sight;
  }
  // Its terminal runs and serves its origin. A daemon that stops answering part way (a restart closes
  // its control socket before the old daemon lets its threads go) leaves untold whether another loaded
  // thread names that terminal too: the terminal may show this thread or that one.
  const auto others = daemon.loadedThreads(home);
  if (!others) {
    sight.screenUnknown = true;
    return sight;
  }
  std::vector<std::pair<std::string, CodexDaemonThreadStatus>> naming{{std::string(threadID), *status}};
  for (const std::string& other : *others) {
    if (other == threadID) continue;
    const auto otherStatus = daemon.threadStatus(home, other);
    if (!otherStatus) {
      sight.screenUnknown = true;
      return sight;
    }
    if (otherStatus->terminalOrigin && loopbackPort(*otherStatus->terminalOrigin) == port) {
      naming.emplace_back(other, *otherStatus);
    }
  }
  if (naming.size() == 1) {
    sight.shown = true;
  } else {
    // Another thread names the same terminal (`/new`): the calls may tell which one it shows.
    const auto shown = shownByCalls(naming, lastCall, loadedAt);
    sight.shown = shown == threadID;
    sight.ambiguous = !shown;
  }
  askApprovals();
  return sight;
}

CodexThreadSight threadSight(std::string_view threadID, CodexDaemonAsking& daemon, const CodexThreadCalls& calls) {
  const auto home = ownCodexHome();
  if (!home) return {};
  const std::string locks = CorvaneProcessRunner::readProcFile("/proc/locks");
  // The lock first: most threads a message names are no longer loaded at all.
  if (holders(lockFile(*home, threadID), locks).empty()) return {};
  const auto scan = terminals(*home, isCodexOfAPerson, std::chrono::steady_clock::now() + terminalScanLimit);
  return threadSight(*home, threadID, locks, isCodexOfAPerson, scan, daemon,
                     [](std::int32_t pid, std::uint16_t port) { return listensOn(pid, port); },
                     [&calls](std::string_view thread) { return calls.last(thread); },
                     [&home](std::string_view thread) { return lockTakenAt(*home, thread); });
}

std::optional<bool> threadLoaded(const std::filesystem::path& home, std::string_view threadID, std::string_view locks,
                                 const CodexCheck& isLiveCodex) {
  bool unvouched = false;
  for (const std::int32_t pid : holders(lockFile(home, threadID), locks)) {
    const auto codex = isLiveCodex(pid);
    if (codex == true) return true;
    unvouched = unvouched || !codex;
  }
  if (unvouched) return std::nullopt;
  return false;
}

std::optional<bool> threadLoaded(std::string_view threadID) {
  const auto home = ownCodexHome();
  if (!home) return false;
  return threadLoaded(*home, threadID, CorvaneProcessRunner::readProcFile("/proc/locks"), isCodexOfAPerson);
}

}  // namespace RadedazAvu::CodexThreadLock
