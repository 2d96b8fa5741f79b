#pragma once

// Real processes for the end-to-end tests: a child with pipes to its standard streams that dies
// with the test, a one-shot run that collects both outputs, and the clean-up of every process the
// test left behind (orphans included, since the test process is their subreaper).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace EndToEnd {

struct ChildOptions {
  std::filesystem::path program;
  std::vector<std::string> arguments;    // after the program's path
  std::vector<std::string> environment;  // the whole environment, NAME=value
  // Mounted over the password database's home folder in a private mount namespace, so that what
  // the executable writes below "~" lands in the test's folder.
  std::optional<std::filesystem::path> homeOverlay;
  // Folders mounted (source over target) in the same private namespace before the home overlay, so
  // that a source inside the real home stays reachable at the target.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds;
  // A read-only layer over /etc in that namespace (a tool's system-wide configuration for the test).
  std::optional<std::filesystem::path> systemConfigurationLayer;
  std::optional<std::filesystem::path> workingDirectory;
  // Standard error goes to this file (appended), or stays a pipe read by `run`.
  std::optional<std::filesystem::path> standardErrorFile;
};

// A child process with pipes to its standard input and output. It gets SIGKILL when the test's
// thread that started it ends, and its destructor kills and reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // One line of standard output without its newline; nothing at the end of output or after the
  // limit.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Everything up to the end of standard output (or the limit).
  std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string readAllErrors(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void write(const std::string& text);
  void closeInput();

  void signal(int number);
  // The exit status (0-255), or 128 + the signal that ended it; nothing while it still runs after
  // the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  bool fill(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::string pending_;
  std::string pendingErrors_;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;  // as ChildProcess::wait gives it; -1 after the limit
  std::string standardOutput;
  std::string standardError;
};

// Runs a child to its end with `input` on standard input and collects both outputs.
RunResult runToEnd(ChildOptions options, const std::string& input,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// The test process becomes the subreaper of everything it starts, so that a worker whose parent
// was killed is still found and ended by `endLeftoverProcesses`.
void becomeSubreaper();
// SIGKILL to every child of this process that is still there, and reaps them.
void endLeftoverProcesses();

// The home folder of the password database, which the executable takes as "~".
std::filesystem::path databaseHome();

// Whether the processes of a test device run in a private mount namespace that lays the device's
// home over the password database's (and its tools and /etc layer where asked for). Only root gets
// one without a user namespace. Another user's processes run in none: in a user namespace that a
// user makes, root's files appear owned by the overflow user, so the node's code identity check
// rightly refuses every executable under /usr. Their HOME names the device's home instead, which
// the executable and the assistants take as "~" as they take a person's.
bool devicesMountTheirHome();

}  // namespace EndToEnd
