// The watcher of one test process: when the test process ends, however it ends (its return, a
// signal it did not catch, SIGKILL at ctest's time limit), it ends what the test started and
// removes the test's folders. Started by CorvaneTesting::sweepWhenThisProcessEnds, never by hand.
//
// Standard input carries what to sweep, one line each, for as long as the test runs:
//   folder remove PATH    every process whose environment names PATH (or a path inside it) is ended,
//                         then PATH is removed;
//   folder keep PATH      the same, but PATH stays (the test command reads it and removes it);
//   process PID START     the process PID that started at START (clock ticks after boot) is ended;
//   group PID START       the same, and every process in the process group that it leads, which
//                         keeps what it started (with a cleared environment, after its own end).
// A process whose parent is ended is ended too, so that what a program starts with a cleared
// environment goes with it.
//
// It starts as the test's child, waits on the test process itself, and leaves at once: the test
// goes on once the watcher runs. The watcher is no descendant of the test, so that ctest's kill of
// the test's process tree at its time limit does not reach it, and it has a session of its own, so
// that a Ctrl-C or a signal to the test's process group does not either.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/ProcessTable.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace {

using namespace CorvaneTesting;
using Clock = std::chrono::steady_clock;

struct Folder {
  std::string path;
  bool keep = false;
};

struct Registrations {
  std::vector<Folder> folders;
  std::map<pid_t, unsigned long long> processes;  // id -> start time
  std::map<pid_t, unsigned long long> groups;     // the leader's id -> its start time

  void read(const std::string& line) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "folder") {
      std::string how;
      words >> how;
      std::string path;
      std::getline(words >> std::ws, path);
      if (!path.empty() && path != "/") folders.push_back({path, how == "keep"});
    } else if (kind == "process" || kind == "group") {
      long pid = 0;
      unsigned long long start = 0;
      if (words >> pid >> start && pid > 1) processes[static_cast<pid_t>(pid)] = start;
      if (kind == "group" && pid > 1) groups[static_cast<pid_t>(pid)] = start;
    }
  }

  // A group found empty is forgotten: its id is free from then on, and may go to another's group.
  // One that had members at the last look kept its id since, bar the last second.
  void forgetEmptyGroups() {
    for (auto group = groups.begin(); group != groups.end();) {
      group = ::kill(-group->first, 0) != 0 ? groups.erase(group) : std::next(group);
    }
  }
};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A signal to the very process that `pidfd` names, whatever other process got its id since.
void signalProcess(int pidfd, int signal) { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

// The registered process groups that are still the test's. While a group has members its id stays
// taken, so no other process can lead a group of that id; but once it is empty, its id may go to a
// process that makes a group of its own: a group whose id names a running process that is not its
// registered leader is another's (and an emptied group is forgotten as soon as it is seen empty).
std::set<pid_t> ownGroups(const std::vector<ProcessStatus>& table, const Registrations& registrations) {
  std::set<pid_t> groups;
  for (const auto& [leader, start] : registrations.groups) groups.insert(leader);
  for (const auto& process : table) {
    const auto registered = registrations.groups.find(process.pid);
    if (registered != registrations.groups.end() && registered->second != process.startTime) groups.erase(process.pid);
  }
  return groups;
}

// The processes to end: those named by a registration, and every process whose parent is among them.
std::set<pid_t> targets(const std::vector<ProcessStatus>& table, const Registrations& registrations,
                        const std::map<pid_t, int>& already) {
  std::set<pid_t> chosen;
  const pid_t self = ::getpid();
  const std::set<pid_t> groups = ownGroups(table, registrations);
  for (const auto& process : table) {
    if (process.pid == self || process.pid <= 1 || process.ended()) continue;
    if (already.count(process.pid) != 0) {
      chosen.insert(process.pid);
      continue;
    }
    const auto registered = registrations.processes.find(process.pid);
    if (registered != registrations.processes.end() && registered->second == process.startTime) {
      chosen.insert(process.pid);
      continue;
    }
    if (groups.count(process.group) != 0) {
      chosen.insert(process.pid);
      continue;
    }
    if (registrations.folders.empty()) continue;
    const std::string environment = processEnvironment(process.pid);
    for (const auto& folder : registrations.folders) {
      if (environmentNames(environment, folder.path)) {
        chosen.insert(process.pid);
        break;
      }
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& process : table) {
      if (process.pid == self || process.ended() || chosen.count(process.pid) != 0) continue;
      if (chosen.count(process.parent) != 0) grew = chosen.insert(process.pid).second || grew;
    }
  }
  return chosen;
}

// Stops every target first, so that none starts another process while they are collected, then
// kills them all and waits for their end. Whether any was found.
bool endProcesses(const Registrations& registrations) {
  std::map<pid_t, int> stopped;  // id -> pidfd
  for (int pass = 0; pass < 50; ++pass) {
    const auto table = allProcesses();
    bool more = false;
    for (pid_t pid : targets(table, registrations, stopped)) {
      if (stopped.count(pid) != 0) continue;
      const int pidfd = pidfdOpen(pid);
      if (pidfd < 0) continue;
      // The id may have passed to another process between the table and the pidfd.
      unsigned long long start = 0;
      for (const auto& process : table) {
        if (process.pid == pid) start = process.startTime;
      }
      if (!processRuns(pid, start)) {
        ::close(pidfd);
        continue;
      }
      signalProcess(pidfd, SIGSTOP);
      stopped[pid] = pidfd;
      more = true;
    }
    if (!more) break;
  }
  for (const auto& [pid, pidfd] : stopped) signalProcess(pidfd, SIGKILL);
  // A pidfd reads as ready once its process has ended.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (const auto& [pid, pidfd] : stopped) {
    pollfd ended{pidfd, POLLIN, 0};
    while (Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int ready = ::poll(&ended, 1, static_cast<int>(left));
      if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
    }
    ::close(pidfd);
  }
  return !stopped.empty();
}

void sweep(const Registrations& registrations) {
  // A process ended late may have started another before its end, with the parent gone since: a
  // few more rounds find it by its environment.
  for (int round = 0; round < 5 && endProcesses(registrations); ++round) {
  }
  for (const auto& folder : registrations.folders) {
    if (!folder.keep) removeFolder(folder.path);
  }
}

}  // namespace

// corvane-test-sweeper TEST-PID
int main(int argc, char** argv) {
  // Standard input is the registrations; the rest of what the test had open (its output to ctest
  // among it) must not stay open here, or ctest would wait for this process too.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  if (argc != 2) return 2;
  const pid_t test = static_cast<pid_t>(std::atol(argv[1]));
  // A test that has ended already registered nothing yet.
  if (::getppid() != test) return 0;
  int pidfd = pidfdOpen(test);
  // Opened after the test had ended: the id may be another process's by now.
  if (::getppid() != test && pidfd >= 0) {
    ::close(pidfd);
    pidfd = -1;
  }
  const pid_t watcher = ::fork();
  if (watcher != 0) return watcher < 0 ? 1 : 0;
  ::setsid();
  if (::chdir("/") != 0) return 1;

  Registrations registrations;
  std::string pending;
  const auto take = [&](const char* bytes, std::size_t count) {
    pending.append(bytes, count);
    for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
      registrations.read(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
  };
  // Until the test process ends (its pidfd is ready) or, where no pidfd could be had, until every
  // copy of the writing end is closed (a forked child of the test that never ran another program may
  // hold one for longer: the pidfd is the surer sign).
  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {pidfd, POLLIN, 0}};
  while (true) {
    registrations.forgetEmptyGroups();
    const int ready = ::poll(watched, 2, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (watched[0].revents != 0) {
      char buffer[4096];
      const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (count > 0) {
        take(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        watched[0].fd = -1;
        if (pidfd < 0) break;
      }
    }
    if (watched[1].revents != 0) break;
  }
  // What the test wrote just before its end.
  ::fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
  char buffer[4096];
  for (ssize_t count; (count = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) {
    take(buffer, static_cast<std::size_t>(count));
  }
  sweep(registrations);
  return 0;
}
